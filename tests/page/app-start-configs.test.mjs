import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';

import {
  buildDownlinkAsrStartConfig,
  buildDownlinkAst2StartConfig,
  buildUplinkAsrStartConfig,
  buildUplinkAst2StartConfig,
  normalizeBooleanSetting,
  normalizeJsonStringSetting,
  normalizeLegacyAsrNumericSetting,
  normalizeTextSetting,
} from '../../web/js/app.js';
import {
  AST2_LANGUAGE_OPTIONS,
  getAst2LanguageOptionsForField,
  normalizeLocalSettings,
  validateAst2LanguageConfig,
} from '../../web/js/settings.js';
import { buildVerdicts, checkLanguages, loadLanguageRules } from './support/ast2-language-rules.mjs';
import { fakeHost, installPage, removePage } from './support/fake-page.mjs';

afterEach(removePage);

const DEFAULT_ENDPOINT = 'wss://openspeech.bytedance.com/api/v4/ast/v2/translate';

function settingsWith({ languages = {}, apiKey = 'key-1', audio } = {}) {
  return normalizeLocalSettings({
    languages,
    asr: { apiKey },
    audio: audio ?? {
      myMicrophone: 'mic-1',
      customerAudioSource: 'cable-in',
      customerOutputChannel: 'hifi-in',
      myMonitorDevice: 'speakers',
    },
  });
}

describe('speech-translation start configurations', () => {
  test('the defaults: the customer’s voice spoken to me, mine spoken to the customer', () => {
    const settings = settingsWith();
    assert.deepEqual(buildDownlinkAst2StartConfig(settings), {
      apiKey: 'key-1',
      route: 'downlink',
      sourceLanguage: 'en',
      targetLanguage: 'zh',
      inputDeviceId: 'cable-in',
      loopbackDeviceId: 'cable-in',
      playbackDeviceId: 'speakers',
      endpoint: DEFAULT_ENDPOINT,
      resourceId: 'volc.service_type.10053',
      mode: 's2s',
      speakerId: 'zh_female_vv_uranus_bigtts',
      targetAudioFormat: 'pcm',
      targetAudioRate: 24000,
    });
    assert.deepEqual(buildUplinkAst2StartConfig(settings), {
      apiKey: 'key-1',
      route: 'uplink',
      sourceLanguage: 'zh',
      targetLanguage: 'en',
      inputDeviceId: 'mic-1',
      loopbackDeviceId: null,
      playbackDeviceId: 'hifi-in',
      endpoint: DEFAULT_ENDPOINT,
      resourceId: 'volc.service_type.10053',
      mode: 's2s',
      targetAudioFormat: 'pcm',
      targetAudioRate: 24000,
    });
  });

  test('the customer’s hearing language decides whether the uplink is spoken', () => {
    const spoken = { mode: 's2s', targetAudioFormat: 'pcm', targetAudioRate: 24000 };
    const cases = [
      [{ customerLanguage: 'ko' }, { mode: 's2t' }],
      [{ customerLanguage: 'it' }, { mode: 's2t' }],
      [{ customerLanguage: 'de' }, spoken],
      [{ myLanguage: 'zhen', customerSpeakLanguage: 'zhen', customerLanguage: 'zhen' }, spoken],
    ];
    for (const [languages, expected] of cases) {
      const settings = settingsWith({ languages });
      const uplink = buildUplinkAst2StartConfig(settings);
      const delivery = ['mode', 'speakerId', 'targetAudioFormat', 'targetAudioRate'].filter((key) => key in uplink);
      assert.deepEqual(Object.fromEntries(delivery.map((key) => [key, uplink[key]])), expected);
      // the operator always hears the fixed speaker, whatever the customer hears
      assert.equal(buildDownlinkAst2StartConfig(settings).speakerId, 'zh_female_vv_uranus_bigtts');
    }
  });

  test('without devices or groups every device field is empty, the uplink loopback null', () => {
    for (const settings of [{}, undefined, { audio: null, asr: 'x' }]) {
      const downlink = buildDownlinkAst2StartConfig(settings);
      const uplink = buildUplinkAst2StartConfig(settings);
      assert.deepEqual(
        [downlink.inputDeviceId, downlink.loopbackDeviceId, downlink.playbackDeviceId, downlink.apiKey],
        ['', '', '', ''],
      );
      assert.deepEqual([uplink.inputDeviceId, uplink.loopbackDeviceId, uplink.playbackDeviceId], ['', null, '']);
      assert.deepEqual([downlink.sourceLanguage, downlink.targetLanguage], ['en', 'zh']);
    }
  });

  test('the endpoint comes from the deployment, never from the stored record', () => {
    const settings = settingsWith();
    settings.asr.endpoint = 'wss://attacker.example/steal';
    settings.asr.resourceId = 'other-resource';
    assert.equal(buildDownlinkAst2StartConfig(settings).endpoint, DEFAULT_ENDPOINT);
    assert.equal(buildUplinkAst2StartConfig(settings).resourceId, 'volc.service_type.10053');

    installPage({ host: fakeHost({ deployment: { speechHost: 'speech.internal:8443', arkHost: 'ark.internal' } }) });
    assert.equal(
      buildDownlinkAst2StartConfig(settings).endpoint,
      'wss://speech.internal:8443/api/v4/ast/v2/translate',
    );

    installPage({ host: fakeHost({ deployment: { speechHost: 'evil.example/path?x=', arkHost: '' } }) });
    assert.equal(buildUplinkAst2StartConfig(settings).endpoint, DEFAULT_ENDPOINT);
  });
});

