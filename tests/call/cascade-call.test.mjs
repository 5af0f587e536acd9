// A whole cascade call as an operator lives it: the real program in its real window (through
// WebKitWebDriver), real audio on the PulseAudio rig, a fake speech host that recognises and
// synthesises over TLS on 127.0.0.1 (kestrel_speech_host_fake) and a fake chat-completions
// service (tests/fakes/fake-ark-service.mjs) that translates each sentence into a text derived
// from it. Each route's speech goes through recognition, the page's committer, translation and
// synthesis, and is heard on the route's output device. The steps run in order, each on what the
// previous ones left; once a step fails the later ones are skipped.
//
// Needs DISPLAY, PULSE_SERVER (tests/rig/pulse-rig.sh), the program (KESTREL_SHELL_BIN) and the
// fake speech host (KESTREL_SPEECH_HOST_FAKE_BIN, default
// build/tests/call/kestrel_speech_host_fake).
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { copyFile, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { launchApp, repo, waitUntil } from '../e2e/app-launch.mjs';
import * as page from '../e2e/operator-page.mjs';
import { derivedTranslation } from '../fakes/derived-translation.mjs';
import { DEFAULT_TTS_SPEAKER_ID } from '../../web/js/runtime/voice-profile-manager.js';
import { envelope, loudRuns, matchPieces } from './audio-match.mjs';
import {
  recordingStreams,
  recordSinks,
  requirePulseServer,
  speakInto,
  streamsHeldBy,
} from './pulse-tools.mjs';
import { cascadeEnvironment, chooseCascade, startCascadeFakes } from './cascade-setup.mjs';
import { stepRunner } from './steps.mjs';
import { tonesAt } from './tone-analysis.mjs';


// Random, so that a search of logs and files finds these keys and nothing else.
const ASR_KEY = `sk-cascade-asr-${randomBytes(12).toString('hex')}`;
const ARK_KEY = `sk-cascade-ark-${randomBytes(12).toString('hex')}`;
const TTS_KEY = `sk-cascade-tts-${randomBytes(12).toString('hex')}`;
const KEYS = { ASR_KEY, ARK_KEY, TTS_KEY };
const ENDPOINT_ID = `ep-cascade-${randomBytes(4).toString('hex')}`;

const RUNNING = '通话进行中，双方通道已就绪。';
const CUSTOMER_DISCONNECTED = '客户侧通道语音识别连接已断开，请停止通话后重新开始。';
const READY = page.READY_TEXT;
const RECOGNITION_TARGET = '/api/v3/sauc/bigmodel_async';
const SYNTHESIS_TARGET = '/api/v3/tts/bidirection';
const ASR_RESOURCE_ID = 'volc.seedasr.sauc.duration';
const TTS_RESOURCE_ID = 'seed-tts-2.0';
const CHANNEL_OF = { downlink: 'customer', uplink: 'operator' };

// Per route: where its speaker talks, the language its recognition asks for, the language it is
// translated into (the cascade fixes both per route), where its translation is heard and the
// pitch of the fake's speech for that translation (Chinese text: 700 Hz, other text: 1100 Hz).
const ROUTES = {
  downlink: {
    sink: page.RIG_SINKS.customerAudioSource,
    voice: 'en-us',
    sentences: [
      'Hello, I would like to order three hundred units of the blue model.',
      'Please send the invoice to our office in Hamburg.',
    ],
    language: 'en-US',
    target: 'zh-CN',
    heardOn: page.RIG_SINKS.myMonitorDevice,
    frequencyHz: 700,
    capturedFrom: 'cable_input.monitor',
  },
  uplink: {
    sink: page.RIG_SINKS.microphoneFeed,
    voice: 'cmn',
    sentences: ['你好，我们明天就可以发货。', '价格已经包含运费。'],
    language: 'zh-CN',
    target: 'en-US',
    heardOn: page.RIG_SINKS.customerOutputChannel,
    frequencyHz: 1100,
    capturedFrom: 'test_microphone',
  },
};
const routeOfLanguage = (language) =>
  Object.keys(ROUTES).find((route) => ROUTES[route].language === language);
// The fake's silence that ends an utterance is 700 ms; sentences of one turn are apart by more.
const SENTENCE_GAP_MS = 1500;

const near = (actual, expected, tolerance, what) =>
  assert.ok(
    Math.abs(actual - expected) <= tolerance,
    `${what}: ${actual}, expected ${expected} ± ${tolerance}`,
  );
const headerOf = (headers, name) =>
  Object.entries(headers ?? {}).find(([key]) => key.toLowerCase() === name.toLowerCase())?.[1];

// Records every event of these types on the page's shared bus, from now on, with the page's time.
function installBusProbe(session) {
  return session.execute(`
    if (!window.__busProbe) {
      const events = [];
      const bus = window.__KESTREL2_EVENT_BUS__;
      for (const type of ['asr.result', 'stable.source', 'stable.translation', 'tts.playback']) {
        bus.subscribe(type, (event) => {
          events.push({ at: Date.now(), event: JSON.parse(JSON.stringify(event)) });
        });
      }
      window.__busProbe = { events };
    }
    return true;`);
}

function busEvents(session, { type, route, since } = {}) {
  return session.execute(
    `const [{ type, route, since }] = arguments;
     return (window.__busProbe?.events ?? []).filter(({ at, event }) =>
       (!since || at >= since) && (!type || event.type === type) &&
       (!route || event.route === route)).map(({ at, event }) => ({ at, ...event }));`,
    [{ type, route, since }],
  );
}

test('a whole cascade call in the real program', { timeout: 6 * 60_000 }, async (t) => {
  requirePulseServer();
  const work = await mkdtemp(join(tmpdir(), 'kestrel-cascade-'));
  t.after(() => rm(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 }));

  const step = stepRunner(t, saveEvidence);

  // Shared by the steps.
  let host;
  let ark;
  let app;
  let session;
  let startedAt;
  let trustBundle;
  // The rounds of talk: per route the sentences spoken (what was played) and, once known, what the
  // fake recognised, the page translated and the fake synthesised for each.
  const rounds = [];

  // What a failed step leaves for diagnosis: the session log, the page's bus events and channel
  // messages, the fakes' reports and requests.
  async function saveEvidence(stepName) {
    const unavailable = (error) => `unavailable: ${error}`;
    const log = app ? await app.sessionLogText().then(({ text }) => text, unavailable) : '';
    const bus = session ? await busEvents(session).catch(unavailable) : [];
    const received = session ? await page.channelMessages(session, {}).catch(unavailable) : [];
    const report = host ? await host.report().catch(unavailable) : null;
    const requests = ark ? await ark.requests().catch(unavailable) : null;
    const dir = join(repo, 'test-artifacts', 'cascade-call-failure');
    await mkdir(dir, { recursive: true });
    await writeFile(join(dir, 'step.txt'), `${stepName}\n`);
    await writeFile(join(dir, 'session.log'), log);
    await writeFile(join(dir, 'bus-events.json'), JSON.stringify(bus, null, 1));
    await writeFile(join(dir, 'channel-messages.json'), JSON.stringify(received, null, 1));
    await writeFile(join(dir, 'speech-host-report.json'), JSON.stringify(report, null, 1));
    await writeFile(join(dir, 'speech-host-events.json'), JSON.stringify(host?.events, null, 1));
    await writeFile(join(dir, 'ark-requests.json'), JSON.stringify(requests, null, 1));
    await writeFile(join(dir, 'program-output.txt'), app?.driver.log() ?? '');
    // The audio each recognition connection received (16 kHz s16le mono).
    for (const name of await readdir(work).catch(() => [])) {
      if (name.endsWith('.pcm')) await copyFile(join(work, name), join(dir, name)).catch(() => {});
    }
    if (session) await page.saveScreenshot(session, 'cascade-call-failure').catch(() => {});
    console.log(`evidence of "${stepName}" in test-artifacts/cascade-call-failure/:`);
    console.log(`  speech host: ${JSON.stringify(report).slice(0, 3000)}`);
    console.log(`  speech host events: ${JSON.stringify(host?.events).slice(0, 2000)}`);
    for (const event of Array.isArray(bus) ? bus.filter((e) => e.type !== 'asr.result') : []) {
      console.log(`  bus +${event.at - (startedAt ?? 0)} ms: ${JSON.stringify(event).slice(0, 300)}`);
    }
  }

  // One turn of talk: each named route's speaker says `count` sentences, one after the other with
  // a pause between them, while both output devices are recorded; both routes talk at once. Waits
  // until the fake recognised every sentence, the page translated it, the fake synthesised the
  // translation and its playback completed.
  async function talk(label, counts) {
    const since = Date.now();
    const recognizedBefore = host.events.recognized.length;
    const synthesizedBefore = host.events.synthesized.length;
    // Where this round begins (ms) in what each recognition connection has received so far.
    const audioFrom = {};
    for (const connection of (await host.report()).recognition) {
      const route = routeOfLanguage(connection.request?.audio?.language);
      if (route && !connection.ended) audioFrom[route] = Math.floor(connection.audioBytes / 32);
    }
    const recording = recordSinks([ROUTES.downlink.heardOn, ROUTES.uplink.heardOn]);
    await sleep(200);
    const spoken = {};
    await Promise.all(
      Object.entries(counts).map(async ([route, count]) => {
        spoken[route] = [];
        for (let i = 0; i < count; i += 1) {
          if (i > 0) await sleep(SENTENCE_GAP_MS);
          const { sink, sentences, voice } = ROUTES[route];
          spoken[route].push(await speakInto(sink, sentences[i % sentences.length], voice));
        }
      }),
    );
    const round = { label, since, audioFrom, spoken, recognized: {}, translations: {}, synthesized: {} };
    for (const [route, count] of Object.entries(counts)) {
      round.recognized[route] = await host.waitFor(
        'recognized',
        (r, index) => index >= recognizedBefore && r.language === ROUTES[route].language,
        count,
        15000,
        `${label}: the ${route} sentences recognised`,
      );
      round.translations[route] = round.recognized[route].map((r) =>
        derivedTranslation(r.text, ROUTES[route].target),
      );
      round.synthesized[route] = await host.waitFor(
        'synthesized',
        (s, index) => index >= synthesizedBefore && round.translations[route].includes(s.text),
        count,
        20000,
        `${label}: the ${route} translations synthesised`,
      );
    }
    // Each translation's speech has played once its playback reports completion.
    for (const [route, count] of Object.entries(counts)) {
      await waitUntil(
        async () => {
          const done = await busEvents(session, { type: 'tts.playback', route, since });
          return done.filter((e) => e.status === 'completed').length >= count;
        },
        { what: `${label}: ${route} speech played to its end`, timeoutMs: 20000, intervalMs: 200 },
      );
    }
    await sleep(400);
    round.tones = await recording.stop();
    rounds.push(round);
    return round;
  }

  // What the fake received on the route's recognition connection (16 kHz), as an envelope at a
  // 1 ms hop.
  // With `digestBytes`, also the SHA-256 of that many bytes from its start.
  async function receivedEnvelope(connection, digestBytes = 0) {
    assert.ok(connection.audioFile, `no audio file in ${JSON.stringify(connection)}`);
    const bytes = await readFile(connection.audioFile);
    const samples = new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2));
    return {
      envelope: envelope(Int16Array.from(samples), 16000, 1),
      bytes: bytes.length,
      digest: createHash('sha256').update(bytes.subarray(0, digestBytes)).digest('hex'),
    };
  }

  // The played sentences of a round are found, whole and in order, in what the route's recognition
  // connection received; and nothing loud arrived that was not played.
  async function expectSpeechArrived(round, route, connection) {
    const received = (await receivedEnvelope(connection)).envelope;
    const found = [];
    let from = round.audioFrom[route];
    for (const [index, { samples, rate, lengthMs }] of round.spoken[route].entries()) {
      const played = envelope(samples, rate);
      const pieces = matchPieces(played, received, from);
      const what = `${round.label}: ${route} sentence ${index + 1} (${lengthMs} ms)`;
      assert.ok(pieces.length > 0, `${what}: nothing to match`);
      for (const piece of pieces) {
        assert.ok(
          piece.correlation >= 0.97 && Math.abs(piece.driftMs) <= 60,
          `${what} not received whole and in order: ${JSON.stringify(pieces)}`,
        );
      }
      found.push([pieces[0].startMs, pieces.at(-1).endMs]);
      from = found.at(-1)[1];
    }
    // Loud windows (a 16-bit peak of 1500 is voice to the fake; as RMS about a third of that)
    // only where a sentence was found, give or take 50 ms.
    for (const [first, last] of loudRuns(received, 500 / 32768)) {
      if (last < round.audioFrom[route]) continue;
      assert.ok(
        found.some(([a, b]) => first >= a - 50 && last <= b + 50),
        `${round.label}: ${route} received sound at ${first}-${last} ms that was not played (played at ${JSON.stringify(found)})`,
      );
    }
  }

  // The fake's speech of a round on each route's output device: every translation once, whole,
  // one after the other, and nothing of it on the other device. Speech that follows the previous
  // one at once is heard as one stretch as long as both; speech over other speech would make it
  // shorter than that.
  function expectHeard(round, route) {
    const { heardOn, frequencyHz } = ROUTES[route];
    const heard = tonesAt(round.tones[heardOn], frequencyHz);
    const expected = round.synthesized[route].map((s) => s.speechMs);
    const what = `${round.label}: ${route} speech ${JSON.stringify(expected)} ms on ${heardOn}: ${JSON.stringify(round.tones)}`;
    let next = 0;
    for (const tone of heard) {
      let length = 0;
      let count = 0;
      while (next < expected.length && length + expected[next] <= tone.lengthMs + 60 * (count + 1)) {
        length += expected[next];
        next += 1;
        count += 1;
      }
      assert.ok(count > 0, what);
      near(tone.lengthMs, length, 60 * count, what);
    }
    assert.equal(next, expected.length, what);
    const other = ROUTES[route === 'downlink' ? 'uplink' : 'downlink'].heardOn;
    assert.deepEqual(
      tonesAt(round.tones[other], frequencyHz),
      [],
      `${round.label}: ${route} speech leaked to ${other}`,
    );
  }

  await step('1. the rig, the speech host fake and the translation fake start', async () => {
    ({ host, ark, trustBundle } = await startCascadeFakes(t, work));
    assert.ok(host.port > 0 && ark.port > 0);
    assert.deepEqual((await host.report()).violations, []);
  });

  await step('2. the program starts; the key is saved; the cascade is deployed', async () => {
    app = await launchApp(t, {
      env: cascadeEnvironment(
        { host, ark, trustBundle },
        { arkKey: ARK_KEY, ttsKey: TTS_KEY, endpointId: ENDPOINT_ID },
      ),
    });
    session = app.session;
    await page.waitForDevices(session);
    const languages = await page.languageSelections(session);

    await session.click('#view-config-button');
    await session.click('#settings-sections input');
    await session.type('#settings-sections input', ASR_KEY);
    await session.click('#save-button');
    const stored = await page.storedSettingsWithKey(session);
    assert.match(stored.asr.apiKey, /^k2p\d+:/, 'the key is stored protected');
    assert.deepEqual(stored.languages, languages, 'the default languages kept');
    assert.deepEqual(
      Object.values(stored.audio ?? {}).filter((id) => id === ''),
      [],
      `automatic routes resolved to devices: ${JSON.stringify(stored.audio)}`,
    );

    await chooseCascade(session);
    assert.equal((await page.storedLocalSettings(session)).provider.speechProvider, 'cascade');
    assert.equal(
      await session.execute('return hostPageApi.deployment.arkEndpointId'),
      ENDPOINT_ID,
    );
    await session.click('#view-live-button');
    await waitUntil(() => page.isEnabled(session, '#start-session-button'), {
      what: 'ready for a call',
    });
  });

  await step('3. the call starts both recognition sessions', async () => {
    await page.installChannelProbe(session);
    await installBusProbe(session);
    await page.watchTexts(session, [
      'session-control-message',
      'customer-preview-value',
      'operator-preview-value',
      'customer-translation-value',
      'operator-translation-value',
      'customer-playback-value',
      'operator-playback-value',
      'customer-input-level-text',
      'operator-input-level-text',
    ]);
    startedAt = Date.now();
    await session.click('#start-session-button');
    await waitUntil(
      async () => (await page.textOf(session, '#session-control-message')) === RUNNING,
      { what: 'the call shown as running' },
    );
    assert.equal(await page.isEnabled(session, '#start-session-button'), false);
    assert.equal(await page.isEnabled(session, '#stop-session-button'), true);

    const report = await waitUntil(
      async () => {
        const r = await host.report();
        return r.recognition.length === 2 && r.recognition.every((c) => c.request) ? r : null;
      },
      { what: 'two recognition connections with their requests' },
    );
    assert.deepEqual(report.violations, []);
    assert.deepEqual(report.translation, [], 'no speech-translation session was opened');
    assert.deepEqual(
      report.recognition.map((c) => c.request.audio?.language).sort(),
      ['en-US', 'zh-CN'],
    );
    const connectIds = new Set();
    for (const connection of report.recognition) {
      assert.equal(connection.target, RECOGNITION_TARGET);
      assert.equal(headerOf(connection.headers, 'X-Api-Key'), ASR_KEY);
      assert.equal(headerOf(connection.headers, 'X-Api-Resource-Id'), ASR_RESOURCE_ID);
      const connectId = headerOf(connection.headers, 'X-Api-Connect-Id');
      assert.match(connectId ?? '', /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
      connectIds.add(connectId);
      const { audio, request } = connection.request;
      assert.deepEqual(
        { format: audio.format, codec: audio.codec, rate: audio.rate, bits: audio.bits, channel: audio.channel },
        { format: 'pcm', codec: 'raw', rate: 16000, bits: 16, channel: 1 },
      );
      assert.equal(request.model_name, 'bigmodel');
      assert.equal(request.show_utterances, true);
      assert.equal(connection.ended, false);
    }
    assert.equal(connectIds.size, 2, 'each session has its own connect id');

    // Each route captures its own device.
    const pid = await app.pid();
    const captures = (await recordingStreams()).filter((stream) => stream.pid === pid);
    assert.deepEqual(
      captures.map((c) => c.source).sort(),
      [ROUTES.downlink.capturedFrom, ROUTES.uplink.capturedFrom].sort(),
    );
  });

  await step('4. the speech played on both sides arrives at the recognition service', async () => {
    // Two sentences of the customer's and one of the operator's, at once. The translation of the
    // customer's first sentence is held back until the second's is asked for, so that both reach
    // the page together and their speech contends for the operator's headphones.
    assert.deepEqual(await ark.exchange({ holdNext: ROUTES.downlink.target }), {
      holding: ROUTES.downlink.target,
    });
    const round = await talk('first round', { downlink: 2, uplink: 1 });
    const report = await host.report();
    assert.deepEqual(report.violations, []);
    for (const route of ['downlink', 'uplink']) {
      const connection = report.recognition.find(
        (c) => c.request.audio.language === ROUTES[route].language,
      );
      assert.ok(connection.audioFrames > 0, `${route}: no audio frames`);
      // 16 kHz 16-bit mono: the bytes received match the time the capture ran, within a second
      // (the capture starts before the connection's first frame, and frames are queued).
      const { bytes, digest } = await receivedEnvelope(connection, connection.audioBytes);
      assert.ok(bytes >= connection.audioBytes, `${route}: the audio file is behind the report`);
      assert.equal(digest, connection.audioSha256, `${route}: the audio file is what was received`);
      near(bytes / 32, Date.now() - startedAt, 1500, `${route}: audio received (ms)`);
      await expectSpeechArrived(round, route, connection);
    }
  });

  await step('5. recognised sentences are committed, translated and shown', async () => {
    const [round] = rounds;
    const requests = await ark.requests();
    for (const route of ['downlink', 'uplink']) {
      const { language, target } = ROUTES[route];
      const texts = round.recognized[route].map((r) => r.text);
      // The fake names the side by its sentence text.
      for (const text of texts) {
        assert.match(text, route === 'uplink' ? /^我方第\d+句话。$/ : /^Customer sentence number \d+\.$/);
      }
      round.recognized[route].forEach((r, index) => {
        assert.equal(r.language, language);
        // What the fake measured as voiced is the sentence played, less its quiet edges.
        const { lengthMs } = round.spoken[route][index];
        assert.ok(
          r.utteranceMs > lengthMs * 0.4 && r.utteranceMs <= lengthMs + 200,
          `${route} sentence ${index + 1}: voiced ${r.utteranceMs} ms of ${lengthMs} ms played`,
        );
      });

      // Partial results first, then the definite one; the live preview followed them.
      const results = await busEvents(session, { type: 'asr.result', route });
      const definiteAt = results.findIndex((e) =>
        e.utterances.some((u) => u.definite && u.text === texts[0]),
      );
      assert.ok(definiteAt > 0, `${route}: a definite result for ${texts[0]}`);
      assert.ok(
        results.slice(0, definiteAt).some((e) => e.utterances.some((u) => !u.definite && u.text)),
        `${route}: partial results before the definite one`,
      );
      const previews = await page.watchedTexts(session, `${CHANNEL_OF[route]}-preview-value`);
      assert.ok(
        previews.some((text) => text && texts[0].startsWith(text) && text !== texts[0]),
        `${route}: a partial shown in the preview: ${JSON.stringify(previews)}`,
      );

      // One committed source per sentence, each translated once, in the route's target language
      // with the deployment's model and key.
      const sources = await busEvents(session, { type: 'stable.source', route });
      for (const text of texts) {
        assert.ok(
          sources.some((s) => s.sourceText === text),
          `${route}: ${text} committed; sources ${JSON.stringify(sources.map((s) => s.sourceText))}`,
        );
      }
      const asked = requests.filter((r) =>
        r.body?.messages?.some((m) => m.role === 'user' && texts.includes(m.content)),
      );
      assert.deepEqual(
        asked.map((r) => r.body.messages.find((m) => m.role === 'user').content),
        texts,
        `${route}: one translation request per sentence`,
      );
      for (const request of asked) {
        assert.equal(request.method, 'POST');
        assert.equal(request.path, '/api/v3/chat/completions');
        assert.equal(request.headers.authorization, `Bearer ${ARK_KEY}`);
        assert.equal(request.body.model, ENDPOINT_ID);
        const system = request.body.messages.find((m) => m.role === 'system').content;
        assert.match(system, new RegExp(` into ${target} for `));
      }
      const translations = await busEvents(session, { type: 'stable.translation', route });
      assert.deepEqual(
        translations.map((e) => [e.sourceText, e.translatedText]),
        texts.map((text, index) => [text, round.translations[route][index]]),
        `${route}: stable translations`,
      );
      assert.equal(
        await page.textOf(session, `#${CHANNEL_OF[route]}-translation-value`),
        round.translations[route].at(-1),
      );
    }
  });

  await step('6. each translation is spoken on its route, whole, one after another', async () => {
    const [round] = rounds;
    const report = await host.report();
    assert.deepEqual(report.violations, []);
    for (const route of ['downlink', 'uplink']) {
      const synthesized = round.synthesized[route];
      assert.deepEqual(
        synthesized.map((s) => s.text),
        round.translations[route],
        `${route}: one synthesis per translation, in order`,
      );
      for (const s of synthesized) {
        assert.equal(s.speaker, DEFAULT_TTS_SPEAKER_ID, `${route}: the cascade's default voice`);
        assert.equal(s.frequencyHz, ROUTES[route].frequencyHz);
      }
      expectHeard(round, route);

      // Each utterance's playback went through its stages, the second only after the first.
      const statuses = await busEvents(session, { type: 'tts.playback', route });
      const tokens = [...new Set(statuses.map((e) => e.generationToken))];
      assert.equal(tokens.length, synthesized.length, `${route}: playbacks ${JSON.stringify(statuses)}`);
      const stages = tokens.map((token) =>
        statuses.filter((e) => e.generationToken === token).map((e) => e.status),
      );
      for (const list of stages) {
        const playing = list.indexOf('playing');
        assert.ok(
          playing >= 0 && list.indexOf('completed') > playing && list.at(-1) === 'completed',
          `${route} playback stages: ${JSON.stringify(stages)}`,
        );
      }
      for (let i = 1; i < tokens.length; i += 1) {
        const previousDone = statuses.find(
          (e) => e.generationToken === tokens[i - 1] && e.status === 'completed',
        );
        const nextPlaying = statuses.find(
          (e) => e.generationToken === tokens[i] && e.status === 'playing',
        );
        assert.ok(nextPlaying.at >= previousDone.at, `${route}: playback ${i + 1} overlapped`);
      }
      const shown = await page.watchedTexts(session, `${CHANNEL_OF[route]}-playback-value`);
      const playing = shown.findIndex((text) => text.startsWith('正在播放'));
      assert.ok(
        playing >= 0 && shown.slice(playing).some((text) => text.startsWith('播放完成')),
        `${route} playback shown in stages: ${JSON.stringify(shown)}`,
      );
    }
    for (const connection of report.synthesis) {
      assert.equal(connection.target, SYNTHESIS_TARGET);
      assert.equal(headerOf(connection.headers, 'X-Api-Key'), TTS_KEY);
      assert.equal(headerOf(connection.headers, 'X-Api-Resource-Id'), TTS_RESOURCE_ID);
    }
    const sessions = report.synthesis.flatMap((c) => c.sessions.map((s) => s.text));
    assert.deepEqual(
      sessions.sort(),
      [...round.translations.downlink, ...round.translations.uplink].sort(),
      'one synthesis session per translation',
    );
  });

  await step('7. the page shows the call, and no key is in any log, message or file', async () => {
    const [round] = rounds;
    assert.equal(await page.textOf(session, '#session-control-message'), RUNNING);
    for (const route of ['downlink', 'uplink']) {
      const channel = CHANNEL_OF[route];
      assert.equal(
        await page.textOf(session, `#${channel}-preview-value`),
        round.recognized[route].at(-1).text,
      );
      assert.equal(
        await page.textOf(session, `#${channel}-translation-value`),
        round.translations[route].at(-1),
      );
      assert.match(await page.textOf(session, `#${channel}-playback-value`), /^播放完成/);
      // The meter followed the voice that recognition was sent.
      const levels = await page.watchedTexts(session, `${channel}-input-level-text`, startedAt);
      assert.ok(
        levels.some((text) => text.startsWith('有声音输入')),
        `${channel} meter: ${JSON.stringify(levels)}`,
      );
      // The history is made of the speech-translation pair's final subtitles; the cascade's
      // sentences stay in the live slots.
      assert.deepEqual(await page.historyEntries(session, channel), []);
    }
    const shownStates = await page.watchedTexts(session, 'session-control-message', startedAt);
    assert.equal(shownStates.at(-1), RUNNING);
    await page.saveScreenshot(session, 'real-window-cascade-call-during-call');

    const exported = await page.invokeValue(session, 'export_diagnostic_logs');
    const { text: log } = await app.sessionLogText();
    const messages = JSON.stringify(await page.channelMessages(session, {}));
    const events = JSON.stringify(await busEvents(session));
    const files = (await readdir(app.root, { recursive: true, withFileTypes: true })).filter((e) =>
      e.isFile(),
    );
    for (const [name, key] of Object.entries(KEYS)) {
      assert.ok(!log.includes(key), `${name} is in the session log`);
      assert.ok(!exported.includes(key), `${name} is in the exported diagnostics`);
      assert.ok(!messages.includes(key), `${name} is in a channel message`);
      assert.ok(!events.includes(key), `${name} is in a page event`);
      assert.ok(!app.driver.log().includes(key), `${name} is in the program's output`);
      for (const entry of files) {
        const path = join(entry.parentPath ?? entry.path, entry.name);
        const bytes = await readFile(path);
        for (const form of [Buffer.from(key, 'utf8'), Buffer.from(key, 'utf16le')]) {
          assert.ok(!bytes.includes(form), `${name} is in ${path}`);
        }
      }
    }
  });

  await step('8. the customer side loses its recognition connection; the call goes on', async () => {
    const pid = await app.pid();
    const before = await host.report();
    const cutAt = Date.now();
    assert.equal(await host.cutRecognition(ROUTES.downlink.language), 1);
    // A recognition session ends with its connection and says so once: its capture stops, the
    // other route's goes on, and the page says which side is lost while the call goes on.
    await waitUntil(
      async () => {
        const sources = (await recordingStreams())
          .filter((stream) => stream.pid === pid)
          .map((stream) => stream.source);
        return sources.length === 1 && sources[0] === ROUTES.uplink.capturedFrom;
      },
      { what: 'only the operator side captured after the cut', timeoutMs: 5000 },
    );
    await waitUntil(
      async () =>
        (await page.textOf(session, '#session-control-message')) === CUSTOMER_DISCONNECTED,
      { what: 'the customer side shown as disconnected', timeoutMs: 5000 },
    );
    assert.equal(await page.isEnabled(session, '#stop-session-button'), true);
    const closed = await page.channelMessages(session, { type: 'asr.session.closed', since: cutAt });
    assert.deepEqual(
      closed.map(({ message }) => [message.route, typeof message.reason, Boolean(message.sessionId)]),
      [['downlink', 'string', true]],
    );

    const round = await talk('after the cut', { uplink: 2 });
    const report = await host.report();
    assert.deepEqual(report.violations, []);
    assert.equal(report.recognition.length, before.recognition.length, 'no new recognition connection');
    const uplink = report.recognition.find((c) => c.request.audio.language === ROUTES.uplink.language);
    assert.equal(uplink.ended, false);
    await expectSpeechArrived(round, 'uplink', uplink);
    const translations = await busEvents(session, {
      type: 'stable.translation',
      route: 'uplink',
      since: round.since,
    });
    assert.deepEqual(
      translations.map((e) => e.translatedText),
      round.translations.uplink,
    );
    assert.deepEqual(
      round.synthesized.uplink.map((s) => s.text),
      round.translations.uplink,
    );
    expectHeard(round, 'uplink');
    assert.deepEqual(
      await page.watchedTexts(session, 'session-control-message', cutAt),
      [CUSTOMER_DISCONNECTED],
      'the call message after the cut',
    );
    assert.deepEqual(
      tonesAt(round.tones[ROUTES.downlink.heardOn], ROUTES.downlink.frequencyHz),
      [],
      'nothing spoken for the customer side after its cut',
    );
    assert.equal(await page.textOf(session, '#session-control-message'), CUSTOMER_DISCONNECTED);
  });

  await step('9. the stop ends every session promptly and leaves nothing running', async () => {
    const pid = await app.pid();
    const stoppedIn = await page.stopCall(session);
    assert.ok(stoppedIn < 3000, `stopping took ${stoppedIn} ms`);
    assert.equal(await page.isEnabled(session, '#stop-session-button'), false);
    assert.deepEqual(await streamsHeldBy(pid), { captures: [], playbacks: [] }, 'streams left');
    await waitUntil(async () => (await host.report()).recognition.every((c) => c.ended), {
      what: 'every recognition connection ended',
      timeoutMs: 5000,
    });
    const report = await host.report();
    assert.deepEqual(report.violations, []);
    const uplink = report.recognition.find((c) => c.request.audio.language === ROUTES.uplink.language);
    assert.equal(uplink.clientClosed, true, 'the operator side closed by the program');
    // Nothing reaches the page for the ended sessions afterwards.
    const stoppedAt = Date.now();
    await sleep(1000);
    assert.deepEqual(await page.channelMessages(session, { since: stoppedAt }), []);
    await page.saveScreenshot(session, 'real-window-cascade-call-after-stop');
  });
  await step('10. a second call in the same window starts clean and speaks in the order it was said', async () => {
    const firstCall = rounds[0];
    const before = (await host.report()).recognition.length;
    // The second call's speakers say what the first call's said, and recognition times restart at
    // 0 with each session: the same sentences, nearly at the same times.
    assert.equal(await host.restartNumbering(), true);
    await session.click('#start-session-button');
    await waitUntil(
      async () => (await page.textOf(session, '#session-control-message')) === RUNNING,
      { what: 'the second call shown as running' },
    );
    await waitUntil(
      async () => {
        const fresh = (await host.report()).recognition.slice(before);
        return fresh.length === 2 && fresh.every((c) => c.request);
      },
      { what: 'two new recognition connections' },
    );
    // The customer's two sentences again; the service answers the second before the first.
    assert.deepEqual(
      await ark.exchange({ holdNext: ROUTES.downlink.target, laterFirst: true }),
      { holding: ROUTES.downlink.target },
    );
    const round = await talk('second call', { downlink: 2, uplink: 1 });
    const requests = await ark.requests();
    for (const route of ['downlink', 'uplink']) {
      const texts = round.recognized[route].map((r) => r.text);
      assert.deepEqual(
        texts,
        firstCall.recognized[route].map((r) => r.text).slice(0, texts.length),
        `${route}: the second call's sentences are the first call's`,
      );
      const translations = await busEvents(session, {
        type: 'stable.translation',
        route,
        since: round.since,
      });
      assert.deepEqual(
        translations.map((e) => e.sourceText),
        texts,
        `${route}: each sentence translated again, in the order said`,
      );
      assert.deepEqual(
        round.synthesized[route].map((s) => s.text),
        round.translations[route],
        `${route}: spoken in the order said`,
      );
      expectHeard(round, route);
    }
    // The order held although the answers came the other way round.
    const answeredAt = (text) =>
      requests.findLast((r) => r.body?.messages?.some((m) => m.role === 'user' && m.content === text))
        ?.answeredAtMs;
    const [first, second] = round.recognized.downlink.map((r) => r.text);
    assert.ok(
      answeredAt(second) < answeredAt(first),
      `the second sentence answered first: ${answeredAt(first)} ${answeredAt(second)}`,
    );
  });

  await step('11. after a stop, an answer still to come is neither drawn nor spoken, not even in the next call', async () => {
    assert.deepEqual(await ark.exchange({ holdNext: ROUTES.uplink.target }), {
      holding: ROUTES.uplink.target,
    });
    const asked = (await ark.requests()).length;
    const synthesized = host.events.synthesized.length;
    await speakInto(ROUTES.uplink.sink, ROUTES.uplink.sentences[0], ROUTES.uplink.voice);
    await waitUntil(async () => (await ark.requests()).length > asked, {
      what: 'the operator sentence asked for translation',
      timeoutMs: 15000,
    });
    const stoppedAt = Date.now();
    await page.stopCall(session);
    await session.click('#start-session-button');
    await waitUntil(
      async () => (await page.textOf(session, '#session-control-message')) === RUNNING,
      { what: 'the next call shown as running' },
    );
    assert.deepEqual(await ark.exchange({ release: ROUTES.uplink.target }), { released: true });
    await sleep(1500);
    assert.deepEqual(await busEvents(session, { type: 'stable.translation', since: stoppedAt }), []);
    assert.equal(host.events.synthesized.length, synthesized, 'speech requested after the stop');
    for (const channel of Object.values(CHANNEL_OF)) {
      assert.equal(await page.textOf(session, `#${channel}-translation-value`), '等待翻译结果…');
    }
    await page.stopCall(session);
  });
});
