import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';

import { LOCAL_SETTINGS_STORAGE_KEY } from '../../web/js/settings.js';
import { createEventBus } from '../../web/js/runtime/event-bus.js';
import {
  createFormalTtsBridge,
  shouldCoalesceStableTranslation,
  shouldDropSemanticTtsDuplicate,
} from '../../web/js/runtime/formal-tts-bridge.js';
import { fixtureDevices, FakeStorage, installPage, removePage } from './support/fake-page.mjs';
import { speechHost, stableTranslation as translation } from './support/speech-host.mjs';

const settle = () => new Promise((resolve) => setImmediate(resolve));
const TOKEN = /^tts:([^:]+):[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 100000 });
  installPage({ storage: new FakeStorage() });
});
afterEach(() => {
  mock.timers.reset();
  removePage();
});

function storeSettings(record) {
  globalThis.window.localStorage.setItem(LOCAL_SETTINGS_STORAGE_KEY, JSON.stringify(record));
}

function bridgeFixture({ route = 'downlink', devices = [], answers, ...options } = {}) {
  const bus = createEventBus();
  const host = speechHost({ devices, answers });
  const lines = [];
  const playback = [];
  bus.subscribe('tts.playback', (event) => playback.push(event));
  const bridge = createFormalTtsBridge({
    bus,
    route,
    targetLanguage: route === 'uplink' ? 'en-US' : 'zh-CN',
    invoke: host.invoke,
    channelFactory: host.channelFactory,
    log: (line) => lines.push(line),
    ...options,
  });
  return { bus, host, bridge, lines, playback };
}

async function advance(ms) {
  mock.timers.tick(ms);
  await settle();
}

// Records how each dispatch promise ended, without letting a rejection go unhandled.
function outcome(promise) {
  const seen = { done: false };
  promise.then(
    (value) => Object.assign(seen, { done: true, value }),
    (error) => Object.assign(seen, { done: true, error }),
  );
  return seen;
}

describe('coalescing', () => {
  test('a corrected translation within the window replaces the pending one', async () => {
    const { bridge, host, lines } = bridgeFixture();
    const first = outcome(bridge.startFromStableTranslation(translation({ sourceText: 'hello', endTime: 1800 })));
    await advance(200);
    const second = outcome(
      bridge.startFromStableTranslation(
        translation({ utteranceKey: 'k2', sourceText: 'Hello there.', endTime: 2400 }),
      ),
    );
    // The merge restarts the full delay.
    await advance(359);
    assert.equal(host.speechCalls().length, 0);
    await advance(1);
    assert.equal(host.speechCalls().length, 1);
    const { request } = host.speechCalls()[0].args;
    assert.equal(request.stableTranslation.utteranceKey, 'k2');
    host.emit(0, 'completed');
    await settle();
    assert.equal(first.value.status, 'completed');
    assert.equal(second.value, first.value);
    assert.ok(lines.includes('[formal-downlink-tts] coalesced_merge key=k2'));
    assert.ok(lines.includes('[formal-downlink-tts] coalesced_flush reason=timer key=k2'));
  });

  test('the other route neither flushes nor joins the pending translation', async () => {
    const { bridge, host } = bridgeFixture();
    const pending = outcome(bridge.startFromStableTranslation(translation({ sourceText: 'hello' })));
    const other = outcome(
      bridge.startFromStableTranslation(translation({ route: 'uplink', utteranceKey: 'u1' })),
    );
    await settle();
    assert.deepEqual(other, { done: true, value: null });
    assert.equal(host.speechCalls().length, 0, 'the pending downlink translation was flushed early');
    // The corrected sentence still merges, so it is spoken once, not twice.
    bridge.startFromStableTranslation(
      translation({ utteranceKey: 'k2', sourceText: 'hello there', endTime: 2600 }),
    );
    await advance(360);
    assert.deepEqual(
      host.speechCalls().map((call) => call.args.request.stableTranslation.utteranceKey),
      ['k2'],
    );
    assert.equal(pending.done, false);
  });

  test('an unrelated translation of the same route flushes the pending one at once', async () => {
    const { bridge, host, lines } = bridgeFixture();
    bridge.startFromStableTranslation(translation());
    bridge.startFromStableTranslation(
      translation({ utteranceKey: 'k2', sourceText: 'goodbye', translatedText: '再见', startTime: 9000, endTime: 9800 }),
    );
    await settle();
    assert.equal(host.speechCalls().length, 1);
    assert.ok(lines.includes('[formal-downlink-tts] coalesced_flush reason=next_translation key=k1'));
  });

  test('coalescing and repeat rules over times and texts', () => {
    const base = translation({ startTime: 1000, endTime: 2000 });
    const cases = [
      ['start 1500 ms apart, texts overlap', { startTime: 2500, endTime: 5000 }, true],
      ['start 1501 ms apart, within 800 ms of the end', { startTime: 2501, endTime: 5000 }, true],
      ['start 2801 ms apart, past the end grace', { startTime: 3801, endTime: 5000, sourceText: 'hello there' }, false],
      ['other route', { route: 'uplink' }, false],
      ['texts unrelated', { sourceText: 'bye', translatedText: '再见' }, false],
      ['final punctuation and case ignored', { sourceText: 'HELLO THERE!', translatedText: 'x' }, true],
    ];
    for (const [name, fields, expected] of cases) {
      assert.equal(shouldCoalesceStableTranslation(base, translation(fields)), expected, name);
    }
    const zero = translation({ startTime: 0, endTime: 0 });
    assert.equal(shouldCoalesceStableTranslation(zero, zero), false);
    assert.equal(shouldDropSemanticTtsDuplicate(zero, zero), false);
    // A longer, later correction of a spoken sentence is not a repeat.
    const later = translation({ sourceText: 'hello there friend', translatedText: '你好朋友', endTime: 2600 });
    assert.equal(shouldDropSemanticTtsDuplicate(base, later), false);
    assert.equal(shouldDropSemanticTtsDuplicate(later, base), true);
  });
});

