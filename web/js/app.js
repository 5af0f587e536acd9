// The operator page's application module: the start configurations it hands to the session
// commands, and the clean-up of the subtitle texts it shows.

import {
  AST2_DEFAULT_SPEAKER,
  AST2_RESOURCE_ID,
  ast2EndpointUrl,
  getCustomerHearDeliveryMode,
  resolveAst2Languages,
} from './settings.js';

// ---------------------------------------------------------------------------------------------
// Session start configurations. Pure builders over the effective settings (device routes already
// resolved); every setting is a text and an absent one counts as empty.

function textOf(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return '';
}

function settingOf(settings, group, key) {
  const values = settings?.[group];
  return typeof values === 'object' && values !== null ? textOf(values[key]) : '';
}

export function normalizeTextSetting(value, fallback) {
  const text = textOf(value).trim();
  return text === '' ? fallback : text;
}

const TRUE_WORDS = new Set(['true', '1', 'yes', 'on']);
const FALSE_WORDS = new Set(['false', '0', 'no', 'off']);

export function normalizeBooleanSetting(value, fallback) {
  const word = textOf(value).trim().toLowerCase();
  if (TRUE_WORDS.has(word)) return true;
  if (FALSE_WORDS.has(word)) return false;
  return fallback;
}

const DECIMAL_NUMBER = /^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$/;

// The recognition request leaves a field out when it is sent as null, which is how the service's
// own default (the legacy default here) is asked for.
export function normalizeLegacyAsrNumericSetting(value, legacyDefault) {
  const text = textOf(value).trim();
  if (!DECIMAL_NUMBER.test(text)) return null;
  const number = Number(text);
  if (!Number.isFinite(number) || number <= 0) return null;
  const nearest = Math.floor(number + 0.5);
  return nearest === legacyDefault ? null : nearest;
}

export function normalizeJsonStringSetting(value) {
  const text = textOf(value).trim();
  return text === '' ? null : text;
}

export function buildDownlinkAst2StartConfig(localSettings) {
  const languages = resolveAst2Languages(localSettings?.languages);
  const source = settingOf(localSettings, 'audio', 'customerAudioSource');
  return {
    apiKey: settingOf(localSettings, 'asr', 'apiKey'),
    route: 'downlink',
    sourceLanguage: languages.customerSpeakLanguage,
    targetLanguage: languages.myLanguage,
    inputDeviceId: source,
    loopbackDeviceId: source,
    playbackDeviceId: settingOf(localSettings, 'audio', 'myMonitorDevice'),
    endpoint: ast2EndpointUrl(),
    resourceId: AST2_RESOURCE_ID,
    mode: 's2s',
    speakerId: AST2_DEFAULT_SPEAKER,
    targetAudioFormat: 'pcm',
    targetAudioRate: 24000,
  };
}

// The customer hears speech only in a language the service can speak without a fixed speaker;
// otherwise the operator's side is translated to text and shown as subtitles.
export function buildUplinkAst2StartConfig(localSettings) {
  const languages = resolveAst2Languages(localSettings?.languages);
  const spoken = getCustomerHearDeliveryMode(languages) === 'voice';
  const config = {
    apiKey: settingOf(localSettings, 'asr', 'apiKey'),
    route: 'uplink',
    sourceLanguage: languages.myLanguage,
    targetLanguage: languages.customerLanguage,
    inputDeviceId: settingOf(localSettings, 'audio', 'myMicrophone'),
    loopbackDeviceId: null,
    playbackDeviceId: settingOf(localSettings, 'audio', 'customerOutputChannel'),
    endpoint: ast2EndpointUrl(),
    resourceId: AST2_RESOURCE_ID,
    mode: spoken ? 's2s' : 's2t',
  };
  if (spoken) {
    config.targetAudioFormat = 'pcm';
    config.targetAudioRate = 24000;
  }
  return config;
}

