// One channel's call history on screen: an optional live card for the sentence being spoken, then
// one card per finished sentence, latest change first, or the waiting note when there is neither.
//
// A call keeps every sentence, so the list reaches hundreds of cards, and it is drawn after every
// subtitle event. Drawing therefore touches only what the event changed: the history record moves
// a message it changes (or adds) to the front of its list, so the messages changed since the last
// drawing are the list's prefix that the view has not seen, and only their cards are built,
// changed line by line or moved. Nothing walks, sorts or measures the whole list except a fresh
// start (the first drawing, a new call, a cleared history), so a subtitle costs the same with 10
// cards as with 1,000. The view keeps no copy of a text: a card's record points at the message it
// shows.

function makeElement(tag, className, text) {
  const node = document.createElement(tag);
  node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function turnLine(className, label, text) {
  const line = makeElement('p', className);
  line.append(makeElement('span', 'conversation-turn-label', label), text);
  return line;
}

// Shows `text` in line `index` of `slots` ([key, class, label] in the card's order), where `lines`
// holds the card's line elements by key: only that line is added, changed or removed. A card
// built anew would give the web view new boxes to lay out, and in this web view each rebuilt box
// leaves memory behind; a sentence's live card changes with every partial result.
function setLine(card, lines, slots, index, text) {
  const [key, className, label] = slots[index];
  const line = lines[key];
  if (!text) {
    line?.remove();
    lines[key] = null;
  } else if (line) {
    if (line.lastChild.data !== text) line.lastChild.data = text;
  } else {
    let next = null;
    for (let i = index + 1; i < slots.length && !next; i += 1) next = lines[slots[i][0]] ?? null;
    lines[key] = turnLine(className, label, text);
    card.insertBefore(lines[key], next);
  }
}

// A message's place in the list: its last change, else its end, else its start.
export function messageTime(message) {
  return message.receivedAt || message.endTime || message.startTime || 0;
}

// `texts` holds what the cards say besides the messages' own texts: `role` ("客户"), `channelName`
// ("客户通道") and `translationLabel` ("给我"); `clean` cleans a text for showing.
export function createCallHistoryView(texts, clean) {
  let target = null;
  let list = null;
  const messageSlots = [
    ['source', 'conversation-turn-source', `${texts.role}原句`],
    ['translation', 'conversation-turn-translation', texts.translationLabel],
  ];
  const liveSlots = [
    ['preview', 'conversation-turn-preview', '原句 preview'],
    ['translation', 'conversation-turn-preview', '翻译 preview'],
  ];
  // message id -> { message, node, lines }; node -> the same record, to read a card's time while
  // placing another.
  const cards = new Map();
  const cardOf = new WeakMap();
  let live = null; // { node, lines } while a sentence is being spoken or translated
  let emptyNode = null;

  function fillCard(record) {
    setLine(record.node, record.lines, messageSlots, 0, clean(record.message.sourceText));
    setLine(record.node, record.lines, messageSlots, 1, clean(record.message.translationText));
  }

  function newRecord(message) {
    const record = { message, node: makeElement('article', 'conversation-turn'), lines: {} };
    fillCard(record);
    cards.set(message.id, record);
    cardOf.set(record.node, record);
    return record;
  }

  // The first message card, or null. The waiting note is never there while cards are placed.
  function firstCard() {
    return live ? live.node.nextSibling : target.firstChild;
  }

  // Places `record`'s card above every other card of the same or an earlier time: a message that
  // just changed comes before the others of its time, as it does in the list. With times that only
  // grow, that is the top, where a sentence's card usually already is when its translation comes:
  // a card in its place is not moved, since moving it would build its boxes anew.
  function place(record) {
    const time = messageTime(record.message);
    let before = firstCard();
    while (before && (before === record.node || messageTime(cardOf.get(before).message) > time)) {
      before = before.nextSibling;
    }
    if (record.node.parentNode === target && record.node.nextSibling === before) return;
    target.insertBefore(record.node, before);
  }

  function addOrUpdate(message) {
    const known = cards.get(message.id);
    if (!known) {
      place(newRecord(message));
      return;
    }
    known.message = message;
    fillCard(known);
    place(known);
  }

  // Builds every card from scratch: the first drawing, a new call, a cleared history.
  function rebuild(messages) {
    cards.clear();
    live = null;
    emptyNode = null;
    const ordered = messages
      .map((message, order) => ({ message, order }))
      .sort((a, b) => messageTime(b.message) - messageTime(a.message) || a.order - b.order);
    target.replaceChildren(...ordered.map(({ message }) => newRecord(message).node));
  }

  // The messages changed since the last drawing, newest first, or null when the list changed in
  // a way other than the history record's (emptied, replaced, a message without an id): then the
  // list is drawn from scratch.
  function changedSinceLastDrawing(messages) {
    const changed = [];
    let added = 0;
    for (const message of messages) {
      if (message?.id === undefined) return null;
      const known = cards.get(message.id);
      if (known?.message === message) break;
      if (!known) added += 1;
      changed.push(message);
    }
    return cards.size + added === messages.length ? changed : null;
  }

  function drawLiveCard(content) {
    if (!content) {
      live?.node.remove();
      live = null;
      return;
    }
    const shown = live;
    if (!shown) {
      const node = makeElement('article', 'conversation-turn conversation-turn-live');
      node.append(turnLine('conversation-turn-streaming', '进行中', `${texts.role}通道`));
      live = { node, lines: {} };
    }
    setLine(live.node, live.lines, liveSlots, 0, content.preview);
    setLine(live.node, live.lines, liveSlots, 1, content.translation);
    // A new card goes in whole, so that the web view lays it out once.
    if (!shown) target.insertBefore(live.node, target.firstChild);
  }

  function removeEmptyNote() {
    emptyNode?.remove();
    emptyNode = null;
  }

  function drawEmptyNote() {
    const empty = !live && cards.size === 0;
    if (empty && !emptyNode) {
      emptyNode = makeElement('p', 'conversation-history-empty', `等待${texts.channelName}字幕记录。`);
      target.append(emptyNode);
    } else if (!empty) {
      removeEmptyNote();
    }
  }

  // Draws `messages` (newest change first) into `into`, with the live card `liveContent`
  // ({ preview, translation }, cleaned) on top when it is not null.
  return function draw(into, messages, liveContent) {
    if (!into) return;
    const changed = into === target && messages === list ? changedSinceLastDrawing(messages) : null;
    target = into;
    list = messages;
    if (changed === null) {
      rebuild(messages);
    } else if (changed.length > 0) {
      removeEmptyNote();
      for (let i = changed.length - 1; i >= 0; i -= 1) addOrUpdate(changed[i]);
    }
    drawLiveCard(liveContent);
    drawEmptyNote();
  };
}