describe('repeats and seen keys', () => {
  const repeatCases = [
    ['requested', true],
    ['first_chunk', false],
    ['buffered', false],
    ['playing', true],
    ['completed', true],
  ];
  for (const [status, dropped] of repeatCases) {
    test(`a repeat of speech whose status is ${status} is ${dropped ? 'dropped' : 'spoken'}`, async () => {
      const { bridge, host, lines } = bridgeFixture();
      bridge.startFromStableTranslation(translation());
      await advance(360);
      if (status !== 'requested') host.emit(0, status);
      await advance(40);
      const repeat = outcome(
        bridge.startFromStableTranslation(translation({ utteranceKey: 'k2', sourceText: 'hello there!' })),
      );
      await advance(360);
      if (dropped) {
        assert.deepEqual(repeat.value, { status: 'duplicate_semantic_tts', utteranceKey: 'k2' });
        assert.ok(lines.includes('[formal-downlink-tts] skipped reason=semantic_duplicate key=k2 matched=k1'));
        assert.equal(host.speechCalls().length, 1);
      } else {
        assert.equal(host.speechCalls().length, 2);
      }
    });
  }

  test('a later, longer correction after the first was started is spoken as well', async () => {
    const { bridge, host } = bridgeFixture();
    bridge.startFromStableTranslation(translation());
    await advance(360);
    bridge.startFromStableTranslation(
      translation({ utteranceKey: 'k2', sourceText: 'hello there friend', translatedText: '你好朋友', endTime: 2600 }),
    );
    await advance(360);
    assert.equal(host.speechCalls().length, 2);
  });

  test('an utterance key already spoken resolves with null without a request', async () => {
    const { bridge, host } = bridgeFixture();
    bridge.startFromStableTranslation(translation());
    await advance(360);
    const again = outcome(
      bridge.startFromStableTranslation(translation({ sourceText: 'other', translatedText: '别的', startTime: 9000, endTime: 9900 })),
    );
    await advance(360);
    assert.deepEqual(again, { done: true, value: null });
    assert.equal(host.speechCalls().length, 1);
  });

  test('the 25th dispatch pushes the oldest out, so its repeat is spoken', async () => {
    const { bridge, host } = bridgeFixture();
    // Sentences far apart in time, so none coalesces with another; a repeat differs by key only.
    const numbered = (index, key = `k${index}`) =>
      translation({
        utteranceKey: key,
        sourceText: `sentence number ${index} alpha`,
        translatedText: `句子${index}甲`,
        startTime: index * 10000,
        endTime: index * 10000 + 900,
      });
    for (let index = 0; index < 25; index += 1) {
      bridge.startFromStableTranslation(numbered(index));
      await advance(360);
    }
    assert.equal(host.speechCalls().length, 25);
    const repeatOf = (index) => numbered(index, `r${index}`);
    const newest = outcome(bridge.startFromStableTranslation(repeatOf(24)));
    await settle();
    assert.equal(newest.value.status, 'duplicate_semantic_tts');
    bridge.startFromStableTranslation(repeatOf(0));
    await advance(360);
    assert.equal(host.speechCalls().length, 26);
  });
});

