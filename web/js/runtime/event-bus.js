// The page's typed publish-and-subscribe hub. Every event is checked against its type's field
// rules before anyone sees it, so a subscriber can rely on the fields it reads; handlers get a
// frozen copy, so a publisher may reuse its object and no handler can change what the next sees.

export const EVENT_TYPES = Object.freeze([
  'asr.result',
  'asr.audio_sent',
  'stable.source',
  'stable.translation',
  'tts.playback',
  'ast2.audio_sent',
  'ast2.subtitle.source',
  'ast2.subtitle.translation',
  'ast2.tts.first_audio',
  'ast2.tts.playback_started',
  'ast2.tts.playback_completed',
]);

const EVENT_TYPE_SET = new Set(EVENT_TYPES);

const SOURCE_ORIGINS = new Set([
  'utterance_definite',
  'stable_utterance',
  'pseudo_final_utterance',
]);

export const PLAYBACK_STATUSES = new Set([
  'requested',
  'first_chunk',
  'buffered',
  'playing',
  'completed',
  'failed',
  'cancelled',
]);

const isText = (value) => typeof value === 'string';
const isNumber = (value) => typeof value === 'number' && !Number.isNaN(value);
const isFlag = (value) => typeof value === 'boolean';
const isRoute = (value) => value === 'downlink' || value === 'uplink';
const isObject = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

function fieldError(name) {
  return new Error(`EVENT_FIELD_INVALID:${name}`);
}

function requireFields(event, rules) {
  for (const [name, accepts] of rules) {
    if (!accepts(event[name])) throw fieldError(name);
  }
}

// Optional means absent or undefined; null is a present value and must pass like any other.
function checkOptionalFields(event, rules) {
  for (const [name, accepts] of rules) {
    if (event[name] !== undefined && !accepts(event[name])) throw fieldError(name);
  }
}

function checkUtterances(utterances) {
  if (!Array.isArray(utterances)) throw fieldError('utterances');
  utterances.forEach((element, index) => {
    const name = `utterances[${index}]`;
    if (!isObject(element)) throw fieldError(name);
    for (const [field, accepts] of [
      ['text', isText],
      ['start_time', isNumber],
      ['end_time', isNumber],
      ['definite', isFlag],
    ]) {
      if (!accepts(element[field])) throw fieldError(`${name}.${field}`);
    }
  });
}

function checkSourceOrigin(event) {
  if (!SOURCE_ORIGINS.has(event.sourceOrigin)) throw fieldError('sourceOrigin');
}

const AUDIO_SENT_RULES = (event) => {
  requireFields(event, [
    ['route', isRoute],
    ['receivedAt', isNumber],
    ['bytes', isNumber],
  ]);
  checkOptionalFields(event, [['captureLabel', isText]]);
};

const SUBTITLE_RULES = (event) => {
  requireFields(event, [
    ['route', isRoute],
    ['text', isText],
    ['phase', isText],
    ['sessionId', isText],
    ['utteranceKey', isText],
    ['startTime', isNumber],
    ['endTime', isNumber],
    ['receivedAt', isNumber],
  ]);
  checkOptionalFields(event, [
    ['sourceText', isText],
    ['translatedText', isText],
  ]);
};

const SPEECH_RULES = (event) => {
  requireFields(event, [
    ['route', isRoute],
    ['sessionId', isText],
    ['utteranceKey', isText],
    ['generationToken', isText],
  ]);
  checkOptionalFields(event, [
    ['bytes', isNumber],
    ['elapsedMs', isNumber],
    ['receivedAt', isNumber],
  ]);
};

const RULES_BY_TYPE = {
  'asr.result': (event) => {
    requireFields(event, [
      ['route', isRoute],
      ['resultText', isText],
      ['receivedAt', isNumber],
    ]);
    checkUtterances(event.utterances);
    checkOptionalFields(event, [['rawResult', isObject]]);
  },
  'asr.audio_sent': AUDIO_SENT_RULES,
  'ast2.audio_sent': AUDIO_SENT_RULES,
  'stable.source': (event) => {
    requireFields(event, [
      ['route', isRoute],
      ['sourceText', isText],
      ['sourceOrigin', isText],
      ['startTime', isNumber],
      ['endTime', isNumber],
      ['utteranceKey', isText],
      ['reason', isText],
    ]);
    checkSourceOrigin(event);
  },
  'stable.translation': (event) => {
    requireFields(event, [
      ['route', isRoute],
      ['sourceText', isText],
      ['translatedText', isText],
      ['sourceOrigin', isText],
      ['utteranceKey', isText],
      ['startTime', isNumber],
      ['endTime', isNumber],
    ]);
    checkSourceOrigin(event);
  },
  'ast2.subtitle.source': SUBTITLE_RULES,
  'ast2.subtitle.translation': SUBTITLE_RULES,
  'ast2.tts.first_audio': SPEECH_RULES,
  'ast2.tts.playback_started': SPEECH_RULES,
  'ast2.tts.playback_completed': SPEECH_RULES,
  'tts.playback': (event) => {
    requireFields(event, [
      ['route', isRoute],
      ['utteranceKey', isText],
      ['generationToken', isText],
      ['status', isText],
    ]);
    if (!PLAYBACK_STATUSES.has(event.status)) throw fieldError('status');
    checkOptionalFields(event, [
      ['firstPcmChunkMs', isNumber],
      ['firstPcmAppendMs', isNumber],
      ['audibleTotalLatencyMs', isNumber],
    ]);
  },
};

function unsupportedType(type) {
  return new Error(`EVENT_TYPE_UNSUPPORTED:${type}`);
}

export function assertBusEvent(event) {
  if (!isObject(event)) throw new Error('EVENT_INVALID:object_required');
  if (!isText(event.type)) throw fieldError('type');
  if (!EVENT_TYPE_SET.has(event.type)) throw unsupportedType(event.type);
  RULES_BY_TYPE[event.type](event);
  return event;
}

// A copy through JSON text: handlers share no nested object with the publisher.
export function cloneBusEvent(event) {
  return JSON.parse(JSON.stringify(event));
}

export class EventBus {
  #handlers = new Map(EVENT_TYPES.map((type) => [type, new Set()]));

  publish(event) {
    assertBusEvent(event);
    const copy = Object.freeze(cloneBusEvent(event));
    // Iterating the live set lets a handler added during delivery run in the same delivery and
    // skips one removed before its turn.
    for (const handler of this.#handlers.get(copy.type)) {
      handler(copy);
    }
  }

  subscribe(type, handler) {
    const handlers = this.#handlers.get(type);
    if (!handlers) throw unsupportedType(type);
    if (typeof handler !== 'function') throw new Error('EVENT_HANDLER_INVALID');
    handlers.add(handler);
    let subscribed = true;
    return () => {
      // A second call must not remove the same function subscribed again later.
      if (!subscribed) return;
      subscribed = false;
      handlers.delete(handler);
    };
  }
}

export function createEventBus() {
  return new EventBus();
}
