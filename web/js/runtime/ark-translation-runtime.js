// The translation client of the page: text rules, the command argument, the buffering, merging
// and lineage rules, the stable-source translation runtime and the runtime bridge, gathered under
// one module name. Each part lives in its own file.

export * from './ark-request.js';
export * from './stable-source-text.js';
export * from './stable-source-rules.js';
export { ArkTranslationRuntime, MAX_COMMITTED_STABLE_SOURCE_HISTORY } from './stable-translation-runtime.js';
export { createWindow3RuntimeBridge, DOWNLINK_AUDIO_ACTIVITY_DEFER_GRACE_MS } from './window3-runtime-bridge.js';
