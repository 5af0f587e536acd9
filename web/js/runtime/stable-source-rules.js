// Decisions about committed source sentences: whether one waits in the pending buffer and for how
// long, whether a newer one merges with it or replaces it, whether one repeats, extends or
// continues a sentence already translated or in flight, and how a translated one is kept as
// history. Tuned for English on "downlink" (the customer, cut into short sentences by the
// recognition service) and lighter on "uplink". Every function is pure.

import { buildUtteranceKey } from './utterance-committer.js';
import {
  containsWholeStableSource,
  countSourceWords,
  findStableSourceWordOverlap,
  hasIncompleteTail,
  hasMultipleTerminalPunctuation,
  hasTerminalPunctuation,
  isUnsafeIncompleteTail,
  joinSourceText,
  normalizeComparableText,
  normalizeText,
  preferExpandedSourceText,
  preferSourceOrigin,
  sourceOriginStrength,
  splitStableHistorySentences,
} from './stable-source-text.js';

export const DEFAULT_STABLE_SOURCE_FLUSH_MS = 280;
export const MAX_STABLE_SOURCE_FLUSH_MS = 2000;
export const DOWNLINK_UNPUNCTUATED_FLUSH_MS = 420;
export const DOWNLINK_SHORT_TRAILING_SENTENCE_FLUSH_MS = 900;
export const UPLINK_PSEUDO_FINAL_FLUSH_MS = 520;
export const SHORT_UNPUNCTUATED_WORD_LIMIT = 8;
export const SHORT_DERIVED_SUFFIX_WORD_LIMIT = 8;
export const SHORT_PUNCTUATED_DOWNLINK_WORD_LIMIT = 8;
export const SHORT_PUNCTUATED_DOWNLINK_CHAR_LIMIT = 48;
export const SHORT_DEFINITE_DOWNLINK_WORD_LIMIT = 12;
export const SHORT_DEFINITE_DOWNLINK_CHAR_LIMIT = 96;
export const STABLE_SOURCE_MERGE_GAP_MS = 650;
export const STABLE_SOURCE_MERGE_OVERLAP_MS = 100;
export const STABLE_SOURCE_LINEAGE_GAP_MS = 1200;
export const STABLE_SOURCE_EXPANSION_START_DELTA_MS = 900;
export const STABLE_SOURCE_OVERLAP_MERGE_MIN_WORDS = 3;

const textOf = (source) => normalizeText(source?.sourceText);
const timeOf = (value) => Number(value) || 0;

// ---------------------------------------------------------------------------------------------
// Hold rules of "downlink".

// R1: a short definite single sentence with a final mark.
export function shouldBufferDownlinkDefiniteSentence(source, text = textOf(source)) {
  if (normalizeText(source?.sourceOrigin) !== 'utterance_definite') return false;
  if (!hasTerminalPunctuation(text)) return false;
  if (splitStableHistorySentences(text, 0, 0).length !== 1) return false;
  const words = countSourceWords(text);
  return (
    words >= 1 &&
    words <= SHORT_DEFINITE_DOWNLINK_WORD_LIMIT &&
    text.length <= SHORT_DEFINITE_DOWNLINK_CHAR_LIMIT
  );
}

// R2: what is left after a translated prefix was cut off, while it is short or unfinished.
export function shouldBufferDerivedDownlinkSuffix(source, text = textOf(source)) {
  if (!source?.derivedFromCommittedPrefix) return false;
  if (hasIncompleteTail(text) || isUnsafeIncompleteTail(text)) return true;
  const words = countSourceWords(text);
  return words >= 1 && words <= SHORT_DERIVED_SUFFIX_WORD_LIMIT;
}

// R3: a stable or pseudo-final text without a final mark.
export function isBufferedDownlinkSource(source, text = textOf(source)) {
  const origin = normalizeText(source?.sourceOrigin);
  return (
    !hasTerminalPunctuation(text) &&
    (origin === 'pseudo_final_utterance' || origin === 'stable_utterance')
  );
}

