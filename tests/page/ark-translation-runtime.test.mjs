import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';

import { ArkTranslationRuntime } from '../../web/js/runtime/ark-translation-runtime.js';
import {
  MAX_SEEN_UTTERANCE_KEYS,
  MAX_TRANSLATION_DURATIONS,
} from '../../web/js/runtime/stable-translation-runtime.js';
import { runtimeFixture, settle, stableSource } from './support/ark-runtime-fixture.mjs';

beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 0 }));
afterEach(() => mock.timers.reset());

const fifteenWords = 'We can ship the order next week and the price includes freight to your port.';

describe('constructor and intake', () => {
  test('needs a bus and an invoke function', () => {
    assert.throws(() => new ArkTranslationRuntime({ invoke: () => {} }), {
      message: 'ArkTranslationRuntime requires an event bus',
    });
    assert.throws(() => new ArkTranslationRuntime({ bus: { publish() {} } }), {
      message: 'ArkTranslationRuntime requires an invoke function',
    });
  });

  test('events that fail the bus rules or are not stable sources count as incomplete', async () => {
    const { runtime } = runtimeFixture();
    await assert.rejects(runtime.consumeStableSource(stableSource({ route: 'both' })), {
      message: 'EVENT_FIELD_INVALID:route',
    });
    await assert.rejects(runtime.consumeAsrResult({ type: 'asr.result', route: 'downlink', resultText: '', receivedAt: 1, utterances: [] }), {
      message: 'Ark consumes only stable.source',
    });
    assert.equal(runtime.getMetrics().ark_incomplete_source_request_count, 1);
  });
});

