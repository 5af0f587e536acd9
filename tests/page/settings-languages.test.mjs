import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  AST2_LANG8_VOICE_CODES,
  AST2_LANGUAGE_OPTIONS,
  findAst2Language,
  getAst2LanguageOptionsForField,
  getCustomerHearDeliveryMode,
  getCustomerLanguageOptionGroups,
  getLanguageDirectionSummary,
  getLanguageLabel,
  normalizeAst2LanguageCode,
  resolveAst2Languages,
  validateAst2LanguageConfig,
} from '../../web/js/settings.js';
import { readFixture } from './support/fake-page.mjs';

const codes = (entries) => entries.map((entry) => entry.code);

describe('catalogue', () => {
  test('holds the codes the host accepts, with the host’s voice and speaker sets', () => {
    const rules = readFixture('ast2-language-rules.json');
    assert.deepEqual(codes(AST2_LANGUAGE_OPTIONS), rules.codes);
    assert.deepEqual(AST2_LANG8_VOICE_CODES, rules.voiceCloneTargets);
    assert.deepEqual(codes(AST2_LANGUAGE_OPTIONS.filter((entry) => entry.s2sTarget)), rules.speakerTargets);
  });

  test('looks codes up exactly first, then ignoring letter case', () => {
    const cases = [
      ['zh', 'zh'],
      [' ZH ', 'zh'],
      ['YUE-cn', 'yue-CN'],
      ['Zhen', 'zhen'],
      ['', null],
      ['  ', null],
      ['jp', null],
      [null, null],
      [{ code: 'zh' }, null],
    ];
    for (const [input, expected] of cases) {
      assert.equal(findAst2Language(input)?.code ?? null, expected, `code ${JSON.stringify(input)}`);
    }
    assert.equal(normalizeAst2LanguageCode('jp', 'en'), 'en');
    assert.equal(normalizeAst2LanguageCode('jp'), '');
  });

  test('labels', () => {
    const cases = [
      ['ko', '韩语'],
      ['SH-CN', '上海话'],
      ['  xx-YY ', 'xx-YY'],
      ['', '未设置'],
      [undefined, '未设置'],
    ];
    for (const [input, expected] of cases) assert.equal(getLanguageLabel(input), expected);
  });

  test('choices per field, in catalogue order', () => {
    assert.deepEqual(codes(getAst2LanguageOptionsForField('myLanguage')), ['zh', 'en', 'zhen']);
    const hearing = codes(getAst2LanguageOptionsForField('customerLanguage'));
    assert.equal(hearing.length, 21);
    assert.ok(!hearing.includes('yue-CN') && !hearing.includes('sh-CN'));
    assert.equal(getAst2LanguageOptionsForField('customerSpeakLanguage').length, 23);
    assert.equal(getAst2LanguageOptionsForField('anything').length, 23);

    const [voice, subtitle] = getCustomerLanguageOptionGroups();
    assert.equal(voice.key, 'voice');
    assert.equal(voice.label, '语音播报（低延迟，8种）');
    assert.deepEqual(codes(voice.options), ['zh', 'en', 'de', 'fr', 'es', 'id', 'ja', 'pt', 'zhen']);
    assert.equal(subtitle.key, 'subtitle');
    assert.equal(subtitle.label, '仅字幕（无语音播报）');
    assert.deepEqual(codes(subtitle.options), [
      'ko', 'tr', 'ms', 'nl', 'ro', 'pl', 'cs', 'ar', 'th', 'vi', 'ru', 'it',
    ]);
  });
});

test('stored codes resolve to catalogue codes with their defaults', () => {
  const cases = [
    [{}, ['zh', 'en', 'en']],
    [undefined, ['zh', 'en', 'en']],
    [{ myLanguage: 'EN', customerLanguage: 'ja' }, ['en', 'ja', 'ja']],
    [{ myLanguage: 'klingon', customerSpeakLanguage: '', customerLanguage: 'KO' }, ['zh', 'ko', 'ko']],
    [{ customerSpeakLanguage: 'yue-cn', customerLanguage: 'xx' }, ['zh', 'yue-CN', 'en']],
  ];
  for (const [input, [mine, spoken, hearing]] of cases) {
    assert.deepEqual(resolveAst2Languages(input), {
      myLanguage: mine,
      customerSpeakLanguage: spoken,
      customerLanguage: hearing,
    });
  }
  assert.equal(getCustomerHearDeliveryMode({ customerLanguage: 'ko' }), 'subtitle');
  assert.equal(getCustomerHearDeliveryMode({ customerLanguage: 'pt' }), 'voice');
  assert.equal(getCustomerHearDeliveryMode({ customerLanguage: 'nonsense' }), 'voice');
});

