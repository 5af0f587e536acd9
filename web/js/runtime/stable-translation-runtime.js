// Turns committed source sentences ("stable.source") into translations ("stable.translation"):
// repeats of what was translated or is in flight are dropped, a prefix already translated is cut
// off, short or unfinished sentences wait a moment in a one-place buffer to merge with what
// follows, each surviving sentence costs one command call, and a newer, fuller sentence supersedes
// a request still in flight (its reply is dropped). Translations of a route are published in the
// order their requests were sent, whatever order the answers come in, so speech follows the order
// it was said. A new call clears everything, and answers to the calls before it are dropped. Runs
// on the page's one thread; operations interleave only where they wait for a flush or a command.

import { ARK_HOST_COMMAND, buildArkTranslationRequest } from './ark-request.js';
import { assertBusEvent } from './event-bus.js';
import {
  areStableSourcesLineageRelated,
  clampStableSourceFlushMs,
  isStableSourceCoveredByCommitted,
  mergeStableSources,
  rebaseBufferedPendingStableSource,
  resolveStableSourceFlushMs,
  shouldBufferStableSource,
  shouldMergeStableSources,
  shouldRebaseBufferedPendingStableSource,
  shouldSupersedeInFlightStableSource,
  splitCommittedHistorySegments,
  trimCommittedPrefixFromStableSource,
} from './stable-source-rules.js';
import { isUnsafeIncompleteTail, normalizeText, percentile } from './stable-source-text.js';
import { pushRecent, rememberRecent } from './recent-window.js';

export const MAX_COMMITTED_STABLE_SOURCE_HISTORY = 24;
// Keys and times of the recent sentences only: enough to catch a repeat or to give a percentile,
// and the cost of a sentence stays the same however long the page has been open.
export const MAX_SEEN_UTTERANCE_KEYS = 256;
export const MAX_TRANSLATION_DURATIONS = 200;

export const messageOf = (error) => (error instanceof Error ? error.message : String(error));

const unique = (keys) => [...new Set(keys.map(normalizeText).filter(Boolean))];

function stableSourceFromRequest(event, request) {
  return {
    type: 'stable.source',
    route: request.route,
    sourceText: request.sourceText,
    sourceOrigin: request.sourceOrigin,
    startTime: request.startTime,
    endTime: request.endTime,
    utteranceKey: request.utteranceKey,
    reason: normalizeText(event.reason),
  };
}

export class ArkTranslationRuntime {
  constructor({ bus, invoke, targetLanguage, stableSourceFlushMs, log, onTranslationFailed } = {}) {
    if (!bus || typeof bus.publish !== 'function') {
      throw new Error('ArkTranslationRuntime requires an event bus');
    }
    if (typeof invoke !== 'function') {
      throw new Error('ArkTranslationRuntime requires an invoke function');
    }
    this.bus = bus;
    this.invoke = invoke;
    this.targetLanguage = normalizeText(targetLanguage);
    this.stableSourceFlushMs = clampStableSourceFlushMs(stableSourceFlushMs);
    this.log = typeof log === 'function' ? log : () => {};
    this.onTranslationFailed =
      typeof onTranslationFailed === 'function' ? onTranslationFailed : null;
    this.pendingTimer = null;
    // Every timer-started flush still running: two may overlap when a source is held again while
    // the previous one is being translated, and waiting for idle must see both.
    this.timerFlushes = new Set();
    this.call = 0;
    this.#clear();
  }

  // Starts a new call: nothing of the calls before it is compared with, held, or published. The
  // same greeting said in two calls is a new sentence in each, since recognition times start at 0
  // in every session.
  clearCall(reason = 'call') {
    const held = this.pendingStableSource;
    this.#stopTimer();
    for (const entries of this.inFlightStableSourcesByRoute.values()) {
      for (const entry of entries) entry.turn.release();
    }
    this.call += 1;
    this.#clear();
    if (held) {
      this.log(`[ark-translation] dropped reason=${reason} key=${held.event.utteranceKey}`);
    }
  }

