import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import * as bridge from '../../web/js/host-bridge.js';
import { createEventBus } from '../../web/js/runtime/event-bus.js';
import {
  DEFAULT_SHARED_SETTINGS,
  initLocalSettings,
  LOCAL_SETTINGS_STORAGE_KEY,
  normalizeLocalSettings,
} from '../../web/js/settings.js';
import { fakeHost, FakeStorage, installPage, removePage } from './support/fake-page.mjs';

beforeEach(async () => {
  removePage();
  await initLocalSettings();
});
afterEach(removePage);

const channel = { token: 'channel-1' };

// wrapper, its arguments, the command it sends and the argument object it sends
const COMMAND_WRAPPERS = [
  ['doubaoAsrStart', [{ route: 'uplink' }, channel], 'doubao_asr_start', { config: { route: 'uplink' }, onEvent: channel }],
  ['doubaoAsrSendAudio', ['s1', 'uplink', [1, 2], 5], 'doubao_asr_send_audio', { sessionId: 's1', route: 'uplink', pcm: [1, 2], receivedAt: 5 }],
  ['doubaoAsrStop', ['s1'], 'doubao_asr_stop', { sessionId: 's1' }],
  ['doubaoAst2Start', [{ route: 'downlink' }, channel], 'doubao_ast2_start', { config: { route: 'downlink' }, onEvent: channel }],
  ['doubaoAst2Stop', ['s2'], 'doubao_ast2_stop', { sessionId: 's2' }],
  ['doubaoAst2StopAll', [], 'doubao_ast2_stop_all', {}],
  ['arkTranslateStableSource', [{ sourceText: 'hi' }], 'ark_translate_stable_source', { request: { sourceText: 'hi' } }],
  ['doubaoTtsPrepareFormalRequest', [{ a: 1 }], 'doubao_tts_prepare_formal_request', { request: { a: 1 } }],
  ['doubaoTtsStartDownlinkLive', [{ a: 1 }, channel], 'doubao_tts_start_downlink_live', { request: { a: 1 }, onEvent: channel }],
  ['doubaoTtsStartUplinkLive', [{ a: 2 }, channel], 'doubao_tts_start_uplink_live', { request: { a: 2 }, onEvent: channel }],
  ['playbackBuildTtsStatusEvent', [{ s: 'playing' }], 'playback_build_tts_status_event', { request: { s: 'playing' } }],
  ['playOutputTestTone', ['dev-1', 'downlink'], 'play_output_test_tone', { playbackDeviceId: 'dev-1', route: 'downlink' }],
];

// wrappers that answer fixed values without the host, with the command they send with it
const PREVIEW_WRAPPERS = [
  ['listWindowDevices', 'list_devices_placeholder'],
  ['readAppInfo', 'app_info'],
  ['exportDiagnosticLogs', 'export_diagnostic_logs'],
  ['readRecentLogs', 'read_recent_logs'],
];

describe('commands', () => {
  test('with the host each wrapper sends its exact arguments and answers as received', async () => {
    const answer = { any: ['answer'] };
    const host = fakeHost({
      answers: Object.fromEntries(
        [...COMMAND_WRAPPERS.map(([, , name]) => name), ...PREVIEW_WRAPPERS.map(([, name]) => name)].map(
          (name) => [name, () => answer],
        ),
      ),
    });
    installPage({ host });
    for (const [wrapper, args, name, sent] of COMMAND_WRAPPERS) {
      host.calls.length = 0;
      assert.equal(await bridge[wrapper](...args), answer, wrapper);
      assert.deepEqual(host.calls, [{ name, args: sent }], wrapper);
      // values pass through untouched: the channel the host gets is the caller's own object
      if ('onEvent' in sent) assert.equal(host.calls[0].args.onEvent, channel, wrapper);
    }
    for (const [wrapper, name] of PREVIEW_WRAPPERS) {
      host.calls.length = 0;
      assert.equal(await bridge[wrapper](), answer, wrapper);
      assert.deepEqual(host.calls, [{ name, args: {} }], wrapper);
    }
  });

  test('a command’s error text reaches the caller unchanged', async () => {
    installPage({ host: fakeHost({ answers: { doubao_ast2_start: () => { throw 'AST2_ROUTE_INVALID|route must be downlink or uplink'; } } }) });
    await assert.rejects(bridge.doubaoAst2Start({}, channel), (error) => error === 'AST2_ROUTE_INVALID|route must be downlink or uplink');
    await assert.rejects(bridge.invokeCommand('no_such_command'), (error) => error === 'Command no_such_command not found');
  });

  test('without the host the session wrappers reject before anything is sent', async () => {
    for (const page of [undefined, {}, { hostPageApi: {} }, { hostPageApi: { core: { invoke: null } } }]) {
      if (page) globalThis.window = page;
      else removePage();
      assert.equal(bridge.hasHostCore(), false);
      for (const [wrapper, args] of COMMAND_WRAPPERS) {
        await assert.rejects(bridge[wrapper](...args), { message: 'HOST_API_UNAVAILABLE' }, wrapper);
      }
    }
  });

  test('host presence is decided on every call', async () => {
    assert.equal(bridge.hasHostCore(), false);
    const host = fakeHost({ answers: { doubao_ast2_stop_all: () => true } });
    installPage({ host });
    assert.equal(bridge.hasHostCore(), true);
    assert.equal(await bridge.doubaoAst2StopAll(), true);
    assert.deepEqual(host.calls, [{ name: 'doubao_ast2_stop_all', args: {} }]);
  });
});

