// The service key is typed, saved, used for a call and logged around; it must never show up in
// the clear in the console, in the document or in local storage.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LOCAL_SETTINGS_KEY,
  hostCalls,
  launchHarness,
  readFixture,
  storedLocalSettings,
  textOf,
} from './support/harness.mjs';

const fixtureDevices = readFixture('devices.json').devices.map(({ native, ...device }) => device);
const KEY = 'sk-SECRET-4f1c9e27d0';

let harness;
before(async () => {
  harness = await launchHarness();
});
after(() => harness?.close());

// Every place outside page memory where the key could surface.
async function leaks(session) {
  const { page } = session;
  const found = [];
  const consoleHits = session.console.filter(
    (line) => line.text.includes(KEY) || line.args.some((arg) => arg.includes(KEY)),
  );
  if (consoleHits.length > 0)
    found.push(`console: ${consoleHits.map((line) => line.text).join(' | ')}`);
  const documentHits = await page.evaluate((key) => {
    const hits = [];
    if (document.documentElement.outerHTML.includes(key)) hits.push('markup');
    if (document.body.innerText.includes(key)) hits.push('visible text');
    if (document.title.includes(key) || location.href.includes(key)) hits.push('title or address');
    for (const control of document.querySelectorAll('input, select, textarea')) {
      if (control.value.includes(key) && control.type !== 'password')
        hits.push(`value of ${control.outerHTML}`);
    }
    for (let index = 0; index < localStorage.length; index += 1) {
      const name = localStorage.key(index);
      if (name.includes(key) || localStorage.getItem(name).includes(key))
        hits.push(`storage ${name}`);
    }
    return hits;
  }, KEY);
  return [...found, ...documentHits];
}

describe('the service key', () => {
  test('through typing, saving, a call and failures it stays out of console, document and storage', async () => {
    const session = await harness.open({ hostOptions: { devices: fixtureDevices } });
    const { page } = session;
    await page.click('#view-config-button');
    await page.fill('#settings-sections input', KEY);
    await page.click('#save-button');
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((call) => call.name === 'save_settings'),
    );
    assert.match((await storedLocalSettings(page)).asr.apiKey, /^k2p1:/);

    // A failing save and a failing call start write to the console.
    await page.evaluate(() =>
      window.__fakeHost.setReply('save_settings', { error: 'SETTINGS_WRITE_FAILED: disk full' }),
    );
    await page.click('#save-button');
    await page.evaluate(() =>
      window.__fakeHost.setReply('doubao_ast2_start', {
        error: 'AST2_AUTH_MISSING|apiKey is required',
      }),
    );
    await page.click('#view-live-button');
    await page.click('#start-session-button');
    await page.waitForFunction(() =>
      document
        .getElementById('session-control-message')
        .textContent.startsWith('API Key 无效或未填写'),
    );
    await page.evaluate(() => window.__fakeHost.setReply('doubao_ast2_start'));
    await page.click('#start-session-button');
    await page.waitForFunction(
      () =>
        document.getElementById('session-control-message').textContent ===
        '通话进行中，双方通道已就绪。',
    );
    const [start] = (await hostCalls(page, 'doubao_ast2_start')).slice(-1);
    assert.equal(start.args.config.apiKey, KEY, 'the key does reach the host');
    await page.evaluate(() =>
      window.__fakeHost.emit('downlink', { type: 'ast2.session.failed', error: 'AUTH failed' }),
    );
    await page.waitForFunction(() =>
      document.getElementById('session-control-message').textContent.startsWith('API Key'),
    );
    await page.reload();
    await page.waitForFunction(
      (key) => document.querySelector('#settings-sections input')?.value === key,
      KEY,
    );

    assert.deepEqual(await leaks(session), []);
    // The check itself must see a leak where there is one.
    await page.evaluate((key) => console.info('debug', key), KEY);
    await page.evaluate(() => 0);
    assert.equal((await leaks(session)).length, 1);
  });

  test('without the host nothing secret is stored', async () => {
    const session = await harness.open({ host: false });
    await session.page.click('#view-config-button');
    await session.page.fill('#settings-sections input', KEY);
    await session.page.click('#save-button');
    await session.page.waitForFunction(
      (key) => localStorage.getItem(key) !== null,
      LOCAL_SETTINGS_KEY,
    );
    assert.equal((await storedLocalSettings(session.page)).asr.apiKey, '');
    assert.deepEqual(await leaks(session), []);
  });

  // The keyring did not answer at start-up: the key sealed under its key must still be there for
  // the next start, whatever the page saves meanwhile by itself.
  test('a stored key that cannot be read is said so and survives the automatic saves byte for byte', async () => {
    const sealed = 'k2p1:sealed-under-the-keyrings-key';
    const session = await harness.open({
      storage: { [LOCAL_SETTINGS_KEY]: JSON.stringify({ asr: { apiKey: sealed } }) },
      hostOptions: {
        devices: fixtureDevices,
        replies: {
          unprotect_secret: {
            error: 'SECRET_UNPROTECT_FAILED: the keyring did not answer within 3000 ms',
          },
        },
      },
    });
    const { page } = session;
    const stored = () => storedLocalSettings(page);
    const notice = '已保存的豆包 API Key 无法读取，请重新填写后点击「保存配置」。';

    // Start-up chose the device routes and stored them.
    await page.waitForFunction(
      (key) => JSON.parse(localStorage.getItem(key)).audio.myMicrophone !== '',
      LOCAL_SETTINGS_KEY,
    );
    assert.equal((await stored()).asr.apiKey, sealed);
    assert.ok((await textOf(page, '#session-control-message')).startsWith(notice));
    assert.equal(await page.inputValue('#settings-sections input'), '');

    // A language change is stored at once, the key typed meanwhile is not.
    await page.click('#view-config-button');
    await page.fill('#settings-sections input', 'sk-typed-not-saved');
    await page.click('#view-live-button');
    await page.selectOption('#language-fields select[data-key="customerLanguage"]', 'ko');
    await page.waitForFunction(
      (key) => JSON.parse(localStorage.getItem(key)).languages.customerLanguage === 'ko',
      LOCAL_SETTINGS_KEY,
    );
    assert.equal((await stored()).asr.apiKey, sealed);
    await page.click('#view-config-button');
    const before = (await stored()).audio;
    const monitor = page.locator('#route-fields select[data-key="myMonitorDevice"]');
    const other = await monitor.evaluate(
      (select, current) =>
        [...select.options].map((option) => option.value).find((v) => v && v !== current),
      before.myMonitorDevice,
    );
    assert.ok(other, 'the fixture offers a second monitor device');
    await monitor.selectOption(other);
    // The operator's save without a new key stores the manual route and keeps the stored key.
    await page.fill('#settings-sections input', '');
    await page.click('#save-button');
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((call) => call.name === 'save_settings'),
    );
    assert.equal((await stored()).asr.apiKey, sealed);
    assert.equal((await stored()).audio.myMonitorDevice, other);

    // Only a new key saved by the operator replaces it.
    await page.fill('#settings-sections input', KEY);
    await page.click('#save-button');
    await page.waitForFunction(
      ([key, old]) => JSON.parse(localStorage.getItem(key)).asr.apiKey !== old,
      [LOCAL_SETTINGS_KEY, sealed],
    );
    assert.match((await stored()).asr.apiKey, /^k2p1:/);
    assert.ok(!(await textOf(page, '#check-result-message')).includes(notice));
  });
});
