// A whole call through the page: start, both routes' events, subtitles, history, levels,
// playback states, reconnect messages, stop; and what must not happen around it (late events of
// an ended session, a failed stop shown as stopped, markup in a subtitle).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  hostCalls,
  launchHarness,
  pillTexts,
  screenshotPath,
  textOf,
} from './support/harness.mjs';
import {
  emit,
  idOf,
  READY_TEXT,
  RUNNING_TEXT,
  openReadyPage,
  startCall,
  TEST_API_KEY,
  waitForMessage,
} from './support/call-page.mjs';

const API_KEY = TEST_API_KEY;

let harness;
before(async () => {
  harness = await launchHarness();
});
after(() => harness?.close());

const openReady = (options) => openReadyPage(harness, options);

const message = (page) => textOf(page, '#session-control-message');

async function stopCall(page) {
  await page.click('#stop-session-button');
  await waitForMessage(page, READY_TEXT);
}


// The level meters are drawn at their own pace, at most 200 ms after a level changes.
const levelDrawn = (page, channel, text) =>
  page.waitForFunction(
    ([id, expected]) => document.getElementById(id).textContent === expected,
    [`${channel}-input-level-text`, text],
    { timeout: 2000 },
  );

const names = async (page) => (await hostCalls(page)).map((call) => call.name);

const historyCards = (page, channel) =>
  page.$$eval(`#${channel}-session-history > *`, (cards) =>
    cards.map((card) => ({
      className: card.className,
      lines: [...card.querySelectorAll('p')].map((line) => line.textContent),
    })),
  );

const subtitle = (type, phase, text, segmentIndex, extra = {}) => ({
  type: `ast2.subtitle.${type}`,
  phase,
  text,
  segmentIndex,
  startTime: segmentIndex * 1000,
  endTime: segmentIndex * 1000 + 800,
  ...extra,
});

