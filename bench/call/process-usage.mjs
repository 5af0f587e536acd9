// What the program costs over a stretch of time: the CPU time of every process of it (the web
// view's included) and of each thread, and its peak memory, sampled every 250 ms.
import { readdir, readFile } from 'node:fs/promises';
import { setTimeout as sleep } from 'node:timers/promises';

import { processTree } from '../../tests/e2e/app-launch.mjs';

const CLOCK_TICKS = 100; // USER_HZ on Linux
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
  // Private (anonymous) memory per process name: what a leak grows.
  const privateKbOf = {};
  for (const proc of tree) {
    await threadSeconds(proc, threadSecondsOf);
    cpuSecondsOf[`${proc.comm}:${proc.pid}`] =
      (Number(proc.stat[11]) + Number(proc.stat[12])) / CLOCK_TICKS;
    const rollup = `/proc/${proc.pid}/smaps_rollup`;
    pssKb += await readNumberFrom(rollup, /^Pss:\s+(\d+) kB/m);
    const privateKb = await readNumberFrom(rollup, /^Pss_Anon:\s+(\d+) kB/m);
    privateKbOf[proc.comm] = (privateKbOf[proc.comm] ?? 0) + privateKb;
    rssKb += await readNumberFrom(`/proc/${proc.pid}/status`, /^VmRSS:\s+(\d+) kB/m);
  }
  const cpuSeconds = Object.values(cpuSecondsOf).reduce((sum, value) => sum + value, 0);
  return {
    cpuSeconds,
    cpuSecondsOf,
    threadSecondsOf,
    privateKbOf,
    pssMb: pssKb / 1024,
    rssMb: rssKb / 1024,
  };
}

// The least-squares slope of `points` ([seconds, kB]) in MB per 10 minutes.
function growthMbPer10Min(points) {
  if (points.length < 2) return 0;
  const meanT = points.reduce((sum, [t]) => sum + t, 0) / points.length;
  const meanKb = points.reduce((sum, [, kb]) => sum + kb, 0) / points.length;
  let covariance = 0;
  let variance = 0;
  for (const [t, kb] of points) {
    covariance += (t - meanT) * (kb - meanKb);
    variance += (t - meanT) ** 2;
  }
  return variance === 0 ? 0 : ((covariance / variance) * 600) / 1024;
}

// `settleSeconds`: the private-memory growth is fitted to the samples after this much of the
// phase, past one-time costs such as the first drawing of the call view.
export async function measure(pid, seconds, { settleSeconds = 0 } = {}) {
  const first = await sample(pid);
  const privateSeries = {};
  const keepPrivate = (at, taken) => {
    if (at < settleSeconds) return;
    for (const [name, kb] of Object.entries(taken.privateKbOf)) {
      (privateSeries[name] ??= []).push([at, kb]);
    }
  };
  keepPrivate(0, first);
  // No process found would read as a program that costs nothing.
  if (Object.keys(first.cpuSecondsOf).length === 0) throw new Error(`no program running as ${pid}`);
  const started = Date.now();
  let peakPss = first.pssMb;
  let peakRss = first.rssMb;
  let last = first;
  while (Date.now() - started < seconds * 1000) {
    await sleep(250);
    last = await sample(pid);
    keepPrivate((Date.now() - started) / 1000, last);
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
    privateGrowthMbPer10Min: Object.fromEntries(
      Object.entries(privateSeries).map(([name, points]) => [
        name,
        round(growthMbPer10Min(points)),
      ]),
    ),
  };
}


// A phase's figures as the benchmarks print them.
export function phaseFigures(phase) {
  return {
    cpuSecondsPerMinute: round(phase.cpuSecondsPerMinute),
    cpuPercent: round(phase.cpuPercentOfOneCore),
    byProcess: phase.percentByProcess,
    byThread: phase.percentByThread,
    peakPssMb: round(phase.peakPssMb),
    peakRssMb: round(phase.peakRssMb),
    privateGrowthMbPer10Min: phase.privateGrowthMbPer10Min,
  };
}

// What the call costs above the idle program.
export function aboveIdle(idle, call) {
  return {
    cpuPercentOfOneCore: round(call.cpuPercentOfOneCore - idle.cpuPercentOfOneCore),
    peakPssMb: round(call.peakPssMb - idle.peakPssMb),
  };
}
