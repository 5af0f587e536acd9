// One channel's call history on screen: an optional live card for the sentence being spoken, then
// one card per finished sentence, latest change first, or the waiting note when there is neither.
//
// A call keeps every sentence, so the list reaches hundreds of cards, and it is drawn after every
// subtitle event. Drawing therefore touches only what the event changed: the history record moves
// a message it changes (or adds) to the front of its list, so the messages changed since the last
// drawing are the list's prefix that the view has not seen, and only their cards are built, moved
// or replaced. Nothing walks, sorts or measures the whole list except a fresh start (the first
// drawing, a new call, a cleared history), so a subtitle costs the same with 10 cards as with
// 1,000. The view keeps no copy of a text: a card's record points at the message it shows.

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

// A message's place in the list: its last change, else its end, else its start.
export function messageTime(message) {
  return message.receivedAt || message.endTime || message.startTime || 0;
}

// `texts` holds what the cards say besides the messages' own texts: `role` ("客户"), `channelName`
// ("客户通道") and `translationLabel` ("给我"); `clean` cleans a text for showing.
export function createCallHistoryView(texts, clean) {
  let target = null;
  let list = null;
  // message id -> { message, node }; node -> the same record, to read a card's time while placing
  // another.
  const cards = new Map();
  const cardOf = new WeakMap();
  let liveNode = null;
  let liveShown = { preview: '', translation: '' };
  let emptyNode = null;

  function buildCard(message) {
    const card = makeElement('article', 'conversation-turn');
    const source = clean(message.sourceText);
    const translation = clean(message.translationText);
    if (source) card.append(turnLine('conversation-turn-source', `${texts.role}原句`, source));
    if (translation) {
      card.append(turnLine('conversation-turn-translation', texts.translationLabel, translation));
    }
    return card;
  }

  function buildLiveCard(live) {
    const card = makeElement('article', 'conversation-turn conversation-turn-live');
    card.append(turnLine('conversation-turn-streaming', '进行中', `${texts.role}通道`));
    if (live.preview) {
      card.append(turnLine('conversation-turn-preview', '原句 preview', live.preview));
    }
    if (live.translation) {
      card.append(turnLine('conversation-turn-preview', '翻译 preview', live.translation));
    }
    return card;
  }

  // The first message card, or null. The waiting note is never there while cards are placed.
  function firstCard() {
    return liveNode ? liveNode.nextSibling : target.firstChild;
  }

  // Places `record`'s card above every card of the same or an earlier time: a message that just
  // changed comes before the others of its time, as it does in the list. With times that only
  // grow, the first card is already the place.
  function place(record) {
    const time = messageTime(record.message);
    let before = firstCard();
    while (before && messageTime(cardOf.get(before).message) > time) before = before.nextSibling;
    if (record.node !== before) target.insertBefore(record.node, before);
  }

  function addOrUpdate(message) {
    const id = message.id;
    const known = cards.get(id);
    if (!known) {
      const record = { message, node: buildCard(message) };
      cards.set(id, record);
      cardOf.set(record.node, record);
      place(record);
      return;
    }
    const textsChanged =
      known.message.sourceText !== message.sourceText ||
      known.message.translationText !== message.translationText;
    known.message = message;
    if (textsChanged) {
      const node = buildCard(message);
      cardOf.set(node, known);
      known.node.remove();
      known.node = node;
    } else {
      // Its time may have changed; taken out, it is placed again among the others.
      known.node.remove();
    }
    place(known);
  }

  // Builds every card from scratch: the first drawing, a new call, a cleared history.
  function rebuild(messages) {
    cards.clear();
    liveNode = null;
    liveShown = { preview: '', translation: '' };
    emptyNode = null;
    const ordered = messages
      .map((message, order) => ({ message, order }))
      .sort((a, b) => messageTime(b.message) - messageTime(a.message) || a.order - b.order);
    const nodes = [];
    for (const { message } of ordered) {
      const record = { message, node: buildCard(message) };
      cards.set(message.id, record);
      cardOf.set(record.node, record);
      nodes.push(record.node);
    }
    target.replaceChildren(...nodes);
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

  function drawLiveCard(live) {
    if (!live) {
      liveNode?.remove();
      liveNode = null;
      return;
    }
    const unchanged =
      liveShown.preview === live.preview && liveShown.translation === live.translation;
    if (liveNode && unchanged) return;
    const node = buildLiveCard(live);
    if (liveNode) liveNode.replaceWith(node);
    else target.insertBefore(node, target.firstChild);
    liveNode = node;
    liveShown = live;
  }

  function removeEmptyNote() {
    emptyNode?.remove();
    emptyNode = null;
  }

  function drawEmptyNote() {
    const empty = !liveNode && cards.size === 0;
    if (empty && !emptyNode) {
      emptyNode = makeElement('p', 'conversation-history-empty', `等待${texts.channelName}字幕记录。`);
      target.append(emptyNode);
    } else if (!empty) {
      removeEmptyNote();
    }
  }

  // Draws `messages` (newest change first) into `into`, with the live card `live` ({ preview,
  // translation }, cleaned) on top when it is not null.
  return function draw(into, messages, live) {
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
    drawLiveCard(live);
    drawEmptyNote();
  };
}
