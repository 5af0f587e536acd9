import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';

import {
  DoubaoAsrRuntime,
  floatToPcm16,
  isFatalLifecycleEvent,
  normalizeChunkMs,
  OFFICIAL_AUTH_HEADER,
  OFFICIAL_ENDPOINT,
  OFFICIAL_RESOURCE_ID,
  readAsrDeployment,
} from '../../web/js/runtime/doubao-asr-runtime.js';
import { installPage, removePage } from './support/fake-page.mjs';

afterEach(removePage);

const API_KEY = 'sk-runtime-test-key';

class RecordingChannel {
  constructor() {
    this.onmessage = undefined;
  }
}

// A runtime on a recording host: `calls` holds every command, `answers` may override one.
function rig(answers = {}) {
  const calls = [];
  const lines = [];
  const seen = { preview: [], result: [], status: [], fatal: [] };
  let nextSession = 0;
  const table = {
    doubao_asr_start: () => `session-${++nextSession}`,
    doubao_asr_send_audio: () => ({ accepted: true }),
    doubao_asr_stop: () => null,
    ...answers,
  };
  const runtime = new DoubaoAsrRuntime({
    invoke: async (name, args) => {
      calls.push({ name, args });
      return table[name](args);
    },
    Channel: RecordingChannel,
    log: (line) => lines.push(line),
    onPreview: (text, payload) => seen.preview.push([text, payload]),
    onResult: (payload) => seen.result.push(payload),
    onStatus: (event) => seen.status.push(event),
    onFatal: (event) => seen.fatal.push(event),
  });
  return { runtime, calls, lines, seen };
}

const DEVICES = Object.freeze({
  customerAudioSourceDevice: 'cable-in',
  customerOutputDevice: 'hifi-in',
  monitorOutputDevice: 'speakers',
});

describe('connection values', () => {
  test('the host’s deployment values, else values built from its speech host, else built-ins', () => {
    // Loaded without a host, the constants are the built-in ones.
    assert.equal(OFFICIAL_ENDPOINT, 'wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async');
    assert.equal(OFFICIAL_RESOURCE_ID, 'volc.seedasr.sauc.duration');
    assert.equal(OFFICIAL_AUTH_HEADER, 'X-Api-Key');

    installPage({ extra: { hostPageApi: { deployment: { speechHost: 'speech.example.test' } } } });
    assert.deepEqual(readAsrDeployment(), {
      endpoint: 'wss://speech.example.test/api/v3/sauc/bigmodel_async',
      resourceId: 'volc.seedasr.sauc.duration',
      authHeader: 'X-Api-Key',
    });
    const given = {
      asrOfficialEndpoint: 'wss://asr.example.test:8443/api/v3/sauc/bigmodel_async',
      asrOfficialResourceId: 'resource-2',
      asrOfficialAuthHeader: 'X-Other-Key',
    };
    assert.deepEqual(readAsrDeployment(given), {
      endpoint: given.asrOfficialEndpoint,
      resourceId: 'resource-2',
      authHeader: 'X-Other-Key',
    });
    // Values that cannot be right fall back rather than reach the host.
    assert.deepEqual(
      readAsrDeployment({
        asrOfficialEndpoint: 'https://asr.example.test/x',
        asrOfficialResourceId: '  ',
        asrOfficialAuthHeader: 7,
      }),
      readAsrDeployment({}),
    );
  });
});