describe('speech requests', () => {
  test('the request carries the effective device choices, default voice and a fresh token', async () => {
    const devices = fixtureDevices();
    storeSettings({ tts: { speaker: '  ' } });
    const downlink = bridgeFixture({ devices });
    const uplink = bridgeFixture({ route: 'uplink', devices });
    const event = translation();
    downlink.bridge.startFromStableTranslation(event);
    uplink.bridge.startFromStableTranslation(translation({ route: 'uplink', utteranceKey: ' u1 ' }));
    await advance(360);

    const [down] = downlink.host.speechCalls();
    const [up] = uplink.host.speechCalls();
    assert.equal(down.name, 'doubao_tts_start_downlink_live');
    assert.equal(up.name, 'doubao_tts_start_uplink_live');
    const { arkMetrics, ...payload } = event;
    assert.deepEqual(down.args.request.stableTranslation, payload);
    assert.match(down.args.request.generationToken, TOKEN);
    assert.equal(TOKEN.exec(up.args.request.generationToken)[1], 'u1');
    // Nothing was chosen by hand: the automatic routes decide, as for the call start.
    const monitor = devices.find((device) => device.id === down.args.request.voiceProfile.playbackDeviceId);
    assert.equal(monitor?.direction, 'output');
    assert.deepEqual(down.args.request.voiceProfile, {
      route: 'downlink',
      targetLanguage: 'zh-CN',
      playbackDeviceId: monitor.id,
      selectedVoice: 'default_voice',
      defaultSpeakerId: 'zh_female_vv_uranus_bigtts',
      cloneStatus: 'unavailable',
      voiceCloneConsentConfirmed: false,
      clonedVoiceId: null,
    });
    const customerOutput = up.args.request.customerOutputDeviceId;
    assert.ok(customerOutput && customerOutput !== monitor.id);
    assert.equal(up.args.request.voiceProfile.playbackDeviceId, customerOutput);
    assert.equal(up.args.request.targetLanguage, 'en-US');
    assert.ok(!('customerOutputDeviceId' in down.args.request));
  });

  test('requests leave in the order their translations were started, however the device list answers', async () => {
    const held = [];
    const { bridge, host } = bridgeFixture({
      answers: { list_devices_placeholder: () => new Promise((resolve) => held.push(resolve)) },
    });
    bridge.startFromStableTranslation(translation());
    bridge.startFromStableTranslation(
      translation({ utteranceKey: 'k2', sourceText: 'goodbye', translatedText: '再见', startTime: 9000, endTime: 9800 }),
    );
    await advance(360);
    // The newest device list answers first.
    while (held.length > 0) {
      held.pop()([]);
      await settle();
    }
    assert.deepEqual(
      host.speechCalls().map((call) => call.args.request.stableTranslation.utteranceKey),
      ['k1', 'k2'],
    );
  });

  test('a device chosen by hand is kept; without devices the stored choice stands', async () => {
    storeSettings({ audio: { customerOutputChannel: ' cable-in ' }, tts: { speaker: 'spk-7' } });
    const { bridge, host } = bridgeFixture({ route: 'uplink' });
    bridge.startFromStableTranslation(translation({ route: 'uplink' }));
    await advance(280);
    const { request } = host.speechCalls()[0].args;
    assert.equal(request.customerOutputDeviceId, 'cable-in');
    assert.equal(request.voiceProfile.defaultSpeakerId, 'spk-7');
  });

  test('statuses are republished, settle the speech and keep a completed one as a repeat source', async () => {
    const { bridge, host, playback } = bridgeFixture();
    const spoken = outcome(bridge.startFromStableTranslation(translation()));
    await advance(360);
    const token = host.speechCalls()[0].args.request.generationToken;
    host.emit(0, 'playing', { audibleTotalLatencyMs: 812 });
    // Snake-case names from an older sender are read too.
    const call = host.speechCalls()[0];
    call.args.onEvent.emit({
      type: 'tts.playback',
      route: 'downlink',
      utterance_key: 'k1',
      generation_token: token,
      status: 'completed',
      audible_total_latency_ms: 900,
    });
    await settle();
    assert.deepEqual(
      playback.map((event) => [event.status, event.generationToken, event.audibleTotalLatencyMs]),
      [
        ['playing', token, 812],
        ['completed', token, 900],
      ],
    );
    assert.equal(spoken.value.status, 'completed');
    assert.ok(!('errorCode' in spoken.value));
    assert.ok(!('firstPcmChunkMs' in spoken.value));
  });

  test('a speech that fails later leaves the recent list, so a repeat is spoken', async () => {
    const { bridge, host } = bridgeFixture();
    const spoken = outcome(bridge.startFromStableTranslation(translation()));
    await advance(360);
    host.emit(0, 'failed', { errorCode: 'TTS_TIMEOUT', errorReason: 'no answer' });
    await settle();
    assert.equal(spoken.value.status, 'failed');
    bridge.startFromStableTranslation(translation({ utteranceKey: 'k2' }));
    await advance(360);
    assert.equal(host.speechCalls().length, 2);
  });

  test('a status the bus refuses neither updates nor settles the speech', async () => {
    const { bridge, host, lines } = bridgeFixture();
    const spoken = outcome(bridge.startFromStableTranslation(translation()));
    await advance(360);
    host.emit(0, 'finished');
    await settle();
    assert.equal(spoken.done, false);
    assert.ok(lines.some((line) => line.includes('status publish refused key=k1')));
  });

  const refusals = [
    ['downlink', 'DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required'],
    ['uplink', 'UPLINK_PLAYBACK_DEVICE_MISSING|customerOutputDeviceId is required'],
  ];
  for (const [route, refusal] of refusals) {
    test(`a refused ${route} request publishes one failed status and forgets the key`, async () => {
      const command = `doubao_tts_start_${route}_live`;
      const { bridge, host, playback, lines } = bridgeFixture({
        route,
        answers: { [command]: () => Promise.reject(refusal) },
      });
      const refused = outcome(bridge.startFromStableTranslation(translation({ route })));
      await advance(400);
      assert.equal(refused.error, refusal);
      const { request } = host.speechCalls()[0].args;
      if (route === 'uplink') assert.equal(request.customerOutputDeviceId, null);
      assert.deepEqual(playback, [
        {
          type: 'tts.playback',
          route,
          utteranceKey: 'k1',
          generationToken: request.generationToken,
          translationEventType: '',
          translationRevision: null,
          status: 'failed',
        },
      ]);
      const built = host.calls.find((call) => call.name === 'playback_build_tts_status_event');
      assert.deepEqual(Object.keys(built.args.request), [
        'route', 'utteranceKey', 'generationToken', 'playbackDeviceId', 'status',
        'firstPcmChunkMs', 'firstPcmAppendMs', 'audibleTotalLatencyMs',
      ]);
      assert.ok(lines.includes(`[formal-${route}-tts] request failed key=k1 error=${refusal}`));
      // The same utterance may be spoken when it comes again.
      outcome(bridge.startFromStableTranslation(translation({ route })));
      await advance(400);
      assert.equal(host.speechCalls().length, 2);
    });
  }

  test('without a host channel the speech fails and its key stays seen', async () => {
    const { bridge, host } = bridgeFixture({
      channelFactory: () => {
        throw new Error('HOST_CHANNEL_UNAVAILABLE');
      },
    });
    const failed = outcome(bridge.startFromStableTranslation(translation()));
    await advance(360);
    assert.equal(failed.error.message, 'HOST_CHANNEL_UNAVAILABLE');
    bridge.startFromStableTranslation(translation());
    await advance(360);
    assert.equal(host.speechCalls().length, 0);
  });

  test('a failed status that cannot be built is logged and the refusal still reaches the caller', async () => {
    const { bridge, lines } = bridgeFixture({
      answers: {
        doubao_tts_start_downlink_live: () => Promise.reject('TTS_READ_FAILED'),
        playback_build_tts_status_event: () => Promise.reject('PLAYBACK_EVENT_INVALID'),
      },
    });
    const refused = outcome(bridge.startFromStableTranslation(translation()));
    await advance(360);
    assert.equal(refused.error, 'TTS_READ_FAILED');
    assert.ok(lines.includes('[formal-downlink-tts] failed status publish error=PLAYBACK_EVENT_INVALID'));
  });

  test('a malformed translation is refused to its caller', () => {
    const { bridge } = bridgeFixture();
    for (const event of [null, { type: 'stable.source' }, translation({ translatedText: 5 })]) {
      assert.throws(() => bridge.startFromStableTranslation(event), /TTS_TRANSLATION_EVENT_REQUIRED/);
    }
  });
});

