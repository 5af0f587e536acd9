// Brings up, once per page window, what runs without the operator touching anything: the one
// shared event bus, the two translation route hosts of the cascade and the two speech bridges.
// index.html evaluates this module before the application module, so the bus is on the window
// before anyone looks for it and the runtime's handlers are subscribed before the page's own.
// Without the host only the bus exists ("bus-only"); a later call with the host present upgrades
// to "formal-live" on the same bus.

import { createEventBus } from './event-bus.js';
import { createFormalTtsBridge, routeOf, TRANSLATION_EVENT_TYPES } from './formal-tts-bridge.js';
import { createWindow3RuntimeHost } from './window3-runtime-host.js';

export { createFormalTtsBridge, TRANSLATION_EVENT_TYPES };

export const RUNTIME_STATE_KEY = '__KESTREL2_FORMAL_RUNTIME__';
export const EVENT_BUS_KEY = '__KESTREL2_EVENT_BUS__';

export const DEFAULT_ROUTE_TARGET_LANGUAGES = Object.freeze({ downlink: 'zh-CN', uplink: 'en-US' });

export const ROUTE_LATENCY_TUNING = Object.freeze({
  downlink: Object.freeze({
    stableSourceFlushMs: 220,
    stableMs: 320,
    pseudoFinalSilenceMinMs: 360,
    pseudoFinalSilenceMaxMs: 600,
  }),
  uplink: Object.freeze({
    stableSourceFlushMs: 140,
    stableMs: 260,
    pseudoFinalSilenceMinMs: 320,
    pseudoFinalSilenceMaxMs: 520,
  }),
});

const ROUTES = ['downlink', 'uplink'];

function isBus(value) {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof value.publish === 'function' &&
    typeof value.subscribe === 'function'
  );
}

function defaultWindow() {
  return typeof window === 'object' && window !== null ? window : null;
}

// A view of the shared bus for one route: publishing passes through, subscribers see only their
// route's events and those that carry no route at all.
export function createRouteScopedBus(bus, route) {
  const wanted = routeOf(route);
  return {
    publish: (event) => bus.publish(event),
    subscribe: (type, handler) =>
      bus.subscribe(type, (event) => {
        if (typeof event !== 'object' || event === null) return undefined;
        if (Object.hasOwn(event, 'route') && routeOf(event.route) !== wanted) return undefined;
        return handler(event);
      }),
  };
}

function hostChannelFactory(windowObject) {
  return (handler) => {
    const Channel = windowObject.hostPageApi?.core?.Channel;
    if (typeof Channel !== 'function') throw new Error('HOST_CHANNEL_UNAVAILABLE');
    const channel = new Channel();
    channel.onmessage = handler;
    return channel;
  };
}

function createRuntimeHost({ routeHosts, bridges, detachers, translationFailures }) {
  const running = () => routeHosts.downlink.isRunning() && routeHosts.uplink.isRunning();
  const start = () => {
    for (const route of ROUTES) routeHosts[route].start();
  };
  const stop = () => {
    for (const route of ROUTES) {
      const detach = detachers[route];
      detachers[route] = null;
      if (detach) detach();
    }
    for (const route of ROUTES) routeHosts[route].stop();
  };
  return {
    routeHosts,
    start,
    stop,
    isRunning: running,
    // A cascade call's start and stop: every route's committer, translation runtime and speech
    // bridge start empty, and what the ended call still had under way is dropped.
    clearCall(reason = 'call') {
      for (const route of ROUTES) {
        routeHosts[route].clearCall(reason);
        bridges[route].clearCall(reason);
      }
    },
    // `listener({ route, utteranceKey, error })` hears every translation that failed; answers a
    // function that stops it hearing.
    onTranslationFailed(listener) {
      translationFailures.add(listener);
      return () => translationFailures.delete(listener);
    },
    whenIdle: () =>
      Promise.all([
        ...ROUTES.map((route) => routeHosts[route].whenIdle()),
        ...ROUTES.map((route) => bridges[route].waitForIdle()),
      ]).then(() => undefined),
    dispose() {
      stop();
      for (const route of ROUTES) routeHosts[route].dispose();
    },
  };
}

