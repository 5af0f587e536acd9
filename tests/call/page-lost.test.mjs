// A lost page ends the call it had started: the web process is killed in the middle of a
// two-route call, and the program stops both sessions (each closes, no capture or playback stream
// of the program is left on the sound server) and loads the page anew, which comes back idle and
// ready for the next call.
//
// Needs what the whole-call test needs (tests/call/run.sh).
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { processTree, waitUntil } from '../e2e/app-launch.mjs';
import * as page from '../e2e/operator-page.mjs';
import { playbackStreams, recordingStreams } from './pulse-tools.mjs';
import { launchReadyForCall } from './ready-for-call.mjs';

const count = (text, what) => text.split(what).length - 1;

test('killing the web process during a call ends the call and reloads the page idle', {
  timeout: 3 * 60_000,
}, async (t) => {
  const { app, session } = await launchReadyForCall(t, 'sk-page-lost-key');

  await page.installChannelProbe(session);
  await session.click('#start-session-button');
  const ready = await waitUntil(
    async () => {
      const found = await page.channelMessages(session, { type: 'ast2.session.ready' });
      return found.length === 2 && found;
    },
    { what: 'both routes ready', timeoutMs: 15000 },
  );
  const sessionIds = ready.map(({ message }) => message.sessionId);
  const pid = await app.pid();
  // The driver lets go of a program whose page crashed: end it here.
  t.after(() => {
    try {
      process.kill(pid);
    } catch {
      // already gone
    }
  });
  const capturing = (await recordingStreams()).filter((stream) => stream.pid === pid);
  assert.equal(capturing.length, 2, 'both routes capture before the page is lost');

  const settingsLoads = count((await app.sessionLogText()).text, '"load_settings invoked"');
  const webProcesses = (await processTree(pid)).filter((p) => p.comm.startsWith('WebKitWebProc'));
  assert.equal(webProcesses.length, 1, 'one web process');
  process.kill(webProcesses[0].pid, 'SIGKILL');

  // Both sessions end as a stop ends them, though no page asked.
  await waitUntil(
    async () => {
      const { text } = await app.sessionLogText();
      return sessionIds.every((id) => text.includes(`ast2.session.closed sessionId=${id}`));
    },
    { what: 'both sessions closed', timeoutMs: 10000 },
  );
  await waitUntil(
    async () => (await recordingStreams()).every((stream) => stream.pid !== pid),
    { what: 'no capture of the program left', timeoutMs: 5000 },
  );
  assert.deepEqual(
    (await playbackStreams()).filter((stream) => stream.pid === pid),
    [],
    'playback streams left',
  );

  // A new web process loads the page again, and the page starts idle: it loads its settings and
  // starts no session. (WebDriver ends its session with the crashed page, so the log tells.)
  await waitUntil(
    async () => count((await app.sessionLogText()).text, '"load_settings invoked"') > settingsLoads,
    { what: 'the page loaded anew', timeoutMs: 20000 },
  );
  const { text } = await app.sessionLogText();
  assert.match(text, /Page lost: speech translation sessions 2 stopped/);
  // Synthesis is silenced with the rest: its queue is dropped, whatever it held.
  assert.match(text, /Page lost: speech synthesis sessions \d+ stopped/);
  assert.equal(count(text, 'ast2.session.connecting'), 2, 'the reloaded page starts no call');
  const after = (await processTree(pid)).filter((p) => p.comm.startsWith('WebKitWebProc'));
  assert.equal(after.length, 1, 'one web process after the reload');
  assert.notEqual(after[0].pid, webProcesses[0].pid);
});
