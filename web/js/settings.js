// The operator's settings: the shared record the host keeps, the page's own local record with its
// protected keys, the language catalogue with the rules a call's languages must pass, and the
// automatic routing of the four audio devices. Everything but the storage functions is a pure
// function of its arguments.

// ---------------------------------------------------------------------------------------------
// Deployment: where the cloud services are. The host hands its validated values to the page; the
// page checks them again so that nothing it builds a URL from can carry a scheme or a path.

export const DEFAULT_SPEECH_HOST = 'openspeech.bytedance.com';
export const DEFAULT_ARK_HOST = 'ark.cn-beijing.volces.com';

const HOST_LABEL = /^[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?$/;
const IPV6_LITERAL = /^\[[0-9A-Fa-f:.]+\]$/;

function isPort(text) {
  if (!/^[0-9]{1,5}$/.test(text)) return false;
  const port = Number(text);
  return port >= 1 && port <= 65535;
}

// "name", "name:port", "1.2.3.4:port" and "[v6]:port", with nothing else in them.
export function isPlainHost(value) {
  if (typeof value !== 'string' || value === '') return false;
  if (value.startsWith('[')) {
    const close = value.indexOf(']');
    if (close < 0 || !IPV6_LITERAL.test(value.slice(0, close + 1))) return false;
    const rest = value.slice(close + 1);
    return rest === '' || (rest.startsWith(':') && isPort(rest.slice(1)));
  }
  const colon = value.indexOf(':');
  const name = colon < 0 ? value : value.slice(0, colon);
  if (colon >= 0 && !isPort(value.slice(colon + 1))) return false;
  return name.length <= 253 && name.split('.').every((label) => HOST_LABEL.test(label));
}

function pageWindow() {
  return typeof window === 'object' && window !== null ? window : null;
}

function hostCore() {
  const core = pageWindow()?.hostPageApi?.core;
  return core && core.invoke ? core : null;
}

// The service hosts this page talks to: the host's deployment settings, or the built-in
// defaults without the host (preview) or for a value that is not a plain host.
export function getDeploymentHosts() {
  const deployment = pageWindow()?.hostPageApi?.deployment;
  const pick = (value, fallback) => (isPlainHost(value) ? value : fallback);
  return {
    speechHost: pick(deployment?.speechHost, DEFAULT_SPEECH_HOST),
    arkHost: pick(deployment?.arkHost, DEFAULT_ARK_HOST),
  };
}

export const AST2_ENDPOINT_PATH = '/api/v4/ast/v2/translate';
export const AST2_RESOURCE_ID = 'volc.service_type.10053';
export const AST2_DEFAULT_SPEAKER = 'zh_female_vv_uranus_bigtts';
const TTS_ENDPOINT_PATH = '/api/v3/tts/bidirection';
const ARK_ENDPOINT_PATH = '/api/v3/chat/completions';

export function ast2EndpointUrl(hosts = getDeploymentHosts()) {
  return `wss://${hosts.speechHost}${AST2_ENDPOINT_PATH}`;
}

// ---------------------------------------------------------------------------------------------
// Language catalogue and rules.

const language = (code, label, group, flags = {}) =>
  Object.freeze({
    code,
    label,
    group,
    lang8Voice: Boolean(flags.voice),
    s2sTarget: Boolean(flags.s2s),
    subtitleOnly: Boolean(flags.subtitleOnly),
    sourceOnly: Boolean(flags.sourceOnly),
  });

export const AST2_LANGUAGE_OPTIONS = Object.freeze([
  language('zh', '中文', 'standard', { s2s: true, voice: true }),
  language('en', '英语', 'standard', { s2s: true, voice: true }),
  language('de', '德语', 'standard', { voice: true }),
  language('fr', '法语', 'standard', { voice: true }),
  language('es', '西班牙语', 'standard', { voice: true }),
  language('id', '印尼语', 'standard', { voice: true }),
  language('ja', '日语', 'standard', { voice: true }),
  language('pt', '葡萄牙语', 'standard', { voice: true }),
  language('ko', '韩语', 'standard', { subtitleOnly: true }),
  language('tr', '土耳其语', 'standard', { subtitleOnly: true }),
  language('ms', '马来语', 'standard', { subtitleOnly: true }),
  language('nl', '荷兰语', 'standard', { subtitleOnly: true }),
  language('ro', '罗马尼亚语', 'standard', { subtitleOnly: true }),
  language('pl', '波兰语', 'standard', { subtitleOnly: true }),
  language('cs', '捷克语', 'standard', { subtitleOnly: true }),
  language('ar', '阿拉伯语', 'standard', { subtitleOnly: true }),
  language('th', '泰语', 'standard', { subtitleOnly: true }),
  language('vi', '越南语', 'standard', { subtitleOnly: true }),
  language('ru', '俄语', 'standard', { subtitleOnly: true }),
  language('it', '意大利语', 'standard', { subtitleOnly: true }),
  language('yue-CN', '粤语', 'dialect', { sourceOnly: true }),
  language('sh-CN', '上海话', 'dialect', { sourceOnly: true }),
  language('zhen', '中英混合', 'special', { s2s: true, voice: true }),
]);

export const AST2_LANG8_VOICE_CODES = Object.freeze(
  AST2_LANGUAGE_OPTIONS.filter((entry) => entry.lang8Voice).map((entry) => entry.code),
);

export const AST2_LANGUAGE_GROUP_LABELS = Object.freeze({
  standard: '全球语种（lang_20）',
  dialect: '方言（仅作识别源语种）',
  special: '特殊模式',
  voice: '语音播报（低延迟，8种）',
  subtitle: '仅字幕（无语音播报）',
});

const ZHEN = 'zhen';

export function findAst2Language(code) {
  const text = settingText(code).trim();
  if (text === '') return null;
  const exact = AST2_LANGUAGE_OPTIONS.find((entry) => entry.code === text);
  if (exact) return exact;
  const folded = text.toLowerCase();
  return AST2_LANGUAGE_OPTIONS.find((entry) => entry.code.toLowerCase() === folded) ?? null;
}

export function normalizeAst2LanguageCode(code, fallback = '') {
  return findAst2Language(code)?.code ?? fallback;
}

export function getLanguageLabel(code) {
  const entry = findAst2Language(code);
  if (entry) return entry.label;
  const text = settingText(code).trim();
  return text === '' ? '未设置' : text;
}

export function isAst2Lang8VoiceTarget(code) {
  const entry = findAst2Language(code);
  return Boolean(entry && AST2_LANG8_VOICE_CODES.includes(entry.code));
}

export function resolveAst2Languages(languages) {
  const source = isPlainObject(languages) ? languages : {};
  const myLanguage = normalizeAst2LanguageCode(source.myLanguage, 'zh');
  const customerLanguage = normalizeAst2LanguageCode(source.customerLanguage, 'en');
  const customerSpeakLanguage = normalizeAst2LanguageCode(
    source.customerSpeakLanguage,
    customerLanguage,
  );
  return { myLanguage, customerSpeakLanguage, customerLanguage };
}

export function getCustomerHearDeliveryMode(languages) {
  return isAst2Lang8VoiceTarget(resolveAst2Languages(languages).customerLanguage)
    ? 'voice'
    : 'subtitle';
}

export function getAst2LanguageOptionsForField(fieldKey) {
  if (fieldKey === 'myLanguage') {
    return AST2_LANGUAGE_OPTIONS.filter((entry) => entry.s2sTarget && !entry.sourceOnly);
  }
  if (fieldKey === 'customerLanguage') {
    return AST2_LANGUAGE_OPTIONS.filter((entry) => !entry.sourceOnly);
  }
  return [...AST2_LANGUAGE_OPTIONS];
}

export function getCustomerLanguageOptionGroups() {
  return [
    {
      key: 'voice',
      label: AST2_LANGUAGE_GROUP_LABELS.voice,
      options: AST2_LANGUAGE_OPTIONS.filter((entry) => entry.lang8Voice),
    },
    {
      key: 'subtitle',
      label: AST2_LANGUAGE_GROUP_LABELS.subtitle,
      options: AST2_LANGUAGE_OPTIONS.filter((entry) => entry.subtitleOnly),
    },
  ];
}

function checkDirection(directionLabel, source, target) {
  if (source === ZHEN || target === ZHEN) {
    if (source === ZHEN && target === ZHEN) return null;
    return `${directionLabel}：中英混合模式要求源语种与目标语种都选「中英混合」。`;
  }
  if (source === target) return `${directionLabel}：源语种与目标语种不能相同。`;
  return null;
}

function languageRuleFailure(resolved) {
  const mine = findAst2Language(resolved.myLanguage);
  if (!mine.s2sTarget) {
    return `「我说的语言」须为中文、英语或中英混合。${mine.label} 仅可作为识别源语种。`;
  }
  const towardsMe = checkDirection('客户→我', resolved.customerSpeakLanguage, resolved.myLanguage);
  if (towardsMe) return towardsMe;
  const hearing = findAst2Language(resolved.customerLanguage);
  if (hearing.sourceOnly) return `我→客户：${hearing.label} 不能作为客户听到的语言。`;
  return checkDirection('我→客户', resolved.myLanguage, resolved.customerLanguage);
}

export function validateAst2LanguageConfig(languages) {
  const resolved = resolveAst2Languages(languages);
  const message = languageRuleFailure(resolved);
  if (message) return { ok: false, message };
  return {
    ok: true,
    ...resolved,
    entries: {
      myLanguage: findAst2Language(resolved.myLanguage),
      customerSpeakLanguage: findAst2Language(resolved.customerSpeakLanguage),
      customerLanguage: findAst2Language(resolved.customerLanguage),
    },
    customerHearDeliveryMode: getCustomerHearDeliveryMode(resolved),
  };
}

export function getLanguageDirectionSummary(settings) {
  const resolved = resolveAst2Languages(settings?.languages);
  const myLabel = getLanguageLabel(resolved.myLanguage);
  const customerSpeakLabel = getLanguageLabel(resolved.customerSpeakLanguage);
  const customerHearLabel = getLanguageLabel(resolved.customerLanguage);
  const deliveryMode = getCustomerHearDeliveryMode(resolved);
  const delivery = deliveryMode === 'voice' ? '语音播报' : '仅字幕（无语音）';
  return {
    myLabel,
    customerSpeakLabel,
    customerHearLabel,
    deliveryMode,
    downlink: `客户说 ${customerSpeakLabel} → 给我 ${myLabel}（语音）`,
    uplink: `我说 ${myLabel} → 给客户 ${customerHearLabel}（${delivery}）`,
  };
}

// ---------------------------------------------------------------------------------------------
// Settings records.

function isPlainObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The text a stored or typed value stands for, or null when it stands for none: an object or an
// array is never a setting's value, and must not turn into "[object Object]".
function settingValueText(value) {
  if (typeof value === 'string') return value;
  if (typeof value === 'number') return Number.isFinite(value) ? JSON.stringify(value) : null;
  if (typeof value === 'boolean') return JSON.stringify(value);
  return null;
}

function settingText(value) {
  return settingValueText(value) ?? '';
}

function deepFreeze(value) {
  if (typeof value === 'object' && value !== null) {
    Object.values(value).forEach(deepFreeze);
    Object.freeze(value);
  }
  return value;
}

export const DEFAULT_SHARED_SETTINGS = deepFreeze({
  workspaceName: 'kestrel2',
  operatorLabel: '窗口 5',
  logLevel: 'info',
  preferredMicrophone: '',
  preferredMonitorDevice: '',
  preferredCustomerOutput: '',
  notes: 'UI 只消费状态和 preview，不参与业务判断。',
});

export const LOCAL_SETTINGS_STORAGE_KEY = 'kestrel2.window5.local-settings';

// Only one pipeline can be started from the page; any other stored provider would leave a start
// waiting for sessions that nothing opens.
export const SPEECH_PROVIDERS = Object.freeze(['doubao_ast2', 'cascade']);
const DEFAULT_SPEECH_PROVIDER = 'doubao_ast2';

function buildDefaultLocalSettings(hosts) {
  return {
    languages: { myLanguage: 'zh', customerSpeakLanguage: 'en', customerLanguage: 'en' },
    audio: {
      myMicrophone: '',
      customerAudioSource: '',
      customerOutputChannel: '',
      myMonitorDevice: '',
    },
    asr: {
      apiKey: '',
      resourceId: AST2_RESOURCE_ID,
      endpoint: ast2EndpointUrl(hosts),
      showUtterances: 'true',
      resultType: 'single',
      endWindowSize: '800',
      forceToSpeechTime: '300',
      enableNonstream: 'true',
      volcanoAsrParameters: '',
    },
    provider: { speechProvider: DEFAULT_SPEECH_PROVIDER },
    // The model endpoint id is issued per deployment and the host does not hand one over yet.
    ark: { endpoint: `https://${hosts.arkHost}${ARK_ENDPOINT_PATH}`, modelId: '' },
    tts: {
      apiKey: '',
      resourceId: 'seed-tts-2.0',
      speaker: AST2_DEFAULT_SPEAKER,
      endpoint: `wss://${hosts.speechHost}${TTS_ENDPOINT_PATH}`,
    },
    clone: {
      enableVoiceCloneForUplink: 'false',
      clonedVoiceId: '',
      voiceCloneConsentConfirmed: 'false',
      cloneStatus: 'pending',
    },
  };
}

export const DEFAULT_LOCAL_SETTINGS = deepFreeze(buildDefaultLocalSettings(getDeploymentHosts()));

const fields = (type, ...keys) => keys.map((key) => Object.freeze({ key, type }));

export const SETTINGS_GROUPS = deepFreeze({
  languages: fields('language', 'myLanguage', 'customerSpeakLanguage', 'customerLanguage'),
  provider: fields('text', 'speechProvider'),
  audio: fields(
    'route',
    'myMicrophone',
    'customerAudioSource',
    'customerOutputChannel',
    'myMonitorDevice',
  ),
  asr: [
    ...fields('secret', 'apiKey'),
    ...fields(
      'text',
      'resourceId',
      'endpoint',
      'showUtterances',
      'resultType',
      'endWindowSize',
      'forceToSpeechTime',
      'enableNonstream',
      'volcanoAsrParameters',
    ),
  ],
  ark: fields('text', 'endpoint', 'modelId'),
  tts: [...fields('secret', 'apiKey'), ...fields('text', 'resourceId', 'speaker', 'endpoint')],
  clone: fields(
    'text',
    'enableVoiceCloneForUplink',
    'clonedVoiceId',
    'voiceCloneConsentConfirmed',
    'cloneStatus',
  ),
});

const SECRET_FIELDS = Object.entries(SETTINGS_GROUPS).flatMap(([group, list]) =>
  list.filter((field) => field.type === 'secret').map((field) => ({ group, key: field.key })),
);

export const OPERATOR_SETTINGS_GROUPS = deepFreeze({
  languages: [
    { key: 'myLanguage', label: '我说的语言', type: 'language' },
    { key: 'customerSpeakLanguage', label: '客户说的语言', type: 'language' },
    { key: 'customerLanguage', label: '客户听到的语言', type: 'language' },
  ],
  audio: [
    { key: 'myMicrophone', label: '我说话用的麦克风', type: 'route', direction: 'input' },
    {
      key: 'customerAudioSource',
      label: '客户声音从这里进来（选择安装的虚拟声卡之一）',
      type: 'route',
      direction: 'output',
    },
    { key: 'myMonitorDevice', label: '中文翻译播到我的耳机', type: 'route', direction: 'output' },
    {
      key: 'customerOutputChannel',
      label: '英语翻译送回给客户（选择另外一个安装的虚拟声卡）',
      type: 'route',
      direction: 'output',
    },
  ],
  account: [{ key: 'apiKey', label: '豆包 API Key', type: 'secret', storageGroup: 'asr' }],
});

export function getOperatorSettingsGroups() {
  return OPERATOR_SETTINGS_GROUPS;
}

export const DEVICE_ROUTE_FIELDS = deepFreeze([
  {
    key: 'myMicrophone',
    group: 'audio',
    sharedField: 'preferredMicrophone',
    directions: ['input'],
    preferredCategories: ['microphone'],
  },
  {
    key: 'customerAudioSource',
    group: 'audio',
    sharedField: null,
    directions: ['output'],
    preferredCategories: ['customer-output', 'output'],
  },
  {
    key: 'customerOutputChannel',
    group: 'audio',
    sharedField: 'preferredCustomerOutput',
    directions: ['output'],
    preferredCategories: ['customer-output', 'monitor'],
  },
  {
    key: 'myMonitorDevice',
    group: 'audio',
    sharedField: 'preferredMonitorDevice',
    directions: ['output'],
    preferredCategories: ['output', 'monitor'],
  },
]);

export function cloneSettings(settings) {
  return JSON.parse(JSON.stringify(settings));
}

export function normalizeSharedSettings(input) {
  const source = isPlainObject(input) ? input : {};
  const result = {};
  for (const [key, fallback] of Object.entries(DEFAULT_SHARED_SETTINGS)) {
    result[key] = settingValueText(source[key]) ?? fallback;
  }
  return result;
}

function normalizeSpeechProvider(value) {
  const provider = value.trim().toLowerCase();
  return SPEECH_PROVIDERS.includes(provider) ? provider : DEFAULT_SPEECH_PROVIDER;
}

export function normalizeLocalSettings(input) {
  const source = isPlainObject(input) ? input : {};
  const result = cloneSettings(DEFAULT_LOCAL_SETTINGS);
  for (const [group, list] of Object.entries(SETTINGS_GROUPS)) {
    const stored = source[group];
    if (!isPlainObject(stored)) continue;
    for (const { key } of list) {
      const text = settingValueText(stored[key]);
      if (text !== null) result[group][key] = text;
    }
  }
  result.provider.speechProvider = normalizeSpeechProvider(result.provider.speechProvider);
  Object.assign(result.languages, resolveAst2Languages(result.languages));
  return result;
}

export function mergeSharedIntoLocal(shared, local) {
  const result = normalizeLocalSettings(local);
  const source = isPlainObject(shared) ? shared : {};
  for (const route of DEVICE_ROUTE_FIELDS) {
    if (!route.sharedField) continue;
    const value = settingText(source[route.sharedField]);
    if (value.trim() !== '') result.audio[route.key] = value;
  }
  return result;
}

export function toSharedSettings(shared, local) {
  const result = normalizeSharedSettings(shared);
  const audio = isPlainObject(local?.audio) ? local.audio : {};
  for (const route of DEVICE_ROUTE_FIELDS) {
    if (route.sharedField) result[route.sharedField] = settingText(audio[route.key]);
  }
  return result;
}

function defaultFieldValue(group, key) {
  return DEFAULT_LOCAL_SETTINGS[group]?.[key] ?? '';
}

export function updateLocalField(settings, groupName, fieldKey, value) {
  if (!isPlainObject(settings[groupName])) settings[groupName] = {};
  const text = value === undefined || value === null ? '' : settingValueText(value);
  settings[groupName][fieldKey] = text ?? defaultFieldValue(groupName, fieldKey);
  return settings;
}

// ---------------------------------------------------------------------------------------------
// The stored record and its protected keys. Keys are protected by the host for the current user
// and stored only in that form; the page unprotects them once at start-up and keeps the plain
// values in memory, so reading the record stays synchronous. Writing may have to wait for the
// host to protect a changed key, so saves are queued and applied in the order they were made.

const PROTECTED_SECRET_PREFIX = /^k2p[0-9]+:/;

export function isProtectedSecretText(value) {
  return typeof value === 'string' && PROTECTED_SECRET_PREFIX.test(value);
}

const plainByProtected = new Map();
const protectedByPlain = new Map();
let saveQueue = Promise.resolve();
let queuedSaves = 0;
let newestQueuedRecord = null;

function pageStorage() {
  try {
    return pageWindow()?.localStorage ?? null;
  } catch (error) {
    // Storage can be refused outright (for example by the browser's privacy settings).
    console.warn('[window5] local storage unavailable', error);
    return null;
  }
}

function readStoredRecord(storage) {
  const text = storage.getItem(LOCAL_SETTINGS_STORAGE_KEY);
  if (text === null || text === undefined || text === '') return null;
  try {
    return JSON.parse(text);
  } catch (error) {
    console.warn('[window5] stored local settings are not JSON; defaults used', error.message);
    return null;
  }
}

function rememberSecret(plain, protectedText) {
  plainByProtected.set(protectedText, plain);
  protectedByPlain.set(plain, protectedText);
}

// Reads the protected keys of the stored record through the host. The page awaits this once
// before it first reads the record; a key that cannot be unprotected (another user's, a damaged
// text, no host) then reads as empty and the settings form asks for it again.
export async function initLocalSettings() {
  plainByProtected.clear();
  protectedByPlain.clear();
  const storage = pageStorage();
  const stored = storage ? readStoredRecord(storage) : null;
  if (!isPlainObject(stored)) return;

  const core = hostCore();
  let unreadable = 0;
  for (const { group, key } of SECRET_FIELDS) {
    const value = isPlainObject(stored[group]) ? stored[group][key] : undefined;
    if (!isProtectedSecretText(value) || plainByProtected.has(value)) continue;
    if (!core) {
      unreadable += 1;
      continue;
    }
    try {
      const plain = await core.invoke('unprotect_secret', { protectedText: value });
      if (typeof plain === 'string' && plain !== '') rememberSecret(plain, value);
      else unreadable += 1;
    } catch (error) {
      unreadable += 1;
      console.warn(`[window5] unprotect_secret failed for ${group}.${key}`, String(error));
    }
  }
  if (unreadable > 0) {
    console.warn(
      `[window5] ${unreadable} stored key(s) could not be unprotected and read as empty`,
    );
  }
}

export function loadLocalSettings() {
  if (queuedSaves > 0) return cloneSettings(newestQueuedRecord);
  const storage = pageStorage();
  const stored = storage ? readStoredRecord(storage) : null;
  if (!isPlainObject(stored)) return cloneSettings(DEFAULT_LOCAL_SETTINGS);
  try {
    const plain = cloneSettings(stored);
    for (const { group, key } of SECRET_FIELDS) {
      const value = isPlainObject(plain[group]) ? plain[group][key] : undefined;
      // A key stored before protection existed is read as it is; it is protected at the next save.
      if (isProtectedSecretText(value)) plain[group][key] = plainByProtected.get(value) ?? '';
    }
    return normalizeLocalSettings(plain);
  } catch (error) {
    console.warn('[window5] stored local settings cannot be read; defaults used', error);
    return cloneSettings(DEFAULT_LOCAL_SETTINGS);
  }
}

// The record as stored, or null while a key still has to be protected by the host. Without the
// host no key is stored at all.
function storedFormWithKnownSecrets(record, hostPresent) {
  const stored = cloneSettings(record);
  for (const { group, key } of SECRET_FIELDS) {
    const plain = record[group][key];
    if (plain === '') continue;
    if (!hostPresent) {
      stored[group][key] = '';
      continue;
    }
    const protectedText = protectedByPlain.get(plain);
    if (protectedText === undefined) return null;
    stored[group][key] = protectedText;
  }
  return stored;
}

async function protectChangedSecrets(record) {
  const core = hostCore();
  for (const { group, key } of SECRET_FIELDS) {
    const plain = record[group][key];
    if (plain === '' || protectedByPlain.has(plain) || !core) continue;
    let answer;
    try {
      answer = await core.invoke('protect_secret', { text: plain });
    } catch (error) {
      throw new Error(`SETTINGS_SECRET_PROTECT_FAILED:${group}.${key}: ${String(error)}`);
    }
    // Anything but a protected text would put the key into storage in a form we cannot vouch for.
    if (!isProtectedSecretText(answer)) {
      throw new Error(`SETTINGS_SECRET_PROTECT_FAILED:${group}.${key}: unexpected answer`);
    }
    rememberSecret(plain, answer);
  }
}

function writeRecord(storage, stored) {
  storage.setItem(LOCAL_SETTINGS_STORAGE_KEY, JSON.stringify(stored));
}

// Stores the record; resolves once it is in storage. When every key is already known in its
// protected form (the usual case: only languages or devices changed) the write happens before
// this returns. A key that the host cannot protect fails the save and nothing of it is stored.
export function saveLocalSettings(settings) {
  const storage = pageStorage();
  if (!storage) return Promise.resolve();
  const record = normalizeLocalSettings(settings);

  if (queuedSaves === 0) {
    const stored = storedFormWithKnownSecrets(record, hostCore() !== null);
    if (stored) {
      try {
        writeRecord(storage, stored);
        return Promise.resolve();
      } catch (error) {
        console.error('[window5] local settings could not be stored', error);
        return Promise.reject(error);
      }
    }
  }

  queuedSaves += 1;
  newestQueuedRecord = record;
  const save = saveQueue.then(async () => {
    await protectChangedSecrets(record);
    const stored = storedFormWithKnownSecrets(record, hostCore() !== null);
    if (!stored) throw new Error('SETTINGS_SECRET_PROTECT_FAILED:host unavailable');
    writeRecord(storage, stored);
  });
  saveQueue = save.catch((error) => {
    console.error('[window5] local settings could not be stored', String(error.message ?? error));
  });
  return save.finally(() => {
    queuedSaves -= 1;
    if (queuedSaves === 0) newestQueuedRecord = null;
  });
}

// ---------------------------------------------------------------------------------------------
// Device auto-routing. Virtual cable and Voicemeeter endpoints are recognised by their labels;
// a route is given only a device that its rules accept, and the customer's audio source only a
// device that the host's capture-source rule for the downlink will also accept, so the page never
// reports ready a call that the host refuses to start.

export const FIELD_KEYWORDS = deepFreeze({
  myMicrophone: ['mic', 'microphone', '麦克风', '话筒'],
  customerAudioSource: ['cable input', 'virtual', 'cable', 'vb-audio', '客户'],
  customerOutputChannel: ['cable input', 'virtual', 'cable', 'vb-audio', '客户', '输出'],
  myMonitorDevice: ['headphone', 'headset', 'speaker', 'realtek', '耳机', '扬声器', '喇叭'],
});

const OUTPUT_ROUTES = new Set(['customerOutputChannel', 'myMonitorDevice']);

function routeDefinition(route) {
  const key = typeof route === 'string' ? route : route?.key;
  return DEVICE_ROUTE_FIELDS.find((field) => field.key === key) ?? null;
}

function deviceList(devices) {
  return Array.isArray(devices) ? devices.filter(isPlainObject) : [];
}

function findDevice(devices, id) {
  const wanted = settingText(id).trim();
  if (wanted === '') return null;
  return devices.find((device) => device.id === wanted) ?? null;
}

function normalizedLabel(device) {
  return settingText(device?.label).trim().toLowerCase();
}

const has = (label, text) => label.includes(text);
const hasAny = (label, texts) => texts.some((text) => label.includes(text));
const hasSixteenChannelMark = (label) => /\b16\s*ch\b/.test(label) || has(label, '16ch');
const hasHiFiMark = (label) => has(label, 'hi-fi') || has(label, 'hifi');

function textInFirstParentheses(label) {
  const open = label.indexOf('(');
  if (open < 0) return null;
  const close = label.indexOf(')', open + 1);
  return close < 0 ? null : label.slice(open + 1, close);
}

export function cablePairProfile(device) {
  const label = normalizedLabel(device);
  const inside = textInFirstParentheses(label);
  const product = inside === null ? label : inside.trim();
  const variant = hasSixteenChannelMark(label) ? '16ch' : hasHiFiMark(label) ? 'hifi' : 'stereo';
  const playbackSide =
    has(label, 'input') ||
    /\bin\s*16/.test(label) ||
    (variant === 'hifi' && has(label, 'in') && !has(label, 'output'));
  const captureSide =
    has(label, 'output') || /\bout\s*16/.test(label) || (variant === 'hifi' && has(label, 'out'));
  const side = playbackSide ? 'in' : captureSide ? 'out' : 'unknown';
  return { product, variant, side };
}

function voicemeeterLane(device) {
  const label = normalizedLabel(device);
  if (has(label, 'aux')) return 'aux';
  if (has(label, 'vaio3')) return 'vaio3';
  const numbered = label.match(/\bin\s*([0-9])/) ?? label.match(/\bout\s*([0-9])/);
  return numbered ? `in${numbered[1]}` : 'main';
}

const isOutput = (device) => device?.direction === 'output';
const isInput = (device) => device?.direction === 'input';

export function hasVoicemeeterLabel(device) {
  return has(normalizedLabel(device), 'voicemeeter');
}

export function isVirtualDevice(device) {
  const label = normalizedLabel(device);
  return hasAny(label, ['virtual', 'cable', 'vb-audio', 'hi-fi', '虚拟', 'voicemeeter']);
}

export function isPhysicalMicrophone(device) {
  return isInput(device) && !isVirtualDevice(device);
}

export function isPhysicalPlaybackDevice(device) {
  return isOutput(device) && !isVirtualDevice(device);
}

export function isCableInputEndpoint(device) {
  if (!isOutput(device) || hasVoicemeeterLabel(device)) return false;
  const label = normalizedLabel(device);
  if (hasHiFiMark(label)) return has(label, 'in') && !has(label, 'output');
  return (
    has(label, 'cable') && (has(label, 'input') || /\bin\s*16/.test(label) || has(label, 'in16'))
  );
}

export function isHiFiCableInput(device) {
  const label = normalizedLabel(device);
  return (
    isOutput(device) &&
    !hasVoicemeeterLabel(device) &&
    hasHiFiMark(label) &&
    has(label, 'in') &&
    !has(label, 'output')
  );
}

export function isSixteenChannelCableInput(device) {
  return cablePairProfile(device).variant === '16ch' && isCableInputEndpoint(device);
}

export function isVbCableInput(device) {
  return (
    isCableInputEndpoint(device) &&
    !isHiFiCableInput(device) &&
    !isSixteenChannelCableInput(device) &&
    cablePairProfile(device).variant === 'stereo'
  );
}

export function isVoicemeeterPlaybackEndpoint(device) {
  if (!isOutput(device) || !hasVoicemeeterLabel(device)) return false;
  const label = normalizedLabel(device);
  return (
    /\bvoicemeeter input\b/.test(label) ||
    has(label, 'aux input') ||
    has(label, 'vaio3 input') ||
    /\bvoicemeeter in\s*[0-9]/.test(label)
  );
}

function hasVoicemeeterCaptureName(label) {
  return (
    has(label, 'voicemeeter') &&
    (/\bvoicemeeter output\b/.test(label) ||
      has(label, 'aux output') ||
      has(label, 'vaio3 output') ||
      /\bvoicemeeter out\s*(?:[ab]\s*)?[0-9]/.test(label))
  );
}

export function isVoicemeeterCaptureEndpoint(device) {
  return isInput(device) && hasVoicemeeterCaptureName(normalizedLabel(device));
}

export function isVirtualPlaybackEndpoint(device) {
  return isCableInputEndpoint(device) || isVoicemeeterPlaybackEndpoint(device);
}

function endpointKey(device) {
  if (isVoicemeeterPlaybackEndpoint(device)) return `voicemeeter|${voicemeeterLane(device)}`;
  const profile = cablePairProfile(device);
  if (profile.side !== 'in' || profile.product === '') return null;
  return `${profile.product}|${profile.variant}`;
}

function shareCableProduct(left, right) {
  return (
    isCableInputEndpoint(left) &&
    isCableInputEndpoint(right) &&
    cablePairProfile(left).product === cablePairProfile(right).product
  );
}

const PHYSICAL_PLAYBACK_WORDS = [
  'speaker',
  'realtek',
  'headphone',
  'headset',
  '扬声器',
  '喇叭',
  '耳机',
];

// The host's capture-source rule for the downlink, as it judges an output endpoint of its own
// catalogue (which lists only available endpoints): no monitor, no physical speaker or headset,
// no shared listening endpoint; then an explicit customer output or the playback side of a
// VB-Audio cable other than the Hi-Fi one.
export function passesDownlinkSourceRule(device) {
  if (!isOutput(device)) return false;
  const label = normalizedLabel(device);
  if (device.category === 'monitor') return false;
  if (hasAny(label, PHYSICAL_PLAYBACK_WORDS)) return false;
  if (hasAny(label, ['shared', 'prompt', 'mix', 'what u hear'])) return false;
  if (device.category === 'customer-output') return true;
  if (device.category !== 'output') return false;
  if (!hasAny(label, ['vb-audio', 'vb-cable', 'virtual cable']) || hasHiFiMark(label)) return false;
  if (has(label, 'cable input')) return true;
  return (
    has(label, 'cable') &&
    !has(label, 'output') &&
    hasAny(label, ['in 16', 'in16', '16ch', '16 ch'])
  );
}

function isSuitableCustomerSource(device) {
  return isVbCableInput(device) && passesDownlinkSourceRule(device);
}

function firstWithPattern(captures, pattern) {
  return captures.find((device) => pattern.test(normalizedLabel(device))) ?? null;
}

export function findPairedVirtualAudioEndpoint(device, devices, wantedDirection = 'input') {
  if (!isPlainObject(device)) return null;
  const list = deviceList(devices).filter((candidate) => candidate.direction === wantedDirection);

  if (isVoicemeeterPlaybackEndpoint(device)) {
    const captures = list.filter((candidate) =>
      hasVoicemeeterCaptureName(normalizedLabel(candidate)),
    );
    const lane = voicemeeterLane(device);
    if (lane === 'main') {
      return (
        captures.find((candidate) => {
          const label = normalizedLabel(candidate);
          return /\bvoicemeeter output\b/.test(label) && !/\bout\s*[ab][0-9]/.test(label);
        }) ??
        firstWithPattern(captures, /\bvoicemeeter out b1\b/) ??
        firstWithPattern(captures, /\bvoicemeeter out b2\b/)
      );
    }
    if (lane === 'aux') return firstWithPattern(captures, /aux output/);
    if (lane === 'vaio3') return firstWithPattern(captures, /vaio3 output/);
    const digit = lane.slice(2);
    return firstWithPattern(captures, new RegExp(`\\bout\\s*b${digit}\\b|\\bout\\s*${digit}\\b`));
  }

  const profile = cablePairProfile(device);
  if (profile.product === '' || profile.side !== 'in') return null;
  return (
    list.find((candidate) => {
      const other = cablePairProfile(candidate);
      return (
        other.product === profile.product &&
        other.variant === profile.variant &&
        other.side === 'out'
      );
    }) ?? null
  );
}

function parenthesisedSuffix(device) {
  const label = settingText(device?.label);
  const inside = textInFirstParentheses(label);
  return inside === null ? '' : ` (${inside})`;
}

// What the calling software should list as the capture side of a playback endpoint, for when
// that capture side is not in the device list.
export function expectedCaptureLabel(device) {
  const suffix = parenthesisedSuffix(device);
  if (isVoicemeeterPlaybackEndpoint(device)) {
    const lane = voicemeeterLane(device);
    if (lane === 'aux') return `Voicemeeter AUX Output${suffix}`;
    if (lane === 'vaio3') return `Voicemeeter VAIO3 Output${suffix}`;
    if (lane === 'main') return `Voicemeeter Out B1${suffix}`;
    return `Voicemeeter Out B${lane.slice(2)}${suffix}`;
  }
  const variant = cablePairProfile(device).variant;
  if (variant === '16ch') return `CABLE Out 16ch${suffix}`;
  if (variant === 'hifi') return `Hi-Fi Cable Output${suffix}`;
  return `CABLE Output${suffix}`;
}

export function buildDeviceRouteOptions(devices, routeField, settings) {
  const route = routeDefinition(routeField);
  if (!route) return [];
  const list = deviceList(devices);
  let candidates = list.filter((device) => route.directions.includes(device.direction));

  if (route.key === 'customerAudioSource' && candidates.some(isSuitableCustomerSource)) {
    candidates = candidates.filter(isSuitableCustomerSource);
  }
  if (route.key === 'customerOutputChannel') {
    const source = findDevice(list, settings?.audio?.customerAudioSource);
    if (source) {
      candidates = candidates.filter(
        (device) => device.id !== source.id && !shareCableProduct(device, source),
      );
    }
  }

  const options = candidates.map((device) => ({
    value: device.id,
    text: `${settingText(device.label)} (${device.category}/${device.direction})`,
    preferred: route.preferredCategories.includes(device.category),
    availability: device.availability,
  }));
  const collator = new Intl.Collator('zh-CN');
  const byText = (a, b) => collator.compare(a.text, b.text);
  return [
    ...options.filter((option) => option.preferred).sort(byText),
    ...options.filter((option) => !option.preferred).sort(byText),
  ];
}

// Whether `device` may serve `route`. `context.takenOutputIds` are the output devices that the
// other output route holds; `context.customerSourceId` the current customer source.
export function isValidDeviceForRoute(route, device, devices, context = {}) {
  const definition = routeDefinition(route);
  if (!definition || !isPlainObject(device)) return false;
  const list = deviceList(devices);
  const taken = context.takenOutputIds ?? new Set();

  switch (definition.key) {
    case 'myMicrophone':
      return isPhysicalMicrophone(device);
    case 'customerAudioSource':
      return isSuitableCustomerSource(device);
    case 'myMonitorDevice':
      // The operator must never hear the channel that goes to the customer.
      return isPhysicalPlaybackDevice(device) && !taken.has(device.id);
    case 'customerOutputChannel': {
      if (!isVirtualPlaybackEndpoint(device) || taken.has(device.id)) return false;
      const source = findDevice(list, context.customerSourceId);
      if (source) {
        if (source.id === device.id || shareCableProduct(device, source)) return false;
        const sourceKey = endpointKey(source);
        const deviceKey = endpointKey(device);
        if (sourceKey !== null && deviceKey !== null && sourceKey === deviceKey) return false;
      }
      return (
        isVoicemeeterPlaybackEndpoint(device) ||
        findPairedVirtualAudioEndpoint(device, list, 'input') !== null
      );
    }
    default:
      return false;
  }
}

export function scoreDevice(route, device, devices, takenEndpointKeys = new Set()) {
  const definition = routeDefinition(route);
  const list = deviceList(devices);
  const label = normalizedLabel(device);
  let score = 0;

  const rank = definition.preferredCategories.indexOf(device.category);
  if (rank >= 0) score += 100 - 10 * rank;
  for (const keyword of FIELD_KEYWORDS[definition.key]) {
    if (label.includes(keyword)) score += 12;
  }

  switch (definition.key) {
    case 'myMicrophone':
      if (isPhysicalMicrophone(device)) score += 140;
      if (isVirtualDevice(device)) score -= 220;
      break;
    case 'customerAudioSource': {
      const variant = cablePairProfile(device).variant;
      if (isVbCableInput(device)) score += 160;
      if (isHiFiCableInput(device)) score -= 320;
      if (variant === 'stereo') score += 50;
      if (variant === '16ch') score -= 10;
      if (isPhysicalPlaybackDevice(device)) score -= 120;
      if (hasVoicemeeterLabel(device)) score -= 120;
      break;
    }
    case 'customerOutputChannel': {
      const variant = cablePairProfile(device).variant;
      const paired = findPairedVirtualAudioEndpoint(device, list, 'input') !== null;
      if (isCableInputEndpoint(device)) score += 160;
      if (isVoicemeeterPlaybackEndpoint(device)) {
        score += 300;
        if (voicemeeterLane(device) === 'main') score += 200;
        if (list.some(isHiFiCableInput)) score -= 280;
      }
      const key = endpointKey(device);
      if (key !== null && takenEndpointKeys.has(key)) score -= 500;
      if (takenEndpointKeys.size > 0 && variant === '16ch') score -= 200;
      if (takenEndpointKeys.size > 0 && variant === 'hifi') score += 220;
      if (paired) score += 120;
      else if (isVoicemeeterPlaybackEndpoint(device)) score += 40;
      else score -= 250;
      if (isPhysicalPlaybackDevice(device)) score -= 100;
      break;
    }
    case 'myMonitorDevice':
      if (isPhysicalPlaybackDevice(device)) score += 160;
      if (has(label, 'headphone') || has(label, '耳机')) score += 40;
      if (isVirtualDevice(device)) score -= 220;
      break;
    default:
      break;
  }
  return score;
}

// The best device for a route among those its rules accept, or null. Falling back to a device the
// rules refuse would cross the call's audio or start a call the host refuses, so the route is
// left without a device and the start check reports it as not found.
export function pickBestDevice(route, devices, context = {}) {
  const definition = routeDefinition(route);
  if (!definition) return null;
  const list = deviceList(devices);
  // The validity test already keeps the other output route's device out of an output route.
  const candidates = list.filter(
    (device) =>
      definition.directions.includes(device.direction) &&
      isValidDeviceForRoute(definition, device, list, context),
  );

  let best = null;
  let bestScore = -Infinity;
  for (const device of candidates) {
    const score = scoreDevice(definition, device, list, context.takenEndpointKeys);
    if (score > bestScore) {
      best = device;
      bestScore = score;
    }
  }
  return best;
}

export function autoAssignDeviceRoutes(settings, devices) {
  const result = normalizeLocalSettings(settings);
  const list = deviceList(devices);
  if (list.length === 0) return result;
  const takenOutputIds = new Set();
  const takenEndpointKeys = new Set();

  for (const route of DEVICE_ROUTE_FIELDS) {
    const context = {
      takenOutputIds,
      takenEndpointKeys,
      customerSourceId: result.audio.customerAudioSource,
    };
    const current = findDevice(list, result.audio[route.key]);
    const device =
      current && isValidDeviceForRoute(route, current, list, context)
        ? current
        : pickBestDevice(route, list, context);
    result.audio[route.key] = device ? device.id : '';
    if (!device) continue;
    const key = endpointKey(device);
    if (key !== null) takenEndpointKeys.add(key);
    if (OUTPUT_ROUTES.has(route.key)) takenOutputIds.add(device.id);
  }
  return result;
}

const OTHER_OUTPUT_ROUTE = {
  customerOutputChannel: 'myMonitorDevice',
  myMonitorDevice: 'customerOutputChannel',
};

export function resolveAudioDeviceRoutes(settings, devices) {
  const record = normalizeLocalSettings(settings);
  const audio = { ...record.audio };
  const chosen = {};
  const list = deviceList(devices);
  if (list.length === 0) {
    for (const route of DEVICE_ROUTE_FIELDS) chosen[route.key] = null;
    return { audio, devices: chosen };
  }

  for (const route of DEVICE_ROUTE_FIELDS) {
    // The other output route's device is taken only when that route may keep it: a choice that
    // is about to be replaced there must not leave this route without a device.
    const other = OTHER_OUTPUT_ROUTE[route.key];
    const otherDevice = other ? findDevice(list, audio[other]) : null;
    const otherKeeps =
      otherDevice !== null &&
      isValidDeviceForRoute(other, otherDevice, list, {
        customerSourceId: audio.customerAudioSource,
      });
    const takenOutputIds = new Set(otherKeeps ? [otherDevice.id] : []);
    const takenEndpointKeys = new Set(
      Object.values(chosen).filter(Boolean).map(endpointKey).filter((key) => key !== null),
    );
    const context = {
      takenOutputIds,
      takenEndpointKeys,
      customerSourceId: audio.customerAudioSource,
    };
    const current = findDevice(list, audio[route.key]);
    const device =
      current && isValidDeviceForRoute(route, current, list, context)
        ? current
        : pickBestDevice(route, list, context);
    chosen[route.key] = device;
    audio[route.key] = device ? device.id : '';
  }
  return { audio, devices: chosen };
}

export function syncResolvedAudioIntoSettings(settings, devices) {
  const result = normalizeLocalSettings(settings);
  const before = JSON.stringify(result.audio);
  result.audio = resolveAudioDeviceRoutes(result, devices).audio;
  return { settings: result, changed: JSON.stringify(result.audio) !== before };
}

export function sanitizeCrossProductAudioRoutes(settings, devices) {
  const result = normalizeLocalSettings(settings);
  const list = deviceList(devices);
  const source = findDevice(list, result.audio.customerAudioSource);
  const output = findDevice(list, result.audio.customerOutputChannel);

  if (source && isHiFiCableInput(source)) result.audio.customerAudioSource = '';
  if (source && isSixteenChannelCableInput(source)) {
    const product = cablePairProfile(source).product;
    const stereo = list.find((device) => {
      const profile = cablePairProfile(device);
      return (
        isOutput(device) &&
        profile.product === product &&
        profile.variant === 'stereo' &&
        profile.side === 'in' &&
        isVbCableInput(device)
      );
    });
    result.audio.customerAudioSource = stereo ? stereo.id : '';
  }
  if (source && output && (source.id === output.id || shareCableProduct(source, output))) {
    result.audio.customerOutputChannel = '';
  }
  return result;
}

export function getWeChatAudioHints(resolvedAudio, devices) {
  const list = deviceList(devices);
  const source = findDevice(list, resolvedAudio?.customerAudioSource);
  const output = findDevice(list, resolvedAudio?.customerOutputChannel);
  const pairedCapture = output ? findPairedVirtualAudioEndpoint(output, list, 'input') : null;
  let microphone = '请先配置「客户输出通道」（需虚拟声卡）';
  if (pairedCapture) microphone = settingText(pairedCapture.label);
  else if (output) microphone = expectedCaptureLabel(output);
  return {
    speaker: source ? settingText(source.label) : '请先配置「客户声音来源」',
    microphone,
  };
}

export function getAudioRouteValidationIssues(settings, devices) {
  const record = normalizeLocalSettings(settings);
  const list = deviceList(devices);
  const rawSource = findDevice(list, record.audio.customerAudioSource);
  const rawOutput = findDevice(list, record.audio.customerOutputChannel);
  const resolution = resolveAudioDeviceRoutes(record, list);
  const source = resolution.devices.customerAudioSource ??
    findDevice(list, resolution.audio.customerAudioSource);
  const output = resolution.devices.customerOutputChannel ??
    findDevice(list, resolution.audio.customerOutputChannel);

  const errors = [];
  if (rawSource && isHiFiCableInput(rawSource)) {
    errors.push('「客户声音来源」(②) 不能选 Hi-Fi Cable Input。请选 VB-Cable 的「CABLE Input」，微信扬声器也选同一项。');
  }
  if (rawSource && isSixteenChannelCableInput(rawSource)) {
    errors.push('「客户声音来源」(②) 不能选 CABLE In 16 Ch。请选 VB-Cable 的「CABLE Input」（立体声），与微信扬声器相同。');
  }
  if (rawSource && rawOutput && shareCableProduct(rawSource, rawOutput)) {
    errors.push('「客户声音来源」(②) 与「客户输出通道」(③) 不能共用同一条 VB-Cable；③ 请选 Hi-Fi Cable Input 或 Voicemeeter Input。');
  } else if (rawSource && rawOutput && rawSource.id === rawOutput.id) {
    errors.push('「客户声音来源」(②) 与「客户输出通道」(③) 不能是同一设备。');
  }
  if (!source) {
    errors.push('未找到可用的「客户声音来源」(②)，请安装 VB-Audio Virtual Cable 并点击「刷新设备」。');
  }
  if (!output) {
    errors.push('未找到可用的「客户输出通道」(③)，请安装 Hi-Fi Cable 或 Voicemeeter 作为第二路虚拟声卡。');
  }
  return {
    ok: errors.length === 0,
    errors,
    resolvedAudio: resolution.audio,
    wechatHints: getWeChatAudioHints(resolution.audio, list),
  };
}
