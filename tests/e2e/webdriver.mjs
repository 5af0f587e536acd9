// A tiny W3C WebDriver client for WebKitWebDriver, enough to drive the application's own window:
// start a driver, open a session on the real executable, run scripts in the page, end the session.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function request(method, url, body) {
  const response = await fetch(url, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await response.text();
  let reply;
  try {
    reply = JSON.parse(text);
  } catch {
    throw new Error(`${method} ${url}: HTTP ${response.status}, not JSON: ${text.slice(0, 200)}`);
  }
  if (!response.ok) {
    const { error, message } = reply.value || {};
    throw new Error(`${method} ${url}: HTTP ${response.status} ${error}: ${message}`);
  }
  return reply.value;
}

export class Driver {
  // Starts WebKitWebDriver with `env` (the application it launches inherits it).
  static async start(env) {
    const port = await freePort();
    const child = spawn('WebKitWebDriver', [`--port=${port}`], {
      env,
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let log = '';
    const listeners = [];
    child.stderr.on('data', (chunk) => {
      log += chunk;
      const at = performance.timeOrigin + performance.now();
      for (const listener of listeners) listener(String(chunk), at);
    });
    const driver = new Driver(`http://127.0.0.1:${port}`, child, () => log);
    // The program's standard error reaches us through the driver's; a listener gets each piece
    // as it arrives, with its arrival time in epoch milliseconds (fractional).
    driver.onOutput = (listener) => listeners.push(listener);
    const deadline = Date.now() + 10000;
    for (;;) {
      if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
      try {
        const status = await request('GET', `${driver.url}/status`);
        if (status.ready) return driver;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) {
        driver.stop();
        throw new Error(`WebKitWebDriver did not come up: ${log}`);
      }
      await sleep(50);
    }
  }

  constructor(url, child, log) {
    this.url = url;
    this.child = child;
    this.log = log;
  }

  // A session on `binary` started with `args`; resolves once its page has loaded.
  async session(binary, args = ['--automation']) {
    const value = await request('POST', `${this.url}/session`, {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary, args } },
      },
    });
    const session = new Session(`${this.url}/session/${value.sessionId}`, value.capabilities);
    await session.waitForPage();
    return session;
  }

  stop() {
    if (this.child.exitCode === null) this.child.kill('SIGTERM');
  }
}

export class Session {
  constructor(url, capabilities) {
    this.url = url;
    this.capabilities = capabilities;
  }

  execute(script, args = []) {
    return request('POST', `${this.url}/execute/sync`, { script, args });
  }

  // `script` ends by calling the last of its arguments with the result.
  executeAsync(script, args = []) {
    return request('POST', `${this.url}/execute/async`, { script, args });
  }

  currentUrl() {
    return request('GET', `${this.url}/url`);
  }

  title() {
    return request('GET', `${this.url}/title`);
  }

  windowRect() {
    return request('GET', `${this.url}/window/rect`);
  }

  async waitForPage(timeoutMs = 15000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const ready = await this.execute(
        'return document.readyState === "complete" && typeof window.hostPageApi === "object"');
      if (ready) return;
      if (Date.now() > deadline) throw new Error('the page did not load');
      await sleep(50);
    }
  }

  // Calls a command through the page's own bridge. Resolves with {ok, json} (the answer as the
  // page's JSON text, so key order shows) or {ok: false, error, type} (the rejection as received).
  invoke(name, args) {
    return this.executeAsync(
      `const [name, args, done] = arguments;
       const call = args === null ? hostPageApi.core.invoke(name) : hostPageApi.core.invoke(name, args);
       call.then((value) => done({ ok: true, json: JSON.stringify(value) }),
                 (error) => done({ ok: false, error, type: typeof error }));`,
      [name, args === undefined ? null : args]);
  }

  // The window's content as PNG bytes.
  async screenshot() {
    return Buffer.from(await request('GET', `${this.url}/screenshot`), 'base64');
  }

  async element(selector) {
    const found = await request('POST', `${this.url}/element`, {
      using: 'css selector',
      value: selector,
    });
    return Object.values(found)[0];
  }

  // A real pointer click on the element that `selector` names, as an operator gives it.
  async click(selector) {
    const id = await this.element(selector);
    await request('POST', `${this.url}/element/${id}/click`, {});
  }

  // Types `text` into the element that `selector` names, key by key.
  async type(selector, text) {
    const id = await this.element(selector);
    await request('POST', `${this.url}/element/${id}/value`, { text });
  }

  // Ends the session; the driver closes the window, and the application exits.
  async end() {
    await request('DELETE', this.url);
  }
}
