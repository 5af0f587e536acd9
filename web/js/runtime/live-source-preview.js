// Keeps the latest recognised text of one recognition stream and reports each change, for a view
// that shows what the service currently hears.

export class LiveSourcePreview {
  constructor({ log, onUpdate } = {}) {
    this.log = typeof log === 'function' ? log : (line) => console.log(line);
    this.onUpdate = typeof onUpdate === 'function' ? onUpdate : () => {};
    this.resultText = '';
  }

  reset() {
    this.resultText = '';
  }

  apply(payload = {}) {
    const source = payload ?? {};
    const type = source.type;
    if (type !== undefined && type !== null && type !== '' && type !== 'asr.result') {
      return this.resultText;
    }

    const route = source.route === undefined || source.route === null || source.route === ''
      ? 'downlink'
      : source.route;
    const rawText = source.resultText;
    this.resultText = (rawText === undefined || rawText === null ? '' : String(rawText)).trim();

    const scope = route === 'uplink' ? 'uplink-preview' : 'downlink-preview';
    this.log(`[${scope}] updated route=${route} length=${this.resultText.length}`);
    this.onUpdate({
      type: 'asr.result',
      route,
      text: this.resultText,
      length: this.resultText.length,
      receivedAt: receivedAtOf(source),
    });
    return this.resultText;
  }
}

// A missing, zero or unreadable time would place the update at the epoch; the page's clock is
// the better guess.
function receivedAtOf(payload) {
  const value = Number(payload.receivedAt);
  return Number.isFinite(value) && value !== 0 ? value : Date.now();
}