// The first call runs at module evaluation, before anyone can hand over a log function, and
// later calls return the runtime it made. The runtime therefore logs through a sink that the
// first call given a log function connects; otherwise the bridges' failure lines would be lost.
const logSinks = new WeakMap();

function runtimeLog(windowObject, log) {
  let sink = logSinks.get(windowObject);
  if (!sink) {
    sink = { target: null, line: (text) => sink.target?.(text) };
    logSinks.set(windowObject, sink);
  }
  if (typeof log === 'function' && sink.target === null) sink.target = log;
  return sink.line;
}

export function ensureFormalRuntimeBootstrap(options = {}) {
  const windowObject = options.windowObject ?? defaultWindow();
  if (!windowObject) return null;
  const log = runtimeLog(windowObject, options.log);
  const stored = windowObject[RUNTIME_STATE_KEY];
  if (stored?.runtimeHost) return stored;
  const previousMode = stored?.mode ?? '';

  let bus;
  if (isBus(stored?.bus)) bus = stored.bus;
  else if (isBus(windowObject[EVENT_BUS_KEY])) bus = windowObject[EVENT_BUS_KEY];
  else bus = createEventBus();
  const views = {
    downlink: createRouteScopedBus(bus, 'downlink'),
    uplink: createRouteScopedBus(bus, 'uplink'),
  };
  windowObject[EVENT_BUS_KEY] = bus;

  const core = windowObject.hostPageApi?.core;
  const hostComplete = typeof core?.invoke === 'function' && typeof core?.Channel === 'function';
  if (typeof options.invoke !== 'function' && !hostComplete) {
    log('[formal-runtime] mode=bus-only reason=host_api_unavailable');
    const state = { bus, mode: 'bus-only', runtimeHost: null, started: false };
    windowObject[RUNTIME_STATE_KEY] = state;
    return state;
  }

  const invoke =
    typeof options.invoke === 'function'
      ? options.invoke
      : (name, args) => windowObject.hostPageApi.core.invoke(name, args);

  const translationFailures = new Set();
  const onTranslationFailed = (failure) => {
    for (const listener of translationFailures) listener(failure);
  };
  const routeHosts = {};
  for (const route of ROUTES) {
    routeHosts[route] = createWindow3RuntimeHost({
      bus: views[route],
      route,
      targetLanguage: DEFAULT_ROUTE_TARGET_LANGUAGES[route],
      invoke,
      log,
      onTranslationFailed,
      ...ROUTE_LATENCY_TUNING[route],
    });
  }
  const channelFactory = hostChannelFactory(windowObject);
  const bridges = {};
  for (const route of ROUTES) {
    bridges[route] = createFormalTtsBridge({
      bus,
      route,
      targetLanguage: DEFAULT_ROUTE_TARGET_LANGUAGES[route],
      translationEventTypes: TRANSLATION_EVENT_TYPES,
      invoke,
      log,
      channelFactory,
    });
  }
  const detachers = {};
  for (const route of ROUTES) detachers[route] = bridges[route].attach();

  const runtimeHost = createRuntimeHost({ routeHosts, bridges, detachers, translationFailures });
  runtimeHost.start();
  const state = { bus, mode: 'formal-live', runtimeHost, started: runtimeHost.isRunning() };
  windowObject[RUNTIME_STATE_KEY] = state;
  log(
    previousMode === 'bus-only'
      ? '[formal-runtime] upgraded mode=formal-live'
      : '[formal-runtime] mode=formal-live',
  );
  return state;
}

// Evaluated as the page's first module: the bus must be on the window before the page looks.
ensureFormalRuntimeBootstrap();
