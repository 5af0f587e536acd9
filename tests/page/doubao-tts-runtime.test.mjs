import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createEventBus } from '../../web/js/runtime/event-bus.js';
import {
  createWindow4RuntimeChain,
  DoubaoTtsRuntime,
  DOUBAO_TTS_ENDPOINT,
} from '../../web/js/runtime/doubao-tts-runtime.js';
import { StreamingPlaybackRuntime } from '../../web/js/runtime/streaming-playback-runtime.js';
import { VoiceProfileManager } from '../../web/js/runtime/voice-profile-manager.js';
import { stableTranslation } from './support/speech-host.mjs';

const API_KEY = 'tts-secret-key-7f3a';
const settle = () => new Promise((resolve) => setImmediate(resolve));

// Transports that record what the runtime asked of them and let the test play the service.
function transports({ connectFails = () => false } = {}) {
  const made = [];
  const factory = (options) => {
    const handlers = {};
    const transport = {
      options,
      handlers,
      closed: 0,
      started: null,
      on: (name, handler) => {
        handlers[name] = handler;
      },
      connect: async () => {
        if (connectFails(options.attempt)) throw new Error('TTS_CONNECT_FAILED');
      },
      start: async (request) => {
        transport.started = request;
      },
      close: () => {
        transport.closed += 1;
      },
      send: (name, payload = {}) =>
        handlers[name]({ generationToken: options.generationToken, ...payload }),
    };
    made.push(transport);
    return transport;
  };
  return { made, factory };
}

function fixture(options = {}) {
  const bus = createEventBus();
  const statuses = [];
  bus.subscribe('tts.playback', (event) => statuses.push(event));
  let now = 5000;
  const clock = { now: () => now };
  const output = [];
  const record = (name) => (args) => output.push([name, args.generationToken, args.pcmChunk]);
  const playback = new StreamingPlaybackRuntime({
    appendPcm: record('append'),
    beginOutput: record('begin'),
    completeOutput: record('complete'),
    cancelOutput: record('cancel'),
    clock,
    eventBus: bus,
  });
  const transport = transports(options);
  const runtime = new DoubaoTtsRuntime({
    apiKeyProvider: () => `  ${API_KEY} `,
    playbackRuntime: playback,
    transportFactory: options.withoutTransport ? undefined : transport.factory,
    voiceProfileManager: new VoiceProfileManager(),
  });
  const event = stableTranslation({ translatedText: '你好' });
  const advance = (ms) => {
    now += ms;
  };
  return { bus, statuses, playback, transport, runtime, output, event, advance };
}

const statusNames = (statuses) => statuses.map((event) => event.status);

