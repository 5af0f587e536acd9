import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  autoAssignDeviceRoutes,
  buildDeviceRouteOptions,
  DEFAULT_LOCAL_SETTINGS,
  expectedCaptureLabel,
  findPairedVirtualAudioEndpoint,
  getAudioRouteValidationIssues,
  isPhysicalMicrophone,
  isPhysicalPlaybackDevice,
  isValidDeviceForRoute,
  normalizeLocalSettings,
  passesDownlinkSourceRule,
  resolveAudioDeviceRoutes,
  sanitizeCrossProductAudioRoutes,
  syncResolvedAudioIntoSettings,
} from '../../web/js/settings.js';
import { deviceByLabel, fixtureDevices, pickDevices, readFixture } from './support/fake-page.mjs';
import { seededRandom } from './support/seeded-random.mjs';

const ALL = fixtureDevices();
const NATIVE = new Map(readFixture('devices.json').devices.map((entry) => [entry.id, entry.native]));

const MIC = 'Microphone (Realtek(R) Audio)';
const MIC_ZH = '麦克风 (Realtek(R) Audio)';
const STEREO_MIX = 'Stereo Mix (Realtek(R) Audio)';
const CABLE_OUT = 'CABLE Output (VB-Audio Virtual Cable)';
const HIFI_OUT = 'Hi-Fi Cable Output (VB-Audio Hi-Fi Cable)';
const CABLE_A_OUT = 'CABLE-A Output (VB-Audio Cable A)';
const CABLE_B_OUT = 'CABLE-B Output (VB-Audio Cable B)';
const CABLE16_OUT = 'CABLE Out 16 Ch (VB-Audio Virtual Cable)';
const VM_OUT_OLD = 'VoiceMeeter Output (VB-Audio VoiceMeeter VAIO)';
const VM_AUX_OUT_OLD = 'VoiceMeeter Aux Output (VB-Audio VoiceMeeter AUX VAIO)';
const VM_B1 = 'Voicemeeter Out B1 (VB-Audio Voicemeeter VAIO)';
const VM_B2 = 'Voicemeeter Out B2 (VB-Audio Voicemeeter AUX VAIO)';
const VM_B3 = 'Voicemeeter Out B3 (VB-Audio Voicemeeter VAIO3)';
const SPEAKERS = 'Speakers (Realtek(R) Audio)';
const SPEAKERS_ZH = '扬声器 (Realtek(R) Audio)';
const USB_SPEAKERS = 'Speakers (2- USB Audio Device)';
const HEADPHONES = 'Headphones (WH-1000XM4 Stereo)';
const JABRA = 'Headset Earphone (Jabra EVOLVE 20 MS)';
const CABLE_IN = 'CABLE Input (VB-Audio Virtual Cable)';
const HIFI_IN = 'Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)';
const CABLE_A_IN = 'CABLE-A Input (VB-Audio Cable A)';
const CABLE_B_IN = 'CABLE-B Input (VB-Audio Cable B)';
const CABLE16_IN = 'CABLE In 16 Ch (VB-Audio Virtual Cable)';
const VM_IN_OLD = 'VoiceMeeter Input (VB-Audio VoiceMeeter VAIO)';
const VM_AUX_IN_OLD = 'VoiceMeeter Aux Input (VB-Audio VoiceMeeter AUX VAIO)';
const VM_IN = 'Voicemeeter Input (VB-Audio Voicemeeter VAIO)';
const VM_AUX_IN = 'Voicemeeter AUX Input (VB-Audio Voicemeeter AUX VAIO)';
const VM_VAIO3_IN = 'Voicemeeter VAIO3 Input (VB-Audio Voicemeeter VAIO3)';
const CUSTOMER_LINE = 'Customer Line (VB-Audio Virtual Cable)';
const HYPERX_MIC = 'Microphone (HyperX Virtual Surround Sound)';
const HYPERX_PHONES = 'Headphones (HyperX Virtual Surround Sound)';
const HIFI_HEADSET_MIC = 'Headset Microphone (USB Hi-Fi Audio)';
const HIFI_HEADSET_PHONES = 'Headset Earphone (USB Hi-Fi Audio)';

