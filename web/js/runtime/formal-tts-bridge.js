// One route's speech bridge: it holds each stable translation of its route back for a short
// window so that a corrected translation of the same speech replaces the earlier one, drops
// translations that repeat speech already requested, and asks the back end to speak the rest on
// the route's output device. The back end's playback statuses come back on a fresh channel per
// request and are republished on the bus for the display.
//
// A call's start and stop clear the bridge: a translation still waiting is dropped, no request is
// sent for the call that ended, and the statuses of speech it already asked for (which plays to
// its end) are no longer shown, so nothing of one call appears in the next.
//
// Translations of the other route are dropped before they can touch this bridge's pending one:
// otherwise one route's translation would flush the other's pending translation early and a
// corrected sentence could be spoken twice into the call.

import {
  DEFAULT_LOCAL_SETTINGS,
  loadLocalSettings,
  resolveAudioDeviceRoutes,
} from '../settings.js';
import { messageOf } from './stable-translation-runtime.js';
import { DEFAULT_TTS_SPEAKER_ID } from './voice-profile-manager.js';

export const TRANSLATION_EVENT_TYPES = Object.freeze(['stable.translation', 'playable.translation']);
export const MAX_RECENT_TTS_HISTORY = 24;
export const ROUTE_TTS_COALESCE_MS = Object.freeze({ downlink: 360, uplink: 280 });
export const DEVICE_LIST_COMMAND = 'list_devices_placeholder';

const ROUTE_PROFILES = Object.freeze({
  downlink: {
    command: 'doubao_tts_start_downlink_live',
    logPrefix: '[formal-downlink-tts]',
    deviceField: 'myMonitorDevice',
  },
  uplink: {
    command: 'doubao_tts_start_uplink_live',
    logPrefix: '[formal-uplink-tts]',
    deviceField: 'customerOutputChannel',
  },
});

const SOURCE_TIME_WINDOW_MS = 1500;
const END_TIME_GRACE_MS = 800;
const TERMINAL_STATUSES = new Set(['completed', 'failed', 'cancelled']);
const REPEAT_CANDIDATE_STATUSES = new Set(['requested', 'playing', 'completed']);
const TRAILING_PUNCTUATION = /[.!?,;:。！？、]+$/u;

export function routeOf(value) {
  return value === 'uplink' ? 'uplink' : 'downlink';
}

function trimmedText(value) {
  return typeof value === 'string' ? value.trim() : '';
}

function comparableText(value) {
  return trimmedText(value).toLowerCase().replace(TRAILING_PUNCTUATION, '').replace(/\s+/gu, ' ');
}

function textsOverlap(left, right) {
  const a = comparableText(left);
  const b = comparableText(right);
  return a !== '' && b !== '' && (a === b || a.includes(b) || b.includes(a));
}

function textsEquivalent(left, right) {
  const a = comparableText(left);
  return a !== '' && a === comparableText(right);
}

function timeOf(value) {
  const number = Number(value ?? 0);
  return Number.isFinite(number) ? number : 0;
}

function timesOverlap(left, right) {
  const [leftStart, leftEnd] = [timeOf(left.startTime), timeOf(left.endTime)];
  const [rightStart, rightEnd] = [timeOf(right.startTime), timeOf(right.endTime)];
  if (leftEnd <= 0 && rightEnd <= 0) return false;
  if (Math.abs(leftStart - rightStart) <= SOURCE_TIME_WINDOW_MS) return true;
  return Math.max(leftStart, rightStart) <= Math.min(leftEnd, rightEnd) + END_TIME_GRACE_MS;
}

export function shouldCoalesceStableTranslation(left, right) {
  if (!left || !right) return false;
  if (routeOf(left.route) !== routeOf(right.route)) return false;
  if (!timesOverlap(left, right)) return false;
  return (
    textsOverlap(left.sourceText, right.sourceText) ||
    textsOverlap(left.translatedText, right.translatedText)
  );
}

export function preferCoalescedStableTranslation(older, newer) {
  const olderEnd = timeOf(older.endTime);
  const newerEnd = timeOf(newer.endTime);
  if (olderEnd !== newerEnd) return newerEnd > olderEnd ? newer : older;
  const olderLength = trimmedText(older.sourceText).length;
  const newerLength = trimmedText(newer.sourceText).length;
  return olderLength > newerLength ? older : newer;
}

