// Runs the fake speech-translation service (the executable kestrel_call_fake_service) for one
// test: it listens on 127.0.0.1 with an ephemeral port and a certificate of a test authority that
// only this run trusts. The test reads its answers, asks for its report, has it cut every
// connection, and stops it by process id.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

export async function startFakeService(binary, dir) {
  const caFile = join(dir, 'fake-service-ca.pem');
  const child = spawn(binary, ['--ca-file', caFile], { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const answers = [];
  const waiting = { dropped: [], report: [], listening: [] };
  createInterface({ input: child.stdout }).on('line', (text) => {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      errors += `not a JSON line: ${text}\n`;
      return;
    }
    if (line.answer) answers.push({ ...line.answer, at: Date.now() });
    for (const key of Object.keys(waiting)) {
      if (key in line) waiting[key].shift()?.resolve(line[key]);
    }
  });
  child.on('exit', (code, signal) => {
    for (const list of Object.values(waiting)) {
      for (const { reject } of list.splice(0)) {
        reject(new Error(`the fake service exited (${code ?? signal}): ${errors}`));
      }
    }
  });
  const reply = (key) => new Promise((resolve, reject) => waiting[key].push({ resolve, reject }));

  const listening = await Promise.race([
    reply('listening'),
    sleep(10000).then(() => {
      throw new Error(`the fake service did not start: ${errors}`);
    }),
  ]);
  const send = (command) => child.stdin.write(`${command}\n`);

  return {
    port: listening.port,
    caFile,
    answers,
    errors: () => errors,
    // Resolves with the answers that `pick` selects once there are at least `count` of them.
    async waitForAnswers(pick, count, timeoutMs, what) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const picked = answers.filter(pick);
        if (picked.length >= count) return picked;
        if (Date.now() > deadline) {
          throw new Error(
            `${what}: ${picked.length} of ${count} answers within ${timeoutMs} ms; all: ${JSON.stringify(answers)}`,
          );
        }
        await sleep(100);
      }
    },
    async report() {
      const answer = reply('report');
      send('report');
      return answer;
    },
    async drop() {
      const answer = reply('dropped');
      send('drop');
      return answer;
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = once(child, 'exit');
      child.kill('SIGTERM');
      await Promise.race([exited, sleep(5000).then(() => child.kill('SIGKILL'))]);
    },
  };
}
