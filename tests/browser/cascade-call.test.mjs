// A call with the stored provider "cascade": both routes start recognition sessions instead of the
// speech-translation pair, their results reach the live view through the page bus, and the stop
// ends them by id. Also what must hold when a start or a stop fails, what the call message says
// when a route's recognition or translation fails, and that the key stays out of every console
// line.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { LOCAL_SETTINGS_KEY, hostCalls, launchHarness, textOf } from './support/harness.mjs';
import {
  emit,
  fixtureDevices,
  idOf,
  protectedForm,
  READY_TEXT,
  RUNNING_TEXT,
  waitForMessage,
} from './support/call-page.mjs';
import { buildDownlinkAsrStartConfig, buildUplinkAsrStartConfig } from '../../web/js/app.js';
import { humanizeOperatorError } from '../../web/js/user-errors.js';

const API_KEY = 'sk-cascade-test-key';

let harness;
before(async () => {
  harness = await launchHarness();
});
after(() => harness?.close());

function openCascade() {
  const record = { asr: { apiKey: protectedForm(API_KEY) }, provider: { speechProvider: 'cascade' } };
  return harness.open({
    storage: { [LOCAL_SETTINGS_KEY]: JSON.stringify(record) },
    hostOptions: { devices: fixtureDevices },
  });
}

const callCount = async (page) => (await hostCalls(page)).length;
const callsSince = async (page, index) => (await hostCalls(page)).slice(index);
const setReply = (page, name, reply) =>
  page.evaluate(([n, r]) => window.__fakeHost.setReply(n, r), [name, reply]);

// The route start passes the builder's configuration over the settings with the devices that the
// fixture list routes itself to.
const effectiveSettings = {
  asr: { apiKey: API_KEY },
  audio: {
    customerAudioSource: idOf('CABLE Input (VB-Audio Virtual Cable)'),
    myMicrophone: idOf('Microphone (Realtek(R) Audio)'),
  },
};

