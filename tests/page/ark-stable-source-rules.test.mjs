import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

// The host's deployment must be in place before the module reads it.
globalThis.window = {
  hostPageApi: { deployment: { arkHost: 'ark.deploy.test:8443', arkEndpointId: 'ep-deploy-1' } },
};
const ark = await import('../../web/js/runtime/ark-translation-runtime.js');
const { stableSource: source } = await import('./support/ark-runtime-fixture.mjs');
delete globalThis.window;

describe('request builder', () => {
  test('endpoint and endpoint id come from the host deployment', () => {
    assert.equal(ark.ARK_ENDPOINT, 'https://ark.deploy.test:8443/api/v3/chat/completions');
    assert.equal(ark.ARK_ENDPOINT_ID, 'ep-deploy-1');
    assert.equal(ark.ARK_HOST_COMMAND, 'ark_translate_stable_source');
  });

  test('builds the nine fields with normalised texts', () => {
    const request = ark.buildArkTranslationRequest({
      route: 'downlink',
      sourceText: '  We  ship\nnext week. ',
      sourceOrigin: ' stable_utterance ',
      startTime: null,
      endTime: 0,
      utteranceKey: ' k1 ',
      targetLanguage: ' zh-CN',
    });
    assert.deepEqual(Object.keys(request), [
      'endpoint', 'endpointId', 'route', 'sourceText', 'sourceOrigin',
      'startTime', 'endTime', 'utteranceKey', 'targetLanguage',
    ]);
    assert.equal(request.sourceText, 'We ship next week.');
    assert.equal(request.sourceOrigin, 'stable_utterance');
    assert.equal(request.startTime, 0);
    assert.equal(request.utteranceKey, 'k1');
    assert.equal(request.endpointId, 'ep-deploy-1');
  });

  test('refusals in check order', () => {
    const base = {
      route: 'downlink', sourceText: 'Hi there.', sourceOrigin: 'utterance_definite',
      startTime: 0, endTime: 10, utteranceKey: 'k', targetLanguage: 'zh-CN',
    };
    const cases = [
      [{ route: 'Uplink', sourceText: '' }, 'ARK_ROUTE_INVALID: stable.source route must be downlink or uplink'],
      [{ sourceText: '   ' }, 'stable.source sourceText required'],
      [{ sourceOrigin: 'unknown' }, 'forbidden source_origin=unknown'],
      [{ sourceOrigin: ' odd ' }, 'invalid source_origin=odd'],
      [{ utteranceKey: ' ' }, 'stable.source utteranceKey required'],
      [{ targetLanguage: '' }, 'stable.source targetLanguage required'],
      [{ startTime: -1 }, 'stable.source timing invalid'],
      [{ startTime: 20, endTime: 10 }, 'stable.source timing invalid'],
    ];
    for (const [change, message] of cases) {
      assert.throws(() => ark.buildArkTranslationRequest({ ...base, ...change }), { message });
    }
  });

  test('uplink trailing fragments: enumerations go, numbers stay', () => {
    const cases = [
      ['uplink', '我们有三种颜色。1.', '我们有三种颜色。'],
      ['uplink', '第一，我', '第一，我'],
      ['uplink', '好的。第二，你', '好的。'],
      ['uplink', '价格如下。3，他', '价格如下。'],
      ['uplink', '多少钱？100', '多少钱？100'],
      ['uplink', '要几个？ 20', '要几个？ 20'],
      ['uplink', '好!!', '好!!'],
      ['downlink', '我们有三种颜色。1.', '我们有三种颜色。1.'],
    ];
    for (const [route, text, expected] of cases) {
      assert.equal(ark.sanitizeStableSourceText(route, text), expected, text);
    }
  });
});

