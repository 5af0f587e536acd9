import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  assertBusEvent,
  cloneBusEvent,
  createEventBus,
  EVENT_TYPES,
} from '../../web/js/runtime/event-bus.js';

// One valid event per type; each case below breaks one field of one of them.
const VALID = {
  'asr.result': {
    type: 'asr.result',
    route: 'downlink',
    resultText: 'hello',
    receivedAt: 1700000000000,
    utterances: [{ text: 'hello', start_time: 0, end_time: 420, definite: true }],
  },
  'asr.audio_sent': { type: 'asr.audio_sent', route: 'uplink', receivedAt: 1, bytes: 6400 },
  'stable.source': {
    type: 'stable.source',
    route: 'downlink',
    sourceText: 'hello',
    sourceOrigin: 'utterance_definite',
    startTime: 0,
    endTime: 420,
    utteranceKey: 'k1',
    reason: 'definite',
  },
  'stable.translation': {
    type: 'stable.translation',
    route: 'uplink',
    sourceText: '你好',
    translatedText: 'hello',
    sourceOrigin: 'stable_utterance',
    utteranceKey: 'k2',
    startTime: 0,
    endTime: 10,
  },
  'tts.playback': {
    type: 'tts.playback',
    route: 'downlink',
    utteranceKey: 'k3',
    generationToken: 'tts:k3:token',
    status: 'playing',
  },
  'ast2.audio_sent': { type: 'ast2.audio_sent', route: 'downlink', receivedAt: 1, bytes: 3200 },
  'ast2.subtitle.source': {
    type: 'ast2.subtitle.source',
    route: 'downlink',
    text: 'hi',
    phase: 'partial',
    sessionId: 's',
    utteranceKey: 'u',
    startTime: 0,
    endTime: 1,
    receivedAt: 2,
  },
  'ast2.subtitle.translation': {
    type: 'ast2.subtitle.translation',
    route: 'uplink',
    text: '嗨',
    phase: 'final',
    sessionId: 's',
    utteranceKey: 'u',
    startTime: 0,
    endTime: 1,
    receivedAt: 2,
  },
  'ast2.tts.first_audio': {
    type: 'ast2.tts.first_audio',
    route: 'downlink',
    sessionId: 's',
    utteranceKey: 'u',
    generationToken: 'u:token',
  },
  'ast2.tts.playback_started': {
    type: 'ast2.tts.playback_started',
    route: 'uplink',
    sessionId: 's',
    utteranceKey: 'u',
    generationToken: 'u:token',
  },
  'ast2.tts.playback_completed': {
    type: 'ast2.tts.playback_completed',
    route: 'downlink',
    sessionId: 's',
    utteranceKey: 'u',
    generationToken: 'u:token',
    bytes: 48000,
  },
};

const withFields = (type, fields) => ({ ...VALID[type], ...fields });
const without = (type, field) => {
  const event = { ...VALID[type] };
  delete event[field];
  return event;
};