describe('buffering and merging', () => {
  test('a short definite sentence merges with the next and is translated once', async () => {
    const { runtime, service, published } = runtimeFixture({ stableSourceFlushMs: 280 });
    const first = await runtime.consumeStableSource(
      stableSource({ sourceText: 'Thank you for calling.', startTime: 1000, endTime: 2200, utteranceKey: 'k1' }),
    );
    assert.equal(first.status, 'buffered_stable_source');
    const second = await runtime.consumeStableSource(
      stableSource({ sourceText: 'How can I help you today?', startTime: 2500, endTime: 3500, utteranceKey: 'k2' }),
    );
    assert.deepEqual([second.status, second.utteranceKey], ['buffered_stable_source', 'k1+k2']);

    mock.timers.tick(899);
    assert.equal(service.calls.length, 0);
    mock.timers.tick(1);
    assert.equal(service.calls.length, 1);
    const { request } = service.calls[0];
    assert.equal(request.sourceText, 'Thank you for calling. How can I help you today?');
    assert.equal(request.utteranceKey, 'k1+k2');
    assert.equal(request.targetLanguage, 'zh-CN');
    service.calls[0].resolve({ translatedText: '  感谢来电。 今天有什么可以帮您？ ' });
    await runtime.whenIdle();

    assert.equal(published.length, 1);
    assert.equal(published[0].translatedText, '感谢来电。 今天有什么可以帮您？');
    assert.deepEqual(Object.keys(published[0]), [
      'type', 'route', 'sourceText', 'translatedText', 'sourceOrigin', 'utteranceKey',
      'startTime', 'endTime', 'arkMetrics',
    ]);
    for (const key of ['k1', 'k2', 'k1+k2']) {
      const again = await runtime.consumeStableSource(stableSource({ sourceText: 'Anything else entirely here.', utteranceKey: key, startTime: 90000, endTime: 91000 }));
      assert.equal(again.status, 'duplicate_source_commit', key);
    }
    assert.equal(runtime.getMetrics().duplicate_source_commit_count, 3);
  });

  test('a fuller sentence supersedes a request in flight; only it is published', async () => {
    const { runtime, service, published } = runtimeFixture();
    await runtime.consumeStableSource(
      stableSource({ sourceOrigin: 'stable_utterance', sourceText: 'We can ship the order', startTime: 1000, endTime: 2500, utteranceKey: 'k1' }),
    );
    const firstResult = runtime.flushPendingStableSource('manual');
    assert.equal(service.calls.length, 1);
    // The key of a valid in-flight request is a duplicate.
    assert.equal((await runtime.consumeStableSource(stableSource({ utteranceKey: 'k1', sourceText: 'x y z w.' }))).status, 'duplicate_source_commit');

    const secondResult = runtime.consumeStableSource(
      stableSource({ sourceText: fifteenWords, startTime: 1000, endTime: 5000, utteranceKey: 'k2' }),
    );
    assert.equal(service.calls.length, 2);
    service.calls[0].resolve({ translatedText: '我们可以发货' });
    assert.equal((await firstResult).status, 'superseded_in_flight');
    service.calls[1].resolve({ translatedText: '我们下周可以发货，价格含运费。' });
    await secondResult;
    assert.deepEqual(published.map((event) => event.utteranceKey), ['k2']);
    // The superseded key was never remembered.
    assert.equal((await runtime.consumeStableSource(stableSource({ utteranceKey: 'k1', sourceText: 'A wholly new sentence about boxes.', startTime: 60000, endTime: 61000 }))).status, 'buffered_stable_source');
  });

  test('a held sentence ending in a single letter is dropped and counted; what it superseded stays superseded', async () => {
    const { runtime, service, published } = runtimeFixture();
    await runtime.consumeStableSource(stableSource({ sourceOrigin: 'stable_utterance', sourceText: 'Is it plan', startTime: 1000, endTime: 2000, utteranceKey: 'k1' }));
    const inFlight = runtime.flushPendingStableSource();
    const held = await runtime.consumeStableSource(stableSource({ sourceOrigin: 'stable_utterance', sourceText: 'Is it plan A', startTime: 1000, endTime: 2300, utteranceKey: 'k2' }));
    assert.equal(held.status, 'buffered_stable_source');
    const dropped = await runtime.flushPendingStableSource();
    assert.equal(dropped.status, 'dropped_incomplete_stable_source');
    service.calls[0].resolve({ translatedText: '是计划' });
    assert.equal((await inFlight).status, 'superseded_in_flight');
    assert.equal(published.length, 0);
    assert.equal(runtime.getMetrics().ark_incomplete_source_request_count, 1);
  });

  test('deferring restarts the held sentence\'s timer only for its own route', async () => {
    const { runtime, service } = runtimeFixture();
    assert.equal(runtime.deferPendingStableSource('downlink'), false);
    await runtime.consumeStableSource(stableSource({ sourceText: 'Thank you for calling.', utteranceKey: 'k1' }));
    mock.timers.tick(300);
    assert.equal(runtime.deferPendingStableSource('uplink'), false);
    assert.equal(runtime.deferPendingStableSource(' downlink ', 'asr_audio_sent'), true);
    mock.timers.tick(400);
    assert.equal(service.calls.length, 0);
    mock.timers.tick(20);
    assert.equal(service.calls.length, 1);
  });
});