describe('starting and stopping', () => {
  test('a downlink start sends the full configuration with the deployment’s values', async () => {
    installPage({
      extra: {
        hostPageApi: {
          deployment: {
            speechHost: 'speech.example.test',
            asrOfficialEndpoint: 'wss://speech.example.test/api/v3/sauc/bigmodel_async',
            asrOfficialResourceId: 'volc.seedasr.sauc.duration',
            asrOfficialAuthHeader: 'X-Api-Key',
          },
        },
      },
    });
    const { runtime, calls } = rig();
    const sessionId = await runtime.start({
      apiKey: API_KEY,
      ...DEVICES,
      customerAudioSourceDevice: { id: ' dev1 ' },
      loopbackDeviceId: 'dev1',
      endWindowSize: 1000,
    });
    assert.equal(sessionId, 'session-1');
    assert.equal(runtime.sessionId, 'session-1');
    assert.deepEqual(calls.map((call) => call.name), ['doubao_asr_start']);
    assert.ok(calls[0].args.onEvent instanceof RecordingChannel);
    assert.equal(calls[0].args.onEvent, runtime.channel);
    assert.deepEqual(calls[0].args.config, {
      apiKey: API_KEY,
      authHeader: 'X-Api-Key',
      endpoint: 'wss://speech.example.test/api/v3/sauc/bigmodel_async',
      resourceId: 'volc.seedasr.sauc.duration',
      route: 'downlink',
      sourceLanguage: 'en-US',
      inputDeviceId: null,
      loopbackDeviceId: 'dev1',
      sampleRate: 16000,
      channels: 1,
      audioFormat: 'pcm_s16le',
      showUtterances: true,
      resultType: 'single',
      endWindowSize: 1000,
      forceToSpeechTime: null,
      enableNonstream: true,
      volcanoAsrParameters: null,
    });
  });

  test('an uplink start names the microphone; every start stops the session before it', async () => {
    const { runtime, calls } = rig();
    await runtime.start({ ...DEVICES });
    const sessionId = await runtime.startUplink({
      ...DEVICES,
      myMicrophoneDevice: { deviceId: 'mic-1' },
      sourceLanguage: 'zh-CN',
      showUtterances: false,
      enableNonstream: false,
      resultType: 'full',
    });
    assert.equal(sessionId, 'session-2');
    assert.deepEqual(
      calls.map((call) => [call.name, call.args.sessionId]),
      [
        ['doubao_asr_start', undefined],
        ['doubao_asr_stop', 'session-1'],
        ['doubao_asr_start', undefined],
      ],
    );
    const { config } = calls[2].args;
    assert.deepEqual(
      [config.route, config.inputDeviceId, config.loopbackDeviceId, config.sourceLanguage],
      ['uplink', 'mic-1', null, 'zh-CN'],
    );
    assert.deepEqual(
      [config.showUtterances, config.enableNonstream, config.resultType],
      [false, false, 'full'],
    );
  });

  test('device rules refuse a start before any command', async () => {
    const downlink = [
      [{}, 'customerAudioSourceDevice is required for downlink ASR'],
      [{ customerAudioSourceDevice: '  ' }, 'customerAudioSourceDevice is required for downlink ASR'],
      [
        { customerAudioSourceDevice: { id: ' dev1 ' }, loopbackDeviceId: 'dev2' },
        'customerAudioSourceDevice must be the single ASR loopback source',
      ],
      [
        { customerAudioSourceDevice: 'a', customerOutputDevice: 'a' },
        'customerAudioSourceDevice must not reuse customerOutputDevice',
      ],
      [
        { loopbackDeviceId: 'a', monitorOutputDevice: ' a ' },
        'customerAudioSourceDevice must not reuse monitorOutputDevice',
      ],
      [
        { customerAudioSourceDevice: 'a', customerOutputDevice: 'b', monitorOutputDevice: 'b' },
        'customerOutputDevice must not reuse monitorOutputDevice',
      ],
    ];
    const uplink = [
      [{ ...DEVICES }, 'microphoneDevice is required for uplink ASR'],
      [{ ...DEVICES, inputDevice: 'cable-in' }, 'microphoneDevice must not reuse customerAudioSourceDevice'],
      [{ ...DEVICES, microphoneDevice: 'hifi-in' }, 'microphoneDevice must not reuse customerOutputDevice'],
      [{ ...DEVICES, inputDeviceId: 'speakers' }, 'microphoneDevice must not reuse monitorOutputDevice'],
      [
        { microphoneDevice: 'm', customerAudioSourceDevice: 'x', customerOutputDevice: 'x' },
        'customerAudioSourceDevice must not reuse customerOutputDevice',
      ],
      [
        { microphoneDevice: 'm', customerAudioSourceDevice: 'x', monitorOutputDevice: 'x' },
        'customerAudioSourceDevice must not reuse monitorOutputDevice',
      ],
      [
        { microphoneDevice: 'm', customerOutputDevice: 'y', monitorOutputDevice: 'y' },
        'customerOutputDevice must not reuse monitorOutputDevice',
      ],
    ];
    for (const [method, cases] of [
      ['start', downlink],
      ['startUplink', uplink],
    ]) {
      for (const [config, message] of cases) {
        const { runtime, calls } = rig();
        await assert.rejects(runtime[method](config), { message }, JSON.stringify(config));
        assert.deepEqual(calls, []);
      }
    }
  });

  test('without the host nothing starts', async () => {
    const runtime = new DoubaoAsrRuntime();
    await assert.rejects(runtime.start(DEVICES), /host runtime is unavailable/);
    await runtime.stop();
    await runtime.sendAudio(new Uint8Array(4));
  });

  test('a failed start leaves no session but the new channel; a failed stop still forgets', async () => {
    const { runtime } = rig({
      doubao_asr_start: () => {
        throw 'ASR_AUTH_MISSING|apiKey is required or set ASR_API_KEY';
      },
    });
    await assert.rejects(runtime.start(DEVICES), (error) => error.startsWith('ASR_AUTH_MISSING'));
    assert.equal(runtime.sessionId, null);
    assert.ok(runtime.channel instanceof RecordingChannel);

    const stopping = rig({
      doubao_asr_stop: () => {
        throw 'ASR_SESSION_REGISTRY_LOCK_FAILED';
      },
    });
    await stopping.runtime.start(DEVICES);
    await assert.rejects(stopping.runtime.stop(), (error) => error === 'ASR_SESSION_REGISTRY_LOCK_FAILED');
    assert.equal(stopping.runtime.sessionId, null);
    assert.equal(stopping.runtime.channel, null);
  });
});

