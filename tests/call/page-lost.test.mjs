// A lost page ends the call it had started: the web process is killed in the middle of a
// two-route call, and the program stops both sessions (each closes, no capture or playback stream
// of the program is left on the sound server) and loads the page anew, which comes back idle and
// ready for the next call.
//
// Needs what the whole-call test needs (tests/call/run.sh).
import assert from 'node:assert/strict';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { launchApp, processTree, repo, waitUntil } from '../e2e/app-launch.mjs';
import * as page from '../e2e/operator-page.mjs';
import { startFakeService } from './fake-service.mjs';
import { playbackStreams, recordingStreams, requirePulseServer } from './pulse-tools.mjs';

const fakeBinary =
  process.env.KESTREL_CALL_FAKE_BIN ||
  join(repo, 'build', 'tests', 'call', 'kestrel_call_fake_service');
const READY = '配置已完成，可以点击「开始实时翻译」。';

const count = (text, what) => text.split(what).length - 1;

// The page is idle with complete settings: the start button waits.
const readyForACall = async (session) =>
  (await page.textOf(session, '#session-control-message')) === READY &&
  (await page.isEnabled(session, '#start-session-button')) &&
  !(await page.isEnabled(session, '#stop-session-button'));

test('killing the web process during a call ends the call and reloads the page idle', {
  timeout: 3 * 60_000,
}, async (t) => {
  requirePulseServer();
  const work = await mkdtemp(join(tmpdir(), 'kestrel-page-lost-'));
  t.after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));
  const fake = await startFakeService(fakeBinary, work);
  t.after(() => fake.stop());
  const app = await launchApp(t, {
    env: { KESTREL2_SPEECH_HOST: `127.0.0.1:${fake.port}`, SSL_CERT_FILE: fake.caFile },
  });
  const { session } = app;
  await page.waitForDevices(session);
  await session.click('#view-config-button');
  await session.click('#settings-sections input');
  await session.type('#settings-sections input', 'sk-page-lost-key');
  await session.click('#save-button');
  await session.click('#view-live-button');
  await waitUntil(() => readyForACall(session), { what: 'ready for a call' });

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
  assert.equal(count(text, 'ast2.session.connecting'), 2, 'the reloaded page starts no call');
  const after = (await processTree(pid)).filter((p) => p.comm.startsWith('WebKitWebProc'));
  assert.equal(after.length, 1, 'one web process after the reload');
  assert.notEqual(after[0].pid, webProcesses[0].pid);
});
