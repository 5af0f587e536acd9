// A cascade call (recognition, the page's committer, translation, synthesis) for a while, both
// sides talking, after as long on the idle call view. Reports the program's own share of the
// chain, timed by the fakes' clocks and the program's output on arrival (one machine, one clock):
//   result -> commit:   a definite recognition result sent by the fake to the page's committing
//                       its sentence (the "stable.source" event on the page's bus);
//   commit -> request:  that event to the sentence's chat-completions request arriving at the
//                       translation fake (this holds the translation runtime's deliberate waits:
//                       it keeps a committed sentence for its route's flush time, and longer while
//                       the route's audio is active);
//   translation -> synthesis: the translation sent back to its text arriving at the synthesis
//                       fake, less the speech bridge's deliberate coalescing wait of the route;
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

function summary(samples) {
  const sorted = samples.filter((v) => Number.isFinite(v)).sort((a, b) => a - b);
  const median = percentile(sorted, 0.5);
  const p99 = percentile(sorted, 0.99);
  return {
    samples: sorted.length,
    medianMs: median === null ? null : round(median),
    p99Ms: p99 === null ? null : round(p99),
    maxMs: sorted.length ? round(sorted.at(-1)) : null,
    withinGoal: sorted.length > 0 && median <= LATENCY_GOAL.medianMs && p99 <= LATENCY_GOAL.p99Ms,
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

// Times (epoch ms) at which the page committed each sentence, from its bus.
function installCommitProbe(session) {
  return session.execute(`
    const commits = [];
    window.__KESTREL2_EVENT_BUS__.subscribe('stable.source', (event) => {
      commits.push({ at: performance.timeOrigin + performance.now(), text: event.sourceText });
    });
    window.__commitProbe = commits;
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
  await waitUntil(async () => (await page.storedLocalSettings(session))?.asr?.apiKey, {
    what: 'the key saved',
  });
  await chooseCascade(session);
  await session.click('#view-live-button');
  await waitUntil(() => page.isEnabled(session, '#start-session-button'), { what: 'ready for a call' });
  const pid = await app.pid();
  await installCommitProbe(session);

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

  const commits = await session.execute('return window.__commitProbe;');
  // Result -> commit -> request: the page's commit of the sentence, and the request whose user
  // text carries it.
  const resultToCommit = [];
  const commitToRequest = [];
  for (const r of recognized) {
    const commit = commits.find((c) => c.text === r.text);
    const request = requests.find((q) =>
      (q.body?.messages ?? []).some((m) => m.role === 'user' && String(m.content).includes(r.text)),
    );
    if (commit) resultToCommit.push(commit.at - r.sentAtUs / 1000);
    if (commit && request) commitToRequest.push(request.receivedAtMs - commit.at);
  }
  // Translation -> synthesis: the synthesis of the translation derived from the sentence.
  const translationToSynthesis = [];
  for (const r of recognized) {
    const route = routeOfLanguage(r.language);
    if (!route) continue;
    const request = requests.find((q) =>
      (q.body?.messages ?? []).some((m) => m.role === 'user' && String(m.content).includes(r.text)),
    );
    const text = derivedTranslation(r.text, ROUTES[route].target);
    const speech = synthesized.find((s) => s.text === text);
    if (request?.answeredAtMs && speech) {
      translationToSynthesis.push(
        speech.requestAtUs / 1000 - request.answeredAtMs - ROUTE_TTS_COALESCE_MS[route],
      );
    }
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
      resultToCommit: summary(resultToCommit),
      commitToRequest: summary(commitToRequest),
      translationToSynthesis: summary(translationToSynthesis),
      firstFrameToAppend: summary(firstFrame),
      deliberateCoalesceMs: ROUTE_TTS_COALESCE_MS,
      goal: LATENCY_GOAL,
    },
    idle: phaseFigures(idle),
    call: phaseFigures(call),
    aboveIdle: aboveIdle(idle, call),
    costGoal: COST_GOAL,
  };
  console.log(JSON.stringify(result, null, 2));
  if (synthesized.length === 0) throw new Error('no sentence went through the chain: nothing was measured');
});