describe('answers and failures', () => {
  test('a text answer is the translation; an empty or missing one is a failure, never published', async () => {
    const { runtime, service, published } = runtimeFixture();
    let start = 0;
    const sentence = (key) => {
      start += 100000;
      return stableSource({ sourceText: fifteenWords, utteranceKey: key, startTime: start, endTime: start + 5000 });
    };

    const plain = runtime.consumeStableSource(sentence('k1'));
    service.calls[0].resolve('  纯文本译文 ');
    assert.equal((await plain).translatedText, '纯文本译文');

    for (const answer of [{}, { translatedText: '   ' }, null, '']) {
      const before = service.calls.length;
      const result = runtime.consumeStableSource(sentence('k-empty'));
      service.calls[before].resolve(answer);
      await assert.rejects(result, { message: 'ARK_TRANSLATION_EMPTY:missing translatedText' });
    }
    assert.equal(published.length, 1);
    assert.equal(runtime.getMetrics().ark_incomplete_source_request_count, 0);
  });

  test('a direct command failure fails the call unchanged and uncounted', async () => {
    const { runtime, service } = runtimeFixture();
    const result = runtime.consumeStableSource(stableSource({ sourceText: fifteenWords, utteranceKey: 'k1' }));
    service.calls[0].reject('ARK_HTTP_STATUS_FAILED|status=401 Unauthorized|body={}');
    await assert.rejects(result, (error) => error === 'ARK_HTTP_STATUS_FAILED|status=401 Unauthorized|body={}');
    assert.equal(runtime.getMetrics().ark_incomplete_source_request_count, 0);
  });

  test('a timer flush whose command fails is counted and logged', async () => {
    const { runtime, service, lines } = runtimeFixture();
    await runtime.consumeStableSource(stableSource({ sourceText: 'Thank you for calling.', utteranceKey: 'k1' }));
    mock.timers.tick(420);
    service.calls[0].reject('ARK_HTTP_REQUEST_FAILED|reset');
    await runtime.whenIdle();
    assert.equal(runtime.getMetrics().ark_incomplete_source_request_count, 1);
    assert.ok(lines.includes('[ark-translation] pending flush failed: ARK_HTTP_REQUEST_FAILED|reset'));
  });

  test('p80 of the round trips', async () => {
    const { runtime, service } = runtimeFixture();
    assert.equal(runtime.getMetrics().stable_translation_p80, 0);
    for (const [index, ms] of [100, 300, 200].entries()) {
      const result = runtime.consumeStableSource(
        stableSource({ sourceText: fifteenWords, utteranceKey: `k${index}`, startTime: index * 100000, endTime: index * 100000 + 5000 }),
      );
      mock.timers.tick(ms);
      service.calls[index].resolve({ translatedText: '译文' });
      await result;
    }
    assert.equal(runtime.getMetrics().stable_translation_p80, 300);
  });
});

describe('sentences that meet while one waits', () => {
  const held = stableSource({ sourceText: 'Thank you for calling.', startTime: 1000, endTime: 2200, utteranceKey: 'p' });
  const otherRoute = stableSource({ route: 'uplink', sourceOrigin: 'pseudo_final_utterance', sourceText: '我们下周可以发货', startTime: 1000, endTime: 2000, utteranceKey: 's' });
  const meanwhile = stableSource({ sourceText: 'Where are you calling from today?', startTime: 30000, endTime: 31000, utteranceKey: 'q' });

  test('a sentence held while another waited for the flush is translated, not overwritten', async () => {
    const { runtime, service, published } = runtimeFixture();
    await runtime.consumeStableSource(held);
    const waiting = runtime.consumeStableSource(otherRoute);
    assert.equal(service.calls.length, 1, 'the held sentence goes first');
    assert.equal((await runtime.consumeStableSource(meanwhile)).status, 'buffered_stable_source');

    service.calls[0].resolve({ translatedText: '感谢来电。' });
    await settle();
    const q = service.callFor('Where are you calling from today?');
    assert.ok(q, 'the sentence held meanwhile is sent before the waiting one is held');
    q.resolve({ translatedText: '您从哪里打来？' });
    assert.equal((await waiting).status, 'buffered_stable_source');
    const idle = runtime.whenIdle();
    await settle();
    service.callFor('我们下周可以发货').resolve({ translatedText: 'We can ship next week' });
    await idle;
    assert.deepEqual(published.map((event) => event.utteranceKey).sort(), ['p', 'q', 's']);
  });

  test('when the held sentence fails, the next one still goes on', async () => {
    const { runtime, service, published, lines } = runtimeFixture();
    await runtime.consumeStableSource(held);
    const next = runtime.consumeStableSource({ ...otherRoute, sourceOrigin: 'stable_utterance' });
    service.calls[0].reject('ARK_HTTP_REQUEST_FAILED|no connection');
    await settle();
    assert.equal(service.calls.length, 2);
    service.calls[1].resolve({ translatedText: 'We can ship next week' });
    assert.equal((await next).utteranceKey, 's');
    assert.deepEqual(published.map((event) => event.utteranceKey), ['s']);
    assert.equal(runtime.getMetrics().ark_incomplete_source_request_count, 1);
    assert.ok(lines.includes('[ark-translation] pending flush failed: ARK_HTTP_REQUEST_FAILED|no connection'));
  });

  test('waiting for idle covers overlapping timer flushes', async () => {
    const { runtime, service } = runtimeFixture();
    await runtime.consumeStableSource(held);
    mock.timers.tick(420);
    assert.equal(service.calls.length, 1);
    await runtime.consumeStableSource(meanwhile);
    mock.timers.tick(420);
    assert.equal(service.calls.length, 2);

    let idle = false;
    const waiting = runtime.whenIdle().then(() => {
      idle = true;
    });
    service.calls[1].resolve({ translatedText: '第二句' });
    await settle();
    assert.equal(idle, false, 'the earlier flush is still running');
    service.calls[0].resolve({ translatedText: '第一句' });
    await waiting;
    assert.equal(idle, true);
  });
});

