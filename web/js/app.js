// The operator page's application module: the start configurations it hands to the session
// commands, the clean-up of the subtitle texts it shows, and the page itself (state, views, call
// control, session channels, subtitles and history), which comes up when the module is loaded
// into a document.

import {
  doubaoAsrStart,
  doubaoAsrStop,
  doubaoAst2Start,
  doubaoAst2Stop,
  doubaoAst2StopAll,
  getWindow5EventBus,
  hasHostCore,
  listWindowDevices,
  loadSharedSettings,
  loadWindow5LocalSettings,
  playOutputTestTone,
  saveWindow5Settings,
  subscribeWindow5Events,
  UI_EVENT_TYPES,
} from './host-bridge.js';
import {
  AST2_DEFAULT_SPEAKER,
  AST2_LANGUAGE_GROUP_LABELS,
  AST2_RESOURCE_ID,
  ast2EndpointUrl,
  autoAssignDeviceRoutes,
  buildDeviceRouteOptions,
  cloneSettings,
  DEFAULT_SHARED_SETTINGS,
  getAst2LanguageOptionsForField,
  getAudioRouteValidationIssues,
  getCustomerHearDeliveryMode,
  getCustomerLanguageOptionGroups,
  getLanguageDirectionSummary,
  initLocalSettings,
  mergeSharedIntoLocal,
  normalizeSharedSettings,
  OPERATOR_SETTINGS_GROUPS,
  resolveAst2Languages,
  resolveAudioDeviceRoutes,
  sanitizeCrossProductAudioRoutes,
  saveLocalSettings,
  SETTINGS_GROUPS,
  syncResolvedAudioIntoSettings,
  unreadableStoredSecretFields,
  updateLocalField,
  validateAst2LanguageConfig,
} from './settings.js';
import {
  createSlotCleaner,
  normalizePreviewText,
  sanitizeAst2DisplayText,
} from './subtitle-cleaning.js';
import { createCallHistoryView } from './call-history-view.js';
import { humanizeOperatorError } from './user-errors.js';

// ---------------------------------------------------------------------------------------------
// Session start configurations. Pure builders over the effective settings (device routes already
// resolved); every setting is a text and an absent one counts as empty.

function textOf(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  return '';
}

function settingOf(settings, group, key) {
  const values = settings?.[group];
  return typeof values === 'object' && values !== null ? textOf(values[key]) : '';
}

export function normalizeTextSetting(value, fallback) {
  const text = textOf(value).trim();
  return text === '' ? fallback : text;
}

const TRUE_WORDS = new Set(['true', '1', 'yes', 'on']);
const FALSE_WORDS = new Set(['false', '0', 'no', 'off']);

export function normalizeBooleanSetting(value, fallback) {
  const word = textOf(value).trim().toLowerCase();
  if (TRUE_WORDS.has(word)) return true;
  if (FALSE_WORDS.has(word)) return false;
  return fallback;
}

