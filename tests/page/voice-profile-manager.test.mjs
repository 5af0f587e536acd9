import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  DEFAULT_TTS_SPEAKER_ID,
  DEFAULT_VOICE_PROFILE_CONFIG,
  VoiceProfileManager,
} from '../../web/js/runtime/voice-profile-manager.js';

const standardVoice = (speakerId = 'spk-default', resourceId) => ({
  selectedVoice: 'default_voice',
  default_voice: { speakerId, ...(resourceId ? { resourceId } : {}) },
  cloned_voice: null,
  cloneStatus: 'unavailable',
  voiceCloneConsentConfirmed: false,
  clonedVoiceId: null,
});

const clonedVoice = (fields = {}) => ({
  selectedVoice: 'cloned_voice',
  default_voice: { speakerId: 'spk-default' },
  cloned_voice: { speakerId: 'spk-clone-table', resourceId: 'clone-resource' },
  cloneStatus: 'ready',
  voiceCloneConsentConfirmed: true,
  clonedVoiceId: 'spk-clone',
  cloneOwnerType: 'self',
  ...fields,
});

const table = (voices, entry = {}) =>
  new VoiceProfileManager({ routes: { uplink: { defaultLanguage: 'en-US', voices, ...entry } } });

const failure = (code) => ({ message: code });

describe('voice profile manager', () => {
  test('the default table speaks zh-CN with the default speaker on both routes', () => {
    const manager = new VoiceProfileManager();
    for (const [route, language] of [['downlink', 'zh-CN'], ['uplink', ''], [' uplink ', undefined]]) {
      assert.deepEqual(manager.getSpeakerForRoute(route, language), {
        route: route.trim(),
        targetLanguage: 'zh-CN',
        playbackDeviceId: null,
        resourceId: 'seed-tts-2.0',
        source: 'default_voice',
        speakerId: DEFAULT_TTS_SPEAKER_ID,
      });
    }
  });

  test('routes, languages and voices that cannot be found are named in the error', () => {
    const manager = new VoiceProfileManager();
    const cases = [
      [['  ', 'zh-CN'], 'VOICE_PROFILE_ROUTE_REQUIRED'],
      [[null, 'zh-CN'], 'VOICE_PROFILE_ROUTE_REQUIRED'],
      [[' sideways ', 'zh-CN'], 'VOICE_PROFILE_ROUTE_NOT_FOUND:sideways'],
      [['downlink', 'en-US'], 'VOICE_PROFILE_LANGUAGE_NOT_FOUND:downlink:en-US'],
      [['downlink', 'zh'], 'VOICE_PROFILE_LANGUAGE_NOT_FOUND:downlink:zh'],
    ];
    for (const [args, code] of cases) {
      assert.throws(() => manager.getSpeakerForRoute(...args), failure(code), String(args));
    }
    const noLanguage = table({ default: standardVoice() }, { defaultLanguage: ' ' });
    assert.throws(() => noLanguage.getSpeakerForRoute('uplink'), failure('VOICE_PROFILE_LANGUAGE_REQUIRED'));
  });

  test('a language falls back to its primary subtag, then to the default entry', () => {
    const manager = table({
      zh: standardVoice('spk-zh'),
      'en-GB': standardVoice('spk-gb', 'res-gb'),
      default: standardVoice('spk-any'),
    }, { playbackDeviceId: 'dev-1' });
    const speaker = (language) => manager.getSpeakerForRoute('uplink', language);
    assert.equal(speaker('zh-CN').speakerId, 'spk-zh');
    assert.equal(speaker('zh-TW').speakerId, 'spk-zh');
    assert.deepEqual(
      [speaker('en-GB').speakerId, speaker('en-GB').resourceId, speaker('en-GB').playbackDeviceId],
      ['spk-gb', 'res-gb', 'dev-1'],
    );
    assert.equal(speaker('fr-FR').speakerId, 'spk-any');
    assert.equal(speaker('').targetLanguage, 'en-US');
  });

  test('a cloned voice needs consent, the operator as owner and a ready clone', () => {
    const cases = [
      [{}, { speakerId: 'spk-clone', resourceId: 'clone-resource', source: 'cloned_voice' }],
      [{ clonedVoiceId: null }, { speakerId: 'spk-clone-table' }],
      [{ clonedVoiceId: null, cloned_voice: { speakerId: 'x' } }, { resourceId: 'seed-tts-2.0' }],
      [{ cloneOwnerType: undefined }, { speakerId: 'spk-clone' }],
      [{ clonedVoiceId: '' }, 'VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE'],
      [{ voiceCloneConsentConfirmed: 'true', cloneStatus: 'pending' }, 'VOICE_PROFILE_CLONE_CONSENT_REQUIRED'],
      [{ cloneOwnerType: 'customer', cloneStatus: 'pending' }, 'VOICE_PROFILE_CLONE_POLICY_VIOLATION'],
      [{ cloneStatus: 'Ready' }, 'VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE'],
      [{ clonedVoiceId: null, cloned_voice: null }, 'VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE'],
    ];
    for (const [fields, expected] of cases) {
      const manager = table({ 'en-US': clonedVoice(fields) });
      if (typeof expected === 'string') {
        assert.throws(() => manager.getSpeakerForRoute('uplink', 'en-US'), failure(expected), expected);
      } else {
        const speaker = manager.getSpeakerForRoute('uplink', 'en-US');
        for (const [key, value] of Object.entries(expected)) assert.equal(speaker[key], value, JSON.stringify(fields));
      }
    }
  });

  test('a default voice without a speaker is unavailable; the manager keeps its own copy', () => {
    assert.throws(
      () => table({ 'en-US': standardVoice('  ') }).getSpeakerForRoute('uplink', 'en-US'),
      failure('VOICE_PROFILE_DEFAULT_VOICE_UNAVAILABLE'),
    );
    const config = { routes: { uplink: { defaultLanguage: 'en-US', voices: { 'en-US': standardVoice('before') } } } };
    const manager = new VoiceProfileManager(config);
    config.routes.uplink.voices['en-US'].default_voice.speakerId = 'after';
    assert.equal(manager.getSpeakerForRoute('uplink').speakerId, 'before');
    assert.ok(Object.isFrozen(DEFAULT_VOICE_PROFILE_CONFIG.routes.downlink.voices['zh-CN']));
  });
});
