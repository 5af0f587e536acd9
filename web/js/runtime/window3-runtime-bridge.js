// Wires one utterance committer and one translation runtime to the page bus for a route host:
// recognition results go to the committer, every committed sentence becomes a translation task of
// its own, audio activity keeps a held sentence waiting, and a per-route timer asks the committer
// for the newest unfinished utterance once the speaker has paused. `clearCall` empties all of it
// at a call's start and stop, so no call's sentences meet another's.

import { normalizeText } from './stable-source-text.js';
import { ArkTranslationRuntime, messageOf } from './stable-translation-runtime.js';
import { UtteranceCommitter } from './utterance-committer.js';

export const DOWNLINK_AUDIO_ACTIVITY_DEFER_GRACE_MS = 240;
const DEFAULT_PSEUDO_FINAL_SILENCE_MIN_MS = 700;
const DEFAULT_PSEUDO_FINAL_SILENCE_MAX_MS = 1100;

const isRoute = (route) => route === 'downlink' || route === 'uplink';
const isNumber = (value) => typeof value === 'number' && !Number.isNaN(value);
const numberOrZero = (value) => (isNumber(value) ? value : 0);

function textSignature(event) {
  const utterances = Array.isArray(event?.utterances) ? event.utterances : [];
  if (utterances.length === 0) return normalizeText(event?.resultText);
  return utterances
    .map((utterance) => normalizeText(utterance?.text))
    .filter(Boolean)
    .join('|');
}

function diagnosticKey(route, event) {
  const first = Array.isArray(event?.utterances) ? event.utterances[0] : undefined;
  if (!first) return `${route}:asr:${numberOrZero(event?.receivedAt)}`;
  return `${route}:${numberOrZero(first.start_time)}:${numberOrZero(first.end_time)}`;
}

const hasPseudoFinalCandidate = (event) =>
  Array.isArray(event?.utterances) &&
  event.utterances.some((utterance) => !utterance?.definite && normalizeText(utterance?.text));

