// Runs the fake speech host (the executable kestrel_speech_host_fake) for one test: one TLS port
// on 127.0.0.1 for recognition, synthesis and speech translation, with a certificate of a test
// authority that only this run trusts. It writes the PCM each recognition connection receives
// into `dir`. The test reads what it recognised and synthesised, asks for its report, has it cut
// connections, and stops it by process id.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

// The lines the fake prints on its own, by key, and the answers to its commands.
const EVENT_KEYS = ['recognized', 'synthesized', 'answer'];
const REPLY_KEYS = ['listening', 'report', 'cut', 'dropped'];

export async function startSpeechHostFake(binary, dir) {
  const caFile = join(dir, 'speech-host-ca.pem');
  const child = spawn(binary, ['--ca-file', caFile, '--audio-dir', dir], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const events = Object.fromEntries(EVENT_KEYS.map((key) => [key, []]));
  const waiting = Object.fromEntries(REPLY_KEYS.map((key) => [key, []]));
  createInterface({ input: child.stdout }).on('line', (text) => {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      errors += `not a JSON line: ${text}\n`;
      return;
    }
    for (const key of EVENT_KEYS) {
      if (key in line) events[key].push({ ...line[key], at: Date.now() });
    }
    for (const key of REPLY_KEYS) {
      if (key in line) waiting[key].shift()?.resolve(line[key]);
    }
  });
  child.on('exit', (code, signal) => {
    for (const list of Object.values(waiting)) {
      for (const { reject } of list.splice(0)) {
        reject(new Error(`the speech host fake exited (${code ?? signal}): ${errors}`));
      }
    }
  });
  const reply = (key) => new Promise((resolve, reject) => waiting[key].push({ resolve, reject }));
  const command = (key, line) => {
    const answer = reply(key);
    child.stdin.write(`${line}\n`);
    return answer;
  };

  const listening = await Promise.race([
    reply('listening'),
    sleep(10000).then(() => {
      throw new Error(`the speech host fake did not start: ${errors}`);
    }),
  ]);

  return {
    port: listening.port,
    caFile,
    events,
    errors: () => errors,
    // Resolves with the `kind` events ("recognized", "synthesized") that `pick` selects once there
    // are at least `count` of them.
    async waitFor(kind, pick, count, timeoutMs, what) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const picked = events[kind].filter(pick);
        if (picked.length >= count) return picked;
        if (Date.now() > deadline) {
          throw new Error(
            `${what}: ${picked.length} of ${count} ${kind} within ${timeoutMs} ms; all: ${JSON.stringify(events[kind])}`,
          );
        }
        await sleep(100);
      }
    },
    report: () => command('report', 'report'),
    // Cuts the open recognition connections whose request language is `language`; answers how
    // many.
    cutRecognition: (language) => command('cut', `cut-recognition ${language}`),
    drop: () => command('dropped', 'drop'),
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = once(child, 'exit');
      child.kill('SIGTERM');
      await Promise.race([exited, sleep(5000).then(() => child.kill('SIGKILL'))]);
    },
  };
}
