import assert from 'node:assert/strict';
import { test } from 'node:test';

import { LiveSourcePreview } from '../../web/js/runtime/live-source-preview.js';

function recordingPreview() {
  const lines = [];
  const updates = [];
  const preview = new LiveSourcePreview({
    log: (line) => lines.push(line),
    onUpdate: (update) => updates.push(update),
  });
  return { preview, lines, updates };
}

test('results update the text, log one line and report one record', () => {
  const cases = [
    {
      payload: { type: 'asr.result', route: 'uplink', resultText: '  你好 世界 ', receivedAt: 1700000000123 },
      text: '你好 世界',
      line: '[uplink-preview] updated route=uplink length=5',
      update: { type: 'asr.result', route: 'uplink', text: '你好 世界', length: 5, receivedAt: 1700000000123 },
    },
    {
      // no type counts as a result; no route reads as the downlink
      payload: { resultText: 'hello', receivedAt: '1700000000500' },
      text: 'hello',
      line: '[downlink-preview] updated route=downlink length=5',
      update: { type: 'asr.result', route: 'downlink', text: 'hello', length: 5, receivedAt: 1700000000500 },
    },
    {
      // a misspelt route goes through unchanged under the downlink scope
      payload: { type: 'asr.result', route: 'upLink', resultText: 'x', receivedAt: 9 },
      text: 'x',
      line: '[downlink-preview] updated route=upLink length=1',
      update: { type: 'asr.result', route: 'upLink', text: 'x', length: 1, receivedAt: 9 },
    },
    {
      // length counts UTF-16 code units
      payload: { type: 'asr.result', route: 'downlink', resultText: '😀', receivedAt: 1 },
      text: '😀',
      line: '[downlink-preview] updated route=downlink length=2',
      update: { type: 'asr.result', route: 'downlink', text: '😀', length: 2, receivedAt: 1 },
    },
  ];
  for (const { payload, text, line, update } of cases) {
    const { preview, lines, updates } = recordingPreview();
    assert.equal(preview.apply(payload), text);
    assert.equal(preview.resultText, text);
    assert.deepEqual(lines, [line]);
    assert.deepEqual(updates, [update]);
    assert.deepEqual(Object.keys(updates[0]), ['type', 'route', 'text', 'length', 'receivedAt']);
  }
});

test('a blank result replaces the text and is still reported', () => {
  const { preview, lines, updates } = recordingPreview();
  preview.apply({ resultText: 'earlier', receivedAt: 5 });
  assert.equal(preview.apply({ resultText: '   ', receivedAt: 6 }), '');
  assert.equal(lines[1], '[downlink-preview] updated route=downlink length=0');
  assert.equal(updates[1].length, 0);
});

test('other event types leave the text alone and report nothing', () => {
  const { preview, lines, updates } = recordingPreview();
  preview.apply({ resultText: 'kept', receivedAt: 5 });
  assert.equal(preview.apply({ type: 'asr.audio_sent', route: 'downlink', resultText: 'other' }), 'kept');
  assert.equal(lines.length, 1);
  assert.equal(updates.length, 1);
});

test('a missing, zero or unreadable receive time is the current time', () => {
  for (const receivedAt of [undefined, 0, null, 'soon']) {
    const { preview, updates } = recordingPreview();
    const before = Date.now();
    preview.apply({ resultText: 'a', receivedAt });
    const after = Date.now();
    const stamped = updates[0].receivedAt;
    assert.ok(stamped >= before && stamped <= after, `receivedAt ${receivedAt} gave ${stamped}`);
  }
});

test('reset empties the text silently; defaults need no options', (t) => {
  const logged = t.mock.method(console, 'log', () => {});
  const preview = new LiveSourcePreview();
  preview.apply({ resultText: 'hello', receivedAt: 1 });
  assert.equal(logged.mock.callCount(), 1);
  assert.equal(logged.mock.calls[0].arguments[0], '[downlink-preview] updated route=downlink length=5');
  preview.reset();
  assert.equal(preview.resultText, '');
  assert.equal(logged.mock.callCount(), 1);
  assert.equal(preview.apply(), '');
});
