// The argument of the translation command for one committed sentence, and the checks it must pass
// first. The endpoint and the model endpoint id are the deployment's, handed over by the host, so
// that the page names exactly what the native side will accept.

import { getDeploymentHosts } from '../settings.js';
import { normalizeText } from './stable-source-text.js';

const ARK_ENDPOINT_PATH = '/api/v3/chat/completions';

function deploymentEndpointId() {
  const id = globalThis.window?.hostPageApi?.deployment?.arkEndpointId;
  return typeof id === 'string' ? id : '';
}

export const ARK_ENDPOINT = `https://${getDeploymentHosts().arkHost}${ARK_ENDPOINT_PATH}`;
export const ARK_ENDPOINT_ID = deploymentEndpointId();
export const ARK_HOST_COMMAND = 'ark_translate_stable_source';

export const ALLOWED_SOURCE_ORIGINS = Object.freeze([
  'utterance_definite',
  'stable_utterance',
  'pseudo_final_utterance',
]);
export const FORBIDDEN_SOURCE_ORIGINS = Object.freeze([
  'result_text',
  'partial_tail',
  'string_offset',
  'unknown',
]);

const ENUMERATION_PIECE =
  /^(第)?[一二三四五六七八九十0-9]+([、,，.])?\s*(你|我|他|她|它|对方|客户|英文|中文)?$/;
const NUMBERED_PRONOUN_ENDING = /[一二三四五六七八九十0-9][,，、]\s*[你我他她它]$/;

// A last piece that only starts an enumeration ("1.", "第一，我") was cut off mid-sentence; a piece
// that is a number and nothing more is a price or a quantity and stays.
function isUnsafeTrailingPiece(piece) {
  const enumeration = piece.match(ENUMERATION_PIECE);
  if (enumeration) return Boolean(enumeration[1] || enumeration[2] || enumeration[3]);
  return NUMBERED_PRONOUN_ENDING.test(piece);
}

export function stripUnsafeTrailingUplinkFragment(text) {
  const normalized = normalizeText(text);
  if (!normalized) return normalized;
  const pieces = (normalized.match(/[^.!?。！？]*[.!?。！？]|[^.!?。！？]+$/g) ?? [])
    .map(normalizeText)
    .filter(Boolean);
  if (pieces.length < 2) return normalized;
  if (!isUnsafeTrailingPiece(pieces[pieces.length - 1])) return normalized;
  const kept = normalizeText(pieces.slice(0, -1).join(' '));
  return kept || normalized;
}

export function sanitizeStableSourceText(route, text) {
  const normalized = normalizeText(text);
  return route === 'uplink' ? stripUnsafeTrailingUplinkFragment(normalized) : normalized;
}

const timeOf = (value) => Number(value) || 0;

export function buildArkTranslationRequest({
  route,
  sourceText,
  sourceOrigin,
  startTime,
  endTime,
  utteranceKey,
  targetLanguage,
} = {}) {
  if (route !== 'downlink' && route !== 'uplink') {
    throw new Error('ARK_ROUTE_INVALID: stable.source route must be downlink or uplink');
  }
  const text = sanitizeStableSourceText(route, sourceText);
  if (!text) throw new Error('stable.source sourceText required');
  const origin = normalizeText(sourceOrigin);
  if (FORBIDDEN_SOURCE_ORIGINS.includes(origin)) {
    throw new Error(`forbidden source_origin=${origin}`);
  }
  if (!ALLOWED_SOURCE_ORIGINS.includes(origin)) throw new Error(`invalid source_origin=${origin}`);
  const key = normalizeText(utteranceKey);
  if (!key) throw new Error('stable.source utteranceKey required');
  const language = normalizeText(targetLanguage);
  if (!language) throw new Error('stable.source targetLanguage required');
  const start = timeOf(startTime);
  const end = timeOf(endTime);
  if (start < 0 || end < 0 || end < start) throw new Error('stable.source timing invalid');
  return {
    endpoint: ARK_ENDPOINT,
    endpointId: ARK_ENDPOINT_ID,
    route,
    sourceText: text,
    sourceOrigin: origin,
    startTime: start,
    endTime: end,
    utteranceKey: key,
    targetLanguage: language,
  };
}
