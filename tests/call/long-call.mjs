// A long call, shortened for a test or stretched for a soak: the real program on the PulseAudio
// rig against the fake speech-translation service, both sides talking all the time, its
// transports renewed every `renewalMs` (the renewal interval the program takes, when it runs for
// automation, from KESTREL2_AST2_RENEWAL_MS). The service answers every FinishSession with one
// more sentence before SessionFinished, so that each renewal has the service speaking while the
// program lets the transport go. What it measures:
//  - the history: cards whose source and translation belong to different sentences, and answered
//    sentences missing from it or not paired with their own translation;
//  - the audio: per language pair, how much of the captured stream never reached the service,
//    over all the pair's transports (the time the stream spans less the audio that arrived);
//  - the web process's private memory (Pss_Anon) over the call after a warm-up, as a slope.
// It installs no channel probe: the probe keeps every message in the page and would grow the
// memory it measures.
import { readFile } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';

import { processTree, waitUntil } from '../e2e/app-launch.mjs';
import * as page from '../e2e/operator-page.mjs';
import { speakInto } from './pulse-tools.mjs';
import { launchReadyForCall } from './ready-for-call.mjs';

const RUNNING = '通话进行中，双方通道已就绪。';
const TALKERS = [
  {
    sink: page.RIG_SINKS.customerAudioSource,
    text: 'Hello, I would like to order three hundred units of the blue model.',
    voice: 'en-us',
  },
  { sink: page.RIG_SINKS.microphoneFeed, text: '你好，我们明天就可以发货。', voice: 'cmn' },
];

async function webProcessPid(pid) {
  const web = (await processTree(pid)).find((p) => p.comm.startsWith('WebKitWebProces'));
  if (!web) throw new Error(`no web process under the program (${pid})`);
  return web.pid;
}

async function pssAnonMb(pid) {
  const text = await readFile(`/proc/${pid}/smaps_rollup`, 'utf8');
  const match = text.match(/^Pss_Anon:\s+(\d+) kB/m);
  if (!match) throw new Error(`no Pss_Anon for ${pid}`);
  return Number(match[1]) / 1024;
}

// MB per 10 minutes, by least squares over the lowest sample of each `windowMs` (what the
// collector left), so that a collection that happens to fall late does not read as growth.
export function memorySlopePer10Min(samples, windowMs = 20_000) {
  if (samples.length === 0) return 0;
  const floors = new Map();
  for (const { atMs, mb } of samples) {
    const window = Math.floor((atMs - samples[0].atMs) / windowMs);
    const floor = floors.get(window);
    if (!floor || mb < floor.mb) floors.set(window, { atMs, mb });
  }
  const points = [...floors.values()];
  if (points.length < 2) return 0;
  const meanX = points.reduce((s, p) => s + p.atMs, 0) / points.length;
  const meanY = points.reduce((s, p) => s + p.mb, 0) / points.length;
  let sxy = 0;
  let sxx = 0;
  for (const p of points) {
    sxy += (p.atMs - meanX) * (p.mb - meanY);
    sxx += (p.atMs - meanX) ** 2;
  }
  return (sxy / sxx) * 600_000;
}

const numberIn = (text) => text.match(/\d+/)?.[0] ?? '';

// Cards whose two sides name different sentences, as "source / translation".
export function mispairedCards(cards) {
  return cards
    .filter((c) => c.source && c.translation && numberIn(c.source) !== numberIn(c.translation))
    .map((c) => `${c.source} / ${c.translation}`);
}

// Answered sentences that no card shows with their own translation.
export function unpairedAnswers(answers, cards) {
  return answers
    .filter(
      (a) =>
        !cards.some((c) => c.source === a.sourceText && c.translation === a.translationText),
    )
    .map((a) => `${a.sourceText} / ${a.translationText}`);
}

