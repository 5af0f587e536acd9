// Finds the tones in a recording of an output device: every stretch of sound with its start, its
// length and its frequency. The program's test tone and the fake service's translated speech are
// pure tones, so a stretch's frequency tells whose sound it is, and its length whether all of it
// was played.

// `samples`: mono 16-bit PCM (Int16Array) at `rate` Hz.
// `level`: the RMS (full scale 1.0) from which a frame counts as sound.
// `bridgeMs`: quieter gaps up to this long do not split a stretch; they are reported as `gapMs`.
export function findTones(samples, rate, { frameMs = 5, level = 0.02, bridgeMs = 40 } = {}) {
  const frameLength = Math.max(1, Math.round((rate * frameMs) / 1000));
  const loud = [];
  for (let start = 0; start + frameLength <= samples.length; start += frameLength) {
    let sum = 0;
    for (let i = start; i < start + frameLength; i += 1) {
      const x = samples[i] / 32768;
      sum += x * x;
    }
    loud.push(Math.sqrt(sum / frameLength) >= level);
  }

  const stretches = [];
  let open = null;
  for (let frame = 0; frame < loud.length; frame += 1) {
    if (!loud[frame]) continue;
    if (open && (frame - open.lastFrame - 1) * frameMs <= bridgeMs) {
      open.gapFrames += frame - open.lastFrame - 1;
      open.lastFrame = frame;
      continue;
    }
    if (open) stretches.push(open);
    open = { firstFrame: frame, lastFrame: frame, gapFrames: 0 };
  }
  if (open) stretches.push(open);

  return stretches.map(({ firstFrame, lastFrame, gapFrames }) => {
    const from = firstFrame * frameLength;
    const to = (lastFrame + 1) * frameLength;
    let peak = 0;
    for (let i = from; i < to; i += 1) peak = Math.max(peak, Math.abs(samples[i]));
    return {
      startMs: firstFrame * frameMs,
      lengthMs: (lastFrame + 1 - firstFrame) * frameMs,
      gapMs: gapFrames * frameMs,
      frequencyHz: zeroCrossingFrequency(samples, from, to, rate),
      peak: peak / 32768,
    };
  });
}

// Half periods between the first and the last sign change (zero samples keep the sign).
function zeroCrossingFrequency(samples, from, to, rate) {
  let crossings = 0;
  let first = -1;
  let last = -1;
  let sign = 0;
  for (let i = from; i < to; i += 1) {
    const s = Math.sign(samples[i]);
    if (s === 0) continue;
    if (sign !== 0 && s !== sign) {
      crossings += 1;
      if (first < 0) first = i;
      last = i;
    }
    sign = s;
  }
  return crossings > 1 ? ((crossings - 1) / 2) * (rate / (last - first)) : 0;
}

// The stretches of `tones` within `toleranceHz` of `frequencyHz`.
export function tonesAt(tones, frequencyHz, toleranceHz = 25) {
  return tones.filter((tone) => Math.abs(tone.frequencyHz - frequencyHz) <= toleranceHz);
}

// Mono 16-bit PCM of a tone, for tests of the analysis itself.
export function synthesize(parts, rate) {
  const total = parts.reduce((sum, part) => sum + Math.round((rate * part.ms) / 1000), 0);
  const samples = new Int16Array(total);
  let at = 0;
  for (const { ms, hz = 0, amplitude = 0.25 } of parts) {
    const count = Math.round((rate * ms) / 1000);
    for (let i = 0; i < count; i += 1) {
      samples[at + i] = hz
        ? Math.round(amplitude * 32767 * Math.sin((2 * Math.PI * hz * i) / rate))
        : 0;
    }
    at += count;
  }
  return samples;
}
