// The settings view: loading both records, editing, saving, the one-click check, automatic
// device routing over the shared device fixture, and outside text in device labels.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  LOCAL_SETTINGS_KEY,
  hostCalls,
  launchHarness,
  pillTexts,
  readFixture,
  screenshotPath,
  storedLocalSettings,
  textOf,
} from './support/harness.mjs';

const fixtureDevices = readFixture('devices.json').devices.map(({ native, ...device }) => device);
const idOf = (label) => {
  const device = fixtureDevices.find((entry) => entry.label === label);
  assert.ok(device, `fixture has no device labelled ${label}`);
  return device.id;
};
const ROUTED = {
  myMicrophone: 'Microphone (Realtek(R) Audio)',
  customerAudioSource: 'CABLE Input (VB-Audio Virtual Cable)',
  customerOutputChannel: 'Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)',
  myMonitorDevice: 'Headphones (WH-1000XM4 Stereo)',
};

// The fake host's protected form of a key (see support/fake-host.mjs).
const protectedForm = (key) =>
  `k2p1:${Buffer.from([...key].reverse().join(''), 'utf8').toString('base64')}`;

let harness;
before(async () => {
  harness = await launchHarness();
});
after(() => harness?.close());

const routeSelections = (page) =>
  page.$$eval('#route-fields select', (selects) =>
    Object.fromEntries(selects.map((select) => [select.dataset.key, select.value])),
  );

const summaryRows = (page) =>
  page.$$eval('#settings-summary dt', (terms) =>
    Object.fromEntries(
      terms.map((term) => [term.textContent, term.nextElementSibling.textContent]),
    ),
  );

const hintRows = (page) =>
  page.$$eval('#wechat-device-hints .plain-guide-row', (rows) =>
    rows.map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent]),
  );

