import assert from 'node:assert/strict';
import { test } from 'node:test';

import { humanizeOperatorError } from '../../web/js/user-errors.js';

const KEY_MISSING = 'API Key 无效或未填写，请在「设置」中填写豆包 API Key 后保存。';
const KEY_REFUSED = 'API Key 无效或已过期，请检查豆包控制台密钥是否正确。';
const CONNECT = '豆包同传连接失败，请检查网络和 API Key 是否正确。';
const DEVICES_MISSING = '设备未选择完整，请先配置四个音频设备并保存。';
const DEVICE_INVALID = '音频设备无效，请点击「刷新设备」后重新选择。';
const PLAYBACK = '输出设备播放失败，请检查监听设备或客户输出通道是否正常。';
const CAPTURE = '音频采集失败，请检查麦克风或客户声音来源是否可用。';
const SILENT = '客户声音来源没有检测到声音，请确认客户侧音频已接入。';
const HOST = '应用运行环境异常，请重新安装或联系技术支持。';

const CASES = [
  // rule 1, also ahead of the "auth" rule that would match too
  ['ARK_API_KEY_MISSING|ARK_API_KEY is not set', KEY_MISSING],
  ['AST2_AUTH_MISSING|apiKey or AST_API_KEY is required', KEY_MISSING],
  ['apiKey is required', KEY_MISSING],
  ['the api-key is missing', KEY_MISSING],
  ['TTS_APIKEY_MISSING', KEY_MISSING],
  // "then later" never crosses a line break, so this matches no rule and is shown as it is
  ['api key\nMISSING', 'api key\nMISSING'],
  // rule 2
  ['AST2_HANDSHAKE_FAILED|HTTP 401', KEY_REFUSED],
  ['status 14030', KEY_REFUSED],
  ['Unauthorized', KEY_REFUSED],
  ['see the author of this page', KEY_REFUSED],
  ['Authentication failed for resource', KEY_REFUSED],
  // rule 3
  ['AST2_WS_CONNECT_FAILED|dns lookup', CONNECT],
  ['WebSocket handshake failed', CONNECT],
  // rule 4, ahead of rule 6 for a playback device that is missing
  ['DOWNLINK_PLAYBACK_DEVICE_MISSING|playbackDeviceId is required', DEVICES_MISSING],
  ['AST2_UPLINK_SOURCE_MISSING|inputDeviceId is required', DEVICES_MISSING],
  ['a device is required', DEVICES_MISSING],
  // rule 5
  ['UPLINK_SOURCE_DEVICE_INVALID|route=uplink requires input endpoint', DEVICE_INVALID],
  ['DEVICE_ENUM_EMPTY|no usable Windows audio endpoints', DEVICE_INVALID],
  ['cannot use a placeholder device', DEVICE_INVALID],
  // rule 6
  ['DOWNLINK_PLAYBACK_START_FAILED|device busy', PLAYBACK],
  ['输出设备播放失败：设备被占用', PLAYBACK],
  // rule 7
  ['DOWNLINK_LOOPBACK_START_FAILED|device busy', CAPTURE],
  ['microphone capture stopped', CAPTURE],
  ['input stream failed', CAPTURE],
  // rule 8
  ['audio peak=0 for 5 s', SILENT],
  ['NO_AUDIO', SILENT],
  ['客户侧没有检测到声音', SILENT],
  // rule 9
  ['HOST_API_UNAVAILABLE', HOST],
  ['Channel 不可用，无法启动', HOST],
  // no rule: bare codes longer than 12 characters get the fallback form
  ['SESSION_LOG_NOT_INITIALIZED', '操作失败（SESSION_LOG_NOT_INITIALIZED…），请联系技术支持。'],
  ['AST2_SESSION_LOCK_POISONED', '操作失败（AST2_SESSION_LOCK_POISONED…），请联系技术支持。'],
  [
    'AST2_SESSION_STATE_POISONED|WRITER_QUEUE_CLOSED:REGISTRY-1.2',
    '操作失败（AST2_SESSION_STATE_POISONED|WRITER_QUEUE_CLOSED:…），请联系技术支持。',
  ],
  ['SHORT_CODE_1', 'SHORT_CODE_1'],
  // no rule and not a bare code: shown unchanged (trimmed)
  ['PLAYBACK_ROUTE_INVALID|route must be downlink or uplink', 'PLAYBACK_ROUTE_INVALID|route must be downlink or uplink'],
  ['  连接多次失败，请停止通话后重新开始。 ', '连接多次失败，请停止通话后重新开始。'],
  ['SESSION_LOG_NOT_INITIALIZED ', '操作失败（SESSION_LOG_NOT_INITIALIZED…），请联系技术支持。'],
  ['Session_Log_Not_Initialized', 'Session_Log_Not_Initialized'],
];

test('texts become the operator sentence of the first matching rule', () => {
  for (const [input, expected] of CASES) {
    assert.equal(humanizeOperatorError(input), expected, `input ${JSON.stringify(input)}`);
  }
});

test('any value is read through its message, then its text form', () => {
  const cases = [
    [new Error('HOST_API_UNAVAILABLE'), HOST],
    [{ message: 'AST2_WS_CONNECT_FAILED|timeout' }, CONNECT],
    [{ message: '', toString: () => 'NO_AUDIO' }, SILENT],
    [{ message: null }, '[object Object]'],
    [42, '42'],
    [Object.create(null), '[object Object]'],
    [undefined, '未知错误'],
    [null, '未知错误'],
    ['   \n\t ', '发生未知错误，请重试或联系技术支持。'],
    [new Error(''), 'Error'],
  ];
  for (const [input, expected] of cases) {
    assert.equal(humanizeOperatorError(input), expected);
  }
});