describe('calls', () => {
  test('the same sentence in the next call is spoken again', async () => {
    const { bridge, host } = bridgeFixture();
    for (const call of [1, 2]) {
      if (call === 2) bridge.clearCall('call_start');
      bridge.startFromStableTranslation(translation());
      await advance(360);
      host.emit(call - 1, 'completed');
      await settle();
      assert.equal(host.speechCalls().length, call, `call ${call} speaks`);
    }
  });

  test('the end of a call drops what waits, sends nothing more and shows no more of its speech', async () => {
    let releaseSettings;
    const settingsWait = new Promise((resolve) => {
      releaseSettings = resolve;
    });
    let loads = 0;
    const { bridge, host, playback, lines } = bridgeFixture({
      // The first request gets its settings at once; the second waits for them.
      localSettingsLoader: () => (++loads === 1 ? undefined : settingsWait),
    });
    const spoken = outcome(bridge.startFromStableTranslation(translation()));
    await advance(360);
    assert.equal(host.speechCalls().length, 1);
    host.emit(0, 'playing');
    const waiting = outcome(
      bridge.startFromStableTranslation(
        translation({ utteranceKey: 'k2', sourceText: 'See you tomorrow.', translatedText: '明天见。', startTime: 9000, endTime: 9900 }),
      ),
    );
    await advance(360);
    const coalescing = outcome(
      bridge.startFromStableTranslation(
        translation({ utteranceKey: 'k3', sourceText: 'Goodbye.', translatedText: '再见。', startTime: 20000, endTime: 20900 }),
      ),
    );
    bridge.clearCall('call_stop');
    await settle();
    assert.deepEqual(coalescing, { done: true, value: null });
    assert.ok(lines.includes('[formal-downlink-tts] dropped reason=call_stop key=k3'));

    releaseSettings();
    await advance(1000);
    assert.deepEqual(waiting, { done: true, value: null });
    assert.equal(host.speechCalls().length, 1, 'no request after the end of the call');

    // The speech the service accepted plays to its end, out of sight of the next call.
    host.emit(0, 'completed');
    await settle();
    assert.deepEqual(playback.map((event) => event.status), ['playing']);
    assert.equal(spoken.value.status, 'completed');
  });
});

