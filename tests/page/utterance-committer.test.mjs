import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { createEventBus } from '../../web/js/runtime/event-bus.js';
import {
  buildUtteranceKey,
  normalizeText,
  normalizeTextKey,
  MAX_CANDIDATES,
  MAX_COMMITTED_KEYS,
  passesSourceQualityGate,
  UtteranceCommitter,
} from '../../web/js/runtime/utterance-committer.js';

// A committer on a real bus with a hand-driven clock; `published` collects what reaches a
// "stable.source" subscriber and `lines` what the committer logs.
function rig(options = {}) {
  const bus = createEventBus();
  const published = [];
  const lines = [];
  bus.subscribe('stable.source', (event) => published.push(event));
  const clock = { now: 0 };
  const committer = new UtteranceCommitter({
    bus,
    log: (line) => lines.push(line),
    now: () => clock.now,
    ...options,
  });
  const feed = (route, ...utterances) =>
    committer.consumeAsrResult({
      type: 'asr.result',
      route,
      resultText: utterances.map((u) => u.text).join(' '),
      receivedAt: 1,
      utterances: utterances.map((u) => ({
        text: u.text,
        start_time: u.start ?? 0,
        end_time: u.end ?? 1000,
        definite: Boolean(u.definite),
      })),
    });
  return { bus, committer, published, lines, clock, feed };
}

const texts = (events) => events.map((event) => event.sourceText);

describe('text rules', () => {
  test('normalisation and keys', () => {
    assert.equal(normalizeText('  We\u00a0 can\n\tship  '), 'We can ship');
    assert.equal(normalizeText(undefined), '');
    assert.equal(normalizeTextKey(' Hello, World?!. '), 'hello, world');
    // Full-width punctuation is part of the key.
    assert.equal(normalizeTextKey('好的。'), '好的。');
  });

  test('the utterance key hashes the text key with FNV-1a', () => {
    // FNV-1a 32 of "a" is e40c292c; the key ignores case and trailing punctuation.
    assert.equal(buildUtteranceKey('uplink', 10, 20, 'A.'), 'uplink:10:20:e40c292c');
    // Missing times are written as 0; the empty text hashes to the offset basis.
    assert.equal(buildUtteranceKey('downlink', undefined, null, ''), 'downlink:0:0:811c9dc5');
    // Code units above 0xff are XORed in whole, not as UTF-8 bytes.
    const han = buildUtteranceKey('uplink', 0, 0, '好');
    let hash = 2166136261;
    hash = Math.imul(hash ^ '好'.charCodeAt(0), 16777619) >>> 0;
    assert.equal(han, `uplink:0:0:${hash.toString(16)}`);
  });

  test('the quality gate', () => {
    const cases = [
      // text, route, origin, passes
      ['Hello.', 'downlink', 'utterance_definite', false],
      ['thank you!', 'uplink', 'utterance_definite', false],
      ['I need to buy', 'uplink', 'utterance_definite', false],
      ['I think so.', 'downlink', 'utterance_definite', false],
      ['I think so.', 'uplink', 'utterance_definite', true],
      ['We can ship next week.', 'downlink', 'utterance_definite', true],
      ['We can ship this week', 'downlink', 'stable_utterance', true],
      ['We can ship it', 'downlink', 'stable_utterance', false],
      ['We ship it fast', 'downlink', 'pseudo_final_utterance', false],
      ['We can ship it no', 'downlink', 'pseudo_final_utterance', false],
      ['We can ship it now', 'downlink', 'pseudo_final_utterance', true],
      ['We can ship it', 'downlink', 'unknown_origin', true],
      ['The shop windows always show empty', 'downlink', 'utterance_definite', false],
      ['The shop windows always show', 'downlink', 'utterance_definite', true],
      ['Shop windows show empty', 'uplink', 'utterance_definite', true],
      ['I went to the', 'downlink', 'utterance_definite', false],
      ['We choose option B', 'uplink', 'utterance_definite', false],
      ['好的', 'uplink', 'stable_utterance', false],
      ['好的', 'uplink', 'pseudo_final_utterance', false],
      ['好的', 'uplink', 'utterance_definite', true],
      ['好的。', 'uplink', 'stable_utterance', true],
      ['我们下周发货没问题', 'uplink', 'stable_utterance', true],
      ['   ', 'uplink', 'utterance_definite', false],
      ['...', 'uplink', 'utterance_definite', false],
    ];
    for (const [text, route, sourceOrigin, passes] of cases) {
      assert.equal(
        passesSourceQualityGate(text, { route, sourceOrigin }),
        passes,
        `${route} ${sourceOrigin} ${JSON.stringify(text)}`,
      );
    }
    assert.equal(passesSourceQualityGate('I think so.'), false, 'defaults to downlink definite');
  });
});