describe('call', () => {
  test('a whole call: start, both routes, subtitles, history, levels, playback, reconnects, stop', async () => {
    const { page, errors } = await openReady();
    assert.equal(await message(page), READY_TEXT);
    assert.equal(await textOf(page, '#status-title'), '等待开始');
    await startCall(page);

    const calls = await hostCalls(page);
    const startIndex = calls.findIndex((call) => call.name === 'doubao_ast2_stop_all');
    assert.deepEqual(
      calls.slice(startIndex).map((call) => call.name),
      ['doubao_ast2_stop_all', 'doubao_ast2_start', 'doubao_ast2_start'],
    );
    const [downlinkStart, uplinkStart] = calls.slice(startIndex + 1).map((call) => call.args);
    assert.deepEqual(downlinkStart.config, {
      apiKey: API_KEY,
      route: 'downlink',
      sourceLanguage: 'en',
      targetLanguage: 'zh',
      inputDeviceId: idOf('CABLE Input (VB-Audio Virtual Cable)'),
      loopbackDeviceId: idOf('CABLE Input (VB-Audio Virtual Cable)'),
      playbackDeviceId: idOf('Headphones (WH-1000XM4 Stereo)'),
      endpoint: 'wss://speech.example.test/api/v4/ast/v2/translate',
      resourceId: 'volc.service_type.10053',
      mode: 's2s',
      speakerId: 'zh_female_vv_uranus_bigtts',
      targetAudioFormat: 'pcm',
      targetAudioRate: 24000,
    });
    assert.equal(uplinkStart.config.route, 'uplink');
    assert.equal(uplinkStart.config.inputDeviceId, idOf('Microphone (Realtek(R) Audio)'));
    assert.equal(
      uplinkStart.config.playbackDeviceId,
      idOf('Hi-Fi Cable Input (VB-Audio Hi-Fi Cable)'),
    );
    assert.ok(
      downlinkStart.onEvent.channel &&
        uplinkStart.onEvent.channel !== downlinkStart.onEvent.channel,
    );
    assert.equal((await pillTexts(page))[0].value, '正常');
    assert.equal(await textOf(page, '#status-title'), '通话进行中');
    assert.equal(await page.isDisabled('#start-session-button'), true);
    assert.equal(await page.isEnabled('#stop-session-button'), true);

    // Input levels: 1311 of 32767 is 4 %, 1000 only 3 %, which still counts as silence.
    await emit(page, 'downlink', { type: 'ast2.audio_sent', bytes: 6400, peak: 1311 });
    await emit(page, 'uplink', { type: 'ast2.audio_sent', bytes: 6400, peak: -1000 });
    await levelDrawn(page, 'customer', '有声音输入（4%）');
    assert.equal(
      await page.getAttribute('#customer-input-level', 'class'),
      'level-meter-fill level-meter-active',
    );
    assert.equal(await page.$eval('#customer-input-level', (fill) => fill.style.width), '4%');
    assert.equal(await textOf(page, '#operator-input-level-text'), '等待麦克风声音…');
    await emit(page, 'uplink', { type: 'ast2.audio_sent', bytes: 6400, peak: -32768 });
    await levelDrawn(page, 'operator', '有声音输入（100%）');

    // The customer speaks: a live sentence, then its final text and translation.
    await emit(page, 'downlink', subtitle('source', 'response', 'Hello, can you', 1));
    assert.equal(await textOf(page, '#customer-preview-value'), 'Hello, can you');
    assert.equal(
      await page.getAttribute('#customer-preview-value span', 'class'),
      'subtitle-line subtitle-line-preview subtitle-line-streaming',
    );
    assert.deepEqual(await historyCards(page, 'customer'), [
      {
        className: 'conversation-turn conversation-turn-live',
        lines: ['进行中客户通道', '原句 previewHello, can you'],
      },
    ]);
    await emit(page, 'downlink', subtitle('source', 'end', 'Hello, can you hear me?', 1));
    await emit(page, 'downlink', subtitle('translation', 'response', '你好，你能', 1));
    assert.equal(
      await page.getAttribute('#customer-translation-value span', 'class'),
      'subtitle-line subtitle-line-translation subtitle-line-streaming',
    );
    await emit(page, 'downlink', subtitle('translation', 'end', '你好，你能听到我吗？', 1));
    await emit(page, 'downlink', {
      type: 'tts.playback',
      utteranceKey: 'k1',
      generationToken: 'k1:token',
      status: 'playing',
      firstPcmChunkMs: 120,
      firstPcmAppendMs: 130,
      audibleTotalLatencyMs: 420,
    });
    assert.equal(await textOf(page, '#customer-playback-value'), '正在播放（420ms）');
    await emit(page, 'downlink', {
      type: 'ast2.tts.playback_completed',
      utteranceKey: 'k1',
      generationToken: 'k1:token',
      elapsedMs: 900,
    });
    assert.equal(await textOf(page, '#customer-playback-value'), '播放完成（900ms）');
    assert.equal(await textOf(page, '#customer-translation-value'), '你好，你能听到我吗？');

    // The operator answers; the second sentence goes on top of the first.
    await emit(page, 'uplink', subtitle('source', 'end', '可以听到。', 1));
    await emit(page, 'uplink', subtitle('translation', 'end', 'Yes, I can hear you.', 1));
    await emit(page, 'uplink', subtitle('source', 'end', '请讲。', 2));
    await emit(page, 'uplink', {
      type: 'tts.playback',
      utteranceKey: 'k2',
      generationToken: 't',
      status: 'first_chunk',
    });
    assert.equal(
      await textOf(page, '#operator-playback-value'),
      '等待播放状态。',
      'first_chunk changes nothing',
    );
    await emit(page, 'uplink', {
      type: 'ast2.tts.playback_started',
      utteranceKey: 'k2',
      generationToken: 't',
      elapsedMs: 310,
    });
    assert.equal(await textOf(page, '#operator-playback-value'), '正在播放（310ms）');

    assert.deepEqual(await historyCards(page, 'customer'), [
      {
        className: 'conversation-turn',
        lines: ['客户原句Hello, can you hear me?', '给我你好，你能听到我吗？'],
      },
    ]);
    assert.deepEqual(await historyCards(page, 'operator'), [
      { className: 'conversation-turn', lines: ['我方原句请讲。'] },
      {
        className: 'conversation-turn',
        lines: ['我方原句可以听到。', '给客户Yes, I can hear you.'],
      },
    ]);

    // Recovery texts of both routes.
    const recoveries = [
      [
        'downlink',
        { type: 'ast2.session.reconnecting', attempt: 1 },
        '客户侧通道连接恢复中，通话继续…',
      ],
      [
        'uplink',
        { type: 'ast2.session.reconnecting', attempt: 3 },
        '我侧通道连接恢复中（第 3 次），通话继续…',
      ],
      ['uplink', { type: 'ast2.session.reconnected' }, RUNNING_TEXT],
      [
        'uplink',
        { type: 'ast2.session.error', recoverable: true, error: 'AST2_WS_READ_FAILED|eof' },
        '我侧通道短暂中断，正在自动恢复…',
      ],
      ['downlink', { type: 'ast2.session.ready' }, '我侧通道短暂中断，正在自动恢复…'],
      ['downlink', { type: 'ast2.session.reconnected' }, RUNNING_TEXT],
    ];
    for (const [route, event, shown] of recoveries) {
      await emit(page, route, event);
      assert.equal(await message(page), shown, `${route} ${event.type}`);
    }
    await page.screenshot({ path: screenshotPath('call-view.png'), animations: 'disabled' });

    await stopCall(page);
    const stops = (await hostCalls(page)).filter((call) =>
      call.name.startsWith('doubao_ast2_stop'),
    );
    assert.deepEqual(
      stops.slice(-3).map((call) => [call.name, call.args.sessionId ?? null]),
      [
        ['doubao_ast2_stop', 'downlink-session-1'],
        ['doubao_ast2_stop', 'uplink-session-2'],
        ['doubao_ast2_stop_all', null],
      ],
    );
    assert.equal(await textOf(page, '#customer-input-level-text'), '等待客户声音…');
    assert.equal(await textOf(page, '#operator-input-level-text'), '等待麦克风声音…');
    assert.equal((await pillTexts(page))[0].value, '等待');
    assert.equal(await textOf(page, '#status-title'), '等待开始');
    assert.equal(await page.isEnabled('#start-session-button'), true);
    assert.equal(await page.isDisabled('#stop-session-button'), true);
    // The call's subtitles stay on screen until the next call starts.
    assert.equal((await historyCards(page, 'operator')).length, 2);
    assert.equal(await textOf(page, '#customer-translation-value'), '你好，你能听到我吗？');

    await startCall(page);
    assert.deepEqual(await historyCards(page, 'operator'), [
      { className: 'conversation-history-empty', lines: [] },
    ]);
    assert.equal(await textOf(page, '#operator-session-history'), '等待我方通道字幕记录。');
    assert.equal(await textOf(page, '#customer-preview-value'), '等待客户说话…');
    assert.deepEqual(errors, []);
  });

  test('events of an ended session change nothing: not after a stop, not during the next call', async () => {
    const { page } = await openReady();
    await startCall(page);
    await stopCall(page);
    const commandsAfterStop = (await names(page)).length;

    for (const event of [
      { type: 'ast2.session.reconnecting', attempt: 2 },
      { type: 'ast2.session.reconnected' },
      subtitle('source', 'end', 'late words', 7),
      { type: 'ast2.audio_sent', bytes: 10, peak: 30000 },
      { type: 'ast2.session.failed', error: 'AST2_WS_CONNECT_FAILED|late' },
    ]) {
      await emit(page, 'downlink', event);
      assert.equal(await message(page), READY_TEXT, event.type);
    }
    assert.equal(await textOf(page, '#customer-input-level-text'), '等待客户声音…');
    assert.equal((await historyCards(page, 'customer'))[0].className, 'conversation-history-empty');
    assert.equal((await names(page)).length, commandsAfterStop, 'no command was sent');

    // A new call: the old session's failure must not stop it, its own events still count.
    await startCall(page);
    const running = (await names(page)).length;
    await emit(page, 'uplink', { type: 'ast2.session.failed', error: 'old session gave up' }, 1);
    await emit(page, 'downlink', subtitle('source', 'end', 'old session text', 3), 1);
    assert.equal(await message(page), RUNNING_TEXT);
    assert.equal((await names(page)).length, running);
    assert.equal((await historyCards(page, 'customer'))[0].className, 'conversation-history-empty');
    await emit(page, 'downlink', subtitle('source', 'end', 'new session text', 1));
    assert.deepEqual((await historyCards(page, 'customer'))[0].lines, ['客户原句new session text']);
  });

  test('a session that fails for good stops the call and says why', async () => {
    const cases = [
      [{ type: 'ast2.session.failed' }, '连接多次失败，请停止通话后重新开始。'],
      [
        { type: 'ast2.session.failed', error: 'AST2_AUTH_MISSING|apiKey is required' },
        'API Key 无效或未填写，请在「设置」中填写豆包 API Key 后保存。',
      ],
      [{ type: 'ast2.session.error', recoverable: false }, '连接失败'],
    ];
    const { page } = await openReady();
    for (const [event, shown] of cases) {
      await startCall(page);
      const before = (await names(page)).length;
      await emit(page, 'uplink', event);
      await waitForMessage(page, shown);
      assert.deepEqual((await names(page)).slice(before), [
        'doubao_ast2_stop',
        'doubao_ast2_stop',
        'doubao_ast2_stop_all',
      ]);
      assert.equal(await page.isEnabled('#start-session-button'), true);
      assert.equal(await page.isDisabled('#stop-session-button'), true);
    }
  });

  test('a stop pressed while a failed call is being stopped keeps the failure on screen', async () => {
    const { page } = await openReady();
    await startCall(page);
    await page.evaluate(() => window.__fakeHost.setReply('doubao_ast2_stop', { hold: true }));
    await emit(page, 'uplink', { type: 'ast2.session.failed' });
    await page.waitForFunction(() => window.__fakeHost.heldNames().length === 2);
    await page.click('#stop-session-button');
    await page.evaluate(() => {
      while (window.__fakeHost.heldNames().length > 0) window.__fakeHost.release('doubao_ast2_stop');
      window.__fakeHost.setReply('doubao_ast2_stop');
    });
    await page.waitForFunction(
      () => !document.getElementById('start-session-button').disabled,
    );
    assert.equal(await message(page), '连接多次失败，请停止通话后重新开始。');
    assert.equal((await hostCalls(page, 'doubao_ast2_stop')).length, 2);
    assert.equal(await page.isDisabled('#stop-session-button'), true);
  });

  test('a stop that fails is shown as failed and can be repeated', async () => {
    const { page } = await openReady();
    await startCall(page);
    await page.evaluate(() => {
      window.__fakeHost.setReply('doubao_ast2_stop', { error: 'AST2_SESSION_LOCK_POISONED' });
      window.__fakeHost.setReply('doubao_ast2_stop_all', { error: 'AST2_SESSION_LOCK_POISONED' });
    });
    await page.click('#stop-session-button');
    await waitForMessage(
      page,
      '停止通话失败：操作失败（AST2_SESSION_LOCK_POISONED…），请联系技术支持。',
    );
    assert.equal(await page.isEnabled('#stop-session-button'), true);

    // A route stop that fails while the stop of every session works still ends the call.
    await page.evaluate(() => window.__fakeHost.setReply('doubao_ast2_stop_all'));
    await stopCall(page);
    assert.deepEqual(
      (await hostCalls(page, 'doubao_ast2_stop')).map((call) => call.args.sessionId),
      ['downlink-session-1', 'uplink-session-2', 'downlink-session-1', 'uplink-session-2'],
    );
    assert.equal(await page.isDisabled('#stop-session-button'), true);
  });

  test('a rejected start stops the route that did start', async () => {
    const { page } = await openReady();
    // Hold both starts, answer the downlink and refuse the uplink.
    await page.evaluate(() => window.__fakeHost.setReply('doubao_ast2_start', { hold: true }));
    await page.click('#start-session-button');
    await page.waitForFunction(() => window.__fakeHost.heldNames().length === 2);
    assert.equal(await message(page), '正在启动通话，请稍候…');
    // A stop pressed while the call is starting does nothing.
    await page.evaluate(() => document.getElementById('stop-session-button').click());
    await page.evaluate(() => {
      window.__fakeHost.release('doubao_ast2_start');
      window.__fakeHost.release('doubao_ast2_start', {
        error: 'AST2_UPLINK_SOURCE_MISSING|inputDeviceId is required',
      });
      window.__fakeHost.setReply('doubao_ast2_start');
    });
    await waitForMessage(page, '设备未选择完整，请先配置四个音频设备并保存。');
    // the refused start's channel keeps no handler; the started one's is kept until its stop
    assert.deepEqual(
      await page.evaluate(() => window.__fakeHost.channels.map((c) => typeof c.onmessage)),
      ['function', 'object'],
    );
    const calls = await hostCalls(page);
    const after = calls.slice(calls.findIndex((call) => call.name === 'doubao_ast2_start'));
    assert.deepEqual(
      after.map((call) => [call.name, call.args.sessionId ?? null]),
      [
        ['doubao_ast2_start', null],
        ['doubao_ast2_start', null],
        ['doubao_ast2_stop', 'downlink-session-1'],
        ['doubao_ast2_stop_all', null],
      ],
    );
    assert.equal(await page.isEnabled('#start-session-button'), true);
  });

  test('a session that fails while the call is starting ends the call; its late answer is stopped', async () => {
    const { page } = await openReady();
    await page.evaluate(() => window.__fakeHost.setReply('doubao_ast2_start', { hold: true }));
    await page.click('#start-session-button');
    await page.waitForFunction(() => window.__fakeHost.heldNames().length === 2);
    // The uplink channel reports the failure before its start command has answered.
    await page.evaluate(() =>
      window.__fakeHost.channels.at(-1).onmessage({
        type: 'ast2.session.failed',
        route: 'uplink',
        error: 'AST2_WS_CONNECT_FAILED|refused',
      }),
    );
    await page.evaluate(() => {
      window.__fakeHost.release('doubao_ast2_start');
      window.__fakeHost.release('doubao_ast2_start');
      window.__fakeHost.setReply('doubao_ast2_start');
    });
    await waitForMessage(page, '豆包同传连接失败，请检查网络和 API Key 是否正确。');
    await page.waitForFunction(
      () => window.__fakeHost.calls.filter((call) => call.name === 'doubao_ast2_stop').length === 2,
    );
    assert.deepEqual(
      (await hostCalls(page, 'doubao_ast2_stop')).map((call) => call.args.sessionId).sort(),
      ['downlink-session-1', 'uplink-session-2'],
    );
    assert.equal((await pillTexts(page))[0].value, '等待');
    assert.equal(await page.isEnabled('#start-session-button'), true);
    assert.equal(await page.isDisabled('#stop-session-button'), true);
  });

  test('a start is refused before anything is sent when the page cannot run a call', async () => {
    const cases = [
      [{ hostOptions: { withoutChannel: true } }, '应用运行环境异常，请重新安装或联系技术支持。'],
      [
        { languages: { myLanguage: 'zh', customerSpeakLanguage: 'zh', customerLanguage: 'en' } },
        '客户→我：源语种与目标语种不能相同。',
      ],
    ];
    for (const [options, shown] of cases) {
      const { page } = await openReady(options);
      await page.click('#start-session-button');
      await waitForMessage(page, shown);
      assert.ok(!(await names(page)).some((name) => name.startsWith('doubao_ast2')), shown);
    }
  });

  test('the history keeps every finished sentence and redraws only what changed', async () => {
    const { page } = await openReady();
    await startCall(page);
    for (let segment = 1; segment <= 40; segment += 1) {
      await emit(
        page,
        'downlink',
        subtitle('source', 'end', `sentence number ${segment}`, segment),
      );
    }
    // Another session's segment of the same number is a sentence of its own.
    await emit(
      page,
      'downlink',
      subtitle('source', 'end', 'from another session', 1, { sessionId: 'other-session' }),
    );
    let cards = await historyCards(page, 'customer');
    assert.equal(cards.length, 41);
    assert.deepEqual(cards[0].lines, ['客户原句from another session']);
    assert.deepEqual(cards[40].lines, ['客户原句sentence number 1']);
    // A long history scrolls inside its own list; the window itself never scrolls.
    assert.deepEqual(
      await page.evaluate(() => {
        const list = document.getElementById('customer-session-history');
        return {
          pageFits: document.scrollingElement.scrollHeight <= window.innerHeight,
          listScrolls: list.scrollHeight > list.clientHeight,
        };
      }),
      { pageFits: true, listScrolls: true },
    );

    // Mark the drawn cards, then let more events arrive.
    await page.evaluate(() => {
      for (const card of document.querySelectorAll('#customer-session-history > article'))
        card.__seen = true;
      window.__mutations = [];
      new MutationObserver((records) => window.__mutations.push(...records)).observe(
        document.getElementById('customer-session-history'),
        { childList: true, subtree: true, characterData: true },
      );
    });
    await emit(page, 'downlink', { type: 'ast2.audio_sent', bytes: 6400, peak: 20000 });
    await emit(page, 'uplink', subtitle('source', 'end', '我方的一句话', 1));
    assert.equal(
      await page.evaluate(() => window.__mutations.length),
      0,
      'unrelated events leave the list alone',
    );

    await emit(page, 'downlink', subtitle('translation', 'end', '第一句的翻译', 1));
    const redraw = await page.evaluate(() => {
      const cards = [...document.querySelectorAll('#customer-session-history > article')];
      return {
        count: cards.length,
        fresh: cards
          .map((card, index) => (card.__seen ? null : index))
          .filter((index) => index !== null),
        added: window.__mutations.reduce((sum, record) => sum + record.addedNodes.length, 0),
      };
    });
    // The translated first sentence's card moves to the top and gains its translation line; the
    // other 40 are untouched.
    assert.deepEqual(redraw, { count: 41, fresh: [], added: 2 });
    cards = await historyCards(page, 'customer');
    assert.deepEqual(cards[0].lines, ['客户原句sentence number 1', '给我第一句的翻译']);

    await page.click('#clear-conversation-button');
    assert.deepEqual(await historyCards(page, 'customer'), [
      { className: 'conversation-history-empty', lines: [] },
    ]);
    assert.equal(await textOf(page, '#customer-preview-value'), 'from another session');
  });

  test('messages of one batch are drawn once, with their last values, meters apart', async () => {
    const { page } = await openReady();
    await startCall(page);
    // Delivers `messages` in one task, as the shell hands a batch to the page, and reports what
    // was written under the elements `ids` within that task and in the 500 ms after it: for each
    // write, the element (a text node's parent), the kind of change and when it was seen.
    const deliverInOneTask = (messages, ids) =>
      page.evaluate(([batch, observed]) => {
        const records = [];
        const observer = new MutationObserver((found) =>
          records.push(...found.map((record) => ({ record, at: performance.now() }))),
        );
        for (const id of observed) {
          observer.observe(document.getElementById(id), {
            attributes: true,
            childList: true,
            subtree: true,
            characterData: true,
          });
        }
        const describe = ({ record, at }) => {
          const node = record.target.nodeType === 3 ? record.target.parentElement : record.target;
          return { what: `${node.id || node.className}/${record.type}/${record.attributeName ?? ''}`, at };
        };
        for (const message of batch) window.__fakeHost.emit('downlink', message);
        const inTask = observer.takeRecords().map((record) => describe({ record, at: 0 }).what);
        return new Promise((done) =>
          setTimeout(() => {
            const later = [...records, ...observer.takeRecords().map((record) => ({ record, at: 0 }))];
            observer.disconnect();
            done({ inTask, later: later.map(describe) });
          }, 500),
        );
      }, [messages, ids]);
    const level = (peak) => ({ type: 'ast2.audio_sent', bytes: 6400, peak });
    const live = (text) => ({ type: 'ast2.subtitle.source', phase: 'response', text, segmentIndex: 1 });

    const burst = [];
    for (let i = 1; i <= 10; i += 1) burst.push(level(3277 * i), live(`word ${i}`));
    const writes = await deliverInOneTask(burst, [
      'customer-input-level',
      'customer-input-level-text',
      'customer-preview-value',
    ]);
    assert.deepEqual(writes.inTask, [], 'nothing is written while the batch is handled');
    // The meter, its caption and the live sentence are each written once.
    const written = writes.later.map((write) => write.what);
    assert.deepEqual(written, [...new Set(written)], 'each change is written once');
    assert.equal(await textOf(page, '#customer-input-level-text'), '有声音输入（100%）');
    assert.equal(await textOf(page, '#customer-preview-value'), 'word 10');
    // The meter and the sentence are far apart on screen: they are drawn in separate updates.
    const meterAt = writes.later.filter((write) => write.what.startsWith('customer-input-level'));
    const sentenceAt = writes.later.filter((write) => !write.what.startsWith('customer-input-level'));
    assert.ok(meterAt.length > 0 && sentenceAt.length > 0, JSON.stringify(writes.later));
    for (const meter of meterAt) {
      for (const sentence of sentenceAt) {
        assert.ok(Math.abs(meter.at - sentence.at) >= 20, JSON.stringify(writes.later));
      }
    }

    const repeated = await deliverInOneTask([level(32770), live('word 10')], ['live-view']);
    assert.deepEqual(repeated.later, [], 'unchanged values are not written again');
  });

  test('markup and odd fields in channel messages are handled safely', async () => {
    const { page, console: lines } = await openReady();
    await startCall(page);
    const markup = '<img src=x onerror="window.__injected=1"><b>bold</b> & </p>';
    await emit(page, 'downlink', subtitle('source', 'end', markup, 1));
    await emit(
      page,
      'downlink',
      subtitle('translation', 'response', `<script>window.__injected=2</script>`, 1),
    );
    assert.equal(await textOf(page, '#customer-preview-value'), markup.trim());
    assert.equal(
      await textOf(page, '#customer-translation-value'),
      '<script>window.__injected=2</script>',
    );
    assert.equal((await historyCards(page, 'customer'))[1].lines[0], `客户原句${markup.trim()}`);
    assert.equal(
      await page.evaluate(() => document.querySelectorAll('body img, body b').length),
      0,
    );
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // Snake-case keys read like camel-case ones; a receive time that is no number is refused by
    // the bus and only logged.
    await emit(page, 'uplink', {
      type: 'ast2.subtitle.source',
      phase: 'end',
      text: 'snake keys',
      sessionId: null,
      session_id: 'uplink-session-2',
      segment_index: 5,
      received_at: 1_700_000_000_000,
    });
    assert.deepEqual((await historyCards(page, 'operator')).at(-1).lines, ['我方原句snake keys']);
    await emit(page, 'uplink', subtitle('source', 'end', 'never shown', 6, { receivedAt: 'soon' }));
    assert.ok(!(await textOf(page, '#operator-session-history')).includes('never shown'));
    assert.ok(lines.some((line) => line.text.startsWith('[window5] event bus rejected')));
  });
});
