// What a two-route translated call costs: the program (every process of it, the web view's
// included) sits on its call view for a while, then runs a call with both sides talking for as
// long, in the same run. For each phase it reports the CPU time per minute and the peak memory;
// the difference is the call's cost. Goal: at most 5 % of one core and 50 MB above idle.
//
// Needs what the whole-call test needs (tests/call/run.sh): DISPLAY, PULSE_SERVER, the program
// and the fake service. BENCH_PHASE_SECONDS sets the length of each phase (default 60).
import { readdir, readFile } from 'node:fs/promises';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { processTree, waitUntil } from '../../tests/e2e/app-launch.mjs';
import * as page from '../../tests/e2e/operator-page.mjs';
import { speakInto } from '../../tests/call/pulse-tools.mjs';
import { launchReadyForCall } from '../../tests/call/ready-for-call.mjs';

const phaseSeconds = Number(process.env.BENCH_PHASE_SECONDS || 60);
const CLOCK_TICKS = 100; // USER_HZ on Linux
const GOAL = { cpuPercent: 5, memoryMb: 50 };
const round = (value) => Math.round(value * 100) / 100;

async function readNumberFrom(path, pattern) {
  try {
    const match = (await readFile(path, 'utf8')).match(pattern);
    return match ? Number(match[1]) : 0;
  } catch {
    return 0; // the process ended meanwhile
  }
}