describe('speech runtime', () => {
  test('one speech: request, audio, statuses in order with their latencies', async () => {
    const { runtime, transport, statuses, output, event, advance } = fixture();
    const task = await runtime.startPlayback(event, { generationToken: 'g1', targetLanguage: 'zh-CN' });
    const [first] = transport.made;
    assert.deepEqual(first.started, {
      authMode: 'X-Api-Key',
      endpoint: DOUBAO_TTS_ENDPOINT,
      generationToken: 'g1',
      headers: { 'X-Api-Key': API_KEY },
      playbackDeviceId: null,
      request: {
        resourceId: 'seed-tts-2.0',
        route: 'downlink',
        speaker: 'zh_female_vv_uranus_bigtts',
        targetLanguage: 'zh-CN',
        text: '你好',
        utteranceKey: 'k1',
        translationEventType: 'stable.translation',
        translationRevision: null,
      },
    });
    assert.match(DOUBAO_TTS_ENDPOINT, /^wss:\/\/[^/]+\/api\/v3\/tts\/bidirection$/);
    advance(120);
    await first.send('pcm', { pcmChunk: 'AAAA' });
    advance(30);
    await first.send('pcm', { pcmChunk: 'BBBB' });
    await first.send('completed');
    const snapshot = await task.completion;

    assert.deepEqual(statusNames(statuses), ['requested', 'first_chunk', 'buffered', 'playing', 'completed']);
    assert.deepEqual(
      output.map(([name, , chunk]) => [name, chunk]),
      [['append', 'AAAA'], ['begin', undefined], ['append', 'BBBB'], ['complete', undefined]],
    );
    assert.deepEqual(
      [snapshot.firstPcmChunkMs, snapshot.firstPcmAppendMs, snapshot.audibleTotalLatencyMs],
      [120, 120, 120],
    );
    assert.ok(!('firstPcmChunkMs' in statuses[0]));
    assert.equal(statuses[3].audibleTotalLatencyMs, 120);
    assert.equal(runtime.cancelPlayback('g1'), false, 'a finished task is no longer active');
    assert.ok(!JSON.stringify(statuses).includes(API_KEY));
  });

  test('without a transport the speech is requested, then fails', async () => {
    const { runtime, statuses, event } = fixture({ withoutTransport: true });
    await assert.rejects(
      runtime.startPlayback(event, { generationToken: 'g1' }),
      (error) => error.message === 'TTS_LIVE_TRANSPORT_UNAVAILABLE' && error.code === error.message,
    );
    assert.deepEqual(statusNames(statuses), ['requested', 'failed']);
  });

  test('a failure before audio is retried once; the old transport is closed and ignored', async () => {
    const { runtime, transport, statuses, event } = fixture();
    const task = await runtime.startPlayback(event, { generationToken: 'g1' });
    const [first] = transport.made;
    const retry = await first.send('failed', { error: new Error('TTS_SERVICE_BUSY') });
    assert.deepEqual(retry, { retry: true, reason: 'before_first_pcm', provider: 'doubao', speakerId: 'zh_female_vv_uranus_bigtts' });
    assert.equal(first.closed, 1);
    const [, second] = transport.made;
    assert.equal(second.options.attempt, 2);
    assert.ok(second.started);
    assert.equal(await first.send('pcm', { pcmChunk: 'late' }), false);
    assert.deepEqual(task.statusLog.map((entry) => entry.code), ['doubao_transport_start', 'doubao_retry_before_first_pcm']);
    await second.send('failed', { error: new Error('TTS_SERVICE_DOWN') });
    await assert.rejects(task.completion, { message: 'TTS_SERVICE_DOWN' });
    assert.equal(transport.made.length, 2);
    assert.deepEqual(statusNames(statuses), ['requested', 'failed']);
  });

  test('a failure after audio is not retried', async () => {
    const { runtime, transport, statuses, event } = fixture();
    const task = await runtime.startPlayback(event, { generationToken: 'g1' });
    const [first] = transport.made;
    await first.send('pcm', { pcmChunk: 'AAAA' });
    await first.send('failed');
    await assert.rejects(task.completion, { message: 'TTS_PLAYBACK_FAILED' });
    assert.equal(task.failedAfterFirstPcm, true);
    assert.equal(transport.made.length, 1);
    assert.equal(statuses.at(-1).status, 'failed');
  });

  test('a transport that cannot connect ends the speech instead of leaving it active', async () => {
    const { runtime, transport, statuses, event } = fixture({ connectFails: (attempt) => attempt === 2 });
    const task = await runtime.startPlayback(event, { generationToken: 'g1' });
    assert.equal(await transport.made[0].send('failed'), false);
    await assert.rejects(task.completion, { message: 'TTS_CONNECT_FAILED' });
    assert.equal(runtime.cancelPlayback('g1'), false);
    assert.equal(statuses.at(-1).status, 'failed');

    const early = fixture({ connectFails: () => true });
    await assert.rejects(early.runtime.startPlayback(early.event, { generationToken: 'g2' }), {
      message: 'TTS_CONNECT_FAILED',
    });
    assert.deepEqual(statusNames(early.statuses), ['requested', 'failed']);
  });

  test('cancelling ends the speech, closes its transport and answers false for unknown tokens', async () => {
    const { runtime, transport, statuses, output, event } = fixture();
    const task = await runtime.startPlayback(event, { generationToken: 'g1' });
    assert.equal(runtime.cancelPlayback('g1'), true);
    assert.deepEqual(await task.completion, { cancelled: true, generationToken: 'g1' });
    await settle();
    assert.equal(transport.made[0].closed, 1);
    assert.deepEqual(output.map(([name]) => name), ['cancel']);
    assert.equal(statuses.at(-1).status, 'cancelled');
    assert.equal(runtime.cancelPlayback('g1'), false);
  });

  test('translation events are checked before anything starts', async () => {
    const { runtime, transport, statuses, event } = fixture();
    const cases = [
      [null, 'TTS_EVENT_REQUIRED'],
      [{ ...event, type: 'stable.source' }, 'TTS_REQUIRES_TRANSLATION_EVENT'],
      [{ ...event, partialText: 'he', utterances: [] }, 'TTS_FORBIDDEN_INPUT_FIELD:partialText'],
      [{ ...event, resultText: 'x', partialText: 'y' }, 'TTS_FORBIDDEN_INPUT_FIELD:resultText'],
      [{ ...event, route: 7 }, 'TTS_ROUTE_REQUIRED'],
      [{ ...event, utteranceKey: undefined }, 'TTS_UTTERANCE_KEY_REQUIRED'],
      [{ ...event, translatedText: '  ' }, 'TTS_TRANSLATED_TEXT_REQUIRED'],
    ];
    for (const [input, code] of cases) {
      await assert.rejects(runtime.startPlayback(input, { generationToken: 'g' }), { message: code }, code);
    }
    await assert.rejects(runtime.startPlayback(event, { generationToken: ' ' }), {
      message: 'TTS_GENERATION_TOKEN_REQUIRED',
    });
    await assert.rejects(runtime.startPlayback(event, { generationToken: 'g', targetLanguage: 'en-US' }), {
      message: 'VOICE_PROFILE_LANGUAGE_NOT_FOUND:downlink:en-US',
    });
    assert.equal(transport.made.length, 0);
    assert.equal(statuses.length, 0);
  });
});