function asrOptions(settings) {
  return {
    sampleRate: 16000,
    channels: 1,
    audioFormat: 'pcm_s16le',
    showUtterances: normalizeBooleanSetting(settingOf(settings, 'asr', 'showUtterances'), true),
    resultType: normalizeTextSetting(settingOf(settings, 'asr', 'resultType'), 'single'),
    endWindowSize: normalizeLegacyAsrNumericSetting(
      settingOf(settings, 'asr', 'endWindowSize'),
      800,
    ),
    forceToSpeechTime: normalizeLegacyAsrNumericSetting(
      settingOf(settings, 'asr', 'forceToSpeechTime'),
      300,
    ),
    enableNonstream: normalizeBooleanSetting(settingOf(settings, 'asr', 'enableNonstream'), true),
    volcanoAsrParameters: normalizeJsonStringSetting(
      settingOf(settings, 'asr', 'volcanoAsrParameters'),
    ),
  };
}

export function buildDownlinkAsrStartConfig(localSettings) {
  return {
    apiKey: settingOf(localSettings, 'asr', 'apiKey'),
    route: 'downlink',
    sourceLanguage: 'en-US',
    inputDeviceId: null,
    loopbackDeviceId: settingOf(localSettings, 'audio', 'customerAudioSource'),
    ...asrOptions(localSettings),
  };
}

export function buildUplinkAsrStartConfig(localSettings) {
  return {
    apiKey: settingOf(localSettings, 'asr', 'apiKey'),
    route: 'uplink',
    sourceLanguage: 'zh-CN',
    inputDeviceId: settingOf(localSettings, 'audio', 'myMicrophone'),
    loopbackDeviceId: null,
    ...asrOptions(localSettings),
  };
}

// ---------------------------------------------------------------------------------------------
// Subtitle text cleaning. The service's subtitles often repeat themselves (a sentence said twice,
// a text whose second half mirrors its first, a restarted phrase, a repeated clause); of two
// near-equal pieces the longer is kept. Lengths count UTF-16 code units, so a Chinese character
// counts as one.

const TRAILING_COMPARE_PUNCTUATION = /[.!?,;:。！？]+$/;
const COMPARE_KEY_REMOVED = /[\s,.!?;:，。！？；：、]/g;
const SENTENCE_PIECE = /[^。！？!?]+[。！？!?]?/g;
const NEAR_DUPLICATE_RATIO = 0.82;
const MIRROR_RATIO = 0.9;

export function normalizePreviewText(text) {
  if (text === undefined || text === null) return '';
  return String(text).trim().replace(/\s+/g, ' ');
}

export function normalizeSubtitleCompareText(text) {
  return normalizePreviewText(text).toLowerCase().replace(TRAILING_COMPARE_PUNCTUATION, '').trim();
}

export function normalizeSubtitleCompareKey(text) {
  return normalizePreviewText(text).toLowerCase().replace(COMPARE_KEY_REMOVED, '');
}

function equalOrPrefix(left, right) {
  if (left === '' || right === '') return false;
  return left === right || left.startsWith(right) || right.startsWith(left);
}

export function subtitleTextsMostlyOverlap(left, right) {
  return equalOrPrefix(normalizeSubtitleCompareKey(left), normalizeSubtitleCompareKey(right));
}

export function textsMostlyOverlap(left, right) {
  return equalOrPrefix(normalizeSubtitleCompareText(left), normalizeSubtitleCompareText(right));
}

export function levenshteinDistance(left, right) {
  const a = String(left);
  const b = String(right);
  if (a === b) return 0;
  let previous = Array.from({ length: b.length + 1 }, (_, index) => index);
  for (let i = 1; i <= a.length; i += 1) {
    const current = [i];
    for (let j = 1; j <= b.length; j += 1) {
      const substitution = previous[j - 1] + (a[i - 1] === b[j - 1] ? 0 : 1);
      current.push(Math.min(previous[j] + 1, current[j - 1] + 1, substitution));
    }
    previous = current;
  }
  return previous[b.length];
}

export function sentenceSimilarityRatio(left, right) {
  const a = normalizeSubtitleCompareText(left);
  const b = normalizeSubtitleCompareText(right);
  if (a === '' || b === '') return 0;
  if (a === b) return 1;
  const longer = Math.max(a.length, b.length);
  if (a.startsWith(b) || b.startsWith(a)) return Math.min(a.length, b.length) / longer;
  return 1 - levenshteinDistance(a, b) / longer;
}

