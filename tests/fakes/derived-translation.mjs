// The translation that the chat-completions stand-in gives when asked to derive one (its
// --derive-translations option): computed from the source text and the target language alone, so
// that a test knows which translation belongs to which sentence. A Chinese target gets a Chinese
// text; any other target an ASCII text, so that speech made from either tells the two apart.
import { createHash } from 'node:crypto';

export function derivedTranslation(sourceText, targetLanguage) {
  const source = String(sourceText).trim();
  if (/^zh/i.test(String(targetLanguage).trim())) return `译文：${source}`;
  const digest = createHash('sha256').update(source).digest('hex').slice(0, 8);
  const ascii = source.replace(/[^\x20-\x7e]/g, '').trim();
  return ascii ? `Translation ${digest}: ${ascii}` : `Translation ${digest}`;
}

// The target language named in the translation request's system prompt ("... into zh-CN for ...").
export function promptTargetLanguage(systemPrompt) {
  return /\binto (\S+) for\b/.exec(String(systemPrompt))?.[1] ?? '';
}