describe('audio', () => {
  test('chunk lengths and float samples', () => {
    for (const [value, expected] of [
      [50, 100],
      [250, 200],
      [149.6, 150],
      [0, 200],
      ['abc', 200],
      [undefined, 200],
      [Infinity, 200],
      ['120', 120],
    ]) {
      assert.equal(normalizeChunkMs(value), expected, String(value));
    }
    const pcm = floatToPcm16(new Float32Array([0.5, -1, 2, -0.5, 0]));
    const view = new DataView(pcm.buffer);
    assert.deepEqual(
      [0, 1, 2, 3, 4].map((index) => view.getInt16(index * 2, true)),
      [16383, -32768, 32767, -16384, 0],
    );
  });

  test('sending audio', async () => {
    const { runtime, calls } = rig();
    await runtime.sendAudio(new Uint8Array([1, 2]));
    assert.deepEqual(calls, [], 'no session: nothing sent');
    await runtime.start(DEVICES);
    await assert.rejects(runtime.sendAudio(new Uint8Array([1]), { route: 'uplink' }), {
      message: 'audio chunk must carry route=downlink',
    });
    await assert.rejects(runtime.sendAudio([]), { message: 'audio chunk must not be empty' });
    // Odd byte counts and other views go as their bytes.
    await runtime.sendAudio(new Int16Array([258, -1]).subarray(1), { receivedAt: 42 });
    await runtime.sendAudio([1, 2, 3], { receivedAt: 43 });
    assert.deepEqual(
      calls.slice(1).map((call) => call.args),
      [
        { sessionId: 'session-1', route: 'downlink', pcm: [255, 255], receivedAt: 42 },
        { sessionId: 'session-1', route: 'downlink', pcm: [1, 2, 3], receivedAt: 43 },
      ],
    );
  });

  test('a reader pump sends chunks in order and ends at the first bad chunk', async () => {
    const chunks = [
      { pcm: new Uint8Array(6400).fill(1), receivedAt: 1 },
      new Float32Array(1600).fill(0.5),
      new Uint8Array(6431),
      new Uint8Array(6400),
    ];
    let cancelled = false;
    const source = {
      getReader: () => ({
        read: async () => (chunks.length ? { value: chunks.shift(), done: false } : { done: true }),
        cancel: () => {
          cancelled = true;
        },
      }),
    };
    const { runtime, calls, lines } = rig();
    await runtime.start({ ...DEVICES, audioSource: source, chunkMs: 50 });
    const ended = '[doubao-asr] audio pump ended: downlink audio chunk duration must be 100-200ms';
    while (!lines.includes(ended)) await new Promise((resolve) => setImmediate(resolve));
    await runtime.stop();
    const sent = calls.filter((call) => call.name === 'doubao_asr_send_audio');
    assert.deepEqual(
      sent.map((call) => [call.args.pcm.length, call.args.pcm[0]]),
      [
        [6400, 1],
        [3200, 0xff],
      ],
    );
    assert.equal(sent[0].args.receivedAt, 1);
    assert.equal(cancelled, true);
    assert.deepEqual(calls.at(-1), { name: 'doubao_asr_stop', args: { sessionId: 'session-1' } });
  });

  test('a callback pump gets the chunk length and is stopped through what its start returned', async () => {
    const events = [];
    let onChunk;
    const source = {
      start: async (handler, options) => {
        onChunk = handler;
        events.push(['start', options]);
        return async () => events.push(['stopped']);
      },
      stop: () => events.push(['source stop']),
    };
    const { runtime, calls } = rig();
    await runtime.start({ ...DEVICES, audioSource: source, chunkMs: 149.6 });
    await onChunk({ pcmBytes: new Uint8Array(3200), durationMs: 100, receivedAt: 9 });
    await assert.rejects(onChunk({ pcm: new Uint8Array(0), durationMs: 150 }), {
      message: 'audio chunk must not be empty',
    });
    await runtime.stop();
    assert.deepEqual(events, [['start', { route: 'downlink', chunkMs: 150 }], ['stopped']]);
    assert.equal(calls.filter((call) => call.name === 'doubao_asr_send_audio').length, 1);
  });

  test('an audio source of the wrong shape starts nothing; one that fails to start is stopped', async () => {
    const shapes = [
      [{}, 'downlink audio source must expose start(onChunk) or getReader()'],
      [{ start() {}, route: 'uplink' }, 'downlink audio source must use route=downlink'],
      [{ start() {}, sampleRate: 48000 }, 'downlink audio source must use sampleRate=16000'],
      [{ start() {}, channels: 2 }, 'downlink audio source must use channels=1'],
      [{ start() {}, audioFormat: 'f32le' }, 'downlink audio source must use audioFormat=pcm_s16le'],
    ];
    for (const [audioSource, message] of shapes) {
      const { runtime, calls } = rig();
      await assert.rejects(runtime.start({ ...DEVICES, audioSource }), { message });
      assert.deepEqual(calls, []);
    }
    const { runtime, calls } = rig();
    const failing = {
      start: () => {
        throw new Error('device busy');
      },
    };
    await assert.rejects(runtime.start({ ...DEVICES, audioSource: failing }), /device busy/);
    assert.deepEqual(calls.map((call) => call.name), ['doubao_asr_start', 'doubao_asr_stop']);
    assert.equal(runtime.sessionId, null);
  });
});