// Per language pair ("en>zh"), the milliseconds of the stream that never reached the service at
// each change of transport: over a window from a chunk `marginMs` before the old transport's last
// to a chunk `marginMs` after the new one's first (past the burst of audio kept meanwhile), the
// time the window spans less the audio that arrived in it. Taken between chunks, the window is
// free of the chunks' own length; the start of the call (whose capture may deliver a backlog at
// once) stays outside.
export function missingAudio(connections, marginMs = 10_000) {
  const pairs = {};
  for (const c of connections) {
    if (!(c.audioRequests > 0)) continue;
    const key = `${c.sourceLanguage}>${c.targetLanguage}`;
    (pairs[key] ??= []).push(c);
  }
  const out = {};
  for (const [key, list] of Object.entries(pairs)) {
    list.sort((a, b) => a.firstAudioAtMs - b.firstAudioAtMs);
    const changes = [];
    for (let i = 1; i < list.length; i += 1) {
      const before = list[i - 1].audioArrivalsMs;
      const after = list[i].audioArrivalsMs;
      const chunkMs = list[i - 1].audioMs / list[i - 1].audioRequests;
      const from = before.findLastIndex((at) => at <= before.at(-1) - marginMs);
      const to = after.findIndex((at) => at >= after[0] + marginMs);
      if (from < 0 || to < 0) continue; // a transport too short to measure across
      const chunks = before.length - 1 - from + (to + 1);
      const spanMs = after[to] - before[from];
      changes.push(Math.round(spanMs - chunks * chunkMs));
    }
    out[key] = { transports: list.length, missingMsPerChange: changes };
  }
  return out;
}

// Runs the call; answers the figures. `log` hears of progress.
// `idleMs`: how long the page is watched, idle, after the stop.
export async function runLongCall(
  t,
  { apiKey, renewalMs, callMs, warmupMs, idleMs = 0, log = () => {} },
) {
  const { app, fake, session } = await launchReadyForCall(t, apiKey, {
    env: { KESTREL2_AST2_RENEWAL_MS: String(renewalMs) },
    fakeOptions: { closingWords: true },
  });
  const webPid = await webProcessPid(await app.pid());

  await session.click('#start-session-button');
  await waitUntil(async () => (await page.textOf(session, '#session-control-message')) === RUNNING, {
    what: 'the call running',
    timeoutMs: 20_000,
  });
  const startedAt = Date.now();

  let talking = true;
  const talk = async ({ sink, text, voice }) => {
    while (talking) {
      await speakInto(sink, text, voice);
      await sleep(1000);
    }
  };
  const talkers = TALKERS.map(talk);

  const memory = [];
  while (Date.now() - startedAt < callMs) {
    await sleep(2000);
    const atMs = Date.now() - startedAt;
    if (atMs >= warmupMs) memory.push({ atMs, mb: await pssAnonMb(webPid) });
    if (memory.length % 30 === 1) log(`${Math.round(atMs / 1000)} s: ${fake.answers.length} answers`);
  }
  talking = false;
  await Promise.all(talkers);

  // Everything answered so far reaches the history, then the figures are taken.
  const answers = [...fake.answers];
  const cardsOf = async () => [
    ...(await page.historyEntries(session, 'customer')),
    ...(await page.historyEntries(session, 'operator')),
  ];
  await waitUntil(async () => unpairedAnswers(answers, await cardsOf()).length === 0, {
    what: 'every answered sentence in the history',
    timeoutMs: 10_000,
  }).catch(() => {}); // what is missing is reported below
  const cards = await cardsOf();
  const report = await fake.report();
  const { text: sessionLog } = await app.sessionLogText();
  const stopMs = await page.stopCall(session);

  // The page after the call: nothing it keeps drawing (the badge, the meters at rest) may cost
  // memory for good.
  const idleMemory = [];
  const stoppedAt = Date.now();
  while (Date.now() - stoppedAt < idleMs) {
    await sleep(2000);
    idleMemory.push({ atMs: Date.now() - stoppedAt, mb: await pssAnonMb(webPid) });
  }

  return {
    minutes: Math.round((Date.now() - startedAt) / 600) / 100,
    answers: answers.length,
    closingAnswers: answers.filter((a) => !a.speechFormat).length,
    cards: cards.length,
    mispaired: mispairedCards(cards),
    unpaired: unpairedAnswers(answers, cards),
    transports: report.connections.length,
    violations: report.violations,
    missingAudio: missingAudio(report.connections),
    errorLines: sessionLog.split('\n').filter((line) => line.includes('ast2.session.error')),
    droppedAudioLines: sessionLog.split('\n').filter((line) => /droppedChunks=[1-9]/.test(line)),
    memoryMbPer10Min: Math.round(memorySlopePer10Min(memory) * 100) / 100,
    memoryMb: memory.length ? [memory[0].mb, memory.at(-1).mb].map((v) => Math.round(v)) : [],
    idleMemoryMbPer10Min: Math.round(memorySlopePer10Min(idleMemory, 10_000) * 100) / 100,
    idleMemoryMb: idleMemory.length
      ? [idleMemory[0].mb, idleMemory.at(-1).mb].map((v) => Math.round(v * 10) / 10)
      : [],
    stopMs,
  };
}
