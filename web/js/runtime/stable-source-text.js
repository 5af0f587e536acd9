// Text rules for committed source sentences: normalisation, final marks, word counts, unfinished
// endings, sentence splitting with a shared time span, whole-word containment and word overlap.
// The translation runtime decides on these whether a sentence waits, merges or goes out; every
// function is pure. Lengths are UTF-16 code units, as the page holds texts.

export const SOURCE_ORIGIN_STRENGTH = Object.freeze({
  utterance_definite: 3,
  stable_utterance: 2,
  pseudo_final_utterance: 1,
});

// Words after which a sentence is unfinished.
export const INCOMPLETE_TAIL_WORDS = Object.freeze(
  new Set([
    'a', 'an', 'the', 'of', 'to', 'from', 'with', 'at', 'in', 'on', 'for',
    'and', 'or', 'but', 'after', 'before', 'because', 'while', 'when', 'if', 'as', 'by',
  ]),
);

export function normalizeText(value) {
  if (!value) return '';
  return String(value).trim().replace(/\s+/g, ' ');
}

export function normalizeComparableText(value) {
  return normalizeText(value).toLowerCase().replace(/[.!?,;:]+$/, '').trim();
}

export function normalizeComparableWord(word) {
  return normalizeText(word)
    .toLowerCase()
    .replace(/^[([{<"']+/, '')
    .replace(/[)\]}>,.;:!?"']+$/, '');
}

export function hasTerminalPunctuation(text) {
  return /[.!?。！？]$/.test(normalizeText(text));
}

export function hasMultipleTerminalPunctuation(text) {
  return (normalizeText(text).match(/[.!?]/g) ?? []).length >= 2;
}

export function splitSourceWords(text) {
  return normalizeText(text).split(' ').filter(Boolean);
}

export function countSourceWords(text) {
  return splitSourceWords(text).length;
}

function tailWords(text) {
  return normalizeText(text)
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s'-]/gu, '')
    .split(/\s+/)
    .filter(Boolean);
}

const isSingleLetter = (word) => /^[a-z]$/.test(word);

export function hasIncompleteTail(text) {
  const words = tailWords(text);
  if (words.length === 0) return false;
  const last = words[words.length - 1];
  return INCOMPLETE_TAIL_WORDS.has(last) || isSingleLetter(last);
}

export function isUnsafeIncompleteTail(text) {
  const words = tailWords(text);
  return words.length > 0 && isSingleLetter(words[words.length - 1]);
}

const timeOf = (value) => Number(value) || 0;

// Sentences cut after runs of . ! ? (a decimal point cuts too); the span is shared by length.
export function splitStableHistorySentences(text, startTime, endTime) {
  const normalized = normalizeText(text);
  if (!normalized) return [];
  const start = timeOf(startTime);
  const end = timeOf(endTime);
  const texts = [];
  const sentence = /[^.!?]+[.!?]+/g;
  let consumed = 0;
  for (let match = sentence.exec(normalized); match; match = sentence.exec(normalized)) {
    const piece = normalizeText(match[0]);
    if (piece) texts.push(piece);
    consumed = match.index + match[0].length;
  }
  const rest = normalizeText(normalized.slice(consumed));
  if (rest) texts.push(rest);
  if (texts.length <= 1) return [{ text: normalized, startTime: start, endTime: end }];

  const total = Math.max(0, end - start);
  const totalLength = texts.reduce((sum, piece) => sum + piece.length, 0);
  let cursor = start;
  return texts.map((piece, index) => {
    if (index === texts.length - 1) return { text: piece, startTime: cursor, endTime: end };
    const duration = Math.round(total * (piece.length / totalLength));
    const item = { text: piece, startTime: cursor, endTime: cursor + duration };
    cursor += duration;
    return item;
  });
}

const WHOLE_WORD_BOUNDARY = /[\s"'.,;:!?()[\]{}<>-]/;
const isBoundary = (character) => character === undefined || WHOLE_WORD_BOUNDARY.test(character);

// Only the first occurrence is tried.
export function containsWholeStableSource(container, nested) {
  const outer = normalizeText(container);
  const inner = normalizeText(nested);
  if (!outer || !inner) return false;
  const index = outer.indexOf(inner);
  if (index < 0) return false;
  return isBoundary(outer[index - 1]) && isBoundary(outer[index + inner.length]);
}

// The longest run of words that ends the left text and begins the right one, compared folded.
export function findStableSourceWordOverlap(left, right) {
  const leftWords = splitSourceWords(left);
  const rightWords = splitSourceWords(right);
  if (leftWords.length === 0 || rightWords.length === 0) return null;
  const leftFolded = leftWords.map(normalizeComparableWord);
  const rightFolded = rightWords.map(normalizeComparableWord);
  for (let count = Math.min(leftWords.length, rightWords.length); count >= 1; count -= 1) {
    const leftStartIndex = leftWords.length - count;
    let holds = true;
    for (let i = 0; i < count && holds; i += 1) {
      const word = leftFolded[leftStartIndex + i];
      holds = word !== '' && word === rightFolded[i];
    }
    if (holds) return { count, leftStartIndex, leftWords, rightWords };
  }
  return null;
}

export function joinSourceText(left, right) {
  return normalizeText(`${normalizeText(left)} ${normalizeText(right)}`).replace(
    /\s+([,.;:!?])/g,
    '$1',
  );
}

export function preferExpandedSourceText(left, right) {
  const a = normalizeText(left);
  const b = normalizeText(right);
  if (!a) return b;
  if (!b) return a;
  if (b.startsWith(a)) return b;
  if (a.startsWith(b)) return a;
  return a.length > b.length ? a : b;
}

export function sourceOriginStrength(origin) {
  const name = normalizeText(origin);
  return Object.hasOwn(SOURCE_ORIGIN_STRENGTH, name) ? SOURCE_ORIGIN_STRENGTH[name] : 0;
}

export function preferSourceOrigin(left, right) {
  const a = normalizeText(left);
  const b = normalizeText(right);
  return sourceOriginStrength(b) >= sourceOriginStrength(a) ? b : a;
}

// Nearest rank.
export function percentile(values, ratio) {
  if (!values || values.length === 0) return 0;
  const sorted = [...values].sort((x, y) => x - y);
  const index = Math.min(sorted.length - 1, Math.max(0, Math.ceil(sorted.length * ratio) - 1));
  return sorted[index];
}
