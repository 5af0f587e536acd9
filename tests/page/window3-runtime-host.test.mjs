import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';

import { createEventBus } from '../../web/js/runtime/event-bus.js';
import { createWindow3RuntimeBridge } from '../../web/js/runtime/ark-translation-runtime.js';
import { createWindow3RuntimeHost } from '../../web/js/runtime/window3-runtime-host.js';
import { commandStandIn, settle, stableSource } from './support/ark-runtime-fixture.mjs';

beforeEach(() => mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 100000 }));
afterEach(() => mock.timers.reset());

function hostFixture(options = {}) {
  const bus = createEventBus();
  const service = commandStandIn();
  const lines = [];
  const published = [];
  bus.subscribe('stable.translation', (event) => published.push(event));
  const host = createWindow3RuntimeHost({
    bus,
    invoke: service.invoke,
    log: (line) => lines.push(line),
    ...options,
  });
  const flushes = mock.method(host.bridge.committer, 'flushPseudoFinal');
  return { bus, service, lines, published, host, bridge: host.bridge, flushes };
}

function asrResult(route, utterances, fields = {}) {
  return {
    type: 'asr.result',
    route,
    resultText: utterances.map((u) => u.text).join(' '),
    receivedAt: Date.now(),
    utterances,
    ...fields,
  };
}
const partial = (text, start = 1200, end = 2400) => ({ text, start_time: start, end_time: end, definite: false });
const definite = (text, start = 1200, end = 2400) => ({ text, start_time: start, end_time: end, definite: true });
const audio = (route, receivedAt = Date.now()) => ({ type: 'asr.audio_sent', route, receivedAt, bytes: 6400 });

describe('host', () => {
  test('needs a bus with publish and subscribe, and an invoke function', () => {
    assert.throws(() => createWindow3RuntimeHost({ bus: { publish() {} }, invoke() {} }), {
      message: 'Window3RuntimeHost requires an event bus',
    });
    assert.throws(() => createWindow3RuntimeHost({ bus: createEventBus() }), {
      message: 'Window3RuntimeHost requires an invoke function',
    });
  });

  test('start, a second start, stop and start again', async () => {
    const { bus, host, lines, flushes } = hostFixture();
    assert.equal(host.isRunning(), false);
    host.start();
    host.start();
    assert.equal(lines.filter((line) => line === '[window3-runtime-host] started').length, 1);
    host.stop();
    assert.equal(host.isRunning(), false);
    bus.publish(asrResult('downlink', [partial('We can ship the order next week')]));
    mock.timers.tick(5000);
    assert.equal(flushes.mock.callCount(), 0, 'a stopped host hears no results');
    host.start();
    bus.publish(asrResult('downlink', [partial('We can ship the order next week')]));
    await settle();
    mock.timers.tick(1100);
    assert.equal(flushes.mock.callCount(), 1, 'subscribed once again');
    assert.deepEqual(lines.filter((line) => line.endsWith('stopped')), ['[window3-runtime-host] stopped']);
  });

  test('a recognition pause becomes a translated sentence', async () => {
    const { bus, host, service, published } = hostFixture({
      targetLanguage: 'en-US',
      stableMs: 260,
      pseudoFinalSilenceMinMs: 320,
      pseudoFinalSilenceMaxMs: 520,
    });
    host.start();
    bus.publish(asrResult('uplink', [partial('我们下周可以给您发货', 0, 1800)]));
    await settle();
    mock.timers.tick(520);
    mock.timers.tick(520);
    await settle();
    assert.equal(service.calls.length, 1);
    assert.equal(service.calls[0].request.sourceOrigin, 'pseudo_final_utterance');
    assert.equal(service.calls[0].request.targetLanguage, 'en-US');
    service.calls[0].resolve({ translatedText: 'We can ship to you next week' });
    await host.whenIdle();
    assert.deepEqual(published.map((event) => event.translatedText), ['We can ship to you next week']);
  });
});

