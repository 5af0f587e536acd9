// What the real-window tests do and read on the operator page, through WebDriver: the settings
// form, the device routes, the call view's texts and history, and two probes a test installs in
// the page (the messages its session channels receive, and every text an element showed).
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { recordSinks } from '../call/pulse-tools.mjs';
import { repo, waitUntil } from './app-launch.mjs';

export const RIG_DEVICES = Object.freeze({
  myMicrophone: 'Microphone (Test Audio)',
  customerAudioSource: 'CABLE Input (VB-Audio Virtual Cable)',
  customerOutputChannel: 'Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)',
  myMonitorDevice: 'Speakers (Test Audio)',
});

// The rig's sink behind each output route.
export const RIG_SINKS = Object.freeze({
  myMonitorDevice: 'test_speakers',
  customerOutputChannel: 'hifi_cable_input',
  customerAudioSource: 'cable_input',
  microphoneFeed: 'microphone_feed',
});

export const screenshotDir = join(repo, 'test-artifacts', 'screenshots');

export async function saveScreenshot(session, name) {
  await mkdir(screenshotDir, { recursive: true });
  const path = join(screenshotDir, `${name}.png`);
  await writeFile(path, await session.screenshot());
  return path;
}

export function textOf(session, selector) {
  return session.execute('return document.querySelector(arguments[0])?.textContent ?? null', [
    selector,
  ]);
}

export function isEnabled(session, selector) {
  return session.execute(
    'const e = document.querySelector(arguments[0]); return !!e && !e.disabled',
    [selector],
  );
}

export async function invokeValue(session, name, args) {
  const answer = await session.invoke(name, args);
  if (!answer.ok) throw new Error(`${name} was refused: ${answer.error}`);
  return JSON.parse(answer.json);
}

export function routeSelections(session) {
  return session.execute(`return Object.fromEntries([...document.querySelectorAll('#route-fields select')]
      .map((select) => [select.dataset.key, select.value]));`);
}

// The device ids each route's drop-down offers ("" is the automatic choice).
export function routeOptionValues(session) {
  return session.execute(`return Object.fromEntries([...document.querySelectorAll('#route-fields select')]
      .map((select) => [select.dataset.key, [...select.options].map((o) => o.value)]));`);
}

export function hintRows(session) {
  return session.execute(`return [...document.querySelectorAll('#wechat-device-hints .plain-guide-row')]
      .map((row) => [row.querySelector('dt').textContent, row.querySelector('dd').textContent]);`);
}

export function summaryRows(session) {
  return session.execute(`return Object.fromEntries([...document.querySelectorAll('#settings-summary dt')]
      .map((term) => [term.textContent, term.nextElementSibling.textContent]));`);
}

export function languageSelections(session) {
  return session.execute(`return Object.fromEntries([...document.querySelectorAll('#language-fields select')]
      .map((select) => [select.dataset.key, select.value]));`);
}

export function storedLocalSettings(session) {
  return session.execute(
    'const text = localStorage.getItem("kestrel2.window5.local-settings"); return text && JSON.parse(text);',
  );
}

// The page's stored local settings once they hold a saved key.
export function storedSettingsWithKey(session) {
  return waitUntil(
    async () => {
      const stored = await storedLocalSettings(session);
      return stored?.asr?.apiKey ? stored : null;
    },
    { what: 'the key stored in the local settings' },
  );
}

// Chooses an entry of a drop-down as an operator does: a click on the option. The option is
// found by its value (device ids hold characters a CSS selector would need escaped for) and
// marked for the click.
export async function chooseOption(session, selectSelector, value) {
  const found = await session.execute(
    `document.querySelectorAll('[data-e2e-pick]').forEach((o) => o.removeAttribute('data-e2e-pick'));
     const select = document.querySelector(arguments[0]);
     const option = select && [...select.options].find((o) => o.value === arguments[1]);
     if (option) option.setAttribute('data-e2e-pick', '');
     return Boolean(option);`,
    [selectSelector, value],
  );
  if (!found) throw new Error(`${selectSelector} offers no option ${value}`);
  await session.click('[data-e2e-pick]');
  await waitUntil(
    () =>
      session.execute('return document.querySelector(arguments[0])?.value === arguments[1]', [
        selectSelector,
        value,
      ]),
    { what: `${selectSelector} = ${value}` },
  );
}

// The device list has arrived and the routes are drawn from it.
export function waitForDevices(session, timeoutMs = 15000) {
  return waitUntil(
    () =>
      session.execute(`const selects = [...document.querySelectorAll('#route-fields select')];
        return selects.length === 4 && selects.every((s) => s.options.length > 1);`),
    { timeoutMs, what: 'the device routes drawn from the device list' },
  );
}

// The texts of the call control after a stop: the call idle, and ready for the next one.
export const READY_TEXT = '配置已完成，可以点击「开始实时翻译」。';

// Clicks "停止通话" and waits until the call is shown as stopped, with the start button enabled
// again; answers how long that took (ms).
export async function stopCall(session) {
  const since = Date.now();
  await session.click('#stop-session-button');
  await waitUntil(
    async () =>
      (await textOf(session, '#session-control-message')) === READY_TEXT &&
      (await isEnabled(session, '#start-session-button')),
    { what: 'the call shown as stopped', intervalMs: 50 },
  );
  return Date.now() - since;
}

