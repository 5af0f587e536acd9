// Reads tests/fixtures/ast2-language-rules.json: the host's start-check rules for a speech-
// translation session's languages, as data. `checkLanguages` applies them to one configuration;
// run this file with --write to refresh the fixture's table of every pair after a rule changed:
//   node tests/page/support/ast2-language-rules.mjs --write

import { readFileSync, writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

export const RULES_PATH = fileURLToPath(
  new URL('../../fixtures/ast2-language-rules.json', import.meta.url),
);

export function loadLanguageRules() {
  return JSON.parse(readFileSync(RULES_PATH, 'utf8'));
}

// Only A-Z fold; every other byte compares exactly.
const foldAscii = (text) => text.replace(/[A-Z]/g, (letter) => letter.toLowerCase());

function member(list, code) {
  return list.some((entry) => foldAscii(entry) === foldAscii(code));
}

function fill(template, code) {
  return template.replace('{}', code);
}

// The first error text of the language checks for one configuration, or null when it passes.
export function checkLanguages(rules, config) {
  const { errors } = rules;
  const source = String(config.sourceLanguage ?? '').trim();
  const target = String(config.targetLanguage ?? '').trim();
  if (source === '' || target === '') return errors.AST2_LANGUAGE_MISSING;
  if (!member(rules.codes, source)) return fill(errors.AST2_LANGUAGE_UNSUPPORTED_SOURCE, source);
  if (!member(rules.codes, target)) return fill(errors.AST2_LANGUAGE_UNSUPPORTED_TARGET, target);

  const zhen = rules.zhenCode;
  if (source === zhen || target === zhen) {
    return source === zhen && target === zhen ? null : errors.AST2_LANGUAGE_ZHEN_PAIR;
  }

  const mode = foldAscii(String(config.mode ?? 's2s').trim());
  const bridged = member(rules.bridgeCodes, source) || member(rules.bridgeCodes, target);
  if (mode === 's2t') {
    if (!bridged) return errors.AST2_LANGUAGE_BRIDGE_S2T;
  } else {
    const speaker = String(config.speakerId ?? '').trim() !== '';
    if (speaker && !member(rules.speakerTargets, target)) {
      return fill(errors.AST2_LANGUAGE_S2S_TARGET, target);
    }
    if (!speaker && !member(rules.voiceCloneTargets, target)) {
      return fill(errors.AST2_LANGUAGE_LANG8_TARGET, target);
    }
    if (!bridged) return errors.AST2_LANGUAGE_BRIDGE_S2S;
  }
  if (foldAscii(source) === foldAscii(target)) return errors.AST2_LANGUAGE_SAME;
  return null;
}

export function errorCode(text) {
  return text === null ? '' : text.slice(0, text.indexOf('|'));
}

// source -> target -> the error code ("" when accepted), per mode of the table.
export function buildVerdicts(rules) {
  const verdicts = {};
  for (const [name, mode] of Object.entries(rules.verdictModes)) {
    verdicts[name] = {};
    for (const source of rules.codes) {
      verdicts[name][source] = {};
      for (const target of rules.codes) {
        const error = checkLanguages(rules, {
          sourceLanguage: source,
          targetLanguage: target,
          mode: mode.mode,
          speakerId: mode.speakerId,
        });
        verdicts[name][source][target] = errorCode(error);
      }
    }
  }
  return verdicts;
}

if (process.argv[1] === fileURLToPath(import.meta.url) && process.argv.includes('--write')) {
  const rules = loadLanguageRules();
  rules.verdicts = buildVerdicts(rules);
  writeFileSync(RULES_PATH, `${JSON.stringify(rules, null, 2)}\n`);
  console.log(`wrote ${RULES_PATH}`);
}
