import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  commitSessionMessageFromEvent,
  createEmptyLiveChannels,
  createEmptySessionMessages,
  dedupeMirroredHalves,
  levenshteinDistance,
  normalizePreviewText,
  normalizeSubtitleCompareKey,
  normalizeSubtitleCompareText,
  pickPreferredSentence,
  sanitizeAst2DisplayText,
  sentencesAreNearDuplicate,
  updateLiveChannelsFromEvent,
  sentenceSimilarityRatio,
  sentenceSimilarityReaches,
  splitDisplaySentences,
  subtitleTextsMostlyOverlap,
} from '../../web/js/app.js';
import { createSlotCleaner } from '../../web/js/subtitle-cleaning.js';
import { seededRandom } from './support/seeded-random.mjs';

describe('cleaning a subtitle', () => {
  const workedExamples = [
    ['你好。你好。', '你好。'],
    ['好的，我们明天见。好的，我们明天见！', '好的，我们明天见！'],
    ['How are you? How are you', 'How are you?'],
    ['Yes. I agree. Yes.', 'Yes. I agree. Yes.'],
    ['we can do it if we try', 'we try'],
    ['I think that I think that is right', 'I think that is right'],
    ['我们明天，我们明天见', '我们明天'],
    ['A, B, A', 'A, B'],
    ['Are you there? Are you there? Yes.', 'Are you there?Yes.'],
  ];
  for (const [input, expected] of workedExamples) {
    test(`worked example ${JSON.stringify(input)}`, () => {
      assert.equal(sanitizeAst2DisplayText(input), expected);
    });
  }

  test('texts without repetition come back in display form only', () => {
    const cases = [
      [undefined, ''],
      [null, ''],
      ['', ''],
      [' \t\n\u3000 ', ''],
      ['  The price   is\tfine.  ', 'The price is fine.'],
      ['我们下周发货，价格不变。', '我们下周发货，价格不变。'],
      // Chinese without blanks or terminators is never changed: no mirror, one sentence
      ['你好你好你好你好你好你好', '你好你好你好你好你好你好'],
      ['One, two, three', 'One, two, three'],
      // sentences that are not merged are not re-joined, so their blanks stay
      ['Hi! How are you?', 'Hi! How are you?'],
      // six words: an anchor of three would need more than six; the one-word anchor has no key
      ['. a b . ab .', '. a b . ab .'],
    ];
    for (const [input, expected] of cases) {
      assert.equal(sanitizeAst2DisplayText(input), expected, `input ${JSON.stringify(input)}`);
    }
  });

  test('a repeated sentence further back is merged into its first occurrence', () => {
    assert.equal(sanitizeAst2DisplayText('你好。我是小王。你好！'), '你好！我是小王。');
  });

  test('a recurring anchor cuts the text; the shortest anchor is tried first', () => {
    // "we" recurs at the fourth word, before "we can" recurs at the sixth
    assert.equal(sanitizeAst2DisplayText('we can try we did we can go'), 'we did we can go');
  });

  test('the anchor step wins over the clause step', () => {
    // the clause step alone would drop the second clause and leave "we can"
    assert.equal(sanitizeAst2DisplayText('we can, we can try it'), 'we can try it');
  });

  test('the earlier clause stays even when the later one is longer, with fullwidth joins kept', () => {
    assert.equal(sanitizeAst2DisplayText('价格，数量，价格合适吗'), '价格，数量');
  });
});

describe('text forms and measures', () => {
  test('normal forms', () => {
    assert.equal(normalizePreviewText('  a \n\n b  '), 'a b');
    assert.equal(normalizeSubtitleCompareText(' Hello, World!?。 '), 'hello, world');
    assert.equal(normalizeSubtitleCompareText('...'), '');
    assert.equal(normalizeSubtitleCompareKey('Hello, World! 你好，世界。、'), 'helloworld你好世界');
  });

  test('overlap means equal or one beginning with the other, never on empty keys', () => {
    const cases = [
      ['好的，我们明天见', '好的我们明天见！', true],
      ['我们明天', '我们明天见', true],
      ['我们明天见', '明天见', false],
      ['。', '。', false],
      ['', 'a', false],
    ];
    for (const [left, right, expected] of cases) {
      assert.equal(subtitleTextsMostlyOverlap(left, right), expected, `${left} / ${right}`);
    }
  });

  test('similarity ratio', () => {
    const cases = [
      ['', 'abc', 0],
      ['Same.', 'same', 1],
      ['abcd', 'abcdefgh', 0.5],
      ['kitten', 'sitting', 1 - 3 / 7],
    ];
    for (const [left, right, expected] of cases) {
      assert.ok(Math.abs(sentenceSimilarityRatio(left, right) - expected) < 1e-12, `${left} / ${right}`);
    }
    assert.equal(levenshteinDistance('kitten', 'sitting'), 3);
    assert.equal(levenshteinDistance('', 'abc'), 3);
  });

  test('a ratio of exactly 0.82 is a near duplicate; just below is not', () => {
    const cases = [
      // 50 units apart by 9 or 10 substitutions: 1 - 9/50 = 0.82, 1 - 10/50 = 0.8
      ['x'.repeat(50), `${'y'.repeat(9)}${'x'.repeat(41)}`, true],
      ['x'.repeat(50), `${'y'.repeat(10)}${'x'.repeat(40)}`, false],
      ['a'.repeat(50), 'b'.repeat(50), false],
    ];
    for (const [left, right, expected] of cases) {
      assert.equal(sentencesAreNearDuplicate(left, right), expected, `${left} / ${right}`);
    }
    assert.equal(sentenceSimilarityRatio('x'.repeat(50), `${'y'.repeat(9)}${'x'.repeat(41)}`), 1 - 9 / 50);
  });

  test('a mirror needs a split with a ratio of at least 0.9, and the cut is at the middle', () => {
    // compare text "abcdefghij abcdefghik": split 10 compares 10 units with 10 units, 1 apart
    assert.equal(dedupeMirroredHalves('abcdefghij abcdefghik'), 'abcdefghik');
    assert.equal(dedupeMirroredHalves('abcdefghij abcdefgzzk'), null);
    assert.equal(dedupeMirroredHalves('short text'), null);
    assert.equal(dedupeMirroredHalves('没有空白的一段比较长的中文文本没有空白'), null);
  });

  test('the preferred piece is the longer one, the second on a tie', () => {
    assert.equal(pickPreferredSentence('', 'b'), 'b');
    assert.equal(pickPreferredSentence('a', ''), 'a');
    assert.equal(pickPreferredSentence('ab', 'c'), 'ab');
    assert.equal(pickPreferredSentence('ab', 'cd'), 'cd');
  });

  test('sentences end at Chinese and ASCII question and exclamation marks, not at a full stop', () => {
    const cases = [
      ['你好。你好！好吗？', ['你好。', '你好！', '好吗？']],
      ['Yes. I agree. Yes.', ['Yes. I agree. Yes.']],
      ['？？Hi!! there', ['Hi!', 'there']],
      ['。！', ['。！']],
      ['', []],
    ];
    for (const [input, expected] of cases) {
      assert.deepEqual(splitDisplaySentences(input), expected, `input ${JSON.stringify(input)}`);
    }
  });
});

