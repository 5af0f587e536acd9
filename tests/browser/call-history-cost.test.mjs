// What one subtitle costs the page as the call's history grows: the cards and nodes it writes and
// reads, and the lists it sorts, are the same with 10 cards as with 1,000; the history drawn piece
// by piece shows what a drawing from scratch shows; and the badge's pulse animates a real element
// without a custom property, which in the desktop web view keeps memory at every restyle.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchHarness } from './support/harness.mjs';
import { emit, openReadyPage, startCall } from './support/call-page.mjs';

let harness;
before(async () => {
  harness = await launchHarness();
});
after(() => harness?.close());

const endOf = (type, segmentIndex, text, extra = {}) => ({
  type: `ast2.subtitle.${type}`,
  phase: 'end',
  text,
  segmentIndex,
  ...extra,
});

// Counts, from now until `takeCounts`, what the page does to the customer history list and its
// cards: DOM mutations, reads of the tree and of layout, and lengths of the arrays it sorts.
function installCounters() {
  const list = document.getElementById('customer-session-history');
  const parentOf = Object.getOwnPropertyDescriptor(Node.prototype, 'parentNode').get;
  const inList = (node) => {
    for (let at = node, depth = 0; at && depth < 5; at = parentOf.call(at), depth += 1) {
      if (at === list) return true;
    }
    return false;
  };
  const counts = { treeReads: 0, layoutReads: 0, queries: 0, sorted: 0 };
  const wrapGetter = (proto, name, kind) => {
    const descriptor = Object.getOwnPropertyDescriptor(proto, name);
    Object.defineProperty(proto, name, {
      ...descriptor,
      get() {
        if (inList(this)) counts[kind] += 1;
        return descriptor.get.call(this);
      },
    });
  };
  const wrapMethod = (proto, name, kind) => {
    const original = proto[name];
    proto[name] = function counted(...args) {
      if (inList(this)) counts[kind] += 1;
      return original.apply(this, args);
    };
  };
  for (const name of ['firstChild', 'lastChild', 'nextSibling', 'previousSibling', 'childNodes'])
    wrapGetter(Node.prototype, name, 'treeReads');
  for (const name of [
    'children',
    'firstElementChild',
    'lastElementChild',
    'nextElementSibling',
    'previousElementSibling',
  ])
    wrapGetter(Element.prototype, name, 'treeReads');
  for (const name of ['scrollHeight', 'scrollTop', 'clientHeight', 'clientWidth'])
    wrapGetter(Element.prototype, name, 'layoutReads');
  for (const name of ['offsetHeight', 'offsetTop', 'offsetWidth'])
    wrapGetter(HTMLElement.prototype, name, 'layoutReads');
  for (const name of ['getBoundingClientRect', 'getClientRects'])
    wrapMethod(Element.prototype, name, 'layoutReads');
  for (const name of ['querySelectorAll', 'querySelector', 'getElementsByClassName'])
    wrapMethod(Element.prototype, name, 'queries');
  const sort = Array.prototype.sort;
  Array.prototype.sort = function countedSort(...args) {
    counts.sorted += this.length;
    return sort.apply(this, args);
  };

  const mutations = [];
  const observer = new MutationObserver((records) => mutations.push(...records));
  observer.observe(list, { childList: true, subtree: true, characterData: true, attributes: true });
  window.__takeCounts = () => {
    mutations.push(...observer.takeRecords());
    const taken = {
      ...counts,
      mutations: mutations.length,
      nodesAdded: mutations.reduce((sum, record) => sum + record.addedNodes.length, 0),
      nodesRemoved: mutations.reduce((sum, record) => sum + record.removedNodes.length, 0),
    };
    mutations.length = 0;
    for (const key of Object.keys(counts)) counts[key] = 0;
    return taken;
  };
}

const spoken = (text, segmentIndex) => ({
  type: 'ast2.subtitle.source',
  phase: 'response',
  text,
  segmentIndex,
});

// A call whose customer history holds `cards` finished sentences, then what each kind of subtitle
// costs: a new sentence, its translation, a sentence still being spoken.
async function costsWithHistoryOf(cards) {
  const { page, errors } = await openReadyPage(harness);
  await startCall(page);
  await page.evaluate(
    ([count, make]) => {
      // One batch, as the shell hands over messages that arrived together.
      for (let segment = 1; segment <= count; segment += 1) {
        window.__fakeHost.emit('downlink', {
          type: 'ast2.subtitle.source',
          phase: 'end',
          text: `${make} ${segment}`,
          segmentIndex: segment,
        });
      }
      return window.__fakeHost.drawn();
    },
    [cards, 'earlier sentence'],
  );
  assert.equal(
    await page.locator('#customer-session-history > article').count(),
    cards,
    'the history holds every sentence',
  );
  await page.evaluate(installCounters);
  const costOf = async (event) => {
    await emit(page, 'downlink', event);
    return page.evaluate(() => window.__takeCounts());
  };
  const next = cards + 1;
  const costs = {
    newSentence: await costOf(endOf('source', next, 'the newest sentence')),
    itsTranslation: await costOf(endOf('translation', next, '最新的一句')),
    stillSpoken: await costOf(spoken('a sentence being', next + 1)),
    moreWords: await costOf(spoken('a sentence being spoken', next + 1)),
  };
  const top = await page.$$eval('#customer-session-history > article', (nodes) =>
    nodes.slice(0, 2).map((node) => [...node.querySelectorAll('p')].map((p) => p.textContent)),
  );
  assert.deepEqual(top, [
    // The translation slot still holds the last sentence's translation.
    ['进行中客户通道', '原句 previewa sentence being spoken', '翻译 preview最新的一句'],
    ['客户原句the newest sentence', '给我最新的一句'],
  ]);
  assert.deepEqual(errors, []);
  return costs;
}

