// A long call that CI can afford: transports renewed every 30 s for a call of about two
// minutes, so that each route is renewed at least twice (and the service speaks while each
// renewal lets its transport go). Every history card pairs a sentence with its own translation,
// no more than 100 ms of audio per renewal goes missing at the service, what the service said
// while the transport was let go reached the page, and the web process's private memory does not
// grow while the page is idle after the call. The call's own slope is printed but not judged: in a
// call this short it is mostly the page's one-time growth (its views, caches, the first cards),
// which takes minutes on a slow machine (over 100 MB per 10 minutes read on two cores); the soak
// (bench/call/soak.sh) measures the call's slope after a warm-up of minutes.
//
// Needs what the whole-call test needs (tests/call/run.sh).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { test } from 'node:test';

import { runLongCall } from './long-call.mjs';

const RENEWAL_MS = 30_000;
const CALL_MS = 110_000;

test('a long call keeps every word and pair across renewals', { timeout: 6 * 60_000 }, async (t) => {
  const figures = await runLongCall(t, {
    apiKey: `sk-long-${randomBytes(8).toString('hex')}`,
    renewalMs: RENEWAL_MS,
    callMs: CALL_MS,
    warmupMs: 45_000,
    idleMs: 30_000,
    log: (line) => t.diagnostic(line),
  });
  t.diagnostic(JSON.stringify(figures));

  assert.deepEqual(figures.violations, []);
  assert.deepEqual(figures.errorLines, [], 'a renewal is no error');
  // Two routes, each renewed at least twice.
  assert.ok(figures.transports >= 6, `${figures.transports} transports`);
  for (const [pair, { transports, missingMsPerChange }] of Object.entries(figures.missingAudio)) {
    assert.ok(transports >= 3, `${pair}: ${transports} transports`);
    assert.ok(missingMsPerChange.length >= 2, `${pair}: renewals measured ${missingMsPerChange}`);
    for (const missingMs of missingMsPerChange) {
      assert.ok(missingMs < 100, `${pair}: ${missingMs} ms of the stream missing at a renewal`);
    }
  }
  assert.deepEqual(figures.droppedAudioLines, []);

  assert.ok(figures.answers >= 20, `${figures.answers} sentences answered`);
  assert.ok(figures.closingAnswers >= 4, `${figures.closingAnswers} said during renewals`);
  assert.deepEqual(figures.mispaired, [], 'cards pairing another sentence');
  assert.deepEqual(figures.unpaired, [], 'sentences not in the history with their translation');

  assert.ok(
    figures.idleMemoryMbPer10Min <= 5,
    `the idle web process grew by ${figures.idleMemoryMbPer10Min} MB per 10 minutes after the call ` +
      `(${figures.idleMemoryMb})`,
  );
});
