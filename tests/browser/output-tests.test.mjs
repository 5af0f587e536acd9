// The two "测试播放" buttons of the live view.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { hostCalls, launchHarness, readFixture } from './support/harness.mjs';

const fixtureDevices = readFixture('devices.json').devices.map(({ native, ...device }) => device);
const idOf = (label) => fixtureDevices.find((device) => device.label === label).id;

let harness;
before(async () => {
  harness = await launchHarness();
});
after(() => harness?.close());

// Presses a button and answers the alerts it raised. The fake host answers at once, so every
// alert of the press is up before the page answers the next round trip.
async function press(session, button) {
  const before = session.dialogs.length;
  await session.page.click(button);
  await session.page.evaluate(() => 0);
  return session.dialogs.slice(before);
}

describe('output tests', () => {
  test("each button plays on its route's automatically chosen output", async () => {
    const session = await harness.open({ hostOptions: { devices: fixtureDevices } });
    assert.deepEqual(await press(session, '#test-monitor-button'), []);
    assert.deepEqual(await press(session, '#test-customer-output-button'), []);
    assert.deepEqual(
      (await hostCalls(session.page, 'play_output_test_tone')).map((call) => call.args),
      [
        { playbackDeviceId: idOf('Headphones (WH-1000XM4 Stereo)'), route: 'downlink' },
        { playbackDeviceId: idOf('Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)'), route: 'uplink' },
      ],
    );
  });

  test('without a device to play on, each button asks for one and plays nothing', async () => {
    for (const host of [true, false]) {
      const session = await harness.open({ host, hostOptions: { devices: [] } });
      // The preview list has no physical output: its monitor endpoint is the best the page has
      // for listening, and preview mode refuses to play anything.
      assert.deepEqual(await press(session, '#test-monitor-button'), [
        host ? '请先在设置中选择「我的监听设备」。' : '应用运行环境异常，请重新安装或联系技术支持。',
      ]);
      assert.deepEqual(await press(session, '#test-customer-output-button'), [
        '请先在设置中选择「客户输出通道」。',
      ]);
      if (host) assert.deepEqual(await hostCalls(session.page, 'play_output_test_tone'), []);
    }
  });

  test("a failed tone is explained in the operator's words", async () => {
    const cases = [
      ['输出设备未选择，请先在设置中选择设备。', '输出设备未选择，请先在设置中选择设备。'],
      [
        '输出设备播放失败：DOWNLINK_PLAYBACK_STREAM_FAILED|sink vanished',
        '输出设备播放失败，请检查监听设备或客户输出通道是否正常。',
      ],
      [
        '输出设备播放失败：DOWNLINK_PLAYBACK_DEVICE_INVALID|placeholder device id is not allowed',
        '音频设备无效，请点击「刷新设备」后重新选择。',
      ],
    ];
    const session = await harness.open({ hostOptions: { devices: fixtureDevices } });
    for (const [error, shown] of cases) {
      await session.page.evaluate(
        (text) => window.__fakeHost.setReply('play_output_test_tone', { error: text }),
        error,
      );
      assert.deepEqual(await press(session, '#test-monitor-button'), [shown], error);
    }
  });
});
