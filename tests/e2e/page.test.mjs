// The packaged operator page in the real program, against the real native commands and the
// PulseAudio rig's devices (tests/rig/pulse-rig.sh; PULSE_SERVER set): the device list and
// automatic routing on the rig's cable names, the settings round trip through a restart, and both
// output tests measured on their sinks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { requirePulseServer } from '../call/pulse-tools.mjs';
import { launchApp, waitUntil } from './app-launch.mjs';
import * as page from './operator-page.mjs';

requirePulseServer();

// The rig's endpoints as the program lists them: label, direction, category (a render
// endpoint's category comes from keywords in its name, and none of these names holds one).
const RIG_ENDPOINTS = [
  ['CABLE Output (VB-Audio Virtual Cable)', 'input', 'microphone'],
  ['Hi-Fi Cable Output (VB-Audio Hi-Fi Cable)', 'input', 'microphone'],
  ['Microphone (Test Audio)', 'input', 'microphone'],
  ['CABLE Input (VB-Audio Virtual Cable)', 'output', 'output'],
  ['Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)', 'output', 'output'],
  ['Speakers (Test Audio)', 'output', 'output'],
  ['Microphone Feed (Test Audio)', 'output', 'output'],
];

async function rigDeviceIds(session) {
  const devices = await page.invokeValue(session, 'list_devices_placeholder', {});
  const idOf = (label) => {
    const matches = devices.filter((device) => device.label === label);
    assert.equal(matches.length, 1, `one device labelled ${label}: ${JSON.stringify(devices)}`);
    return matches[0].id;
  };
  return { devices, idOf };
}

test("the device list shows the rig's endpoints and automatic routing picks its cables", async (t) => {
  const app = await launchApp(t);
  const { session } = app;
  await page.waitForDevices(session);
  const { devices, idOf } = await rigDeviceIds(session);

  const listed = devices.map((device) => [device.label, device.direction, device.category]);
  for (const endpoint of RIG_ENDPOINTS) {
    assert.ok(
      listed.some((entry) => JSON.stringify(entry) === JSON.stringify(endpoint)),
      `${endpoint} in ${JSON.stringify(listed)}`,
    );
  }
  // Inputs come first, and every record is available.
  const firstOutput = devices.findIndex((device) => device.direction === 'output');
  assert.ok(devices.slice(firstOutput).every((device) => device.direction === 'output'));
  assert.ok(devices.every((device) => device.availability === 'available'));

  const expected = Object.fromEntries(
    Object.entries(page.RIG_DEVICES).map(([key, label]) => [key, idOf(label)]),
  );
  assert.deepEqual(await page.routeSelections(session), expected);
  assert.deepEqual((await page.storedLocalSettings(session)).audio, expected);

  // The customer's source offers only the VB-Cable's playback side (not the Hi-Fi cable, nor the
  // speakers); the customer output never offers the source's own cable.
  const offered = await page.routeOptionValues(session);
  assert.deepEqual(offered.customerAudioSource, ['', expected.customerAudioSource]);
  assert.ok(!offered.customerOutputChannel.includes(expected.customerAudioSource));
  assert.ok(offered.customerOutputChannel.includes(expected.customerOutputChannel));
  assert.ok(offered.myMicrophone.includes(expected.myMicrophone));

  await session.click('#view-config-button');
  assert.deepEqual(await page.hintRows(session), [
    // What the calling software must use: the customer's cable to play, the other cable's
    // capture side as its microphone.
    ['扬声器', page.RIG_DEVICES.customerAudioSource],
    ['麦克风', 'Hi-Fi Cable Output (VB-Audio Hi-Fi Cable)'],
    ['客户声音从这里进来', page.RIG_DEVICES.customerAudioSource],
    ['英语翻译送回给客户', page.RIG_DEVICES.customerOutputChannel],
    ['中文翻译播到我的耳机', page.RIG_DEVICES.myMonitorDevice],
  ]);
  assert.equal(await page.textOf(session, '#audio-check-status'), '音频设备已就绪');
  assert.equal(await page.textOf(session, '#service-check-status'), '语音服务缺少豆包 API Key');
  assert.equal(
    await page.textOf(session, '#my-monitor-device-summary'),
    page.RIG_DEVICES.myMonitorDevice,
  );
  assert.equal(
    await page.textOf(session, '#customer-output-device-summary'),
    page.RIG_DEVICES.customerOutputChannel,
  );
});

test('settings entered on the page survive a restart of the program', async (t) => {
  const app = await launchApp(t);
  let { session } = app;
  await page.waitForDevices(session);
  const { idOf } = await rigDeviceIds(session);
  const key = 'sk-round-trip-0123456789';

  await page.chooseOption(
    session,
    '#language-fields select[data-key="customerSpeakLanguage"]',
    'ja',
  );
  await session.click('#view-config-button');
  // A manual choice that automatic routing would not make: the cable as the operator's headphones.
  await page.chooseOption(
    session,
    '#route-fields select[data-key="myMonitorDevice"]',
    idOf('Microphone Feed (Test Audio)'),
  );
  await session.click('#settings-sections input');
  await session.type('#settings-sections input', key);
  await session.click('#save-button');
  const chosen = {
    myMicrophone: idOf(page.RIG_DEVICES.myMicrophone),
    customerAudioSource: idOf(page.RIG_DEVICES.customerAudioSource),
    customerOutputChannel: idOf(page.RIG_DEVICES.customerOutputChannel),
    myMonitorDevice: idOf('Microphone Feed (Test Audio)'),
  };
  await waitUntil(
    async () => {
      const answer = await session.invoke('load_settings', {});
      return answer.ok && JSON.parse(answer.json).preferredMonitorDevice === chosen.myMonitorDevice;
    },
    { what: 'the saved device choice in settings.json' },
  );

  session = await app.restart();
  await page.waitForDevices(session);
  await waitUntil(
    async () => (await page.textOf(session, '#summary-readiness-label')) === '可开始通话',
    {
      what: 'the restarted page ready for a call',
    },
  );
  assert.deepEqual(await page.routeSelections(session), chosen);
  assert.deepEqual(await page.languageSelections(session), {
    myLanguage: 'zh',
    customerSpeakLanguage: 'ja',
    customerLanguage: 'en',
  });
  assert.equal(
    await session.execute('return document.querySelector("#settings-sections input").value'),
    key,
  );
  const stored = await page.storedLocalSettings(session);
  assert.match(stored.asr.apiKey, /^k2p\d+:/);
  assert.ok(!JSON.stringify(stored).includes(key), 'the key is stored in the clear');
  assert.equal((await page.summaryRows(session))['API Key'], '已填写');
  assert.equal(await page.isEnabled(session, '#start-session-button'), true);
});

test('each output test plays its tone on its own device', async (t) => {
  const { session } = await launchApp(t);
  await page.waitForDevices(session);
  await page.expectOutputTestTones(session);
});
