// Playback bookkeeping for speech that the page streams itself: one session per generation
// token, the output handed to functions the caller gives, and every step reported as a
// "tts.playback" status with the latencies measured from the session's creation.

import { PLAYBACK_STATUSES } from './event-bus.js';

const doNothing = () => {};
const systemClock = { now: () => Date.now() };

function outputFunction(value) {
  return typeof value === 'function' ? value : doNothing;
}

function snapshotOf(session) {
  if (!session) return null;
  const { identity } = session;
  return {
    route: identity.route,
    utteranceKey: identity.utteranceKey,
    generationToken: identity.generationToken,
    translationEventType: identity.translationEventType,
    translationRevision: identity.translationRevision,
    firstPcmChunkMs: session.firstPcmChunkMs,
    firstPcmAppendMs: session.firstPcmAppendMs,
    audibleTotalLatencyMs: session.audibleTotalLatencyMs,
  };
}

export class StreamingPlaybackRuntime {
  #sessions = new Map();
  #output;
  #clock;
  #bus;

  constructor(options = {}) {
    this.#output = {
      appendPcm: outputFunction(options.appendPcm),
      beginOutput: outputFunction(options.beginOutput),
      completeOutput: outputFunction(options.completeOutput),
      cancelOutput: outputFunction(options.cancelOutput),
    };
    this.#clock =
      options.clock && typeof options.clock.now === 'function' ? options.clock : systemClock;
    this.#bus = options.eventBus ?? null;
  }

  #elapsed(session) {
    return this.#clock.now() - session.startedAtMs;
  }

  #publish(session, status) {
    if (!this.#bus) return;
    const event = { type: 'tts.playback', ...snapshotOf(session), status };
    for (const name of ['firstPcmChunkMs', 'firstPcmAppendMs', 'audibleTotalLatencyMs']) {
      if (event[name] === undefined) delete event[name];
    }
    this.#bus.publish(event);
  }

  createSession(identity) {
    if (typeof identity !== 'object' || identity === null) {
      throw new Error('PLAYBACK_IDENTITY_REQUIRED');
    }
    if (typeof identity.route !== 'string') throw new Error('PLAYBACK_ROUTE_REQUIRED');
    if (typeof identity.utteranceKey !== 'string') throw new Error('PLAYBACK_UTTERANCE_KEY_REQUIRED');
    if (typeof identity.generationToken !== 'string') {
      throw new Error('PLAYBACK_GENERATION_TOKEN_REQUIRED');
    }
    const session = {
      identity: {
        route: identity.route,
        utteranceKey: identity.utteranceKey,
        generationToken: identity.generationToken,
        translationEventType: identity.translationEventType,
        translationRevision: identity.translationRevision,
      },
      startedAtMs: this.#clock.now(),
      firstPcmChunkMs: undefined,
      firstPcmAppendMs: undefined,
      audibleTotalLatencyMs: undefined,
      hasBuffered: false,
      isPlaying: false,
      completed: false,
    };
    this.#sessions.set(identity.generationToken, session);
    this.#publish(session, 'requested');
    return snapshotOf(session);
  }

  markFirstChunk(generationToken) {
    const session = this.#sessions.get(generationToken);
    if (!session) return null;
    if (session.firstPcmChunkMs === undefined) {
      session.firstPcmChunkMs = this.#elapsed(session);
      this.#publish(session, 'first_chunk');
    }
    return snapshotOf(session);
  }

  async appendChunk(generationToken, pcmChunk) {
    const session = this.#sessions.get(generationToken);
    if (!session) return null;
    this.markFirstChunk(generationToken);
    await this.#output.appendPcm({ generationToken, pcmChunk });
    if (!session.hasBuffered) {
      session.firstPcmAppendMs = this.#elapsed(session);
      session.hasBuffered = true;
      this.#publish(session, 'buffered');
    }
    if (!session.isPlaying) {
      await this.#output.beginOutput({ generationToken });
      session.isPlaying = true;
      session.audibleTotalLatencyMs = this.#elapsed(session);
      this.#publish(session, 'playing');
    }
    return snapshotOf(session);
  }

  async complete(generationToken) {
    const session = this.#sessions.get(generationToken);
    if (!session) return null;
    await this.#output.completeOutput({ generationToken });
    session.completed = true;
    this.#end(session, 'completed');
    return snapshotOf(session);
  }

  fail(generationToken) {
    const session = this.#sessions.get(generationToken);
    if (!session) return null;
    this.#end(session, 'failed');
    return snapshotOf(session);
  }

  async cancel(generationToken) {
    const session = this.#sessions.get(generationToken);
    if (!session) return null;
    await this.#output.cancelOutput({ generationToken });
    this.#end(session, 'cancelled');
    return snapshotOf(session);
  }

  publishStatus(generationToken, status) {
    if (!PLAYBACK_STATUSES.has(status)) throw new Error('PLAYBACK_STATUS_INVALID');
    const session = this.#sessions.get(generationToken);
    if (!session) return false;
    this.#publish(session, status);
    return true;
  }

  // A session replaced under its token while its output call was awaited stays replaced.
  #end(session, status) {
    if (this.#sessions.get(session.identity.generationToken) === session) {
      this.#sessions.delete(session.identity.generationToken);
    }
    this.#publish(session, status);
  }
}