describe('similarity within a threshold', () => {
  test('agrees with the full ratio on near and far pairs at every threshold', () => {
    const alphabet = ['a', 'b', 'c', ' ', '你', '好', '.', '!'];
    for (let seed = 1; seed <= 400; seed += 1) {
      const next = seededRandom(seed);
      const length = 1 + Math.floor(next() * 40);
      const left = Array.from({ length }, () => alphabet[Math.floor(next() * alphabet.length)]).join('');
      // the right text is the left one with a few edits, so ratios land around the thresholds
      let right = left;
      const edits = Math.floor(next() * 8);
      for (let n = 0; n < edits; n += 1) {
        const at = Math.floor(next() * (right.length + 1));
        const letter = alphabet[Math.floor(next() * alphabet.length)];
        const kind = next();
        if (kind < 0.33) right = right.slice(0, at) + letter + right.slice(at);
        else if (kind < 0.66) right = right.slice(0, at) + right.slice(at + 1);
        else right = right.slice(0, at) + letter + right.slice(at + 1);
      }
      for (const threshold of [0, 0.5, 0.82, 0.9, 0.95, 1]) {
        assert.equal(
          sentenceSimilarityReaches(left, right, threshold),
          sentenceSimilarityRatio(left, right) >= threshold,
          `seed ${seed} threshold ${threshold}: ${JSON.stringify([left, right])}`,
        );
      }
    }
  });

  test('the exact boundaries hold: 0.9 qualifies a mirror, 0.82 a near duplicate', () => {
    // ten units against ten with one substitution: ratio exactly 0.9
    assert.equal(sentenceSimilarityReaches('abcdefghij', 'abcdefghiX', 0.9), true);
    assert.equal(sentenceSimilarityReaches('abcdefghij', 'abcdefghXY', 0.9), false);
  });
});

describe('a slot remembers its last cleaning', () => {
  test('a text is cleaned again only when its slot’s text changed', () => {
    const seen = [];
    const clean = createSlotCleaner((text) => {
      seen.push(text);
      return sanitizeAst2DisplayText(text);
    });
    assert.equal(clean('customer|preview', '你好。你好。'), '你好。');
    assert.equal(clean('customer|preview', '你好。你好。'), '你好。');
    assert.equal(clean('operator|preview', '你好。你好。'), '你好。');
    assert.equal(clean('customer|preview', 'How are you? How are you'), 'How are you?');
    assert.equal(clean('customer|preview', '你好。你好。'), '你好。');
    assert.deepEqual(seen, ['你好。你好。', '你好。你好。', 'How are you? How are you', '你好。你好。']);
  });

  test('a long run-on segment is cleaned the same as with the full edit distance', () => {
    const words = 'we will ship the samples next week and send the invoice after that'.split(' ');
    let state = 7;
    const runOn = Array.from({ length: 300 }, () => {
      state = (state * 1103515245 + 12345) % 2147483648;
      return words[state % words.length];
    }).join(' ');
    const mirrored = `${runOn} ${runOn}`;
    assert.equal(dedupeMirroredHalves(runOn), null);
    assert.equal(dedupeMirroredHalves(mirrored), runOn);
    assert.equal(sanitizeAst2DisplayText(mirrored), sanitizeAst2DisplayText(runOn));
  });
});

test('a final subtitle is cleaned once for its live slot and its history message', () => {
  const event = {
    type: 'ast2.subtitle.source',
    route: 'uplink',
    phase: 'end',
    text: 'How are you? How are you',
    segmentIndex: 3,
  };
  const channels = updateLiveChannelsFromEvent(event, createEmptyLiveChannels());
  // Every cleaning starts with the display form, which trims; the history must reuse the live
  // slot's result instead of cleaning the same text again.
  const trim = String.prototype.trim;
  let trims = 0;
  String.prototype.trim = function countedTrim() {
    trims += 1;
    return trim.call(this);
  };
  let history;
  try {
    history = commitSessionMessageFromEvent(event, createEmptySessionMessages());
  } finally {
    String.prototype.trim = trim;
  }
  assert.equal(trims, 0);
  assert.equal(channels.operator.preview.text, 'How are you?');
  assert.equal(history.operator[0].sourceText, 'How are you?');
});
