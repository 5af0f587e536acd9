// Finds played speech in what a capture received. The rig resamples and may scale what it
// carries, so sample values cannot be compared one to one; the loudness envelope (RMS in 10 ms
// frames) survives both, and its shape over a sentence of speech is distinctive enough that a
// correlation near 1 at one offset says "this speech arrived here, whole and in order".

export const FRAME_MS = 10;

// RMS per 10 ms frame, full scale 1.0, of mono 16-bit PCM at `rate` Hz.
export function envelope(samples, rate) {
  const length = Math.round((rate * FRAME_MS) / 1000);
  const frames = [];
  for (let start = 0; start + length <= samples.length; start += length) {
    let sum = 0;
    for (let i = start; i < start + length; i += 1) sum += (samples[i] / 32768) ** 2;
    frames.push(Math.sqrt(sum / length));
  }
  return frames;
}

function correlation(a, b, offset) {
  const n = a.length;
  let sa = 0;
  let sb = 0;
  for (let i = 0; i < n; i += 1) {
    sa += a[i];
    sb += b[offset + i];
  }
  const ma = sa / n;
  const mb = sb / n;
  let num = 0;
  let da = 0;
  let db = 0;
  for (let i = 0; i < n; i += 1) {
    const x = a[i] - ma;
    const y = b[offset + i] - mb;
    num += x * y;
    da += x * x;
    db += y * y;
  }
  return da > 0 && db > 0 ? num / Math.sqrt(da * db) : 0;
}

// The offset (in frames, from `fromFrame` on) at which the envelope `played` best matches within
// `received`, and the correlation there.
export function bestMatch(played, received, fromFrame = 0) {
  let best = { frame: -1, correlation: -1 };
  for (let offset = fromFrame; offset + played.length <= received.length; offset += 1) {
    const c = correlation(played, received, offset);
    if (c > best.correlation) best = { frame: offset, correlation: c };
  }
  return best;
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
