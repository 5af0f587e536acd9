// A page-side client of the recognition commands: starts one downlink session (optionally fed by
// a page audio source through `doubao_asr_send_audio`) or one uplink session, stops it, and turns
// the session channel's messages into result and lifecycle callbacks.
//
// It reads "result", "status", "error" and "closed" messages with snake_case fields. The host's
// recognition sessions send "asr.result" and "asr.audio_sent" instead, which this client ignores:
// the call page starts its recognition sessions through its own route control, not through here.

import { getDeploymentHosts } from '../settings.js';

// ---------------------------------------------------------------------------------------------
// Connection values. The host refuses a start configuration that names other values than its
// own, so they come from the host's deployment object; without the host (preview) the built-in
// values stand, which are the host's defaults.

const ASR_SERVICE_PATH = '/api/v3/sauc/bigmodel_async';
const DEFAULT_RESOURCE_ID = 'volc.seedasr.sauc.duration';
const DEFAULT_AUTH_HEADER = 'X-Api-Key';

function pageDeployment() {
  return typeof window === 'object' && window !== null ? window.hostPageApi?.deployment : undefined;
}

function isWssUrl(value) {
  if (typeof value !== 'string' || value === '') return false;
  try {
    return new URL(value).protocol === 'wss:';
  } catch {
    return false;
  }
}

const nonEmptyText = (value) => typeof value === 'string' && value.trim() !== '';

export function readAsrDeployment(deployment = pageDeployment()) {
  return {
    endpoint: isWssUrl(deployment?.asrOfficialEndpoint)
      ? deployment.asrOfficialEndpoint
      : `wss://${getDeploymentHosts().speechHost}${ASR_SERVICE_PATH}`,
    resourceId: nonEmptyText(deployment?.asrOfficialResourceId)
      ? deployment.asrOfficialResourceId
      : DEFAULT_RESOURCE_ID,
    authHeader: nonEmptyText(deployment?.asrOfficialAuthHeader)
      ? deployment.asrOfficialAuthHeader
      : DEFAULT_AUTH_HEADER,
  };
}

const deploymentAtLoad = readAsrDeployment();
export const OFFICIAL_ENDPOINT = deploymentAtLoad.endpoint;
export const OFFICIAL_RESOURCE_ID = deploymentAtLoad.resourceId;
export const OFFICIAL_AUTH_HEADER = deploymentAtLoad.authHeader;

export const DEFAULT_CHUNK_MS = 200;
export const MIN_CHUNK_MS = 100;
export const MAX_CHUNK_MS = 200;
export const DEFAULT_SAMPLE_RATE = 16000;
export const DEFAULT_CHANNELS = 1;

// ---------------------------------------------------------------------------------------------
// Small readers.

const present = (value) => value !== undefined && value !== null;

function firstPresent(message, keys) {
  for (const key of keys) {
    if (present(message?.[key])) return message[key];
  }
  return undefined;
}

