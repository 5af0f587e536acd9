// Finds played speech in what a capture received. The rig resamples and may scale what it
// carries, so sample values cannot be compared one to one; the loudness envelope (RMS in 10 ms
// windows) survives both, and its shape over half a second of speech is distinctive enough that a
// correlation near 1 says "this piece of the speech arrived here". The sound server's clocks let
// the capture drift by a few milliseconds against the player while a stream settles, so a
// sentence is matched piece by piece, each piece close to where the previous one ended.

export const FRAME_MS = 10;

// RMS (full scale 1.0) of mono 16-bit PCM at `rate` Hz over windows of FRAME_MS, one every
// `hopMs`. Window bounds are placed by time, not by a rounded sample count, so that envelopes of
// different rates (espeak-ng's 22050 Hz, the capture's 16 kHz) stay on one time axis.
export function envelope(samples, rate, hopMs = FRAME_MS) {
  const frames = [];
  for (let k = 0; ; k += 1) {
    const start = Math.round((k * hopMs * rate) / 1000);
    const end = Math.round(((k * hopMs + FRAME_MS) * rate) / 1000);
    if (end > samples.length) break;
    let sum = 0;
    for (let i = start; i < end; i += 1) sum += (samples[i] / 32768) ** 2;
    frames.push(Math.sqrt(sum / (end - start)));
  }
  return frames;
}

// Pearson correlation of `a` with every `step`-th value of `b` from `offset` on.
function correlation(a, b, offset, step) {
  const n = a.length;
  let sa = 0;
  let sb = 0;
  for (let i = 0; i < n; i += 1) {
    sa += a[i];
    sb += b[offset + i * step];
  }
  const ma = sa / n;
  const mb = sb / n;
  let num = 0;
  let da = 0;
  let db = 0;
  for (let i = 0; i < n; i += 1) {
    const x = a[i] - ma;
    const y = b[offset + i * step] - mb;
    num += x * y;
    da += x * x;
    db += y * y;
  }
  return da > 0 && db > 0 ? num / Math.sqrt(da * db) : 0;
}

// Where the envelope `played` (FRAME_MS hop) best matches in `received`, an envelope of the same
// windows at a 1 ms hop, from `fromMs` on: the start in ms and the correlation there. The fine hop
// keeps the match from depending on where the frame grids happen to fall.
export function bestMatch(played, received, fromMs = 0) {
  let best = { ms: -1, correlation: -1 };
  const span = (played.length - 1) * FRAME_MS;
  for (let offset = fromMs; offset + span < received.length; offset += 1) {
    const c = correlation(played, received, offset, FRAME_MS);
    if (c > best.correlation) best = { ms: offset, correlation: c };
  }
  return best;
}

// Matches the envelope `played` (FRAME_MS hop) in `received` (1 ms hop) piece by piece: the
// first piece anywhere from `fromMs` on, each next one within `slackMs` of where it follows the
// previous one. Pieces with no sound in them (max RMS below `quiet`) have no shape to match and
// keep their expected place. Answers per matched piece its start and end (ms), its drift from the
// first piece's timing, its correlation, and where the played speech began by it.
export function matchPieces(
  played,
  received,
  fromMs = 0,
  { pieceFrames = 50, slackMs = 20, quiet = 0.01 } = {},
) {
  const pieces = [];
  let expected = null;
  let origin = null;
  for (let k = 0; k < played.length; k += pieceFrames) {
    const piece = played.slice(k, Math.min(played.length, k + pieceFrames));
    if (piece.length < 10) break;
    if (Math.max(...piece) < quiet) {
      if (expected !== null) expected += piece.length * FRAME_MS;
      continue;
    }
    let match;
    if (expected === null) {
      match = bestMatch(piece, received, fromMs);
      origin = match.ms - k * FRAME_MS;
    } else {
      const from = Math.max(0, expected - slackMs);
      const window = received.slice(0, expected + slackMs + piece.length * FRAME_MS);
      match = bestMatch(piece, window, from);
    }
    pieces.push({
      atMs: match.ms,
      endMs: match.ms + piece.length * FRAME_MS,
      driftMs: match.ms - origin - k * FRAME_MS,
      correlation: match.correlation,
      // Where the played speech began, by this piece.
      startMs: match.ms - k * FRAME_MS,
    });
    expected = match.ms + piece.length * FRAME_MS;
  }
  return pieces;
}

// The frames of an envelope louder than `level`, as [first, last] runs.
export function loudRuns(frames, level) {
  const runs = [];
  frames.forEach((value, index) => {
    if (value < level) return;
    const last = runs.at(-1);
    if (last && last[1] === index - 1) last[1] = index;
    else runs.push([index, index]);
  });
  return runs;
}