export function shouldDropSemanticTtsDuplicate(earlier, next) {
  if (!shouldCoalesceStableTranslation(earlier, next)) return false;
  return (
    textsEquivalent(earlier.sourceText, next.sourceText) ||
    textsEquivalent(earlier.translatedText, next.translatedText) ||
    preferCoalescedStableTranslation(earlier, next) === earlier
  );
}

function randomId() {
  const uuid = globalThis.crypto?.randomUUID;
  return typeof uuid === 'function' ? uuid.call(globalThis.crypto) : String(Date.now());
}

export function createGenerationToken(event) {
  let token = `tts:${trimmedText(event?.utteranceKey)}`;
  if (event && Object.hasOwn(event, 'revision')) {
    const revision = Number(event.revision ?? 0);
    if (Number.isFinite(revision) && revision >= 0) token += `:r${Math.trunc(revision)}`;
  }
  return `${token}:${randomId()}`;
}

export function assertTranslationEvent(event) {
  if (
    typeof event !== 'object' ||
    event === null ||
    !TRANSLATION_EVENT_TYPES.includes(event.type) ||
    typeof event.translatedText !== 'string' ||
    typeof event.utteranceKey !== 'string'
  ) {
    throw new Error('TTS_TRANSLATION_EVENT_REQUIRED');
  }
  return event;
}

function firstPresent(message, ...names) {
  for (const name of names) {
    const value = message?.[name];
    if (value !== undefined && value !== null) return value;
  }
  return undefined;
}

// The back end's status record, in the bus's shape; error code and reason stay behind.
export function normalizeTtsPlaybackEvent(message) {
  const event = {
    type: firstPresent(message, 'type', 'eventType'),
    route: firstPresent(message, 'route'),
    utteranceKey: firstPresent(message, 'utteranceKey', 'utterance_key'),
    generationToken: firstPresent(message, 'generationToken', 'generation_token'),
    translationEventType:
      firstPresent(message, 'translationEventType', 'translation_event_type') ?? '',
    translationRevision:
      firstPresent(message, 'translationRevision', 'translation_revision') ?? null,
    status: firstPresent(message, 'status'),
  };
  for (const [name, snake] of [
    ['firstPcmChunkMs', 'first_pcm_chunk_ms'],
    ['firstPcmAppendMs', 'first_pcm_append_ms'],
    ['audibleTotalLatencyMs', 'audible_total_latency_ms'],
  ]) {
    const value = firstPresent(message, name, snake);
    if (value !== undefined) event[name] = value;
  }
  return event;
}

// The device choices as the call start sees them: the stored choices with automatic routes
// resolved against the current device list. Without a list the stored choices stand.
export function createEffectiveSettingsLoader(invoke, log = () => {}) {
  return async () => {
    const settings = loadLocalSettings();
    let devices = [];
    try {
      devices = await invoke(DEVICE_LIST_COMMAND, {});
    } catch (error) {
      log(`device list failed error=${messageOf(error)}`);
    }
    if (!Array.isArray(devices) || devices.length === 0) return settings;
    return { ...settings, audio: resolveAudioDeviceRoutes(settings, devices).audio };
  };
}

function settingText(settings, group, key) {
  return trimmedText(settings?.[group]?.[key]);
}

function buildVoiceProfile(settings, route, targetLanguage) {
  const device = settingText(settings, 'audio', ROUTE_PROFILES[route].deviceField);
  return {
    route,
    targetLanguage,
    playbackDeviceId: device === '' ? null : device,
    selectedVoice: 'default_voice',
    defaultSpeakerId: settingText(settings, 'tts', 'speaker') || DEFAULT_TTS_SPEAKER_ID,
    cloneStatus: 'unavailable',
    voiceCloneConsentConfirmed: false,
    clonedVoiceId: null,
  };
}

function buildSpeechRequest(event, generationToken, targetLanguage, voiceProfile, route) {
  const request = {
    stableTranslation: {
      type: 'stable.translation',
      route: event.route,
      sourceText: event.sourceText,
      translatedText: event.translatedText,
      sourceOrigin: event.sourceOrigin,
      utteranceKey: event.utteranceKey,
      startTime: event.startTime,
      endTime: event.endTime,
    },
    generationToken,
    targetLanguage,
    voiceProfile,
  };
  if (route === 'uplink') request.customerOutputDeviceId = voiceProfile.playbackDeviceId;
  return request;
}

