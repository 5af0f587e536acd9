// A cascade call (recognition, the page's committer, translation, synthesis) for a while, both
// sides talking, after as long on the idle call view. Reports the program's own share of the
// chain, timed on one machine's clock by the fakes, the page (its bus and its runtime's log lines,
// read as they are written) and the program's output on arrival:
//   result -> request:  a definite recognition result sent by the fake, to the page's committing
//                       its sentence, plus the page's asking for its translation to the request's
//                       arrival at the translation fake; the translation runtime's deliberate hold
//                       between the two (a committed sentence waits for its route's flush time,
//                       longer while the route's audio is active) is reported apart;
//   translation -> synthesis: the translation sent back, to the page's having it, plus the speech
//                       bridge's dispatch to the text's arrival at the synthesis fake; the bridge's
//                       deliberate wait between the two (its coalescing window, and a route's
//                       sentence waiting for the one before it to be spoken) is reported apart;
//   frame -> append:    a sentence's first speech frame sent by the fake to the program's line
//                       reporting its append to the output device (later frames wait, by design,
//                       for room in the device's buffer, as the fake sends faster than real time).
// The fakes' answer times lie outside every interval. Goal: each under 5 ms at the median and
// 20 ms at the 99th percentile. Also the CPU and memory of the call above the idle program.
//
// Needs what the whole-call tests need (tests/call/run.sh). BENCH_PHASE_SECONDS sets the length
// of each phase (default 60).
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchApp, waitUntil } from '../../tests/e2e/app-launch.mjs';
import * as page from '../../tests/e2e/operator-page.mjs';
import { derivedTranslation } from '../../tests/fakes/derived-translation.mjs';
import { cascadeEnvironment, chooseCascade, startCascadeFakes } from '../../tests/call/cascade-setup.mjs';
import { requirePulseServer, speakInto } from '../../tests/call/pulse-tools.mjs';
import { ROUTE_TTS_COALESCE_MS } from '../../web/js/runtime/formal-tts-bridge.js';
import { aboveIdle, measure, phaseFigures } from '../call/process-usage.mjs';

const phaseSeconds = Number(process.env.BENCH_PHASE_SECONDS || 60);
const LATENCY_GOAL = { medianMs: 5, p99Ms: 20 };
const COST_GOAL = { cpuPercent: 5, memoryMb: 50 };
const round = (value) => Math.round(value * 100) / 100;

// Per route: who talks where, what, and into which language the page translates it; the fake's
// speech for a Chinese text is at 700 Hz, for any other at 1100 Hz.
const ROUTES = {
  downlink: {
    sink: page.RIG_SINKS.customerAudioSource,
    voice: 'en-us',
    text: 'Hello, I would like to order three hundred units of the blue model.',
    language: 'en-US',
    target: 'zh-CN',
    frequencyHz: 700,
  },
  uplink: {
    sink: page.RIG_SINKS.microphoneFeed,
    voice: 'cmn',
    text: '你好，我们明天就可以发货。',
    language: 'zh-CN',
    target: 'en-US',
    frequencyHz: 1100,
  },
};

function percentile(sorted, p) {
  if (sorted.length === 0) return null;
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
}

function summary(samples, { judged = true } = {}) {
  const sorted = samples.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  const median = percentile(sorted, 0.5);
  const p99 = percentile(sorted, 0.99);
  return {
    samples: sorted.length,
    medianMs: median === null ? null : round(median),
    p99Ms: p99 === null ? null : round(p99),
    maxMs: sorted.length ? round(sorted.at(-1)) : null,
    ...(judged && {
      withinGoal: sorted.length > 0 && median <= LATENCY_GOAL.medianMs && p99 <= LATENCY_GOAL.p99Ms,
    }),
  };
}

// The program's "appended" lines of its speech sessions, each with its arrival time, route and
// utterance key.
function appendedLines(output) {
  const lines = [];
  let pending = '';
  output.onOutput((chunk, at) => {
    pending += chunk;
    const parts = pending.split('\n');
    pending = parts.pop();
    for (const line of parts) {
      const match = /\[formal-(downlink|uplink)-tts\] appended .*? key=(\S+)/.exec(line);
      if (match) lines.push({ at, route: match[1], key: match[2] });
    }
  });
  return lines;
}

// Records, with their times (epoch ms), the page's commits and translations from its bus, and the
// runtime's log lines that mark its asking for a translation and its dispatching a sentence to
// speech (the runtime logs through console.info, looked up at each line).
function installPageProbe(session) {
  return session.execute(`
    const probe = { commits: [], translations: [], asked: [], dispatched: [] };
    const now = () => performance.timeOrigin + performance.now();
    const bus = window.__KESTREL2_EVENT_BUS__;
    bus.subscribe('stable.source', (e) =>
      probe.commits.push({ at: now(), text: e.sourceText, key: e.utteranceKey }));
    bus.subscribe('stable.translation', (e) =>
      probe.translations.push({ at: now(), text: e.translatedText, key: e.utteranceKey }));
    const info = console.info.bind(console);
    console.info = (...args) => {
      const at = now();
      const line = String(args[0]);
      let match = /^\\[ark-request\\] accepted .* key=(\\S+)/.exec(line);
      if (match) probe.asked.push({ at, key: match[1] });
      match = / coalesced_flush reason=\\S+ key=(\\S+)/.exec(line);
      if (match) probe.dispatched.push({ at, key: match[1] });
      info(...args);
    };
    window.__benchProbe = probe;
    return true;`);
}

