// The page runtime in the operator page: it loads as the first module script, its bus is the one
// the page draws from, and a stable translation on that bus is spoken on the route's effective
// output device, its playback statuses drawn in the live view, and no key reaches the console.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { LOCAL_SETTINGS_KEY, hostCalls, launchHarness, textOf } from './support/harness.mjs';
import { fixtureDevices, protectedForm } from './support/call-page.mjs';
import { resolveAudioDeviceRoutes } from '../../web/js/settings.js';

const TTS_KEY = 'sk-tts-browser-key';
const ASR_KEY = 'sk-asr-browser-key';

let harness;
before(async () => {
  harness = await launchHarness();
});
after(() => harness?.close());

const translation = (fields = {}) => ({
  type: 'stable.translation',
  route: 'downlink',
  sourceText: 'Good morning, how are you?',
  translatedText: '早上好，你好吗？',
  sourceOrigin: 'utterance_definite',
  utteranceKey: 'downlink:1200:2400',
  startTime: 1200,
  endTime: 2400,
  arkMetrics: {
    ark_incomplete_source_request_count: 0,
    duplicate_source_commit_count: 0,
    stable_translation_p80: 0,
  },
  ...fields,
});

// Sends a back-end status on the channel that the newest speech request of `command` carries.
const emitSpeechStatus = (page, command, fields) =>
  page.evaluate(
    ([name, extra]) => {
      const fake = window.__fakeHost;
      const call = fake.calls.filter((entry) => entry.name === name).at(-1);
      const channel = fake.channels.find((entry) => entry.id === call.args.onEvent.channel);
      const { stableTranslation, generationToken } = call.args.request;
      channel.onmessage({
        type: 'tts.playback',
        route: stableTranslation.route,
        utteranceKey: stableTranslation.utteranceKey,
        generationToken,
        firstPcmChunkMs: null,
        firstPcmAppendMs: null,
        audibleTotalLatencyMs: null,
        errorCode: null,
        errorReason: null,
        ...extra,
      });
      return fake.drawn();
    },
    [command, fields],
  );

const waitForCalls = (page, name, count) =>
  page.waitForFunction(
    ([wanted, n]) => window.__fakeHost.calls.filter((call) => call.name === wanted).length >= n,
    [name, count],
  );