describe('preview answers', () => {
  test('devices, application facts, log export and recent logs', async () => {
    const devices = await bridge.listWindowDevices();
    assert.deepEqual(devices, [
      { id: 'preview-mic-001', label: 'Preview Microphone', category: 'microphone', direction: 'input', availability: 'preview' },
      { id: 'preview-customer-001', label: 'Preview Virtual Output A', category: 'customer-output', direction: 'output', availability: 'preview' },
      { id: 'preview-monitor-001', label: 'Preview Virtual Output B', category: 'monitor', direction: 'output', availability: 'preview' },
    ]);
    devices[0].label = 'changed by a caller';
    assert.equal((await bridge.listWindowDevices())[0].label, 'Preview Microphone');

    const facts = await bridge.readAppInfo();
    assert.deepEqual(
      { ...facts, hostCommands: undefined },
      {
        appName: 'kestrel2',
        appVersion: 'preview',
        phase: 'Phase 1.5 / Phase 2 correction gate',
        frontendMode: 'browser-preview',
        sessionLogFile: null,
        hostCommands: undefined,
      },
    );
    assert.equal(facts.hostCommands.length, 16);
    assert.deepEqual(facts.hostCommands.slice(0, 5), ['app_info', 'read_recent_logs', 'load_settings', 'save_settings', 'list_devices_placeholder']);
    assert.ok(!facts.hostCommands.includes('play_output_test_tone'));

    assert.equal(await bridge.exportDiagnosticLogs(), 'preview-mode-no-logs');
    const before = Date.now();
    const logs = await bridge.readRecentLogs();
    assert.equal(logs.length, 1);
    const [{ timestamp, ...entry }] = logs;
    assert.deepEqual(entry, {
      source: 'window1',
      level: 'INFO',
      message: 'Formal UI surface is limited to commands, event subscription, and state rendering.',
    });
    assert.match(timestamp, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
    assert.ok(Date.parse(timestamp) >= before && Date.parse(timestamp) <= Date.now());
  });
});

describe('settings through the bridge', () => {
  test('the shared record is normalised, with or without the host', async () => {
    assert.deepEqual(await bridge.loadSharedSettings(), DEFAULT_SHARED_SETTINGS);
    const host = fakeHost({ answers: { load_settings: () => ({ workspaceName: 'sales', notes: null, extra: 1 }) } });
    installPage({ host });
    assert.deepEqual(await bridge.loadSharedSettings(), { ...DEFAULT_SHARED_SETTINGS, workspaceName: 'sales' });
    assert.deepEqual(host.calls, [{ name: 'load_settings', args: {} }]);
  });

  test('saving stores the local record first, then sends the shared record with the device mirrors', async () => {
    const storage = new FakeStorage();
    const order = [];
    const host = fakeHost({
      answers: {
        save_settings: ({ settings }) => {
          order.push(['save_settings', storage.getItem(LOCAL_SETTINGS_STORAGE_KEY) !== null]);
          return { ...settings, notes: 'stored by the host' };
        },
      },
    });
    installPage({ storage, host });
    const local = normalizeLocalSettings({
      audio: { myMicrophone: 'mic', customerAudioSource: 'cable-in', customerOutputChannel: '', myMonitorDevice: 'speakers' },
    });
    const answer = await bridge.saveWindow5Settings({ ...DEFAULT_SHARED_SETTINGS, preferredCustomerOutput: 'stale' }, local);

    assert.deepEqual(order, [['save_settings', true]]);
    const sent = host.calls.find((call) => call.name === 'save_settings').args.settings;
    assert.deepEqual(sent, {
      ...DEFAULT_SHARED_SETTINGS,
      preferredMicrophone: 'mic',
      preferredMonitorDevice: 'speakers',
      preferredCustomerOutput: '',
    });
    assert.deepEqual(answer, { ...sent, notes: 'stored by the host' });
    assert.deepEqual(bridge.loadWindow5LocalSettings(), local);
  });

  test('a failing save_settings leaves the local record stored and rejects', async () => {
    const storage = new FakeStorage();
    installPage({ storage, host: fakeHost({ answers: { save_settings: () => { throw 'SETTINGS_WRITE_FAILED: disk full'; } } }) });
    const local = normalizeLocalSettings({ languages: { customerLanguage: 'fr' } });
    await assert.rejects(bridge.saveWindow5Settings(DEFAULT_SHARED_SETTINGS, local), (error) => error === 'SETTINGS_WRITE_FAILED: disk full');
    assert.equal(JSON.parse(storage.getItem(LOCAL_SETTINGS_STORAGE_KEY)).languages.customerLanguage, 'fr');
  });

  test('without the host saving answers the shared record locally, with no command', async () => {
    const storage = new FakeStorage();
    installPage({ storage });
    const local = normalizeLocalSettings({ audio: { myMicrophone: 'mic' } });
    const answer = await bridge.saveWindow5Settings(undefined, local);
    assert.deepEqual(answer, { ...DEFAULT_SHARED_SETTINGS, preferredMicrophone: 'mic' });
    assert.notEqual(storage.getItem(LOCAL_SETTINGS_STORAGE_KEY), null);
  });
});

describe('channels', () => {
  test('a channel gets the handler when it is a function', () => {
    installPage({ host: fakeHost() });
    const handler = () => {};
    assert.equal(bridge.createHostChannel(handler).onmessage, handler);
    assert.equal(bridge.createHostChannel('not a function').onmessage, undefined);
    assert.notEqual(bridge.createHostChannel(), bridge.createHostChannel());
  });

  test('without a channel constructor creating one throws at once; commands still work', async () => {
    const host = fakeHost({ channel: false, answers: { doubao_ast2_stop_all: () => null } });
    installPage({ host });
    assert.throws(() => bridge.createHostChannel(() => {}), { message: 'HOST_CHANNEL_UNAVAILABLE' });
    assert.equal(await bridge.doubaoAst2StopAll(), null);
    removePage();
    assert.throws(() => bridge.createHostChannel(), { message: 'HOST_CHANNEL_UNAVAILABLE' });
  });
});

describe('event bus access', () => {
  const tts = { type: 'tts.playback', route: 'uplink', utteranceKey: 'k', generationToken: 'g', status: 'completed' };

  test('the window’s shared bus is used when it can subscribe and publish, else the private one', () => {
    const shared = createEventBus();
    installPage({ extra: { __KESTREL2_EVENT_BUS__: shared } });
    assert.equal(bridge.getWindow5EventBus(), shared);

    installPage({ extra: { __KESTREL2_EVENT_BUS__: { subscribe() {} } } });
    const fallback = bridge.getWindow5EventBus();
    assert.notEqual(fallback, shared);
    removePage();
    assert.equal(bridge.getWindow5EventBus(), fallback);
  });

  test('subscribing to the page’s ten types, in order, each with its own handler', () => {
    assert.deepEqual(bridge.UI_EVENT_TYPES, [
      'asr.result', 'stable.source', 'stable.translation', 'tts.playback', 'ast2.audio_sent',
      'ast2.subtitle.source', 'ast2.subtitle.translation', 'ast2.tts.first_audio',
      'ast2.tts.playback_started', 'ast2.tts.playback_completed',
    ]);
    const shared = createEventBus();
    const subscribed = [];
    const recordingBus = {
      publish: (event) => shared.publish(event),
      subscribe: (type, handler) => {
        subscribed.push(type);
        return shared.subscribe(type, handler);
      },
    };
    installPage({ extra: { __KESTREL2_EVENT_BUS__: recordingBus } });
    const seen = [];
    const unsubscribe = bridge.subscribeWindow5Events({ 'tts.playback': (event) => seen.push(event) });
    assert.deepEqual(subscribed, bridge.UI_EVENT_TYPES);
    assert.equal(unsubscribe.length, 10);

    shared.publish(tts);
    assert.equal(seen.length, 1);
    assert.ok(Object.isFrozen(seen[0]));
    // types without a handler are subscribed and ignore their events
    shared.publish({ type: 'ast2.audio_sent', route: 'downlink', receivedAt: 1, bytes: 2 });
    unsubscribe.forEach((remove) => remove());
    shared.publish(tts);
    assert.equal(seen.length, 1);
  });

  test('subscriptions follow the bus found at the time of the call', () => {
    const seen = [];
    bridge.subscribeWindow5Events({ 'tts.playback': (event) => seen.push(event) });
    const shared = createEventBus();
    installPage({ extra: { __KESTREL2_EVENT_BUS__: shared } });
    shared.publish(tts);
    assert.equal(seen.length, 0);
    removePage();
    bridge.getWindow5EventBus().publish(tts);
    assert.equal(seen.length, 1);
  });
});
