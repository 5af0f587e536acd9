// Runs the chat-completions stand-in (fake-ark-service.mjs) for one test, with a self-signed
// certificate for 127.0.0.1 that is its own trust anchor, and talks to it through its JSON lines.
// Both end with the test.
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));

// A folder holding cert.pem and key.pem.
export async function certificateFolder(t) {
  const dir = await mkdtemp(join(tmpdir(), 'kestrel-ark-fake-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  await promisify(execFile)('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', join(dir, 'key.pem'), '-out', join(dir, 'cert.pem'), '-days', '1',
    '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1',
  ]);
  return dir;
}

// `options`: further command line options of the fake (e.g. '--derive-translations').
export async function startArkFake(t, dir, options = []) {
  const child = spawn(
    'node',
    [join(here, 'fake-ark-service.mjs'), '--cert', join(dir, 'cert.pem'), '--key', join(dir, 'key.pem'), ...options],
    { stdio: ['pipe', 'pipe', 'inherit'] },
  );
  t.after(() => child.stdin.end());
  const lines = readline.createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => JSON.parse((await lines.next()).value);
  // One exchange at a time: each answer is the next line.
  let queue = Promise.resolve();
  const exchange = (message) => {
    const answer = queue.then(() => {
      child.stdin.write(`${JSON.stringify(message)}\n`);
      return next();
    });
    queue = answer.catch(() => {});
    return answer;
  };
  const { port } = await next();
  return {
    port,
    exchange,
    // The requests so far, each with its body parsed as JSON (null when it is none).
    async requests() {
      const { requests } = await exchange({ requests: true });
      return requests.map((request) => {
        const text = Buffer.from(request.bodyBase64, 'base64').toString('utf8');
        let body = null;
        try {
          body = JSON.parse(text);
        } catch {
          // Not JSON: left null.
        }
        return { ...request, body };
      });
    },
  };
}