describe('page speech runtime', () => {
  test('the bootstrap is the first module script and the page draws from its bus', async () => {
    const { page, errors } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    const scripts = await page.$$eval('script', (elements) =>
      elements.map((element) => ({
        src: element.getAttribute('src'),
        type: element.getAttribute('type'),
        inline: element.textContent.trim() !== '',
      })),
    );
    assert.deepEqual(scripts, [
      { src: './js/runtime/formal-runtime-bootstrap.js', type: 'module', inline: false },
      { src: './js/app.js', type: 'module', inline: false },
    ]);
    const runtime = await page.evaluate(() => {
      const state = window.__KESTREL2_FORMAL_RUNTIME__;
      return {
        mode: state.mode,
        started: state.started,
        sameBus: state.bus === window.__KESTREL2_EVENT_BUS__,
      };
    });
    assert.deepEqual(runtime, { mode: 'formal-live', started: true, sameBus: true });

    // A translation published on the window's bus is drawn by the page.
    await page.evaluate((event) => window.__KESTREL2_EVENT_BUS__.publish(event), translation());
    await page.waitForFunction(
      () => document.getElementById('customer-translation-value')?.textContent.includes('早上好'),
    );
    assert.deepEqual(errors, []);
  });

  test('a stable translation is spoken on the effective device and its statuses are drawn', async () => {
    const record = {
      asr: { apiKey: protectedForm(ASR_KEY) },
      tts: { apiKey: protectedForm(TTS_KEY) },
    };
    const { page, errors, console: lines } = await harness.open({
      storage: { [LOCAL_SETTINGS_KEY]: JSON.stringify(record) },
      hostOptions: {
        devices: fixtureDevices,
        replies: {
          doubao_tts_start_downlink_live: { value: 'tts-session-1' },
          doubao_tts_start_uplink_live: { value: 'tts-session-2' },
        },
      },
    });
    await page.evaluate(
      ([down, up]) => {
        window.__KESTREL2_EVENT_BUS__.publish(down);
        window.__KESTREL2_EVENT_BUS__.publish(up);
      },
      [translation(), translation({ route: 'uplink', utteranceKey: 'uplink:1:2', translatedText: 'Hello' })],
    );
    await waitForCalls(page, 'doubao_tts_start_downlink_live', 1);
    await waitForCalls(page, 'doubao_tts_start_uplink_live', 1);

    // No device was chosen by hand: the routes resolved against the device list decide, as they
    // do for the call start.
    const expected = resolveAudioDeviceRoutes({}, fixtureDevices).audio;
    const [down] = await hostCalls(page, 'doubao_tts_start_downlink_live');
    const [up] = await hostCalls(page, 'doubao_tts_start_uplink_live');
    assert.equal(down.args.request.voiceProfile.playbackDeviceId, expected.myMonitorDevice);
    assert.equal(up.args.request.customerOutputDeviceId, expected.customerOutputChannel);
    assert.equal(down.args.request.targetLanguage, 'zh-CN');
    assert.equal(up.args.request.targetLanguage, 'en-US');
    assert.match(down.args.request.generationToken, /^tts:downlink:1200:2400:[0-9a-f-]{36}$/);

    await emitSpeechStatus(page, 'doubao_tts_start_downlink_live', {
      status: 'playing',
      audibleTotalLatencyMs: 640,
    });
    assert.equal(await textOf(page, '#customer-playback-value'), '正在播放（640ms）');
    await emitSpeechStatus(page, 'doubao_tts_start_downlink_live', {
      status: 'completed',
      audibleTotalLatencyMs: 640,
    });
    assert.equal(await textOf(page, '#customer-playback-value'), '播放完成（640ms）');
    await emitSpeechStatus(page, 'doubao_tts_start_uplink_live', { status: 'failed', errorCode: 'TTS_TIMEOUT' });
    assert.equal(await textOf(page, '#operator-playback-value'), '播放失败');

    const text = lines.map((line) => `${line.text} ${line.args.join(' ')}`).join('\n');
    assert.ok(text.includes('[formal-downlink-tts] requested key=downlink:1200:2400 session=tts-session-1'));
    assert.ok(!text.includes(TTS_KEY) && !text.includes(ASR_KEY));
    assert.deepEqual(errors, []);
  });

  test('a refused speech request shows a failed playback and is logged', async () => {
    const { page, console: lines } = await harness.open({
      hostOptions: {
        devices: [],
        replies: {
          doubao_tts_start_downlink_live: {
            error: 'DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required',
          },
          playback_build_tts_status_event: {
            value: {
              type: 'tts.playback',
              route: 'downlink',
              utteranceKey: 'downlink:1200:2400',
              generationToken: 'tts:downlink:1200:2400:x',
              status: 'failed',
              firstPcmChunkMs: null,
              firstPcmAppendMs: null,
              audibleTotalLatencyMs: null,
              errorCode: null,
              errorReason: null,
            },
          },
        },
      },
    });
    await page.evaluate((event) => window.__KESTREL2_EVENT_BUS__.publish(event), translation());
    await page.waitForFunction(
      () => document.getElementById('customer-playback-value').textContent.trim() === '播放失败',
    );
    const [refused] = await hostCalls(page, 'doubao_tts_start_downlink_live');
    assert.equal(refused.args.request.voiceProfile.playbackDeviceId, null);
    assert.ok(
      lines.some((line) =>
        line.text.includes('[formal-downlink-tts] request failed key=downlink:1200:2400 error=DOWNLINK_PLAYBACK_DEVICE_MISSING'),
      ),
    );
  });
});