describe('field rules', () => {
  test('every type has a valid example that passes unchanged', () => {
    assert.deepEqual(Object.keys(VALID), [...EVENT_TYPES]);
    for (const event of Object.values(VALID)) assert.equal(assertBusEvent(event), event);
  });

  const accepted = [
    ['asr.result with no utterances', withFields('asr.result', { utterances: [] })],
    ['asr.result with a raw result object', withFields('asr.result', { rawResult: { a: [1] } })],
    ['empty texts', withFields('stable.source', { sourceText: '', reason: '' })],
    ['an infinite number', withFields('asr.audio_sent', { bytes: Infinity })],
    ['unlisted fields travel', withFields('tts.playback', { extra: { any: 'thing' } })],
    ['optional fields set to undefined', withFields('tts.playback', { firstPcmChunkMs: undefined })],
    ['optional numbers present', withFields('ast2.tts.first_audio', { bytes: 1, elapsedMs: 2, receivedAt: 3 })],
    ['subtitle optional texts', withFields('ast2.subtitle.source', { sourceText: 'a', translatedText: 'b' })],
    ['capture label', withFields('ast2.audio_sent', { captureLabel: 'CABLE Input' })],
    ...['requested', 'first_chunk', 'buffered', 'playing', 'completed', 'failed', 'cancelled'].map(
      (status) => [`status ${status}`, withFields('tts.playback', { status })],
    ),
  ];
  for (const [name, event] of accepted) {
    test(`accepts ${name}`, () => assert.doesNotThrow(() => assertBusEvent(event)));
  }

  const refused = [
    ['null', null, 'EVENT_INVALID:object_required'],
    ['an array', [VALID['asr.result']], 'EVENT_INVALID:object_required'],
    ['a text', 'asr.result', 'EVENT_INVALID:object_required'],
    ['a numeric type', withFields('asr.result', { type: 7 }), 'EVENT_FIELD_INVALID:type'],
    ['an unknown type', withFields('asr.result', { type: 'asr.partial' }), 'EVENT_TYPE_UNSUPPORTED:asr.partial'],
    ['a bad route', withFields('stable.translation', { route: 'Downlink' }), 'EVENT_FIELD_INVALID:route'],
    ['a missing route', without('ast2.audio_sent', 'route'), 'EVENT_FIELD_INVALID:route'],
    ['missing utterances', without('asr.result', 'utterances'), 'EVENT_FIELD_INVALID:utterances'],
    ['a null raw result', withFields('asr.result', { rawResult: null }), 'EVENT_FIELD_INVALID:rawResult'],
    ['an array raw result', withFields('asr.result', { rawResult: [] }), 'EVENT_FIELD_INVALID:rawResult'],
    ['NaN receive time', withFields('asr.result', { receivedAt: NaN }), 'EVENT_FIELD_INVALID:receivedAt'],
    ['a numeric text', withFields('asr.result', { resultText: 5 }), 'EVENT_FIELD_INVALID:resultText'],
    [
      'an utterance that is not an object',
      withFields('asr.result', { utterances: [VALID['asr.result'].utterances[0], 'x'] }),
      'EVENT_FIELD_INVALID:utterances[1]',
    ],
    [
      'a bad start time of the third utterance',
      withFields('asr.result', {
        utterances: [
          { text: 'a', start_time: 0, end_time: 1, definite: false },
          { text: 'b', start_time: 1, end_time: 2, definite: false },
          { text: 'c', start_time: '2', end_time: 3, definite: true },
        ],
      }),
      'EVENT_FIELD_INVALID:utterances[2].start_time',
    ],
    [
      'an utterance flag that is not a boolean',
      withFields('asr.result', { utterances: [{ text: 'a', start_time: 0, end_time: 1, definite: 1 }] }),
      'EVENT_FIELD_INVALID:utterances[0].definite',
    ],
    // Required fields are checked in order, before the type's further rule and optional fields.
    [
      'the first failing required field',
      withFields('stable.source', { startTime: null, reason: 3 }),
      'EVENT_FIELD_INVALID:startTime',
    ],
    ['a source origin outside the three', withFields('stable.source', { sourceOrigin: 'guess' }), 'EVENT_FIELD_INVALID:sourceOrigin'],
    [
      'a required field before the origin rule',
      withFields('stable.translation', { sourceOrigin: 'guess', endTime: 'x' }),
      'EVENT_FIELD_INVALID:endTime',
    ],
    ['a status outside the seven', withFields('tts.playback', { status: 'paused' }), 'EVENT_FIELD_INVALID:status'],
    [
      'the status rule before optional fields',
      withFields('tts.playback', { status: 'paused', firstPcmChunkMs: 'x' }),
      'EVENT_FIELD_INVALID:status',
    ],
    ['a null optional number', withFields('tts.playback', { firstPcmChunkMs: null }), 'EVENT_FIELD_INVALID:firstPcmChunkMs'],
    ['a text byte count', withFields('ast2.tts.playback_completed', { bytes: '1' }), 'EVENT_FIELD_INVALID:bytes'],
    ['a null optional subtitle text', withFields('ast2.subtitle.translation', { sourceText: null }), 'EVENT_FIELD_INVALID:sourceText'],
    ['a missing phase', without('ast2.subtitle.source', 'phase'), 'EVENT_FIELD_INVALID:phase'],
    ['a numeric capture label', withFields('asr.audio_sent', { captureLabel: 1 }), 'EVENT_FIELD_INVALID:captureLabel'],
    ['a missing token', without('ast2.tts.playback_started', 'generationToken'), 'EVENT_FIELD_INVALID:generationToken'],
  ];
  for (const [name, event, message] of refused) {
    test(`refuses ${name}`, () => assert.throws(() => assertBusEvent(event), { message }));
  }
});

test('a copy drops undefined and functions and turns infinities into null', () => {
  const event = withFields('asr.result', { extra: undefined, callback: () => 1, receivedAt: -Infinity });
  const copy = cloneBusEvent(event);
  assert.deepEqual(Object.keys(copy).sort(), ['receivedAt', 'resultText', 'route', 'type', 'utterances']);
  assert.equal(copy.receivedAt, null);
  assert.notEqual(copy.utterances, event.utterances);
});