describe('cascade call', () => {
  test('start, results in the live view, stop, and the key in no console line', async () => {
    const { page, errors, console: lines } = await openCascade();
    const before = await callCount(page);
    await page.click('#start-session-button');
    await waitForMessage(page, RUNNING_TEXT);

    const starts = await callsSince(page, before);
    assert.deepEqual(
      starts.map((call) => call.name),
      ['doubao_ast2_stop_all', 'doubao_asr_start', 'doubao_asr_start'],
    );
    assert.deepEqual(starts[1].args.config, buildDownlinkAsrStartConfig(effectiveSettings));
    assert.deepEqual(starts[2].args.config, buildUplinkAsrStartConfig(effectiveSettings));
    assert.equal(starts[1].args.config.loopbackDeviceId, effectiveSettings.audio.customerAudioSource);
    assert.ok(starts[1].args.onEvent.channel !== starts[2].args.onEvent.channel);
    assert.equal(await page.isEnabled('#stop-session-button'), true);

    // The preview shows the newest open utterance; snake-case keys read like camel-case ones.
    await emit(page, 'downlink', {
      type: 'asr.result',
      resultText: 'We can ship. Next week',
      utterances: [
        { text: 'We can ship.', start_time: 0, end_time: 900, definite: true },
        { text: 'Next week', startTime: 1000, endTime: 1500, definite: false },
      ],
      rawResult: { result: { text: 'We can ship. Next week' } },
    });
    assert.equal(await textOf(page, '#customer-preview-value'), 'Next week');
    await emit(page, 'uplink', {
      type: 'asr.result',
      result_text: '  我们下周发货  ',
      raw_result: ['the service sent an array'],
    });
    assert.equal(await textOf(page, '#operator-preview-value'), '我们下周发货');
    await emit(page, 'uplink', { type: 'asr.audio_sent', bytes: 6400, capture_label: 'mic' });
    assert.ok(!lines.some((line) => line.text.startsWith('[window5] event bus rejected')));

    const beforeStop = await callCount(page);
    await page.click('#stop-session-button');
    await waitForMessage(page, READY_TEXT);
    // The committed "We can ship." may reach the translation runtime's flush at any moment of the
    // stop; only the session commands are the stop's own.
    const stops = (await callsSince(page, beforeStop)).filter(
      (call) => call.name !== 'ark_translate_stable_source',
    );
    assert.deepEqual(
      stops.map((call) => [call.name, call.args.sessionId]),
      [
        ['doubao_asr_stop', 'downlink-asr-session-1'],
        ['doubao_asr_stop', 'uplink-asr-session-2'],
        ['doubao_ast2_stop_all', undefined],
      ],
    );

    // A result of the stopped session changes nothing.
    await emit(page, 'downlink', {
      type: 'asr.result',
      resultText: 'late words',
      utterances: [],
    });
    assert.equal(await textOf(page, '#customer-preview-value'), 'Next week');
    assert.ok(lines.some((line) => line.text.includes('ignored asr.result of an ended downlink')));

    assert.deepEqual(errors, []);
    const everything = lines.flatMap((line) => [line.text, ...line.args]).join('\n');
    assert.ok(!everything.includes(API_KEY), 'the key appears in a console line');
  });

  test('a failed start stops the other route; a failed stop keeps the sessions to stop again', async () => {
    const { page } = await openCascade();
    await setReply(page, 'doubao_asr_start', { hold: true });
    await page.click('#start-session-button');
    await page.waitForFunction(() => window.__fakeHost.held.length === 2);
    const failure = 'ASR_AUTH_MISSING|apiKey is required or set ASR_API_KEY';
    await page.evaluate((error) => {
      window.__fakeHost.release('doubao_asr_start');
      window.__fakeHost.release('doubao_asr_start', { error });
    }, failure);
    await setReply(page, 'doubao_asr_start', undefined);
    const failedText = humanizeOperatorError(`Uplink 启动失败：${failure}`);
    await waitForMessage(page, failedText);
    const stopped = await hostCalls(page, 'doubao_asr_stop');
    assert.deepEqual(
      stopped.map((call) => call.args.sessionId),
      ['downlink-asr-session-1'],
    );

    // A stop that fails leaves both sessions known, in error, with the stop control enabled.
    await page.click('#start-session-button');
    await waitForMessage(page, RUNNING_TEXT);
    await setReply(page, 'doubao_asr_stop', { error: 'ASR_SESSION_REGISTRY_LOCK_FAILED' });
    await page.click('#stop-session-button');
    const stopFailure = `停止通话失败：${humanizeOperatorError('ASR_SESSION_REGISTRY_LOCK_FAILED')}`;
    await waitForMessage(page, stopFailure);
    assert.equal(await page.isEnabled('#stop-session-button'), true);

    // A start whose retried stop fails again refuses to start and keeps the sessions to stop.
    const beforeRefusal = await callCount(page);
    await page.click('#start-session-button');
    await waitForMessage(
      page,
      `无法开始通话：上一通电话的客户侧通道语音识别会话未能停止（${humanizeOperatorError('ASR_SESSION_REGISTRY_LOCK_FAILED')}），请先点击「停止通话」。`,
    );
    assert.deepEqual(
      (await callsSince(page, beforeRefusal)).map((call) => [call.name, call.args.sessionId]),
      [
        ['doubao_asr_stop', 'downlink-asr-session-2'],
        ['doubao_asr_stop', 'uplink-asr-session-3'],
        ['doubao_ast2_stop_all', undefined],
      ],
    );
    assert.equal(await page.isEnabled('#stop-session-button'), true);

    // Starting again first stops the sessions left over, by id.
    await setReply(page, 'doubao_asr_stop', undefined);
    const beforeRestart = await callCount(page);
    await page.click('#start-session-button');
    await waitForMessage(page, RUNNING_TEXT);
    assert.deepEqual(
      (await callsSince(page, beforeRestart)).map((call) => [call.name, call.args.sessionId]),
      [
        ['doubao_asr_stop', 'downlink-asr-session-2'],
        ['doubao_asr_stop', 'uplink-asr-session-3'],
        ['doubao_ast2_stop_all', undefined],
        ['doubao_asr_start', undefined],
        ['doubao_asr_start', undefined],
      ],
    );
    await page.click('#stop-session-button');
    await waitForMessage(page, READY_TEXT);
  });

  test('failures show in the call message while the other route goes on; audio moves the meters', async () => {
    const { page } = await openCascade();
    await page.click('#start-session-button');
    await waitForMessage(page, RUNNING_TEXT);
    const sentence = (text, start) => ({
      type: 'asr.result',
      resultText: text,
      utterances: [{ text, start_time: start, end_time: start + 3000, definite: true }],
    });

    // A refused translation, then the route's next translation brings the running message back.
    await setReply(page, 'ark_translate_stable_source', { error: 'ARK_API_KEY_MISSING|set ARK_API_KEY' });
    await emit(page, 'downlink', sentence('We can ship the whole order to your port next week.', 0));
    await waitForMessage(
      page,
      `客户侧通道翻译失败：${humanizeOperatorError('ARK_API_KEY_MISSING|set ARK_API_KEY')}`,
    );
    await setReply(page, 'ark_translate_stable_source', { value: { translatedText: '价格包含运费。' } });
    await emit(page, 'downlink', sentence('The price includes the freight to your port as well.', 5000));
    await waitForMessage(page, RUNNING_TEXT);

    // The operator's recognition connection ends: the call says so and goes on.
    await emit(page, 'uplink', { type: 'asr.session.closed', reason: 'connection reset by the service' });
    const closedText = '我侧通道语音识别连接已断开，请停止通话后重新开始。';
    await waitForMessage(page, closedText);
    assert.equal(await page.isEnabled('#stop-session-button'), true);

    await emit(page, 'downlink', { type: 'asr.audio_sent', bytes: 6400, peak: 16384 });
    await page.waitForFunction(
      () => document.getElementById('customer-input-level-text').textContent === '有声音输入（50%）',
      undefined,
      { timeout: 2000 },
    );
    assert.equal(await textOf(page, '#session-control-message'), closedText);

    // The stop stops what is left: the closed route has no session to stop. (The translation's
    // speech may be asked for at any moment before the stop; only the session commands count.)
    const beforeStop = await callCount(page);
    await page.click('#stop-session-button');
    await waitForMessage(page, READY_TEXT);
    assert.deepEqual(
      (await callsSince(page, beforeStop))
        .filter((call) => /_stop/.test(call.name))
        .map((call) => [call.name, call.args.sessionId]),
      [
        ['doubao_asr_stop', 'downlink-asr-session-1'],
        ['doubao_ast2_stop_all', undefined],
      ],
    );
  });
});