describe('the call history', () => {
  test('a subtitle costs the same with 10 cards as with 1,000', async () => {
    const few = await costsWithHistoryOf(10);
    const many = await costsWithHistoryOf(1000);
    assert.deepEqual(many, few);
    // And what it costs is the one card it changes: a new card, or a line added to a card or
    // changed in it, never a card rebuilt or moved; nothing of the list is read, sorted or
    // queried.
    const nodesAdded = { newSentence: 1, itsTranslation: 1, stillSpoken: 1, moreWords: 0 };
    for (const [kind, cost] of Object.entries(few)) {
      assert.equal(cost.nodesAdded, nodesAdded[kind], `${kind}: ${JSON.stringify(cost)}`);
      assert.equal(cost.nodesRemoved, 0, `${kind}: ${JSON.stringify(cost)}`);
      const readsOfTheList = cost.sorted + cost.queries + cost.layoutReads;
      assert.equal(readsOfTheList, 0, `${kind}: ${JSON.stringify(cost)}`);
    }
  });

  test('the history drawn event by event shows what a drawing from scratch shows', async () => {
    const { page, errors } = await openReadyPage(harness);
    // Each step is a batch of final subtitles; `at` is the time the message was received, out of
    // order where a delayed message would be.
    const steps = [
      [['source', 1, 'one', 1000], ['source', 2, 'two', 2000], ['translation', 1, '一', 3000]],
      [['source', 3, 'three', 2500]],
      [['translation', 2, '二', 2500], ['translation', 3, '三', 2500]],
      [['source', 0, 'no segment', 500], ['source', 0, 'no segment again', 9000]],
      [['source', 1, 'one, said again', 4000]],
      'clear',
      [['source', 4, 'four', 100], ['translation', 4, '四', 50]],
    ];
    const shown = await page.evaluate(async (batches) => {
      const viewModule = new URL('js/call-history-view.js', location.href);
      const { createCallHistoryView } = await import(viewModule);
      const texts = { role: '客户', channelName: '客户通道', translationLabel: '给我' };
      const same = (text) => text.trim();
      const cardsOf = (element) =>
        [...element.children].map((card) =>
          card.children.length
            ? [...card.children].map((line) => line.textContent)
            : [card.textContent],
        );
      // The history record's rule: a change moves its message to the front.
      const messages = [];
      let nextId = 1;
      const record = ([type, segmentIndex, text, at]) => {
        const field = type === 'source' ? 'sourceText' : 'translationText';
        const index = segmentIndex
          ? messages.findIndex((message) => message.segmentIndex === segmentIndex)
          : -1;
        const old =
          index >= 0
            ? messages.splice(index, 1)[0]
            : { id: nextId++, segmentIndex, sourceText: '', translationText: '' };
        messages.unshift({ ...old, [field]: text, receivedAt: at });
      };
      const stepwise = document.createElement('div');
      const drawStepwise = createCallHistoryView(texts, same);
      drawStepwise(stepwise, messages, null);
      const results = [];
      for (const batch of batches) {
        if (batch === 'clear') messages.length = 0;
        else batch.forEach(record);
        drawStepwise(stepwise, messages, null);
        const fresh = document.createElement('div');
        createCallHistoryView(texts, same)(fresh, messages, null);
        results.push({ stepwise: cardsOf(stepwise), fresh: cardsOf(fresh) });
      }
      return results;
    }, steps);
    for (const [index, { stepwise, fresh }] of shown.entries()) {
      assert.deepEqual(stepwise, fresh, `after step ${index}`);
    }
    // Latest change first, a delayed message below the later ones.
    assert.deepEqual(shown[3].fresh, [
      ['客户原句no segment again'],
      ['客户原句one', '给我一'],
      ['客户原句three', '给我三'],
      ['客户原句two', '给我二'],
      ['客户原句no segment'],
    ]);
    assert.deepEqual(shown[5].fresh, [['等待客户通道字幕记录。']]);
    assert.deepEqual(errors, []);
  });

  test('the badge pulses through a real element and never through a custom property', async () => {
    const { page, errors } = await openReadyPage(harness);
    const seen = await page.evaluate(
      () =>
        new Promise((done) => {
          const badge = document.getElementById('runtime-mode');
          const writes = [];
          const observer = new MutationObserver((records) => {
            for (const record of records) writes.push(record.target.getAttribute('style') ?? '');
          });
          observer.observe(badge, { attributes: true, attributeFilter: ['style'], subtree: true });
          // One whole cycle of the pulse is 2 s.
          setTimeout(() => {
            observer.disconnect();
            const ring = badge.querySelector('.runtime-badge-ring');
            done({
              writes,
              opacities: [...new Set(writes.map((style) => style.match(/opacity: ([\d.]+)/)?.[1]))],
              ringIsReal:
                ring instanceof HTMLElement && getComputedStyle(ring).position === 'absolute',
              text: badge.textContent,
            });
          }, 2300);
        }),
    );
    assert.ok(seen.writes.length > 0, 'the badge pulsed');
    assert.deepEqual(
      seen.writes.filter((style) => style.includes('--')),
      [],
      'no custom property is written',
    );
    // The ring fades in steps from fully shown to gone.
    const opacities = seen.opacities.map(Number);
    assert.ok(Math.max(...opacities) === 1 && Math.min(...opacities) === 0, seen.opacities);
    assert.ok(opacities.length >= 10, seen.opacities);
    assert.equal(seen.ringIsReal, true);
    assert.equal(seen.text, '桌面应用运行中');
    assert.deepEqual(errors, []);
  });
});
