// Subtitle text cleaning. The service's subtitles often repeat themselves (a sentence said twice,
// a text whose second half mirrors its first, a restarted phrase, a repeated clause); of two
// near-equal pieces the longer is kept. Lengths count UTF-16 code units, so a Chinese character
// counts as one.
//
// A long call sends the same texts again and again, and a run-on segment can grow to thousands of
// characters: the similarity tests follow the edit distance only as far as their threshold allows,
// and each subtitle slot remembers its last cleaning, so a text is cleaned again only when it
// changed.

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

// The largest edit distance at which two texts, the longer of `longer` units, still reach
// `threshold`; computed with the same arithmetic as the ratio, so both always agree.
function largestDistanceWithin(longer, threshold) {
  let distance = Math.floor(longer * (1 - threshold)) + 2;
  while (distance >= 0 && 1 - distance / longer < threshold) distance -= 1;
  return distance;
}

// The Levenshtein distance of `a` and `b` when it is at most `limit`, else limit + 1. Follows, for
// each number of edits up to `limit`, how far along each diagonal of the edit table the texts can
// be matched (runs of equal units cost nothing), so the work grows with the square of the limit
// rather than with the product of the lengths, and a near mirror is settled in about one pass.
function boundedLevenshteinDistance(a, b, limit) {
  const n = a.length;
  const m = b.length;
  if (Math.abs(n - m) > limit) return limit + 1;
  const unreached = -1;
  const offset = limit + 1;
  const target = m - n;
  const slide = (row, diagonal) => {
    let i = row;
    while (i < n && i + diagonal < m && a.charCodeAt(i) === b.charCodeAt(i + diagonal)) i += 1;
    return i;
  };
  let previous = new Int32Array(2 * limit + 3).fill(unreached);
  let current = new Int32Array(2 * limit + 3).fill(unreached);
  previous[offset] = slide(0, 0);
  if (target === 0 && previous[offset] >= n) return 0;
  for (let edits = 1; edits <= limit; edits += 1) {
    current.fill(unreached);
    for (let diagonal = Math.max(-edits, -n); diagonal <= Math.min(edits, m); diagonal += 1) {
      const at = offset + diagonal;
      const substitution = previous[at] === unreached ? unreached : previous[at] + 1;
      const deletion = previous[at + 1] === unreached ? unreached : previous[at + 1] + 1;
      const insertion = previous[at - 1];
      let row = Math.max(substitution, deletion, insertion);
      if (row === unreached) continue;
      row = Math.min(row, n, m - diagonal);
      if (row < Math.max(0, -diagonal)) continue;
      current[at] = slide(row, diagonal);
    }
    if (current[offset + target] >= n) return edits;
    [previous, current] = [current, previous];
  }
  return limit + 1;
}

// Whether the similarity ratio of two texts is at least `threshold` (at most 1).
export function sentenceSimilarityReaches(left, right, threshold) {
  const a = normalizeSubtitleCompareText(left);
  const b = normalizeSubtitleCompareText(right);
  if (a === '' || b === '') return 0 >= threshold;
  if (a === b) return true;
  const longer = Math.max(a.length, b.length);
  if (a.startsWith(b) || b.startsWith(a)) return Math.min(a.length, b.length) / longer >= threshold;
  const limit = largestDistanceWithin(longer, threshold);
  return limit >= 0 && boundedLevenshteinDistance(a, b, limit) <= limit;
}

export function sentencesAreNearDuplicate(left, right) {
  return (
    subtitleTextsMostlyOverlap(left, right) ||
    textsMostlyOverlap(left, right) ||
    sentenceSimilarityReaches(left, right, NEAR_DUPLICATE_RATIO)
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
    if (sentenceSimilarityReaches(compare.slice(0, split), compare.slice(split), MIRROR_RATIO)) {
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


// One cleaner per page: `clean(slot, text)` answers the cleaning of `text`, recomputed only when
// the slot's text differs from the last one it was asked about.
export function createSlotCleaner(clean = sanitizeAst2DisplayText) {
  const last = new Map();
  return (slot, text) => {
    const remembered = last.get(slot);
    if (remembered && remembered.text === text) return remembered.cleaned;
    const cleaned = clean(text);
    last.set(slot, { text, cleaned });
    return cleaned;
  };
}
