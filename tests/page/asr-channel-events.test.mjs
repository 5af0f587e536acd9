import assert from 'node:assert/strict';
import { afterEach, describe, test } from 'node:test';

import { createAsrChannelMessageHandler, normalizeAsrChannelEvent } from '../../web/js/app.js';
import { assertBusEvent, createEventBus } from '../../web/js/runtime/event-bus.js';
import { installPage, removePage } from './support/fake-page.mjs';

afterEach(removePage);

describe('recognition channel messages', () => {
  test('normalising one message into one page event', () => {
    const cases = [
      [
        'a result as the host sends it',
        {
          type: 'asr.result',
          route: 'uplink',
          resultText: ' 好的 ',
          utterances: [{ text: ' 好的 ', start_time: 120, end_time: 860, definite: true }],
          rawResult: { result: { text: '好的' } },
          receivedAt: 1700000000000,
        },
        {
          type: 'asr.result',
          route: 'uplink',
          resultText: '好的',
          utterances: [{ text: '好的', start_time: 120, end_time: 860, definite: true }],
          rawResult: { result: { text: '好的' } },
          utteranceKey: '',
          receivedAt: 1700000000000,
        },
      ],
      [
        'snake-case keys, camel-case utterance times, a truthy definite flag, no route',
        {
          type: 'asr.result',
          resultText: null,
          result_text: 'hello',
          raw_result: { a: 1 },
          received_at: '5',
          utterance_key: 'k1',
          utterances: [{ text: 'hello', startTime: 7, endTime: '9', definite: 1 }, 'junk'],
        },
        {
          type: 'asr.result',
          route: 'downlink',
          resultText: 'hello',
          utterances: [
            { text: 'hello', start_time: 7, end_time: 9, definite: true },
            { text: '', start_time: 0, end_time: 0, definite: false },
          ],
          rawResult: { a: 1 },
          utteranceKey: 'k1',
          receivedAt: 5,
        },
      ],
      [
        'a payload that was an array or a string is carried as an empty object',
        { type: 'asr.result', route: 'downlink', rawResult: ['x'], utterances: 'none', receivedAt: 1 },
        {
          type: 'asr.result',
          route: 'downlink',
          resultText: '',
          utterances: [],
          rawResult: {},
          utteranceKey: '',
          receivedAt: 1,
        },
      ],
      [
        'audio sent',
        { type: 'asr.audio_sent', route: 'uplink', bytes: 6400, peak: 12000, capture_label: 'mic', receivedAt: 2 },
        { type: 'asr.audio_sent', route: 'uplink', bytes: 6400, peak: 12000, captureLabel: 'mic', receivedAt: 2 },
      ],
      ['another type', { type: 'ast2.audio_sent', route: 'uplink' }, null],
      ['no object', 'asr.result', null],
      ['null', null, null],
    ];
    for (const [name, message, expected] of cases) {
      const event = normalizeAsrChannelEvent(message);
      assert.deepEqual(event, expected, name);
      if (event) assert.equal(assertBusEvent(event), event, `${name}: passes the bus rules`);
    }
  });

  test('a missing receive time is the page’s clock; a text time is refused by the bus', () => {
    const before = Date.now();
    const event = normalizeAsrChannelEvent({ type: 'asr.audio_sent', route: 'uplink' });
    assert.ok(event.receivedAt >= before && event.receivedAt <= Date.now());
    assert.deepEqual([event.bytes, event.peak, event.captureLabel], [0, 0, '']);
    const bad = normalizeAsrChannelEvent({ type: 'asr.result', route: 'uplink', receivedAt: 'soon' });
    assert.throws(() => assertBusEvent(bad), /EVENT_FIELD_INVALID:receivedAt/);
  });

  test('the route handler publishes results on the shared bus and drops what the bus refuses', () => {
    const bus = createEventBus();
    installPage({ extra: { __KESTREL2_EVENT_BUS__: bus } });
    const seen = [];
    bus.subscribe('asr.result', (event) => seen.push(event));
    const errors = [];
    const originalError = console.error;
    console.error = (...args) => errors.push(args.join(' '));
    try {
      // No route has a channel outside a call, so the handler of "no channel" is the current one.
      const handler = createAsrChannelMessageHandler('uplink', null);
      handler({ type: 'asr.result', route: 'uplink', resultText: 'hi', utterances: [], receivedAt: 3 });
      handler({ type: 'asr.result', route: 'sideways', resultText: 'x', utterances: [] });
      handler({ type: 'asr.session.closed', route: 'uplink' });
    } finally {
      console.error = originalError;
    }
    assert.deepEqual(
      seen.map((event) => [event.route, event.resultText]),
      [['uplink', 'hi']],
    );
    assert.equal(errors.length, 1);
    assert.match(errors[0], /^\[window5\] event bus rejected asr.result EVENT_FIELD_INVALID:route/);

    // The handler of a channel that is not the route's current one is not heard.
    const stale = createAsrChannelMessageHandler('uplink', {});
    const info = console.info;
    console.info = () => {};
    try {
      stale({ type: 'asr.result', route: 'uplink', resultText: 'late', utterances: [], receivedAt: 4 });
    } finally {
      console.info = info;
    }
    assert.equal(seen.length, 1);
  });
});
