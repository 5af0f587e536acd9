// A fake service run as a process of its own that talks in JSON lines: it prints one object per
// line, either an event it reports on its own (kept, by key, with the time it arrived) or the
// answer to a command written to its standard input. Both whole-call fakes are driven this way.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

// Starts `binary` with `args` and resolves once it printed its "listening" line. `eventKeys` name
// the lines it prints on its own, `replyKeys` the answers to its commands; `name` is for messages.
export async function startFakeProcess(binary, args, { name, eventKeys, replyKeys }) {
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const events = Object.fromEntries(eventKeys.map((key) => [key, []]));
  const waiting = Object.fromEntries(['listening', ...replyKeys].map((key) => [key, []]));
  createInterface({ input: child.stdout }).on('line', (text) => {
    let line;
    try {
      line = JSON.parse(text);
    } catch {
      errors += `not a JSON line: ${text}\n`;
      return;
    }
    for (const key of eventKeys) {
      if (key in line) events[key].push({ ...line[key], at: Date.now() });
    }
    for (const key of Object.keys(waiting)) {
      if (key in line) waiting[key].shift()?.resolve(line[key]);
    }
  });
  child.on('exit', (code, signal) => {
    for (const list of Object.values(waiting)) {
      for (const { reject } of list.splice(0)) {
        reject(new Error(`${name} exited (${code ?? signal}): ${errors}`));
      }
    }
  });
  const reply = (key) => new Promise((resolve, reject) => waiting[key].push({ resolve, reject }));

  const listening = await Promise.race([
    reply('listening'),
    sleep(10000).then(() => {
      throw new Error(`${name} did not start: ${errors}`);
    }),
  ]);

  return {
    listening,
    events,
    errors: () => errors,
    // Writes `line` and resolves with the answer under `key`.
    command(key, line) {
      const answer = reply(key);
      child.stdin.write(`${line}\n`);
      return answer;
    },
    // Resolves with the `kind` events that `pick` selects once there are at least `count` of them.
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
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      const exited = once(child, 'exit');
      child.kill('SIGTERM');
      await Promise.race([exited, sleep(5000).then(() => child.kill('SIGKILL'))]);
    },
  };
}
