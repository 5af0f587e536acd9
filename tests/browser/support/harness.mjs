// One headless Chromium per test file (Debian's own build, never a downloaded one), the page
// served from web/ on the loopback address, and a fresh page per test with its own local
// storage and, unless a test asks for a plain browser, the fake host.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeHost } from './fake-host.mjs';
import { BLANK_PATH, startStaticServer } from './static-server.mjs';

export const REPO_ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const WINDOW_SIZE = { width: 1320, height: 920 };
export const LOCAL_SETTINGS_KEY = 'kestrel2.window5.local-settings';

export function readFixture(name) {
  return JSON.parse(fs.readFileSync(path.join(REPO_ROOT, 'tests/fixtures', name), 'utf8'));
}

export async function launchHarness() {
  const server = await startStaticServer();
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kestrel-page-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.KESTREL_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    viewport: WINDOW_SIZE,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });

  // Pages share the profile's local storage, so a test's page is closed before the next opens.
  let openPages = [];

  return {
    server,
    context,
    // Opens the page, closing the pages opened before. `host`: install the fake host (default)
    // with `hostOptions`; `storage`: local storage entries present before the page loads;
    // `ready`: wait for start-up.
    async open({ host = true, hostOptions = {}, storage = {}, ready = true } = {}) {
      await Promise.all(openPages.map((open) => open.close()));
      const page = await context.newPage();
      openPages = [page];
      const session = { page, console: [], errors: [], dialogs: [] };
      page.on('console', (message) => {
        const line = { type: message.type(), text: message.text(), args: [] };
        session.console.push(line);
        for (const arg of message.args()) {
          arg.jsonValue().then(
            (value) => line.args.push(JSON.stringify(value) ?? String(value)),
            () => {},
          );
        }
      });
      page.on('pageerror', (error) => session.errors.push(error));
      page.on('dialog', (dialog) => {
        session.dialogs.push(dialog.message());
        dialog.accept().catch(() => {});
      });
      if (host) await page.addInitScript(installFakeHost, hostOptions);
      await page.goto(server.origin + BLANK_PATH);
      await page.evaluate((entries) => {
        localStorage.clear();
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, storage);
      await page.goto(server.origin + '/index.html');
      if (ready) await waitForStartup(page);
      return session;
    },
    async close() {
      await context.close();
      await server.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// Start-up is over once the device load has decided the devices pill.
export async function waitForStartup(page) {
  await page.waitForFunction(() => {
    const values = document.querySelectorAll('#status-grid .status-value');
    return values.length === 3 && values[2].textContent !== '等待';
  });
}

export const pillTexts = (page) =>
  page.$$eval('#status-grid .status-pill', (pills) =>
    pills.map((pill) => ({
      name: pill.querySelector('.status-name').textContent,
      value: pill.querySelector('.status-value').textContent,
      className: pill.className,
    })),
  );

export const textOf = (page, selector) => page.textContent(selector).then((text) => text.trim());

export const hostCalls = (page, name) =>
  page.evaluate(
    (wanted) => window.__fakeHost.calls.filter((call) => !wanted || call.name === wanted),
    name,
  );

export const storedLocalSettings = (page) =>
  page.evaluate((key) => JSON.parse(localStorage.getItem(key) ?? 'null'), LOCAL_SETTINGS_KEY);

export function screenshotPath(name) {
  const folder = path.join(REPO_ROOT, 'test-artifacts', 'screenshots');
  fs.mkdirSync(folder, { recursive: true });
  return path.join(folder, name);
}
