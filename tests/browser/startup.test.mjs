// Start-up of the operator page in the desktop host and in a plain browser, the views, and a
// start-up that meets a damaged settings file or a failing page runtime.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  hostCalls,
  launchHarness,
  LOCAL_SETTINGS_KEY,
  pillTexts,
  readFixture,
  textOf,
} from './support/harness.mjs';
import { protectedForm } from './support/call-page.mjs';

const fixtureDevices = readFixture('devices.json').devices.map(({ native, ...device }) => device);

let harness;
before(async () => {
  harness = await launchHarness();
});
after(() => harness?.close());

const visibleView = (page) =>
  page.evaluate(() => ({
    live: !document.getElementById('live-view').hidden,
    config: !document.getElementById('config-view').hidden,
    primary: [...document.querySelectorAll('.view-switcher button.primary')].map((b) => b.id),
    active: [...document.querySelectorAll('.app-view-active')].map((view) => view.id),
  }));

describe('start-up', () => {
  test('in the desktop host: settings and devices are loaded through the host and drawn', async () => {
    const { page, errors } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    assert.deepEqual(await hostCalls(page).then((calls) => calls.map((call) => call.name)), [
      'load_settings',
      'list_devices_placeholder',
    ]);
    assert.equal(await textOf(page, '#runtime-mode'), '桌面应用运行中');
    assert.deepEqual(
      (await pillTexts(page)).map((pill) => [pill.name, pill.value]),
      [
        ['通话状态', '等待'],
        ['配置状态', '观察中'],
        ['设备状态', '正常'],
      ],
    );
    assert.equal(
      await textOf(page, '#language-direction-summary'),
      '客户说 英语 → 给我 中文（语音）；我说 中文 → 给客户 英语（语音播报）',
    );
    assert.equal(
      await textOf(page, '#customer-channel-direction'),
      '客户说 英语 → 给我 中文（语音）',
    );
    // Devices were routed automatically; only the key is missing.
    assert.equal(await textOf(page, '#session-control-message'), '请先完成设置：豆包 API Key');
    assert.equal(await page.isDisabled('#start-session-button'), true);
    assert.equal(await page.isDisabled('#stop-session-button'), true);
    assert.deepEqual(await visibleView(page), {
      live: true,
      config: false,
      primary: ['view-live-button'],
      active: ['live-view'],
    });
    assert.deepEqual(errors, []);
  });

  test('in a plain browser: preview answers, and a call cannot be started', async () => {
    const { page, errors } = await harness.open({ host: false });
    assert.equal(await textOf(page, '#runtime-mode'), '浏览器预览');
    assert.deepEqual(
      (await pillTexts(page)).map((pill) => [pill.name, pill.value, pill.className]),
      [
        ['通话状态', '等待', 'status-pill status-idle'],
        ['配置状态', '观察中', 'status-pill status-warning'],
        ['设备状态', '观察中', 'status-pill status-warning'],
      ],
    );
    assert.equal(await page.isDisabled('#start-session-button'), true);
    assert.match(await textOf(page, '#session-control-message'), /^请先完成设置：.*豆包 API Key$/);
    // The preview microphone is offered; the two preview outputs are virtual, so no physical
    // headphones can be routed.
    const routeOptions = await page.$$eval('#route-fields select', (selects) =>
      selects.map((select) => [...select.options].map((option) => option.value)),
    );
    assert.deepEqual(routeOptions[0], ['', 'preview-mic-001']);
    assert.deepEqual(errors, []);
  });

  test('the view switcher and the shortcut swap the views', async () => {
    const { page } = await harness.open();
    await page.click('#view-config-button');
    assert.deepEqual(await visibleView(page), {
      live: false,
      config: true,
      primary: ['view-config-button'],
      active: ['config-view'],
    });
    await page.click('#view-live-button');
    assert.equal((await visibleView(page)).live, true);
    await page.click('#go-config-shortcut');
    assert.equal((await visibleView(page)).config, true);
  });

  test('the layout: fixed desktop frame above 1280 px, one scrolling column at and below it', async () => {
    const { page } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    const layout = () =>
      page.evaluate(() => {
        const tracks = (id) =>
          getComputedStyle(document.querySelector(id)).gridTemplateColumns.split(' ').length;
        return {
          body: getComputedStyle(document.body).overflowY,
          live: tracks('.live-layout'),
          strip: tracks('.control-strip'),
          channels: tracks('.channel-board'),
        };
      });
    const cases = [
      [1320, { body: 'hidden', live: 2, strip: 3, channels: 2 }],
      [1281, { body: 'hidden', live: 2, strip: 3, channels: 2 }],
      [1280, { body: 'auto', live: 1, strip: 1, channels: 2 }],
      [760, { body: 'auto', live: 1, strip: 1, channels: 1 }],
    ];
    for (const [width, expected] of cases) {
      await page.setViewportSize({ width, height: 920 });
      assert.deepEqual(await layout(), expected, `${width} px`);
    }
  });

  test('a damaged settings file: defaults are used, the error is shown, and the page still works', async () => {
    const { page } = await harness.open({
      hostOptions: {
        devices: fixtureDevices,
        replies: {
          load_settings: { error: 'SETTINGS_PARSE_FAILED: expected value at line 1 column 1' },
        },
      },
    });
    assert.equal((await pillTexts(page))[1].value, '错误');
    assert.match(
      await textOf(page, '#session-control-message'),
      /^设置读取失败，已改用默认设置（SETTINGS_PARSE_FAILED: expected value at line 1 column 1）。 请先完成设置：豆包 API Key$/,
    );
    // The forms are drawn from the defaults and work.
    assert.equal(await page.locator('#language-fields select').count(), 3);
    await page.click('#view-config-button');
    await page.fill('#settings-sections input', 'sk-test-damaged-file');
    assert.equal(await page.isEnabled('#start-session-button'), true);
    assert.match(
      await textOf(page, '#check-result-message'),
      /^设置读取失败.*检查完成：所有必填配置已就绪。$/,
    );
    // Saving would write the page's defaults over the file: the file is left as it is while it
    // cannot be read, but the key is stored, so it survives a restart.
    await page.click('#save-button');
    await page.waitForFunction(() =>
      document
        .getElementById('check-result-message')
        .textContent.startsWith('共享设置文件无法读取，已保持原样未作修改；本机设置（含 API Key）已保存'),
    );
    assert.deepEqual(await hostCalls(page, 'save_settings'), []);
    assert.equal((await pillTexts(page))[1].value, '错误');
    const stored = JSON.parse(await page.evaluate((key) => localStorage.getItem(key), LOCAL_SETTINGS_KEY));
    assert.equal(stored.asr.apiKey, protectedForm('sk-test-damaged-file'));

    // Once the file reads again, saving reads it first and carries what it holds.
    await page.evaluate(() => {
      window.__fakeHost.setReply('load_settings', {
        value: { workspaceName: 'sales-team', operatorLabel: '窗口 7', notes: 'kept' },
      });
    });
    await page.click('#save-button');
    await page.waitForFunction(
      () => document.querySelectorAll('#status-grid .status-value')[1].textContent === '正常',
    );
    const [save] = await hostCalls(page, 'save_settings');
    assert.equal(save.args.settings.workspaceName, 'sales-team');
    assert.equal(save.args.settings.operatorLabel, '窗口 7');
    assert.equal(save.args.settings.notes, 'kept');
    assert.equal(
      await textOf(page, '#session-control-message'),
      '配置已完成，可以点击「开始实时翻译」。',
    );
  });

  test('a page runtime that fails to start leaves the page usable', async () => {
    harness.server.override(
      '/js/runtime/formal-runtime-bootstrap.js',
      'export function ensureFormalRuntimeBootstrap() { throw new Error("RUNTIME_BROKEN"); }',
    );
    try {
      const { page, console: lines } = await harness.open({
        hostOptions: { devices: fixtureDevices },
      });
      assert.equal((await pillTexts(page))[2].value, '正常');
      assert.ok(lines.some((line) => line.text.includes('[bootstrap] page runtime unavailable')));
      await page.click('#view-config-button');
      await page.fill('#settings-sections input', 'sk-test-runtime');
      assert.equal(await page.isEnabled('#start-session-button'), true);
    } finally {
      harness.server.clearOverrides();
    }
  });
});
