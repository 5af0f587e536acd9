// Drives the shell test from inside the page. Every finding goes back through the command bridge
// itself (the test's `report` command); the native test checks them.
import { settle, sleep, waitFor } from './lib/wait.js';

const { invoke, Channel } = window.hostPageApi.core;
const report = (key, value) => invoke('report', { key, value });

async function firstDocument() {
  await report('page', {
    hostAtParse: window.hostAtParse,
    charset: document.characterSet,
    title: document.title,
    frozen: Object.isFrozen(window.hostPageApi) && Object.isFrozen(window.hostPageApi.core),
    deployment: window.hostPageApi.deployment,
    deploymentFrozen: Object.isFrozen(window.hostPageApi.deployment),
  });

  // Events from several native threads.
  const burst = new Channel();
  const events = [];
  burst.onmessage = (event) => events.push(event);
  const total = await invoke('burst', { onEvent: burst });
  await waitFor(() => events.length >= total, 'the burst');
  await sleep(100);  // nothing more may follow
  await report('burst', { total, events });

  // Calls that must each be answered exactly once, however their handler behaves.
  const post = (message) =>
    window.webkit.messageHandlers.kestrelHost.postMessage(message).then((text) => JSON.parse(text));
  const calls = {
    throws: () => invoke('throws'),
    throwsNonStandard: () => invoke('throws_non_standard'),
    dropsReply: () => invoke('drops_reply'),
    repliesTwice: () => invoke('replies_twice'),
    repliesLater: () => invoke('replies_later'),
    unknown: () => invoke('nope'),
    answerNotJson: () => invoke('answer_not_json'),
    notAChannel: () => invoke('wants_channel', { onEvent: 5 }),
    unsendableArgs: () => invoke('report', { key: 'never', value: 1n }),
    rawNotJson: () => post('not json'),
    rawNoName: () => post(JSON.stringify({ args: {}, page: 'p' })),
    rawNoPage: () => post(JSON.stringify({ name: 'report' })),
    rawArray: () => post('[]'),
    rawObject: () => post({ name: 'report' }),
    rawNumber: () => post(42),
  };
  const answers = {};
  for (const [label, call] of Object.entries(calls)) answers[label] = await settle(call());
  await report('answers', answers);

  // Leaving the application's origin is refused; so is a new window.
  location.href = 'data:text/html,<p>elsewhere</p>';
  const opened = window.open('https://example.com/');
  await sleep(300);
  await report('navigation', { href: location.href, openedWindow: opened !== null });

  // A channel of this document that the native side keeps sending on across a reload.
  const held = new Channel();
  const heldEvents = [];
  held.onmessage = (event) => heldEvents.push(event);
  await invoke('hold', { onEvent: held });
  await waitFor(() => heldEvents.length >= 1, 'the held channel');
  sessionStorage.setItem('phase', 'reloaded');
  await invoke('keep_sending_on_held');
  location.reload();
}

async function reloadedDocument() {
  // Channel ids start at 1 again, so old events would land on these if the shell let them.
  const channels = [new Channel(), new Channel(), new Channel()];
  const got = [];
  channels.forEach((channel, index) => {
    channel.onmessage = (event) => got.push({ channel: index, ...event });
  });
  await invoke('after_reload', { first: channels[0], second: channels[1], third: channels[2] });
  await sleep(500);
  await report('after_reload', got);
}

async function main() {
  try {
    if (sessionStorage.getItem('phase') === 'reloaded') await reloadedDocument();
    else return await firstDocument();
  } catch (error) {
    await report('error', String((error && error.stack) || error));
  }
  await invoke('finish');
  window.close();
}

main();
