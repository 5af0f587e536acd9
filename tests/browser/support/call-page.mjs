// What the call tests share: the fixture devices as the host lists them, the stored form of a
// protected key as the fake host writes it, sending a channel message, and the call texts the tests
// wait for.
import { LOCAL_SETTINGS_KEY, readFixture } from './harness.mjs';

export const fixtureDevices = readFixture('devices.json').devices.map(
  ({ native, ...device }) => device,
);
export const idOf = (label) => fixtureDevices.find((device) => device.label === label).id;
export const protectedForm = (key) =>
  `k2p1:${Buffer.from([...key].reverse().join(''), 'utf8').toString('base64')}`;

export const READY_TEXT = '配置已完成，可以点击「开始实时翻译」。';
export const RUNNING_TEXT = '通话进行中，双方通道已就绪。';

// Sends one channel message and waits until the page has drawn what it changed.
export const emit = (page, route, event, sessionsBack = 0) =>
  page.evaluate(
    ([r, e, back]) => {
      window.__fakeHost.emit(r, e, back);
      return window.__fakeHost.drawn();
    },
    [route, event, sessionsBack],
  );

export const waitForMessage = (page, text) =>
  page.waitForFunction(
    (wanted) => document.getElementById('session-control-message').textContent === wanted,
    text,
  );

export const TEST_API_KEY = 'sk-call-test-key';

// Opens a page that is ready for a call: the key is stored and the fixture devices route
// themselves. `languages`: the stored language choice; the rest goes to `harness.open`.
export function openReadyPage(harness, options = {}) {
  const { languages, ...rest } = options;
  const record = { asr: { apiKey: protectedForm(TEST_API_KEY) } };
  if (languages) record.languages = languages;
  return harness.open({
    storage: { [LOCAL_SETTINGS_KEY]: JSON.stringify(record) },
    ...rest,
    hostOptions: { devices: fixtureDevices, ...(rest.hostOptions ?? {}) },
  });
}

export async function startCall(page) {
  await page.click('#start-session-button');
  await waitForMessage(page, RUNNING_TEXT);
}