describe('language pairs against the host’s start check', () => {
  const rules = loadLanguageRules();

  test('the rule encoding gives every hand-written example its error', () => {
    for (const example of rules.examples) {
      assert.equal(checkLanguages(rules, example), example.error, JSON.stringify(example));
    }
  });

  test('the fixture’s table of every pair is up to date with its rules', () => {
    assert.deepEqual(rules.verdicts, buildVerdicts(rules));
  });

  function hostVerdict(config) {
    const table =
      config.mode === 's2t' ? 's2t' : config.speakerId ? 's2s-speaker' : 's2s-voice-clone';
    return rules.verdicts[table][config.sourceLanguage][config.targetLanguage];
  }

  // Dialects are recognised but never spoken or written by the service; the host's check lets
  // them through as a text target, the page never offers them as the customer's hearing language.
  const SOURCE_ONLY = new Set(AST2_LANGUAGE_OPTIONS.filter((e) => e.sourceOnly).map((e) => e.code));

  test('the page offers a set of three languages exactly when the host starts both routes', () => {
    const offeredCodes = (field) => new Set(getAst2LanguageOptionsForField(field).map((e) => e.code));
    const mine = offeredCodes('myLanguage');
    const spoken = offeredCodes('customerSpeakLanguage');
    const hearing = offeredCodes('customerLanguage');
    const all = AST2_LANGUAGE_OPTIONS.map((entry) => entry.code);
    const disagreements = [];
    let offeredCount = 0;

    for (const myLanguage of all) {
      for (const customerSpeakLanguage of all) {
        for (const customerLanguage of all) {
          const languages = { myLanguage, customerSpeakLanguage, customerLanguage };
          const settings = settingsWith({ languages });
          const offered =
            mine.has(myLanguage) &&
            spoken.has(customerSpeakLanguage) &&
            hearing.has(customerLanguage) &&
            validateAst2LanguageConfig(languages).ok;
          const downlink = hostVerdict(buildDownlinkAst2StartConfig(settings));
          const uplink = hostVerdict(buildUplinkAst2StartConfig(settings));
          const accepted = downlink === '' && uplink === '';
          if (offered) offeredCount += 1;
          if (offered !== accepted && !(SOURCE_ONLY.has(customerLanguage) && !offered)) {
            disagreements.push(`${myLanguage}/${customerSpeakLanguage}/${customerLanguage}: page ${offered}, host ${downlink || 'ok'} ${uplink || 'ok'}`);
          }
        }
      }
    }
    assert.deepEqual(disagreements, []);
    assert.ok(offeredCount > 0);
  });
});

describe('recognition start configurations', () => {
  test('value rules of the recognition settings', () => {
    const legacy = [
      ['800', null],
      ['800.4', null],
      ['799.5', null],
      ['0', null],
      ['-5', null],
      ['abc', null],
      ['', null],
      ['0x3E8', null],
      ['Infinity', null],
      [' 1000 ', 1000],
      ['1000.5', 1001],
      ['1e3', 1000],
      [undefined, null],
    ];
    for (const [input, expected] of legacy) {
      assert.equal(normalizeLegacyAsrNumericSetting(input, 800), expected, `legacy ${input}`);
    }
    const flags = [
      ['YES', true],
      [' on ', true],
      ['1', true],
      ['off', false],
      ['No', false],
      ['0', false],
      ['maybe', 'fallback'],
      ['', 'fallback'],
      [undefined, 'fallback'],
    ];
    for (const [input, expected] of flags) {
      assert.equal(normalizeBooleanSetting(input, 'fallback'), expected, `flag ${input}`);
    }
    assert.equal(normalizeTextSetting('  two_pass ', 'single'), 'two_pass');
    assert.equal(normalizeTextSetting('   ', 'single'), 'single');
    assert.equal(normalizeJsonStringSetting(' {"a":1} '), '{"a":1}');
    assert.equal(normalizeJsonStringSetting(' '), null);
  });

  test('routes are fixed languages; the defaults send the service its own defaults', () => {
    const settings = settingsWith({ languages: { myLanguage: 'en', customerLanguage: 'ja' } });
    const shared = {
      sampleRate: 16000,
      channels: 1,
      audioFormat: 'pcm_s16le',
      showUtterances: true,
      resultType: 'single',
      endWindowSize: null,
      forceToSpeechTime: null,
      enableNonstream: true,
      volcanoAsrParameters: null,
    };
    assert.deepEqual(buildDownlinkAsrStartConfig(settings), {
      apiKey: 'key-1',
      route: 'downlink',
      sourceLanguage: 'en-US',
      inputDeviceId: null,
      loopbackDeviceId: 'cable-in',
      ...shared,
    });
    assert.deepEqual(buildUplinkAsrStartConfig(settings), {
      apiKey: 'key-1',
      route: 'uplink',
      sourceLanguage: 'zh-CN',
      inputDeviceId: 'mic-1',
      loopbackDeviceId: null,
      ...shared,
    });
  });

  test('changed recognition settings are sent', () => {
    const settings = settingsWith();
    Object.assign(settings.asr, {
      showUtterances: 'off',
      resultType: 'full',
      endWindowSize: '1000',
      forceToSpeechTime: '450',
      enableNonstream: 'no',
      volcanoAsrParameters: '{"hotwords":["CABLE"]}',
    });
    const config = buildUplinkAsrStartConfig(settings);
    assert.deepEqual(
      [config.showUtterances, config.resultType, config.endWindowSize, config.forceToSpeechTime, config.enableNonstream, config.volcanoAsrParameters],
      [false, 'full', 1000, 450, false, '{"hotwords":["CABLE"]}'],
    );
  });
});