export function sentencesAreNearDuplicate(left, right) {
  return (
    subtitleTextsMostlyOverlap(left, right) ||
    textsMostlyOverlap(left, right) ||
    sentenceSimilarityRatio(left, right) >= NEAR_DUPLICATE_RATIO
  );
}

export function pickPreferredSentence(first, second) {
  if (!first) return second;
  if (!second) return first;
  return second.length >= first.length ? second : first;
}

export function splitDisplaySentences(text) {
  const display = normalizePreviewText(text);
  if (display === '') return [];
  const pieces = (display.match(SENTENCE_PIECE) ?? [])
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
  return pieces.length > 0 ? pieces : [display];
}

// A text whose second half repeats its first: returns the preferred half, or null when the text
// shows no such mirror.
export function dedupeMirroredHalves(text) {
  if (text.length < 12 || !/\s/.test(text)) return null;
  const compare = normalizeSubtitleCompareText(text);
  const length = compare.length;
  const middle = Math.floor(length / 2);
  for (let split = Math.max(4, middle - 4); split <= Math.min(length - 4, middle + 4); split += 1) {
    const ratio = sentenceSimilarityRatio(compare.slice(0, split), compare.slice(split));
    if (ratio >= MIRROR_RATIO) {
      const cut = Math.ceil(text.length / 2);
      return pickPreferredSentence(text.slice(0, cut).trim(), text.slice(cut).trim());
    }
  }
  return null;
}

export function dedupeRepeatedSentences(text) {
  const sentences = splitDisplaySentences(text);
  if (sentences.length < 2) return text;
  const kept = [];
  let merged = false;
  for (const sentence of sentences) {
    const last = kept.length - 1;
    if (last >= 0 && sentencesAreNearDuplicate(kept[last], sentence)) {
      kept[last] = pickPreferredSentence(kept[last], sentence);
      merged = true;
      continue;
    }
    const earlier = kept.findIndex((candidate) => sentencesAreNearDuplicate(candidate, sentence));
    if (earlier >= 0) {
      kept[earlier] = pickPreferredSentence(kept[earlier], sentence);
      merged = true;
      continue;
    }
    kept.push(sentence);
  }
  return merged ? kept.join('') : text;
}

// A text whose first one to five words recur later is cut to begin at their first recurrence,
// the shortest anchor first. Returns null when no anchor recurs.
export function dedupeByRepeatedAnchor(text) {
  const words = text.split(/\s+/).filter((word) => word !== '');
  if (words.length < 6) return null;
  for (let size = 1; size <= 5; size += 1) {
    if (words.length <= 2 * size) continue;
    const anchor = normalizeSubtitleCompareKey(words.slice(0, size).join(' '));
    if (anchor === '') continue;
    for (let start = size; start <= words.length - size; start += 1) {
      const candidate = normalizeSubtitleCompareKey(words.slice(start, start + size).join(' '));
      if (candidate !== anchor) continue;
      const rest = words.slice(start).join(' ').trim();
      if (rest !== '') return rest;
    }
  }
  return null;
}

export function dedupeRepeatedClauses(text) {
  const joiner = text.includes('，') ? '，' : ', ';
  const clauses = text
    .split(/[，,]/)
    .map((clause) => clause.trim())
    .filter((clause) => clause !== '');
  if (clauses.length < 2) return text;
  const kept = [];
  for (const clause of clauses) {
    // The earlier clause always stays, even when the later one is longer.
    if (!kept.some((earlier) => subtitleTextsMostlyOverlap(earlier, clause))) kept.push(clause);
  }
  return kept.length === clauses.length ? text : kept.join(joiner);
}

export function sanitizeAst2DisplayText(text) {
  const display = normalizePreviewText(text);
  if (display === '') return '';
  const unmirrored = dedupeMirroredHalves(display) ?? display;
  const sentences = dedupeRepeatedSentences(unmirrored);
  const anchored = dedupeByRepeatedAnchor(sentences);
  if (anchored !== null) return dedupeRepeatedSentences(anchored);
  return dedupeRepeatedSentences(dedupeRepeatedClauses(sentences));
}