describe('text rules', () => {
  test('normalising and comparing', () => {
    assert.equal(ark.normalizeText(0), '');
    assert.equal(ark.normalizeText(null), '');
    assert.equal(ark.normalizeText(5), '5');
    assert.equal(ark.normalizeComparableText(' Ten Units?! '), 'ten units');
    assert.equal(ark.normalizeComparableWord('("Units,")'), 'units');
    assert.equal(ark.joinSourceText('We ship', ', usually'), 'We ship, usually');
  });

  test('tails', () => {
    const cases = [
      ['We need the', true, false],
      ['We need the.', true, false],
      ['Is it plan A', true, true],
      ['我们下周发货', false, false],
      ['We ship next week.', false, false],
    ];
    for (const [text, incomplete, unsafe] of cases) {
      assert.equal(ark.hasIncompleteTail(text), incomplete, text);
      assert.equal(ark.isUnsafeIncompleteTail(text), unsafe, text);
    }
  });

  test('sentence split shares the span by length', () => {
    assert.deepEqual(ark.splitStableHistorySentences('Hello there. How are you? Fine', 1000, 1300), [
      { text: 'Hello there.', startTime: 1000, endTime: 1129 },
      { text: 'How are you?', startTime: 1129, endTime: 1258 },
      { text: 'Fine', startTime: 1258, endTime: 1300 },
    ]);
    assert.deepEqual(
      ark.splitStableHistorySentences('3.5 kg', 0, 100).map((piece) => piece.text),
      ['3.', '5 kg'],
    );
    assert.deepEqual(ark.splitStableHistorySentences('  ', 0, 1), []);
  });

  test('whole-word containment and overlap', () => {
    assert.equal(ark.containsWholeStableSource('the price is ten dollars', 'price is ten'), true);
    assert.equal(ark.containsWholeStableSource('the prices are ten', 'price'), false);
    assert.equal(ark.containsWholeStableSource('pricey price', 'price'), false);
    const overlap = ark.findStableSourceWordOverlap('I want to buy. Ten units', 'ten units, please');
    assert.equal(overlap.count, 2);
    assert.equal(overlap.leftStartIndex, 4);
    assert.equal(ark.findStableSourceWordOverlap('a b', 'c d'), null);
  });

  test('percentile and origins', () => {
    assert.equal(ark.percentile([], 0.8), 0);
    assert.equal(ark.percentile([100, 300, 200], 0.8), 300);
    assert.equal(ark.percentile([1, 2, 3, 4, 5], 0.8), 4);
    assert.equal(ark.preferSourceOrigin('utterance_definite', 'stable_utterance'), 'utterance_definite');
    assert.equal(ark.preferSourceOrigin('stable_utterance', 'stable_utterance'), 'stable_utterance');
    assert.equal(ark.preferSourceOrigin('toString', 'pseudo_final_utterance'), 'pseudo_final_utterance');
  });
});

describe('holding and flush delays', () => {
  const fifteen = 'We can ship the order next week and the price includes freight to your port.';
  const cases = [
    ['definite short sentence', source({ sourceText: 'Thank you for calling.' }), true, 420],
    ['definite 15 words', source({ sourceText: fifteen }), false, 280],
    ['short trailing sentence', source({ sourceText: 'We can ship the order next week with freight to your port. Is that' }), true, 900],
    ['stable without mark', source({ sourceOrigin: 'stable_utterance', sourceText: 'We can ship the order next week' }), true, 420],
    ['uplink pseudo-final', source({ route: 'uplink', sourceOrigin: 'pseudo_final_utterance', sourceText: '我们下周发货' }), true, 520],
    ['uplink pseudo-final with mark', source({ route: 'uplink', sourceOrigin: 'pseudo_final_utterance', sourceText: '我们下周发货。' }), false, 280],
    ['uplink stable', source({ route: 'uplink', sourceOrigin: 'stable_utterance', sourceText: '我们下周发货' }), false, 420],
    ['derived short suffix', source({ sourceOrigin: 'stable_utterance', sourceText: 'What is the price of twelve big red boxes shipped today?', derivedFromCommittedPrefix: true }), false, 280],
    ['derived unfinished suffix', source({ sourceText: 'What is the price of the', derivedFromCommittedPrefix: true }), true, 420],
  ];
  for (const [name, event, held, delay] of cases) {
    test(name, () => {
      assert.equal(ark.shouldBufferStableSource(event), held);
      assert.equal(ark.resolveStableSourceFlushMs(event, 280), delay);
    });
  }
  test('base delay is clamped', () => {
    assert.equal(ark.clampStableSourceFlushMs(Number.NaN), 280);
    assert.equal(ark.clampStableSourceFlushMs(5000), 2000);
    assert.equal(ark.clampStableSourceFlushMs(-5), 0);
  });
});