describe('channel messages', () => {
  test('a result: console lines, preview, result; the host’s own event types are ignored', async () => {
    const { runtime, lines, seen } = rig();
    await runtime.start({ ...DEVICES, apiKey: API_KEY });
    const send = (message) => runtime.channel.onmessage(message);
    send({ type: 'asr.result', route: 'downlink', resultText: 'ignored', utterances: [] });
    send({ type: 'asr.audio_sent', route: 'downlink', bytes: 6400 });
    assert.deepEqual([lines, seen.result, seen.preview], [[], [], []]);

    send({
      type: 'result',
      route: 'uplink',
      result_text: ' We can ship\nnext week ',
      utterances: [
        { text: 'We can ship', start_time: 10, end_time: '900', definite: 1 },
        { text: 'next week' },
      ],
      raw_result: { result: {} },
      received_at: 1234,
    });
    const payload = {
      type: 'asr.result',
      route: 'uplink',
      resultText: 'We can ship\nnext week',
      utterances: [
        { text: 'We can ship', start_time: 10, end_time: 900, definite: true },
        { text: 'next week', start_time: 0, end_time: 0, definite: false },
      ],
      rawResult: { result: {} },
      receivedAt: 1234,
    };
    assert.deepEqual(seen.result, [payload]);
    assert.deepEqual(seen.preview, [[payload.resultText, payload]]);
    // Service text cannot start a console line of its own.
    assert.deepEqual(lines, [
      '[doubao-asr] result_text route=uplink text=We can ship\\u000anext week',
      '[doubao-asr] utterance route=uplink definite=true start=10 end=900 text=We can ship',
      '[doubao-asr] utterance route=uplink definite=false start=0 end=0 text=next week',
    ]);

    const before = Date.now();
    send({ type: 'result' });
    const empty = seen.result.at(-1);
    assert.deepEqual(
      [empty.route, empty.resultText, empty.utterances, empty.rawResult],
      ['downlink', '', [], null],
    );
    assert.ok(empty.receivedAt >= before);
    assert.equal(seen.preview.length, 1, 'no preview for an empty text');
    assert.ok(!lines.some((line) => line.includes(API_KEY)));
  });

  test('lifecycle messages are classified, and "closed" forgets the current session only', async () => {
    const { runtime, seen, calls } = rig();
    await runtime.start(DEVICES);
    const first = runtime.channel;
    first.onmessage({ type: 'status', state: 'connected' });
    first.onmessage({ type: 'error', reason: 'ASR idle for 30s', fatal: true });
    first.onmessage({ type: 'error' });
    assert.deepEqual(seen.status[0], { type: 'status', state: 'connected' });
    assert.deepEqual(
      seen.status.slice(1).map((event) => [event.fatal, event.statusCode, event.reason]),
      [
        [false, 0, 'ASR idle for 30s'],
        [false, 0, ''],
      ],
    );

    await runtime.start(DEVICES);
    // A late "closed" of the replaced session reaches the callbacks but keeps the new session.
    first.onmessage({ type: 'closed', statusCode: 403 });
    assert.equal(runtime.sessionId, 'session-2');
    assert.deepEqual(
      seen.fatal.map((event) => [event.fatal, event.statusCode]),
      [[true, 403]],
    );
    runtime.channel.onmessage({ type: 'closed', code: '1000', message: ' normal ' });
    assert.equal(runtime.sessionId, null);
    assert.deepEqual(seen.status.at(-1).statusCode, 1000);
    assert.deepEqual(seen.status.at(-1).reason, 'normal');
    await runtime.sendAudio(new Uint8Array(2));
    await runtime.stop();
    assert.deepEqual(
      calls.map((call) => call.name),
      ['doubao_asr_start', 'doubao_asr_stop', 'doubao_asr_start'],
    );
  });

  test('which lifecycle events are fatal', () => {
    const cases = [
      [{ statusCode: 401 }, true],
      [{ status_code: '403', reason: 'idle timeout' }, true],
      [{ closeCode: 1006, fatal: true }, true],
      [{ closeCode: 1006 }, false],
      [{ code: 'x', fatal: true }, true],
      [{ reason: 'Timed out waiting for audio', fatal: true }, false],
      [{ message: 'asr idle', fatal: true }, false],
    ];
    for (const [event, fatal] of cases) {
      assert.equal(isFatalLifecycleEvent(event), fatal, JSON.stringify(event));
    }
  });
});
