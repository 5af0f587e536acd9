// Turns any failure (a command's error text, a page error, anything thrown) into one sentence the
// operator can act on. Native texts are technical codes; the call view, the settings view and the
// output tests all show failures through this one function so the wording stays consistent.

const UNKNOWN_ERROR = '未知错误';
const EMPTY_ERROR = '发生未知错误，请重试或联系技术支持。';

// Order matters: the first rule whose pattern occurs anywhere in the text wins, so the specific
// key-missing rule must stay ahead of the general "auth" rule, and device-missing ahead of the
// playback failure. `.` never crosses a line break, which keeps "then later" within one line.
const RULES = [
  {
    pattern: /AST2_AUTH_MISSING|apiKey is required|API[\s\S]?KEY.*MISSING/i,
    sentence: 'API Key 无效或未填写，请在「设置」中填写豆包 API Key 后保存。',
  },
  {
    pattern: /401|403|unauthorized|authentication failed|AUTH/i,
    sentence: 'API Key 无效或已过期，请检查豆包控制台密钥是否正确。',
  },
  {
    pattern: /AST2_WS_CONNECT_FAILED|WS_CONNECT|websocket.*fail/i,
    sentence: '豆包同传连接失败，请检查网络和 API Key 是否正确。',
  },
  {
    pattern: /DEVICE.*MISSING|device.*required|PLAYBACK_DEVICE_MISSING|inputDeviceId/i,
    sentence: '设备未选择完整，请先配置四个音频设备并保存。',
  },
  {
    pattern: /placeholder device|DEVICE_INVALID|DEVICE_ENUM/i,
    sentence: '音频设备无效，请点击「刷新设备」后重新选择。',
  },
  {
    pattern: /PLAYBACK.*FAIL|输出设备播放失败/i,
    sentence: '输出设备播放失败，请检查监听设备或客户输出通道是否正常。',
  },
  {
    pattern: /capture|loopback|input.*fail/i,
    sentence: '音频采集失败，请检查麦克风或客户声音来源是否可用。',
  },
  {
    pattern: /peak=0|没有检测到声音|NO_AUDIO/i,
    sentence: '客户声音来源没有检测到声音，请确认客户侧音频已接入。',
  },
  {
    pattern: /HOST_API_UNAVAILABLE|Channel 不可用/i,
    sentence: '应用运行环境异常，请重新安装或联系技术支持。',
  },
];

// A bare machine code that no rule explains; case-sensitive on purpose, so a sentence with
// lower-case words is shown as it is.
const BARE_CODE = /^[A-Z0-9_|:.\-]+$/;
const BARE_CODE_MIN_LENGTH = 13;
const BARE_CODE_SHOWN_LENGTH = 48;

function textForm(value) {
  try {
    return String(value);
  } catch {
    // Objects without a prototype (or with a throwing toString) still have a tag to show.
    return Object.prototype.toString.call(value);
  }
}

function rawErrorText(error) {
  if (error === undefined || error === null) return UNKNOWN_ERROR;
  const message = error.message;
  const messageText = message === undefined || message === null ? '' : textForm(message);
  return messageText !== '' ? messageText : textForm(error);
}

export function humanizeOperatorError(error) {
  const text = rawErrorText(error).trim();
  if (text === '') return EMPTY_ERROR;
  for (const rule of RULES) {
    if (rule.pattern.test(text)) return rule.sentence;
  }
  if (text.length >= BARE_CODE_MIN_LENGTH && BARE_CODE.test(text)) {
    return `操作失败（${text.slice(0, BARE_CODE_SHOWN_LENGTH)}…），请联系技术支持。`;
  }
  return text;
}
