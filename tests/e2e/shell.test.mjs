// Real-window tests: the built program, started by WebKitWebDriver, with its packaged page and
// the real command bridge. Each test has a home folder of its own. Needs DISPLAY; the program is
// KESTREL_SHELL_BIN (default build/kestrel2-shell).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, readdir, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { programEnvironment } from './app-launch.mjs';
import { Driver } from './webdriver.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const binary = resolve(repo, process.env.KESTREL_SHELL_BIN || 'build/kestrel2-shell');
const productName = '晨帆外贸电话zivud';

const defaultSettings = {
  workspaceName: 'kestrel2',
  operatorLabel: 'master-control',
  logLevel: 'info',
  preferredMicrophone: '',
  preferredMonitorDevice: '',
  preferredCustomerOutput: '',
  notes: 'Formal UI only invokes commands, subscribes to events, and renders state.',
};

const hostCommands = [
  'app_info', 'read_recent_logs', 'export_diagnostic_logs', 'play_output_test_tone',
  'load_settings', 'save_settings', 'list_devices_placeholder', 'doubao_asr_start',
  'doubao_asr_send_audio', 'doubao_asr_stop', 'doubao_ast2_start', 'doubao_ast2_stop',
  'doubao_ast2_stop_all', 'ark_translate_stable_source', 'doubao_tts_prepare_formal_request',
  'doubao_tts_start_downlink_live', 'doubao_tts_start_uplink_live',
  'playback_build_tts_status_event',
];