export function createFormalTtsBridge(options = {}) {
  const { bus, invoke, channelFactory, targetLanguage } = options;
  const route = routeOf(options.route);
  const profile = ROUTE_PROFILES[route];
  const coalesceMs = ROUTE_TTS_COALESCE_MS[route];
  const log = typeof options.log === 'function' ? options.log : () => {};
  const say = (text) => log(`${profile.logPrefix} ${text}`);
  const loadSettings =
    typeof options.localSettingsLoader === 'function'
      ? options.localSettingsLoader
      : createEffectiveSettingsLoader(invoke, say);
  const requestedTypes = Array.isArray(options.translationEventTypes)
    ? options.translationEventTypes
    : [];

  const seenKeys = new Set();
  const recent = [];
  const unsettled = new Set();
  let pending = null;
  let pendingTimer = null;
  let timerFlush = null;
  let call = 0;

  // The back end queues a route's speech in the order its requests arrive, so a request is issued
  // only after every earlier one of this bridge has been, whatever each waits for beforehand.
  let sendTurn = Promise.resolve();
  function inSendOrder(prepare) {
    const run = sendTurn.then(prepare);
    sendTurn = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  function forgetEntry(entry) {
    const index = recent.indexOf(entry);
    if (index >= 0) recent.splice(index, 1);
  }

  async function publishFailedStatus(event, generationToken, voiceProfile) {
    try {
      const answer = await invoke('playback_build_tts_status_event', {
        request: {
          route: event.route,
          utteranceKey: event.utteranceKey,
          generationToken,
          playbackDeviceId: voiceProfile.playbackDeviceId ?? null,
          status: 'failed',
          firstPcmChunkMs: null,
          firstPcmAppendMs: null,
          audibleTotalLatencyMs: null,
        },
      });
      bus.publish(normalizeTtsPlaybackEvent(answer));
    } catch (error) {
      say(`failed status publish error=${messageOf(error)}`);
    }
  }

  async function startLiveTts(event) {
    assertTranslationEvent(event);
    if (routeOf(event.route) !== route) return null;
    const key = trimmedText(event.utteranceKey);
    if (key === '' || seenKeys.has(key)) return null;
    seenKeys.add(key);
    const ownCall = call;

    const entry = { route, event, status: 'requested', generationToken: null };
    recent.push(entry);
    while (recent.length > MAX_RECENT_TTS_HISTORY) recent.shift();

    const generationToken = createGenerationToken(event);
    entry.generationToken = generationToken;

    let settle;
    let settled = false;
    const terminal = new Promise((resolve) => {
      settle = resolve;
    });
    let onTerminal = () => {};
    const handleStatus = (message) => {
      const status = normalizeTtsPlaybackEvent(message);
      if (ownCall !== call) {
        if (status.generationToken === generationToken && TERMINAL_STATUSES.has(status.status)) {
          settled = true;
          settle(status);
        }
        return;
      }
      try {
        bus.publish(status);
      } catch (error) {
        say(`status publish refused key=${key} error=${messageOf(error)}`);
        return;
      }
      if (status.generationToken !== generationToken) return;
      if (typeof status.status === 'string') entry.status = status.status;
      if (TERMINAL_STATUSES.has(status.status) && !settled) {
        settled = true;
        onTerminal(status);
        settle(status);
      }
    };

    const issued = await inSendOrder(async () => {
      const settings = (await loadSettings()) ?? DEFAULT_LOCAL_SETTINGS;
      if (ownCall !== call) return null;
      const voiceProfile = buildVoiceProfile(settings, route, targetLanguage);
      const channel = channelFactory(handleStatus);
      const request = buildSpeechRequest(
        event,
        generationToken,
        targetLanguage,
        voiceProfile,
        route,
      );
      let answer;
      try {
        answer = Promise.resolve(invoke(profile.command, { request, onEvent: channel }));
      } catch (error) {
        answer = Promise.reject(error);
      }
      return { voiceProfile, answer };
    });
    if (!issued) {
      say(`dropped reason=call_ended key=${key}`);
      return null;
    }
    let answer;
    try {
      answer = await issued.answer;
    } catch (error) {
      seenKeys.delete(key);
      entry.status = 'failed';
      forgetEntry(entry);
      say(`request failed key=${key} error=${messageOf(error)}`);
      if (ownCall === call) await publishFailedStatus(event, generationToken, issued.voiceProfile);
      throw error;
    }
    onTerminal = (status) => {
      if (status.status === 'failed' || status.status === 'cancelled') forgetEntry(entry);
    };
    // A status may have settled the speech while the command's answer was on its way.
    if (settled) onTerminal(await terminal);
    const sessionId = typeof answer === 'string' && answer !== '' ? answer : 'unknown';
    say(`requested key=${key} session=${sessionId}`);
    return terminal;
  }

  function clearTimer() {
    if (pendingTimer !== null) clearTimeout(pendingTimer);
    pendingTimer = null;
  }

  function flush(reason) {
    if (!pending) return Promise.resolve();
    clearTimer();
    const dispatch = pending;
    pending = null;
    say(`coalesced_flush reason=${reason} key=${trimmedText(dispatch.event.utteranceKey)}`);
    return startLiveTts(dispatch.event).then(dispatch.resolve, dispatch.reject);
  }

  function armTimer() {
    clearTimer();
    pendingTimer = setTimeout(() => {
      pendingTimer = null;
      const running = flush('timer');
      timerFlush = running;
      running.finally(() => {
        if (timerFlush === running) timerFlush = null;
      });
    }, coalesceMs);
  }

  function startFromTranslationEvent(event) {
    assertTranslationEvent(event);
    if (routeOf(event.route) !== route) return Promise.resolve(null);

    if (pending) {
      if (shouldCoalesceStableTranslation(pending.event, event)) {
        pending.event = preferCoalescedStableTranslation(pending.event, event);
        say(`coalesced_merge key=${trimmedText(pending.event.utteranceKey)}`);
        armTimer();
        return pending.promise;
      }
      flush('next_translation');
    }

    for (let index = recent.length - 1; index >= 0; index -= 1) {
      const entry = recent[index];
      if (entry.route !== route || !REPEAT_CANDIDATE_STATUSES.has(entry.status)) continue;
      if (shouldDropSemanticTtsDuplicate(entry.event, event)) {
        const utteranceKey = trimmedText(event.utteranceKey);
        say(
          `skipped reason=semantic_duplicate key=${utteranceKey} ` +
            `matched=${trimmedText(entry.event.utteranceKey)}`,
        );
        return Promise.resolve({ status: 'duplicate_semantic_tts', utteranceKey });
      }
    }

    const dispatch = { event };
    dispatch.promise = new Promise((resolve, reject) => {
      dispatch.resolve = resolve;
      dispatch.reject = reject;
    });
    pending = dispatch;
    armTimer();
    say(`coalesced_buffer key=${trimmedText(event.utteranceKey)}`);
    return dispatch.promise;
  }

  function track(promise) {
    unsettled.add(promise);
    const forget = () => unsettled.delete(promise);
    promise.then(forget, forget);
  }

  function attach() {
    const wanted = requestedTypes.length > 0 ? requestedTypes : ['stable.translation'];
    const types = [...new Set(wanted)].filter((type) => TRANSLATION_EVENT_TYPES.includes(type));
    const detachers = [];
    for (const type of types) {
      try {
        detachers.push(bus.subscribe(type, (event) => track(startFromTranslationEvent(event))));
      } catch (error) {
        if (!messageOf(error).startsWith('EVENT_TYPE_UNSUPPORTED:')) {
          for (const detach of detachers) detach();
          throw error;
        }
        say(`skipped unsupported event type=${type}`);
      }
    }
    return () => {
      for (const detach of detachers.splice(0)) detach();
    };
  }

  function clearCall(reason = 'call') {
    call += 1;
    clearTimer();
    const dropped = pending;
    pending = null;
    if (dropped) {
      say(`dropped reason=${reason} key=${trimmedText(dropped.event.utteranceKey)}`);
      dropped.resolve(null);
    }
    seenKeys.clear();
    recent.length = 0;
  }

  async function waitForIdle() {
    if (timerFlush) await timerFlush;
    if (pending) await flush('idle');
    if (timerFlush) await timerFlush;
    await Promise.allSettled([...unsettled]);
  }

  return {
    route,
    attach,
    clearCall,
    startFromTranslationEvent,
    startFromStableTranslation: startFromTranslationEvent,
    waitForIdle,
  };
}