describe('committing utterances', () => {
  test('a definite downlink utterance is published once, with its key and reason', () => {
    const { feed, published, committer, lines } = rig();
    feed('downlink', { text: 'Hello.', start: 0, end: 300, definite: true });
    assert.deepEqual(published, []);
    assert.ok(lines.includes('[utterance-committer] rejected source route=downlink text=Hello.'));

    feed('downlink', { text: 'We can ship next week.', start: 1200, end: 2600, definite: true });
    assert.deepEqual(published, [
      {
        type: 'stable.source',
        route: 'downlink',
        sourceText: 'We can ship next week.',
        sourceOrigin: 'utterance_definite',
        startTime: 1200,
        endTime: 2600,
        utteranceKey: buildUtteranceKey('downlink', 1200, 2600, 'we can ship next week'),
        reason: 'utterance_definite_promoted',
      },
    ]);
    assert.deepEqual(Object.keys(published[0]), [
      'type',
      'route',
      'sourceText',
      'sourceOrigin',
      'startTime',
      'endTime',
      'utteranceKey',
      'reason',
    ]);

    // The same sentence, unpunctuated and not definite, replaces the text but is the same content:
    // no pause publishes it again and nothing counts as a duplicate.
    feed('downlink', { text: 'We can ship next week', start: 1200, end: 2600 });
    assert.equal(committer.candidates.get('downlink:1200').text, 'We can ship next week');
    for (const now of [5000, 9000]) {
      assert.equal(committer.flushPseudoFinal({ route: 'downlink', silenceMs: 700, now }), null);
    }
    assert.equal(published.length, 1);
    assert.equal(committer.getMetrics().duplicate_source_commit_count, 0);
  });

  test('a definite utterance publishes its own text and times, not the candidate’s', () => {
    const { feed, published } = rig();
    feed('uplink', { text: 'Our price is', start: 100, end: 800 });
    feed('uplink', { text: 'Our price is fine.', start: 100, end: 1500, definite: true });
    assert.deepEqual(
      published.map((e) => [e.sourceText, e.startTime, e.endTime, e.sourceOrigin]),
      [['Our price is fine.', 100, 1500, 'utterance_definite']],
    );
  });

  test('an uplink utterance unchanged for the settling time is promoted as stable', () => {
    const cases = [
      [649, 0],
      [650, 1],
    ];
    for (const [gap, count] of cases) {
      const { feed, published, clock } = rig();
      feed('uplink', { text: 'Please send the contract', start: 0, end: 900 });
      clock.now = gap;
      feed('uplink', { text: 'Please send the contract', start: 0, end: 950 });
      assert.equal(published.length, count, `gap ${gap}`);
      if (count) {
        assert.equal(published[0].sourceOrigin, 'stable_utterance');
        assert.equal(published[0].reason, 'stable_utterance_promoted');
        assert.equal(published[0].endTime, 950);
      }
    }
  });

  test('the downlink never promotes an unchanged non-definite utterance by itself', () => {
    const { feed, published, clock } = rig();
    feed('downlink', { text: 'We can ship next week', start: 0, end: 900 });
    clock.now = 5000;
    feed('downlink', { text: 'We can ship next week', start: 0, end: 900 });
    assert.deepEqual(published, []);
  });

  test('a text change restarts the settling time', () => {
    const { feed, published, clock } = rig({ stableMs: 260 });
    feed('uplink', { text: 'Please send', start: 0 });
    clock.now = 300;
    feed('uplink', { text: 'Please send the contract', start: 0 });
    assert.equal(published.length, 0);
    clock.now = 559;
    feed('uplink', { text: 'Please send the contract', start: 0 });
    assert.equal(published.length, 0);
    clock.now = 560;
    feed('uplink', { text: 'Please send the contract', start: 0 });
    assert.deepEqual(texts(published), ['Please send the contract']);
  });

  test('an uplink stable promotion of two sentences shares the time by length', () => {
    const { feed, published, clock } = rig();
    feed('uplink', { text: 'One. Two three.', start: 0, end: 1000 });
    clock.now = 700;
    feed('uplink', { text: 'One. Two three.', start: 0, end: 1000 });
    assert.deepEqual(
      published.map((e) => [e.sourceText, e.startTime, e.endTime]),
      [
        ['One.', 0, 286],
        ['Two three.', 286, 1000],
      ],
    );
  });

  test('a committed sentence growing without an ending is held, then its new part published', () => {
    const { feed, published, clock, lines, committer } = rig();
    feed('uplink', { text: 'Hello there.', start: 1000, end: 2000, definite: true });
    assert.deepEqual(texts(published), ['Hello there.']);

    clock.now = 100;
    feed('uplink', { text: 'Hello there. How are you', start: 1000, end: 3000 });
    clock.now = 2000;
    feed('uplink', { text: 'Hello there. How are you', start: 1000, end: 3000 });
    assert.equal(committer.flushPseudoFinal({ route: 'uplink', silenceMs: 700 }), null);
    assert.equal(published.length, 1);
    assert.ok(lines.some((line) => line.startsWith('[utterance-committer] held_committed_expansion')));

    clock.now = 2100;
    feed('uplink', { text: 'Hello there. How are you?', start: 1000, end: 3500 });
    clock.now = 3000;
    feed('uplink', { text: 'Hello there. How are you?', start: 1000, end: 3500 });
    assert.deepEqual(
      published.slice(1).map((e) => [e.sourceText, e.startTime, e.endTime, e.sourceOrigin]),
      [['How are you?', 2200, 3500, 'stable_utterance']],
    );
  });

  test('a committed candidate ignores rewrites that do not extend it', () => {
    const { feed, committer } = rig();
    feed('uplink', { text: 'We can ship on Monday.', start: 0, end: 900, definite: true });
    feed('uplink', { text: 'We cannot ship at all', start: 0, end: 1200 });
    const candidate = committer.candidates.get('uplink:0');
    assert.equal(candidate.text, 'We can ship on Monday.');
    assert.equal(candidate.endTime, 900);
    assert.equal(candidate.seenCount, 2);
  });

  test('a repeated definite sentence publishes nothing and is no duplicate', () => {
    const { feed, published, committer } = rig();
    feed('uplink', { text: 'We can ship next week.', start: 0, end: 900, definite: true });
    feed('uplink', { text: 'We can ship next week!', start: 0, end: 1300, definite: true });
    assert.equal(published.length, 1);
    assert.equal(committer.getMetrics().duplicate_source_commit_count, 0);

    // The same text at two starts is two segments, both published.
    const other = rig();
    other.feed('uplink', { text: 'Ship it. Ship it.', start: 0, end: 1000 });
    other.clock.now = 700;
    other.feed('uplink', { text: 'Ship it. Ship it.', start: 0, end: 1000 });
    assert.deepEqual(texts(other.published), ['Ship it.', 'Ship it.']);
  });

  test('a promotion whose every segment was published before counts one duplicate', () => {
    const { feed, published, committer } = rig();
    feed('uplink', { text: 'One. Two three.', start: 0, end: 1000, definite: true });
    assert.deepEqual(texts(published), ['One. Two three.']);
    // A later candidate at the same start cannot exist, so a reset of the candidate map alone
    // (keys kept) is how a bridge that re-feeds an utterance would meet the published keys.
    committer.candidates.clear();
    feed('uplink', { text: 'One. Two three.', start: 0, end: 1000, definite: true });
    assert.equal(published.length, 1);
    assert.equal(committer.getMetrics().duplicate_source_commit_count, 1);
    committer.reset();
    assert.equal(committer.getMetrics().duplicate_source_commit_count, 0);
    feed('uplink', { text: 'One. Two three.', start: 0, end: 1000, definite: true });
    assert.equal(published.length, 2);
  });
});

