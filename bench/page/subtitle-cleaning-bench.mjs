// How long one cleaning of a long run-on subtitle takes, and how that grows with its length.
//   node bench/page/subtitle-cleaning-bench.mjs
import { performance } from 'node:perf_hooks';

import { sanitizeAst2DisplayText } from '../../web/js/subtitle-cleaning.js';

const WORDS = 'we will ship the samples next week and send the invoice after that once you confirm'.split(' ');

function runOn(length, seed = 7) {
  let state = seed;
  let text = '';
  while (text.length < length) {
    state = (state * 1103515245 + 12345) % 2147483648;
    text += `${WORDS[state % WORDS.length]} `;
  }
  return text.slice(0, length).trim();
}

function median(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

for (const length of [300, 1200, 2400, 4800, 9600]) {
  const kinds = { 'run-on': runOn(length), mirrored: `${runOn(length / 2)} ${runOn(length / 2)}` };
  for (const [kind, text] of Object.entries(kinds)) {
    const samples = [];
    for (let round = 0; round < 15; round += 1) {
      const start = performance.now();
      sanitizeAst2DisplayText(text);
      samples.push(performance.now() - start);
    }
    console.log(`${String(length).padStart(5)} units ${kind.padEnd(8)} median ${median(samples).toFixed(2)} ms`);
  }
}
