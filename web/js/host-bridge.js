// The page's one thin layer over the native host: a wrapper per command, the factory for event
// channels, access to the page event bus, and fixed answers for a page opened without the host
// (preview mode, a plain browser), so the page can still be laid out and exercised there.

import { createEventBus, EVENT_TYPES } from './runtime/event-bus.js';
import {
  DEFAULT_SHARED_SETTINGS,
  loadLocalSettings,
  normalizeSharedSettings,
  saveLocalSettings,
  toSharedSettings,
} from './settings.js';

export const UI_EVENT_TYPES = Object.freeze(
  EVENT_TYPES.filter((type) => type !== 'asr.audio_sent'),
);

const privateBus = createEventBus();

function pageWindow() {
  return typeof window === 'object' && window !== null ? window : null;
}

// Looked up on every call: the host object may be injected or replaced at any time.
export function hasHostCore() {
  return Boolean(pageWindow()?.hostPageApi?.core?.invoke);
}

export async function invokeCommand(name, args = {}) {
  if (!hasHostCore()) throw new Error('HOST_API_UNAVAILABLE');
  return pageWindow().hostPageApi.core.invoke(name, args);
}

export const doubaoAsrStart = (config, onEvent) =>
  invokeCommand('doubao_asr_start', { config, onEvent });
export const doubaoAsrSendAudio = (sessionId, route, pcm, receivedAt) =>
  invokeCommand('doubao_asr_send_audio', { sessionId, route, pcm, receivedAt });
export const doubaoAsrStop = (sessionId) => invokeCommand('doubao_asr_stop', { sessionId });
export const doubaoAst2Start = (config, onEvent) =>
  invokeCommand('doubao_ast2_start', { config, onEvent });
export const doubaoAst2Stop = (sessionId) => invokeCommand('doubao_ast2_stop', { sessionId });
export const doubaoAst2StopAll = () => invokeCommand('doubao_ast2_stop_all', {});
export const arkTranslateStableSource = (request) =>
  invokeCommand('ark_translate_stable_source', { request });
export const doubaoTtsPrepareFormalRequest = (request) =>
  invokeCommand('doubao_tts_prepare_formal_request', { request });
export const doubaoTtsStartDownlinkLive = (request, onEvent) =>
  invokeCommand('doubao_tts_start_downlink_live', { request, onEvent });
export const doubaoTtsStartUplinkLive = (request, onEvent) =>
  invokeCommand('doubao_tts_start_uplink_live', { request, onEvent });
export const playbackBuildTtsStatusEvent = (request) =>
  invokeCommand('playback_build_tts_status_event', { request });
export const playOutputTestTone = (playbackDeviceId, route) =>
  invokeCommand('play_output_test_tone', { playbackDeviceId, route });

export async function loadSharedSettings() {
  if (!hasHostCore()) return normalizeSharedSettings(DEFAULT_SHARED_SETTINGS);
  return normalizeSharedSettings(await invokeCommand('load_settings', {}));
}

// The local record is stored first, with or without the host; a failing "save_settings" then
// leaves it stored and rejects the call.
export async function saveWindow5Settings(sharedSettings, localSettings) {
  await saveLocalSettings(localSettings);
  const settings = toSharedSettings(sharedSettings, localSettings);
  if (!hasHostCore()) return normalizeSharedSettings(settings);
  return normalizeSharedSettings(await invokeCommand('save_settings', { settings }));
}

export function loadWindow5LocalSettings() {
  return loadLocalSettings();
}

function previewDevices() {
  return [
    {
      id: 'preview-mic-001',
      label: 'Preview Microphone',
      category: 'microphone',
      direction: 'input',
      availability: 'preview',
    },
    {
      id: 'preview-customer-001',
      label: 'Preview Virtual Output A',
      category: 'customer-output',
      direction: 'output',
      availability: 'preview',
    },
    {
      id: 'preview-monitor-001',
      label: 'Preview Virtual Output B',
      category: 'monitor',
      direction: 'output',
      availability: 'preview',
    },
  ];
}

export async function listWindowDevices() {
  if (!hasHostCore()) return previewDevices();
  return invokeCommand('list_devices_placeholder', {});
}

const PREVIEW_HOST_COMMANDS = [
  'app_info',
  'read_recent_logs',
  'load_settings',
  'save_settings',
  'list_devices_placeholder',
  'doubao_asr_start',
  'doubao_asr_send_audio',
  'doubao_asr_stop',
  'doubao_ast2_start',
  'doubao_ast2_stop',
  'doubao_ast2_stop_all',
  'ark_translate_stable_source',
  'doubao_tts_prepare_formal_request',
  'doubao_tts_start_downlink_live',
  'doubao_tts_start_uplink_live',
  'playback_build_tts_status_event',
];

export async function readAppInfo() {
  if (!hasHostCore()) {
    return {
      appName: 'kestrel2',
      appVersion: 'preview',
      phase: 'Phase 1.5 / Phase 2 correction gate',
      frontendMode: 'browser-preview',
      sessionLogFile: null,
      hostCommands: [...PREVIEW_HOST_COMMANDS],
    };
  }
  return invokeCommand('app_info', {});
}

export async function exportDiagnosticLogs() {
  if (!hasHostCore()) return 'preview-mode-no-logs';
  return invokeCommand('export_diagnostic_logs', {});
}

export async function readRecentLogs() {
  if (!hasHostCore()) {
    return [
      {
        timestamp: new Date().toISOString(),
        source: 'window1',
        level: 'INFO',
        message: 'Formal UI surface is limited to commands, event subscription, and state rendering.',
      },
    ];
  }
  return invokeCommand('read_recent_logs', {});
}

export function createHostChannel(onMessage) {
  const Channel = pageWindow()?.hostPageApi?.core?.Channel;
  if (!Channel) throw new Error('HOST_CHANNEL_UNAVAILABLE');
  const channel = new Channel();
  if (typeof onMessage === 'function') channel.onmessage = onMessage;
  return channel;
}

// The shared bus that the runtime bootstrap puts on the window, or this module's own one while
// there is none; decided on every call, so callers follow whichever bus exists at the time.
export function getWindow5EventBus() {
  const shared = pageWindow()?.__KESTREL2_EVENT_BUS__;
  return shared && shared.subscribe && shared.publish ? shared : privateBus;
}

export function subscribeWindow5Events(handlers = {}) {
  const bus = getWindow5EventBus();
  return UI_EVENT_TYPES.map((type) =>
    bus.subscribe(type, (event) => {
      const handler = handlers?.[type];
      if (typeof handler === 'function') handler(event);
    }),
  );
}
