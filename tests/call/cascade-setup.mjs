// What a cascade call needs before its first word, shared by the cascade call test and its
// benchmark: the fake speech host and the chat-completions fake with one trust bundle for both,
// the program's environment as a deployment sets it, and the cascade chosen in the page's stored
// settings.
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';

import { repo, waitUntil } from '../e2e/app-launch.mjs';
import * as page from '../e2e/operator-page.mjs';
import { certificateFolder, startArkFake } from '../fakes/ark-fake-process.mjs';
import { startSpeechHostFake } from './speech-host-fake.mjs';

export const speechHostFakeBinary =
  process.env.KESTREL_SPEECH_HOST_FAKE_BIN ||
  join(repo, 'build', 'tests', 'call', 'kestrel_speech_host_fake');

// Both fakes for one test, ended with it; the chat-completions fake answers each sentence with a
// translation derived from it. `trustBundle` holds both test authorities, as SSL_CERT_FILE names
// one file.
export async function startCascadeFakes(t, work) {
  const host = await startSpeechHostFake(speechHostFakeBinary, work);
  t.after(() => host.stop());
  const certificates = await certificateFolder(t);
  const ark = await startArkFake(t, certificates, ['--derive-translations']);
  const trustBundle = join(work, 'trust.pem');
  await writeFile(
    trustBundle,
    `${await readFile(host.caFile, 'utf8')}\n${await readFile(join(certificates, 'cert.pem'), 'utf8')}`,
  );
  return { host, ark, trustBundle };
}

// The program's environment as a deployment of the cascade sets it.
export function cascadeEnvironment({ host, ark, trustBundle }, { arkKey, ttsKey, endpointId }) {
  return {
    KESTREL2_SPEECH_HOST: `127.0.0.1:${host.port}`,
    KESTREL2_ARK_HOST: `127.0.0.1:${ark.port}`,
    KESTREL2_ARK_ENDPOINT_ID: endpointId,
    ARK_API_KEY: arkKey,
    TTS_API_KEY: ttsKey,
    SSL_CERT_FILE: trustBundle,
    NO_PROXY: '127.0.0.1',
    no_proxy: '127.0.0.1',
  };
}

// The pipeline is chosen by the stored provider, which no form shows. The program's shared
// settings.json holds seven fixed fields and its reader skips any other, so a deployment can only
// set it in the page's stored local settings; the page reads them when it loads. Resolves once the
// page has loaded again and listed the devices.
export async function chooseCascade(session) {
  await session.execute(
    `const key = 'kestrel2.window5.local-settings';
     const record = JSON.parse(localStorage.getItem(key));
     record.provider = { ...(record.provider ?? {}), speechProvider: 'cascade' };
     localStorage.setItem(key, JSON.stringify(record));
     window.__reloading = true;
     setTimeout(() => location.reload(), 0);
     return true;`,
  );
  await waitUntil(
    () =>
      session
        .execute(
          'return !window.__reloading && window.__KESTREL2_FORMAL_RUNTIME__?.mode === "formal-live"',
        )
        .catch(() => false),
    { what: 'the page loaded again with its runtime' },
  );
  await page.waitForDevices(session);
}
