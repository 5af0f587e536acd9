// A stand-in for the web view's window: local storage, and a host object that records every
// command and answers them from a table. Tests install one per test and remove it afterwards.

import { readFileSync } from 'node:fs';

export class FakeStorage {
  constructor(entries = {}) {
    this.entries = new Map(Object.entries(entries));
    this.writes = 0;
  }

  getItem(key) {
    return this.entries.has(key) ? this.entries.get(key) : null;
  }

  setItem(key, value) {
    this.writes += 1;
    this.entries.set(key, String(value));
  }

  removeItem(key) {
    this.entries.delete(key);
  }
}

// Protection as the host does it, reduced to what the page can observe: a versioned text that
// only the same user key turns back into the plain text, and "" for anything else.
export function fakeProtector(keyName = 'user-key-1') {
  const prefix = `k2p1:${keyName}:`;
  return {
    protect: (text) => `${prefix}${Buffer.from(text, 'utf8').toString('base64')}`,
    unprotect: (text) =>
      typeof text === 'string' && text.startsWith(prefix)
        ? Buffer.from(text.slice(prefix.length), 'base64').toString('utf8')
        : '',
  };
}

class FakeChannel {
  constructor() {
    this.onmessage = undefined;
  }
}

// `answers` maps a command name to a function (args) => answer (may throw or return a promise).
// protect_secret and unprotect_secret are answered by `protector` unless `answers` overrides them.
export function fakeHost({ answers = {}, protector = fakeProtector(), channel = true, deployment } = {}) {
  const calls = [];
  const table = {
    protect_secret: ({ text }) => protector.protect(text),
    unprotect_secret: ({ protectedText }) => protector.unprotect(protectedText),
    ...answers,
  };
  const core = {
    async invoke(name, args) {
      calls.push({ name, args });
      const answer = table[name];
      if (!answer) throw `Command ${name} not found`;
      return answer(args);
    },
  };
  if (channel) core.Channel = FakeChannel;
  const host = { core, calls };
  if (deployment) host.deployment = Object.freeze({ ...deployment });
  return host;
}

export function installPage({ storage = new FakeStorage(), host, extra = {} } = {}) {
  const page = { localStorage: storage, ...extra };
  if (host) page.hostPageApi = host;
  globalThis.window = page;
  return page;
}

export function removePage() {
  delete globalThis.window;
}

export function readFixture(name) {
  return JSON.parse(readFileSync(new URL(`../../fixtures/${name}`, import.meta.url), 'utf8'));
}

// The shared device list as the host answers it, without the verdicts kept beside each entry.
export function fixtureDevices() {
  return readFixture('devices.json').devices.map(({ native, ...device }) => device);
}

export function deviceByLabel(devices, label, direction) {
  const device = devices.find(
    (candidate) => candidate.label === label && (!direction || candidate.direction === direction),
  );
  if (!device) throw new Error(`fixture has no device labelled ${label}`);
  return device;
}

// The named devices in the catalogue's own order (capture endpoints first), as the host lists them.
export function pickDevices(devices, labels) {
  labels.forEach((label) => deviceByLabel(devices, label));
  return devices.filter((device) => labels.includes(device.label));
}
