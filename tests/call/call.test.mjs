// A whole translated call as an operator lives it: the real program in its real window (through
// WebKitWebDriver), real audio on the PulseAudio rig, and a fake speech-translation service that
// speaks the real protocol over TLS on 127.0.0.1. The steps run in order, each on what the
// previous ones left; once a step fails the later ones are skipped.
//
// Needs DISPLAY (an X server such as Xvfb), PULSE_SERVER (tests/rig/pulse-rig.sh), the program
// (KESTREL_SHELL_BIN, default build/kestrel2-shell) and the fake service
// (KESTREL_CALL_FAKE_BIN, default build/tests/call/kestrel_call_fake_service).
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchApp, repo, waitUntil } from '../e2e/app-launch.mjs';
import * as page from '../e2e/operator-page.mjs';
import { startFakeService } from './fake-service.mjs';
import {
  recordingStreams,
  recordSinks,
  requirePulseServer,
  speakInto,
  streamsHeldBy,
} from './pulse-tools.mjs';
import { stepRunner } from './steps.mjs';
import { tonesAt } from './tone-analysis.mjs';

const fakeBinary =
  process.env.KESTREL_CALL_FAKE_BIN ||
  join(repo, 'build', 'tests', 'call', 'kestrel_call_fake_service');

// Random, so that a search of logs and files finds this key and nothing else.
const API_KEY = `sk-call-${randomBytes(12).toString('hex')}`;
// The program renews its transports every 150 s; a test run takes a shorter one, which only a program
// started for automation accepts, so the call does not wait out the whole of it (the soak,
// bench/call/soak.sh, runs the real interval).
const RENEWAL_MS = 90_000;
const RUNNING = '通话进行中，双方通道已就绪。';
const READY = page.READY_TEXT;
const ROUTE_LABEL = { downlink: '客户侧通道', uplink: '我侧通道' };
const CHANNEL_OF = { downlink: 'customer', uplink: 'operator' };
// What the customer says into the calling software, and what the operator says into the
// microphone: one sentence each, so that each round is one utterance per route.
const SPEECH = {
  downlink: {
    sink: page.RIG_SINKS.customerAudioSource,
    voice: 'en-us',
    text: 'Hello, I would like to order three hundred units of the blue model.',
  },
  uplink: { sink: page.RIG_SINKS.microphoneFeed, voice: 'cmn', text: '你好，我们明天就可以发货。' },
};
// Where each route's translated speech must be heard.
const HEARD_ON = {
  downlink: page.RIG_SINKS.myMonitorDevice,
  uplink: page.RIG_SINKS.customerOutputChannel,
};
const LANGUAGES = { myLanguage: 'zh', customerSpeakLanguage: 'en', customerLanguage: 'en' };
const routeOfAnswer = (answer) =>
  answer.sourceLanguage === LANGUAGES.customerSpeakLanguage ? 'downlink' : 'uplink';

const near = (actual, expected, tolerance, what) =>
  assert.ok(
    Math.abs(actual - expected) <= tolerance,
    `${what}: ${actual}, expected ${expected} ± ${tolerance}`,
  );

