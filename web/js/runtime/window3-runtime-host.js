// One route's translation host: a runtime bridge with start, stop and dispose. Started hosts
// listen to recognition results and audio activity; a stopped host still translates committed
// sentences that reach the bus, and stopping flushes the sentence it holds. A call's start and
// stop clear it instead: nothing of one call is held over into the next.

import { messageOf } from './stable-translation-runtime.js';
import { createWindow3RuntimeBridge } from './window3-runtime-bridge.js';

export function createWindow3RuntimeHost(options = {}) {
  const { bus, invoke } = options;
  if (!bus || typeof bus.publish !== 'function' || typeof bus.subscribe !== 'function') {
    throw new Error('Window3RuntimeHost requires an event bus');
  }
  if (typeof invoke !== 'function') throw new Error('Window3RuntimeHost requires an invoke function');
  const log = typeof options.log === 'function' ? options.log : () => {};
  const bridge = createWindow3RuntimeBridge({
    ...options,
    targetLanguage: options.targetLanguage ?? 'zh-CN',
    enablePseudoFinalScheduler: true,
  });

  function start() {
    if (bridge.isMounted()) return;
    bridge.mount();
    log('[window3-runtime-host] started');
  }

  function stop() {
    if (!bridge.isMounted()) return;
    bridge.unmount();
    bridge
      .flushPendingStableSource('stop')
      .catch((error) => log(`[window3-runtime-host] stop flush failed: ${messageOf(error)}`));
    log('[window3-runtime-host] stopped');
  }

  return {
    bridge,
    start,
    stop,
    isRunning: () => bridge.isMounted(),
    clearCall: (reason) => bridge.clearCall(reason),
    whenIdle: () => bridge.whenIdle(),
    flushPseudoFinal: (flushOptions) => bridge.flushPseudoFinal(flushOptions),
    getMetrics: () => bridge.getMetrics(),
    dispose() {
      stop();
      bridge.dispose();
    },
  };
}