describe('publishing', () => {
  test('handlers of the type run in subscription order with one frozen copy', () => {
    const bus = createEventBus();
    const seen = [];
    bus.subscribe('tts.playback', (event) => seen.push(['first', event]));
    bus.subscribe('stable.source', () => seen.push(['other type']));
    bus.subscribe('tts.playback', (event) => seen.push(['second', event]));
    const published = withFields('tts.playback', { firstPcmChunkMs: Infinity });
    bus.publish(published);

    assert.deepEqual(seen.map(([name]) => name), ['first', 'second']);
    const [[, first], [, second]] = seen;
    assert.equal(first, second);
    assert.notEqual(first, published);
    assert.ok(Object.isFrozen(first));
    assert.equal(first.firstPcmChunkMs, null);
  });

  test('the publisher may change its object afterwards; handlers cannot change the copy', () => {
    const bus = createEventBus();
    const seen = [];
    bus.subscribe('asr.result', (event) => {
      assert.throws(() => {
        event.resultText = 'changed';
      }, TypeError);
      event.utterances[0].text = 'edited by the first handler';
    });
    bus.subscribe('asr.result', (event) => seen.push(event));
    const published = structuredClone(VALID['asr.result']);
    bus.publish(published);
    published.resultText = 'reused';

    assert.equal(seen[0].resultText, 'hello');
    // Only the top level is frozen: nested records stay writable and are shared along the delivery.
    assert.equal(seen[0].utterances[0].text, 'edited by the first handler');
    assert.equal(published.utterances[0].text, 'hello');
  });

  test('an invalid event reaches nobody and the error goes to the publisher', () => {
    const bus = createEventBus();
    let calls = 0;
    bus.subscribe('tts.playback', () => {
      calls += 1;
    });
    assert.throws(() => bus.publish(withFields('tts.playback', { status: 'paused' })), {
      message: 'EVENT_FIELD_INVALID:status',
    });
    assert.equal(calls, 0);
  });

  test('a handler that throws ends the delivery and its error leaves publish', () => {
    const bus = createEventBus();
    const ran = [];
    const failure = new Error('handler failed');
    bus.subscribe('stable.source', () => ran.push(1));
    bus.subscribe('stable.source', () => {
      ran.push(2);
      throw failure;
    });
    bus.subscribe('stable.source', () => ran.push(3));
    assert.throws(() => bus.publish(VALID['stable.source']), (error) => error === failure);
    assert.deepEqual(ran, [1, 2]);
  });

  test('handlers added during a delivery run in it; handlers removed before their turn do not', () => {
    const bus = createEventBus();
    const ran = [];
    let removeThird;
    bus.subscribe('ast2.audio_sent', () => {
      ran.push('first');
      removeThird();
      bus.subscribe('ast2.audio_sent', () => ran.push('added'));
    });
    bus.subscribe('ast2.audio_sent', () => ran.push('second'));
    removeThird = bus.subscribe('ast2.audio_sent', () => ran.push('third'));
    bus.publish(VALID['ast2.audio_sent']);
    assert.deepEqual(ran, ['first', 'second', 'added']);
  });

  test('an event published from a handler is delivered completely first', () => {
    const bus = createEventBus();
    const ran = [];
    bus.subscribe('stable.source', () => {
      ran.push('source 1');
      bus.publish(VALID['stable.translation']);
      ran.push('source 1 done');
    });
    bus.subscribe('stable.source', () => ran.push('source 2'));
    bus.subscribe('stable.translation', () => ran.push('translation'));
    bus.publish(VALID['stable.source']);
    assert.deepEqual(ran, ['source 1', 'translation', 'source 1 done', 'source 2']);
  });

  test('a type without handlers is still validated', () => {
    const bus = createEventBus();
    assert.doesNotThrow(() => bus.publish(VALID['ast2.tts.first_audio']));
    assert.throws(() => bus.publish(without('ast2.tts.first_audio', 'sessionId')), {
      message: 'EVENT_FIELD_INVALID:sessionId',
    });
  });
});

describe('subscribing', () => {
  test('refuses an unknown type before looking at the handler, then a non-function handler', () => {
    const bus = createEventBus();
    assert.throws(() => bus.subscribe('asr.partial', 'nope'), {
      message: 'EVENT_TYPE_UNSUPPORTED:asr.partial',
    });
    assert.throws(() => bus.subscribe('asr.result', 'nope'), { message: 'EVENT_HANDLER_INVALID' });
  });

  test('one function subscribed twice runs once, and either unsubscribe removes it', () => {
    const bus = createEventBus();
    let calls = 0;
    const handler = () => {
      calls += 1;
    };
    const first = bus.subscribe('asr.audio_sent', handler);
    bus.subscribe('asr.audio_sent', handler);
    bus.publish(VALID['asr.audio_sent']);
    assert.equal(calls, 1);
    first();
    bus.publish(VALID['asr.audio_sent']);
    assert.equal(calls, 1);
  });

  test('calling an unsubscribe function again does not remove a later subscription', () => {
    const bus = createEventBus();
    let calls = 0;
    const handler = () => {
      calls += 1;
    };
    const stale = bus.subscribe('asr.audio_sent', handler);
    stale();
    bus.subscribe('asr.audio_sent', handler);
    stale();
    bus.publish(VALID['asr.audio_sent']);
    assert.equal(calls, 1);
  });

  test('two buses share no handlers', () => {
    const one = createEventBus();
    const two = createEventBus();
    let calls = 0;
    one.subscribe('tts.playback', () => {
      calls += 1;
    });
    two.publish(VALID['tts.playback']);
    assert.equal(calls, 0);
  });
});