// Sentences long and finished enough to be translated at once, each with its own times.
function sentenceAt(index, fields = {}) {
  const start = (index + 1) * 100000;
  return stableSource({
    sourceText: `${fifteenWords.slice(0, -1)} number ${index}.`,
    utteranceKey: `k${index}`,
    startTime: start,
    endTime: start + 5000,
    ...fields,
  });
}

describe('order of publication', () => {
  // Each case: how the service ends the requests of three sentences, in the order it answers
  // (index, and 'fail' for a refused request); what is published and after which answer.
  const cases = [
    ['answers in order', [[0], [1], [2]], [['k0'], ['k1'], ['k2']]],
    ['the second answered first', [[1], [0], [2]], [[], ['k0', 'k1'], ['k2']]],
    ['last first, then first, then middle', [[2], [0], [1]], [[], ['k0'], ['k1', 'k2']]],
    ['the first fails after the second was answered', [[1], [0, 'fail'], [2]], [[], ['k1'], ['k2']]],
    ['the middle one fails first', [[1, 'fail'], [2], [0]], [[], [], ['k0', 'k2']]],
  ];
  for (const [name, answers, expected] of cases) {
    test(`translations of a route are published in request order: ${name}`, async () => {
      const { runtime, service, published } = runtimeFixture();
      const results = [0, 1, 2].map((index) =>
        runtime.consumeStableSource(sentenceAt(index)).catch((error) => ({ failed: error })),
      );
      assert.equal(service.calls.length, 3);
      const seen = [];
      for (const [index, outcome] of answers) {
        if (outcome === 'fail') service.calls[index].reject('ARK_HTTP_REQUEST_FAILED|timed out');
        else service.calls[index].resolve({ translatedText: `译文${index}` });
        await settle();
        seen.push(published.splice(0).map((event) => event.utteranceKey));
      }
      assert.deepEqual(seen, expected);
      await Promise.all(results);
    });
  }

  test('the routes keep their own order: one route waits for nothing of the other', async () => {
    const { runtime, service, published } = runtimeFixture();
    runtime.consumeStableSource(sentenceAt(0));
    const uplink = runtime.consumeStableSource(
      sentenceAt(1, { route: 'uplink', sourceText: 'We will send the contract to you by Friday morning.' }),
    );
    service.calls[1].resolve({ translatedText: '我们会在周五上午把合同发给您。' });
    await uplink;
    assert.deepEqual(published.map((event) => event.route), ['uplink']);
  });

  test('a superseded request holds the sentences after it no longer', async () => {
    const { runtime, service, published } = runtimeFixture();
    const first = runtime.consumeStableSource(
      stableSource({ sourceOrigin: 'stable_utterance', sourceText: 'We can ship the order', startTime: 1000, endTime: 2500, utteranceKey: 'a' }),
    );
    await first;
    runtime.flushPendingStableSource('manual');
    const fuller = runtime.consumeStableSource(
      stableSource({ sourceText: fifteenWords, startTime: 1000, endTime: 5000, utteranceKey: 'b' }),
    );
    service.calls[1].resolve({ translatedText: '我们下周可以发货，价格含运费。' });
    await fuller;
    assert.deepEqual(published.map((event) => event.utteranceKey), ['b']);
    service.calls[0].resolve({ translatedText: '我们可以发货' });
  });
});