describe('streaming playback runtime', () => {
  test('identity checks, unknown tokens and the closed status set', async () => {
    const playback = new StreamingPlaybackRuntime();
    const identity = { route: 'uplink', utteranceKey: 'k', generationToken: 'g' };
    const cases = [
      [null, 'PLAYBACK_IDENTITY_REQUIRED'],
      [{ ...identity, route: undefined }, 'PLAYBACK_ROUTE_REQUIRED'],
      [{ ...identity, utteranceKey: 1 }, 'PLAYBACK_UTTERANCE_KEY_REQUIRED'],
      [{ ...identity, generationToken: null }, 'PLAYBACK_GENERATION_TOKEN_REQUIRED'],
    ];
    for (const [input, code] of cases) assert.throws(() => playback.createSession(input), { message: code });
    assert.throws(() => playback.publishStatus('nobody', 'done'), { message: 'PLAYBACK_STATUS_INVALID' });
    assert.equal(playback.publishStatus('nobody', 'playing'), false);
    assert.equal(await playback.appendChunk('nobody', 'AAAA'), null);
    assert.equal(await playback.complete('nobody'), null);
    assert.equal(playback.fail('nobody'), null);
    assert.equal(playback.createSession(identity).generationToken, 'g');
    assert.equal(playback.publishStatus('g', 'playing'), true);
    assert.equal(playback.fail('g').route, 'uplink');
    assert.equal(playback.publishStatus('g', 'playing'), false);
  });
});

describe('runtime chain', () => {
  function chainFixture(options = {}) {
    const base = fixture();
    const chain = createWindow4RuntimeChain({
      apiKeyProvider: async () => API_KEY,
      eventBus: base.bus,
      generationTokenFactory: async (event) => `tok-${event.utteranceKey}`,
      playbackRuntime: base.playback,
      targetLanguageResolver: 'zh-CN',
      transportFactory: base.transport.factory,
      voiceProfileManager: new VoiceProfileManager(),
      ...options,
    });
    return { ...base, chain };
  }

  test('needs a bus to subscribe to', () => {
    assert.throws(() => createWindow4RuntimeChain({ eventBus: {} }), { message: 'WINDOW4_EVENT_BUS_REQUIRED' });
  });

  test('stable translations on the bus are spoken and tracked until they end', async () => {
    const { chain, bus, transport, event } = chainFixture();
    const detach = chain.attachToEventBus();
    bus.publish(event);
    await chain.waitForIdle();
    const task = chain.getPendingTask('tok-k1');
    assert.equal(task.generationToken, 'tok-k1');
    await transport.made[0].send('completed');
    await settle();
    assert.equal(chain.getPendingTask('tok-k1'), null);
    detach();
    bus.publish(stableTranslation({ utteranceKey: 'k2' }));
    await chain.waitForIdle();
    assert.equal(transport.made.length, 1);
  });

  test('waitForIdle fails when one dispatch failed; values are resolved and checked', async () => {
    const { chain, bus } = chainFixture({ targetLanguageResolver: (event) => (event.route === 'uplink' ? 'fr-FR' : 'zh-CN') });
    chain.attachToEventBus();
    bus.publish(stableTranslation());
    bus.publish(stableTranslation({ route: 'uplink', utteranceKey: 'u1' }));
    await assert.rejects(chain.waitForIdle(), { message: 'VOICE_PROFILE_LANGUAGE_NOT_FOUND:uplink:fr-FR' });

    const blank = chainFixture({ generationTokenFactory: () => '  ' });
    await assert.rejects(blank.chain.startFromStableTranslation(blank.event), {
      message: 'TTS_GENERATION_TOKEN_REQUIRED',
    });
    const noKey = chainFixture({ apiKeyProvider: () => null });
    await assert.rejects(noKey.chain.startFromStableTranslation(noKey.event), { message: 'TTS_API_KEY_REQUIRED' });
  });
});