// R5: the last of several sentences is short or unfinished.
export function shouldBufferShortTrailingDownlinkSentence(text) {
  const pieces = splitStableHistorySentences(text, 0, 0);
  if (pieces.length < 2) return false;
  const last = pieces[pieces.length - 1].text;
  if (hasIncompleteTail(last) || isUnsafeIncompleteTail(last)) return true;
  return (
    countSourceWords(last) <= SHORT_PUNCTUATED_DOWNLINK_WORD_LIMIT &&
    last.length <= SHORT_PUNCTUATED_DOWNLINK_CHAR_LIMIT
  );
}

// R4: short or unfinished, whatever the origin.
export function shouldBufferShortDownlinkSource(source, text = textOf(source)) {
  if (hasIncompleteTail(text)) return true;
  if (shouldBufferShortTrailingDownlinkSentence(text)) return true;
  const words = countSourceWords(text);
  if (!hasTerminalPunctuation(text)) return words <= SHORT_UNPUNCTUATED_WORD_LIMIT;
  return (
    words <= SHORT_PUNCTUATED_DOWNLINK_WORD_LIMIT &&
    text.length <= SHORT_PUNCTUATED_DOWNLINK_CHAR_LIMIT
  );
}

export function shouldBufferStableSource(source) {
  const text = textOf(source);
  if (!text) return false;
  if (source.route === 'uplink') {
    return (
      normalizeText(source.sourceOrigin) === 'pseudo_final_utterance' &&
      !hasTerminalPunctuation(text)
    );
  }
  if (source.route !== 'downlink') return false;
  return (
    shouldBufferDownlinkDefiniteSentence(source, text) ||
    shouldBufferDerivedDownlinkSuffix(source, text) ||
    isBufferedDownlinkSource(source, text) ||
    shouldBufferShortDownlinkSource(source, text)
  );
}

export function isBufferedDownlinkMergeCandidate(source) {
  const text = textOf(source);
  if (source?.route !== 'downlink' || !text) return false;
  return (
    shouldBufferDownlinkDefiniteSentence(source, text) ||
    isBufferedDownlinkSource(source, text) ||
    shouldBufferShortDownlinkSource(source, text) ||
    shouldBufferDerivedDownlinkSuffix(source, text)
  );
}

export function clampStableSourceFlushMs(value) {
  if (typeof value !== 'number' || !Number.isFinite(value)) return DEFAULT_STABLE_SOURCE_FLUSH_MS;
  return Math.min(MAX_STABLE_SOURCE_FLUSH_MS, Math.max(0, value));
}

export function resolveStableSourceFlushMs(source, base) {
  const delay = clampStableSourceFlushMs(base);
  const text = textOf(source);
  const origin = normalizeText(source?.sourceOrigin);
  const atLeast = (floor) => Math.max(delay, floor);
  if (shouldBufferDownlinkDefiniteSentence(source, text)) {
    return atLeast(DOWNLINK_UNPUNCTUATED_FLUSH_MS);
  }
  if (shouldBufferDerivedDownlinkSuffix(source, text)) return atLeast(DOWNLINK_UNPUNCTUATED_FLUSH_MS);
  if (shouldBufferShortTrailingDownlinkSentence(text)) {
    return atLeast(DOWNLINK_SHORT_TRAILING_SENTENCE_FLUSH_MS);
  }
  if (
    source?.route === 'uplink' &&
    origin === 'pseudo_final_utterance' &&
    text &&
    !hasTerminalPunctuation(text)
  ) {
    return atLeast(UPLINK_PSEUDO_FINAL_FLUSH_MS);
  }
  if (isBufferedDownlinkSource(source, text)) return atLeast(DOWNLINK_UNPUNCTUATED_FLUSH_MS);
  if (
    source?.route === 'downlink' &&
    origin === 'utterance_definite' &&
    shouldBufferShortDownlinkSource(source, text) &&
    hasMultipleTerminalPunctuation(text)
  ) {
    return atLeast(DOWNLINK_UNPUNCTUATED_FLUSH_MS);
  }
  return delay;
}