const MSG_HIFI_SOURCE = '「客户声音来源」(②) 不能选 Hi-Fi Cable Input。请选 VB-Cable 的「CABLE Input」，微信扬声器也选同一项。';
const MSG_16CH_SOURCE = '「客户声音来源」(②) 不能选 CABLE In 16 Ch。请选 VB-Cable 的「CABLE Input」（立体声），与微信扬声器相同。';
const MSG_SHARED_CABLE = '「客户声音来源」(②) 与「客户输出通道」(③) 不能共用同一条 VB-Cable；③ 请选 Hi-Fi Cable Input 或 Voicemeeter Input。';
const MSG_SAME_DEVICE = '「客户声音来源」(②) 与「客户输出通道」(③) 不能是同一设备。';
const MSG_NO_SOURCE = '未找到可用的「客户声音来源」(②)，请安装 VB-Audio Virtual Cable 并点击「刷新设备」。';
const MSG_NO_OUTPUT = '未找到可用的「客户输出通道」(③)，请安装 Hi-Fi Cable 或 Voicemeeter 作为第二路虚拟声卡。';

const WORKED_EXAMPLE = [MIC, CABLE_OUT, HIFI_OUT, SPEAKERS, CABLE_IN, HIFI_IN];

const idOf = (label, direction) => deviceByLabel(ALL, label, direction).id;
const labelOf = (devices, id) => devices.find((device) => device.id === id)?.label ?? null;

function settingsWithAudio(audio = {}) {
  return normalizeLocalSettings({ audio });
}

function storedAudio(devices, labels) {
  const audio = {};
  for (const [key, label] of Object.entries(labels)) audio[key] = label ? deviceByLabel(devices, label).id : '';
  return settingsWithAudio(audio);
}

function audioLabels(devices, audio) {
  return {
    myMicrophone: labelOf(devices, audio.myMicrophone),
    customerAudioSource: labelOf(devices, audio.customerAudioSource),
    customerOutputChannel: labelOf(devices, audio.customerOutputChannel),
    myMonitorDevice: labelOf(devices, audio.myMonitorDevice),
  };
}

// What the settings view does whenever it has a device list; changed compares the audio group
// before the first step with the one after the last.
function synchronise(settings, devices) {
  const before = JSON.stringify(normalizeLocalSettings(settings).audio);
  const { settings: after } = syncResolvedAudioIntoSettings(
    autoAssignDeviceRoutes(sanitizeCrossProductAudioRoutes(settings, devices), devices),
    devices,
  );
  return { settings: after, changed: JSON.stringify(after.audio) !== before };
}

describe('agreement with the host’s capture-source rules', () => {
  test('the page’s reading of the downlink rule gives the host’s verdict for every fixture device', () => {
    for (const device of ALL) {
      const native = NATIVE.get(device.id);
      assert.equal(passesDownlinkSourceRule(device), native.downlink.refusal === null, device.label);
    }
  });

  test('every device the page accepts for a capture route, the host accepts too', () => {
    for (const device of ALL) {
      const native = NATIVE.get(device.id);
      if (isValidDeviceForRoute('customerAudioSource', device, ALL)) {
        assert.equal(native.downlink.refusal, null, `customer source ${device.label}`);
      }
      if (isPhysicalMicrophone(device)) {
        assert.equal(native.uplink.refusal, null, `microphone ${device.label}`);
      }
    }
  });

  test('the customer source the page accepts is the stereo VB-Cable input alone', () => {
    const accepted = ALL.filter((device) => isValidDeviceForRoute('customerAudioSource', device, ALL));
    assert.deepEqual(accepted.map((device) => device.label), [CABLE_IN]);
  });
});