describe('calls', () => {
  test('a new call translates again what the last call said, with the same times and key', async () => {
    const { runtime, service, published } = runtimeFixture();
    for (const call of [1, 2]) {
      if (call === 2) runtime.clearCall('call_start');
      const result = runtime.consumeStableSource(sentenceAt(0));
      assert.equal(service.calls.length, call, `call ${call} sends the sentence`);
      service.calls[call - 1].resolve({ translatedText: '你好' });
      await result;
    }
    assert.equal(published.length, 2);
    assert.equal(runtime.getMetrics().duplicate_source_commit_count, 0);
  });

  test('the end of a call drops its held sentence and its late answers, and holds up no later call', async () => {
    const { runtime, service, published, lines } = runtimeFixture();
    const inFlight = runtime.consumeStableSource(sentenceAt(0));
    await runtime.consumeStableSource(
      stableSource({ sourceText: 'Thank you for calling.', utteranceKey: 'held', startTime: 900000, endTime: 901000 }),
    );
    runtime.clearCall('call_stop');
    assert.ok(lines.includes('[ark-translation] dropped reason=call_stop key=held'));
    mock.timers.tick(5000);
    await settle();
    assert.equal(service.calls.length, 1, 'the held sentence is never sent');

    // The next call's sentence is published although the old request has no answer yet.
    const next = runtime.consumeStableSource(sentenceAt(1));
    service.calls[1].resolve({ translatedText: '下一通电话' });
    await next;
    service.calls[0].resolve({ translatedText: '上一通电话' });
    assert.equal((await inFlight).status, 'dropped_call_ended');
    assert.deepEqual(published.map((event) => event.utteranceKey), ['k1']);
  });

  test('the failure listener hears refused and empty translations, not superseded or ended ones', async () => {
    const failures = [];
    const { runtime, service } = runtimeFixture({ onTranslationFailed: (failure) => failures.push(failure) });
    const refused = runtime.consumeStableSource(sentenceAt(0));
    service.calls[0].reject('ARK_API_KEY_MISSING|set ARK_API_KEY');
    await assert.rejects(refused);
    const empty = runtime.consumeStableSource(sentenceAt(1, { route: 'uplink' }));
    service.calls[1].resolve({ translatedText: ' ' });
    await assert.rejects(empty);
    const ended = runtime.consumeStableSource(sentenceAt(2));
    runtime.clearCall('call_stop');
    service.calls[2].reject('ARK_HTTP_REQUEST_FAILED|cancelled');
    await ended;
    assert.deepEqual(
      failures.map((failure) => [failure.route, failure.utteranceKey, String(failure.error.message ?? failure.error)]),
      [
        ['downlink', 'k0', 'ARK_API_KEY_MISSING|set ARK_API_KEY'],
        ['uplink', 'k1', 'ARK_TRANSLATION_EMPTY:missing translatedText'],
      ],
    );
  });

  test('a day of sentences keeps only a window of keys and round trips', async () => {
    const { runtime, service } = runtimeFixture();
    const count = MAX_SEEN_UTTERANCE_KEYS + 50;
    for (let index = 0; index < count; index += 1) {
      const result = runtime.consumeStableSource(sentenceAt(index));
      service.calls[index].resolve({ translatedText: '译文' });
      await result;
    }
    assert.equal(runtime.seenUtteranceKeys.size, MAX_SEEN_UTTERANCE_KEYS);
    assert.ok(runtime.seenUtteranceKeys.has(`k${count - 1}`), 'the newest key is kept');
    assert.equal(runtime.translationDurationsMs.length, MAX_TRANSLATION_DURATIONS);
  });
});
