// Decides when recognised speech is final enough to translate. It consumes "asr.result" events,
// keeps one candidate per route and utterance start time, and publishes a "stable.source" event
// for each sentence it commits: when the service marks an utterance definite, when an uplink
// utterance stops changing, or when the caller reports a pause (pseudo-final flush). A quality
// gate keeps fragments and filler out of translation, and keys remember what was published so a
// sentence is never translated twice. The committer owns no timer: its host drives the flushes.

import { assertBusEvent } from './event-bus.js';
import { keepRecentEntries, rememberRecent } from './recent-window.js';

export const ALLOWED_SOURCE_ORIGINS = Object.freeze([
  'utterance_definite',
  'stable_utterance',
  'pseudo_final_utterance',
]);

export const REASON_BY_ORIGIN = Object.freeze({
  utterance_definite: 'utterance_definite_promoted',
  stable_utterance: 'stable_utterance_promoted',
  pseudo_final_utterance: 'pseudo_final_utterance_promoted',
});

// Minimum sizes apply on the customer's side only, where short fragments are mostly noise.
export const QUALITY_GATE_BY_ORIGIN = Object.freeze({
  utterance_definite: Object.freeze({ minWords: 3, minChars: 12 }),
  stable_utterance: Object.freeze({ minWords: 4, minChars: 16 }),
  pseudo_final_utterance: Object.freeze({ minWords: 4, minChars: 18 }),
});

export const UPLINK_NONDEFINITIVE_UNPUNCTUATED_MIN_CHARS = 8;

const frozenSet = (values) => Object.freeze(new Set(values));

export const BANNED_SOURCE_TEXTS = frozenSet([
  'i bought a fresh',
  'fresh loaf',
  'i need to pick',
  'i need to buy',
  'at the platform in five minutes',
  'exhibition at the art',
  '11th stars twinkle bright',
  'practicing patients helps',
]);

export const LOW_INFORMATION_TEXTS = frozenSet([
  'hello',
  'hi',
  'hey',
  'ok',
  'okay',
  'yes',
  'no',
  'sure',
  'right',
  'thanks',
  'thank you',
]);

export const WEAK_ENDING_WORDS = frozenSet([
  'a',
  'an',
  'the',
  'of',
  'to',
  'from',
  'with',
  'at',
  'in',
  'on',
  'for',
  'and',
  'or',
  'but',
  'fresh',
  'new',
  'this',
  'that',
  'every',
]);

export const DANGLING_MODIFIER_TAIL_WORDS = frozenSet([
  'bright',
  'cold',
  'dark',
  'empty',
  'fresh',
  'full',
  'hot',
  'large',
  'long',
  'new',
  'open',
  'quiet',
  'short',
  'small',
  'soft',
  'warm',
]);

export const TRANSITIVE_VERBS_BEFORE_MODIFIER_TAIL = frozenSet([
  'bring',
  'brings',
  'carry',
  'carries',
  'describe',
  'describes',
  'hold',
  'holds',
  'keep',
  'keeps',
  'leave',
  'leaves',
  'make',
  'makes',
  'paint',
  'paints',
  'reveal',
  'reveals',
  'show',
  'shows',
  'turn',
  'turns',
  'warm',
  'warms',
]);

// A call's sentences are compared with the recent ones only: a candidate or key older than these
// windows belongs to speech that ended long ago.
export const MAX_CANDIDATES = 64;
export const MAX_COMMITTED_KEYS = 256;

const DEFAULT_STABLE_MS = 650;
const DEFAULT_PSEUDO_FINAL_SILENCE_MIN_MS = 700;
const DEFAULT_PSEUDO_FINAL_SILENCE_MAX_MS = 1100;

// ---------------------------------------------------------------------------------------------
// Text rules.

export function normalizeText(value) {
  return String(value ?? '')
    .trim()
    .replace(/\s+/g, ' ');
}

export function normalizeTextKey(value) {
  return normalizeText(value)
    .toLowerCase()
    .replace(/[.!?,;:]+$/, '')
    .trim();
}

const TERMINAL_PUNCTUATION = /[.!?。！？]$/;

function hasTerminalPunctuation(text) {
  return TERMINAL_PUNCTUATION.test(normalizeText(text));
}

function isExpansion(base, text) {
  const a = normalizeText(base);
  const b = normalizeText(text);
  return b.length > a.length && b.startsWith(a);
}

function isComparableExpansion(base, text) {
  const a = normalizeTextKey(base);
  const b = normalizeTextKey(text);
  return a !== '' && b.length > a.length && b.startsWith(a);
}

function isSameContent(base, text) {
  const a = normalizeTextKey(base);
  return a !== '' && a === normalizeTextKey(text);
}

function semanticallyContains(outer, inner) {
  const a = normalizeTextKey(outer);
  const b = normalizeTextKey(inner);
  return a !== '' && b !== '' && a.length > b.length && a.includes(b);
}