const DECIMAL_NUMBER = /^[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?$/;

// The recognition request leaves a field out when it is sent as null, which is how the service's
// own default (the legacy default here) is asked for.
export function normalizeLegacyAsrNumericSetting(value, legacyDefault) {
  const text = textOf(value).trim();
  if (!DECIMAL_NUMBER.test(text)) return null;
  const number = Number(text);
  if (!Number.isFinite(number) || number <= 0) return null;
  const nearest = Math.floor(number + 0.5);
  return nearest === legacyDefault ? null : nearest;
}

export function normalizeJsonStringSetting(value) {
  const text = textOf(value).trim();
  return text === '' ? null : text;
}

export function buildDownlinkAst2StartConfig(localSettings) {
  const languages = resolveAst2Languages(localSettings?.languages);
  const source = settingOf(localSettings, 'audio', 'customerAudioSource');
  return {
    apiKey: settingOf(localSettings, 'asr', 'apiKey'),
    route: 'downlink',
    sourceLanguage: languages.customerSpeakLanguage,
    targetLanguage: languages.myLanguage,
    inputDeviceId: source,
    loopbackDeviceId: source,
    playbackDeviceId: settingOf(localSettings, 'audio', 'myMonitorDevice'),
    endpoint: ast2EndpointUrl(),
    resourceId: AST2_RESOURCE_ID,
    mode: 's2s',
    speakerId: AST2_DEFAULT_SPEAKER,
    targetAudioFormat: 'pcm',
    targetAudioRate: 24000,
  };
}

// The customer hears speech only in a language the service can speak without a fixed speaker;
// otherwise the operator's side is translated to text and shown as subtitles.
export function buildUplinkAst2StartConfig(localSettings) {
  const languages = resolveAst2Languages(localSettings?.languages);
  const spoken = getCustomerHearDeliveryMode(languages) === 'voice';
  const config = {
    apiKey: settingOf(localSettings, 'asr', 'apiKey'),
    route: 'uplink',
    sourceLanguage: languages.myLanguage,
    targetLanguage: languages.customerLanguage,
    inputDeviceId: settingOf(localSettings, 'audio', 'myMicrophone'),
    loopbackDeviceId: null,
    playbackDeviceId: settingOf(localSettings, 'audio', 'customerOutputChannel'),
    endpoint: ast2EndpointUrl(),
    resourceId: AST2_RESOURCE_ID,
    mode: spoken ? 's2s' : 's2t',
  };
  if (spoken) {
    config.targetAudioFormat = 'pcm';
    config.targetAudioRate = 24000;
  }
  return config;
}

function asrOptions(settings) {
  return {
    sampleRate: 16000,
    channels: 1,
    audioFormat: 'pcm_s16le',
    showUtterances: normalizeBooleanSetting(settingOf(settings, 'asr', 'showUtterances'), true),
    resultType: normalizeTextSetting(settingOf(settings, 'asr', 'resultType'), 'single'),
    endWindowSize: normalizeLegacyAsrNumericSetting(
      settingOf(settings, 'asr', 'endWindowSize'),
      800,
    ),
    forceToSpeechTime: normalizeLegacyAsrNumericSetting(
      settingOf(settings, 'asr', 'forceToSpeechTime'),
      300,
    ),
    enableNonstream: normalizeBooleanSetting(settingOf(settings, 'asr', 'enableNonstream'), true),
    volcanoAsrParameters: normalizeJsonStringSetting(
      settingOf(settings, 'asr', 'volcanoAsrParameters'),
    ),
  };
}

export function buildDownlinkAsrStartConfig(localSettings) {
  return {
    apiKey: settingOf(localSettings, 'asr', 'apiKey'),
    route: 'downlink',
    sourceLanguage: 'en-US',
    inputDeviceId: null,
    loopbackDeviceId: settingOf(localSettings, 'audio', 'customerAudioSource'),
    ...asrOptions(localSettings),
  };
}

export function buildUplinkAsrStartConfig(localSettings) {
  return {
    apiKey: settingOf(localSettings, 'asr', 'apiKey'),
    route: 'uplink',
    sourceLanguage: 'zh-CN',
    inputDeviceId: settingOf(localSettings, 'audio', 'myMicrophone'),
    loopbackDeviceId: null,
    ...asrOptions(localSettings),
  };
}

// ---------------------------------------------------------------------------------------------
// Subtitle text cleaning lives in its own module; the page's tests and callers reach it here too.

export {
  dedupeByRepeatedAnchor,
  dedupeMirroredHalves,
  dedupeRepeatedClauses,
  dedupeRepeatedSentences,
  levenshteinDistance,
  normalizePreviewText,
  normalizeSubtitleCompareKey,
  normalizeSubtitleCompareText,
  pickPreferredSentence,
  sanitizeAst2DisplayText,
  sentenceSimilarityRatio,
  sentenceSimilarityReaches,
  sentencesAreNearDuplicate,
  splitDisplaySentences,
  subtitleTextsMostlyOverlap,
  textsMostlyOverlap,
} from './subtitle-cleaning.js';
// ---------------------------------------------------------------------------------------------
// The operator page: one state record, the two views, the call controls, the session channels
// and the subtitle board. Every text that comes from outside the page (subtitles, device labels,
// error texts) is put into the document as text, never as markup.

const PRODUCT_NAME = '晨帆外贸电话zivud';
const hasDocument = typeof document !== 'undefined';

const ROUTES = Object.freeze({
  downlink: Object.freeze({ channel: 'customer', label: '客户侧通道', controlKey: 'asrControl' }),
  uplink: Object.freeze({ channel: 'operator', label: '我侧通道', controlKey: 'uplinkAsrControl' }),
});
const routeInfo = (route) => (route === 'uplink' ? ROUTES.uplink : ROUTES.downlink);
const channelKeyForRoute = (route) => routeInfo(route).channel;

const TEXT = Object.freeze({
  loading: '正在加载配置...',
  ready: '配置已完成，可以点击「开始实时翻译」。',
  starting: '正在启动通话，请稍候…',
  running: '通话进行中，双方通道已就绪。',
  stopping: '正在停止通话…',
  stopped: '通话已停止。',
  noCall: '当前没有进行中的通话。',
  startFailed: '通话启动失败',
  settingsIncomplete: '请先完成设置：',
  routeFixHint: ' 请点「刷新设备」或到设置页修正后，挂断微信再重进通话。',
  sessionFailedDefault: '连接多次失败，请停止通话后重新开始。',
  sessionErrorDefault: '连接失败',
  noHostCommand: '无法开始通话：当前页面没有桌面程序的命令接口，请在桌面程序中打开本页面。',
  noHostChannel: '无法开始通话：事件 Channel 不可用，请在桌面程序中打开本页面。',
  checkHint: '点击「一键检查」会重新检查语音服务和音频设备。',
  checkRunning: '正在重新读取 API Key 和音频设备…',
  titleIdle: '等待开始',
  titleStarting: '正在启动',
  titleRunning: '通话进行中',
  titleStopping: '正在停止',
});

const API_KEY_LABEL = '豆包 API Key';

const STATUS_META = Object.freeze([
  { key: 'session', label: '通话状态' },
  { key: 'settings', label: '配置状态' },
  { key: 'devices', label: '设备状态' },
]);

const STATUS_PRESENTATION = Object.freeze({
  ready: { text: '正常', className: 'status-active' },
  preview: { text: '观察中', className: 'status-warning' },
  error: { text: '错误', className: 'status-danger' },
});
const IDLE_PRESENTATION = Object.freeze({ text: '等待', className: 'status-idle' });

export function getStatusPresentation(value) {
  return STATUS_PRESENTATION[value] ?? IDLE_PRESENTATION;
}

const LIVE_CHANNEL_PLACEHOLDERS = Object.freeze({
  customer: { preview: '等待客户说话…', translation: '等待翻译结果…', playback: '等待播放状态。' },
  operator: { preview: '等待我说话…', translation: '等待翻译结果…', playback: '等待播放状态。' },
});
const SUBTITLE_ONLY_PLAYBACK_TEXT = '仅字幕模式：翻译显示在上方，不播语音';
const CHANNEL_ROLE = Object.freeze({ customer: '客户', operator: '我方' });
const CHANNEL_NAME = Object.freeze({ customer: '客户通道', operator: '我方通道' });
const TRANSLATION_LABEL = Object.freeze({ customer: '给我', operator: '给客户' });

// Secrets and service addresses never reach the forms; the one key the operator edits does.
const FORMAL_PROVIDER_SECRET_KEYS = new Set(['apiKey', 'accessToken', 'secretKey']);
const FORMAL_PROVIDER_WS_FIELDS = new Set(['asr.endpoint', 'tts.endpoint']);

function createRouteControl() {
  return { sessionId: '', status: 'idle', message: '', channel: null };
}

export function createEmptyLiveChannels() {
  const channel = () => ({
    preview: { text: '', streaming: false, segmentIndex: 0 },
    translation: { text: '', phase: 'idle', segmentIndex: 0 },
    playback: { text: '', status: '' },
  });
  return { customer: channel(), operator: channel() };
}

export function createEmptySessionMessages() {
  return { customer: [], operator: [] };
}

const state = {
  runtimeMode: hasHostCore() ? 'host' : 'browser-preview',
  sharedSettings: null,
  localSettings: null,
  runtimeLocalSettings: null,
  devices: [],
  asrControl: createRouteControl(),
  uplinkAsrControl: createRouteControl(),
  sessionControl: { status: 'idle', message: TEXT.loading },
  liveChannels: createEmptyLiveChannels(),
  sessionMessages: createEmptySessionMessages(),
  inputLevels: { customer: 0, operator: 0 },
  statuses: { session: 'idle', settings: 'idle', devices: 'idle' },
  unsubscribers: [],
  // Why the settings on screen are the defaults rather than the stored ones, when they are.
  settingsLoadError: '',
  // "保存配置" stored the local record only, because the settings file still could not be read.
  settingsSaveRefused: false,
};

let sessionLifecycleInFlight = false;
let ast2SessionFailureStopInFlight = false;

// ---------------------------------------------------------------------------------------------
// Elements: looked up once; an absent element disables only what uses it.

const ELEMENT_IDS = [
  'runtime-mode',
  'language-direction-summary',
  'view-live-button',
  'view-config-button',
  'live-view',
  'start-session-button',
  'stop-session-button',
  'status-title',
  'session-control-message',
  'status-grid',
  'language-fields',
  'go-config-shortcut',
  'customer-input-level',
  'operator-input-level',
  'customer-input-level-text',
  'operator-input-level-text',
  'my-monitor-device-summary',
  'customer-output-device-summary',
  'test-monitor-button',
  'test-customer-output-button',
  'customer-channel-direction',
  'operator-channel-direction',
  'customer-preview-value',
  'customer-translation-value',
  'customer-playback-value',
  'operator-preview-value',
  'operator-translation-value',
  'operator-playback-value',
  'customer-session-history',
  'operator-session-history',
  'clear-conversation-button',
  'config-view',
  'refresh-devices-button',
  'save-button',
  'settings-sections',
  'route-fields',
  'wechat-device-hints',
  'settings-summary',
  'summary-readiness-label',
  'service-check-status',
  'audio-check-status',
  'check-result-message',
  'reload-button',
  'field-template',
  'status-template',
];

const elements = hasDocument
  ? Object.fromEntries(ELEMENT_IDS.map((id) => [id, document.getElementById(id)]))
  : {};
const byId = (id) => elements[id] ?? null;

// Changes the text in place where the node holds one text node: replacing the node would make the
// engine rebuild more of the page than the text, and meters and subtitles change many times a second.
function setText(node, text) {
  if (!node || node.textContent === text) return;
  const only = node.firstChild;
  if (only && only === node.lastChild && only.nodeType === 3 && text !== '') only.data = text;
  else node.textContent = text;
}

// Writing a property even with its current value counts as a change of the element.
function setDisabled(node, disabled) {
  if (node && node.disabled !== disabled) node.disabled = disabled;
}

function makeElement(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function setExclusiveClass(node, classNames, active) {
  if (!node) return;
  for (const name of classNames) node.classList.toggle(name, name === active);
}

function cloneTemplate(id) {
  const template = byId(id);
  return template?.content?.firstElementChild?.cloneNode(true) ?? null;
}

function textAt(settings, group, key) {
  const value = settings?.[group]?.[key];
  return typeof value === 'string' ? value.trim() : '';
}

function errorText(error) {
  if (error === undefined || error === null) return '';
  if (typeof error === 'object' && error.message) return String(error.message);
  return String(error);
}

// ---------------------------------------------------------------------------------------------
// Start-up, views, status pills.

let runtimeModule = null;
let runtimeFailureLogged = false;

// The page runtime of the cascade keeps the one shared event bus on the window. The page must
// stay usable when that runtime is missing or fails to start, so it is loaded on demand and a
// failure leaves the page on the host bridge's private bus.
async function ensureFormalRuntimeHost() {
  try {
    runtimeModule ??= import('./runtime/formal-runtime-bootstrap.js');
    const runtime = await runtimeModule;
    return runtime.ensureFormalRuntimeBootstrap({ log: (line) => console.info(line) });
  } catch (error) {
    if (!runtimeFailureLogged) {
      runtimeFailureLogged = true;
      console.warn(
        '[bootstrap] page runtime unavailable; events stay on the page bus',
        errorText(error),
      );
    }
    return null;
  }
}

function runSafely(label, operation) {
  return () => {
    Promise.resolve()
      .then(operation)
      .catch((error) => console.error(`[window5] ${label} failed`, errorText(error)));
  };
}

function bindDomEvents() {
  const bindings = [
    ['view-live-button', 'view switch', () => setActiveView('live')],
    ['view-config-button', 'view switch', () => setActiveView('config')],
    ['go-config-shortcut', 'view switch', () => setActiveView('config')],
    ['save-button', 'save', saveSettingsState],
    ['reload-button', 'configuration check', runOneClickConfigCheck],
    ['refresh-devices-button', 'device refresh', loadDevicesState],
    ['start-session-button', 'call start', startSessionState],
    ['stop-session-button', 'call stop', stopSessionState],
    ['test-monitor-button', 'monitor test', testMonitorOutput],
    ['test-customer-output-button', 'customer output test', testCustomerOutput],
    ['clear-conversation-button', 'history clear', clearConversationHistoryState],
  ];
  for (const [id, label, operation] of bindings) {
    byId(id)?.addEventListener('click', runSafely(label, operation));
  }
}

function bindEventBus() {
  const handlers = Object.fromEntries(UI_EVENT_TYPES.map((type) => [type, handleBusEvent]));
  state.unsubscribers = subscribeWindow5Events(handlers);
  renderStatuses();
}

// The runtime badge's pulse: every 2 s a ring grows from the dot to 7 px beyond it and fades out
// by 70 % of the cycle, then rests. It is drawn in steps of 100 ms from a timer, each step a point
// of the `ease` curve that a CSS animation would follow: a running CSS animation keeps the web view
// drawing at the display's rate for as long as the program runs, which without a graphics processor
// cost a quarter of a core while the program sat idle; the steps cost a few small redraws a second.
const PULSE_STEP_MS = 100;
const PULSE_GROW_STEPS = 14; // 1.4 s: 70 % of the cycle
const PULSE_REST_MS = 2000 - PULSE_GROW_STEPS * PULSE_STEP_MS;

// CSS `ease` (cubic-bezier(0.25, 0.1, 0.25, 1)) at time `t` in [0, 1].
export function easeAt(t) {
  const bezier = (p1, p2, u) => 3 * p1 * u * (1 - u) ** 2 + 3 * p2 * u ** 2 * (1 - u) + u ** 3;
  let low = 0;
  let high = 1;
  for (let i = 0; i < 30; i += 1) {
    const middle = (low + high) / 2;
    if (bezier(0.25, 0.25, middle) < t) low = middle;
    else high = middle;
  }
  return bezier(0.1, 1, (low + high) / 2);
}

// Without a graphics processor the web view repaints, for each update, the one rectangle that
// bounds everything changed since the last one: the badge (top right) changed in the same update
// as a level meter (bottom left) or the subtitles (right) repaints most of the window, many times
// what each costs alone. The page's far-apart parts are therefore drawn in lanes that never share
// an update: the badge's pulse, the level meters and the rest of the call view (the board). A lane
// whose turn comes within DRAW_GAP_MS (more than one display frame) of another lane's drawing
// waits; so do the pulse and the meters while the board waits for its frame, which is therefore
// drawn at most DRAW_GAP_MS and a frame after it is asked for.
const DRAW_GAP_MS = 25;
const lastDrawAt = { pulse: -Infinity, levels: -Infinity, board: -Infinity };

function otherLaneDrewWithinGap(lane) {
  const now = performance.now();
  return Object.entries(lastDrawAt).some(
    ([other, at]) => other !== lane && now - at < DRAW_GAP_MS,
  );
}

function markLaneDrawn(lane) {
  lastDrawAt[lane] = performance.now();
}

// Runs `draw` in the first frame in which `mustWait()` is false and no other lane drew within
// DRAW_GAP_MS.
function drawInLane(lane, draw, mustWait = () => false) {
  const frame = () => {
    if (mustWait() || otherLaneDrewWithinGap(lane)) {
      requestAnimationFrame(frame);
      return;
    }
    draw();
    markLaneDrawn(lane);
  };
  requestAnimationFrame(frame);
}

// The ring starts as a disc of the dot's 10 px hidden under it and grows to 24 px.
const RING_START_SCALE = 10 / 24;

// The ring is an element of its own, written through `opacity` and `transform`: in this web view a
// restyle driven by a changing custom property read through `var()` keeps a few KB for good, which
// at the pulse's pace added up to tens of MB an hour while the program sat idle.
function badgeRing(badge) {
  let ring = badge.querySelector('.runtime-badge-ring');
  if (!ring) {
    ring = makeElement('span', 'runtime-badge-ring');
    ring.setAttribute('aria-hidden', 'true');
    badge.prepend(ring);
  }
  return ring;
}

// The badge holds the ring and then its text.
function setRuntimeBadgeText(badge, text) {
  if (!badge) return;
  const last = badge.lastChild;
  if (last?.nodeType === 3) {
    if (last.data !== text) last.data = text;
  } else {
    badge.append(text);
  }
}

function startRuntimeBadgePulse(badge) {
  if (!badge) return;
  const ring = badgeRing(badge);
  let step = 0;
  const draw = () => {
    if (renderFrameRequested || levelsFrameRequested || otherLaneDrewWithinGap('pulse')) {
      // A hidden page draws no frames: the pulse then looks again only at its own pace.
      setTimeout(draw, document.hidden ? PULSE_STEP_MS : DRAW_GAP_MS);
      return;
    }
    const grown = easeAt(step / PULSE_GROW_STEPS);
    ring.style.opacity = (1 - grown).toFixed(3);
    const scale = RING_START_SCALE + (1 - RING_START_SCALE) * grown;
    ring.style.transform = `scale(${scale.toFixed(3)})`;
    markLaneDrawn('pulse');
    step = (step + 1) % (PULSE_GROW_STEPS + 1);
    setTimeout(draw, step === 0 ? PULSE_REST_MS : PULSE_STEP_MS);
  };
  draw();
}

export async function bootstrapWindow5App() {
  await ensureFormalRuntimeHost();
  bindDomEvents();
  bindEventBus();
  setActiveView('live');
  startRuntimeBadgePulse(byId('runtime-mode'));
  renderStatuses();
  renderSessionControl();
  renderInputLevels();
  renderSubtitleBoard();
  try {
    await initLocalSettings();
    await loadSettingsState();
    await loadDevicesState();
  } catch (error) {
    console.error('[bootstrap] failed to initialize settings/devices', errorText(error));
  }
}

export function setActiveView(viewName) {
  const live = byId('live-view');
  const config = byId('config-view');
  if (!live || !config) return;
  const showConfig = viewName === 'config';
  live.hidden = showConfig;
  config.hidden = !showConfig;
  live.classList.toggle('app-view-active', !showConfig);
  config.classList.toggle('app-view-active', showConfig);
  byId('view-live-button')?.classList.toggle('primary', !showConfig);
  byId('view-config-button')?.classList.toggle('primary', showConfig);
}

let renderedStatusKey = '';

export function renderStatuses() {
  const grid = byId('status-grid');
  const key = STATUS_META.map((meta) => state.statuses[meta.key]).join('|');
  if (grid && key !== renderedStatusKey) {
    const pills = [];
    for (const meta of STATUS_META) {
      const pill = cloneTemplate('status-template');
      if (!pill) break;
      const presentation = getStatusPresentation(state.statuses[meta.key]);
      pill.classList.add(presentation.className);
      setText(pill.querySelector('.status-name'), meta.label);
      setText(pill.querySelector('.status-value'), presentation.text);
      pills.push(pill);
    }
    grid.replaceChildren(...pills);
    renderedStatusKey = key;
  }
  setRuntimeBadgeText(
    byId('runtime-mode'),
    state.runtimeMode === 'host' ? '桌面应用运行中' : '浏览器预览',
  );
}

export function renderLanguageDirection() {
  const header = byId('language-direction-summary');
  if (!state.localSettings || !header) return;
  const summary = getLanguageDirectionSummary(state.localSettings);
  setText(header, `${summary.downlink}；${summary.uplink}`);
  setText(byId('customer-channel-direction'), summary.downlink);
  setText(byId('operator-channel-direction'), summary.uplink);
}

export function renderAll() {
  renderCallView();
  renderInputLevels();
}

// What a channel message can change, the level meters aside: they have a pace of their own.
function renderCallView() {
  renderStatuses();
  renderLanguageDirection();
  renderSessionControl();
  renderDeviceSummaries();
  renderSubtitleBoard();
}

// ---------------------------------------------------------------------------------------------
// Settings: the runtime copy (everything, secrets included) and the render-safe copy the forms
// show; readiness; the forms, the hints, the summary and the one-click check.

export function stripFormalProviderSecrets(settings) {
  const copy = cloneSettings(settings);
  for (const [group, fields] of Object.entries(SETTINGS_GROUPS)) {
    if (typeof copy[group] !== 'object' || copy[group] === null) continue;
    for (const field of fields) {
      if (group === 'asr' && field.key === 'apiKey') continue;
      const secret =
        field.type === 'secret' ||
        FORMAL_PROVIDER_SECRET_KEYS.has(field.key) ||
        FORMAL_PROVIDER_WS_FIELDS.has(`${group}.${field.key}`);
      if (secret && field.key in copy[group]) copy[group][field.key] = '';
    }
  }
  return copy;
}

// Edits reach the runtime copy without the emptied secret fields ever overwriting it. The key
// field is taken as it stands, so emptying it clears the key.
export function mergeRenderSafeSettingsIntoRuntimeSettings(runtimeSettings, renderSafeSettings) {
  const result = cloneSettings(runtimeSettings ?? {});
  for (const group of ['languages', 'audio']) {
    result[group] = { ...(result[group] ?? {}) };
    for (const field of SETTINGS_GROUPS[group]) {
      const value = renderSafeSettings?.[group]?.[field.key];
      result[group][field.key] = typeof value === 'string' ? value : '';
    }
  }
  const key = renderSafeSettings?.asr?.apiKey;
  if (typeof key === 'string') result.asr = { ...(result.asr ?? {}), apiKey: key };
  return result;
}

export function getEffectiveLocalSettings() {
  const base = state.runtimeLocalSettings ?? state.localSettings;
  const effective = base ? cloneSettings(base) : {};
  if (state.devices.length > 0) {
    effective.audio = resolveAudioDeviceRoutes(effective, state.devices).audio;
  }
  return effective;
}

export function getFormalMissingRequiredFields(settings) {
  const missing = [];
  for (const field of OPERATOR_SETTINGS_GROUPS.languages) {
    if (!textAt(settings, 'languages', field.key)) missing.push(field.label);
  }
  for (const field of OPERATOR_SETTINGS_GROUPS.audio) {
    if (!textAt(settings, 'audio', field.key)) missing.push(field.label);
  }
  if (!textAt(settings, 'asr', 'apiKey')) missing.push(API_KEY_LABEL);
  return missing;
}

const AUDIO_FIELD_LABELS = new Set(OPERATOR_SETTINGS_GROUPS.audio.map((field) => field.label));

export function getFormalReadiness(settings = getEffectiveLocalSettings()) {
  const missing = getFormalMissingRequiredFields(settings);
  const missingAudio = missing.filter((label) => AUDIO_FIELD_LABELS.has(label));
  return {
    missing,
    missingAudio,
    audioReady: missingAudio.length === 0,
    apiKeyReady: !missing.includes(API_KEY_LABEL),
    ready: missing.length === 0,
    blockingItems: missing,
  };
}

function updateSettingsStatusFromReadiness(readiness = getFormalReadiness()) {
  state.statuses.settings = state.settingsLoadError
    ? 'error'
    : readiness.ready
      ? 'ready'
      : 'preview';
}

// The saves the page makes by itself keep the stored keys: a typed key is stored only by
// "保存配置".
function storeLocalSettings(settings) {
  Promise.resolve(saveLocalSettings(settings, { keepStoredKeys: true })).catch((error) => {
    console.error('[window5] local settings could not be stored', errorText(error));
  });
}

function settingsLoadNotice() {
  const notices = [];
  if (state.settingsSaveRefused) {
    notices.push(
      `共享设置文件无法读取，已保持原样未作修改；本机设置（含 API Key）已保存（${state.settingsLoadError}）。`,
    );
  } else if (state.settingsLoadError) {
    notices.push(`设置读取失败，已改用默认设置（${state.settingsLoadError}）。`);
  }
  if (unreadableStoredSecretFields().includes('asr.apiKey')) {
    notices.push('已保存的豆包 API Key 无法读取，请重新填写后点击「保存配置」。');
  }
  return notices.join(' ');
}

// Loads the shared record and the local record and draws the forms. A shared record that cannot
// be read (a damaged settings file, for example) is replaced by the defaults, so the forms are
// drawn and a call can still be set up; saving reads the file again first and, while it still
// cannot be read, stores the page's own record (the key) and leaves the file as it is, so the
// defaults never replace what the file holds and the key need not be typed again. With
// `keepEdits` the form's unsaved edits (languages, devices, the typed key) are laid over what
// was loaded.
export async function loadSettingsState({ keepEdits = false } = {}) {
  try {
    let shared;
    let loadError = '';
    try {
      shared = await loadSharedSettings();
    } catch (error) {
      loadError = humanizeOperatorError(error);
      console.error('[window5] load_settings failed; page defaults used', errorText(error));
      shared = normalizeSharedSettings(DEFAULT_SHARED_SETTINGS);
    }
    let runtime = mergeSharedIntoLocal(shared, loadWindow5LocalSettings());
    if (keepEdits && state.localSettings) {
      runtime = mergeRenderSafeSettingsIntoRuntimeSettings(runtime, state.localSettings);
    }
    const renderSafe = stripFormalProviderSecrets(runtime);
    state.sharedSettings = shared;
    state.runtimeLocalSettings = cloneSettings(runtime);
    state.localSettings = cloneSettings(renderSafe);
    state.settingsLoadError = loadError;
    state.settingsSaveRefused = false;
    updateSettingsStatusFromReadiness(getFormalReadiness(state.localSettings));
  } catch (error) {
    console.error('[window5] settings load failed', errorText(error));
    state.statuses.settings = 'error';
  }
  renderStatuses();
  renderLanguageDirection();
  renderRouteFields();
  renderLanguageFields();
  renderSettingsSections();
  renderSummary();
  renderSessionControl();
  renderDeviceSummaries();
}

// The shared record on screen is the page's defaults; saved as it is, it would replace every
// field of the settings file that the page never read.
async function reloadSharedSettingsBeforeSave() {
  try {
    state.sharedSettings = await loadSharedSettings();
  } catch (error) {
    state.settingsLoadError = humanizeOperatorError(error);
    state.settingsSaveRefused = true;
    throw error;
  }
  state.settingsLoadError = '';
  state.settingsSaveRefused = false;
}

export async function saveSettingsState() {
  if (!state.localSettings) return;
  try {
    state.runtimeLocalSettings = mergeRenderSafeSettingsIntoRuntimeSettings(
      state.runtimeLocalSettings ?? state.localSettings,
      state.localSettings,
    );
    if (state.settingsLoadError) {
      try {
        await reloadSharedSettingsBeforeSave();
      } catch (error) {
        console.error('[window5] settings file still unreadable; left as it is', errorText(error));
        // The notice says the key was stored only once it was.
        state.settingsSaveRefused = false;
        await saveLocalSettings(state.runtimeLocalSettings);
        state.settingsSaveRefused = true;
        state.statuses.settings = 'error';
        renderStatuses();
        renderSummary();
        renderSessionControl();
        return;
      }
    }
    const shared = state.sharedSettings ?? normalizeSharedSettings(DEFAULT_SHARED_SETTINGS);
    state.sharedSettings = await saveWindow5Settings(shared, state.runtimeLocalSettings);
    updateSettingsStatusFromReadiness();
  } catch (error) {
    console.error('[window5] save_settings failed', errorText(error));
    state.statuses.settings = 'error';
  }
  renderStatuses();
  renderSummary();
  renderSessionControl();
}

function onFieldChange(event) {
  const control = event?.target;
  const group = control?.dataset?.group;
  const key = control?.dataset?.key;
  if (!state.localSettings || !group || !key) return;
  updateLocalField(state.localSettings, group, key, control.value);
  state.runtimeLocalSettings = mergeRenderSafeSettingsIntoRuntimeSettings(
    state.runtimeLocalSettings ?? state.localSettings,
    state.localSettings,
  );
  updateSettingsStatusFromReadiness();
  renderStatuses();
  renderLanguageDirection();
  renderSummary();
  renderSessionControl();
  renderDeviceSummaries();
  if (group === 'audio') renderRouteFields();
  else if (group === 'languages') storeLocalSettings(state.runtimeLocalSettings);
  else renderWeChatDeviceHints();
  renderSubtitleBoard();
}

export function syncAudioRouteSettings() {
  if (!state.localSettings || state.devices.length === 0) return false;
  const before = JSON.stringify(state.localSettings.audio ?? {});
  const sanitized = sanitizeCrossProductAudioRoutes(state.localSettings, state.devices);
  const assigned = autoAssignDeviceRoutes(sanitized, state.devices);
  const synced = syncResolvedAudioIntoSettings(assigned, state.devices).settings;
  const changed = JSON.stringify(synced.audio) !== before;
  state.localSettings = synced;
  state.runtimeLocalSettings = mergeRenderSafeSettingsIntoRuntimeSettings(
    state.runtimeLocalSettings ?? synced,
    synced,
  );
  if (changed) storeLocalSettings(state.runtimeLocalSettings);
  return changed;
}

function languageOptionGroups(fieldKey) {
  if (fieldKey === 'customerLanguage') return getCustomerLanguageOptionGroups();
  const options = getAst2LanguageOptionsForField(fieldKey);
  return ['standard', 'dialect', 'special']
    .map((group) => ({
      label: AST2_LANGUAGE_GROUP_LABELS[group],
      options: options.filter((entry) => entry.group === group),
    }))
    .filter((group) => group.options.length > 0);
}

function appendOption(parent, value, text, selected) {
  const option = makeElement('option', '', text);
  option.value = value;
  option.selected = selected;
  parent.append(option);
}

function fieldLabelText(field) {
  if (field.type !== 'route') return field.label;
  return `${field.label}（${field.direction === 'input' ? '输入' : '输出'}）`;
}

export function createFieldControl(groupName, field) {
  const storageGroup = field.storageGroup ?? groupName;
  const wrapper = cloneTemplate('field-template') ?? makeElement('label', 'field');
  let labelNode = wrapper.querySelector('.field-label');
  if (!labelNode) wrapper.prepend((labelNode = makeElement('span', 'field-label')));
  setText(labelNode, fieldLabelText(field));
  let control = wrapper.querySelector('.field-input');
  if (!control) wrapper.append((control = makeElement('input', 'field-input')));

  if (field.type === 'language' || field.type === 'route') {
    const select = makeElement('select', control.className);
    control.replaceWith(select);
    control = select;
    if (field.type === 'language') {
      const current = textAt(state.localSettings, storageGroup, field.key);
      const groups = languageOptionGroups(field.key);
      // A stored code that no option offers is shown as it is, not as whichever option comes first.
      const offered = groups.some((group) => group.options.some((entry) => entry.code === current));
      if (current !== '' && !offered) appendOption(select, current, current, true);
      for (const group of groups) {
        const optgroup = makeElement('optgroup');
        optgroup.label = group.label;
        for (const entry of group.options) {
          appendOption(optgroup, entry.code, entry.label, entry.code === current);
        }
        select.append(optgroup);
      }
    } else {
      const effective = getEffectiveLocalSettings();
      const current = textAt(effective, 'audio', field.key);
      appendOption(select, '', '自动选择', current === '');
      for (const option of buildDeviceRouteOptions(state.devices, field.key, effective)) {
        appendOption(select, option.value, option.text, option.value === current);
      }
    }
    select.addEventListener('change', onFieldChange);
  } else {
    const secret = field.type === 'secret';
    control.type = secret ? 'password' : 'text';
    if (secret) control.placeholder = '仅本地保存';
    control.autocomplete = 'off';
    control.spellcheck = false;
    // The property only: the value never becomes an attribute of the document.
    control.value = textAt(state.localSettings, storageGroup, field.key);
    control.addEventListener('input', onFieldChange);
  }
  control.dataset.group = storageGroup;
  control.dataset.key = field.key;
  return wrapper;
}

export function renderLanguageFields() {
  const container = byId('language-fields');
  if (!state.localSettings || !container) return;
  container.replaceChildren(
    ...OPERATOR_SETTINGS_GROUPS.languages.map((field) => createFieldControl('languages', field)),
  );
}

export function renderRouteFields() {
  if (!state.localSettings) return;
  if (state.devices.length > 0) syncAudioRouteSettings();
  byId('route-fields')?.replaceChildren(
    ...OPERATOR_SETTINGS_GROUPS.audio.map((field) => createFieldControl('audio', field)),
  );
  renderWeChatDeviceHints();
}

export function renderSettingsSections() {
  const container = byId('settings-sections');
  if (!state.localSettings || !container) return;
  container.replaceChildren(
    ...OPERATOR_SETTINGS_GROUPS.account.map((field) => createFieldControl('account', field)),
  );
}

function getDeviceLabelById(id) {
  const wanted = typeof id === 'string' ? id.trim() : '';
  if (!wanted) return '未选择';
  const device = state.devices.find((entry) => entry?.id === wanted);
  const label = typeof device?.label === 'string' ? device.label.trim() : '';
  return label || wanted;
}

function guideSection(title, intro, rows) {
  const section = makeElement('section', 'plain-guide-section');
  section.append(makeElement('h4', '', title));
  if (intro) section.append(makeElement('p', '', intro));
  const list = makeElement('dl');
  for (const [name, value] of rows) {
    const row = makeElement('div', 'plain-guide-row');
    row.append(makeElement('dt', '', name), makeElement('dd', '', value));
    list.append(row);
  }
  section.append(list);
  return section;
}

export function renderWeChatDeviceHints() {
  const container = byId('wechat-device-hints');
  if (!container) return;
  if (!state.localSettings || state.devices.length === 0) {
    container.replaceChildren(
      makeElement('p', 'wechat-device-hints-empty', '如果找不到这些设备，请点击右上角“刷新设备”。'),
    );
    return;
  }
  const hints = getAudioRouteValidationIssues(state.localSettings, state.devices).wechatHints;
  const audio = getEffectiveLocalSettings().audio ?? {};
  const chosen = (id, fallback) =>
    textAt({ audio }, 'audio', id) ? getDeviceLabelById(audio[id]) : fallback;
  const card = makeElement('div', 'wechat-device-hints-card');
  card.append(
    guideSection(
      '通话软件里这样选',
      '请在微信、WhatsApp、Telegram、Skype 等通话软件的音频设置里这样选择：',
      [
        ['扬声器', hints.speaker || 'CABLE Input'],
        ['麦克风', hints.microphone || 'Hi-Fi Cable Output'],
      ],
    ),
    // The customer's voice is recorded from the same cable endpoint the calling software plays
    // into, so the fallback names that endpoint, never the cable's capture side.
    guideSection(`${PRODUCT_NAME}里这样选`, '', [
      ['客户声音从这里进来', chosen('customerAudioSource', 'CABLE Input')],
      ['英语翻译送回给客户', chosen('customerOutputChannel', 'Hi-Fi Cable Input')],
      ['中文翻译播到我的耳机', chosen('myMonitorDevice', '选择你自己戴的耳机')],
    ]),
    makeElement(
      'p',
      'plain-guide-reminder',
      '中文翻译请播放到耳机，不要外放到电脑扬声器，避免回声和串音。如果找不到这些设备，请点击右上角“刷新设备”。',
    ),
  );
  container.replaceChildren(card);
}

function summarizeFormalSettings(settings, readiness) {
  const directions = getLanguageDirectionSummary(settings);
  const device = (key) => textAt(settings, 'audio', key) || '未选择';
  return [
    ['翻译方向', `${directions.downlink}；${directions.uplink}`],
    [
      '客户输出方式',
      directions.deliveryMode === 'voice' ? '语音播报（低延迟）' : '仅字幕（无语音）',
    ],
    ['我说话用的麦克风', device('myMicrophone')],
    ['客户声音从这里进来', device('customerAudioSource')],
    ['中文翻译播到我的耳机', device('myMonitorDevice')],
    ['英语翻译送回给客户', device('customerOutputChannel')],
    ['API Key', textAt(settings, 'asr', 'apiKey') ? '已填写' : '未填写'],
    ['待完成项', readiness.missing.length > 0 ? readiness.missing.join(' / ') : '无'],
  ];
}

const READINESS_CLASSES = ['summary-state-ready', 'summary-state-warning'];

export function renderSummary() {
  const list = byId('settings-summary');
  const label = byId('summary-readiness-label');
  if (!state.sharedSettings || !state.localSettings) {
    list?.replaceChildren();
    setText(label, '正在检查');
    setExclusiveClass(label, READINESS_CLASSES, 'summary-state-warning');
    renderConfigCheckList(null);
    return;
  }
  const effective = getEffectiveLocalSettings();
  const readiness = getFormalReadiness(effective);
  setText(label, readiness.ready ? '可开始通话' : '待完成配置');
  setExclusiveClass(
    label,
    READINESS_CLASSES,
    readiness.ready ? 'summary-state-ready' : 'summary-state-warning',
  );
  renderConfigCheckList(readiness);
  if (!list) return;
  const rows = [];
  for (const [term, value] of summarizeFormalSettings(effective, readiness)) {
    rows.push(makeElement('dt', '', term), makeElement('dd', '', value));
  }
  list.replaceChildren(...rows);
}

const CHECK_CLASSES = {
  ready: 'check-item-ready',
  warning: 'check-item-warning',
  pending: 'check-item-pending',
};

export function setConfigCheckItem(element, status, text) {
  if (!element) return;
  setText(element, text);
  setExclusiveClass(element, Object.values(CHECK_CLASSES), CHECK_CLASSES[status]);
}

export function renderConfigCheckList(readiness) {
  const service = byId('service-check-status');
  const audio = byId('audio-check-status');
  const result = byId('check-result-message');
  if (!readiness) {
    setConfigCheckItem(service, 'pending', '正在检查语音服务');
    setConfigCheckItem(audio, 'pending', '正在检查音频设备');
    setText(result, TEXT.checkHint);
    return;
  }
  setConfigCheckItem(
    service,
    readiness.apiKeyReady ? 'ready' : 'warning',
    readiness.apiKeyReady ? '语音服务已配置' : '语音服务缺少豆包 API Key',
  );
  setConfigCheckItem(
    audio,
    readiness.audioReady ? 'ready' : 'warning',
    readiness.audioReady
      ? '音频设备已就绪'
      : `音频设备待选择：${readiness.missingAudio.join('、')}`,
  );
  const outcome = readiness.ready
    ? '检查完成：所有必填配置已就绪。'
    : `检查完成：还需完成 ${readiness.blockingItems.join('、')}。`;
  setText(result, [settingsLoadNotice(), outcome].filter(Boolean).join(' '));
}

// Checks what the form holds now: the stored settings and the device list are read again, and
// the form's unsaved edits (a typed key, a manual device choice) stay on top of them.
export async function runOneClickConfigCheck() {
  const button = byId('reload-button');
  if (button?.disabled) return;
  if (button) {
    button.disabled = true;
    setText(button, '检查中...');
  }
  const label = byId('summary-readiness-label');
  setText(label, '检查中');
  setExclusiveClass(label, READINESS_CLASSES, 'summary-state-warning');
  setConfigCheckItem(byId('service-check-status'), 'pending', '正在检查语音服务');
  setConfigCheckItem(byId('audio-check-status'), 'pending', '正在检查音频设备');
  setText(byId('check-result-message'), TEXT.checkRunning);
  try {
    await loadSettingsState({ keepEdits: true });
    await loadDevicesState();
    renderSummary();
    renderSessionControl();
  } catch (error) {
    console.error('[window5] configuration check failed', errorText(error));
    setText(byId('check-result-message'), humanizeOperatorError(error));
  } finally {
    if (button) {
      button.disabled = false;
      setText(button, '一键检查');
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Device list and output tests.

export async function loadDevicesState() {
  try {
    const devices = await listWindowDevices();
    state.devices = Array.isArray(devices) ? devices : [];
    state.statuses.devices = state.runtimeMode === 'host' ? 'ready' : 'preview';
  } catch (error) {
    console.error('[window5] device list failed', errorText(error));
    state.statuses.devices = 'error';
  }
  if (state.localSettings && state.devices.length > 0) {
    syncAudioRouteSettings();
    updateSettingsStatusFromReadiness();
  }
  renderStatuses();
  renderRouteFields();
  renderDeviceSummaries();
  if (state.localSettings) {
    renderLanguageFields();
    renderSettingsSections();
    renderSummary();
    renderSessionControl();
  }
}

export function renderDeviceSummaries() {
  if (!state.localSettings) return;
  setText(
    byId('my-monitor-device-summary'),
    getDeviceLabelById(state.localSettings.audio?.myMonitorDevice),
  );
  setText(
    byId('customer-output-device-summary'),
    getDeviceLabelById(state.localSettings.audio?.customerOutputChannel),
  );
}

async function testOutput(fieldKey, route, missingText) {
  const device = textAt(getEffectiveLocalSettings(), 'audio', fieldKey);
  if (!device) {
    window.alert(missingText);
    return;
  }
  try {
    await playOutputTestTone(device, route);
  } catch (error) {
    console.error(`[window5] ${route} output test failed`, errorText(error));
    window.alert(humanizeOperatorError(error));
  }
}

export function testMonitorOutput() {
  return testOutput('myMonitorDevice', 'downlink', '请先在设置中选择「我的监听设备」。');
}

export function testCustomerOutput() {
  return testOutput('customerOutputChannel', 'uplink', '请先在设置中选择「客户输出通道」。');
}

// ---------------------------------------------------------------------------------------------
// Call session control: one session per route, started and stopped together. The stored provider
// picks the command family: the speech-translation pair, or the cascade's recognition sessions.

const routeControl = (route) => state[routeInfo(route).controlKey];
const setRouteControl = (route, control) => {
  state[routeInfo(route).controlKey] = control;
};

export function getSpeechProvider(settings = state.runtimeLocalSettings) {
  return textOf(settings?.provider?.speechProvider).trim().toLowerCase() || 'doubao_ast2';
}

export function isAst2Provider(provider = getSpeechProvider()) {
  return provider !== 'cascade';
}

const SESSION_FAMILIES = Object.freeze({
  doubao_ast2: Object.freeze({
    buildConfig: { downlink: buildDownlinkAst2StartConfig, uplink: buildUplinkAst2StartConfig },
    createHandler: createAst2ChannelMessageHandler,
    start: doubaoAst2Start,
    stop: doubaoAst2Stop,
  }),
  cascade: Object.freeze({
    buildConfig: { downlink: buildDownlinkAsrStartConfig, uplink: buildUplinkAsrStartConfig },
    createHandler: createAsrChannelMessageHandler,
    start: doubaoAsrStart,
    stop: doubaoAsrStop,
  }),
});

export function getDownlinkAsrStartPreflight(windowObject = hasDocument ? window : undefined) {
  const core = windowObject?.hostPageApi?.core;
  if (!core || typeof core.invoke !== 'function') return { ok: false, message: TEXT.noHostCommand };
  if (typeof core.Channel !== 'function') return { ok: false, message: TEXT.noHostChannel };
  return { ok: true, message: '' };
}

// Why a start must be refused, or null when it may go ahead.
function getStartRefusal() {
  const preflight = getDownlinkAsrStartPreflight();
  if (!preflight.ok) return { message: humanizeOperatorError(preflight.message) };
  const missing = getFormalMissingRequiredFields(getEffectiveLocalSettings());
  if (missing.length > 0) return { message: `${TEXT.settingsIncomplete}${missing.join('、')}` };
  const languages = validateAst2LanguageConfig(state.runtimeLocalSettings?.languages);
  if (!languages.ok) return { message: languages.message };
  syncAudioRouteSettings();
  renderRouteFields();
  const routes = getAudioRouteValidationIssues(state.localSettings, state.devices);
  if (!routes.ok)
    return { message: `${routes.errors.join(' ')}${TEXT.routeFixHint}`, openConfig: true };
  return null;
}

export async function startSessionState() {
  if (sessionLifecycleInFlight) return;
  const refusal = getStartRefusal();
  if (refusal) {
    state.sessionControl = { status: 'error', message: refusal.message };
    if (refusal.openConfig) setActiveView('config');
    renderSessionControl();
    return;
  }
  sessionLifecycleInFlight = true;
  state.sessionControl = { status: 'starting', message: TEXT.starting };
  renderSessionControl();
  try {
    await forceResetAst2Sessions();
    // A session of the last call that still cannot be stopped may still be capturing; starting
    // beside it would leave it running with no way to stop it from the page.
    const leftover = ['downlink', 'uplink'].find((route) => routeControl(route).sessionId);
    if (leftover) {
      const { label } = routeInfo(leftover);
      state.sessionControl = {
        status: 'error',
        message: `无法开始通话：上一通电话的${label}语音识别会话未能停止（${routeControl(leftover).message}），请先点击「停止通话」。`,
      };
      return;
    }
    await startAst2PairState();
  } finally {
    sessionLifecycleInFlight = false;
    renderSessionControl();
  }
}

export function resetLiveSessionDisplay() {
  state.liveChannels = createEmptyLiveChannels();
  state.sessionMessages = createEmptySessionMessages();
}

export async function startAst2PairState() {
  const provider = isAst2Provider() ? 'doubao_ast2' : 'cascade';
  resetLiveSessionDisplay();
  renderSubtitleBoard();
  try {
    await clearCascadeCall('call_start');
    await Promise.all([startRouteState('downlink', provider), startRouteState('uplink', provider)]);
    const downlink = routeControl('downlink');
    const uplink = routeControl('uplink');
    if (downlink.status === 'running' && uplink.status === 'running') {
      state.sessionControl = { status: 'running', message: runningCallMessage() };
    } else {
      const failed = [downlink, uplink].find((control) => control.status === 'error');
      // A session that failed for good while the start was under way has already reset the
      // routes and said why; that reason stands.
      const reported = state.sessionControl.status === 'error' ? state.sessionControl.message : '';
      const text = failed?.message || reported || TEXT.startFailed;
      await stopAst2PairState();
      state.sessionControl = { status: 'error', message: humanizeOperatorError(text) };
    }
  } catch (error) {
    console.error('[session] call start failed', errorText(error));
    await stopAst2PairState();
    state.sessionControl = { status: 'error', message: humanizeOperatorError(error) };
  }
  renderSessionControl();
}

function createSessionChannel(route, family) {
  const Channel = hasDocument ? window.hostPageApi?.core?.Channel : undefined;
  if (typeof Channel !== 'function') throw new Error(TEXT.noHostChannel);
  const channel = new Channel();
  channel.onmessage = family.createHandler(route, channel);
  return channel;
}

async function startRouteState(route, provider = 'doubao_ast2') {
  const family = SESSION_FAMILIES[provider];
  if (routeControl(route).sessionId) return;
  const preflight = getDownlinkAsrStartPreflight();
  if (!preflight.ok) {
    setRouteControl(route, {
      ...createRouteControl(),
      status: 'error',
      message: preflight.message,
    });
    renderAll();
    return;
  }
  let channel = null;
  try {
    await ensureFormalRuntimeHost();
    const config = family.buildConfig[route](getEffectiveLocalSettings());
    channel = createSessionChannel(route, family);
    setRouteControl(route, { sessionId: '', status: 'starting', message: '', channel, provider });
    renderAll();
    const sessionId = String((await family.start(config, channel)) ?? '');
    if (routeControl(route).channel !== channel) {
      // The route was stopped or reset while the start was under way: the new session belongs
      // to no call, so it is stopped rather than shown as running.
      console.warn(`[session] ${route} session started after its call ended; stopping it`);
      await family.stop(sessionId).catch((error) =>
        console.error(`[session] ${route} stop of an orphaned session failed`, errorText(error)),
      );
      return;
    }
    // A recognition connection that ended while the start was answered left no session to stop.
    const closed = provider === 'cascade' && cascadeNotices[route]?.kind === 'closed';
    setRouteControl(route, {
      sessionId: closed ? '' : sessionId,
      status: 'running',
      message: closed ? cascadeNotices[route].text : '',
      channel,
      provider,
    });
  } catch (error) {
    console.error(`[session] ${route} start failed`, errorText(error));
    // No session speaks on a channel whose start failed; the page lets go of its handler.
    if (channel) channel.onmessage = null;
    if (channel === null || routeControl(route).channel === channel) {
      const message =
        route === 'uplink' ? `Uplink 启动失败：${errorText(error)}` : humanizeOperatorError(error);
      setRouteControl(route, { ...createRouteControl(), status: 'error', message, provider: '' });
    }
  }
  renderAll();
}

// Stops one route. Answers whether its session is known to be gone.
async function stopRouteState(route) {
  const control = routeControl(route);
  if (!control.sessionId) {
    setRouteControl(route, { ...control, sessionId: '', status: 'idle', channel: null });
    renderAll();
    return { ok: true };
  }
  setRouteControl(route, { ...control, status: 'stopping' });
  renderAll();
  const stop = control.provider === 'doubao_ast2' ? doubaoAst2Stop : doubaoAsrStop;
  try {
    await stop(control.sessionId);
    setRouteControl(route, { ...createRouteControl(), provider: '' });
    renderAll();
    return { ok: true };
  } catch (error) {
    console.error(`[session] ${route} stop failed`, errorText(error));
    const message = humanizeOperatorError(error);
    setRouteControl(route, { ...createRouteControl(), status: 'error', message, provider: '' });
    renderAll();
    return { ok: false, route, sessionId: control.sessionId, provider: control.provider, message };
  }
}

export function resetAst2SessionControlsToIdle() {
  for (const route of ['downlink', 'uplink'])
    setRouteControl(route, { ...createRouteControl(), provider: '' });
}

// The recognition family has no stop-all: a recognition session whose stop failed earlier is
// stopped by its id here. Answers the routes whose session could not be stopped again.
async function stopLeftoverRecognitionSessions() {
  const failures = [];
  for (const route of ['downlink', 'uplink']) {
    const { provider, sessionId } = routeControl(route);
    if (provider !== 'cascade' || !sessionId) continue;
    try {
      await doubaoAsrStop(sessionId);
    } catch (error) {
      console.warn(`[session] ${route} recognition stop failed`, errorText(error));
      failures.push({ route, sessionId, message: humanizeOperatorError(error) });
    }
  }
  return failures;
}

// Stops every session the host still holds. Answers whether that worked (true without a host,
// which holds none). A recognition session that still cannot be stopped keeps its id, since it
// may still be capturing and the operator must be able to stop it.
export async function forceResetAst2Sessions() {
  let ok = true;
  let leftovers = [];
  if (hasHostCore()) {
    leftovers = await stopLeftoverRecognitionSessions();
    try {
      await doubaoAst2StopAll();
    } catch (error) {
      ok = false;
      console.warn('[session] stop_all failed', errorText(error));
    }
  }
  resetAst2SessionControlsToIdle();
  for (const { route, sessionId, message } of leftovers) {
    setRouteControl(route, {
      ...createRouteControl(),
      sessionId,
      status: 'error',
      message,
      provider: 'cascade',
    });
  }
  return ok && leftovers.length === 0;
}

// Stops both routes, then every session of the family. Answers whether the call is known to be
// stopped: a route whose own stop failed counts as stopped only when the stop of every session
// succeeded afterwards. A failed stop keeps the session id, so the operator can stop again.
export async function stopAst2PairState() {
  const routes = ['downlink', 'uplink'].filter((route) => {
    const control = routeControl(route);
    return control.provider || control.sessionId;
  });
  // The cascade's work of the call ends with the stop: held sentences, answers still to come and
  // speech not yet requested belong to no call any more.
  await clearCascadeCall('call_stop');
  if (routes.length === 0) {
    state.sessionControl = { status: 'idle', message: TEXT.noCall };
    renderSessionControl();
    return true;
  }
  state.sessionControl = { ...state.sessionControl, status: 'stopping' };
  let stopped = false;
  try {
    const results = await Promise.all(routes.map((route) => stopRouteState(route)));
    const failures = results.filter((result) => !result.ok);
    const allStopped = await forceResetAst2Sessions();
    // The stop-all covers speech-translation sessions only; a recognition session whose stop
    // failed is still there.
    const remaining = failures.filter((failure) => failure.provider === 'cascade' || !allStopped);
    if (remaining.length > 0) {
      for (const failure of remaining) {
        setRouteControl(failure.route, {
          ...createRouteControl(),
          sessionId: failure.sessionId,
          status: 'error',
          message: failure.message,
          provider: failure.provider,
        });
      }
      state.sessionControl = { status: 'error', message: `停止通话失败：${remaining[0].message}` };
    } else {
      state.sessionControl = { status: 'idle', message: TEXT.stopped };
      stopped = true;
    }
  } catch (error) {
    console.error('[session] call stop failed', errorText(error));
    await forceResetAst2Sessions();
    state.sessionControl = { status: 'error', message: humanizeOperatorError(error) };
  }
  state.inputLevels = { customer: 0, operator: 0 };
  renderSessionControl();
  renderInputLevels();
  return stopped;
}

export async function stopSessionState() {
  // A failed call is already being stopped; a second stop would end it as "stopped" and take the
  // failure's reason off the screen.
  if (sessionLifecycleInFlight || ast2SessionFailureStopInFlight) return;
  sessionLifecycleInFlight = true;
  state.sessionControl = { status: 'stopping', message: TEXT.stopping };
  renderSessionControl();
  try {
    await stopAst2PairState();
  } finally {
    sessionLifecycleInFlight = false;
    renderSessionControl();
  }
}

export async function handleAst2SessionTerminalFailure(message) {
  if (ast2SessionFailureStopInFlight) {
    state.sessionControl = { status: 'error', message };
    renderSessionControl();
    return;
  }
  ast2SessionFailureStopInFlight = true;
  let stopped = false;
  try {
    stopped = await stopAst2PairState();
  } finally {
    ast2SessionFailureStopInFlight = false;
  }
  const stopFailure = stopped ? '' : state.sessionControl.message;
  state.sessionControl = {
    status: 'error',
    message: stopFailure ? `${message} ${stopFailure}` : message,
  };
  renderSessionControl();
}

// ---------------------------------------------------------------------------------------------
// What a cascade call tells the operator while it runs: a route whose recognition connection
// ended, and a route whose last translation failed (until its next translation succeeds). The
// other route goes on, and the call can still be stopped.

const cascadeNotices = { downlink: null, uplink: null };

function runningCallMessage() {
  const texts = ['downlink', 'uplink'].map((route) => cascadeNotices[route]?.text).filter(Boolean);
  return texts.length > 0 ? texts.join(' ') : TEXT.running;
}

function showCascadeNotice(route, notice) {
  // A dead route stays dead: no translation news replaces that.
  if (cascadeNotices[route]?.kind === 'closed') return;
  cascadeNotices[route] = notice;
  if (state.sessionControl.status !== 'running') return;
  state.sessionControl = { status: 'running', message: runningCallMessage() };
  renderSessionControl();
}

function onRecognitionClosed(route, message) {
  console.warn(`[session] ${route} recognition connection ended`, readText(message, 'reason'));
  const text = `${routeInfo(route).label}语音识别连接已断开，请停止通话后重新开始。`;
  // The host has let go of the session: there is nothing left to stop on this route.
  setRouteControl(route, { ...routeControl(route), sessionId: '', message: text });
  showCascadeNotice(route, { kind: 'closed', text });
}

function onCascadeTranslationFailed({ route, error }) {
  if (routeControl(route).provider !== 'cascade') return;
  const text = `${routeInfo(route).label}翻译失败：${humanizeOperatorError(error)}`;
  showCascadeNotice(route, { kind: 'translation', text });
}

function onCascadeTranslated(event) {
  if (cascadeNotices[event.route]?.kind === 'translation') showCascadeNotice(event.route, null);
}

const watchedRuntimeHosts = new WeakSet();

function watchCascadeRuntime(runtime) {
  const host = runtime?.runtimeHost;
  if (!host || watchedRuntimeHosts.has(host)) return;
  watchedRuntimeHosts.add(host);
  host.onTranslationFailed(onCascadeTranslationFailed);
  runtime.bus.subscribe('stable.translation', onCascadeTranslated);
}

// Every call starts with an empty cascade: recognition times restart at 0 in each session, so
// what the last call committed, held or spoke would be taken for this call's speech.
async function clearCascadeCall(reason) {
  cascadeNotices.downlink = null;
  cascadeNotices.uplink = null;
  const runtime = await ensureFormalRuntimeHost();
  watchCascadeRuntime(runtime);
  runtime?.runtimeHost?.clearCall(reason);
}

export function renderSessionControl() {
  const controls = [state.asrControl, state.uplinkAsrControl];
  const call = state.sessionControl;
  const running = controls.some((control) => control.status === 'running');
  const starting =
    call.status === 'starting' || controls.some((control) => control.status === 'starting');
  const stopping =
    call.status === 'stopping' || controls.some((control) => control.status === 'stopping');
  const busy = sessionLifecycleInFlight || starting || stopping;
  const loaded = Boolean(state.localSettings);
  const readiness = loaded ? getFormalReadiness() : null;
  const ready = Boolean(readiness?.ready);
  // A session whose stop failed is still there to be stopped.
  const sessionLeft = controls.some((control) => control.sessionId);

  const start = byId('start-session-button');
  const stop = byId('stop-session-button');
  setDisabled(start, running || busy || !ready);
  setDisabled(stop, !(running || busy || sessionLeft));

  let message = call.message;
  const idle = !running && !starting && !stopping;
  if (idle && loaded) {
    if (!readiness.ready)
      message = `${TEXT.settingsIncomplete}${readiness.blockingItems.join('、')}`;
    else if (call.status !== 'error') message = TEXT.ready;
    message = [settingsLoadNotice(), message].filter(Boolean).join(' ');
  }
  setText(byId('session-control-message'), message);
  // The heading follows the call; left at its first text it would say "waiting" through a call.
  let title = TEXT.titleIdle;
  if (running) title = TEXT.titleRunning;
  else if (starting) title = TEXT.titleStarting;
  else if (stopping) title = TEXT.titleStopping;
  setText(byId('status-title'), title);

  state.statuses.session = running ? 'ready' : starting || stopping ? 'preview' : 'idle';
  renderStatuses();
}

// ---------------------------------------------------------------------------------------------
// Session channels: life events change the call; everything else becomes a page event on the bus.

const snakeCase = (key) => key.replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);

function readField(message, key) {
  const value = message[key];
  if (value !== undefined && value !== null) return value;
  return message[snakeCase(key)];
}

function readText(message, key) {
  const value = readField(message, key);
  return value === undefined || value === null ? '' : String(value).trim();
}

function readNumber(message, key, fallback = 0) {
  const value = readField(message, key);
  return value === undefined || value === null ? fallback : Number(value);
}

function readOptionalFinite(message, key) {
  const value = readField(message, key);
  if (value === undefined || value === null || value === '') return undefined;
  const number = Number(value);
  return Number.isFinite(number) ? number : undefined;
}

function readReceivedAt(message) {
  return readNumber(message, 'receivedAt', Date.now());
}

const AST2_SUBTITLE_TYPES = new Set(['ast2.subtitle.source', 'ast2.subtitle.translation']);
const AST2_SPEECH_TYPES = new Set([
  'ast2.tts.first_audio',
  'ast2.tts.playback_started',
  'ast2.tts.playback_completed',
]);

export function normalizeAst2ChannelEvents(message) {
  if (typeof message !== 'object' || message === null) return [];
  const type = String(message.type ?? '');
  const route = readText(message, 'route') || 'downlink';
  if (type === 'ast2.audio_sent') {
    return [
      {
        type,
        route,
        sessionId: readText(message, 'sessionId'),
        bytes: readNumber(message, 'bytes'),
        peak: readNumber(message, 'peak'),
        receivedAt: readReceivedAt(message),
      },
    ];
  }
  if (AST2_SUBTITLE_TYPES.has(type)) {
    const phase = readField(message, 'phase');
    const text = readText(message, 'text') || readText(message, 'translatedText');
    return [
      {
        type,
        route,
        phase: phase === undefined || phase === null ? 'response' : String(phase),
        sessionId: readText(message, 'sessionId'),
        text,
        sourceText: readText(message, 'sourceText'),
        translatedText: type === 'ast2.subtitle.translation' ? text : '',
        startTime: readNumber(message, 'startTime'),
        endTime: readNumber(message, 'endTime'),
        utteranceKey: readText(message, 'utteranceKey'),
        segmentIndex: readNumber(message, 'segmentIndex'),
        receivedAt: readReceivedAt(message),
      },
    ];
  }
  if (AST2_SPEECH_TYPES.has(type)) {
    return [
      {
        type,
        route,
        sessionId: readText(message, 'sessionId'),
        utteranceKey: readText(message, 'utteranceKey'),
        generationToken: readText(message, 'generationToken'),
        bytes: readNumber(message, 'bytes'),
        elapsedMs: readNumber(message, 'elapsedMs'),
        audioFormat: readText(message, 'audioFormat'),
        headHex: readText(message, 'headHex'),
        receivedAt: readReceivedAt(message),
      },
    ];
  }
  if (type === 'tts.playback') {
    const event = {
      type,
      route,
      utteranceKey: readText(message, 'utteranceKey'),
      generationToken: readText(message, 'generationToken'),
      status: readText(message, 'status'),
    };
    for (const key of ['firstPcmChunkMs', 'firstPcmAppendMs', 'audibleTotalLatencyMs']) {
      const value = readOptionalFinite(message, key);
      if (value !== undefined) event[key] = value;
    }
    return [event];
  }
  return [];
}

const isPlainObject = (value) =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

// An utterance's times may come under either spelling; its definite flag is any truthy value.
function normalizeAsrUtterance(utterance) {
  const source = isPlainObject(utterance) ? utterance : {};
  const time = (snake, camel) => {
    const value = source[snake] ?? source[camel];
    return value === undefined || value === null ? 0 : Number(value);
  };
  return {
    text: readText(source, 'text'),
    start_time: time('start_time', 'startTime'),
    end_time: time('end_time', 'endTime'),
    definite: Boolean(source.definite),
  };
}

export function normalizeAsrChannelEvent(message) {
  if (!isPlainObject(message)) return null;
  const type = String(message.type ?? '');
  const route = readText(message, 'route') || 'downlink';
  if (type === 'asr.audio_sent') {
    return {
      type,
      route,
      bytes: readNumber(message, 'bytes'),
      peak: readNumber(message, 'peak'),
      captureLabel: readText(message, 'captureLabel'),
      receivedAt: readReceivedAt(message),
    };
  }
  if (type === 'asr.result') {
    const utterances = readField(message, 'utterances');
    // The service's payload may be any JSON value; the bus carries an object only.
    const rawResult = readField(message, 'rawResult');
    return {
      type,
      route,
      resultText: readText(message, 'resultText'),
      utterances: Array.isArray(utterances) ? utterances.map(normalizeAsrUtterance) : [],
      rawResult: isPlainObject(rawResult) ? rawResult : {},
      utteranceKey: readText(message, 'utteranceKey'),
      receivedAt: readReceivedAt(message),
    };
  }
  return null;
}

// A recognition session's one life event is the end of its connection; every other message is a
// page event or nothing, and the audio it sent moves the route's meter. Like the
// speech-translation handler, a stopped or replaced session's channel is no longer heard.
export function createAsrChannelMessageHandler(route, channel) {
  return (message) => {
    if (routeControl(route).channel !== channel) {
      console.info(`[session] ignored ${message?.type ?? 'message'} of an ended ${route} session`);
      return;
    }
    if (isPlainObject(message) && message.type === 'asr.session.closed') {
      onRecognitionClosed(route, message);
      return;
    }
    const event = normalizeAsrChannelEvent(message);
    if (!event) return;
    publishBusEventSafely(event);
    if (event.type === 'asr.audio_sent') updateInputLevelsFromEvent(event);
  };
}

export function publishBusEventSafely(event) {
  try {
    getWindow5EventBus().publish(event);
  } catch (error) {
    console.error('[window5] event bus rejected', event?.type, errorText(error));
  }
}

function setRouteRunning(route, message) {
  setRouteControl(route, { ...routeControl(route), status: 'running', message });
  state.sessionControl = { status: 'running', message };
  renderSessionControl();
}

function failRoute(route, message) {
  setRouteControl(route, { ...routeControl(route), status: 'error', message });
  handleAst2SessionTerminalFailure(message).catch((error) =>
    console.error('[session] stop after a failed session failed', errorText(error)),
  );
}

function handleAst2ChannelMessage(route, message) {
  const type = String(message.type ?? '');
  const { label } = routeInfo(route);
  switch (type) {
    case 'ast2.session.reconnecting': {
      const attempt = readNumber(message, 'attempt');
      setRouteRunning(
        route,
        attempt > 1
          ? `${label}连接恢复中（第 ${attempt} 次），通话继续…`
          : `${label}连接恢复中，通话继续…`,
      );
      return;
    }
    case 'ast2.session.reconnected':
      setRouteRunning(route, TEXT.running);
      return;
    case 'ast2.session.failed':
      failRoute(
        route,
        humanizeOperatorError(readText(message, 'error') || TEXT.sessionFailedDefault),
      );
      return;
    case 'ast2.session.error':
      if (message.recoverable === true) {
        setRouteRunning(route, `${label}短暂中断，正在自动恢复…`);
      } else {
        failRoute(
          route,
          humanizeOperatorError(readText(message, 'error') || TEXT.sessionErrorDefault),
        );
      }
      return;
    default:
      if (type.startsWith('ast2.session.')) return;
      for (const event of normalizeAst2ChannelEvents(message)) publishBusEventSafely(event);
  }
}

// A channel speaks for its route only while it is the route's current channel: messages of a
// session that was stopped or replaced can neither revive the call nor stop a newer one.
export function createAst2ChannelMessageHandler(route, channel) {
  return (message) => {
    if (routeControl(route).channel !== channel) {
      console.info(`[session] ignored ${message?.type ?? 'message'} of an ended ${route} session`);
      return;
    }
    if (typeof message !== 'object' || message === null) {
      console.error(`[session] ${route} channel sent a message that is no object`);
      return;
    }
    handleAst2ChannelMessage(route, message);
  };
}

// During a call several channel messages arrive within one frame: each updates the state at once,
// and the DOM writes they ask for wait for the next frame, where each runs once however many
// messages asked for it. A page that is not shown draws nothing until it is shown again.
const pendingRenders = new Set();
let renderFrameRequested = false;

function renderNextFrame(render) {
  if (!hasDocument || typeof requestAnimationFrame !== 'function') {
    render();
    return;
  }
  pendingRenders.add(render);
  if (renderFrameRequested) return;
  renderFrameRequested = true;
  drawInLane('board', () => {
    renderFrameRequested = false;
    const renders = [...pendingRenders];
    pendingRenders.clear();
    for (const pending of renders) pending();
  });
}

export function handleBusEvent(event) {
  if (event?.type === 'ast2.audio_sent') {
    updateInputLevelsFromEvent(event);
    return;
  }
  updateLiveChannelsFromEvent(event);
  commitSessionMessageFromEvent(event);
  renderNextFrame(renderCallView);
}

export function updateInputLevelsFromEvent(event) {
  if (event?.type !== 'ast2.audio_sent' && event?.type !== 'asr.audio_sent') return;
  const peak = Math.abs(Number(event.peak) || 0);
  const level = Math.min(100, Math.round((peak / 32767) * 100));
  if (event.route === 'downlink') state.inputLevels.customer = level;
  else if (event.route === 'uplink') state.inputLevels.operator = level;
  else return;
  drawLevelsSoon();
}

// Audio chunks arrive every 100 to 200 ms per route, so in a call the levels change up to twenty
// times a second, and each drawn on its own is one more update of the window, which costs far more
// without a graphics processor than the meters' few pixels. The meters are drawn together, at most
// every LEVEL_DRAW_MS, in a lane of their own.
const LEVEL_DRAW_MS = 200;
let levelsDrawPending = false;
let levelsFrameRequested = false;
let levelsDrawnAt = -Infinity;

function drawLevelsSoon() {
  if (!hasDocument) {
    renderInputLevels();
    return;
  }
  if (levelsDrawPending) return;
  levelsDrawPending = true;
  const wait = Math.max(0, levelsDrawnAt + LEVEL_DRAW_MS - performance.now());
  setTimeout(() => {
    levelsFrameRequested = true;
    drawInLane(
      'levels',
      () => {
        levelsDrawPending = false;
        levelsFrameRequested = false;
        renderInputLevels();
      },
      () => renderFrameRequested,
    );
  }, wait);
}

const renderedLevels = { customer: null, operator: null };

// Only a meter whose level changed is touched.
export function renderInputLevels() {
  levelsDrawnAt = performance.now();
  const meters = [
    ['customer', 'customer-input-level', 'customer-input-level-text', '等待客户声音…'],
    ['operator', 'operator-input-level', 'operator-input-level-text', '等待麦克风声音…'],
  ];
  for (const [channel, fillId, captionId, waiting] of meters) {
    const level = state.inputLevels[channel];
    if (renderedLevels[channel] === level) continue;
    renderedLevels[channel] = level;
    const fill = byId(fillId);
    if (fill) {
      fill.style.width = `${level}%`;
      fill.classList.toggle('level-meter-active', level > 3);
    }
    setText(byId(captionId), level > 3 ? `有声音输入（${level}%）` : waiting);
  }
}

export function formatPlaybackText(event) {
  const latency = Number.isFinite(event?.audibleTotalLatencyMs)
    ? event.audibleTotalLatencyMs
    : null;
  switch (event?.status) {
    case 'playing':
      return latency === null ? '正在播放' : `正在播放（${latency}ms）`;
    case 'completed':
      return latency === null ? '播放完成' : `播放完成（${latency}ms）`;
    case 'failed':
      return '播放失败';
    case 'cancelled':
      return '播放取消';
    default:
      return '';
  }
}

export function getPreferredAsrPreviewText(event) {
  const utterances = Array.isArray(event?.utterances) ? event.utterances : [];
  const texts = utterances.map((utterance) => ({
    text: normalizePreviewText(utterance?.text),
    definite: Boolean(utterance?.definite),
  }));
  for (let index = texts.length - 1; index >= 0; index -= 1) {
    if (!texts[index].definite && texts[index].text) return texts[index].text;
  }
  for (let index = texts.length - 1; index >= 0; index -= 1) {
    if (texts[index].text) return texts[index].text;
  }
  return normalizePreviewText(event?.resultText);
}

const PLAYBACK_SLOT_STATUSES = new Set(['playing', 'completed', 'failed', 'cancelled']);

// Every text of a live slot or a final subtitle is cleaned once per change; a redraw that finds
// the same text answers from here. Keyed by channel and slot or event type.
const cleanSlotText = createSlotCleaner();

export function updateLiveChannelsFromEvent(event, channels = state.liveChannels) {
  if (typeof event !== 'object' || event === null) return channels;
  const channelKey = channelKeyForRoute(event.route);
  const channel = channels[channelKey];
  if (!channel) return channels;
  const cleanEventText = (text) => cleanSlotText(`${channelKey}|${event.type}`, text);
  const segmentOf = (slot) =>
    Number(event.segmentIndex) ? Number(event.segmentIndex) : slot.segmentIndex;
  switch (event.type) {
    case 'asr.result': {
      const text = getPreferredAsrPreviewText(event);
      if (text) channel.preview = { ...channel.preview, text, streaming: true };
      break;
    }
    case 'ast2.subtitle.source': {
      const text = cleanEventText(event.text);
      if (text) {
        channel.preview = {
          text,
          streaming: event.phase !== 'end',
          segmentIndex: segmentOf(channel.preview),
        };
      }
      break;
    }
    case 'ast2.subtitle.translation': {
      if (event.phase !== 'response' && event.phase !== 'end') break;
      const text = cleanEventText(event.text || event.translatedText);
      if (text) {
        channel.translation = {
          text,
          phase: event.phase,
          segmentIndex: segmentOf(channel.translation),
        };
      }
      break;
    }
    case 'stable.translation':
    case 'playable.translation': {
      const text = cleanEventText(event.translatedText);
      if (text) channel.translation = { ...channel.translation, text, phase: 'end' };
      break;
    }
    case 'tts.playback':
      if (PLAYBACK_SLOT_STATUSES.has(event.status)) {
        channel.playback = { text: formatPlaybackText(event), status: event.status };
      }
      break;
    case 'ast2.tts.playback_started':
      channel.playback = {
        text: Number.isFinite(event.elapsedMs) ? `正在播放（${event.elapsedMs}ms）` : '正在播放',
        status: 'playing',
      };
      break;
    case 'ast2.tts.playback_completed':
      channel.playback = {
        text: Number.isFinite(event.elapsedMs) ? `播放完成（${event.elapsedMs}ms）` : '播放完成',
        status: 'completed',
      };
      break;
    default:
      break;
  }
  return channels;
}

// ---------------------------------------------------------------------------------------------
// Live subtitles and the call's history.

let nextMessageId = 0;

// Records a final subtitle. A message belongs to one segment of one session: the source and the
// translation of a segment meet in one message, and a later segment or another session's segment
// of the same number never overwrites it. A change replaces the message object and moves it to the
// front: the history view draws only that front part of the list.
export function commitSessionMessageFromEvent(event, history = state.sessionMessages) {
  if (!AST2_SUBTITLE_TYPES.has(event?.type) || event.phase !== 'end') return history;
  const channelKey = channelKeyForRoute(event.route);
  const list = history[channelKey];
  // The same text as the live slot's update of this event, so the cleaning is answered from there.
  const text = cleanSlotText(`${channelKey}|${event.type}`, event.text);
  if (!list || !text) return history;
  const sessionId = String(event.sessionId ?? '');
  const segmentIndex = Number(event.segmentIndex) || 0;
  const utteranceKey = String(event.utteranceKey ?? '');
  const receivedAt = Number.isFinite(event.receivedAt) ? event.receivedAt : Date.now();
  const endTime = Number(event.endTime) || 0;
  const textField = event.type === 'ast2.subtitle.source' ? 'sourceText' : 'translationText';

  let index = -1;
  if (segmentIndex > 0) {
    index = list.findIndex(
      (message) => message.sessionId === sessionId && message.segmentIndex === segmentIndex,
    );
  }
  if (index < 0 && utteranceKey) {
    index = list.findIndex(
      (message) => message.sessionId === sessionId && message.utteranceKey === utteranceKey,
    );
  }
  if (index >= 0) {
    const [message] = list.splice(index, 1);
    list.unshift({
      ...message,
      [textField]: text,
      endTime: endTime || message.endTime,
      receivedAt,
    });
  } else {
    list.unshift({
      id: ++nextMessageId,
      sessionId,
      segmentIndex,
      utteranceKey,
      sourceText: '',
      translationText: '',
      [textField]: text,
      startTime: Number(event.startTime) || 0,
      endTime,
      receivedAt,
    });
  }
  return history;
}

export function clearSessionConversationHistory(history = state.sessionMessages) {
  history.customer.length = 0;
  history.operator.length = 0;
  return history;
}

function clearConversationHistoryState() {
  clearSessionConversationHistory();
  renderSubtitleBoard();
}

function currentDeliveryMode() {
  const settings = state.localSettings ?? state.runtimeLocalSettings;
  return settings ? getCustomerHearDeliveryMode(settings.languages) : 'voice';
}

const SLOT_CLASS_PREFIX = 'subtitle-line subtitle-line-';

export function renderLiveSubtitleSlot(target, slotName, slot, channel) {
  if (!target) return;
  let text =
    cleanSlotText(`${channel}|${slotName}`, slot.text) ||
    LIVE_CHANNEL_PLACEHOLDERS[channel][slotName];
  let empty = !slot.text;
  if (
    channel === 'operator' &&
    slotName === 'playback' &&
    !slot.text &&
    currentDeliveryMode() === 'subtitle'
  ) {
    text = SUBTITLE_ONLY_PLAYBACK_TEXT;
    empty = true;
  }
  const streaming =
    Boolean(slot.text) &&
    ((slotName === 'preview' && slot.streaming) ||
      (slotName === 'translation' && slot.phase === 'response'));
  let className = `${SLOT_CLASS_PREFIX}${slotName}`;
  if (empty) className += ' subtitle-line-empty';
  if (streaming) className += ' subtitle-line-streaming';
  const line = target.firstElementChild;
  if (line && target.childNodes.length === 1 && line.tagName === 'SPAN') {
    if (line.className !== className) line.className = className;
    setText(line, text);
    return;
  }
  target.replaceChildren(makeElement('span', className, text));
}

// The history lists are drawn by views that touch only the cards an event changed.
const historyViews = Object.fromEntries(
  ['customer', 'operator'].map((channel) => [
    channel,
    createCallHistoryView(
      {
        role: CHANNEL_ROLE[channel],
        channelName: CHANNEL_NAME[channel],
        translationLabel: TRANSLATION_LABEL[channel],
      },
      sanitizeAst2DisplayText,
    ),
  ]),
);

// The live card's texts while the channel's sentence is still being spoken or translated, else
// null.
function liveCardContent(channel) {
  const slots = state.liveChannels[channel];
  const previewLive = Boolean(slots.preview.text) && slots.preview.streaming;
  if (!previewLive && slots.translation.phase !== 'response') return null;
  return {
    preview: cleanSlotText(`${channel}|preview`, slots.preview.text),
    translation: cleanSlotText(`${channel}|translation`, slots.translation.text),
  };
}

export function renderSessionHistoryChannel(target, channel) {
  historyViews[channel]?.(target, state.sessionMessages[channel], liveCardContent(channel));
}

export function renderSubtitleBoard() {
  if (!hasDocument) return;
  for (const channel of ['customer', 'operator']) {
    const slots = state.liveChannels[channel];
    for (const slotName of ['preview', 'translation', 'playback']) {
      renderLiveSubtitleSlot(
        byId(`${channel}-${slotName}-value`),
        slotName,
        slots[slotName],
        channel,
      );
    }
  }
  renderSessionHistoryChannel(byId('customer-session-history'), 'customer');
  renderSessionHistoryChannel(byId('operator-session-history'), 'operator');
}

if (hasDocument) {
  bootstrapWindow5App().catch((error) =>
    console.error('[bootstrap] page start-up failed', errorText(error)),
  );
}
