// A stand-in for the desktop host's page object, installed into the page before any page module
// runs. It behaves like the real one where the page can tell: `core.invoke` answers with the
// command's value or rejects with a plain error text, `core.Channel` objects are handed to the
// start commands as `onEvent`, and `deployment` is frozen. Tests drive it from outside through
// `window.__fakeHost`: they read the recorded commands, change answers, hold a command until they
// release it, and push channel events.
//
// This function is serialised into the page; it must not refer to anything outside itself.
export function installFakeHost(options = {}) {
  if (window.__fakeHost) return;
  let nextChannelId = 0;
  let nextSession = 0;
  const secretPrefix = 'k2p1:';
  const encode = (text) => btoa(unescape(encodeURIComponent([...text].reverse().join(''))));
  const decode = (text) => [...decodeURIComponent(escape(atob(text)))].reverse().join('');

  class Channel {
    constructor() {
      this.id = ++nextChannelId;
      this.onmessage = undefined;
      fake.channels.push(this);
    }
    toJSON() {
      return { channel: this.id };
    }
  }

  // Everything a command received, with channels shown by their id.
  const record = (name, args) => {
    const copy = JSON.parse(JSON.stringify(args ?? {}));
    fake.calls.push({ name, args: copy });
  };

  const deliver = (channel, message) => {
    // The host hands each message to the page as its own task, in send order.
    setTimeout(() => {
      if (typeof channel.onmessage === 'function') channel.onmessage(message);
    }, 0);
  };

  const defaults = {
    app_info: () => ({ appName: '晨帆外贸电话zivud', appVersion: '1.0.0', frontendMode: 'host' }),
    load_settings: () => fake.sharedSettings,
    save_settings: (args) => {
      fake.sharedSettings = { ...args.settings };
      return fake.sharedSettings;
    },
    list_devices_placeholder: () => fake.devices,
    play_output_test_tone: () => null,
    protect_secret: (args) => secretPrefix + encode(String(args.text)),
    unprotect_secret: (args) => {
      const text = String(args.protectedText);
      return text.startsWith(secretPrefix) ? decode(text.slice(secretPrefix.length)) : '';
    },
    doubao_ast2_stop_all: () => 0,
    doubao_ast2_start: (args) => {
      const route = args.config?.route;
      const sessionId = `${route}-session-${++nextSession}`;
      fake.sessions.push({ route, sessionId, channel: args.onEvent });
      deliver(args.onEvent, { type: 'ast2.session.connecting', route, sessionId });
      return sessionId;
    },
    // Recognition sessions send no life events; results arrive through `emit`.
    doubao_asr_start: (args) => {
      const route = args.config?.route;
      const sessionId = `${route}-asr-session-${++nextSession}`;
      fake.sessions.push({ route, sessionId, channel: args.onEvent });
      return sessionId;
    },
    doubao_asr_stop: () => null,
    doubao_ast2_stop: (args) => {
      const session = fake.sessions.find((entry) => entry.sessionId === args.sessionId);
      if (session)
        deliver(session.channel, {
          type: 'ast2.session.closed',
          route: session.route,
          sessionId: session.sessionId,
        });
      return null;
    },
  };

  const fake = {
    calls: [],
    channels: [],
    sessions: [],
    sharedSettings: options.sharedSettings ?? {
      workspaceName: 'kestrel2',
      operatorLabel: 'master-control',
      logLevel: 'info',
      preferredMicrophone: '',
      preferredMonitorDevice: '',
      preferredCustomerOutput: '',
      notes: 'Formal UI only invokes commands, subscribes to events, and renders state.',
    },
    devices: options.devices ?? [],
    // name -> { error } | { value } | { hold: true }
    replies: { ...(options.replies ?? {}) },
    held: [],
    setReply(name, reply) {
      if (reply === undefined) delete fake.replies[name];
      else fake.replies[name] = reply;
    },
    // Answers the oldest held call of `name` with its normal answer, or with `reply`.
    release(name, reply) {
      const index = fake.held.findIndex((entry) => entry.name === name);
      if (index < 0) throw new Error(`no held call of ${name}`);
      const [entry] = fake.held.splice(index, 1);
      entry.answer(reply);
    },
    heldNames() {
      return fake.held.map((entry) => entry.name);
    },
    // Sends one message on the channel of the newest session of `route`, or of `session`.
    emit(route, message, sessionIndexFromEnd = 0) {
      const sessions = fake.sessions.filter((entry) => entry.route === route);
      const session = sessions[sessions.length - 1 - sessionIndexFromEnd];
      if (!session) throw new Error(`no session of route ${route}`);
      const channel = fake.channels.find((entry) => entry.id === session.channel.channel);
      channel.onmessage?.({
        route,
        sessionId: session.sessionId,
        receivedAt: Date.now(),
        ...message,
      });
      return session.sessionId;
    },
    commandNames() {
      return fake.calls.map((entry) => entry.name);
    },
    // Resolves once the page has drawn what the messages sent so far changed: in the next frame,
    // or, when another part of the page was drawn just before, in a frame a few tens of
    // milliseconds later.
    drawn() {
      return new Promise((done) =>
        requestAnimationFrame(() => setTimeout(() => requestAnimationFrame(() => done()), 40)),
      );
    },
  };

  const answer = (name, args) => {
    const reply = fake.replies[name];
    if (reply && 'error' in reply) return Promise.reject(reply.error);
    if (reply && 'value' in reply) return Promise.resolve(reply.value);
    const body = defaults[name];
    if (!body) return Promise.reject(`Command ${name} not found`);
    try {
      return Promise.resolve(body(args));
    } catch (error) {
      return Promise.reject(String(error));
    }
  };

  async function invoke(name, args = {}) {
    record(name, args);
    // Channels are recorded by id; the start commands keep a reference for `emit`.
    const passed = { ...args };
    if (args.onEvent instanceof Channel) passed.onEvent = { channel: args.onEvent.id };
    const reply = fake.replies[name];
    if (reply && reply.hold) {
      return new Promise((resolve, reject) => {
        fake.held.push({
          name,
          answer: (override) => {
            if (override && 'error' in override) reject(override.error);
            else if (override && 'value' in override) resolve(override.value);
            else {
              delete fake.replies[name];
              answer(name, passed).then(resolve, reject);
              fake.replies[name] = reply;
            }
          },
        });
      });
    }
    return answer(name, passed);
  }

  window.__fakeHost = fake;
  window.hostPageApi = Object.freeze({
    core: Object.freeze(options.withoutChannel ? { invoke } : { invoke, Channel }),
    deployment: Object.freeze({ speechHost: 'speech.example.test', arkHost: 'ark.example.test' }),
  });
}
