// A translation runtime on a real page bus with a command stand-in whose answers the test gives
// one by one, and helpers to let pending promise work run while timers are mocked.

import { createEventBus } from '../../../web/js/runtime/event-bus.js';
import { ArkTranslationRuntime } from '../../../web/js/runtime/ark-translation-runtime.js';

// Lets every queued promise reaction run (setImmediate stays real under mocked setTimeout).
export const settle = () => new Promise((resolve) => setImmediate(resolve));

export function stableSource(fields) {
  return {
    type: 'stable.source',
    route: 'downlink',
    sourceOrigin: 'utterance_definite',
    startTime: 1000,
    endTime: 2000,
    utteranceKey: 'k',
    reason: 'utterance_definite_promoted',
    ...fields,
  };
}

// Every command call waits until the test answers or fails it.
export function commandStandIn() {
  const calls = [];
  const invoke = (name, args) =>
    new Promise((resolve, reject) => calls.push({ name, request: args.request, resolve, reject }));
  const callFor = (text) => calls.find((call) => call.request.sourceText === text);
  return { calls, invoke, callFor };
}

export function runtimeFixture(options = {}) {
  const bus = options.bus ?? createEventBus();
  const service = commandStandIn();
  const lines = [];
  const published = [];
  bus.subscribe('stable.translation', (event) => published.push(event));
  const runtime = new ArkTranslationRuntime({
    bus,
    invoke: service.invoke,
    targetLanguage: 'zh-CN',
    stableSourceFlushMs: 280,
    log: (line) => lines.push(line),
    ...options,
  });
  return { bus, runtime, service, lines, published };
}
