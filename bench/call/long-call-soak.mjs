// The long-call soak, run by hand (not in CI): a call of SOAK_MINUTES (default 30) with both sides
// talking, transports renewed every SOAK_RENEWAL_MS (default 150,000, the program's own interval),
// the warm-up of SOAK_WARMUP_MS (default 120,000) left out of the memory slope. Prints the figures
// as JSON: the web process's memory slope (MB per 10 minutes), the mispaired and unpaired cards,
// the audio missing at the service per language pair, and the sentences said during renewals.
//
// Needs what the whole-call test needs (tests/call/run.sh); bench/call/soak.sh sets it up.
import { test } from 'node:test';

import { runLongCall } from '../../tests/call/long-call.mjs';

const minutes = Number(process.env.SOAK_MINUTES || 30);
const renewalMs = Number(process.env.SOAK_RENEWAL_MS || 150_000);
const warmupMs = Number(process.env.SOAK_WARMUP_MS || 120_000);

test(`a ${minutes}-minute call`, { timeout: (minutes + 5) * 60_000 }, async (t) => {
  const figures = await runLongCall(t, {
    apiKey: 'sk-soak-key',
    renewalMs,
    callMs: minutes * 60_000,
    warmupMs,
    log: (line) => console.log(line),
  });
  console.log(
    JSON.stringify(
      {
        ...figures,
        mispairedCards: figures.mispaired.length,
        unpairedSentences: figures.unpaired.length,
        memoryGoalMbPer10Min: 5,
      },
      null,
      1,
    ),
  );
});