describe('pairing playback endpoints with their capture side', () => {
  const lists = {
    fixture: ALL,
    b1AndAux: pickDevices(ALL, [VM_AUX_OUT_OLD, VM_B1, VM_IN, VM_AUX_IN]),
    b1AndB2: pickDevices(ALL, [VM_B1, VM_B2, VM_IN, VM_AUX_IN]),
    b2Only: pickDevices(ALL, [VM_B2, VM_IN]),
    nothing: [],
  };
  const cases = [
    [CABLE_IN, 'fixture', CABLE_OUT],
    [HIFI_IN, 'fixture', HIFI_OUT],
    [CABLE_A_IN, 'fixture', CABLE_A_OUT],
    [CABLE_B_IN, 'fixture', CABLE_B_OUT],
    [CABLE16_IN, 'fixture', CABLE16_OUT],
    [VM_IN_OLD, 'fixture', VM_OUT_OLD],
    [VM_AUX_IN_OLD, 'fixture', VM_AUX_OUT_OLD],
    [VM_IN, 'b1AndAux', VM_B1],
    [VM_AUX_IN, 'b1AndAux', VM_AUX_OUT_OLD],
    [VM_AUX_IN, 'b1AndB2', null],
    [VM_IN, 'b2Only', VM_B2],
    [VM_VAIO3_IN, 'fixture', null],
    [SPEAKERS, 'fixture', null],
    [CABLE_IN, 'nothing', null],
  ];
  for (const [label, list, expected] of cases) {
    test(`${label} in the ${list} list`, () => {
      const devices = lists[list];
      const device = deviceByLabel(ALL, label, 'output');
      assert.equal(findPairedVirtualAudioEndpoint(device, devices, 'input')?.label ?? null, expected);
    });
  }

  test('the capture label to expect when the capture side is missing', () => {
    const cases = [
      [VM_IN, 'Voicemeeter Out B1 (VB-Audio Voicemeeter VAIO)'],
      [VM_AUX_IN, 'Voicemeeter AUX Output (VB-Audio Voicemeeter AUX VAIO)'],
      [VM_VAIO3_IN, 'Voicemeeter VAIO3 Output (VB-Audio Voicemeeter VAIO3)'],
      [CABLE_A_IN, 'CABLE Output (VB-Audio Cable A)'],
      [CABLE16_IN, 'CABLE Out 16ch (VB-Audio Virtual Cable)'],
      [HIFI_IN, 'Hi-Fi Cable Output (VB-Audio Hi-Fi Cable)'],
    ];
    for (const [label, expected] of cases) {
      assert.equal(expectedCaptureLabel(deviceByLabel(ALL, label, 'output')), expected);
    }
    assert.equal(
      expectedCaptureLabel({ id: 'x', label: 'Voicemeeter In 2', direction: 'output' }),
      'Voicemeeter Out B2',
    );
  });
});