describe('attaching and idling', () => {
  test('the bus delivers translations; unknown and refused types are skipped', async () => {
    const { bus, bridge, host, lines } = bridgeFixture({
      translationEventTypes: ['stable.translation', 'playable.translation', 'stable.translation'],
    });
    const detach = bridge.attach();
    assert.ok(lines.includes('[formal-downlink-tts] skipped unsupported event type=playable.translation'));
    bus.publish(translation());
    await advance(360);
    assert.equal(host.speechCalls().length, 1);
    detach();
    bus.publish(translation({ utteranceKey: 'k9', sourceText: 'bye', translatedText: '再见', startTime: 9000, endTime: 9500 }));
    await advance(360);
    assert.equal(host.speechCalls().length, 1);

    const quiet = bridgeFixture({ translationEventTypes: ['asr.result', 'nothing'] });
    quiet.bridge.attach();
    quiet.bus.publish(translation());
    await advance(360);
    assert.equal(quiet.host.speechCalls().length, 0);
  });

  test('waitForIdle sends the pending translation and waits for its playback to end', async () => {
    const { bus, bridge, host, lines } = bridgeFixture();
    bridge.attach();
    bus.publish(translation());
    let idle = false;
    bridge.waitForIdle().then(() => {
      idle = true;
    });
    await settle();
    assert.equal(host.speechCalls().length, 1);
    assert.ok(lines.includes('[formal-downlink-tts] coalesced_flush reason=idle key=k1'));
    assert.equal(idle, false);
    host.emit(0, 'completed');
    await settle();
    assert.equal(idle, true);
  });
});