// Service text and device labels reach the console: control characters are written escaped so a
// text can never start a line of its own.
function oneLine(value) {
  return String(value).replace(
    /[\u0000-\u001f\u007f\u2028\u2029]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`,
  );
}

function deviceId(device) {
  if (typeof device === 'string') return device.trim();
  if (device && typeof device === 'object') {
    const id = device.id ?? device.deviceId;
    return typeof id === 'string' ? id.trim() : '';
  }
  return '';
}

function fail(message) {
  throw new Error(message);
}

function resolveLoopbackSource(config) {
  const customerSource = deviceId(config.customerAudioSourceDevice);
  const loopback = deviceId(config.loopbackDeviceId);
  const customerOutput = deviceId(config.customerOutputDevice);
  const monitor = deviceId(config.monitorOutputDevice);
  const source = customerSource || loopback;
  if (!source) fail('customerAudioSourceDevice is required for downlink ASR');
  if (customerSource && loopback && customerSource !== loopback) {
    fail('customerAudioSourceDevice must be the single ASR loopback source');
  }
  if (source === customerOutput) fail('customerAudioSourceDevice must not reuse customerOutputDevice');
  if (source === monitor) fail('customerAudioSourceDevice must not reuse monitorOutputDevice');
  if (customerOutput && customerOutput === monitor) {
    fail('customerOutputDevice must not reuse monitorOutputDevice');
  }
  return source;
}

function resolveMicrophone(config) {
  const microphone =
    [config.microphoneDevice, config.myMicrophoneDevice, config.inputDevice, config.inputDeviceId]
      .map(deviceId)
      .find((id) => id !== '') ?? '';
  const customerSource = deviceId(config.customerAudioSourceDevice);
  const customerOutput = deviceId(config.customerOutputDevice);
  const monitor = deviceId(config.monitorOutputDevice);
  if (!microphone) fail('microphoneDevice is required for uplink ASR');
  if (microphone === customerSource) fail('microphoneDevice must not reuse customerAudioSourceDevice');
  if (microphone === customerOutput) fail('microphoneDevice must not reuse customerOutputDevice');
  if (microphone === monitor) fail('microphoneDevice must not reuse monitorOutputDevice');
  if (customerSource && customerSource === customerOutput) {
    fail('customerAudioSourceDevice must not reuse customerOutputDevice');
  }
  if (customerSource && customerSource === monitor) {
    fail('customerAudioSourceDevice must not reuse monitorOutputDevice');
  }
  if (customerOutput && customerOutput === monitor) {
    fail('customerOutputDevice must not reuse monitorOutputDevice');
  }
  return microphone;
}

// ---------------------------------------------------------------------------------------------
// Audio: bytes, float conversion and the downlink pump.

export function toPcmBytes(value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  try {
    return Uint8Array.from(value ?? []);
  } catch {
    return new Uint8Array(0);
  }
}

// Float samples in -1..1 to signed 16-bit little-endian, the service's only sample format.
export function floatToPcm16(samples) {
  const bytes = new Uint8Array(samples.length * 2);
  const view = new DataView(bytes.buffer);
  samples.forEach((sample, index) => {
    const clamped = Math.max(-1, Math.min(1, sample));
    view.setInt16(index * 2, Math.trunc(clamped < 0 ? clamped * 32768 : clamped * 32767), true);
  });
  return bytes;
}

export function normalizeChunkMs(value) {
  const number = Number(value);
  if (!Number.isFinite(number) || number === 0) return DEFAULT_CHUNK_MS;
  return Math.min(MAX_CHUNK_MS, Math.max(MIN_CHUNK_MS, Math.round(number)));
}

function createAudioPump(source, shape, chunkMs, sendChunk, log) {
  const hasStart = typeof source?.start === 'function';
  const hasReader = typeof source?.getReader === 'function';
  if (!hasStart && !hasReader) fail('downlink audio source must expose start(onChunk) or getReader()');
  const actual = {
    route: source.route ?? shape.route,
    sampleRate: source.sampleRate ?? shape.sampleRate,
    channels: source.channels ?? shape.channels,
    audioFormat: source.audioFormat ?? shape.audioFormat,
  };
  if (actual.route !== 'downlink') fail('downlink audio source must use route=downlink');
  if (Number(actual.sampleRate) !== 16000) fail('downlink audio source must use sampleRate=16000');
  if (Number(actual.channels) !== 1) fail('downlink audio source must use channels=1');
  if (actual.audioFormat !== 'pcm_s16le') fail('downlink audio source must use audioFormat=pcm_s16le');

  if (hasStart) {
    let stopHandle;
    return {
      async start() {
        stopHandle = await source.start(sendChunk, { route: 'downlink', chunkMs });
      },
      async stop() {
        if (typeof stopHandle === 'function') await stopHandle();
        else if (typeof source.stop === 'function') await source.stop();
      },
    };
  }

  let stopped = false;
  let reader = null;
  let loop = Promise.resolve();
  return {
    async start() {
      reader = source.getReader();
      loop = (async () => {
        while (!stopped) {
          const { value, done } = await reader.read();
          if (done || stopped) return;
          await sendChunk(value);
        }
      })().catch((error) => {
        log(`[doubao-asr] audio pump ended: ${oneLine(error?.message ?? error)}`);
      });
    },
    async stop() {
      stopped = true;
      if (typeof reader?.cancel === 'function') {
        await Promise.resolve()
          .then(() => reader.cancel())
          .catch(() => {});
      }
      await loop;
    },
  };
}

function chunkToPcm(chunk) {
  const samples =
    chunk instanceof Float32Array ? chunk : chunk?.pcm instanceof Float32Array ? chunk.pcm : null;
  if (samples) return floatToPcm16(samples);
  return toPcmBytes(chunk?.pcm ?? chunk?.pcmBytes ?? chunk);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle classification, shared in spirit with the host's rule for its own lifecycle events.

function lifecycleStatusCode(message) {
  const value = firstPresent(message, ['statusCode', 'status_code', 'code', 'closeCode']);
  if (value === undefined) return 0;
  const number = Number(value);
  return Number.isFinite(number) ? number : null;
}

function lifecycleReason(message) {
  const value = firstPresent(message, ['reason', 'message', 'error']);
  return value === undefined ? '' : String(value).trim();
}

const NON_FATAL_REASONS = ['idle timeout', 'timed out waiting for audio', 'asr idle'];

export function isFatalLifecycleEvent(event) {
  const statusCode = lifecycleStatusCode(event);
  if (statusCode === 401 || statusCode === 403) return true;
  const reason = lifecycleReason(event).toLowerCase();
  if (NON_FATAL_REASONS.some((phrase) => reason.includes(phrase))) return false;
  return event?.fatal === true;
}

function buildLifecycleEvent(message) {
  return {
    ...message,
    fatal: isFatalLifecycleEvent(message),
    statusCode: lifecycleStatusCode(message),
    reason: lifecycleReason(message),
  };
}

function buildResultPayload(message) {
  const utterances = Array.isArray(message.utterances) ? message.utterances : [];
  const timeOf = (value) => (present(value) ? Number(value) : 0);
  return {
    type: 'asr.result',
    route: message.route ?? 'downlink',
    resultText: String(message.result_text ?? '').trim(),
    utterances: utterances.map((utterance) => ({
      text: String(utterance?.text ?? ''),
      start_time: timeOf(utterance?.start_time),
      end_time: timeOf(utterance?.end_time),
      definite: Boolean(utterance?.definite),
    })),
    rawResult: message.raw_result ?? null,
    receivedAt: Number(message.received_at) || Date.now(),
  };
}

// ---------------------------------------------------------------------------------------------

function audioShape(config) {
  return {
    sampleRate: Number(config.sampleRate) || DEFAULT_SAMPLE_RATE,
    channels: Number(config.channels) || DEFAULT_CHANNELS,
    audioFormat: config.audioFormat || 'pcm_s16le',
  };
}

function hostCore() {
  return typeof window === 'object' && window !== null ? window.hostPageApi?.core : undefined;
}

const noop = () => {};

export class DoubaoAsrRuntime {
  constructor({ invoke, Channel, log, onPreview, onResult, onStatus, onFatal } = {}) {
    const core = hostCore();
    this.invoke = invoke ?? (core?.invoke ? (name, args) => core.invoke(name, args) : null);
    this.Channel = Channel ?? core?.Channel ?? null;
    this.log = typeof log === 'function' ? log : (line) => console.info(line);
    this.onPreview = onPreview ?? noop;
    this.onResult = onResult ?? noop;
    this.onStatus = onStatus ?? noop;
    this.onFatal = onFatal ?? noop;
    this.sessionId = null;
    this.channel = null;
    this.audioPump = null;
  }

  async start(config = {}) {
    this.#requireHost();
    await this.stop();
    const shape = audioShape(config);
    const loopbackDeviceId = resolveLoopbackSource(config);
    // The pump is built before the session so that a source of the wrong shape starts nothing.
    const pump =
      config.audioSource !== undefined && config.audioSource !== null
        ? createAudioPump(
            config.audioSource,
            { route: 'downlink', ...shape },
            normalizeChunkMs(config.chunkMs),
            (chunk) => this.#sendPumpChunk(chunk),
            this.log,
          )
        : null;
    const sessionId = await this.#startSession(config, shape, {
      route: 'downlink',
      sourceLanguage: config.sourceLanguage || 'en-US',
      inputDeviceId: null,
      loopbackDeviceId,
    });
    if (pump) {
      this.audioPump = pump;
      try {
        await pump.start();
      } catch (error) {
        await this.stop();
        throw error;
      }
    }
    return sessionId;
  }

  async startUplink(config = {}) {
    this.#requireHost();
    await this.stop();
    const shape = audioShape(config);
    const microphone = resolveMicrophone(config);
    return this.#startSession(config, shape, {
      route: 'uplink',
      sourceLanguage: config.sourceLanguage || 'zh-CN',
      inputDeviceId: microphone,
      loopbackDeviceId: null,
    });
  }

  async sendAudio(pcmBytes, { route = 'downlink', receivedAt = Date.now() } = {}) {
    if (route !== 'downlink') fail('audio chunk must carry route=downlink');
    if (!this.sessionId || !this.invoke) return;
    const bytes = toPcmBytes(pcmBytes);
    if (bytes.length === 0) fail('audio chunk must not be empty');
    await this.invoke('doubao_asr_send_audio', {
      sessionId: this.sessionId,
      route: 'downlink',
      pcm: Array.from(bytes),
      receivedAt,
    });
  }

  async stop() {
    const pump = this.audioPump;
    this.audioPump = null;
    if (pump) {
      // The session is stopped whatever the audio source does on its way out.
      await pump.stop().catch((error) => {
        this.log(`[doubao-asr] audio source stop failed: ${oneLine(error?.message ?? error)}`);
      });
    }
    const { sessionId } = this;
    if (!sessionId || !this.invoke) {
      this.sessionId = null;
      this.channel = null;
      return;
    }
    try {
      await this.invoke('doubao_asr_stop', { sessionId });
    } finally {
      this.sessionId = null;
      this.channel = null;
    }
  }

  #requireHost() {
    if (!this.invoke || !this.Channel) fail('ASR host runtime is unavailable');
  }

  async #startSession(config, shape, routeFields) {
    const channel = new this.Channel();
    channel.onmessage = (message) => this.#handleMessage(channel, message);
    this.channel = channel;
    const connection = readAsrDeployment();
    const sessionId = await this.invoke('doubao_asr_start', {
      onEvent: channel,
      config: {
        apiKey: typeof config.apiKey === 'string' ? config.apiKey : '',
        authHeader: connection.authHeader,
        endpoint: connection.endpoint,
        resourceId: connection.resourceId,
        route: routeFields.route,
        sourceLanguage: routeFields.sourceLanguage,
        inputDeviceId: routeFields.inputDeviceId,
        loopbackDeviceId: routeFields.loopbackDeviceId,
        sampleRate: shape.sampleRate,
        channels: shape.channels,
        audioFormat: shape.audioFormat,
        showUtterances: config.showUtterances ?? true,
        resultType: config.resultType || 'single',
        endWindowSize: config.endWindowSize ?? null,
        forceToSpeechTime: config.forceToSpeechTime ?? null,
        enableNonstream: config.enableNonstream ?? true,
        volcanoAsrParameters: config.volcanoAsrParameters ?? null,
      },
    });
    this.sessionId = sessionId;
    return sessionId;
  }

  async #sendPumpChunk(chunk) {
    const bytes = chunkToPcm(chunk);
    const durationMs = present(chunk?.durationMs)
      ? Number(chunk.durationMs)
      : (bytes.length / 2 / DEFAULT_SAMPLE_RATE) * 1000;
    if (!(durationMs >= MIN_CHUNK_MS && durationMs <= MAX_CHUNK_MS)) {
      fail('downlink audio chunk duration must be 100-200ms');
    }
    if (bytes.length === 0) fail('audio chunk must not be empty');
    return this.sendAudio(bytes, { route: 'downlink', receivedAt: chunk?.receivedAt ?? Date.now() });
  }

  #handleMessage(channel, message) {
    if (typeof message !== 'object' || message === null) return;
    switch (message.type) {
      case 'status':
        this.onStatus(message);
        return;
      case 'error':
      case 'closed': {
        const event = buildLifecycleEvent(message);
        if (event.fatal) this.onFatal(event);
        else this.onStatus(event);
        // A late "closed" of a replaced session must not forget the session that replaced it.
        if (message.type === 'closed' && channel === this.channel) this.sessionId = null;
        return;
      }
      case 'result': {
        const payload = buildResultPayload(message);
        const route = oneLine(payload.route);
        this.log(`[doubao-asr] result_text route=${route} text=${oneLine(payload.resultText)}`);
        for (const utterance of payload.utterances) {
          this.log(
            `[doubao-asr] utterance route=${route} definite=${utterance.definite} ` +
              `start=${utterance.start_time} end=${utterance.end_time} text=${oneLine(utterance.text)}`,
          );
        }
        if (payload.resultText) this.onPreview(payload.resultText, payload);
        this.onResult(payload);
        return;
      }
      default:
    }
  }
}
