// A committed sentence translated in the real program: the page's translation runtime builds the
// command argument from the host's deployment values, the native command sends it over HTTPS to
// the local chat-completions stand-in (tests/fakes/fake-ark-service.mjs), trusted through
// SSL_CERT_FILE, and the page publishes the answer.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { test } from 'node:test';

import { certificateFolder, startArkFake } from '../fakes/ark-fake-process.mjs';
import { launchApp } from './app-launch.mjs';

test('a stable source is translated through the real command and published', async (t) => {
  const dir = await certificateFolder(t);
  const fake = await startArkFake(t, dir);
  const reply = { choices: [{ message: { role: 'assistant', content: ' 我们下周可以发货，价格包含运费。 ' } }] };
  await fake.exchange({
    replies: [{ status: 200, headers: { 'content-type': 'application/json; charset=utf-8' }, body: JSON.stringify(reply) }],
  });

  const app = await launchApp(t, {
    env: {
      KESTREL2_ARK_HOST: `127.0.0.1:${fake.port}`,
      KESTREL2_ARK_ENDPOINT_ID: 'ep-e2e-1',
      ARK_API_KEY: 'sk-e2e-secret',
      SSL_CERT_FILE: join(dir, 'cert.pem'),
      SSL_CERT_DIR: dir,
      NO_PROXY: '127.0.0.1',
      no_proxy: '127.0.0.1',
    },
  });
  const outcome = await app.session.executeAsync(
    `const done = arguments[0];
     Promise.all([import('./js/runtime/ark-translation-runtime.js'), import('./js/runtime/event-bus.js')])
       .then(async ([ark, events]) => {
         const bus = events.createEventBus();
         const published = [];
         bus.subscribe('stable.translation', (event) => published.push(event));
         const runtime = new ark.ArkTranslationRuntime({
           bus, invoke: (name, args) => hostPageApi.core.invoke(name, args), targetLanguage: 'zh-CN',
         });
         await runtime.consumeStableSource({
           type: 'stable.source', route: 'downlink', sourceOrigin: 'utterance_definite',
           sourceText: 'We can ship the order next week and the price includes freight to your port.',
           startTime: 1000, endTime: 5200, utteranceKey: 'downlink:1000:5200:e2e', reason: 'utterance_definite_promoted',
         });
         done({ published, endpoint: ark.ARK_ENDPOINT, endpointId: ark.ARK_ENDPOINT_ID });
       })
       .catch((error) => done({ error: String(error) }));`,
  );
  assert.equal(outcome.error, undefined, outcome.error);
  assert.equal(outcome.endpoint, `https://127.0.0.1:${fake.port}/api/v3/chat/completions`);
  assert.equal(outcome.endpointId, 'ep-e2e-1');
  assert.deepEqual(outcome.published.map((event) => event.translatedText), ['我们下周可以发货，价格包含运费。']);

  const { requests } = await fake.exchange({ requests: true });
  assert.equal(requests.length, 1);
  assert.equal(requests[0].headers.authorization, 'Bearer sk-e2e-secret');
  const body = JSON.parse(Buffer.from(requests[0].bodyBase64, 'base64').toString('utf8'));
  assert.equal(body.model, 'ep-e2e-1');
  assert.equal(body.messages[1].content, 'We can ship the order next week and the price includes freight to your port.');
});