// ---------------------------------------------------------------------------------------------
// Merging and lineage.

export function areStableSourcesLineageRelated(a, b) {
  if (!a || !b || a.route !== b.route) return false;
  const distance =
    Math.max(timeOf(a.startTime), timeOf(b.startTime)) -
    Math.min(timeOf(a.endTime), timeOf(b.endTime));
  return distance <= STABLE_SOURCE_LINEAGE_GAP_MS;
}

export function isSameAnchorExpansion(left, right) {
  if (!left || !right || left.route !== right.route) return false;
  if (Math.abs(timeOf(left.startTime) - timeOf(right.startTime)) > STABLE_SOURCE_EXPANSION_START_DELTA_MS) {
    return false;
  }
  const leftText = textOf(left);
  const rightText = textOf(right);
  const leftComparable = normalizeComparableText(leftText);
  const rightComparable = normalizeComparableText(rightText);
  if (!leftText || !rightText || !leftComparable || !rightComparable) return false;
  if (rightComparable.length < leftComparable.length) return false;
  return rightText.startsWith(leftText) || rightComparable.startsWith(leftComparable);
}

function suffixOverlap(left, right) {
  if (left?.route !== 'downlink' || right?.route !== 'downlink') return null;
  if (!isBufferedDownlinkMergeCandidate(left)) return null;
  if (timeOf(right.endTime) < timeOf(left.endTime)) return null;
  const overlap = findStableSourceWordOverlap(textOf(left), textOf(right));
  if (!overlap || overlap.count < STABLE_SOURCE_OVERLAP_MERGE_MIN_WORDS) return null;
  if (overlap.leftStartIndex > 0) {
    const before = overlap.leftWords[overlap.leftStartIndex - 1];
    if (!hasTerminalPunctuation(before)) return null;
  }
  if (timeOf(right.startTime) < timeOf(left.startTime)) return null;
  return overlap;
}

export function isBufferedDownlinkSuffixExpansion(left, right) {
  return suffixOverlap(left, right) !== null;
}

export function shouldMergeStableSources(pending, next) {
  if (!pending || !next || pending.route !== next.route) return false;
  if (isSameAnchorExpansion(pending, next)) return true;
  if (pending.route !== 'downlink') return false;
  if (isBufferedDownlinkSuffixExpansion(pending, next)) return true;
  const pause = timeOf(next.startTime) - timeOf(pending.endTime);
  if (pause < -STABLE_SOURCE_MERGE_OVERLAP_MS || pause > STABLE_SOURCE_MERGE_GAP_MS) return false;
  const text = textOf(pending);
  return (
    shouldBufferDownlinkDefiniteSentence(pending, text) ||
    isBufferedDownlinkSource(pending, text) ||
    shouldBufferShortDownlinkSource(pending, text)
  );
}

export function mergeStableSources(left, right) {
  const merged = {
    type: 'stable.source',
    utteranceKey: `${normalizeText(left.utteranceKey)}+${normalizeText(right.utteranceKey)}`,
    sourceOrigin: preferSourceOrigin(left.sourceOrigin, right.sourceOrigin),
  };
  const earliest = Math.min(timeOf(left.startTime), timeOf(right.startTime));
  const latest = Math.max(timeOf(left.endTime), timeOf(right.endTime));
  if (isSameAnchorExpansion(left, right)) {
    return {
      ...merged,
      route: right.route,
      sourceText: preferExpandedSourceText(textOf(left), textOf(right)),
      startTime: earliest,
      endTime: latest,
      reason: 'stable_source_expanded',
    };
  }
  const overlap = suffixOverlap(left, right);
  if (overlap) {
    const head = overlap.leftWords.slice(0, overlap.leftStartIndex).join(' ');
    return {
      ...merged,
      route: left.route,
      sourceText: joinSourceText(head, textOf(right)),
      startTime: earliest,
      endTime: latest,
      reason: 'stable_source_overlap_merged',
    };
  }
  return {
    ...merged,
    route: left.route,
    sourceText: joinSourceText(textOf(left), textOf(right)),
    startTime: timeOf(left.startTime),
    endTime: timeOf(right.endTime),
    reason: 'stable_source_merged',
  };
}

