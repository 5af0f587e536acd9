import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, mock, test } from 'node:test';

import { createEventBus, EventBus } from '../../web/js/runtime/event-bus.js';
import {
  createRouteScopedBus,
  ensureFormalRuntimeBootstrap,
  EVENT_BUS_KEY,
  RUNTIME_STATE_KEY,
} from '../../web/js/runtime/formal-runtime-bootstrap.js';
import { FakeStorage } from './support/fake-page.mjs';
import { speechHost, stableTranslation } from './support/speech-host.mjs';

const settle = () => new Promise((resolve) => setImmediate(resolve));

const runtimes = [];
beforeEach(() => {
  mock.timers.enable({ apis: ['setTimeout', 'Date'], now: 100000 });
  globalThis.window = { localStorage: new FakeStorage() };
});
afterEach(() => {
  for (const state of runtimes.splice(0)) state.runtimeHost?.dispose();
  mock.timers.reset();
  delete globalThis.window;
});

// A page window with the host's command call and channel constructor, backed by the recording
// speech host; translation requests are answered with the source text in brackets.
function hostWindow({ withChannel = true } = {}) {
  const host = speechHost({
    answers: {
      ark_translate_stable_source: ({ request }) => ({ translatedText: `[${request.sourceText}]` }),
    },
  });
  const channels = [];
  class Channel {
    constructor() {
      this.onmessage = undefined;
      channels.push(this);
    }
  }
  const core = { invoke: host.invoke };
  if (withChannel) core.Channel = Channel;
  const windowObject = { localStorage: new FakeStorage(), hostPageApi: { core } };
  return { windowObject, host, channels };
}

function boot(options) {
  const state = ensureFormalRuntimeBootstrap(options);
  if (state) runtimes.push(state);
  return state;
}

describe('runtime bootstrap', () => {
  test('without a window nothing is created', () => {
    delete globalThis.window;
    assert.equal(ensureFormalRuntimeBootstrap(), null);
  });

  test('bus-only without the host, then an upgrade that keeps the very same bus', () => {
    const windowObject = { localStorage: new FakeStorage() };
    const lines = [];
    const log = (line) => lines.push(line);
    const first = boot({ windowObject, log });
    assert.deepEqual(
      { mode: first.mode, runtimeHost: first.runtimeHost, started: first.started },
      { mode: 'bus-only', runtimeHost: null, started: false },
    );
    assert.ok(first.bus instanceof EventBus);
    assert.equal(windowObject[EVENT_BUS_KEY], first.bus);
    assert.deepEqual(lines, ['[formal-runtime] mode=bus-only reason=host_api_unavailable']);

    windowObject.hostPageApi = hostWindow().windowObject.hostPageApi;
    const second = boot({ windowObject, log });
    assert.equal(second.bus, first.bus);
    assert.equal(second.mode, 'formal-live');
    assert.equal(second.started, true);
    assert.equal(windowObject[RUNTIME_STATE_KEY], second);
    assert.equal(lines.at(-1), '[formal-runtime] upgraded mode=formal-live');

    const count = lines.length;
    assert.equal(boot({ windowObject, log }), second);
    assert.equal(lines.length, count, 'a later call logs nothing');
  });

  test('a bus already on the window becomes the shared bus', () => {
    const { windowObject } = hostWindow();
    const existing = createEventBus();
    windowObject[EVENT_BUS_KEY] = existing;
    assert.equal(boot({ windowObject }).bus, existing);
  });

  test('with an explicit command function the runtime runs without the host; speech then fails at its channel', async () => {
    const host = speechHost();
    const windowObject = { localStorage: new FakeStorage() };
    const state = boot({ windowObject, invoke: host.invoke });
    assert.equal(state.mode, 'formal-live');
    state.bus.publish(stableTranslation());
    await state.runtimeHost.whenIdle();
    assert.equal(host.speechCalls().length, 0);
  });

  test('the runtime logs through the first log function handed to any call', async () => {
    const { windowObject, host } = hostWindow();
    const state = boot({ windowObject });
    const lines = [];
    assert.equal(boot({ windowObject, log: (line) => lines.push(line) }), state);
    state.bus.publish(stableTranslation());
    mock.timers.tick(360);
    await settle();
    assert.equal(host.speechCalls().length, 1);
    assert.ok(lines.some((line) => line.startsWith('[formal-downlink-tts] requested key=k1')));
  });

  test('a committed sentence is translated and spoken on its own route only', async () => {
    const { windowObject, host, channels } = hostWindow();
    const state = boot({ windowObject });
    const spoken = [];
    state.bus.subscribe('stable.translation', (event) => spoken.push(event.translatedText));
    state.bus.publish({
      type: 'stable.source',
      route: 'uplink',
      sourceText: 'We can ship next week.',
      sourceOrigin: 'utterance_definite',
      startTime: 1000,
      endTime: 2400,
      utteranceKey: 'uplink:1000:2400',
      reason: 'utterance_definite_promoted',
    });
    for (let step = 0; step < 10; step += 1) {
      mock.timers.tick(100);
      await settle();
    }
    const translate = host.calls.filter((call) => call.name === 'ark_translate_stable_source');
    assert.equal(translate.length, 1);
    assert.equal(translate[0].args.request.targetLanguage, 'en-US');
    assert.deepEqual(spoken, ['[We can ship next week.]']);
    assert.deepEqual(host.speechCalls().map((call) => call.name), ['doubao_tts_start_uplink_live']);
    const [speech] = host.speechCalls();
    assert.equal(speech.args.request.targetLanguage, 'en-US');
    assert.equal(speech.args.onEvent, channels[0]);
    assert.equal(typeof channels[0].onmessage, 'function');
  });

  test('the speech bridges hear a translation before handlers subscribed after the bootstrap', async () => {
    const { windowObject, host } = hostWindow();
    const state = boot({ windowObject });
    state.bus.subscribe('stable.translation', () => {
      throw new Error('DISPLAY_FAILED');
    });
    assert.throws(() => state.bus.publish(stableTranslation()), { message: 'DISPLAY_FAILED' });
    mock.timers.tick(360);
    await settle();
    assert.equal(host.speechCalls().length, 1);
  });

  test('after stop and start, stable translations are no longer spoken', async () => {
    const { windowObject, host } = hostWindow();
    const state = boot({ windowObject });
    state.runtimeHost.stop();
    assert.equal(state.runtimeHost.isRunning(), false);
    state.runtimeHost.start();
    assert.equal(state.runtimeHost.isRunning(), true);
    state.bus.publish(stableTranslation());
    mock.timers.tick(400);
    await settle();
    assert.equal(host.speechCalls().length, 0);
  });
});