test(`cascade call versus idle, ${phaseSeconds} s each`, { timeout: (4 * phaseSeconds + 180) * 1000 }, async (t) => {
  requirePulseServer();
  const work = await mkdtemp(join(tmpdir(), 'kestrel-cascade-bench-'));
  t.after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));
  const fakes = await startCascadeFakes(t, work);
  const { host, ark } = fakes;
  const app = await launchApp(t, {
    env: cascadeEnvironment(fakes, { arkKey: 'sk-bench-ark', ttsKey: 'sk-bench-tts', endpointId: 'ep-bench' }),
  });
  const appended = appendedLines(app.driver);
  const { session } = app;
  await page.waitForDevices(session);
  await session.click('#view-config-button');
  await session.click('#settings-sections input');
  await session.type('#settings-sections input', 'sk-bench-asr');
  await session.click('#save-button');
  await page.storedSettingsWithKey(session);
  await chooseCascade(session);
  await session.click('#view-live-button');
  await waitUntil(() => page.isEnabled(session, '#start-session-button'), { what: 'ready for a call' });
  const pid = await app.pid();
  await installPageProbe(session);

  await sleep(3000); // the page's start-up work is over
  const idle = await measure(pid, phaseSeconds);

  await session.click('#start-session-button');
  await waitUntil(
    async () => (await page.textOf(session, '#session-control-message')) === '通话进行中，双方通道已就绪。',
    { what: 'the call running', timeoutMs: 15000 },
  );
  let talking = true;
  const talk = async ({ sink, text, voice }) => {
    while (talking) {
      await speakInto(sink, text, voice);
      await sleep(2500);
    }
  };
  const talkers = Object.values(ROUTES).map(talk);
  const call = await measure(pid, phaseSeconds);
  talking = false;
  await Promise.all(talkers);
  await sleep(4000); // the last sentences go through
  await session.click('#stop-session-button');

  const recognized = host.events.recognized;
  const synthesized = host.events.synthesized;
  const requests = await ark.requests();
  const routeOfLanguage = (language) =>
    Object.keys(ROUTES).find((route) => ROUTES[route].language === language);

  const probe = await session.execute('return window.__benchProbe;');
  const requestOf = (text) =>
    requests.find((q) =>
      (q.body?.messages ?? []).some((m) => m.role === 'user' && String(m.content).includes(text)),
    );
  const chain = {
    resultToCommit: [],
    askedToRequest: [],
    resultToRequest: [],
    heldBeforeAsking: [],
    answerToPage: [],
    dispatchToSynthesis: [],
    translationToSynthesis: [],
    heldBeforeDispatch: [],
  };
  for (const r of recognized) {
    const route = routeOfLanguage(r.language);
    const commit = probe.commits.find((c) => c.text === r.text);
    const asked = commit && probe.asked.find((l) => l.key === commit.key);
    const request = requestOf(r.text);
    if (!route || !commit || !asked || !request) continue;
    const sentAt = r.sentAtUs / 1000;
    chain.resultToCommit.push(commit.at - sentAt);
    chain.askedToRequest.push(request.receivedAtMs - asked.at);
    chain.resultToRequest.push(commit.at - sentAt + (request.receivedAtMs - asked.at));
    chain.heldBeforeAsking.push(asked.at - commit.at);

    const text = derivedTranslation(r.text, ROUTES[route].target);
    const translation = probe.translations.find((e) => e.text === text);
    const dispatched = translation && probe.dispatched.find((l) => l.key === translation.key);
    const speech = synthesized.find((e) => e.text === text);
    if (!request.answeredAtMs || !translation || !dispatched || !speech) continue;
    chain.answerToPage.push(translation.at - request.answeredAtMs);
    chain.dispatchToSynthesis.push(speech.requestAtUs / 1000 - dispatched.at);
    chain.translationToSynthesis.push(
      translation.at - request.answeredAtMs + (speech.requestAtUs / 1000 - dispatched.at),
    );
    chain.heldBeforeDispatch.push(dispatched.at - translation.at);
  }
  // Frame -> append: per sentence, its first frame to the route's first append line after it.
  const firstFrame = [];
  for (const s of synthesized) {
    const route = Object.keys(ROUTES).find((name) => ROUTES[name].frequencyHz === s.frequencyHz);
    const first = appended.find((l) => l.route === route && l.at >= s.firstAudioSentAtUs / 1000 - 1);
    if (!first) continue;
    firstFrame.push(first.at - s.firstAudioSentAtUs / 1000);
  }

  const result = {
    phaseSeconds,
    sentences: { recognized: recognized.length, translated: requests.length, synthesized: synthesized.length },
    latency: {
      resultToRequest: summary(chain.resultToRequest),
      translationToSynthesis: summary(chain.translationToSynthesis),
      firstFrameToAppend: summary(firstFrame),
      goal: LATENCY_GOAL,
      parts: Object.fromEntries(
        ['resultToCommit', 'askedToRequest', 'answerToPage', 'dispatchToSynthesis'].map((name) => [
          name,
          summary(chain[name], { judged: false }),
        ]),
      ),
      deliberate: {
        heldBeforeAsking: summary(chain.heldBeforeAsking, { judged: false }),
        heldBeforeDispatch: summary(chain.heldBeforeDispatch, { judged: false }),
        coalesceWindowMs: ROUTE_TTS_COALESCE_MS,
      },
    },
    idle: phaseFigures(idle),
    call: phaseFigures(call),
    aboveIdle: aboveIdle(idle, call),
    costGoal: COST_GOAL,
  };
  console.log(JSON.stringify(result, null, 2));
  if (synthesized.length === 0) throw new Error('no sentence went through the chain: nothing was measured');
});