describe('pseudo-final scheduler', () => {
  test('definite results stop the timer; an unchanged partial leaves it running', async () => {
    const { bus, host, flushes } = hostFixture();
    host.start();
    bus.publish(asrResult('downlink', [partial('We can ship the order next week')]));
    mock.timers.tick(600);
    bus.publish(asrResult('downlink', [definite('Thanks a lot for the order today.', 5000, 6000)]));
    mock.timers.tick(2000);
    assert.equal(flushes.mock.callCount(), 0);

    bus.publish(asrResult('downlink', [partial('Shipping takes about two weeks', 9000, 10000)]));
    mock.timers.tick(600);
    bus.publish(asrResult('downlink', [partial('Shipping takes about two weeks', 9000, 10000)]));
    mock.timers.tick(500);
    assert.equal(flushes.mock.callCount(), 1, 'the first timer kept running');
  });

  test('uplink audio keeps restarting both timers while it flows', async () => {
    const { bus, bridge, host, flushes, service } = hostFixture();
    const defers = mock.method(bridge.arkRuntime, 'deferPendingStableSource');
    host.start();
    bus.publish(stableSource({ route: 'uplink', sourceOrigin: 'pseudo_final_utterance', sourceText: '我们下周可以发货', utteranceKey: 'u1' }));
    bus.publish(asrResult('uplink', [partial('价格包含运费到港口')], { receivedAt: Date.now() }));
    for (let i = 0; i < 20; i += 1) {
      mock.timers.tick(300);
      bus.publish(audio('uplink'));
    }
    assert.equal(flushes.mock.callCount(), 0);
    assert.equal(service.calls.length, 0);
    assert.equal(defers.mock.callCount(), 20);
    mock.timers.tick(1100);
    assert.equal(flushes.mock.callCount(), 1);
    assert.equal(service.calls[0].request.utteranceKey, 'u1', 'the held sentence went out once audio stopped');
  });

  test('downlink audio defers only within the grace after a text change', () => {
    const { bus, bridge, host, flushes } = hostFixture();
    const defers = mock.method(bridge.arkRuntime, 'deferPendingStableSource');
    host.start();
    bus.publish(asrResult('downlink', [partial('We can ship the order next week')]));
    const changedAt = Date.now();
    bus.publish(audio('downlink', changedAt + 200));
    assert.equal(defers.mock.callCount(), 1);
    bus.publish(audio('downlink', changedAt + 300));
    assert.equal(defers.mock.callCount(), 1);
    // Not deferring, and a timer runs: it is left alone.
    mock.timers.tick(1100);
    assert.equal(flushes.mock.callCount(), 1);
  });

  test('too short a pause reschedules for the rest; a long one is capped at the upper bound', () => {
    const { bus, host, flushes } = hostFixture({ pseudoFinalSilenceMinMs: 700, pseudoFinalSilenceMaxMs: 1100 });
    host.start();
    bus.publish(asrResult('uplink', [partial('我们下周可以发货了')]));
    // The timer restarts with this event and fires 1100 ms on, 400 ms after its audio time.
    bus.publish(audio('uplink', Date.now() + 700));
    mock.timers.tick(1100);
    assert.equal(flushes.mock.callCount(), 0);
    mock.timers.tick(299);
    assert.equal(flushes.mock.callCount(), 0);
    mock.timers.tick(1);
    assert.equal(flushes.mock.callCount(), 1);
    assert.equal(flushes.mock.calls[0].arguments[0].silenceMs, 700);

    bus.publish(audio('uplink', Date.now() - 400));
    mock.timers.tick(1100);
    assert.equal(flushes.mock.callCount(), 2);
    assert.equal(flushes.mock.calls[1].arguments[0].silenceMs, 1100);
  });
});

describe('diagnostics, metrics and failures', () => {
  test('uplink results that commit nothing are reported with their key', async () => {
    const { bridge, lines } = hostFixture();
    await bridge.consumeAsrResult(asrResult('uplink', [definite('We choose option B', 1200, 2400)]));
    await bridge.consumeAsrResult(asrResult('uplink', [], { receivedAt: 1700000000123 }));
    assert.deepEqual(
      lines.filter((line) => line.includes('no_stable_source_emitted')),
      [
        '[window3-runtime-host] stable_source_failed key=uplink:1200:2400 route=uplink error=no_stable_source_emitted',
        '[window3-runtime-host] stable_source_failed key=uplink:asr:1700000000123 route=uplink error=no_stable_source_emitted',
      ],
    );
  });

  test('duplicates are counted across committer and runtime', async () => {
    const { bus, bridge } = hostFixture();
    mock.method(bridge.committer, 'getMetrics', () => ({ duplicate_source_commit_count: 1 }));
    const held = stableSource({ sourceText: 'Thank you for calling.', utteranceKey: 'k1' });
    bus.publish(held);
    bus.publish(held);
    bus.publish(held);
    await settle();
    assert.equal(bridge.getMetrics().duplicate_source_commit_count, 3);
  });

  test('failed tasks and failed result handling are logged, never lost', async () => {
    const { bus, host, bridge, service, lines } = hostFixture();
    host.start();
    bus.publish(stableSource({ sourceText: 'We can ship the order next week and the price includes freight to your port.', utteranceKey: 'k1' }));
    service.calls[0].reject('ARK_HTTP_STATUS_FAILED|status=500 Internal Server Error|body=');
    await host.whenIdle();
    assert.ok(lines.includes('[window3-runtime-host] stable_source_failed key=k1 route=downlink error=ARK_HTTP_STATUS_FAILED|status=500 Internal Server Error|body='));

    mock.method(bridge.committer, 'consumeAsrResult', () => {
      throw new Error('boom');
    });
    bus.publish(asrResult('downlink', [partial('We can ship')]));
    await settle();
    assert.ok(lines.includes('[window3-runtime-host] asr_result_failed route=downlink error=boom'));
  });

  test('after dispose a held sentence is translated once and nothing more is handled', async () => {
    const { bus, host, service, published } = hostFixture();
    host.start();
    bus.publish(stableSource({ sourceText: 'Thank you for calling.', utteranceKey: 'k1' }));
    host.dispose();
    assert.equal(host.isRunning(), false);
    assert.equal(service.calls.length, 1);
    service.calls[0].resolve({ translatedText: '感谢来电。' });
    await settle();
    bus.publish(stableSource({ sourceText: 'We can ship the order next week and the price includes freight to your port.', utteranceKey: 'k2' }));
    bus.publish(asrResult('downlink', [partial('Shipping takes two weeks')]));
    mock.timers.tick(5000);
    assert.equal(service.calls.length, 1);
    assert.deepEqual(published.map((event) => event.utteranceKey), ['k1']);
  });
});

test('bridge without the scheduler reports every uplink result that commits nothing', async () => {
  const bus = createEventBus();
  const lines = [];
  const bridge = createWindow3RuntimeBridge({
    bus,
    invoke: commandStandIn().invoke,
    log: (line) => lines.push(line),
    enablePseudoFinalScheduler: false,
  });
  await bridge.consumeAsrResult(asrResult('uplink', [partial('我们下周可以发货了')]));
  mock.timers.tick(5000);
  assert.equal(lines.filter((line) => line.includes('no_stable_source_emitted')).length, 1);
  bridge.dispose();
});