describe('route-scoped bus', () => {
  test('subscribers see their route and route-less events; publishing is not filtered', () => {
    const seen = [];
    const fakeBus = {
      handlers: [],
      publish(event) {
        for (const handler of this.handlers) handler(event);
      },
      subscribe(type, handler) {
        this.handlers.push(handler);
        return () => {};
      },
    };
    for (const route of ['downlink', 'uplink', 'sideways']) {
      createRouteScopedBus(fakeBus, route).subscribe('any', (event) => seen.push([route, event.id]));
    }
    const cases = [
      [{ id: 'up', route: 'uplink' }, ['uplink']],
      [{ id: 'down', route: 'downlink' }, ['downlink', 'sideways']],
      [{ id: 'odd', route: 'UPLINK' }, ['downlink', 'sideways']],
      [{ id: 'none' }, ['downlink', 'uplink', 'sideways']],
    ];
    for (const [event, routes] of cases) {
      seen.length = 0;
      createRouteScopedBus(fakeBus, 'uplink').publish(event);
      assert.deepEqual(seen, routes.map((route) => [route, event.id]), event.id);
    }
    seen.length = 0;
    fakeBus.publish(null);
    fakeBus.publish('text');
    assert.deepEqual(seen, []);
  });
});

describe('cascade calls', () => {
  async function advance(ms) {
    for (let passed = 0; passed < ms; passed += 50) {
      mock.timers.tick(50);
      await settle();
    }
  }
  const greeting = (start) => ({
    type: 'asr.result',
    route: 'downlink',
    resultText: 'Good morning, thank you for calling us today.',
    receivedAt: Date.now(),
    utterances: [
      { text: 'Good morning, thank you for calling us today.', start_time: start, end_time: start + 2400, definite: true },
    ],
  });
  const names = (host, name) => host.calls.filter((call) => call.name === name);

  test('the same greeting in the next call is translated and spoken again', async () => {
    const { windowObject, host } = hostWindow();
    const state = boot({ windowObject });
    for (const call of [1, 2]) {
      state.runtimeHost.clearCall('call_start');
      state.bus.publish(greeting(0));
      await advance(2000);
      assert.equal(names(host, 'ark_translate_stable_source').length, call, `call ${call} translates`);
      assert.equal(host.speechCalls().length, call, `call ${call} speaks`);
      state.runtimeHost.clearCall('call_stop');
    }
  });

  test('a failed translation reaches the listener with its route; a stopped listener hears no more', async () => {
    const { windowObject, host } = hostWindow();
    host.table.ark_translate_stable_source = () => {
      throw 'ARK_API_KEY_MISSING|set ARK_API_KEY';
    };
    const state = boot({ windowObject });
    const failures = [];
    const stopListening = state.runtimeHost.onTranslationFailed((failure) => failures.push(failure));
    state.bus.publish(greeting(0));
    await advance(2000);
    stopListening();
    state.bus.publish(greeting(60000));
    await advance(2000);
    assert.deepEqual(
      failures.map((failure) => [failure.route, failure.error]),
      [['downlink', 'ARK_API_KEY_MISSING|set ARK_API_KEY']],
    );
    assert.equal(host.speechCalls().length, 0);
  });
});