describe('pseudo-final flush', () => {
  test('only a silence within the configured window flushes', () => {
    for (const [silenceMs, flushes] of [
      [699, false],
      [700, true],
      [1100, true],
      [1101, false],
      [Number.NaN, false],
      ['800', false],
    ]) {
      const { feed, committer } = rig();
      feed('uplink', { text: 'Please send the contract', start: 0, end: 900 });
      const event = committer.flushPseudoFinal({ route: 'uplink', silenceMs, now: 0 });
      assert.equal(event !== null, flushes, `silence ${silenceMs}`);
    }
    const { committer } = rig();
    assert.throws(
      () => committer.flushPseudoFinal({ route: 'both', silenceMs: 800 }),
      /^Error: flushPseudoFinal requires route downlink or uplink$/,
    );
  });

  test('the most recently seen eligible candidate of the route is taken', () => {
    const { feed, committer, clock, published } = rig();
    feed('uplink', { text: 'First sentence here', start: 0, end: 900 });
    clock.now = 10;
    feed('uplink', { text: 'Second sentence here', start: 1000, end: 1900 });
    feed('downlink', { text: 'A downlink sentence that is long', start: 0, end: 900 });
    const event = committer.flushPseudoFinal({ route: 'uplink', silenceMs: 800 });
    assert.equal(event.sourceText, 'Second sentence here');
    assert.equal(event.sourceOrigin, 'pseudo_final_utterance');
    assert.equal(event.reason, 'pseudo_final_utterance_promoted');
    assert.deepEqual(texts(published), ['Second sentence here']);
    // The second is committed now; the next flush takes the first.
    assert.equal(
      committer.flushPseudoFinal({ route: 'uplink', silenceMs: 800 }).sourceText,
      'First sentence here',
    );
    assert.equal(committer.flushPseudoFinal({ route: 'uplink', silenceMs: 800 }), null);
  });

  test('a downlink candidate must rest longer once it was revised', () => {
    const cases = [
      // revised, rest (ms since last change), flushes
      [false, 699, false],
      [false, 700, true],
      [true, 1099, false],
      [true, 1100, true],
    ];
    for (const [revised, rest, flushes] of cases) {
      const { feed, committer, clock } = rig();
      feed('downlink', { text: 'We can ship the goods', start: 0, end: 900 });
      if (revised) {
        feed('downlink', { text: 'We can ship the goods next week', start: 0, end: 1300 });
      }
      const event = committer.flushPseudoFinal({ route: 'downlink', silenceMs: 800, now: rest });
      assert.equal(event !== null, flushes, `revised=${revised} rest=${rest}`);
      assert.equal(clock.now, 0);
    }
  });

  test('the bootstrap tuning moves the silence window', () => {
    const { feed, committer } = rig({
      stableMs: 320,
      pseudoFinalSilenceMinMs: 360,
      pseudoFinalSilenceMaxMs: 600,
    });
    feed('downlink', { text: 'We can ship the goods', start: 0, end: 900 });
    assert.equal(committer.flushPseudoFinal({ route: 'downlink', silenceMs: 601, now: 400 }), null);
    assert.equal(committer.flushPseudoFinal({ route: 'downlink', silenceMs: 360, now: 359 }), null);
    assert.equal(
      committer.flushPseudoFinal({ route: 'downlink', silenceMs: 360, now: 360 }).sourceText,
      'We can ship the goods',
    );
  });

  test('a candidate the gate rejects is not taken and stays open', () => {
    const { feed, committer } = rig();
    feed('downlink', { text: 'We can ship', start: 0, end: 900 });
    assert.equal(committer.flushPseudoFinal({ route: 'downlink', silenceMs: 800, now: 5000 }), null);
    assert.equal(committer.candidates.get('downlink:0').committed, false);
  });
});