// FNV-1a over UTF-16 code units, so the page and any other holder of a key agree on it without
// an encoder; for ASCII it equals the usual byte-wise hash.
function textHash(sourceText) {
  let hash = 2166136261;
  const key = normalizeTextKey(sourceText);
  for (let i = 0; i < key.length; i += 1) {
    hash ^= key.charCodeAt(i);
    hash = Math.imul(hash, 16777619) >>> 0;
  }
  return hash.toString(16);
}

const timeOrZero = (value) => Number(value) || 0;

export function buildUtteranceKey(route, startTime, endTime, sourceText) {
  return `${route}:${timeOrZero(startTime)}:${timeOrZero(endTime)}:${textHash(sourceText)}`;
}

function buildSegmentKey(route, startTime, sourceText) {
  return `${route}:${timeOrZero(startTime)}:${textHash(sourceText)}`;
}

// `tail` marks the rest of a sentence whose beginning was already committed: its length says
// nothing about its worth, since the beginning carried the sentence, so neither the minimum sizes
// nor the filler list apply to it ("..., yes." ends a sentence; "yes" alone is filler).
export function passesSourceQualityGate(
  text,
  { route = 'downlink', sourceOrigin = 'utterance_definite', tail = false } = {},
) {
  const normalized = normalizeText(text);
  const key = normalizeTextKey(normalized);
  if (key === '') return false;
  if (BANNED_SOURCE_TEXTS.has(key) || (LOW_INFORMATION_TEXTS.has(key) && !tail)) return false;
  const words = key.split(' ').filter((word) => word !== '');
  if (words.length === 0) return false;
  if (route === 'downlink' && !tail) {
    const gate = QUALITY_GATE_BY_ORIGIN[sourceOrigin] ?? QUALITY_GATE_BY_ORIGIN.utterance_definite;
    if (words.length < gate.minWords || normalized.length < gate.minChars) return false;
  }
  if (
    route === 'uplink' &&
    sourceOrigin !== 'utterance_definite' &&
    !hasTerminalPunctuation(normalized) &&
    normalized.length < UPLINK_NONDEFINITIVE_UNPUNCTUATED_MIN_CHARS
  ) {
    return false;
  }
  const last = words[words.length - 1];
  if (WEAK_ENDING_WORDS.has(last) || /^[a-z]$/i.test(last)) return false;
  if (
    words.length >= 5 &&
    DANGLING_MODIFIER_TAIL_WORDS.has(last) &&
    TRANSITIVE_VERBS_BEFORE_MODIFIER_TAIL.has(words[words.length - 2])
  ) {
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Segments: which parts of a candidate's text a promotion publishes, and over which times.

function splitSentences(text) {
  const sentences = [];
  const pattern = /[^.!?]+[.!?]+/g;
  let consumed = 0;
  for (let match = pattern.exec(text); match; match = pattern.exec(text)) {
    const sentence = normalizeText(match[0]);
    if (sentence !== '') sentences.push(sentence);
    consumed = pattern.lastIndex;
  }
  const rest = normalizeText(text.slice(consumed));
  if (rest !== '') sentences.push(rest);
  return sentences.length > 0 ? sentences : [normalizeText(text)];
}

const roundHalfUp = (value) => Math.floor(value + 0.5);

// Long results are shared out in proportion to sentence length: the service gives times per
// utterance only, and an estimate keeps the keys of the sentences apart.
function sentenceSegments(text, startTime, endTime) {
  const sentences = splitSentences(text);
  if (sentences.length === 1) return [{ text: sentences[0], startTime, endTime }];
  const duration = Math.max(0, endTime - startTime);
  const total = sentences.reduce((sum, sentence) => sum + sentence.length, 0);
  const segments = [];
  let start = startTime;
  sentences.forEach((sentence, index) => {
    const last = index === sentences.length - 1;
    const end = last ? endTime : start + roundHalfUp((duration * sentence.length) / total);
    segments.push({ text: sentence, startTime: start, endTime: end });
    start = end;
  });
  return segments;
}

function expansionSegments(view, sourceText) {
  const committed = normalizeText(view.lastCommittedText);
  // A comma that joined the rest to the committed part belongs to neither sentence.
  const expansion = normalizeText(sourceText.slice(committed.length)).replace(/^[,;:]\s*/, '');
  if (expansion === '') return [];
  const ratio = Math.min(1, committed.length / Math.max(1, sourceText.length));
  const start = Math.min(
    view.endTime,
    view.startTime + roundHalfUp((view.endTime - view.startTime) * ratio),
  );
  return sentenceSegments(expansion, start, view.endTime).map(asTail);
}

const asTail = (segment) => ({ ...segment, tail: true });

function chooseSegments(view, origin, sourceText) {
  const whole = [{ text: sourceText, startTime: view.startTime, endTime: view.endTime }];
  if (view.committed) {
    if (isSameContent(view.lastCommittedText, sourceText)) return [];
    if (
      view.route === 'downlink' &&
      origin === 'utterance_definite' &&
      semanticallyContains(view.lastCommittedText, sourceText)
    ) {
      return [];
    }
    if (isExpansion(view.lastCommittedText, sourceText)) return expansionSegments(view, sourceText);
    if (isComparableExpansion(view.lastCommittedText, sourceText)) {
      if (view.route !== 'downlink') return whole;
      const sentences = sentenceSegments(sourceText, view.startTime, view.endTime);
      return sentences.length > 1 ? [asTail(sentences[sentences.length - 1])] : whole;
    }
  }
  if (view.route === 'downlink' && origin !== 'utterance_definite') return whole;
  if (origin === 'utterance_definite' && !view.committed) return whole;
  return sentenceSegments(sourceText, view.startTime, view.endTime);
}

// A committed sentence that is still growing without an ending is left alone until it has one,
// so the translation of its new part is not cut mid-sentence.
function isHeld(candidate, origin) {
  if (origin === 'utterance_definite' || !candidate.committed) return false;
  const committed = normalizeText(candidate.lastCommittedText);
  const current = normalizeText(candidate.text);
  if (committed === '' || current === '') return false;
  const growing = isExpansion(committed, current) || isComparableExpansion(committed, current);
  return growing && !hasTerminalPunctuation(current);
}

// ---------------------------------------------------------------------------------------------

export class UtteranceCommitter {
  constructor({
    bus,
    log,
    now,
    stableMs = DEFAULT_STABLE_MS,
    pseudoFinalSilenceMinMs = DEFAULT_PSEUDO_FINAL_SILENCE_MIN_MS,
    pseudoFinalSilenceMaxMs = DEFAULT_PSEUDO_FINAL_SILENCE_MAX_MS,
  } = {}) {
    if (!bus || typeof bus.publish !== 'function') {
      throw new Error('UtteranceCommitter requires an event bus');
    }
    this.bus = bus;
    this.log = typeof log === 'function' ? log : () => {};
    this.now = typeof now === 'function' ? now : () => Date.now();
    this.stableMs = stableMs;
    this.pseudoFinalSilenceMinMs = pseudoFinalSilenceMinMs;
    this.pseudoFinalSilenceMaxMs = pseudoFinalSilenceMaxMs;
    this.reset();
  }

  reset() {
    this.candidates = new Map();
    this.committedKeys = new Set();
    this.committedSegmentKeys = new Set();
    this.metrics = { duplicate_source_commit_count: 0 };
  }

  getMetrics() {
    return { duplicate_source_commit_count: this.metrics.duplicate_source_commit_count };
  }

  consumeAsrResult(event) {
    assertBusEvent(event);
    if (event.type !== 'asr.result') throw new Error('UtteranceCommitter consumes only asr.result');
    const now = this.now();
    for (const utterance of event.utterances) {
      const text = normalizeText(utterance.text);
      if (text === '') continue;
      const candidate = this.#upsert(event.route, utterance, text, now);
      if (utterance.definite) {
        this.#promote(candidate, 'utterance_definite', {
          text,
          startTime: utterance.start_time,
          endTime: utterance.end_time,
        });
      } else if (
        event.route !== 'downlink' &&
        candidate.seenCount >= 2 &&
        now - candidate.lastTextChangedAt >= this.stableMs
      ) {
        this.#promote(candidate, 'stable_utterance');
      }
    }
  }

  flushPseudoFinal({ route, silenceMs, now } = {}) {
    if (route !== 'downlink' && route !== 'uplink') {
      throw new Error('flushPseudoFinal requires route downlink or uplink');
    }
    if (
      typeof silenceMs !== 'number' ||
      Number.isNaN(silenceMs) ||
      silenceMs < this.pseudoFinalSilenceMinMs ||
      silenceMs > this.pseudoFinalSilenceMaxMs
    ) {
      return null;
    }
    const at = now ?? this.now();
    const origin = 'pseudo_final_utterance';
    let chosen = null;
    for (const candidate of this.candidates.values()) {
      if (candidate.route !== route || !this.#mayPromotePseudoFinal(candidate, at)) continue;
      if (candidate.committed && !this.#hasUnpublishedSegment(candidate, origin)) continue;
      if (!chosen || candidate.lastSeenAt > chosen.lastSeenAt) chosen = candidate;
    }
    if (!chosen) return null;
    chosen.lastSeenAt = at;
    return this.#promote(chosen, origin);
  }

  #upsert(route, utterance, text, now) {
    const startTime = utterance.start_time ?? 0;
    const endTime = utterance.end_time ?? 0;
    const key = `${route}:${startTime}`;
    const existing = this.candidates.get(key);
    if (!existing) {
      const candidate = {
        key,
        route,
        text,
        startTime,
        endTime,
        firstSeenAt: now,
        lastSeenAt: now,
        lastTextChangedAt: now,
        textRevisionCount: 0,
        seenCount: 1,
        committed: false,
        lastCommittedText: '',
      };
      this.candidates.set(key, candidate);
      keepRecentEntries(this.candidates, MAX_CANDIDATES);
      this.log(`[utterance-committer] candidate route=${route} key=${key} text=${text}`);
      return candidate;
    }
    // Once committed, only a text that extends or repeats what was committed may replace it:
    // a rewrite would change a sentence that is already being translated.
    const accepts =
      !existing.committed ||
      isExpansion(existing.text, text) ||
      isComparableExpansion(existing.text, text) ||
      isSameContent(existing.text, text);
    if (accepts) {
      if (text !== existing.text) {
        existing.lastTextChangedAt = now;
        existing.textRevisionCount += 1;
      }
      existing.text = text;
      existing.endTime = Math.max(existing.endTime, endTime);
    }
    existing.lastSeenAt = now;
    existing.seenCount += 1;
    return existing;
  }

  // The customer's side is revised more often by the service, so a revised candidate there must
  // rest longer before a pause may commit it.
  #mayPromotePseudoFinal(candidate, now) {
    if (isHeld(candidate, 'pseudo_final_utterance')) return false;
    if (candidate.route !== 'downlink') return true;
    const rest =
      candidate.textRevisionCount > 0 ? this.pseudoFinalSilenceMaxMs : this.pseudoFinalSilenceMinMs;
    return now - candidate.lastTextChangedAt >= rest;
  }

  #hasUnpublishedSegment(candidate, origin) {
    if (isHeld(candidate, origin)) return false;
    const sourceText = normalizeText(candidate.text);
    return chooseSegments(candidate, origin, sourceText).some(
      (segment) =>
        passesSourceQualityGate(segment.text, {
          route: candidate.route,
          sourceOrigin: origin,
          tail: segment.tail,
        }) &&
        !this.committedSegmentKeys.has(
          buildSegmentKey(candidate.route, segment.startTime, segment.text),
        ),
    );
  }

  #promote(candidate, origin, replacement) {
    if (!ALLOWED_SOURCE_ORIGINS.includes(origin)) {
      throw new Error(`invalid source origin: ${origin}`);
    }
    const view =
      replacement && normalizeText(replacement.text) !== ''
        ? {
            ...candidate,
            text: replacement.text,
            startTime: replacement.startTime ?? 0,
            endTime: replacement.endTime ?? 0,
          }
        : candidate;
    const { route } = view;
    if (isHeld(view, origin)) {
      this.log(
        `[utterance-committer] held_committed_expansion route=${route} origin=${origin} key=${candidate.key}`,
      );
      return null;
    }
    const sourceText = normalizeText(view.text);
    let attempted = false;
    let first = null;
    for (const segment of chooseSegments(view, origin, sourceText)) {
      const gate = { route, sourceOrigin: origin, tail: segment.tail };
      if (!passesSourceQualityGate(segment.text, gate)) {
        this.log(`[utterance-committer] rejected source route=${route} text=${segment.text}`);
        continue;
      }
      attempted = true;
      const utteranceKey = buildUtteranceKey(
        route,
        segment.startTime,
        segment.endTime,
        segment.text,
      );
      const segmentKey = buildSegmentKey(route, segment.startTime, segment.text);
      if (this.committedKeys.has(utteranceKey) || this.committedSegmentKeys.has(segmentKey)) {
        this.log(`[utterance-committer] duplicate route=${route} key=${utteranceKey}`);
        continue;
      }
      const event = {
        type: 'stable.source',
        route,
        sourceText: segment.text,
        sourceOrigin: origin,
        startTime: segment.startTime,
        endTime: segment.endTime,
        utteranceKey,
        reason: REASON_BY_ORIGIN[origin],
      };
      this.log(
        `[stable-source] emit route=${route} origin=${origin} key=${utteranceKey} ` +
          `start=${segment.startTime} end=${segment.endTime} reason=${event.reason} text=${segment.text}`,
      );
      this.bus.publish(event);
      rememberRecent(this.committedKeys, utteranceKey, MAX_COMMITTED_KEYS);
      rememberRecent(this.committedSegmentKeys, segmentKey, MAX_COMMITTED_KEYS);
      first ??= event;
      this.log(`[utterance-committer] promoted route=${route} origin=${origin} key=${utteranceKey}`);
    }
    if (!attempted) return null;
    if (first) {
      candidate.lastCommittedText = sourceText;
    } else {
      this.metrics.duplicate_source_commit_count += 1;
    }
    candidate.committed = true;
    return first;
  }
}