test('a whole translated call in the real program', { timeout: 10 * 60_000 }, async (t) => {
  requirePulseServer();
  const work = await mkdtemp(join(tmpdir(), 'kestrel-call-'));
  t.after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

  const step = stepRunner(t, saveEvidence);

  // What a failed step leaves for diagnosis: the session log, the channel messages the page
  // received (with the page's receiving time) and the fake service's report.
  async function saveEvidence(stepName) {
    const unavailable = (error) => `unavailable: ${error}`;
    const log = await app.sessionLogText().then(({ text }) => text, unavailable);
    const received = await messages({}).catch(() => []);
    const report = await fake.report().catch(unavailable);

    const dir = join(repo, 'test-artifacts', 'call-failure');
    await mkdir(dir, { recursive: true });
    await writeFile(join(dir, 'step.txt'), `${stepName}\nreadyAt=${readyAt}\n`);
    await writeFile(join(dir, 'session.log'), log);
    await writeFile(join(dir, 'channel-messages.json'), JSON.stringify(received, null, 1));
    await writeFile(join(dir, 'fake-report.json'), JSON.stringify(report, null, 1));

    // A digest for the CI log, where the files are out of reach: the sessions' life lines, the
    // fake's report and the page's messages other than levels, timed from the call's being ready.
    console.log(`evidence of "${stepName}" (also in test-artifacts/call-failure/):`);
    for (const line of log.split('\n').filter((l) => /ast2\.session\./.test(l)).slice(-40)) {
      console.log(`  log: ${line}`);
    }
    console.log(`  fake: ${JSON.stringify(report).slice(0, 2000)}`);
    for (const { at, message } of received.filter((m) => m.message.type !== 'ast2.audio_sent')) {
      const detail = JSON.stringify(message).slice(0, 300);
      console.log(`  page +${readyAt ? at - readyAt : at} ms: ${detail}`);
    }
  }

  // Shared by the steps.
  let fake;
  let app;
  let session;
  let readyAt;
  let sessionIds;
  const rounds = [];

  const messages = (filter) => page.channelMessages(session, filter);
  const waitForMessage = (filter, what, timeoutMs = 15000) =>
    waitUntil(async () => (await messages(filter))[0], { what, timeoutMs, intervalMs: 200 });

  // The route's history holds every answered utterance of the call, newest first.
  async function expectFullHistory(route) {
    const expected = rounds.map((r) => ({
      source: r.answers[route].sourceText,
      translation: r.answers[route].translationText,
    }));
    assert.deepEqual(
      await page.historyEntries(session, CHANNEL_OF[route]),
      expected.reverse(),
      `${route} history`,
    );
  }

  // One round of talk: both sides speak at once; the fake answers each utterance; the answers'
  // subtitles reach the page and their speech is heard on the route's output device.
  async function talk(label) {
    const since = Date.now();
    const answersBefore = fake.answers.length;
    const recording = recordSinks([HEARD_ON.downlink, HEARD_ON.uplink]);
    await sleep(200);
    await Promise.all(
      ['downlink', 'uplink'].map((route) =>
        speakInto(SPEECH[route].sink, SPEECH[route].text, SPEECH[route].voice),
      ),
    );
    const answers = {};
    for (const route of ['downlink', 'uplink']) {
      [answers[route]] = await fake.waitForAnswers(
        (answer, index) => index >= answersBefore && routeOfAnswer(answer) === route,
        1,
        15000,
        `${label}: the ${route} utterance answered`,
      );
    }
    // The answer's speech has played once its playback stream reports completion.
    for (const route of ['downlink', 'uplink']) {
      await waitUntil(
        async () =>
          (await messages({ type: 'ast2.tts.playback_completed', route, since })).length > 0,
        { what: `${label}: ${route} speech played to its end`, timeoutMs: 15000, intervalMs: 200 },
      );
    }
    await sleep(400);
    const tones = await recording.stop();
    const round = { label, answers, tones };
    rounds.push(round);
    return round;
  }

  await step('1. the fake service listens on 127.0.0.1 with a test authority', async () => {
    fake = await startFakeService(fakeBinary, work);
    t.after(() => fake.stop());
    assert.ok(fake.port > 0);
  });

  await step(
    '2. the program starts pointed at the fake service, trusting its authority',
    async () => {
      app = await launchApp(t, {
        env: {
          KESTREL2_SPEECH_HOST: `127.0.0.1:${fake.port}`,
          SSL_CERT_FILE: fake.caFile,
          KESTREL2_AST2_RENEWAL_MS: String(RENEWAL_MS),
        },
      });
      session = app.session;
      assert.deepEqual(
        await session.execute('return hostPageApi.deployment.speechHost'),
        `127.0.0.1:${fake.port}`,
      );
      await page.waitForDevices(session);
    },
  );

  await step(
    '3. settings: key, languages, automatic routing, save, check, output tests',
    async () => {
      const devices = await page.invokeValue(session, 'list_devices_placeholder', {});
      const idOf = (label) => {
        const matches = devices.filter((device) => device.label === label);
        assert.equal(
          matches.length,
          1,
          `one device labelled ${label} in ${JSON.stringify(devices)}`,
        );
        return matches[0].id;
      };
      const expectedRoutes = Object.fromEntries(
        Object.entries(page.RIG_DEVICES).map(([key, label]) => [key, idOf(label)]),
      );

      for (const [key, code] of Object.entries(LANGUAGES)) {
        await page.chooseOption(session, `#language-fields select[data-key="${key}"]`, code);
      }
      assert.equal(
        await page.textOf(session, '#language-direction-summary'),
        '客户说 英语 → 给我 中文（语音）；我说 中文 → 给客户 英语（语音播报）',
      );

      await session.click('#view-config-button');
      await session.click('#settings-sections input');
      await session.type('#settings-sections input', API_KEY);
      assert.deepEqual(await page.routeSelections(session), expectedRoutes);

      await session.click('#save-button');
      const settingsFile = join(app.appDir, 'settings.json');
      const saved = await waitUntil(
        () =>
          readFile(settingsFile, 'utf8').then(
            (text) => JSON.parse(text),
            () => null,
          ),
        { what: 'settings.json written' },
      );
      assert.deepEqual(
        [saved.preferredMicrophone, saved.preferredMonitorDevice, saved.preferredCustomerOutput],
        [
          expectedRoutes.myMicrophone,
          expectedRoutes.myMonitorDevice,
          expectedRoutes.customerOutputChannel,
        ],
      );
      const local = await page.storedSettingsWithKey(session);
      assert.match(local.asr.apiKey, /^k2p\d+:/, 'the key is stored protected');
      assert.ok(!JSON.stringify(local).includes(API_KEY), 'the key is not stored in the clear');
      assert.deepEqual(local.audio, expectedRoutes);
      assert.deepEqual(local.languages, LANGUAGES);

      await session.click('#reload-button');
      await waitUntil(
        async () =>
          (await page.textOf(session, '#reload-button')) === '一键检查' &&
          (await page.textOf(session, '#check-result-message')) ===
            '检查完成：所有必填配置已就绪。',
        { what: 'the one-click check passed' },
      );
      assert.equal(await page.textOf(session, '#service-check-status'), '语音服务已配置');
      assert.equal(await page.textOf(session, '#audio-check-status'), '音频设备已就绪');
      assert.equal(await page.textOf(session, '#summary-readiness-label'), '可开始通话');

      await session.click('#view-live-button');
      await page.expectOutputTestTones(session);
    },
  );

  await step('4. the call starts', async () => {
    await page.installChannelProbe(session);
    await page.watchTexts(session, [
      'session-control-message',
      'customer-playback-value',
      'operator-playback-value',
      'customer-input-level-text',
      'operator-input-level-text',
    ]);
    assert.equal(await page.isEnabled(session, '#start-session-button'), true);
    await session.click('#start-session-button');
    for (const route of ['downlink', 'uplink']) {
      await waitForMessage({ type: 'ast2.session.ready', route }, `${route} ready`);
    }
    readyAt = Math.max(...(await messages({ type: 'ast2.session.ready' })).map((m) => m.at));
    await waitUntil(
      async () => (await page.textOf(session, '#session-control-message')) === RUNNING,
      {
        what: 'the call shown as running',
      },
    );
    assert.equal(await page.isEnabled(session, '#start-session-button'), false);
    assert.equal(await page.isEnabled(session, '#stop-session-button'), true);

    sessionIds = {};
    for (const route of ['downlink', 'uplink']) {
      const connecting = await messages({ type: 'ast2.session.connecting', route });
      assert.equal(connecting.length, 1, `${route}: one connecting event`);
      sessionIds[route] = connecting[0].message.sessionId;
      const sequence = (await messages({ route }))
        .map(({ message }) => message.type)
        .filter((type) => type.startsWith('ast2.session.'));
      assert.deepEqual(
        sequence,
        ['ast2.session.connecting', 'ast2.session.connected', 'ast2.session.ready'],
        route,
      );
    }

    // What reached the service: both routes, with the operator's key and languages.
    const report = await fake.report();
    assert.deepEqual(report.violations, []);
    assert.equal(report.connections.length, 2, JSON.stringify(report.connections));
    const pairs = report.connections
      .map((c) => `${c.sourceLanguage}>${c.targetLanguage}:${c.mode}`)
      .sort();
    assert.deepEqual(pairs, ['en>zh:s2s', 'zh>en:s2s']);
    for (const connection of report.connections) {
      assert.equal(connection.target, '/api/v4/ast/v2/translate');
      assert.equal(connection.headers['X-Api-Key'], API_KEY);
      assert.equal(connection.headers['X-Api-Resource-Id'], 'volc.service_type.10053');
    }
  });

  await step(
    '5 and 6. both sides speak; subtitles, levels, playback and translated speech follow',
    async () => {
      const round = await talk('first round');

      for (const route of ['downlink', 'uplink']) {
        const answer = round.answers[route];
        // The page got the finished subtitles of the route...
        const ends = (type) =>
          messages({ type, route }).then((list) =>
            list.filter((m) => m.message.phase === 'end').map((m) => m.message.text),
          );
        assert.deepEqual(
          await ends('ast2.subtitle.source'),
          [answer.sourceText],
          `${route} source subtitles`,
        );
        assert.deepEqual(
          await ends('ast2.subtitle.translation'),
          [answer.translationText],
          `${route} translations`,
        );
        // ... shows them live and keeps them in the history.
        const channel = CHANNEL_OF[route];
        assert.equal(await page.textOf(session, `#${channel}-preview-value`), answer.sourceText);
        assert.equal(
          await page.textOf(session, `#${channel}-translation-value`),
          answer.translationText,
        );
        assert.deepEqual(await page.historyEntries(session, channel), [
          { source: answer.sourceText, translation: answer.translationText },
        ]);

        // Input levels moved while the route's speaker talked.
        const sent = await messages({ type: 'ast2.audio_sent', route });
        assert.ok(
          sent.some((m) => m.message.peak > 3000),
          `${route} audio with speech in it was sent`,
        );
        const levels = await page.watchedTexts(session, `${channel}-input-level-text`);
        assert.ok(
          levels.some((text) => /^有声音输入（\d+%）$/.test(text)),
          `${route} level shown: ${levels}`,
        );

        // Playback went through its stages, on the page and in the statuses.
        const statuses = (await messages({ type: 'tts.playback', route })).map(
          (m) => m.message.status,
        );
        assert.deepEqual(
          statuses,
          ['first_chunk', 'playing', 'completed'],
          `${route} playback statuses`,
        );
        const shown = await page.watchedTexts(session, `${channel}-playback-value`);
        const playing = shown.findIndex((text) => text.startsWith('正在播放'));
        const completed = shown.findIndex((text) => text.startsWith('播放完成'));
        assert.ok(
          playing >= 0 && completed > playing,
          `${route} playback shown in stages: ${shown}`,
        );

        // The translated speech was heard where it belongs, whole, and nowhere else.
        const heard = tonesAt(round.tones[HEARD_ON[route]], answer.frequencyHz);
        assert.equal(
          heard.length,
          1,
          `${route} speech on ${HEARD_ON[route]}: ${JSON.stringify(round.tones)}`,
        );
        near(heard[0].lengthMs, answer.speechMs, 60, `${route} speech length`);
        const otherSink = HEARD_ON[route === 'downlink' ? 'uplink' : 'downlink'];
        assert.deepEqual(
          tonesAt(round.tones[otherSink], answer.frequencyHz),
          [],
          `${route} speech leaked to ${otherSink}`,
        );
      }
      await page.saveScreenshot(session, 'real-window-call-view-during-call');
    },
  );

  await step('7. the transport is renewed after its interval and the call goes on', async () => {
    const renewed = (route) =>
      waitForMessage(
        { type: 'ast2.session.reconnected', route },
        `${route} renewed`,
        Math.max(0, readyAt + RENEWAL_MS - Date.now()) + 20000,
      );
    const [downlink, uplink] = await Promise.all([renewed('downlink'), renewed('uplink')]);
    for (const { at, message } of [downlink, uplink]) {
      assert.equal(message.transportGeneration, 2);
      near(at - readyAt, RENEWAL_MS, 5000, `${message.route} renewal time`);
    }
    // A renewal is no failure: no error reached the page.
    assert.deepEqual(await messages({ type: 'ast2.session.error' }), []);
    await waitUntil(
      async () => (await page.textOf(session, '#session-control-message')) === RUNNING,
      {
        what: 'the call shown as running after the renewal',
      },
    );

    const renewedAt = Math.max(downlink.at, uplink.at);
    const round = await talk('after the renewal');
    const report = await fake.report();
    assert.deepEqual(report.violations, []);
    assert.equal(report.connections.length, 4, 'one new transport per route');
    for (const connection of report.connections.slice(0, 2))
      assert.ok(connection.ended, 'the old transports ended');
    for (const connection of report.connections.slice(2)) {
      assert.ok(connection.audioRequests > 0, 'audio flowed on the new transport');
    }
    for (const route of ['downlink', 'uplink']) {
      const after = (await messages({ type: 'ast2.audio_sent', route })).filter(
        (m) => m.at > renewedAt,
      );
      assert.ok(
        after.some((m) => m.message.peak > 3000),
        `${route} speech sent after the renewal`,
      );
      // Every finished subtitle of the call, before and after the renewal, is in the history.
      await expectFullHistory(route);
      const heard = tonesAt(round.tones[HEARD_ON[route]], round.answers[route].frequencyHz);
      assert.equal(heard.length, 1, `${route} speech heard after the renewal`);
      near(
        heard[0].lengthMs,
        round.answers[route].speechMs,
        60,
        `${route} speech length after the renewal`,
      );
    }
    const { text: log } = await app.sessionLogText();
    for (const route of ['downlink', 'uplink']) {
      assert.match(
        log,
        new RegExp(
          `\\[doubao-ast2\\] ast2\\.session\\.rotate route=${route} sessionId=${sessionIds[route]} generation=1 afterSecs=${RENEWAL_MS / 1000}\\n`,
        ),
      );
    }
  });

  await step(
    '8. the service cuts its connections; the page shows the recovery, the call goes on',
    async () => {
      const since = Date.now();
      assert.equal(await fake.drop(), 2);
      for (const route of ['downlink', 'uplink']) {
        const error = await waitForMessage(
          { type: 'ast2.session.error', route, since },
          `${route} error`,
        );
        assert.equal(error.message.stage, 'transport_lost');
        assert.equal(error.message.recoverable, true);
        await waitForMessage(
          { type: 'ast2.session.reconnecting', route, since },
          `${route} reconnecting`,
        );
        const back = await waitForMessage(
          { type: 'ast2.session.reconnected', route, since },
          `${route} reconnected`,
        );
        assert.equal(back.message.transportGeneration, 3);
      }
      await waitUntil(
        async () => (await page.textOf(session, '#session-control-message')) === RUNNING,
        {
          what: 'the call shown as running after the recovery',
        },
      );
      const shown = await page.watchedTexts(session, 'session-control-message', since);
      for (const route of ['downlink', 'uplink']) {
        const label = ROUTE_LABEL[route];
        assert.ok(
          shown.includes(`${label}短暂中断，正在自动恢复…`),
          `${route} interruption shown: ${shown}`,
        );
        assert.ok(
          shown.includes(`${label}连接恢复中，通话继续…`),
          `${route} recovery shown: ${shown}`,
        );
      }

      await talk('after the cut');
      for (const route of ['downlink', 'uplink']) {
        await expectFullHistory(route);
      }
      const last = rounds.at(-1);
      for (const route of ['downlink', 'uplink']) {
        const heard = tonesAt(last.tones[HEARD_ON[route]], last.answers[route].frequencyHz);
        assert.equal(heard.length, 1, `${route} speech heard after the cut`);
      }
    },
  );

  await step('9. the call stops promptly and leaves nothing running', async () => {
    const pid = await app.pid();
    const captures = (await recordingStreams()).filter((stream) => stream.pid === pid);
    assert.deepEqual(captures.map((c) => c.source).sort(), [
      'cable_input.monitor',
      'test_microphone',
    ]);

    // A stopped call is idle, and an idle call with complete settings invites the next one.
    const since = Date.now();
    const stoppedIn = await page.stopCall(session);
    assert.ok(stoppedIn < 3000, `stopping took ${stoppedIn} ms`);
    assert.deepEqual(await page.watchedTexts(session, 'session-control-message', since), [
      '正在停止通话…',
      READY,
    ]);
    for (const route of ['downlink', 'uplink']) {
      const closed = await messages({ type: 'ast2.session.closed', route });
      assert.equal(closed.length, 1, `${route}: one closed event`);
      assert.equal(closed[0].message.sessionId, sessionIds[route]);
    }
    assert.deepEqual(await streamsHeldBy(pid), { captures: [], playbacks: [] }, 'streams left');
    assert.equal(await page.isEnabled(session, '#start-session-button'), true);
    assert.equal(await page.isEnabled(session, '#stop-session-button'), false);

    // Nothing arrives for the ended sessions afterwards, and the service sees them go.
    const closedAt = Date.now();
    await waitUntil(async () => (await fake.report()).connections.every((c) => c.ended), {
      what: 'every connection to the service ended',
      timeoutMs: 5000,
    });
    await sleep(1000);
    assert.deepEqual(
      (await messages({ since: closedAt })).map((m) => m.message.type),
      [],
    );
    await page.saveScreenshot(session, 'real-window-call-view-after-stop');
  });

  await step('10. the exported diagnostics hold the call and no key', async () => {
    const exported = await page.invokeValue(session, 'export_diagnostic_logs');
    const { name, text } = await app.sessionLogText();
    assert.equal(exported, text);
    const lines = text.split('\n');
    assert.equal(lines[0], `=== kestrel2 session log (${name}) ===`);
    assert.match(
      lines[1],
      /^startedAt=\d{8}-\d{6} app=晨帆外贸电话zivud version=1\.0\.0 logFile=.*$/,
    );
    assert.equal(JSON.parse(lines[2]).message, `Application started. sessionLog=${name}`);

    // The sessions' plain lines: every stage of each route's session, and each finished subtitle.
    const plain = (kind, route) =>
      lines.filter((line) => line.startsWith(`[doubao-ast2] ${kind} route=${route} `));
    for (const route of ['downlink', 'uplink']) {
      const ofSession = (kind) =>
        plain(kind, route).filter((line) => line.includes(` sessionId=${sessionIds[route]} `));
      for (const kind of [
        'ast2.session.connecting',
        'ast2.session.connected',
        'ast2.session.ready',
        'ast2.audio_sent',
        'ast2.tts.first_audio',
        'ast2.tts.playback_started',
        'ast2.tts.playback_completed',
        'ast2.session.rotate',
        'ast2.session.reconnecting',
        'ast2.session.reconnected',
      ]) {
        assert.ok(ofSession(kind).length > 0, `${route}: no ${kind} line`);
      }
      assert.equal(
        plain('ast2.capture.started', route).length,
        1,
        `${route}: one capture.started line`,
      );
      for (const { answers } of rounds) {
        const { sourceText, translationText } = answers[route];
        assert.ok(
          plain('ast2.subtitle.source', route).some(
            (line) => line.includes(' phase=end ') && line.endsWith(` text=${sourceText}`),
          ),
        );
        assert.ok(
          plain('ast2.subtitle.translation', route).some(
            (line) => line.includes(' phase=end ') && line.endsWith(` text=${translationText}`),
          ),
        );
      }
      const closed = lines.filter(
        (line) => line === `[doubao-ast2] ast2.session.closed sessionId=${sessionIds[route]}`,
      );
      assert.equal(closed.length, 1, `${route}: one closed line`);
    }

    // The key is in none of the program's files, in UTF-8 or in UTF-16 (web storage), nor in
    // what the program wrote to its error stream.
    assert.ok(!text.includes(API_KEY), 'the key is in the session log');
    const clear = [Buffer.from(API_KEY, 'utf8'), Buffer.from(API_KEY, 'utf16le')];
    const files = (await readdir(app.root, { recursive: true, withFileTypes: true })).filter((e) =>
      e.isFile(),
    );
    for (const entry of files) {
      const path = join(entry.parentPath ?? entry.path, entry.name);
      const bytes = await readFile(path);
      for (const form of clear) assert.ok(!bytes.includes(form), `the key is in ${path}`);
    }
    assert.ok(!app.driver.log().includes(API_KEY), "the key is in the program's error output");
  });
});
