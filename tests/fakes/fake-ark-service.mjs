// A local stand-in for the chat-completions service, over HTTPS on 127.0.0.1 with a certificate the
// test supplies. It records every request (protocol, headers, body bytes) and answers with scripted
// replies; the test drives it through JSON lines on standard input and reads JSON lines from
// standard output.
//
//   node fake-ark-service.mjs --cert cert.pem --key key.pem [--http1-only] [--derive-translations]
//
// Out: {"port": N} once listening. In: {"replies": [reply, ...]} queues replies (answered
// {"queued": n}); {"requests": true} answers {"requests": [...]}; {"holdNext": "<target>"} (answered
// {"holding": "<target>"}) keeps the answer to the next request into that target language (as its
// system prompt names it) until the request after it into the same language has come, and then
// answers both, in their order; with "laterFirst": true it answers the later request first and the
// held one 300 ms after it. {"release": "<target>"} (answered {"released": true|false}) answers
// the request held for that language now. A reply is {status, headers,
// body (UTF-8 text) or bodyBase64, action}; action "reset" destroys the connection before any
// answer, "reset_after_headers" after the headers and part of the body, "hang" never answers.
// Without a queued reply the answer is a plain successful completion; with --derive-translations
// its content is derived from the request's source text and target language (derived-translation.mjs).
// The fake ends when its standard input closes.
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import readline from 'node:readline';

import { derivedTranslation, promptTargetLanguage } from './derived-translation.mjs';

function option(name) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : undefined;
}

const tls = {
  cert: fs.readFileSync(option('--cert')),
  key: fs.readFileSync(option('--key')),
};
const http1Only = process.argv.includes('--http1-only');
const deriveTranslations = process.argv.includes('--derive-translations');

const replies = [];
const requests = [];
const hanging = new Set();

const DEFAULT_REPLY = {
  status: 200,
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify({ choices: [{ message: { role: 'assistant', content: '你好' } }] }),
};

// A completion whose content is the derived translation of the request's user message.
function derivedReply(body) {
  let request;
  try {
    request = JSON.parse(body.toString('utf8'));
  } catch {
    return { status: 400, headers: { 'content-type': 'application/json' }, body: '{}' };
  }
  const messages = Array.isArray(request.messages) ? request.messages : [];
  const system = messages.find((m) => m?.role === 'system')?.content ?? '';
  const source = messages.find((m) => m?.role === 'user')?.content ?? '';
  const content = derivedTranslation(source, promptTargetLanguage(system));
  return {
    status: 200,
    headers: { 'content-type': 'application/json; charset=utf-8' },
    body: JSON.stringify({ choices: [{ message: { role: 'assistant', content } }] }),
  };
}

const preciseNow = () => performance.timeOrigin + performance.now();

function bodyOf(reply) {
  if (reply.bodyBase64 !== undefined) return Buffer.from(reply.bodyBase64, 'base64');
  return Buffer.from(reply.body ?? '', 'utf8');
}

function answer(req, res, reply) {
  const socket = req.socket;
  if (reply.action === 'hang') {
    hanging.add(res);
    return;
  }
  if (reply.action === 'reset') {
    if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
    socket.destroy();
    return;
  }
  const body = bodyOf(reply);
  res.writeHead(reply.status ?? 200, reply.headers ?? {});
  if (reply.action === 'reset_after_headers') {
    res.write(body.subarray(0, Math.max(1, Math.floor(body.length / 2))));
    setTimeout(() => {
      if (req.stream) req.stream.close(http2.constants.NGHTTP2_INTERNAL_ERROR);
      socket.destroy();
    }, 50);
    return;
  }
  res.end(body);
}

// The target languages whose next request is to be held (with the order in which it and the
// request after it are answered), and the request held per language.
const holdNext = new Map();
const held = new Map();
const LATER_FIRST_GAP_MS = 300;

function requestTarget(body) {
  try {
    const { messages } = JSON.parse(body.toString('utf8'));
    return promptTargetLanguage(messages.find((m) => m?.role === 'system')?.content ?? '');
  } catch {
    return '';
  }
}

function handle(req, res) {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    const body = Buffer.concat(chunks);
    const record = {
      httpVersion: req.httpVersion,
      method: req.method,
      path: req.url,
      headers: req.headers,
      bodyBase64: body.toString('base64'),
      at: Date.now(),
      // Epoch milliseconds with a fraction, for benchmarks that compare them with other processes.
      receivedAtMs: preciseNow(),
    };
    requests.push(record);
    res.on('finish', () => (record.answeredAtMs = preciseNow()));
    const reply = replies.shift() ?? (deriveTranslations ? derivedReply(body) : DEFAULT_REPLY);
    const target = requestTarget(body);
    if (holdNext.has(target)) {
      const laterFirst = holdNext.get(target);
      holdNext.delete(target);
      held.set(target, { release: () => answer(req, res, reply), laterFirst });
      return;
    }
    const earlier = held.get(target);
    held.delete(target);
    if (earlier?.laterFirst) {
      answer(req, res, reply);
      setTimeout(earlier.release, LATER_FIRST_GAP_MS);
      return;
    }
    if (earlier) {
      earlier.release();
      setTimeout(() => answer(req, res, reply), 20);
      return;
    }
    answer(req, res, reply);
  });
}

const server = http1Only
  ? https.createServer({ ...tls, ALPNProtocols: ['http/1.1'] }, handle)
  : http2.createSecureServer({ ...tls, allowHTTP1: true }, handle);

function send(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

server.listen(0, '127.0.0.1', () => send({ port: server.address().port }));

const input = readline.createInterface({ input: process.stdin });
input.on('line', (line) => {
  const message = JSON.parse(line);
  if (message.replies) {
    replies.push(...message.replies);
    send({ queued: replies.length });
  } else if (message.requests) {
    send({ requests });
  } else if (message.holdNext) {
    holdNext.set(message.holdNext, message.laterFirst === true);
    send({ holding: message.holdNext });
  } else if (message.release) {
    const earlier = held.get(message.release);
    held.delete(message.release);
    earlier?.release();
    send({ released: Boolean(earlier) });
  }
});
input.on('close', () => {
  for (const res of hanging) res.socket?.destroy();
  for (const { release } of held.values()) release();
  server.close();
  process.exit(0);
});
