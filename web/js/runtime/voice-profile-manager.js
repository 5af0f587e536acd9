// The page's voice constants and the resolver that picks the speaker for a route and a language
// from a per-route, per-language voice table. A cloned voice is only ever used with the
// operator's own consent, for a voice the operator owns, once the clone is ready.

export const DOUBAO_TTS_RESOURCE_ID = 'seed-tts-2.0';
export const DEFAULT_TTS_SPEAKER_ID = 'zh_female_vv_uranus_bigtts';

function defaultRouteEntry() {
  return {
    defaultLanguage: 'zh-CN',
    playbackDeviceId: null,
    voices: {
      'zh-CN': {
        selectedVoice: 'default_voice',
        default_voice: { speakerId: DEFAULT_TTS_SPEAKER_ID, resourceId: DOUBAO_TTS_RESOURCE_ID },
        cloned_voice: null,
        cloneStatus: 'unavailable',
        voiceCloneConsentConfirmed: false,
        clonedVoiceId: null,
      },
    },
  };
}

function deepFreeze(value) {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner);
    Object.freeze(value);
  }
  return value;
}

export const DEFAULT_VOICE_PROFILE_CONFIG = deepFreeze({
  routes: { downlink: defaultRouteEntry(), uplink: defaultRouteEntry() },
});

function isObject(value) {
  return typeof value === 'object' && value !== null;
}

function nonBlankText(value) {
  return typeof value === 'string' && value.trim() !== '';
}

function own(record, key) {
  return isObject(record) && Object.hasOwn(record, key) ? record[key] : undefined;
}

function fail(code) {
  return new Error(code);
}

export class VoiceProfileManager {
  #config;

  constructor(config = DEFAULT_VOICE_PROFILE_CONFIG) {
    // A private copy: the caller may go on changing its own table.
    this.#config = structuredClone(isObject(config) ? config : DEFAULT_VOICE_PROFILE_CONFIG);
  }

  getSpeakerForRoute(route, targetLanguage) {
    if (!nonBlankText(route)) throw fail('VOICE_PROFILE_ROUTE_REQUIRED');
    const routeName = route.trim();
    const entry = own(own(this.#config, 'routes'), routeName);
    if (!isObject(entry)) throw fail(`VOICE_PROFILE_ROUTE_NOT_FOUND:${routeName}`);

    let language;
    if (nonBlankText(targetLanguage)) language = targetLanguage.trim();
    else if (nonBlankText(entry.defaultLanguage)) language = entry.defaultLanguage.trim();
    else throw fail('VOICE_PROFILE_LANGUAGE_REQUIRED');

    const voices = own(entry, 'voices');
    const primary = language.split('-')[0];
    const voice = [language, primary, 'default']
      .map((key) => own(voices, key))
      .find((candidate) => isObject(candidate));
    if (!voice) throw fail(`VOICE_PROFILE_LANGUAGE_NOT_FOUND:${routeName}:${language}`);

    const playbackDeviceId = entry.playbackDeviceId ?? null;
    const resolved = (source, speakerId, resourceId) => ({
      route: routeName,
      targetLanguage: language,
      playbackDeviceId,
      resourceId: resourceId ?? DOUBAO_TTS_RESOURCE_ID,
      source,
      speakerId,
    });

    if (voice.selectedVoice === 'cloned_voice') {
      if (voice.voiceCloneConsentConfirmed !== true) {
        throw fail('VOICE_PROFILE_CLONE_CONSENT_REQUIRED');
      }
      if (voice.cloneOwnerType != null && voice.cloneOwnerType !== 'self') {
        throw fail('VOICE_PROFILE_CLONE_POLICY_VIOLATION');
      }
      if (voice.cloneStatus !== 'ready') throw fail('VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE');
      const cloned = isObject(voice.cloned_voice) ? voice.cloned_voice : null;
      const speakerId = voice.clonedVoiceId ?? cloned?.speakerId;
      if (!nonBlankText(speakerId)) throw fail('VOICE_PROFILE_CLONED_VOICE_UNAVAILABLE');
      return resolved('cloned_voice', speakerId, cloned?.resourceId);
    }

    const standard = isObject(voice.default_voice) ? voice.default_voice : null;
    if (!nonBlankText(standard?.speakerId)) throw fail('VOICE_PROFILE_DEFAULT_VOICE_UNAVAILABLE');
    return resolved('default_voice', standard.speakerId, standard.resourceId);
  }
}