describe('merging and lineage', () => {
  test('same-anchor expansion', () => {
    const pending = source({ sourceOrigin: 'stable_utterance', sourceText: 'We can ship the order', startTime: 1000, endTime: 2500, utteranceKey: 'k1' });
    const next = source({ sourceText: 'We can ship the order next week.', startTime: 1000, endTime: 3400, utteranceKey: 'k2' });
    assert.equal(ark.shouldMergeStableSources(pending, next), true);
    assert.deepEqual(ark.mergeStableSources(pending, next), {
      type: 'stable.source', utteranceKey: 'k1+k2', sourceOrigin: 'utterance_definite',
      route: 'downlink', sourceText: 'We can ship the order next week.', startTime: 1000,
      endTime: 3400, reason: 'stable_source_expanded',
    });
  });

  test('overlap merge', () => {
    const pending = source({ sourceOrigin: 'stable_utterance', sourceText: 'Thank you. We can ship the order', startTime: 1000, endTime: 3000 });
    const next = source({ sourceText: 'We can ship the order next week.', startTime: 2100, endTime: 4000 });
    const merged = ark.mergeStableSources(pending, next);
    assert.equal(merged.sourceText, 'Thank you. We can ship the order next week.');
    assert.equal(merged.reason, 'stable_source_overlap_merged');
    assert.deepEqual([merged.startTime, merged.endTime], [1000, 4000]);
  });

  test('plain join within the pause', () => {
    const pending = source({ sourceText: 'Thank you for calling.', startTime: 1000, endTime: 2200 });
    const near = source({ sourceText: 'How can I help you today?', startTime: 2500, endTime: 3500 });
    const far = { ...near, startTime: 2900 };
    assert.equal(ark.shouldMergeStableSources(pending, near), true);
    const merged = ark.mergeStableSources(pending, near);
    assert.equal(merged.sourceText, 'Thank you for calling. How can I help you today?');
    assert.equal(merged.reason, 'stable_source_merged');
    assert.equal(ark.shouldMergeStableSources(pending, far), false);
  });

  test('rebase onto the sentence cut out of the pending text', () => {
    const pending = source({ sourceOrigin: 'pseudo_final_utterance', sourceText: 'I want to buy ten units. The price', startTime: 1000, endTime: 4000 });
    const next = source({ sourceText: 'I want to buy ten units.', startTime: 1000, endTime: 3000, utteranceKey: ' k9 ' });
    assert.equal(ark.shouldMergeStableSources(pending, next), false);
    assert.equal(ark.shouldRebaseBufferedPendingStableSource(pending, next), true);
    const rebased = ark.rebaseBufferedPendingStableSource(pending, next);
    assert.equal(rebased.sourceText, 'I want to buy ten units.');
    assert.equal(rebased.utteranceKey, 'k9');
    assert.equal(rebased.reason, 'stable_source_resegmented_rebased');
  });

  test('committed prefix is trimmed with an estimated start and a new key', () => {
    const committed = source({ sourceText: 'I want to buy ten units.', startTime: 1000, endTime: 3000 });
    const current = source({ sourceText: 'I want to buy ten units. What is the price?', startTime: 1000, endTime: 5000 });
    const trimmed = ark.trimCommittedPrefixFromStableSource(committed, current);
    assert.equal(trimmed.sourceText, 'What is the price?');
    assert.equal(trimmed.startTime, 3233);
    assert.equal(trimmed.derivedFromCommittedPrefix, true);
    assert.match(trimmed.utteranceKey, /^downlink:3233:5000:[0-9a-f]+$/);
    assert.equal(ark.trimCommittedPrefixFromStableSource(committed, source({ sourceText: 'I want to buy ten units.x' })), null);
  });

  test('coverage and superseding', () => {
    const committed = source({ sourceText: 'I want to buy ten units.', startTime: 1000, endTime: 3000 });
    assert.equal(ark.isStableSourceCoveredByCommitted(committed, source({ sourceOrigin: 'stable_utterance', sourceText: 'ten units', startTime: 3500, endTime: 4000 })), true);
    const unfinished = source({ sourceOrigin: 'stable_utterance', sourceText: 'I want to buy ten units' });
    assert.equal(ark.isStableSourceCoveredByCommitted(unfinished, source({ sourceText: 'ten units' })), false);
    assert.equal(ark.isStableSourceCoveredByCommitted(unfinished, source({ sourceOrigin: 'pseudo_final_utterance', sourceText: 'ten units' })), true);

    const inFlight = source({ sourceOrigin: 'stable_utterance', sourceText: 'We can ship the order', startTime: 1000, endTime: 2500 });
    const definite = source({ sourceText: 'We can ship the order next week.', startTime: 1000, endTime: 3400 });
    assert.equal(ark.shouldSupersedeInFlightStableSource(inFlight, definite), true);
    assert.equal(ark.shouldSupersedeInFlightStableSource(inFlight, { ...definite, sourceOrigin: 'pseudo_final_utterance' }), false);
    assert.equal(ark.areStableSourcesLineageRelated(source({ startTime: 0, endTime: 1000 }), source({ startTime: 2200, endTime: 3000 })), true);
    assert.equal(ark.areStableSourcesLineageRelated(source({ startTime: 0, endTime: 1000 }), source({ startTime: 2201, endTime: 3000 })), false);
  });

  test('history segments', () => {
    assert.deepEqual(
      ark.splitCommittedHistorySegments(source({ sourceText: 'I want to buy ten units. What is the price?', startTime: 1000, endTime: 5000, utteranceKey: 'K' }))
        .map(({ sourceText, startTime, endTime, utteranceKey }) => [sourceText, startTime, endTime, utteranceKey]),
      [['I want to buy ten units.', 1000, 3286, 'K#0'], ['What is the price?', 3286, 5000, 'K#1']],
    );
  });
});