describe('settings view', () => {
  test('load: the shared device preference wins over the local record, a stored key is read back', async () => {
    const stored = {
      languages: { myLanguage: 'zh', customerSpeakLanguage: 'ja', customerLanguage: 'en' },
      audio: { myMicrophone: idOf('Microphone (2- USB Audio Device)') },
      asr: { apiKey: protectedForm('sk-stored-key') },
    };
    const { page } = await harness.open({
      storage: { [LOCAL_SETTINGS_KEY]: JSON.stringify(stored) },
      hostOptions: {
        devices: fixtureDevices,
        sharedSettings: {
          workspaceName: 'ws',
          operatorLabel: 'op',
          logLevel: 'info',
          preferredMicrophone: idOf('Headset Microphone (Jabra EVOLVE 20 MS)'),
          preferredMonitorDevice: '',
          preferredCustomerOutput: '',
          notes: 'n',
        },
      },
    });
    assert.deepEqual(
      (await hostCalls(page, 'unprotect_secret')).map((call) => call.args),
      [{ protectedText: protectedForm('sk-stored-key') }],
    );
    assert.equal(await page.inputValue('#settings-sections input'), 'sk-stored-key');
    assert.equal(await page.getAttribute('#settings-sections input', 'type'), 'password');
    assert.equal(
      (await routeSelections(page)).myMicrophone,
      idOf('Headset Microphone (Jabra EVOLVE 20 MS)'),
    );
    assert.equal(
      await textOf(page, '#language-direction-summary'),
      '客户说 日语 → 给我 中文（语音）；我说 中文 → 给客户 英语（语音播报）',
    );
    assert.equal((await summaryRows(page))['API Key'], '已填写');
    assert.equal(await textOf(page, '#summary-readiness-label'), '可开始通话');
    assert.equal(await page.isEnabled('#start-session-button'), true);
    assert.equal(
      await textOf(page, '#session-control-message'),
      '配置已完成，可以点击「开始实时翻译」。',
    );
  });

  test('automatic routing over the device fixture fills every route, stores it and explains it', async () => {
    const { page } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    const expected = Object.fromEntries(
      Object.entries(ROUTED).map(([key, label]) => [key, idOf(label)]),
    );
    assert.deepEqual(await routeSelections(page), expected);
    assert.deepEqual((await storedLocalSettings(page)).audio, expected);

    // The customer source offers only VB-Cable playback endpoints; the customer output never
    // offers the source's own cable.
    const options = await page.$$eval('#route-fields select', (selects) =>
      Object.fromEntries(
        selects.map((select) => [
          select.dataset.key,
          [...select.options].map((option) => option.value),
        ]),
      ),
    );
    assert.equal(options.customerAudioSource[0], '');
    assert.ok(options.customerAudioSource.includes(idOf('CABLE Input (VB-Audio Virtual Cable)')));
    assert.ok(
      !options.customerAudioSource.includes(idOf('Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)')),
    );
    assert.ok(
      !options.customerOutputChannel.includes(idOf('CABLE In 16 Ch (VB-Audio Virtual Cable)')),
    );
    assert.ok(
      options.customerOutputChannel.includes(idOf('VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)')),
    );

    const labels = await page.$$eval('#route-fields .field-label', (nodes) =>
      nodes.map((node) => node.textContent),
    );
    assert.deepEqual(labels, [
      '我说话用的麦克风（输入）',
      '客户声音从这里进来（选择安装的虚拟声卡之一）（输出）',
      '中文翻译播到我的耳机（输出）',
      '英语翻译送回给客户（选择另外一个安装的虚拟声卡）（输出）',
    ]);

    assert.deepEqual(await hintRows(page), [
      ['扬声器', 'CABLE Input (VB-Audio Virtual Cable)'],
      ['麦克风', 'Hi-Fi Cable Output (VB-Audio Hi-Fi Cable)'],
      ['客户声音从这里进来', 'CABLE Input (VB-Audio Virtual Cable)'],
      ['英语翻译送回给客户', 'Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)'],
      ['中文翻译播到我的耳机', 'Headphones (WH-1000XM4 Stereo)'],
    ]);
    // The summary names device ids, the live view the devices' names.
    const summary = await summaryRows(page);
    assert.equal(summary['客户声音从这里进来'], expected.customerAudioSource);
    assert.equal(summary['客户输出方式'], '语音播报（低延迟）');
    assert.equal(summary['待完成项'], '豆包 API Key');
    assert.equal(await textOf(page, '#my-monitor-device-summary'), ROUTED.myMonitorDevice);
    assert.equal(
      await textOf(page, '#customer-output-device-summary'),
      ROUTED.customerOutputChannel,
    );

    await page.click('#view-config-button');
    await page.screenshot({ path: screenshotPath('settings-view.png'), animations: 'disabled' });
  });

  test('manual route choices: a valid one stays, a refused one is replaced at once', async () => {
    const { page } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    const cases = [
      // [route, chosen device, device the route holds afterwards]
      [
        'customerOutputChannel',
        'VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)',
        'VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)',
      ],
      ['myMonitorDevice', 'Speakers (2- USB Audio Device)', 'Speakers (2- USB Audio Device)'],
      ['myMonitorDevice', '', 'Headphones (WH-1000XM4 Stereo)'],
      ['myMicrophone', 'CABLE Output (VB-Audio Virtual Cable)', 'Microphone (Realtek(R) Audio)'],
    ];
    for (const [route, chosen, expected] of cases) {
      // A refused device is not offered; the operator can still meet one stored from earlier,
      // so the refusal is exercised by writing the choice the way the select does.
      await page.evaluate(
        ([key, value]) => {
          const select = document.querySelector(`#route-fields select[data-key="${key}"]`);
          if (![...select.options].some((option) => option.value === value)) {
            select.append(new Option(value, value));
          }
          select.value = value;
          select.dispatchEvent(new Event('change'));
        },
        [route, chosen === '' ? '' : idOf(chosen)],
      );
      assert.equal(
        (await routeSelections(page))[route],
        idOf(expected),
        `${route} after choosing ${chosen || 'auto'}`,
      );
    }
    // Automatic replacements are stored at once.
    const stored = (await storedLocalSettings(page)).audio;
    assert.equal(stored.myMicrophone, idOf('Microphone (Realtek(R) Audio)'));
    assert.equal(stored.myMonitorDevice, idOf('Headphones (WH-1000XM4 Stereo)'));
    await page.click('#view-config-button');
    await page.click('#save-button');
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((call) => call.name === 'save_settings'),
    );
    const [save] = await hostCalls(page, 'save_settings');
    assert.equal(
      save.args.settings.preferredCustomerOutput,
      idOf('VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)'),
    );
    assert.equal(save.args.settings.preferredMonitorDevice, idOf('Headphones (WH-1000XM4 Stereo)'));
  });

  test('languages are stored as soon as they change and switch the customer side to subtitles', async () => {
    const { page } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    await page.selectOption('#language-fields select[data-key="customerLanguage"]', 'ko');
    assert.equal((await storedLocalSettings(page)).languages.customerLanguage, 'ko');
    assert.equal(
      await textOf(page, '#operator-channel-direction'),
      '我说 中文 → 给客户 韩语（仅字幕（无语音））',
    );
    assert.equal((await summaryRows(page))['客户输出方式'], '仅字幕（无语音）');
    assert.equal(
      await textOf(page, '#operator-playback-value'),
      '仅字幕模式：翻译显示在上方，不播语音',
    );
    assert.equal(
      await page.getAttribute('#operator-playback-value span', 'class'),
      'subtitle-line subtitle-line-playback subtitle-line-empty',
    );
    assert.equal(await textOf(page, '#customer-playback-value'), '等待播放状态。');
    // The hearing language is offered in its two groups.
    const groups = await page.$$eval(
      '#language-fields select[data-key="customerLanguage"] optgroup',
      (nodes) => nodes.map((node) => [node.label, node.children.length]),
    );
    assert.deepEqual(groups, [
      ['语音播报（低延迟，8种）', 9],
      ['仅字幕（无语音播报）', 12],
    ]);
  });

  test('a stored language that no select offers is shown as itself', async () => {
    // Both codes are in the catalogue, but neither is offered for its field.
    const languages = { myLanguage: 'ja', customerSpeakLanguage: 'en', customerLanguage: 'yue-CN' };
    const { page } = await harness.open({
      storage: { [LOCAL_SETTINGS_KEY]: JSON.stringify({ languages }) },
      hostOptions: { devices: fixtureDevices },
    });
    const shown = await page.$$eval('#language-fields select', (selects) =>
      selects.map((select) => [select.dataset.key, select.value, select.selectedOptions[0]?.text]),
    );
    assert.deepEqual(shown, [
      ['myLanguage', 'ja', 'ja'],
      ['customerSpeakLanguage', 'en', '英语'],
      ['customerLanguage', 'yue-CN', 'yue-CN'],
    ]);
  });

  test('a typed key counts at once, is stored protected by the save, and an emptied key is cleared', async () => {
    const { page } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    await page.click('#view-config-button');
    assert.equal(await textOf(page, '#service-check-status'), '语音服务缺少豆包 API Key');
    await page.fill('#settings-sections input', 'sk-typed-key-1');
    assert.equal(await textOf(page, '#service-check-status'), '语音服务已配置');
    assert.equal(
      await page.getAttribute('#service-check-status', 'class'),
      'check-item check-item-ready',
    );
    assert.equal(await page.isEnabled('#start-session-button'), true);
    assert.equal((await storedLocalSettings(page)).asr.apiKey, '', 'not stored before the save');

    await page.click('#save-button');
    await page.waitForFunction(() =>
      window.__fakeHost.calls.some((call) => call.name === 'save_settings'),
    );
    assert.deepEqual(
      (await hostCalls(page, 'protect_secret')).map((call) => call.args),
      [{ text: 'sk-typed-key-1' }],
    );
    assert.equal((await storedLocalSettings(page)).asr.apiKey, protectedForm('sk-typed-key-1'));
    const [save] = await hostCalls(page, 'save_settings');
    assert.deepEqual(Object.keys(save.args.settings).sort(), [
      'logLevel',
      'notes',
      'operatorLabel',
      'preferredCustomerOutput',
      'preferredMicrophone',
      'preferredMonitorDevice',
      'workspaceName',
    ]);
    assert.equal(save.args.settings.preferredMicrophone, idOf(ROUTED.myMicrophone));

    // The key survives a reload of the page.
    await page.reload();
    await page.waitForFunction(
      () => document.querySelector('#settings-sections input')?.value === 'sk-typed-key-1',
    );

    await page.click('#view-config-button');
    await page.fill('#settings-sections input', '');
    await page.click('#save-button');
    await page.waitForFunction(
      (key) => JSON.parse(localStorage.getItem(key)).asr.apiKey === '',
      LOCAL_SETTINGS_KEY,
    );
    assert.equal(await textOf(page, '#service-check-status'), '语音服务缺少豆包 API Key');
    assert.equal(await page.isDisabled('#start-session-button'), true);
  });

  test('the one-click check reads settings and devices again but keeps what the form holds', async () => {
    const { page } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    await page.click('#view-config-button');
    await page.fill('#settings-sections input', 'sk-unsaved-key');
    await page.evaluate(() => window.__fakeHost.setReply('load_settings', { hold: true }));
    await page.click('#reload-button');
    await page.waitForFunction(() => window.__fakeHost.heldNames().includes('load_settings'));
    assert.equal(await textOf(page, '#reload-button'), '检查中...');
    assert.equal(await page.isDisabled('#reload-button'), true);
    assert.equal(await textOf(page, '#summary-readiness-label'), '检查中');
    await page.evaluate(() => document.getElementById('reload-button').click());
    await page.evaluate(() => {
      window.__fakeHost.release('load_settings');
      window.__fakeHost.setReply('load_settings');
    });
    await page.waitForFunction(
      () => document.getElementById('reload-button').textContent === '一键检查',
    );

    assert.equal((await hostCalls(page, 'load_settings')).length, 2, 'one check ran');
    assert.equal(await page.inputValue('#settings-sections input'), 'sk-unsaved-key');
    assert.equal(await textOf(page, '#service-check-status'), '语音服务已配置');
    assert.equal(await textOf(page, '#check-result-message'), '检查完成：所有必填配置已就绪。');
    assert.equal(await textOf(page, '#summary-readiness-label'), '可开始通话');
  });

  test('without devices: only automatic choices, the refresh hint, and no source named wrongly', async () => {
    const { page } = await harness.open({ hostOptions: { devices: [] } });
    const options = await page.$$eval('#route-fields select', (selects) =>
      selects.map((select) => [...select.options].map((option) => option.textContent)),
    );
    assert.deepEqual(options, [['自动选择'], ['自动选择'], ['自动选择'], ['自动选择']]);
    assert.equal(
      await textOf(page, '#wechat-device-hints'),
      '如果找不到这些设备，请点击右上角“刷新设备”。',
    );
    assert.equal(
      await textOf(page, '#audio-check-status'),
      '音频设备待选择：我说话用的麦克风、客户声音从这里进来（选择安装的虚拟声卡之一）、中文翻译播到我的耳机、英语翻译送回给客户（选择另外一个安装的虚拟声卡）',
    );
  });

  test('guidance names the cable playback endpoint as the customer source everywhere', async () => {
    // A machine without any virtual cable: the hints fall back to the names to look for.
    const physicalOnly = fixtureDevices.filter((device) => /Realtek/.test(device.label));
    const { page } = await harness.open({ hostOptions: { devices: physicalOnly } });
    const hints = Object.fromEntries(await hintRows(page));
    assert.equal(hints['扬声器'], '请先配置「客户声音来源」');
    assert.equal(hints['客户声音从这里进来'], 'CABLE Input');
    const setupHint = await textOf(page, '.setup-hint');
    assert.match(setupHint, /扬声器请选择 CABLE Input/);
    assert.doesNotMatch(setupHint, /CABLE Output/);
    const everyText = await page.evaluate(() => document.body.innerText);
    assert.doesNotMatch(everyText, /客户声音[^。\n]*CABLE Output/);
  });

  test('a failed device refresh keeps the earlier list and choices', async () => {
    const { page } = await harness.open({ hostOptions: { devices: fixtureDevices } });
    const before = await routeSelections(page);
    await page.evaluate(() =>
      window.__fakeHost.setReply('list_devices_placeholder', {
        error: 'DEVICE_ENUM_FAILED|no endpoints',
      }),
    );
    await page.click('#view-config-button');
    await page.click('#refresh-devices-button');
    await page.waitForFunction(
      () => document.querySelectorAll('#status-grid .status-value')[2].textContent === '错误',
    );
    assert.deepEqual(await routeSelections(page), before);
    assert.equal((await pillTexts(page))[2].className, 'status-pill status-danger');
  });

  test('markup in a device label is shown as text', async () => {
    const evilMic = '<img src=x onerror="window.__injected=1">Evil <b>Mic</b>';
    const evilPhones = '<script>window.__injected=2</script>Evil Headphones & <i>co</i>';
    const devices = [
      {
        id: 'mic-1',
        label: evilMic,
        category: 'microphone',
        direction: 'input',
        availability: 'available',
      },
      ...fixtureDevices.filter(
        (device) => device.direction === 'input' && /CABLE|Hi-Fi/.test(device.label),
      ),
      {
        id: 'phones-1',
        label: evilPhones,
        category: 'output',
        direction: 'output',
        availability: 'available',
      },
      ...fixtureDevices.filter((device) => device.direction === 'output'),
    ];
    const { page } = await harness.open({ hostOptions: { devices } });
    const optionTexts = await page.$$eval(
      '#route-fields select[data-key="myMicrophone"] option',
      (options) => options.map((option) => option.textContent),
    );
    assert.ok(optionTexts.includes(`${evilMic} (microphone/input)`));
    assert.equal(await textOf(page, '#my-monitor-device-summary'), evilPhones);
    assert.ok((await hintRows(page)).some(([, value]) => value === evilPhones));
    assert.equal(
      await page.evaluate(
        () => document.querySelectorAll('body img, body b, body i, body script:not([src])').length,
      ),
      0,
    );
    assert.equal(await page.evaluate(() => window.__injected), undefined);
  });
});
