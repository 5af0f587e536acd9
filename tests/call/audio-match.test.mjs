// The comparison of played and received speech must itself be right: speech that arrives whole
// (resampled, scaled, a little late) is found where it arrived; speech with a piece missing or
// replaced shows as such.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { envelope, matchPieces } from './audio-match.mjs';

// Speech-like sound: noise whose loudness changes every 40 ms, from a fixed seed.
function speechLike(ms, rate, seed) {
  let state = seed;
  const random = () => {
    state = (state * 1103515245 + 12345) % 2147483648;
    return state / 2147483648;
  };
  const samples = new Int16Array(Math.round((ms * rate) / 1000));
  let level = 0;
  for (let i = 0; i < samples.length; i += 1) {
    if (i % Math.round(rate * 0.04) === 0) level = random() < 0.2 ? 0 : random() * 0.6;
    samples[i] = Math.round((random() * 2 - 1) * level * 32767);
  }
  return samples;
}

// `samples` at `from` Hz as the rig would carry it: resampled to `to` Hz, scaled, after `leadMs`
// of silence; `cut` takes [startMs, lengthMs] out of it.
function carried(samples, from, to, { scale = 0.8, leadMs = 300, cut = null } = {}) {
  let source = samples;
  if (cut) {
    const [start, length] = cut.map((ms) => Math.round((ms * from) / 1000));
    source = Int16Array.from([...samples.subarray(0, start), ...samples.subarray(start + length)]);
  }
  const lead = Math.round((leadMs * to) / 1000);
  const out = new Int16Array(lead + Math.floor((source.length * to) / from) + to / 2);
  for (let j = 0; j + lead < out.length; j += 1) {
    const position = (j * from) / to;
    const i = Math.floor(position);
    if (i + 1 >= source.length) break;
    const t = position - i;
    out[lead + j] = Math.round(scale * ((1 - t) * source[i] + t * source[i + 1]));
  }
  return out;
}

const whole = (pieces) => pieces.every((p) => p.correlation >= 0.97 && Math.abs(p.driftMs) <= 60);

test('speech that arrived whole is found where it arrived', () => {
  const played = speechLike(3000, 22050, 7);
  const received = carried(played, 22050, 16000, { leadMs: 1234 });
  const pieces = matchPieces(envelope(played, 22050), envelope(received, 16000, 1));
  assert.ok(whole(pieces), JSON.stringify(pieces));
  assert.ok(Math.abs(pieces[0].startMs - 1234) <= 2, JSON.stringify(pieces[0]));
});

test('speech with a piece missing or replaced is not whole', () => {
  const played = speechLike(3000, 22050, 11);
  const cut = carried(played, 22050, 16000, { cut: [1400, 150] });
  assert.ok(!whole(matchPieces(envelope(played, 22050), envelope(cut, 16000, 1))), 'a cut passed');

  const replaced = carried(played, 22050, 16000);
  replaced.set(carried(speechLike(600, 22050, 99), 22050, 16000, { leadMs: 0 }).subarray(0, 9600), 16000 * 1.5);
  assert.ok(
    !whole(matchPieces(envelope(played, 22050), envelope(replaced, 16000, 1))),
    'a replaced piece passed',
  );
});

test('the search starts where it is told, past an earlier copy', () => {
  const played = speechLike(1500, 22050, 5);
  const once = carried(played, 22050, 16000, { leadMs: 200 });
  const twice = Int16Array.from([...once, ...once]);
  const secondMs = Math.floor(once.length / 16);
  const pieces = matchPieces(envelope(played, 22050), envelope(twice, 16000, 1), secondMs);
  assert.ok(whole(pieces), JSON.stringify(pieces));
  assert.ok(Math.abs(pieces[0].startMs - (secondMs + 200)) <= 2, JSON.stringify(pieces[0]));
});