export function createWindow3RuntimeBridge(options = {}) {
  const {
    bus,
    invoke,
    targetLanguage,
    stableSourceFlushMs,
    stableMs,
    pseudoFinalSilenceMinMs,
    pseudoFinalSilenceMaxMs,
    enablePseudoFinalScheduler = true,
    onTranslationFailed,
  } = options;
  const log = typeof options.log === 'function' ? options.log : () => {};
  const now = typeof options.now === 'function' ? options.now : () => Date.now();
  const silenceMin = isNumber(pseudoFinalSilenceMinMs)
    ? pseudoFinalSilenceMinMs
    : DEFAULT_PSEUDO_FINAL_SILENCE_MIN_MS;
  const silenceMax = isNumber(pseudoFinalSilenceMaxMs)
    ? pseudoFinalSilenceMaxMs
    : DEFAULT_PSEUDO_FINAL_SILENCE_MAX_MS;

  const arkRuntime = new ArkTranslationRuntime({
    bus,
    invoke,
    targetLanguage,
    stableSourceFlushMs,
    log,
    onTranslationFailed,
  });
  const committer = new UtteranceCommitter({
    bus,
    log,
    now,
    stableMs,
    pseudoFinalSilenceMinMs,
    pseudoFinalSilenceMaxMs,
  });

  const pendingTasks = new Set();
  const startedRoutes = new Set();
  const stableSourceCountByRoute = new Map();
  const lastAsrResultByRoute = new Map();
  const lastAsrResultAtByRoute = new Map();
  const lastAsrTextSignatureByRoute = new Map();
  const lastAsrTextChangedAtByRoute = new Map();
  const lastAudioSentAtByRoute = new Map();
  const pseudoFinalTimers = new Map();
  let subscriptions = null;

  const stableSourceCount = (route) => stableSourceCountByRoute.get(route) ?? 0;
  const logStableSourceFailure = (key, route, error) =>
    log(`[window3-runtime-host] stable_source_failed key=${key} route=${route} error=${error}`);

  function announce(route) {
    if (!route || startedRoutes.has(route)) return;
    startedRoutes.add(route);
    log(`[window3-runtime-host] started route=${route}`);
  }

  async function waitForPendingTasks() {
    while (pendingTasks.size > 0) await Promise.all([...pendingTasks]);
  }

  function onStableSource(event) {
    const route = normalizeText(event.route);
    const key = normalizeText(event.utteranceKey);
    log(
      `[stable-source] emit route=${route} key=${key} sourceOrigin=${normalizeText(event.sourceOrigin)} start=${numberOrZero(event.startTime)} end=${numberOrZero(event.endTime)} text=${normalizeText(event.sourceText)}`,
    );
    stableSourceCountByRoute.set(route, stableSourceCount(route) + 1);
    const task = arkRuntime.consumeStableSource(event).catch((error) => {
      logStableSourceFailure(key, route, messageOf(error));
      return { status: 'stable_source_failed', utteranceKey: key, arkMetrics: arkRuntime.getMetrics() };
    });
    pendingTasks.add(task);
    task.finally(() => pendingTasks.delete(task));
  }
  let stableSourceSubscription = bus.subscribe('stable.source', onStableSource);

  function stopPseudoFinalTimer(route) {
    const timer = pseudoFinalTimers.get(route);
    if (timer !== undefined) clearTimeout(timer);
    pseudoFinalTimers.delete(route);
  }

  function stopAllPseudoFinalTimers() {
    for (const route of [...pseudoFinalTimers.keys()]) stopPseudoFinalTimer(route);
  }

  function schedulePseudoFinal(route, delay) {
    if (!enablePseudoFinalScheduler || !isRoute(route)) return;
    stopPseudoFinalTimer(route);
    const wait = [delay, pseudoFinalSilenceMaxMs, pseudoFinalSilenceMinMs].find(isNumber) ?? 1100;
    pseudoFinalTimers.set(
      route,
      setTimeout(() => firePseudoFinal(route), Math.max(0, wait)),
    );
  }

  function firePseudoFinal(route) {
    pseudoFinalTimers.delete(route);
    const countBefore = stableSourceCount(route);
    const t = now();
    const lastActivity =
      route === 'downlink'
        ? (lastAsrTextChangedAtByRoute.get(route) ?? lastAsrResultAtByRoute.get(route) ?? t)
        : (lastAudioSentAtByRoute.get(route) ?? lastAsrResultAtByRoute.get(route) ?? t);
    const silence = Math.max(0, t - lastActivity);
    if (silence < silenceMin) {
      schedulePseudoFinal(route, silenceMin - silence);
      return;
    }
    let committed;
    try {
      committed = committer.flushPseudoFinal({ route, silenceMs: Math.min(silence, silenceMax), now: t });
    } catch (error) {
      log(`[window3-runtime-host] pseudo_final_failed route=${route} error=${messageOf(error)}`);
      return;
    }
    if (route === 'uplink' && !committed && stableSourceCount(route) === countBefore) {
      logStableSourceFailure(
        diagnosticKey(route, lastAsrResultByRoute.get(route)),
        route,
        'pseudo_final_not_committed',
      );
    }
  }

  async function consumeAsrResult(event) {
    const route = normalizeText(event?.route);
    announce(route);
    const countBefore = stableSourceCount(route);
    const t = now();
    committer.consumeAsrResult(event);

    lastAsrResultAtByRoute.set(route, t);
    const signature = textSignature(event);
    let textChanged = false;
    if (route && signature && lastAsrTextSignatureByRoute.get(route) !== signature) {
      lastAsrTextSignatureByRoute.set(route, signature);
      lastAsrTextChangedAtByRoute.set(route, t);
      textChanged = true;
    }
    if (!lastAudioSentAtByRoute.has(route)) lastAudioSentAtByRoute.set(route, t);
    lastAsrResultByRoute.set(route, event);

    const candidate = hasPseudoFinalCandidate(event);
    if (candidate) {
      if (textChanged || !pseudoFinalTimers.has(route)) schedulePseudoFinal(route);
    } else {
      stopPseudoFinalTimer(route);
    }
    await waitForPendingTasks();
    if (
      route === 'uplink' &&
      (!candidate || !enablePseudoFinalScheduler) &&
      stableSourceCount(route) === countBefore
    ) {
      logStableSourceFailure(diagnosticKey(route, event), route, 'no_stable_source_emitted');
    }
  }

  function consumeAsrAudioSent(event) {
    if (!event || !isRoute(event.route)) return;
    const route = event.route;
    const at = isNumber(event.receivedAt) ? event.receivedAt : now();
    lastAudioSentAtByRoute.set(route, at);
    const changedAt = lastAsrTextChangedAtByRoute.get(route);
    const defers =
      route === 'uplink' ||
      (changedAt !== undefined && at - changedAt <= DOWNLINK_AUDIO_ACTIVITY_DEFER_GRACE_MS);
    if (defers) arkRuntime.deferPendingStableSource(route, 'asr_audio_sent');
    if (
      hasPseudoFinalCandidate(lastAsrResultByRoute.get(route)) &&
      (defers || !pseudoFinalTimers.has(route))
    ) {
      schedulePseudoFinal(route);
    }
  }

  function clearCall(reason = 'call') {
    stopAllPseudoFinalTimers();
    for (const perRoute of [
      startedRoutes,
      stableSourceCountByRoute,
      lastAsrResultByRoute,
      lastAsrResultAtByRoute,
      lastAsrTextSignatureByRoute,
      lastAsrTextChangedAtByRoute,
      lastAudioSentAtByRoute,
    ]) {
      perRoute.clear();
    }
    committer.reset();
    arkRuntime.clearCall(reason);
  }

  function unmount() {
    if (subscriptions) for (const unsubscribe of subscriptions) unsubscribe();
    subscriptions = null;
    stopAllPseudoFinalTimers();
  }

  function mount() {
    if (!subscriptions) {
      subscriptions = [
        bus.subscribe('asr.result', (event) => {
          const route = normalizeText(event.route);
          announce(route);
          // Started without waiting; a failure is logged so that none goes unseen.
          consumeAsrResult(event).catch((error) =>
            log(`[window3-runtime-host] asr_result_failed route=${route} error=${messageOf(error)}`),
          );
        }),
        bus.subscribe('asr.audio_sent', consumeAsrAudioSent),
      ];
    }
    return unmount;
  }

  return {
    committer,
    arkRuntime,
    consumeAsrResult,
    consumeAsrAudioSent,
    mount,
    unmount,
    clearCall,
    isMounted: () => subscriptions !== null,
    async flushPseudoFinal(flushOptions = {}) {
      stopPseudoFinalTimer(flushOptions.route);
      const committed = committer.flushPseudoFinal(flushOptions);
      await waitForPendingTasks();
      return committed;
    },
    async whenIdle() {
      await waitForPendingTasks();
      await arkRuntime.whenIdle();
      await waitForPendingTasks();
    },
    async flushPendingStableSource(reason) {
      const result = await arkRuntime.flushPendingStableSource(reason);
      await waitForPendingTasks();
      return result;
    },
    getMetrics() {
      const metrics = arkRuntime.getMetrics();
      return {
        ark_incomplete_source_request_count: metrics.ark_incomplete_source_request_count,
        stable_translation_p80: metrics.stable_translation_p80,
        duplicate_source_commit_count:
          committer.getMetrics().duplicate_source_commit_count +
          metrics.duplicate_source_commit_count,
      };
    },
    dispose() {
      unmount();
      stableSourceSubscription?.();
      stableSourceSubscription = null;
      stopAllPseudoFinalTimers();
      arkRuntime
        .flushPendingStableSource('dispose')
        .catch((error) => log(`[ark-translation] dispose flush failed: ${messageOf(error)}`));
      committer.reset();
    },
  };
}
