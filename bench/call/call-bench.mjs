// What a two-route translated call costs: the program (every process of it, the web view's
// included) sits on its call view for a while, then runs a call with both sides talking for as
// long, in the same run. For each phase it reports the CPU time per minute and the peak memory;
// the difference is the call's cost. Goal: at most 5 % of one core and 50 MB above idle.
//
// Needs what the whole-call test needs (tests/call/run.sh): DISPLAY, PULSE_SERVER, the program
// and the fake service. BENCH_PHASE_SECONDS sets the length of each phase (default 60).
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { waitUntil } from '../../tests/e2e/app-launch.mjs';
import * as page from '../../tests/e2e/operator-page.mjs';
import { speakInto } from '../../tests/call/pulse-tools.mjs';
import { launchReadyForCall } from '../../tests/call/ready-for-call.mjs';
import { aboveIdle, measure, phaseFigures } from './process-usage.mjs';

const phaseSeconds = Number(process.env.BENCH_PHASE_SECONDS || 60);
const GOAL = { cpuPercent: 5, memoryMb: 50 };
// The call view's one-time costs (its first drawings, the first cards' fonts) are over by then.
const CALL_SETTLE_SECONDS = Math.min(120, phaseSeconds / 4);

function privateKbPerCard(call, cards) {
  const growthMb = Object.values(call.privateGrowthMbPer10Min).reduce((sum, mb) => sum + mb, 0);
  const cardsPer10Min = (cards / call.wallSeconds) * 600;
  return cards > 0 ? Math.round((growthMb * 1024) / cardsPer10Min) : null;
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
    const call = await measure(pid, phaseSeconds, { settleSeconds: CALL_SETTLE_SECONDS });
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
    const historyCards = await session.execute(
      "return document.querySelectorAll('.session-history > .conversation-turn').length;",
    );
    await session.click('#stop-session-button');

    const result = {
      phaseSeconds,
      idle: phaseFigures(idle),
      call: {
        ...phaseFigures(call),
        answeredUtterances: answered,
        historyCards,
        // Everything the program kept per history card, when the cards are what it keeps.
        privateKbPerCard: privateKbPerCard(call, historyCards),
        messagesPerSecond: messageRates,
      },
      aboveIdle: aboveIdle(idle, call),
      goal: GOAL,
    };
    result.withinGoal =
      result.aboveIdle.cpuPercentOfOneCore <= GOAL.cpuPercent &&
      result.aboveIdle.peakPssMb <= GOAL.memoryMb;
    console.log(JSON.stringify(result, null, 2));
    if (answered === 0) throw new Error('the call answered no utterance: nothing was measured');
  },
);