export function shouldRebaseBufferedPendingStableSource(pending, next) {
  if (pending?.route !== 'downlink' || next?.route !== 'downlink') return false;
  if (!isBufferedDownlinkMergeCandidate(pending)) return false;
  if (!areStableSourcesLineageRelated(pending, next)) return false;
  if (!textOf(pending) || !textOf(next)) return false;
  if (sourceOriginStrength(next.sourceOrigin) < sourceOriginStrength(pending.sourceOrigin)) {
    return false;
  }
  return containsWholeStableSource(textOf(pending), textOf(next));
}

// The pending text is replaced by the sentence the service has since cut out of it.
export function rebaseBufferedPendingStableSource(pending, next) {
  return {
    type: 'stable.source',
    route: next.route,
    sourceText: textOf(next),
    sourceOrigin: preferSourceOrigin(pending.sourceOrigin, next.sourceOrigin),
    startTime: timeOf(next.startTime),
    endTime: timeOf(next.endTime),
    utteranceKey: normalizeText(next.utteranceKey),
    reason: 'stable_source_resegmented_rebased',
  };
}

export function isStableSourceCoveredByCommitted(earlier, current) {
  const earlierText = textOf(earlier);
  const currentText = textOf(current);
  if (!earlierText || !currentText) return false;
  if (normalizeComparableText(earlierText) === normalizeComparableText(currentText)) return true;
  if (!containsWholeStableSource(earlierText, currentText)) return false;
  return (
    hasTerminalPunctuation(earlierText) ||
    sourceOriginStrength(current.sourceOrigin) <= sourceOriginStrength(earlier.sourceOrigin)
  );
}

function estimateSuffixTiming(startTime, endTime, committedLength, currentLength) {
  const duration = Math.max(0, endTime - startTime);
  const share = Math.min(1, committedLength / Math.max(1, currentLength));
  return Math.min(endTime, startTime + Math.round(duration * share));
}

const OPENS_REST = /[\s"'([{<]/;

export function trimCommittedPrefixFromStableSource(committed, current) {
  const prefix = textOf(committed);
  const text = textOf(current);
  if (!prefix || !text.startsWith(prefix) || text.length <= prefix.length) return null;
  if (!hasTerminalPunctuation(prefix)) return null;
  if (!OPENS_REST.test(text[prefix.length])) return null;
  const rest = normalizeText(text.slice(prefix.length));
  if (!rest) return null;
  const endTime = timeOf(current.endTime);
  const startTime = estimateSuffixTiming(timeOf(current.startTime), endTime, prefix.length, text.length);
  return {
    ...current,
    sourceText: rest,
    startTime,
    endTime,
    utteranceKey: buildUtteranceKey(current.route, startTime, endTime, rest),
    reason: 'stable_source_trimmed_committed_prefix',
    derivedFromCommittedPrefix: true,
  };
}

export function shouldSupersedeInFlightStableSource(inFlight, next) {
  const inFlightText = textOf(inFlight);
  const nextText = textOf(next);
  if (!inFlightText || !nextText) return false;
  if (sourceOriginStrength(next.sourceOrigin) < sourceOriginStrength(inFlight.sourceOrigin)) {
    return false;
  }
  return isSameAnchorExpansion(inFlight, next) || containsWholeStableSource(nextText, inFlightText);
}

export function splitCommittedHistorySegments(source) {
  const pieces = splitStableHistorySentences(source.sourceText, source.startTime, source.endTime);
  const key = normalizeText(source.utteranceKey);
  return pieces.map((piece, index) => ({
    route: normalizeText(source.route),
    sourceOrigin: normalizeText(source.sourceOrigin),
    reason: normalizeText(source.reason),
    sourceText: piece.text,
    startTime: piece.startTime,
    endTime: piece.endTime,
    utteranceKey: pieces.length === 1 ? key : `${key}#${index}`,
  }));
}