describe('automatic assignment from empty choices', () => {
  const cases = [
    {
      name: 'the worked example: two cables, a microphone and speakers',
      labels: WORKED_EXAMPLE,
      expected: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      hints: { speaker: CABLE_IN, microphone: HIFI_OUT },
      errors: [],
    },
    {
      name: 'a Voicemeeter main lane loses to the Hi-Fi cable',
      labels: [...WORKED_EXAMPLE, VM_IN, VM_OUT_OLD],
      expected: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      hints: { speaker: CABLE_IN, microphone: HIFI_OUT },
      errors: [],
    },
    {
      name: 'without the Hi-Fi cable the Voicemeeter input carries the translation',
      labels: [MIC, CABLE_OUT, SPEAKERS, CABLE_IN, VM_IN, VM_OUT_OLD],
      expected: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: VM_IN, myMonitorDevice: SPEAKERS },
      hints: { speaker: CABLE_IN, microphone: VM_OUT_OLD },
      errors: [],
    },
    {
      name: 'a Voicemeeter input without its capture side still serves, with the expected name as hint',
      labels: [MIC_ZH, CABLE_OUT, SPEAKERS_ZH, CABLE_IN, VM_IN],
      expected: { myMicrophone: MIC_ZH, customerAudioSource: CABLE_IN, customerOutputChannel: VM_IN, myMonitorDevice: SPEAKERS_ZH },
      hints: { speaker: CABLE_IN, microphone: 'Voicemeeter Out B1 (VB-Audio Voicemeeter VAIO)' },
      errors: [],
    },
    {
      name: 'the main Voicemeeter lane is preferred to the AUX lane',
      labels: [MIC, CABLE_OUT, VM_AUX_OUT_OLD, VM_B1, SPEAKERS, CABLE_IN, VM_AUX_IN_OLD, VM_IN],
      expected: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: VM_IN, myMonitorDevice: SPEAKERS },
      hints: { speaker: CABLE_IN, microphone: VM_B1 },
      errors: [],
    },
    {
      name: 'headphones are preferred for listening',
      labels: [MIC, CABLE_OUT, HIFI_OUT, SPEAKERS, HEADPHONES, CABLE_IN, HIFI_IN],
      expected: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: HEADPHONES },
      hints: { speaker: CABLE_IN, microphone: HIFI_OUT },
      errors: [],
    },
    {
      name: 'a real microphone beats the stereo mix',
      labels: [STEREO_MIX, MIC_ZH, CABLE_OUT, HIFI_OUT, SPEAKERS, CABLE_IN, HIFI_IN],
      expected: { myMicrophone: MIC_ZH, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      hints: { speaker: CABLE_IN, microphone: HIFI_OUT },
      errors: [],
    },
    // The host refuses CABLE-A and CABLE-B as the customer's source (their names carry no
    // "cable input"); the page reports the source missing rather than a route the host refuses.
    {
      name: 'only the A and B cables: no customer source the host accepts',
      labels: [MIC, CABLE_A_OUT, CABLE_B_OUT, SPEAKERS, CABLE_A_IN, CABLE_B_IN],
      expected: { myMicrophone: MIC, customerAudioSource: null, customerOutputChannel: CABLE_A_IN, myMonitorDevice: SPEAKERS },
      hints: { speaker: '请先配置「客户声音来源」', microphone: CABLE_A_OUT },
      errors: [MSG_NO_SOURCE],
    },
    {
      name: 'one cable only: the translation never goes to the speakers or back into the same cable',
      labels: [MIC, CABLE_OUT, SPEAKERS, CABLE_IN],
      expected: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: null, myMonitorDevice: SPEAKERS },
      hints: { speaker: CABLE_IN, microphone: '请先配置「客户输出通道」（需虚拟声卡）' },
      errors: [MSG_NO_OUTPUT],
    },
    {
      name: 'a stereo and a 16-channel cable of the same product count as one cable',
      labels: [MIC, CABLE_OUT, CABLE16_OUT, SPEAKERS, CABLE_IN, CABLE16_IN],
      expected: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: null, myMonitorDevice: SPEAKERS },
      hints: { speaker: CABLE_IN, microphone: '请先配置「客户输出通道」（需虚拟声卡）' },
      errors: [MSG_NO_OUTPUT],
    },
    {
      name: 'no virtual cable at all',
      labels: [MIC, SPEAKERS, JABRA],
      expected: { myMicrophone: MIC, customerAudioSource: null, customerOutputChannel: null, myMonitorDevice: SPEAKERS },
      hints: { speaker: '请先配置「客户声音来源」', microphone: '请先配置「客户输出通道」（需虚拟声卡）' },
      errors: [MSG_NO_SOURCE, MSG_NO_OUTPUT],
    },
    {
      name: 'a headset whose name reads as virtual is the best there is for the operator',
      labels: [CABLE_OUT, HIFI_OUT, HYPERX_MIC, CABLE_IN, HIFI_IN, HYPERX_PHONES],
      expected: { myMicrophone: HYPERX_MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: HYPERX_PHONES },
      hints: { speaker: CABLE_IN, microphone: HIFI_OUT },
      errors: [],
    },
    {
      name: 'a Hi-Fi headset serves the operator; the Hi-Fi cable stays the customer’s',
      labels: [CABLE_OUT, HIFI_OUT, HIFI_HEADSET_MIC, CABLE_IN, HIFI_IN, HIFI_HEADSET_PHONES],
      expected: { myMicrophone: HIFI_HEADSET_MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: HIFI_HEADSET_PHONES },
      hints: { speaker: CABLE_IN, microphone: HIFI_OUT },
      errors: [],
    },
    {
      name: 'a physical device still beats a virtual-sounding headset',
      labels: [MIC, HYPERX_MIC, CABLE_OUT, HIFI_OUT, SPEAKERS, CABLE_IN, HIFI_IN, HYPERX_PHONES],
      expected: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      hints: { speaker: CABLE_IN, microphone: HIFI_OUT },
      errors: [],
    },
    {
      name: 'no physical device: the microphone and the headphones are left to the operator',
      labels: [CABLE_OUT, HIFI_OUT, CABLE_IN, HIFI_IN],
      expected: { myMicrophone: null, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: null },
      hints: { speaker: CABLE_IN, microphone: HIFI_OUT },
      errors: [],
    },
  ];
  for (const { name, labels, expected, hints, errors } of cases) {
    test(name, () => {
      const devices = pickDevices(ALL, labels);
      const assigned = autoAssignDeviceRoutes(DEFAULT_LOCAL_SETTINGS, devices);
      assert.deepEqual(audioLabels(devices, assigned.audio), expected);
      const issues = getAudioRouteValidationIssues(assigned, devices);
      assert.deepEqual(issues.errors, errors);
      assert.equal(issues.ok, errors.length === 0);
      assert.deepEqual(issues.resolvedAudio, assigned.audio);
      assert.deepEqual(issues.wechatHints, hints);
    });
  }

  test('of two equally good devices the first in the list wins', () => {
    const usb2 = deviceByLabel(ALL, 'Microphone (2- USB Audio Device)');
    const usb3 = { ...usb2, id: 'usb-3', label: 'Microphone (3- USB Audio Device)' };
    assert.equal(autoAssignDeviceRoutes({}, [usb2, usb3]).audio.myMicrophone, usb2.id);
    assert.equal(autoAssignDeviceRoutes({}, [usb3, usb2]).audio.myMicrophone, 'usb-3');
  });

  test('a device that passes both as a cable and as a speaker never serves both output routes', () => {
    // "HiFi" without the hyphen reads as a cable's playback side, but not as a virtual device
    const dacPlayback = { id: 'dac-in', label: 'HiFi Input (USB DAC)', category: 'output', direction: 'output', availability: 'available' };
    const dacCapture = { id: 'dac-out', label: 'HiFi Output (USB DAC)', category: 'microphone', direction: 'input', availability: 'available' };
    const [mic, cableOut, cableIn] = pickDevices(ALL, [MIC, CABLE_OUT, CABLE_IN]);
    const devices = [mic, cableOut, dacCapture, cableIn, dacPlayback];
    const { settings } = synchronise(DEFAULT_LOCAL_SETTINGS, devices);
    assert.equal(settings.audio.customerOutputChannel, 'dac-in');
    assert.equal(settings.audio.myMonitorDevice, '');
  });

  test('an empty or missing device list changes nothing and reports both cables missing', () => {
    const stored = settingsWithAudio({ myMicrophone: 'gone-mic', customerAudioSource: 'gone-cable' });
    for (const devices of [[], undefined]) {
      assert.deepEqual(autoAssignDeviceRoutes(stored, devices), stored);
      assert.deepEqual(resolveAudioDeviceRoutes(stored, devices).audio, stored.audio);
      assert.deepEqual(synchronise(stored, devices), { settings: stored, changed: false });
      assert.deepEqual(getAudioRouteValidationIssues(stored, devices).errors, [MSG_NO_SOURCE, MSG_NO_OUTPUT]);
    }
  });
});

