// Starts the real program for one test through WebKitWebDriver, with a home folder of its own
// and the environment the test adds (a deployment setting, a trust bundle), and ends it when the
// test ends. Knows the program's process, for tests that look at what it holds open.
import { readdir, readFile, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

import { Driver } from './webdriver.mjs';

export const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const programBinary = resolve(repo, process.env.KESTREL_SHELL_BIN || 'build/kestrel2-shell');

// The environment of a program whose home is `root`: its folders under it, no deployment
// settings, keys or trust bundles of the caller's, no session bus, and no rendering choice of the
// caller's: the program chooses how the web view draws, as it does for an operator.
export function programEnvironment(root) {
  const env = {
    ...process.env,
    HOME: root,
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
    NO_AT_BRIDGE: '1',
    // No session bus: without one, D-Bus would be started on the X display for the first program
    // and outlive the test. The program then keeps its key protection in its key file.
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, 'no-session-bus')}`,
  };
  for (const key of [
    'KESTREL2_SPEECH_HOST',
    'KESTREL2_ARK_HOST',
    'KESTREL2_ARK_ENDPOINT_ID',
    'AST_API_KEY',
    'ARK_API_KEY',
    'SSL_CERT_FILE',
    'SSL_CERT_DIR',
    'WEBKIT_DISABLE_DMABUF_RENDERER',
    'WEBKIT_DISABLE_COMPOSITING_MODE',
  ]) {
    delete env[key];
  }
  return env;
}

export async function launchApp(t, { env: extra = {}, keepHome = false } = {}) {
  const root = await mkdtemp(join(tmpdir(), 'kestrel-app-'));
  const env = { ...programEnvironment(root), ...extra };
  const driver = await Driver.start(env);
  let session = null;
  t.after(async () => {
    if (session) await session.end().catch(() => {});
    driver.stop();
    if (!keepHome) await rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  });
  session = await driver.session(programBinary);
  const appDir = join(root, 'data', 'com.kestrel2.app');
  return {
    get session() {
      return session;
    },
    driver,
    root,
    appDir,
    env,
    // Closes the window (the program exits) and starts the program again on the same home.
    async restart() {
      const previous = session;
      session = null;
      await previous.end();
      session = await driver.session(programBinary);
      return session;
    },
    pid: () =>
      childProcesses(driver.child.pid).then(
        (found) => found.find((p) => p.comm === 'kestrel2-shell')?.pid,
      ),
    sessionLogText: () => latestSessionLog(appDir),
  };
}

export async function latestSessionLog(appDir) {
  const names = (await readdir(join(appDir, 'logs')))
    .filter((name) => name.endsWith('.log'))
    .sort();
  if (names.length === 0) throw new Error(`no session log in ${appDir}/logs`);
  return { name: names.at(-1), text: await readFile(join(appDir, 'logs', names.at(-1)), 'utf8') };
}

async function processTable() {
  const table = [];
  for (const name of await readdir('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = await readFile(`/proc/${name}/stat`, 'utf8');
      // The command name is in parentheses and may hold blanks; the fields after it are fixed.
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const fields = stat.slice(close + 2).split(' ');
      table.push({ pid: Number(name), comm, ppid: Number(fields[1]), stat: fields });
    } catch {
      // The process ended while the table was read.
    }
  }
  return table;
}

export async function childProcesses(pid) {
  return (await processTable()).filter((entry) => entry.ppid === pid);
}

// `pid` and every process below it, each with its /proc stat fields.
export async function processTree(pid) {
  const table = await processTable();
  const tree = [];
  const queue = [pid];
  while (queue.length > 0) {
    const next = queue.shift();
    const entry = table.find((candidate) => candidate.pid === next);
    if (entry) tree.push(entry);
    for (const child of table) if (child.ppid === next) queue.push(child.pid);
  }
  return tree;
}

// Polls `probe` until it answers something truthy; fails naming `what` and the last answer.
export async function waitUntil(
  probe,
  { timeoutMs = 10000, intervalMs = 100, what = 'condition' } = {},
) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline)
      throw new Error(`${what} not reached within ${timeoutMs} ms (last: ${JSON.stringify(last)})`);
    await sleep(intervalMs);
  }
}
