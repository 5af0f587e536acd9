// The measuring of the call test must itself be right: a tone that is cut short, split or played
// at the wrong pitch has to show as such.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { findTones, synthesize, tonesAt } from './tone-analysis.mjs';

const rate = 48000;
const near = (actual, expected, tolerance, what) =>
  assert.ok(
    Math.abs(actual - expected) <= tolerance,
    `${what}: ${actual}, expected ${expected} ± ${tolerance}`,
  );

test('tones are found with their start, length and frequency', () => {
  const cases = [
    {
      name: 'one test tone',
      parts: [{ ms: 200 }, { ms: 550, hz: 440 }, { ms: 300 }],
      tones: [{ startMs: 200, lengthMs: 550, frequencyHz: 440 }],
    },
    {
      name: 'two sentences of translated speech',
      parts: [{ ms: 100 }, { ms: 800, hz: 600 }, { ms: 300 }, { ms: 1100, hz: 900 }, { ms: 50 }],
      tones: [
        { startMs: 100, lengthMs: 800, frequencyHz: 600 },
        { startMs: 1200, lengthMs: 1100, frequencyHz: 900 },
      ],
    },
    {
      name: 'a tone that reaches the end of the recording',
      parts: [{ ms: 40 }, { ms: 500, hz: 900 }],
      tones: [{ startMs: 40, lengthMs: 500, frequencyHz: 900 }],
    },
    { name: 'silence', parts: [{ ms: 1000 }], tones: [] },
    { name: 'a hum below the level', parts: [{ ms: 1000, hz: 50, amplitude: 0.005 }], tones: [] },
  ];
  for (const { name, parts, tones } of cases) {
    const found = findTones(synthesize(parts, rate), rate);
    assert.equal(found.length, tones.length, `${name}: ${JSON.stringify(found)}`);
    tones.forEach((expected, i) => {
      near(found[i].startMs, expected.startMs, 10, `${name} start`);
      near(found[i].lengthMs, expected.lengthMs, 10, `${name} length`);
      near(found[i].frequencyHz, expected.frequencyHz, 5, `${name} frequency`);
      assert.equal(found[i].gapMs, 0, `${name} gap`);
    });
  }
});

test('a short dropout is bridged and reported, a longer pause splits the tone', () => {
  const dropout = findTones(
    synthesize([{ ms: 400, hz: 600 }, { ms: 20 }, { ms: 400, hz: 600 }], rate),
    rate,
  );
  assert.equal(dropout.length, 1);
  near(dropout[0].lengthMs, 820, 10, 'bridged length');
  near(dropout[0].gapMs, 20, 10, 'gap');

  const pause = findTones(
    synthesize([{ ms: 400, hz: 600 }, { ms: 200 }, { ms: 400, hz: 600 }], rate),
    rate,
  );
  assert.deepEqual(
    pause.map((tone) => Math.round(tone.lengthMs / 10) * 10),
    [400, 400],
  );
});

test('tonesAt keeps only the stretches at the wanted pitch', () => {
  const found = findTones(
    synthesize(
      [{ ms: 300, hz: 440 }, { ms: 200 }, { ms: 300, hz: 900 }, { ms: 200 }, { ms: 300, hz: 600 }],
      rate,
    ),
    rate,
  );
  assert.deepEqual(
    tonesAt(found, 900).map((tone) => Math.round(tone.frequencyHz)),
    [900],
  );
  assert.deepEqual(tonesAt(found, 750), []);
});
