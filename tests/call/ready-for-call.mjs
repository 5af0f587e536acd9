// The real program against the fake speech-translation service, with an API key saved and the
// call view shown, its start button enabled: where a test or benchmark of a call begins. The
// fake, the program and the work folder end with the test.
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { launchApp, repo, waitUntil } from '../e2e/app-launch.mjs';
import * as page from '../e2e/operator-page.mjs';
import { startFakeService } from './fake-service.mjs';
import { requirePulseServer } from './pulse-tools.mjs';

export const fakeBinary =
  process.env.KESTREL_CALL_FAKE_BIN ||
  join(repo, 'build', 'tests', 'call', 'kestrel_call_fake_service');

// `env` goes to the program besides what points it at the fake; `fakeOptions` to the fake.
export async function launchReadyForCall(t, apiKey, { env = {}, fakeOptions = {} } = {}) {
  requirePulseServer();
  const work = await mkdtemp(join(tmpdir(), 'kestrel-call-'));
  t.after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));
  const fake = await startFakeService(fakeBinary, work, fakeOptions);
  t.after(() => fake.stop());
  const app = await launchApp(t, {
    env: { ...env, KESTREL2_SPEECH_HOST: `127.0.0.1:${fake.port}`, SSL_CERT_FILE: fake.caFile },
  });
  const { session } = app;
  await page.waitForDevices(session);
  await session.click('#view-config-button');
  await session.click('#settings-sections input');
  await session.type('#settings-sections input', apiKey);
  await session.click('#save-button');
  await session.click('#view-live-button');
  await waitUntil(() => page.isEnabled(session, '#start-session-button'), {
    what: 'ready for a call',
  });
  return { app, fake, session };
}