describe('start check', () => {
  const passing = [
    [['zh', 'en', 'en'], 'voice', 'the defaults'],
    [['zhen', 'zhen', 'zhen'], 'voice', 'all mixed: the difference rule does not apply'],
    [['zh', 'yue-CN', 'en'], 'voice', 'a dialect as the customer’s speech'],
    [['zh', 'sh-CN', 'de'], 'voice', 'another dialect'],
    [['zh', 'en', 'ko'], 'subtitle', 'a subtitle-only hearing language'],
    [['klingon', 'en', 'en'], 'voice', 'an unknown operator language reads as zh'],
  ];
  for (const [[mine, spoken, hearing], mode, name] of passing) {
    test(`passes ${name}`, () => {
      const result = validateAst2LanguageConfig({
        myLanguage: mine,
        customerSpeakLanguage: spoken,
        customerLanguage: hearing,
      });
      assert.equal(result.ok, true, result.message);
      assert.equal(result.customerHearDeliveryMode, mode);
      assert.equal(result.entries.customerLanguage.code, result.customerLanguage);
    });
  }

  const failing = [
    [['de', 'en', 'en'], '「我说的语言」须为中文、英语或中英混合。德语 仅可作为识别源语种。'],
    [['yue-CN', 'en', 'en'], '「我说的语言」须为中文、英语或中英混合。粤语 仅可作为识别源语种。'],
    [['zhen', 'en', 'en'], '客户→我：中英混合模式要求源语种与目标语种都选「中英混合」。'],
    [['zh', 'zh', 'en'], '客户→我：源语种与目标语种不能相同。'],
    [['en', 'ja', 'en'], '我→客户：源语种与目标语种不能相同。'],
    [['zh', 'en', 'yue-CN'], '我→客户：粤语 不能作为客户听到的语言。'],
    [['zh', 'en', 'zhen'], '我→客户：中英混合模式要求源语种与目标语种都选「中英混合」。'],
    [['zhen', 'zhen', 'en'], '我→客户：中英混合模式要求源语种与目标语种都选「中英混合」。'],
  ];
  for (const [[mine, spoken, hearing], message] of failing) {
    test(`refuses ${mine}/${spoken}/${hearing}`, () => {
      assert.deepEqual(
        validateAst2LanguageConfig({
          myLanguage: mine,
          customerSpeakLanguage: spoken,
          customerLanguage: hearing,
        }),
        { ok: false, message },
      );
    });
  }
});

test('direction texts', () => {
  const voice = getLanguageDirectionSummary({
    languages: { myLanguage: 'zh', customerSpeakLanguage: 'en', customerLanguage: 'de' },
  });
  assert.equal(voice.downlink, '客户说 英语 → 给我 中文（语音）');
  assert.equal(voice.uplink, '我说 中文 → 给客户 德语（语音播报）');
  assert.equal(voice.deliveryMode, 'voice');

  const subtitles = getLanguageDirectionSummary({
    languages: { myLanguage: 'en', customerSpeakLanguage: 'yue-CN', customerLanguage: 'ko' },
  });
  assert.equal(subtitles.downlink, '客户说 粤语 → 给我 英语（语音）');
  assert.equal(subtitles.uplink, '我说 英语 → 给客户 韩语（仅字幕（无语音））');
  assert.deepEqual(
    [subtitles.myLabel, subtitles.customerSpeakLabel, subtitles.customerHearLabel, subtitles.deliveryMode],
    ['英语', '粤语', '韩语', 'subtitle'],
  );
  assert.equal(getLanguageDirectionSummary(undefined).uplink, '我说 中文 → 给客户 英语（语音播报）');
});