  #clear() {
    this.seenUtteranceKeys = new Set();
    this.translationDurationsMs = [];
    this.pendingStableSource = null;
    this.inFlightStableSourcesByRoute = new Map();
    this.committedStableSourcesByRoute = new Map();
    // Per route, the promise that the translation requested last has been published or let go.
    this.publishTurnByRoute = new Map();
    this.metrics = { ark_incomplete_source_request_count: 0, duplicate_source_commit_count: 0 };
  }

  getMetrics() {
    return {
      ark_incomplete_source_request_count: this.metrics.ark_incomplete_source_request_count,
      duplicate_source_commit_count: this.metrics.duplicate_source_commit_count,
      stable_translation_p80: percentile(this.translationDurationsMs, 0.8),
    };
  }

  async consumeAsrResult(event) {
    this.#checkBusEvent(event);
    throw new Error('Ark consumes only stable.source');
  }

  async consumeStableSource(event) {
    this.#checkBusEvent(event);
    if (event.type !== 'stable.source') throw new Error('Ark consumes only stable.source');
    const call = this.call;
    let source = null;
    for (;;) {
      if (this.call !== call) return this.#callEnded(event.utteranceKey);
      const duplicate = this.#keyDuplicate(event.utteranceKey);
      if (duplicate) return duplicate;
      source ??= stableSourceFromRequest(event, this.#buildRequest(event));
      const rebased = this.#committedRebase(source);
      if (rebased.duplicateOf) return this.#semanticDuplicate(rebased.source, rebased.duplicateOf);
      source = rebased.source;

      const held = this.pendingStableSource;
      if (!held) break;
      if (shouldMergeStableSources(held.event, source)) {
        return this.#replacePending(held, source, mergeStableSources(held.event, source), 'merged_buffered');
      }
      if (shouldRebaseBufferedPendingStableSource(held.event, source)) {
        const rebase = rebaseBufferedPendingStableSource(held.event, source);
        return this.#replacePending(held, source, rebase, 'resegmented_buffered');
      }
      // The held sentence goes first. Its failure is its own: this sentence still goes on. While
      // it was translated, other sentences may have been held or translated, so everything above
      // is looked at again as it is now: a sentence held meanwhile is never overwritten.
      try {
        await this.flushPendingStableSource('next_stable_source');
      } catch (error) {
        this.#countIncomplete();
        this.log(`[ark-translation] pending flush failed: ${messageOf(error)}`);
      }
    }

    const inFlight = this.#inFlightRebase(source);
    if (inFlight.duplicateOf) return this.#semanticDuplicate(source, inFlight.duplicateOf);
    if (shouldBufferStableSource(source)) {
      for (const entry of inFlight.toSupersede) this.#markSuperseded(entry, source);
      this.#hold(source, [source.utteranceKey]);
      this.log(
        `[ark-translation] buffered route=${source.route} origin=${source.sourceOrigin} key=${source.utteranceKey}`,
      );
      return this.#status('buffered_stable_source', source.utteranceKey);
    }
    return this.#translate(source, [source.utteranceKey]);
  }

  async flushPendingStableSource(reason = 'manual') {
    const held = this.pendingStableSource;
    if (!held) return this.#status('no_pending_stable_source');
    this.#stopTimer();
    this.pendingStableSource = null;
    const { event, sourceKeys } = held;
    if (isUnsafeIncompleteTail(event.sourceText)) {
      this.#countIncomplete();
      this.log(`[ark-translation] dropped reason=unsafe_incomplete_tail key=${event.utteranceKey}`);
      return this.#status('dropped_incomplete_stable_source', event.utteranceKey);
    }
    this.log(`[ark-translation] flush_pending reason=${reason} key=${event.utteranceKey}`);
    return this.#translate(event, sourceKeys);
  }

  deferPendingStableSource(route, reason = 'activity') {
    const held = this.pendingStableSource;
    if (!held || held.event.route !== normalizeText(route)) return false;
    this.log(
      `[ark-translation] buffered_stable_source_deferred route=${held.event.route} reason=${reason} key=${held.event.utteranceKey}`,
    );
    this.#hold(held.event, held.sourceKeys);
    return true;
  }

  async whenIdle() {
    await this.#settleTimerFlushes();
    if (this.pendingStableSource) await this.flushPendingStableSource('idle');
    await this.#settleTimerFlushes();
  }

  // -------------------------------------------------------------------------------------------

  #checkBusEvent(event) {
    try {
      assertBusEvent(event);
    } catch (error) {
      this.#countIncomplete();
      throw error;
    }
  }

  #buildRequest(source) {
    try {
      return buildArkTranslationRequest({
        route: source.route,
        sourceText: source.sourceText,
        sourceOrigin: source.sourceOrigin,
        startTime: source.startTime,
        endTime: source.endTime,
        utteranceKey: source.utteranceKey,
        targetLanguage: this.targetLanguage,
      });
    } catch (error) {
      this.#countIncomplete();
      throw error;
    }
  }

  #callEnded(utteranceKey) {
    this.log(`[ark-translation] dropped reason=call_ended key=${normalizeText(utteranceKey)}`);
    return this.#status('dropped_call_ended', utteranceKey);
  }

  // A request's place in its route's order. Its translation waits for `previous`; `release` lets
  // the next one go, and is called however the request ends.
  #takePublishTurn(route) {
    const previous = this.publishTurnByRoute.get(route) ?? Promise.resolve();
    let release;
    const own = new Promise((resolve) => {
      release = resolve;
    });
    this.publishTurnByRoute.set(
      route,
      Promise.all([previous, own]).then(() => undefined),
    );
    return { previous, release };
  }

  #status(status, utteranceKey) {
    const result = { status };
    if (utteranceKey !== undefined) result.utteranceKey = normalizeText(utteranceKey);
    result.arkMetrics = this.getMetrics();
    return result;
  }

  #countIncomplete() {
    this.metrics.ark_incomplete_source_request_count += 1;
  }

  #isKnownKey(key) {
    if (this.seenUtteranceKeys.has(key)) return true;
    if (this.pendingStableSource?.sourceKeys.includes(key)) return true;
    for (const entries of this.inFlightStableSourcesByRoute.values()) {
      for (const entry of entries) {
        if (entry.supersededBy) continue;
        if (normalizeText(entry.event.utteranceKey) === key || entry.sourceKeys.includes(key)) {
          return true;
        }
      }
    }
    return false;
  }

  #keyDuplicate(utteranceKey) {
    const key = normalizeText(utteranceKey);
    if (!this.#isKnownKey(key)) return null;
    this.metrics.duplicate_source_commit_count += 1;
    this.log(`[ark-translation] skipped reason=duplicate_source_commit key=${key}`);
    return this.#status('duplicate_source_commit', key);
  }

  #semanticDuplicate(source, matched) {
    this.metrics.duplicate_source_commit_count += 1;
    this.log(
      `[ark-translation] skipped reason=duplicate_semantic_source key=${source.utteranceKey} matched=${matched.utteranceKey}`,
    );
    return this.#status('duplicate_source_commit', source.utteranceKey);
  }

  #inFlightRebase(source) {
    const toSupersede = [];
    for (const entry of this.inFlightStableSourcesByRoute.get(source.route) ?? []) {
      if (entry.supersededBy || !areStableSourcesLineageRelated(entry.event, source)) continue;
      if (isStableSourceCoveredByCommitted(entry.event, source)) {
        return { duplicateOf: entry.event, toSupersede: [] };
      }
      if (shouldSupersedeInFlightStableSource(entry.event, source)) toSupersede.push(entry);
    }
    return { duplicateOf: null, toSupersede };
  }

  #committedRebase(source) {
    let current = source;
    for (const segment of this.committedStableSourcesByRoute.get(source.route) ?? []) {
      if (!areStableSourcesLineageRelated(segment, current)) continue;
      if (isStableSourceCoveredByCommitted(segment, current)) {
        return { source: current, duplicateOf: segment };
      }
      current = trimCommittedPrefixFromStableSource(segment, current) ?? current;
    }
    return { source: current, duplicateOf: null };
  }

  #replacePending(held, source, replacement, line) {
    this.#stopTimer();
    const keys = unique([...held.sourceKeys, source.utteranceKey]);
    this.pendingStableSource = null;
    if (shouldBufferStableSource(replacement)) {
      this.#hold(replacement, keys);
      this.log(
        `[ark-translation] ${line} route=${replacement.route} origin=${replacement.sourceOrigin} key=${replacement.utteranceKey}`,
      );
      return this.#status('buffered_stable_source', replacement.utteranceKey);
    }
    return this.#translate(replacement, keys);
  }

  #stopTimer() {
    if (this.pendingTimer !== null) clearTimeout(this.pendingTimer);
    this.pendingTimer = null;
  }

  #hold(source, keys) {
    this.#stopTimer();
    this.pendingStableSource = { event: source, sourceKeys: unique(keys) };
    const delay = resolveStableSourceFlushMs(source, this.stableSourceFlushMs);
    this.pendingTimer = setTimeout(() => this.#flushOnTimer(), delay);
  }

  #flushOnTimer() {
    this.pendingTimer = null;
    const flush = this.flushPendingStableSource('timer').catch((error) => {
      this.#countIncomplete();
      this.log(`[ark-translation] pending flush failed: ${messageOf(error)}`);
    });
    const tracked = flush.finally(() => this.timerFlushes.delete(tracked));
    this.timerFlushes.add(tracked);
  }

  async #settleTimerFlushes() {
    while (this.timerFlushes.size > 0) await Promise.all([...this.timerFlushes]);
  }

  #markSuperseded(entry, by) {
    if (entry.supersededBy) return;
    entry.supersededBy = normalizeText(by.utteranceKey);
    // Its reply will be dropped, so the sentences after it need not wait for it.
    entry.turn.release();
    this.log(
      `[ark-translation] in_flight_superseded route=${entry.event.route} key=${entry.event.utteranceKey} superseded_by=${entry.supersededBy}`,
    );
  }

  #removeInFlight(entry) {
    const entries = this.inFlightStableSourcesByRoute.get(entry.event.route);
    if (!entries) return;
    const index = entries.indexOf(entry);
    if (index >= 0) entries.splice(index, 1);
    if (entries.length === 0) this.inFlightStableSourcesByRoute.delete(entry.event.route);
  }

  #remember(source, request, entry, startedAt) {
    for (const key of [request.utteranceKey, ...entry.sourceKeys]) {
      rememberRecent(this.seenUtteranceKeys, key, MAX_SEEN_UTTERANCE_KEYS);
    }
    const history = this.committedStableSourcesByRoute.get(source.route) ?? [];
    history.push(...splitCommittedHistorySegments(source));
    history.splice(0, Math.max(0, history.length - MAX_COMMITTED_STABLE_SOURCE_HISTORY));
    this.committedStableSourcesByRoute.set(source.route, history);
    pushRecent(
      this.translationDurationsMs,
      Math.max(0, Date.now() - startedAt),
      MAX_TRANSLATION_DURATIONS,
    );
  }

  #reportFailure(request, error) {
    if (!this.onTranslationFailed) return;
    try {
      this.onTranslationFailed({ route: request.route, utteranceKey: request.utteranceKey, error });
    } catch (listenerError) {
      this.log(`[ark-translation] failure report failed: ${messageOf(listenerError)}`);
    }
  }

  async #translate(source, keys) {
    const duplicate = this.#keyDuplicate(source.utteranceKey);
    if (duplicate) return duplicate;
    const inFlight = this.#inFlightRebase(source);
    if (inFlight.duplicateOf) return this.#semanticDuplicate(source, inFlight.duplicateOf);
    const request = this.#buildRequest(source);

    const entry = {
      event: source,
      sourceKeys: unique(keys),
      supersededBy: '',
      turn: this.#takePublishTurn(source.route),
    };
    try {
      return await this.#requestAndPublish(source, request, entry, inFlight);
    } finally {
      entry.turn.release();
    }
  }

  async #requestAndPublish(source, request, entry, inFlight) {
    const call = this.call;
    const routeEntries = this.inFlightStableSourcesByRoute.get(source.route) ?? [];
    routeEntries.push(entry);
    this.inFlightStableSourcesByRoute.set(source.route, routeEntries);
    for (const other of inFlight.toSupersede) this.#markSuperseded(other, source);
    this.log(
      `[ark-translation] request route=${request.route} origin=${request.sourceOrigin} key=${request.utteranceKey}`,
    );
    this.log(
      `[ark-request] accepted from=stable.source route=${request.route} origin=${request.sourceOrigin} key=${request.utteranceKey} start=${request.startTime} end=${request.endTime} text=${request.sourceText}`,
    );

    const startedAt = Date.now();
    let answer;
    let failure = null;
    try {
      answer = await this.invoke(ARK_HOST_COMMAND, { request });
    } catch (error) {
      failure = error;
    } finally {
      this.#removeInFlight(entry);
    }
    if (this.call !== call) return this.#callEnded(request.utteranceKey);
    if (entry.supersededBy) {
      this.log(
        `[ark-translation] dropped reason=superseded_in_flight key=${request.utteranceKey} superseded_by=${entry.supersededBy}`,
      );
      return this.#status('superseded_in_flight', request.utteranceKey);
    }
    // An answer without a translation is a failed translation: nothing is remembered of it and
    // nothing is published, so no empty subtitle or silent speech request follows.
    const translatedText = failure
      ? ''
      : normalizeText(typeof answer === 'string' ? answer : answer?.translatedText);
    if (!translatedText) {
      failure ??= new Error('ARK_TRANSLATION_EMPTY:missing translatedText');
      this.#reportFailure(request, failure);
      throw failure;
    }
    this.#remember(source, request, entry, startedAt);
    // The sentences requested before this one are published first; a failed one lets go when it
    // fails, so it holds the later ones no longer than its own time limit.
    await entry.turn.previous;
    if (this.call !== call) return this.#callEnded(request.utteranceKey);

    const event = {
      type: 'stable.translation',
      route: request.route,
      sourceText: request.sourceText,
      translatedText,
      sourceOrigin: request.sourceOrigin,
      utteranceKey: request.utteranceKey,
      startTime: request.startTime,
      endTime: request.endTime,
      arkMetrics: this.getMetrics(),
    };
    this.log(
      `[stable-translation] emit route=${event.route} key=${event.utteranceKey} sourceOrigin=${event.sourceOrigin} text=${event.sourceText} translatedText=${event.translatedText}`,
    );
    this.bus.publish(event);
    return event;
  }
}