// A fresh home for one test, a driver whose program inherits it, and clean-up afterwards.
async function freshHome(t) {
  const root = await mkdtemp(join(tmpdir(), 'kestrel-e2e-'));
  const driver = await Driver.start(programEnvironment(root));
  const sessions = [];
  t.after(async () => {
    for (const session of sessions) await session.end().catch(() => {});
    driver.stop();
    // The web view's helper processes may still be writing its storage for a moment after the
    // program has exited.
    await rm(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  });
  return {
    appDir: join(root, 'data', 'com.kestrel2.app'),
    async start() {
      const session = await driver.session(binary);
      sessions.push(session);
      await pageStartFinished(join(root, 'data', 'com.kestrel2.app'));
      return session;
    },
    async restart(session) {
      await session.end();
      sessions.splice(sessions.indexOf(session), 1);
      return this.start();
    },
  };
}

// The page loads its settings (and the device list) by itself when it starts; tests that read the
// ring of recent entries wait until that has happened and the log has been quiet for a moment.
async function pageStartFinished(appDir) {
  const deadline = Date.now() + 15000;
  let previous = null;
  while (Date.now() < deadline) {
    let text = '';
    try {
      const names = (await readdir(join(appDir, 'logs'))).filter((n) => n.endsWith('.log')).sort();
      text = await readFile(join(appDir, 'logs', names.at(-1)), 'utf8');
    } catch {
      // Not written yet.
    }
    if (text.includes('"load_settings invoked"') && text === previous) return;
    previous = text;
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
  throw new Error('the page did not finish its start within 15 s');
}

async function sessionLog(appDir) {
  const names = (await readdir(join(appDir, 'logs'))).filter((name) => name.endsWith('.log'));
  assert.equal(names.length, 1, `one session log expected, found ${names}`);
  const path = join(appDir, 'logs', names[0]);
  return { name: names[0], path, text: await readFile(path, 'utf8') };
}

async function filesUnder(root) {
  const found = [];
  for (const entry of await readdir(root, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) found.push(join(entry.path ?? entry.parentPath, entry.name));
  }
  return found.map((path) => '/' + relative(root, path).split(sep).join('/')).sort();
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('the window shows the packaged page under its fixed origin', async (t) => {
  const home = await freshHome(t);
  const app = await home.start();
  assert.equal(await app.currentUrl(), 'app://localhost/index.html');
  assert.equal(await app.title(), productName);
  const rect = await app.windowRect();
  assert.deepEqual([rect.width, rect.height], [1320, 920]);

  const keys = [...(await filesUnder(join(repo, 'web'))), '/nope.html', '/INDEX.HTML', '/index'];
  const served = await app.executeAsync(
    `const [keys, done] = arguments;
     const hex = (buffer) => [...new Uint8Array(buffer)]
         .map((byte) => byte.toString(16).padStart(2, '0')).join('');
     Promise.all(keys.map(async (key) => {
       const response = await fetch(encodeURI(key));
       const body = await response.arrayBuffer();
       return { key, status: response.status, type: response.headers.get('content-type'),
                sha256: hex(await crypto.subtle.digest('SHA-256', body)) };
     })).then(done, (error) => done(String(error)));`,
    [keys]);
  assert.ok(Array.isArray(served), served);

  const types = { html: 'text/html; charset=utf-8', css: 'text/css; charset=utf-8', js: 'text/javascript' };
  for (const file of served) {
    if (['/nope.html', '/INDEX.HTML', '/index'].includes(file.key)) {
      assert.equal(file.status, 404, file.key);
      continue;
    }
    assert.equal(file.status, 200, file.key);
    assert.equal(file.sha256, sha256(await readFile(join(repo, 'web', file.key))), file.key);
    const extension = file.key.split('.').pop();
    if (types[extension]) assert.equal(file.type, types[extension], file.key);
  }
});

test('invoke answers the core commands with their exact replies and error texts', async (t) => {
  const home = await freshHome(t);
  const app = await home.start();
  const { name: logName } = await sessionLog(home.appDir);

  const info = await app.invoke('app_info');
  assert.deepEqual(info, {
    ok: true,
    json: JSON.stringify({
      appName: productName,
      appVersion: '1.0.0',
      phase: 'Commercial v1.0',
      frontendMode: 'host',
      sessionLogFile: logName,
      hostCommands,
    }),
  });

  assert.deepEqual(await app.invoke('load_settings', {}), {
    ok: true, json: JSON.stringify(defaultSettings),
  });

  // Keys in another order, blanks, Chinese and an unknown key: the answer is the stored record
  // in field order, with blanks replaced by their defaults.
  const stored = {
    ...defaultSettings,
    operatorLabel: '接线员一号',
    logLevel: 'debug',
    preferredMicrophone: 'mic-1',
    preferredCustomerOutput: 'out-2',
  };
  const sent = {
    notes: '   ',
    preferredCustomerOutput: 'out-2',
    workspaceName: '\t',
    operatorLabel: '接线员一号',
    logLevel: 'debug',
    preferredMonitorDevice: '',
    preferredMicrophone: 'mic-1',
    somethingElse: 'ignored',
  };
  assert.deepEqual(await app.invoke('save_settings', { settings: sent }), {
    ok: true, json: JSON.stringify(stored),
  });
  assert.equal(await readFile(join(home.appDir, 'settings.json'), 'utf8'),
               JSON.stringify(stored, null, 2));

  const rejections = [
    ['save_settings', {}, 'invalid argument `settings` of command `save_settings`: missing required key `settings`'],
    ['save_settings', { settings: 5 }, 'invalid argument `settings` of command `save_settings`: invalid type: integer `5`, expected struct AppSettings'],
    ['save_settings', { settings: { workspaceName: 'x' } }, 'invalid argument `settings` of command `save_settings`: missing field `operatorLabel`'],
    ['nope', {}, 'Command nope not found'],
    ['App_Info', {}, 'Command App_Info not found'],
    ['app_info ', {}, 'Command app_info  not found'],
    ['', {}, 'Command  not found'],
  ];
  for (const [name, args, error] of rejections) {
    assert.deepEqual(await app.invoke(name, args), { ok: false, error, type: 'string' }, name);
  }
  // The refused saves changed nothing.
  assert.deepEqual(await app.invoke('load_settings'), { ok: true, json: JSON.stringify(stored) });

  const recent = await app.invoke('read_recent_logs');
  assert.equal(recent.ok, true);
  const entry = (source, message) => ({ timestamp: 'unix:N', source, level: 'INFO', message });
  const entries = JSON.parse(recent.json.replace(/"unix:\d+"/g, '"unix:N"'));
  // Newest first: this test's own calls, then whatever the page itself asked at its start, then
  // the start entry.
  assert.deepEqual(entries.slice(0, 5), [
    entry('command', 'read_recent_logs invoked'),
    entry('settings', 'load_settings invoked'),
    entry('settings', 'save_settings invoked'),
    entry('settings', 'load_settings invoked'),
    entry('command', 'app_info invoked'),
  ]);
  assert.deepEqual(entries.at(-1), entry('app', `Application started. sessionLog=${logName}`));

  const exported = await app.invoke('export_diagnostic_logs');
  assert.equal(exported.ok, true);
  assert.equal(JSON.parse(exported.json), (await sessionLog(home.appDir)).text);
});

test('a damaged settings.json is answered with the reader\'s error', async (t) => {
  const home = await freshHome(t);
  const app = await home.start();
  const damaged = [
    ['{}', 'SETTINGS_PARSE_FAILED: missing field `workspaceName` at line 1 column 2'],
    ['{"workspaceName": "a"}', 'SETTINGS_PARSE_FAILED: missing field `operatorLabel` at line 1 column 22'],
    ['[]', 'SETTINGS_PARSE_FAILED: invalid length 0, expected struct AppSettings with 7 elements at line 1 column 2'],
  ];
  for (const [text, error] of damaged) {
    await writeFile(join(home.appDir, 'settings.json'), text);
    assert.deepEqual(await app.invoke('load_settings'), { ok: false, error, type: 'string' }, text);
  }
  await writeFile(join(home.appDir, 'settings.json'), ' \n\t\n');
  assert.deepEqual(await app.invoke('load_settings'), {
    ok: true, json: JSON.stringify(defaultSettings),
  });
});

test('settings and the page\'s local storage survive a restart', async (t) => {
  const home = await freshHome(t);
  const first = await home.start();
  const settings = { ...defaultSettings, workspaceName: '重启之后', preferredMonitorDevice: 'monitor-9' };
  assert.equal((await first.invoke('save_settings', { settings })).ok, true);
  await first.execute(
    'localStorage.setItem("kestrel2.e2e.marker", arguments[0]); return null;',
    ['{"languages":{"source":"zh-CN"}}']);

  const second = await home.restart(first);
  assert.deepEqual(await second.invoke('load_settings'), {
    ok: true, json: JSON.stringify(settings),
  });
  assert.equal(
    await second.execute('return localStorage.getItem("kestrel2.e2e.marker");'),
    '{"languages":{"source":"zh-CN"}}');
});

test('the session log begins with its header, the start banner and the start entry', async (t) => {
  const home = await freshHome(t);
  await home.start();
  const { name, path, text } = await sessionLog(home.appDir);
  const stamp = name.match(/^session-(\d{8}-\d{6})\.log$/);
  assert.ok(stamp, name);

  const lines = text.split('\n');
  assert.equal(lines[0], `=== kestrel2 session log (${name}) ===`);
  const banner = lines[1].match(/^startedAt=(\d{8}-\d{6}) app=(.*) version=(.*) logFile=(.*)$/);
  assert.ok(banner, lines[1]);
  assert.deepEqual(banner.slice(2), [productName, '1.0.0', path]);
  assert.ok(banner[1] >= stamp[1], `the banner's time ${banner[1]} precedes the file's ${stamp[1]}`);
  assert.match(lines[2], /^\{"timestamp":"unix:\d+","source":"app","level":"INFO","message":"[^"]*"\}$/);
  assert.equal(JSON.parse(lines[2]).message, `Application started. sessionLog=${name}`);
});

test('only the packaged modules run: the policy names their hashes, no other script runs', async (t) => {
  const home = await freshHome(t);
  const app = await home.start();
  const policy = await app.executeAsync(
    `const done = arguments[0];
     fetch('/index.html').then((r) => done(r.headers.get('content-security-policy')),
                                (error) => done(String(error)));`);
  const modules = (await filesUnder(join(repo, 'web'))).filter((key) => key.endsWith('.js'));
  assert.ok(modules.length > 0);
  for (const key of modules) {
    const hash = createHash('sha256').update(await readFile(join(repo, 'web', key))).digest('base64');
    assert.ok(policy.includes(`'sha256-${hash}'`), `${key} in ${policy}`);
  }
  assert.doesNotMatch(policy.match(/script-src[^;]*/)?.[0] ?? '', /unsafe-/);

  // The page itself came up under the policy: its modules ran and drew the call view.
  assert.equal(
    await app.execute('return document.getElementById("runtime-mode").textContent'),
    '桌面应用运行中',
  );

  // Scripts the page did not ship: an inline element, a handler attribute, a script from a data:
  // address, eval. None may run.
  const ran = await app.executeAsync(
    `const done = arguments[0];
     window.__ran = [];
     const inline = document.createElement('script');
     inline.textContent = 'window.__ran.push("inline")';
     document.head.append(inline);
     const handler = document.createElement('img');
     handler.setAttribute('onerror', 'window.__ran.push("handler")');
     handler.src = 'app://localhost/no-such-image.png';
     document.body.append(handler);
     const outside = document.createElement('script');
     outside.src = 'data:text/javascript,window.__ran.push("data")';
     document.head.append(outside);
     try { window.eval('window.__ran.push("eval")'); } catch { /* refused */ }
     setTimeout(() => done(window.__ran), 500);`);
  assert.deepEqual(ran, []);
});
