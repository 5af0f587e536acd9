// The page runtime in the real web view: it comes up with the host's command bridge, before the
// application module, and the page draws from the bus it put on the window.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { launchApp, waitUntil } from './app-launch.mjs';
import { textOf } from './operator-page.mjs';

test('the page runtime runs live on the one bus the page draws from', async (t) => {
  const { session } = await launchApp(t);
  const runtime = await waitUntil(
    () =>
      session.execute(`
        const state = window.__KESTREL2_FORMAL_RUNTIME__;
        if (!state || state.mode !== 'formal-live') return null;
        return {
          started: state.started,
          shared: state.bus === window.__KESTREL2_EVENT_BUS__,
          scripts: [...document.querySelectorAll('script')].map((element) => ({
            src: element.getAttribute('src'),
            type: element.getAttribute('type'),
            inline: element.textContent.trim() !== '',
          })),
        };`),
    { what: 'the page runtime in formal-live mode' },
  );
  assert.deepEqual(runtime, {
    started: true,
    shared: true,
    scripts: [
      { src: './js/runtime/formal-runtime-bootstrap.js', type: 'module', inline: false },
      { src: './js/app.js', type: 'module', inline: false },
    ],
  });

  await session.execute(`window.__KESTREL2_EVENT_BUS__.publish({
    type: 'stable.translation', route: 'downlink', sourceText: 'Good morning.',
    translatedText: '早上好。', sourceOrigin: 'utterance_definite',
    utteranceKey: 'downlink:1200:2400', startTime: 1200, endTime: 2400,
    arkMetrics: { ark_incomplete_source_request_count: 0, duplicate_source_commit_count: 0,
                  stable_translation_p80: 0 },
  });`);
  await waitUntil(
    async () => (await textOf(session, '#customer-translation-value'))?.includes('早上好'),
    { what: 'the translation drawn in the live view' },
  );
});