// CPU seconds used so far by each thread of a process, keyed "process/thread name/tid".
async function threadSeconds(proc, into) {
  let tids = [];
  try {
    tids = await readdir(`/proc/${proc.pid}/task`);
  } catch {
    return; // the process ended meanwhile
  }
  for (const tid of tids) {
    try {
      const stat = await readFile(`/proc/${proc.pid}/task/${tid}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      into[`${proc.comm}/${name}/${tid}`] = (Number(fields[11]) + Number(fields[12])) / CLOCK_TICKS;
    } catch {
      // the thread ended meanwhile
    }
  }
}

// CPU seconds used so far and memory now (proportional set size, so that pages the web view's
// processes share are counted once) of the program's processes.
async function sample(pid) {
  const tree = await processTree(pid);
  let pssKb = 0;
  let rssKb = 0;
  const cpuSecondsOf = {};
  const threadSecondsOf = {};
  for (const proc of tree) {
    await threadSeconds(proc, threadSecondsOf);
    cpuSecondsOf[`${proc.comm}:${proc.pid}`] =
      (Number(proc.stat[11]) + Number(proc.stat[12])) / CLOCK_TICKS;
    pssKb += await readNumberFrom(`/proc/${proc.pid}/smaps_rollup`, /^Pss:\s+(\d+) kB/m);
    rssKb += await readNumberFrom(`/proc/${proc.pid}/status`, /^VmRSS:\s+(\d+) kB/m);
  }
  const cpuSeconds = Object.values(cpuSecondsOf).reduce((sum, value) => sum + value, 0);
  return { cpuSeconds, cpuSecondsOf, threadSecondsOf, pssMb: pssKb / 1024, rssMb: rssKb / 1024 };
}

async function measure(pid, seconds) {
  const first = await sample(pid);
  const started = Date.now();
  let peakPss = first.pssMb;
  let peakRss = first.rssMb;
  let last = first;
  while (Date.now() - started < seconds * 1000) {
    await sleep(250);
    last = await sample(pid);
    peakPss = Math.max(peakPss, last.pssMb);
    peakRss = Math.max(peakRss, last.rssMb);
  }
  const wallSeconds = (Date.now() - started) / 1000;
  const cpuSeconds = last.cpuSeconds - first.cpuSeconds;
  // Per process, as a share of one core, so that a cost can be traced to its process.
  const percentByProcess = Object.fromEntries(
    Object.entries(last.cpuSecondsOf).map(([name, used]) => [
      name.split(':')[0],
      round(((used - (first.cpuSecondsOf[name] ?? 0)) / wallSeconds) * 100),
    ]),
  );
  // Per thread name (threads of one name summed), the busiest first; a thread that ended during
  // the phase counts in its process only.
  const byThread = {};
  for (const [key, used] of Object.entries(last.threadSecondsOf)) {
    const name = key.slice(0, key.lastIndexOf('/'));
    const spent = used - (first.threadSecondsOf[key] ?? 0);
    byThread[name] = (byThread[name] ?? 0) + spent;
  }
  const percentByThread = Object.fromEntries(
    Object.entries(byThread)
      .map(([name, used]) => [name, round((used / wallSeconds) * 100)])
      .filter(([, percent]) => percent >= 0.2)
      .sort((a, b) => b[1] - a[1]),
  );
  return {
    wallSeconds,
    percentByThread,
    cpuSecondsPerMinute: (cpuSeconds / wallSeconds) * 60,
    cpuPercentOfOneCore: (cpuSeconds / wallSeconds) * 100,
    percentByProcess,
    peakPssMb: peakPss,
    peakRssMb: peakRss,
  };
}

test(
  `call versus idle, ${phaseSeconds} s each`,
  { timeout: (4 * phaseSeconds + 120) * 1000 },
  async (t) => {
    const { app, fake, session } = await launchReadyForCall(t, 'sk-bench-key');
    const pid = await app.pid();

    await sleep(3000); // the page's start-up work is over
    const idle = await measure(pid, phaseSeconds);

    await page.installChannelProbe(session);
    await session.click('#start-session-button');
    await waitUntil(
      async () =>
        (await page.channelMessages(session, { type: 'ast2.session.ready' })).length === 2,
      { what: 'both routes ready', timeoutMs: 15000 },
    );
    let talking = true;
    const talk = async (sink, text, voice) => {
      while (talking) {
        await speakInto(sink, text, voice);
        await sleep(1500);
      }
    };
    const talkers = [
      talk(
        page.RIG_SINKS.customerAudioSource,
        'Hello, I would like to order three hundred units of the blue model.',
        'en-us',
      ),
      talk(page.RIG_SINKS.microphoneFeed, '你好，我们明天就可以发货。', 'cmn'),
    ];
    const answersBefore = fake.answers.length;
    const callStartedAt = await session.execute('return Date.now();');
    const call = await measure(pid, phaseSeconds);
    talking = false;
    // What the page received meanwhile, per second and message type.
    const messageRates = await session.execute(
      `const counts = {};
       for (const { at, message } of window.__callProbe.messages) {
         if (at < arguments[0]) continue;
         counts[message.type] = (counts[message.type] || 0) + 1;
       }
       for (const type of Object.keys(counts))
         counts[type] = Math.round((counts[type] / arguments[1]) * 100) / 100;
       return counts;`,
      [callStartedAt, call.wallSeconds],
    );
    await Promise.all(talkers);
    const answered = fake.answers.length - answersBefore;
    await session.click('#stop-session-button');

    const result = {
      phaseSeconds,
      idle: {
        cpuSecondsPerMinute: round(idle.cpuSecondsPerMinute),
        cpuPercent: round(idle.cpuPercentOfOneCore),
        byProcess: idle.percentByProcess,
        byThread: idle.percentByThread,
        peakPssMb: round(idle.peakPssMb),
        peakRssMb: round(idle.peakRssMb),
      },
      call: {
        cpuSecondsPerMinute: round(call.cpuSecondsPerMinute),
        cpuPercent: round(call.cpuPercentOfOneCore),
        byProcess: call.percentByProcess,
        byThread: call.percentByThread,
        peakPssMb: round(call.peakPssMb),
        peakRssMb: round(call.peakRssMb),
        answeredUtterances: answered,
        messagesPerSecond: messageRates,
      },
      aboveIdle: {
        cpuPercentOfOneCore: round(call.cpuPercentOfOneCore - idle.cpuPercentOfOneCore),
        peakPssMb: round(call.peakPssMb - idle.peakPssMb),
      },
      goal: GOAL,
    };
    result.withinGoal =
      result.aboveIdle.cpuPercentOfOneCore <= GOAL.cpuPercent &&
      result.aboveIdle.peakPssMb <= GOAL.memoryMb;
    console.log(JSON.stringify(result, null, 2));
    if (answered === 0) throw new Error('the call answered no utterance: nothing was measured');
  },
);