describe('the rest of a sentence after a pause', () => {
  // A pause commits the sentence's beginning; the definite result then adds its end. Each case:
  // route, what the pause committed, the definite text, and what must follow as its own sentence.
  const cases = [
    ['downlink', 'We can ship the order', 'We can ship the order next week.', 'next week.'],
    ['downlink', 'We can ship the order', 'We can ship the order, yes.', 'yes.'],
    ['downlink', 'Thank you for your large order', 'Thank you for your large order today!', 'today!'],
    ['uplink', 'We can ship the order', 'We can ship the order soon.', 'soon.'],
  ];
  for (const [route, paused, definite, rest] of cases) {
    test(`${route}: "${rest}" reaches translation however short`, () => {
      const { feed, committer, published, clock } = rig();
      feed(route, { text: paused, start: 0, end: 1500 });
      clock.now = 2000;
      assert.notEqual(committer.flushPseudoFinal({ route, silenceMs: 1000 }), null, 'the pause commits');
      feed(route, { text: definite, start: 0, end: 2500, definite: true });
      assert.deepEqual(texts(published), [paused, rest]);
    });
  }

  test('a short definite sentence of its own is still kept out on the customer’s side', () => {
    const { feed, published } = rig();
    feed('downlink', { text: 'next week.', start: 0, end: 900, definite: true });
    assert.deepEqual(published, []);
  });
});

