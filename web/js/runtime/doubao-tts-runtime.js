// Speech driven from the page itself: the page opens the synthesis transport it is given and
// feeds the audio to a playback runtime. A transport that fails before any audio arrived is
// tried once more; after audio has been heard a retry would repeat it, so the speech fails.
// The service key is handed to the transport only; it is never logged or published.

import { getDeploymentHosts } from '../settings.js';
import { DOUBAO_TTS_RESOURCE_ID } from './voice-profile-manager.js';

export const DOUBAO_TTS_ENDPOINT =
  `wss://${getDeploymentHosts().speechHost}/api/v3/tts/bidirection`;
export const TTS_LIVE_TRANSPORT_UNAVAILABLE = 'TTS_LIVE_TRANSPORT_UNAVAILABLE';
export const TTS_TRANSLATION_EVENT_TYPES = Object.freeze(['stable.translation', 'playable.translation']);

const FORBIDDEN_INPUT_FIELDS = ['resultText', 'partialText', 'partial', 'isPartial', 'utterances', 'rawResult'];
const MAX_ATTEMPTS = 2;

function isBlank(value) {
  return typeof value !== 'string' || value.trim() === '';
}

export function assertTtsTranslationEvent(event) {
  if (typeof event !== 'object' || event === null) throw new Error('TTS_EVENT_REQUIRED');
  if (!TTS_TRANSLATION_EVENT_TYPES.includes(event.type)) {
    throw new Error('TTS_REQUIRES_TRANSLATION_EVENT');
  }
  const forbidden = FORBIDDEN_INPUT_FIELDS.find((field) => Object.hasOwn(event, field));
  if (forbidden) throw new Error(`TTS_FORBIDDEN_INPUT_FIELD:${forbidden}`);
  if (typeof event.route !== 'string') throw new Error('TTS_ROUTE_REQUIRED');
  if (typeof event.utteranceKey !== 'string') throw new Error('TTS_UTTERANCE_KEY_REQUIRED');
  if (isBlank(event.translatedText)) throw new Error('TTS_TRANSLATED_TEXT_REQUIRED');
  return event;
}

// A value, or a function of the event giving one (possibly later); it must come out as text.
export async function resolveTextValue(source, event, code) {
  const value = typeof source === 'function' ? await source(event) : source;
  if (isBlank(value)) throw new Error(code);
  return value.trim();
}

function errorWithCode(code) {
  const error = new Error(code);
  error.code = code;
  return error;
}

export class DoubaoTtsRuntime {
  #apiKeyProvider;
  #playback;
  #transportFactory;
  #voices;
  #tasks = new Map();

  constructor(options = {}) {
    if (typeof options.apiKeyProvider !== 'function') {
      throw new Error('TTS_API_KEY_PROVIDER_REQUIRED');
    }
    if (!options.playbackRuntime) throw new Error('TTS_PLAYBACK_RUNTIME_REQUIRED');
    if (!options.voiceProfileManager) throw new Error('TTS_VOICE_PROFILE_MANAGER_REQUIRED');
    this.#apiKeyProvider = options.apiKeyProvider;
    this.#playback = options.playbackRuntime;
    this.#transportFactory =
      typeof options.transportFactory === 'function' ? options.transportFactory : null;
    this.#voices = options.voiceProfileManager;
  }