// Records every message the page's session channels receive, from now on. A channel's handler
// is set as `channel.onmessage = ...`; an accessor on Object.prototype sees that assignment
// (the host's Channel has no own accessor) and wraps the handler.
export function installChannelProbe(session) {
  return session.execute(`
    if (!window.__callProbe) {
      const messages = [];
      const handlers = new WeakMap();
      Object.defineProperty(Object.prototype, 'onmessage', {
        configurable: true,
        get() { return handlers.has(this) ? handlers.get(this) : undefined; },
        set(handler) {
          if (typeof handler !== 'function') { handlers.set(this, handler); return; }
          const channel = this;
          handlers.set(this, function (message) {
            messages.push({ at: Date.now(), message });
            return handler.call(channel, message);
          });
        },
      });
      window.__callProbe = { messages };
    }
    return true;`);
}

// Channel messages received so far, as {at, message}; `filter` may name a `type`, a `route`
// and a `since` time (page clock, milliseconds).
export function channelMessages(session, filter = {}) {
  return session.execute(
    `const [{ type, route, since }] = arguments;
     return window.__callProbe.messages.filter(({ at, message }) =>
       (!since || at >= since) && (!type || message.type === type) &&
       (!route || message.route === route));`,
    [filter],
  );
}

// Keeps every text the elements with these ids show, in order, from now on. The page sets each
// of these texts as one text node, replaced or changed in place; the observer reads the nodes a
// change added, and for a change in place the text the next change found, rather than the
// element's text when it runs, so texts replaced within one task (two channel events delivered
// together) are kept as well.
export function watchTexts(session, ids) {
  return session.execute(
    `const [ids] = arguments;
     window.__textWatch ??= {};
     for (const id of ids) {
       const node = document.getElementById(id);
       if (!node || window.__textWatch[id]) continue;
       const seen = [{ at: Date.now(), text: node.textContent }];
       window.__textWatch[id] = seen;
       new MutationObserver((records) => {
         records.forEach((record, index) => {
           let texts;
           if (record.type === 'characterData') {
             // What this change wrote is what the next change of the same node found.
             const next = records
               .slice(index + 1)
               .find((later) => later.type === 'characterData' && later.target === record.target);
             texts = [next ? next.oldValue : record.target.data];
           } else {
             texts = [...record.addedNodes].map((added) => added.textContent);
           }
           for (const text of texts) {
             if (text && seen.at(-1).text !== text) seen.push({ at: Date.now(), text });
           }
         });
       }).observe(node, {
         subtree: true,
         childList: true,
         characterData: true,
         characterDataOldValue: true,
       });
     }
     return true;`,
    [ids],
  );
}

export function watchedTexts(session, id, since = 0) {
  return session.execute(
    `return (window.__textWatch?.[arguments[0]] ?? [])
       .filter((e) => e.at >= arguments[1]).map((e) => e.text);`,
    [id, since],
  );
}

// The history cards of a channel ("customer" or "operator"), newest first, without the live card.
export function historyEntries(session, channel) {
  return session.execute(
    `const texts = (card, kind) => [...card.querySelectorAll('.conversation-turn-' + kind)]
         .map((line) => line.lastChild.textContent);
     return [...document.querySelectorAll('#' + arguments[0] + '-session-history .conversation-turn')]
       .filter((card) => !card.classList.contains('conversation-turn-live'))
       .map((card) => ({
         source: texts(card, 'source')[0] ?? '',
         translation: texts(card, 'translation')[0] ?? '',
       }));`,
    [channel],
  );
}

export function liveSlots(session) {
  return session.execute(`return Object.fromEntries(['customer', 'operator'].flatMap((channel) =>
      ['preview', 'translation', 'playback'].map((slot) =>
        [channel + '.' + slot, document.getElementById(channel + '-' + slot + '-value').textContent])));`);
}

// Presses both output test buttons in turn while both output devices are recorded, and checks
// that each played the program's test tone (440 Hz, 0.55 s) once on its own device and nothing on
// the other.
export async function expectOutputTestTones(session) {
  const sinks = [RIG_SINKS.myMonitorDevice, RIG_SINKS.customerOutputChannel];
  for (const [button, sink] of [
    ['#test-monitor-button', RIG_SINKS.myMonitorDevice],
    ['#test-customer-output-button', RIG_SINKS.customerOutputChannel],
  ]) {
    const recording = recordSinks(sinks);
    await sleep(200);
    await session.click(button);
    await sleep(1200);
    const tones = await recording.stop();
    assert.equal(tones[sink].length, 1, `${button} on ${sink}: ${JSON.stringify(tones)}`);
    const [tone] = tones[sink];
    assert.ok(Math.abs(tone.frequencyHz - 440) <= 5, `${button} frequency ${tone.frequencyHz}`);
    assert.ok(Math.abs(tone.lengthMs - 550) <= 40, `${button} length ${tone.lengthMs}`);
    const other = sinks.find((name) => name !== sink);
    assert.deepEqual(tones[other], [], `${button} also played on ${other}`);
  }
}