describe('a working day', () => {
  test('candidates and keys are kept to a window of the recent ones; reset empties them', () => {
    const { feed, committer, published } = rig();
    const count = MAX_COMMITTED_KEYS + 40;
    for (let index = 0; index < count; index += 1) {
      const start = index * 10000;
      feed('uplink', { text: `Sentence number ${index} is done.`, start, end: start + 2000, definite: true });
    }
    assert.equal(published.length, count);
    assert.equal(committer.candidates.size, MAX_CANDIDATES);
    assert.equal(committer.committedKeys.size, MAX_COMMITTED_KEYS);
    assert.equal(committer.committedSegmentKeys.size, MAX_COMMITTED_KEYS);
    // The newest sentence is still known as published.
    const last = count - 1;
    feed('uplink', { text: `Sentence number ${last} is done.`, start: last * 10000, end: last * 10000 + 2000, definite: true });
    assert.equal(published.length, count);

    committer.reset();
    feed('uplink', { text: `Sentence number ${last} is done.`, start: last * 10000, end: last * 10000 + 2000, definite: true });
    assert.equal(published.length, count + 1, 'after a reset the same sentence is new');
  });
});

describe('input and failures', () => {
  test('constructor and event checks', () => {
    assert.throws(() => new UtteranceCommitter({}), /^Error: UtteranceCommitter requires an event bus$/);
    assert.throws(
      () => new UtteranceCommitter({ bus: { publish: 1 } }),
      /requires an event bus/,
    );
    const { committer, published } = rig();
    assert.throws(
      () =>
        committer.consumeAsrResult({
          type: 'asr.result',
          route: 'uplink',
          resultText: '',
          receivedAt: 1,
          utterances: [{ text: 'x', start_time: '0', end_time: 1, definite: true }],
        }),
      /^Error: EVENT_FIELD_INVALID:utterances\[0\]\.start_time$/,
    );
    assert.throws(
      () =>
        committer.consumeAsrResult({
          type: 'stable.source',
          route: 'uplink',
          sourceText: 'x',
          sourceOrigin: 'utterance_definite',
          startTime: 0,
          endTime: 1,
          utteranceKey: 'k',
          reason: 'r',
        }),
      /^Error: UtteranceCommitter consumes only asr.result$/,
    );
    assert.equal(committer.candidates.size, 0);
    assert.deepEqual(published, []);
  });

  test('a failing subscriber propagates and leaves the segment unrecorded', () => {
    const { bus, committer, feed, published } = rig();
    let fail = true;
    bus.subscribe('stable.source', () => {
      if (fail) throw new Error('subscriber down');
    });
    assert.throws(
      () => feed('uplink', { text: 'We can ship next week.', start: 0, end: 900, definite: true }),
      /subscriber down/,
    );
    assert.equal(committer.committedKeys.size, 0);
    fail = false;
    committer.candidates.clear();
    feed('uplink', { text: 'We can ship next week.', start: 0, end: 900, definite: true });
    assert.equal(published.length, 2, 'the first subscriber saw both attempts');
    assert.equal(committer.committedKeys.size, 1);
  });

  test('empty utterances are skipped and several in one result are handled in order', () => {
    const { feed, published, committer } = rig();
    feed(
      'uplink',
      { text: '   ', start: 0, definite: true },
      { text: 'First point is price.', start: 100, end: 900, definite: true },
      { text: 'Second point is time.', start: 1000, end: 1900, definite: true },
    );
    assert.deepEqual(texts(published), ['First point is price.', 'Second point is time.']);
    assert.deepEqual([...committer.candidates.keys()], ['uplink:100', 'uplink:1000']);
  });
});
