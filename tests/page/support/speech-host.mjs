// A recording stand-in for the host's speech commands: every command call is kept, speech
// requests are accepted with a session id unless the test says otherwise, and each request's
// channel is kept so the test can send the back end's playback statuses on it.

export function speechHost({ devices = [], answers = {} } = {}) {
  const calls = [];
  const channels = [];
  let sessions = 0;
  const table = {
    list_devices_placeholder: () => devices,
    doubao_tts_start_downlink_live: () => `tts-session-${++sessions}`,
    doubao_tts_start_uplink_live: () => `tts-session-${++sessions}`,
    playback_build_tts_status_event: ({ request }) => statusRecord(request, request.status),
    ...answers,
  };
  const invoke = async (name, args) => {
    calls.push({ name, args });
    const answer = table[name];
    if (!answer) throw `Command ${name} not found`;
    return answer(args);
  };
  const channelFactory = (handler) => {
    const channel = { handler, emit: (message) => handler(message) };
    channels.push(channel);
    return channel;
  };
  const speechCalls = () => calls.filter((call) => call.name.startsWith('doubao_tts_start_'));
  // Sends a status for the nth speech request on that request's own channel.
  const emit = (index, status, extra = {}) => {
    const call = speechCalls()[index];
    call.args.onEvent.emit({ ...statusRecord(call.args.request.stableTranslation, status, call.args.request.generationToken), ...extra });
  };
  return { calls, channels, invoke, channelFactory, speechCalls, emit, table };
}

// The back end's status record: ten keys, unknown times and error fields as null.
export function statusRecord(source, status, generationToken = source.generationToken) {
  return {
    type: 'tts.playback',
    route: source.route,
    utteranceKey: source.utteranceKey,
    generationToken,
    status,
    firstPcmChunkMs: null,
    firstPcmAppendMs: null,
    audibleTotalLatencyMs: null,
    errorCode: null,
    errorReason: null,
  };
}

export function stableTranslation(fields = {}) {
  return {
    type: 'stable.translation',
    route: 'downlink',
    sourceText: 'hello there',
    translatedText: '你好',
    sourceOrigin: 'utterance_definite',
    utteranceKey: 'k1',
    startTime: 1000,
    endTime: 2000,
    arkMetrics: {
      ark_incomplete_source_request_count: 0,
      duplicate_source_commit_count: 0,
      stable_translation_p80: 0,
    },
    ...fields,
  };
}