  async startPlayback(event, { generationToken, targetLanguage } = {}) {
    assertTtsTranslationEvent(event);
    if (isBlank(generationToken)) throw new Error('TTS_GENERATION_TOKEN_REQUIRED');
    const speaker = this.#voices.getSpeakerForRoute(event.route, targetLanguage);
    const apiKey = await resolveTextValue(this.#apiKeyProvider, event, 'TTS_API_KEY_REQUIRED');

    const task = {
      attempts: 0,
      canceled: false,
      generationToken,
      failedAfterFirstPcm: false,
      receivedFirstPcm: false,
      speaker,
      translationEvent: event,
      statusLog: [],
      transport: null,
    };
    task.completion = new Promise((resolve, reject) => {
      task.resolve = resolve;
      task.reject = reject;
    });
    // A caller that never awaits the completion must not see an unhandled rejection.
    task.completion.catch(() => {});
    this.#tasks.set(generationToken, task);
    this.#playback.createSession({
      route: event.route,
      utteranceKey: event.utteranceKey,
      generationToken,
      translationEventType: event.type,
      translationRevision: event.revision ?? null,
    });
    await this.#openOrFail(task, 1, apiKey);
    return task;
  }

  cancelPlayback(generationToken) {
    const task = this.#tasks.get(generationToken);
    if (!task) return false;
    task.canceled = true;
    this.#tasks.delete(generationToken);
    Promise.resolve(this.#playback.cancel(generationToken)).catch(() => {});
    task.transport?.close?.();
    task.resolve({ cancelled: true, generationToken });
    return true;
  }

  #isActive(task, payload) {
    return this.#tasks.get(payload?.generationToken) === task;
  }

  #end(task, settle) {
    if (this.#tasks.get(task.generationToken) === task) this.#tasks.delete(task.generationToken);
    settle();
  }

  // A transport that cannot even be opened ends the speech, so no task is left waiting forever.
  async #openOrFail(task, attempt, apiKey) {
    try {
      await this.#openAttempt(task, attempt, apiKey);
    } catch (error) {
      if (this.#tasks.get(task.generationToken) === task) {
        this.#playback.fail(task.generationToken);
        this.#end(task, () => task.reject(error));
      }
      throw error;
    }
  }

  async #openAttempt(task, attempt, apiKey) {
    const { generationToken, speaker, translationEvent: event } = task;
    if (!this.#transportFactory) {
      this.#playback.fail(generationToken);
      const error = errorWithCode(TTS_LIVE_TRANSPORT_UNAVAILABLE);
      this.#end(task, () => task.reject(error));
      throw error;
    }
    task.attempts = attempt;
    task.statusLog.push({
      attempt,
      code: attempt === 1 ? 'doubao_transport_start' : 'doubao_retry_before_first_pcm',
      provider: 'doubao',
      speakerId: speaker.speakerId,
    });
    const transport = this.#transportFactory({
      attempt,
      endpoint: DOUBAO_TTS_ENDPOINT,
      generationToken,
      speaker,
    });
    task.transport = transport;

    // Events of a transport that has been replaced by a retry belong to no attempt any more.
    const current = (payload) => this.#isActive(task, payload) && task.transport === transport;
    transport.on('pcm', (payload) => {
      if (!current(payload)) return false;
      task.receivedFirstPcm = true;
      return this.#playback.appendChunk(generationToken, payload.pcmChunk);
    });
    transport.on('status', (payload) => {
      if (!current(payload)) return false;
      return this.#playback.publishStatus(generationToken, payload.status);
    });
    transport.on('completed', async (payload) => {
      if (!current(payload)) return false;
      const snapshot = await this.#playback.complete(generationToken);
      this.#end(task, () => task.resolve(snapshot));
      return true;
    });
    transport.on('failed', async (payload) => {
      if (!current(payload)) return false;
      if (!task.receivedFirstPcm && attempt < MAX_ATTEMPTS) {
        transport.close?.();
        try {
          await this.#openOrFail(task, attempt + 1, apiKey);
        } catch {
          return false;
        }
        return {
          retry: true,
          reason: 'before_first_pcm',
          provider: 'doubao',
          speakerId: speaker.speakerId,
        };
      }
      task.failedAfterFirstPcm = task.receivedFirstPcm;
      this.#playback.fail(generationToken);
      const error = payload.error ?? new Error('TTS_PLAYBACK_FAILED');
      this.#end(task, () => task.reject(error));
      return false;
    });

    await transport.connect();
    await transport.start({
      authMode: 'X-Api-Key',
      endpoint: DOUBAO_TTS_ENDPOINT,
      generationToken,
      headers: { 'X-Api-Key': apiKey },
      playbackDeviceId: speaker.playbackDeviceId,
      request: {
        resourceId: DOUBAO_TTS_RESOURCE_ID,
        route: event.route,
        speaker: speaker.speakerId,
        targetLanguage: speaker.targetLanguage,
        text: event.translatedText,
        utteranceKey: event.utteranceKey,
        translationEventType: event.type,
        translationRevision: event.revision ?? null,
      },
    });
  }
}

export function createWindow4RuntimeChain(options = {}) {
  const { eventBus } = options;
  if (!eventBus || typeof eventBus.subscribe !== 'function') {
    throw new Error('WINDOW4_EVENT_BUS_REQUIRED');
  }
  const runtime = new DoubaoTtsRuntime(options);
  const pendingTasks = new Map();
  const dispatches = new Set();

  async function startFromStableTranslation(event) {
    assertTtsTranslationEvent(event);
    const generationToken = await resolveTextValue(
      options.generationTokenFactory,
      event,
      'TTS_GENERATION_TOKEN_REQUIRED',
    );
    const targetLanguage = await resolveTextValue(
      options.targetLanguageResolver,
      event,
      'TTS_TARGET_LANGUAGE_REQUIRED',
    );
    const task = await runtime.startPlayback(event, { generationToken, targetLanguage });
    pendingTasks.set(generationToken, task);
    const forget = () => {
      if (pendingTasks.get(generationToken) === task) pendingTasks.delete(generationToken);
    };
    task.completion.then(forget, forget);
    return task;
  }

  function attachToEventBus() {
    return eventBus.subscribe('stable.translation', (event) => {
      const dispatch = startFromStableTranslation(event);
      dispatches.add(dispatch);
      const forget = () => dispatches.delete(dispatch);
      dispatch.then(forget, forget);
    });
  }

  async function waitForIdle() {
    const results = await Promise.allSettled([...dispatches]);
    const failure = results.find((result) => result.status === 'rejected');
    if (failure) throw failure.reason;
  }

  return {
    attachToEventBus,
    cancelPlayback: (generationToken) => runtime.cancelPlayback(generationToken),
    getPendingTask: (generationToken) => pendingTasks.get(generationToken) ?? null,
    runtime,
    startFromStableTranslation,
    waitForIdle,
  };
}