describe('stored choices', () => {
  test('suitable choices stay, also when another device would score higher', () => {
    const devices = pickDevices(ALL, [MIC, 'Microphone (2- USB Audio Device)', CABLE_OUT, HIFI_OUT, SPEAKERS, USB_SPEAKERS, CABLE_IN, HIFI_IN]);
    const stored = storedAudio(devices, {
      myMicrophone: 'Microphone (2- USB Audio Device)',
      customerAudioSource: CABLE_IN,
      customerOutputChannel: HIFI_IN,
      myMonitorDevice: USB_SPEAKERS,
    });
    const result = synchronise(stored, devices);
    assert.equal(result.changed, false);
    assert.deepEqual(result.settings.audio, stored.audio);
  });

  const cases = [
    {
      name: 'a Hi-Fi customer source is replaced by the VB-Cable input',
      labels: WORKED_EXAMPLE,
      stored: { customerAudioSource: HIFI_IN },
      raw: [MSG_HIFI_SOURCE],
      after: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      remaining: [],
    },
    {
      name: 'a Hi-Fi customer source with no VB-Cable to replace it is reported missing',
      labels: [MIC, HIFI_OUT, SPEAKERS, HIFI_IN],
      stored: { customerAudioSource: HIFI_IN },
      raw: [MSG_HIFI_SOURCE, MSG_NO_SOURCE],
      after: { myMicrophone: MIC, customerAudioSource: null, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      remaining: [MSG_NO_SOURCE],
    },
    {
      name: 'a 16-channel customer source is replaced by the stereo cable of the same product',
      labels: [MIC, CABLE_OUT, CABLE16_OUT, HIFI_OUT, SPEAKERS, CABLE_IN, CABLE16_IN, HIFI_IN],
      stored: { customerAudioSource: CABLE16_IN },
      raw: [MSG_16CH_SOURCE],
      after: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      remaining: [],
    },
    {
      name: 'a customer output on the source’s cable is replaced by another cable',
      labels: [MIC, CABLE_OUT, CABLE16_OUT, HIFI_OUT, SPEAKERS, CABLE_IN, CABLE16_IN, HIFI_IN],
      stored: { customerAudioSource: CABLE_IN, customerOutputChannel: CABLE16_IN },
      raw: [MSG_SHARED_CABLE],
      after: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      remaining: [],
    },
    {
      name: 'a customer output on the source’s cable with no other cable is cleared, not crossed',
      labels: [MIC, CABLE_OUT, CABLE16_OUT, SPEAKERS, CABLE_IN, CABLE16_IN],
      stored: { customerAudioSource: CABLE_IN, customerOutputChannel: CABLE16_IN },
      raw: [MSG_SHARED_CABLE, MSG_NO_OUTPUT],
      after: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: null, myMonitorDevice: SPEAKERS },
      remaining: [MSG_NO_OUTPUT],
    },
    {
      name: 'one device for both customer routes',
      labels: [MIC, SPEAKERS],
      stored: { customerAudioSource: SPEAKERS, customerOutputChannel: SPEAKERS },
      raw: [MSG_SAME_DEVICE, MSG_NO_SOURCE, MSG_NO_OUTPUT],
      after: { myMicrophone: MIC, customerAudioSource: null, customerOutputChannel: null, myMonitorDevice: SPEAKERS },
      remaining: [MSG_NO_SOURCE, MSG_NO_OUTPUT],
    },
    {
      name: 'a virtual microphone is replaced by a real one',
      labels: WORKED_EXAMPLE,
      stored: { myMicrophone: CABLE_OUT },
      raw: [],
      after: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      remaining: [],
    },
    {
      name: 'a virtual microphone with no real one to replace it is cleared',
      labels: [CABLE_OUT, HIFI_OUT, SPEAKERS, CABLE_IN, HIFI_IN],
      stored: { myMicrophone: CABLE_OUT },
      raw: [],
      after: { myMicrophone: null, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      remaining: [],
    },
    {
      name: 'the customer output chosen as the listening device is replaced by speakers',
      labels: WORKED_EXAMPLE,
      stored: { customerOutputChannel: HIFI_IN, myMonitorDevice: HIFI_IN },
      raw: [],
      after: { myMicrophone: MIC, customerAudioSource: CABLE_IN, customerOutputChannel: HIFI_IN, myMonitorDevice: SPEAKERS },
      remaining: [],
    },
  ];
  for (const { name, labels, stored, raw, after, remaining } of cases) {
    test(name, () => {
      const devices = pickDevices(ALL, labels);
      const settings = storedAudio(devices, stored);
      assert.deepEqual(getAudioRouteValidationIssues(settings, devices).errors, raw, 'before the synchronisation');
      const { settings: synced, changed } = synchronise(settings, devices);
      assert.equal(changed, true);
      assert.deepEqual(audioLabels(devices, synced.audio), after);
      assert.deepEqual(getAudioRouteValidationIssues(synced, devices).errors, remaining, 'after it');
    });
  }

  // The host accepts any available capture endpoint as the operator's microphone; the page must
  // not take such a choice away when it has nothing better, or the call can never start.
  test('an operator’s headset chosen by hand stays when nothing physical replaces it', () => {
    const cases = [
      [HYPERX_MIC, HYPERX_PHONES],
      [HIFI_HEADSET_MIC, HIFI_HEADSET_PHONES],
    ];
    for (const [mic, phones] of cases) {
      // both headsets present: the choice of either one is kept, not swapped for the other
      const devices = pickDevices(ALL, [CABLE_OUT, HIFI_OUT, HYPERX_MIC, HIFI_HEADSET_MIC, CABLE_IN, HIFI_IN, HYPERX_PHONES, HIFI_HEADSET_PHONES]);
      const stored = storedAudio(devices, { myMicrophone: mic, myMonitorDevice: phones });
      const { settings } = synchronise(stored, devices);
      assert.equal(NATIVE.get(idOf(mic)).uplink.refusal, null, mic);
      assert.deepEqual(audioLabels(devices, settings.audio), {
        myMicrophone: mic,
        customerAudioSource: CABLE_IN,
        customerOutputChannel: HIFI_IN,
        myMonitorDevice: phones,
      });
      assert.equal(resolveAudioDeviceRoutes(settings, devices).devices.myMicrophone.label, mic);
    }
  });

  test('no capture device the host accepts is ever emptied as the microphone', () => {
    const cables = [CABLE_OUT, HIFI_OUT, CABLE_IN, HIFI_IN, SPEAKERS];
    for (const entry of readFixture('devices.json').devices) {
      if (entry.native.uplink.refusal !== null) continue;
      // on the customer's own cables the choice would send the call back into itself
      if (entry.label === CABLE_OUT || entry.label === HIFI_OUT) continue;
      const devices = pickDevices(ALL, [...cables, entry.label]);
      const { settings } = synchronise(storedAudio(devices, { myMicrophone: entry.label }), devices);
      assert.notEqual(settings.audio.myMicrophone, '', entry.label);
    }
  });

  test('a stored choice with no device to replace it stays as it was', () => {
    const devices = pickDevices(ALL, [CABLE_OUT, HIFI_OUT, CABLE_IN, HIFI_IN]);
    const stored = settingsWithAudio({ myMicrophone: 'unplugged-headset', myMonitorDevice: 'unplugged-phones' });
    const { settings } = synchronise(stored, devices);
    assert.equal(settings.audio.myMicrophone, 'unplugged-headset');
    assert.equal(settings.audio.myMonitorDevice, 'unplugged-phones');
    assert.equal(resolveAudioDeviceRoutes(settings, devices).devices.myMicrophone, null);
  });

  test('the operator’s routes never keep an end of the customer’s routes', () => {
    const devices = pickDevices(ALL, [CABLE_OUT, HIFI_OUT, CABLE_IN, HIFI_IN]);
    const cases = [
      { myMicrophone: CABLE_OUT },
      { myMicrophone: HIFI_OUT },
      { myMonitorDevice: CABLE_IN },
      { myMonitorDevice: HIFI_IN },
    ];
    for (const stored of cases) {
      const { settings } = synchronise(storedAudio(devices, stored), devices);
      assert.deepEqual(audioLabels(devices, settings.audio), {
        myMicrophone: null,
        customerAudioSource: CABLE_IN,
        customerOutputChannel: HIFI_IN,
        myMonitorDevice: null,
      }, JSON.stringify(stored));
    }
  });

  test('a choice naming a device no longer present is replaced by the best device', () => {
    const devices = pickDevices(ALL, WORKED_EXAMPLE);
    const settings = settingsWithAudio({ myMonitorDevice: '{0.0.0.00000000}.{unplugged}', myMicrophone: ` ${idOf(MIC)} ` });
    const resolved = resolveAudioDeviceRoutes(settings, devices);
    assert.equal(resolved.audio.myMonitorDevice, idOf(SPEAKERS));
    assert.equal(resolved.devices.myMonitorDevice.label, SPEAKERS);
    assert.equal(resolved.audio.myMicrophone, idOf(MIC));
  });
});

describe('route options', () => {
  const devices = pickDevices(ALL, [MIC, CABLE_OUT, HIFI_OUT, SPEAKERS, CABLE_IN, HIFI_IN, CABLE_A_IN, CABLE16_IN, CUSTOMER_LINE]);

  test('the customer source offers only the sources the host accepts, when there is one', () => {
    const options = buildDeviceRouteOptions(devices, 'customerAudioSource', DEFAULT_LOCAL_SETTINGS);
    assert.deepEqual(options, [
      {
        value: idOf(CABLE_IN),
        text: `${CABLE_IN} (output/output)`,
        preferred: true,
        availability: 'available',
      },
    ]);
    const without = devices.filter((device) => device.label !== CABLE_IN);
    // with none the host accepts, every output endpoint is offered (a choice is then corrected at once)
    assert.equal(buildDeviceRouteOptions(without, 'customerAudioSource', DEFAULT_LOCAL_SETTINGS).length, 5);
  });

  test('the customer output leaves out the source and its cable; preferred categories come first', () => {
    const settings = settingsWithAudio({ customerAudioSource: idOf(CABLE_IN) });
    const texts = buildDeviceRouteOptions(devices, 'customerOutputChannel', settings).map((option) => option.text);
    assert.deepEqual(texts, [
      `${CUSTOMER_LINE} (customer-output/output)`,
      `${CABLE_A_IN} (output/output)`,
      `${HIFI_IN} (output/output)`,
      `${SPEAKERS} (output/output)`,
    ]);
  });

  test('the microphone offers input endpoints; an unknown route offers nothing', () => {
    const values = buildDeviceRouteOptions(devices, 'myMicrophone', DEFAULT_LOCAL_SETTINGS).map((o) => o.value);
    assert.deepEqual(new Set(values), new Set([idOf(MIC), idOf(CABLE_OUT), idOf(HIFI_OUT)]));
    assert.deepEqual(buildDeviceRouteOptions(devices, 'nonsense', DEFAULT_LOCAL_SETTINGS), []);
    assert.deepEqual(buildDeviceRouteOptions(undefined, 'myMicrophone', DEFAULT_LOCAL_SETTINGS), []);
  });
});


test('on any device list the routes never break the host’s rules or cross the call’s audio', () => {
  const keys = ['myMicrophone', 'customerAudioSource', 'customerOutputChannel', 'myMonitorDevice'];
  for (let seed = 1; seed <= 600; seed += 1) {
    const next = seededRandom(seed);
    const devices = ALL.filter(() => next() < 0.35);
    const stored = {};
    for (const key of keys) {
      const roll = next();
      if (roll < 0.4 && devices.length > 0) stored[key] = devices[Math.floor(next() * devices.length)].id;
      else if (roll < 0.5) stored[key] = 'unplugged-device';
    }
    const context = `seed ${seed}: ${devices.map((d) => d.label).join(' | ')} stored ${JSON.stringify(stored)}`;
    const { settings } = synchronise(settingsWithAudio(stored), devices);
    const audio = settings.audio;
    const chosen = Object.fromEntries(keys.map((key) => [key, devices.find((d) => d.id === audio[key]) ?? null]));

    if (devices.length > 0) {
      for (const key of keys) assert.ok(audio[key] === '' || chosen[key], `${context}: ${key} names no device`);
    }
    const { myMicrophone: mic, customerAudioSource: source, customerOutputChannel: output, myMonitorDevice: monitor } = chosen;
    if (mic) assert.equal(NATIVE.get(mic.id).uplink.refusal, null, context);
    for (const end of [source, output]) {
      const capture = end && findPairedVirtualAudioEndpoint(end, devices, 'input');
      if (capture) assert.notEqual(mic?.id, capture.id, `${context}: the microphone records the customer’s cable`);
    }
    if (source) assert.equal(NATIVE.get(source.id).downlink.refusal, null, context);
    if (output) {
      assert.equal(output.direction, 'output', context);
      assert.ok(!isPhysicalPlaybackDevice(output), `${context}: translation played on a physical device`);
      assert.notEqual(output.id, source?.id, context);
      assert.notEqual(output.id, monitor?.id, `${context}: one device on both output routes`);
      if (source) {
        const sourceCapture = findPairedVirtualAudioEndpoint(source, devices, 'input');
        const outputCapture = findPairedVirtualAudioEndpoint(output, devices, 'input');
        assert.ok(!sourceCapture || sourceCapture !== outputCapture, `${context}: crossed cables`);
      }
    }
    if (monitor) {
      assert.notEqual(monitor.id, source?.id, `${context}: listening on the customer’s source`);
      // a device the page picked itself is physical whenever the list has one to offer
      const picked = monitor.id !== stored.myMonitorDevice;
      const physicalLeft = devices.some((d) => isPhysicalPlaybackDevice(d) && d.id !== output?.id);
      if (picked && physicalLeft) assert.ok(isPhysicalPlaybackDevice(monitor), `${context}: listening on a virtual device`);
    }

    const issues = getAudioRouteValidationIssues(settings, devices);
    if (issues.ok) assert.ok(source && output, `${context}: ready without both customer routes`);
    assert.equal(synchronise(settings, devices).changed, false, `${context}: a second synchronisation changed it`);
  }
});
