import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';

import {
  cloneSettings,
  DEFAULT_LOCAL_SETTINGS,
  DEFAULT_SHARED_SETTINGS,
  getDeploymentHosts,
  initLocalSettings,
  isPlainHost,
  loadLocalSettings,
  LOCAL_SETTINGS_STORAGE_KEY,
  mergeSharedIntoLocal,
  normalizeLocalSettings,
  normalizeSharedSettings,
  saveLocalSettings,
  SETTINGS_GROUPS,
  toSharedSettings,
  updateLocalField,
} from '../../web/js/settings.js';
import { fakeHost, fakeProtector, FakeStorage, installPage, removePage } from './support/fake-page.mjs';

const KEY = LOCAL_SETTINGS_STORAGE_KEY;

function storedRecord(storage) {
  return JSON.parse(storage.getItem(KEY));
}

function withDefaults(changes) {
  const record = cloneSettings(DEFAULT_LOCAL_SETTINGS);
  for (const [group, fields] of Object.entries(changes)) Object.assign(record[group], fields);
  return record;
}

// Each test starts from a page without stored keys in memory.
beforeEach(async () => {
  removePage();
  await initLocalSettings();
});
afterEach(removePage);

describe('records', () => {
  test('the local defaults, in stored order, with every field of the groups list', () => {
    assert.deepEqual(Object.keys(DEFAULT_LOCAL_SETTINGS), [
      'languages', 'audio', 'asr', 'provider', 'ark', 'tts', 'clone',
    ]);
    assert.deepEqual(Object.keys(SETTINGS_GROUPS), [
      'languages', 'provider', 'audio', 'asr', 'ark', 'tts', 'clone',
    ]);
    for (const [group, fields] of Object.entries(SETTINGS_GROUPS)) {
      assert.deepEqual(fields.map((field) => field.key), Object.keys(DEFAULT_LOCAL_SETTINGS[group]));
    }
    assert.equal(DEFAULT_LOCAL_SETTINGS.asr.endpoint, 'wss://openspeech.bytedance.com/api/v4/ast/v2/translate');
    assert.equal(DEFAULT_LOCAL_SETTINGS.tts.endpoint, 'wss://openspeech.bytedance.com/api/v3/tts/bidirection');
    assert.equal(DEFAULT_LOCAL_SETTINGS.ark.endpoint, 'https://ark.cn-beijing.volces.com/api/v3/chat/completions');
    assert.ok(Object.isFrozen(DEFAULT_LOCAL_SETTINGS.asr));
  });

  test('normalising the local record', () => {
    const cases = [
      ['a non-object', 'text', DEFAULT_LOCAL_SETTINGS],
      ['an array', [1, 2], DEFAULT_LOCAL_SETTINGS],
      ['a null field keeps its default', { asr: { resultType: null } }, DEFAULT_LOCAL_SETTINGS],
      ['an empty text stays empty', { asr: { resultType: '' } }, withDefaults({ asr: { resultType: '' } })],
      [
        'numbers and booleans become their JSON text',
        { asr: { endWindowSize: 800, showUtterances: false, forceToSpeechTime: 12.5 } },
        withDefaults({ asr: { endWindowSize: '800', showUtterances: 'false', forceToSpeechTime: '12.5' } }),
      ],
      [
        'an object or array where a text belongs reads as the default',
        { asr: { resultType: { nested: 1 }, apiKey: ['k'] }, tts: { speaker: {} } },
        DEFAULT_LOCAL_SETTINGS,
      ],
      ['a group that is not an object keeps its defaults', { audio: 'mic' }, DEFAULT_LOCAL_SETTINGS],
      [
        'unknown groups and keys are dropped',
        { extra: { a: '1' }, asr: { secretKey: 'x', resultType: 'full' } },
        withDefaults({ asr: { resultType: 'full' } }),
      ],
      [
        'language codes become catalogue codes',
        { languages: { myLanguage: 'ZH', customerSpeakLanguage: '', customerLanguage: 'Ko' } },
        withDefaults({ languages: { myLanguage: 'zh', customerSpeakLanguage: 'ko', customerLanguage: 'ko' } }),
      ],
      [
        'an unknown language code reads as the field default',
        { languages: { myLanguage: 'xx', customerLanguage: 'xx', customerSpeakLanguage: 'yy' } },
        DEFAULT_LOCAL_SETTINGS,
      ],
      [
        'the cascade provider is kept, whatever its letter case',
        { provider: { speechProvider: ' Cascade ' } },
        withDefaults({ provider: { speechProvider: 'cascade' } }),
      ],
      ['an unknown provider too', { provider: { speechProvider: 'whisper' } }, DEFAULT_LOCAL_SETTINGS],
      ['the provider in other letter case', { provider: { speechProvider: ' DOUBAO_AST2 ' } }, DEFAULT_LOCAL_SETTINGS],
    ];
    for (const [name, input, expected] of cases) {
      const result = normalizeLocalSettings(input);
      assert.deepEqual(result, expected, name);
      assert.equal(JSON.stringify(result), JSON.stringify(expected), `${name}: field order`);
    }
  });

  test('normalising the shared record', () => {
    assert.deepEqual(normalizeSharedSettings(undefined), DEFAULT_SHARED_SETTINGS);
    assert.deepEqual(
      normalizeSharedSettings({
        workspaceName: 'sales',
        operatorLabel: null,
        logLevel: 3,
        preferredMicrophone: '',
        notes: { text: 'x' },
        unknown: 'dropped',
      }),
      { ...DEFAULT_SHARED_SETTINGS, workspaceName: 'sales', logLevel: '3' },
    );
  });

  test('device choices between the shared and the local record', () => {
    const local = withDefaults({
      audio: { myMicrophone: 'mic-local', customerAudioSource: 'cable', customerOutputChannel: 'hifi', myMonitorDevice: '' },
    });
    const merged = mergeSharedIntoLocal(
      {
        preferredMicrophone: 'mic-shared',
        preferredCustomerOutput: '',
        preferredMonitorDevice: 'speakers',
        customerAudioSource: 'never-shared',
      },
      local,
    );
    assert.deepEqual(merged.audio, {
      myMicrophone: 'mic-shared',
      customerAudioSource: 'cable',
      customerOutputChannel: 'hifi',
      myMonitorDevice: 'speakers',
    });
    assert.notEqual(merged, local);
    assert.equal(local.audio.myMicrophone, 'mic-local');

    const shared = toSharedSettings(
      { ...DEFAULT_SHARED_SETTINGS, workspaceName: 'kept', preferredCustomerOutput: 'old' },
      { audio: { myMicrophone: 'mic-local', customerOutputChannel: '', customerAudioSource: 'cable' } },
    );
    assert.deepEqual(shared, {
      ...DEFAULT_SHARED_SETTINGS,
      workspaceName: 'kept',
      preferredMicrophone: 'mic-local',
      preferredMonitorDevice: '',
      preferredCustomerOutput: '',
    });
  });

  test('updating one field changes the record given', () => {
    const record = withDefaults({});
    assert.equal(updateLocalField(record, 'asr', 'apiKey', 'abc'), record);
    assert.equal(record.asr.apiKey, 'abc');
    updateLocalField(record, 'asr', 'endWindowSize', 900);
    updateLocalField(record, 'asr', 'resultType', { bad: true });
    updateLocalField(record, 'asr', 'apiKey', null);
    updateLocalField(record, 'newGroup', 'field', 'v');
    assert.deepEqual(
      [record.asr.endWindowSize, record.asr.resultType, record.asr.apiKey, record.newGroup.field],
      ['900', 'single', '', 'v'],
    );
  });
});

describe('deployment hosts', () => {
  test('only a plain host with an optional port is a host', () => {
    const cases = [
      ['openspeech.bytedance.com', true],
      ['speech.internal:8443', true],
      ['10.0.0.5:443', true],
      ['[::1]:9000', true],
      ['localhost', true],
      ['', false],
      ['https://evil.example', false],
      ['evil.example/path', false],
      ['evil.example:0', false],
      ['evil.example:65536', false],
      ['user@evil.example', false],
      ['-bad.example', false],
      ['a..b', false],
      ['[::1]x', false],
      [42, false],
    ];
    for (const [value, expected] of cases) assert.equal(isPlainHost(value), expected, String(value));
  });

  test('the hosts come from the host object, else the built-in defaults', () => {
    assert.deepEqual(getDeploymentHosts(), {
      speechHost: 'openspeech.bytedance.com',
      arkHost: 'ark.cn-beijing.volces.com',
    });
    installPage({ host: fakeHost({ deployment: { speechHost: 'speech.lan:8443', arkHost: 'ark.lan' } }) });
    assert.deepEqual(getDeploymentHosts(), { speechHost: 'speech.lan:8443', arkHost: 'ark.lan' });
    installPage({ host: fakeHost({ deployment: { speechHost: 'x.example/api?', arkHost: null } }) });
    assert.deepEqual(getDeploymentHosts(), {
      speechHost: 'openspeech.bytedance.com',
      arkHost: 'ark.cn-beijing.volces.com',
    });
  });

  test('the default service addresses of a page loaded in the host use its hosts', async () => {
    installPage({ host: fakeHost({ deployment: { speechHost: 'speech.lan:8443', arkHost: 'ark.lan' } }) });
    const fresh = await import(`../../web/js/settings.js?deployment=${Date.now()}`);
    assert.equal(fresh.DEFAULT_LOCAL_SETTINGS.asr.endpoint, 'wss://speech.lan:8443/api/v4/ast/v2/translate');
    assert.equal(fresh.DEFAULT_LOCAL_SETTINGS.tts.endpoint, 'wss://speech.lan:8443/api/v3/tts/bidirection');
    assert.equal(fresh.DEFAULT_LOCAL_SETTINGS.ark.endpoint, 'https://ark.lan/api/v3/chat/completions');
  });
});

describe('the stored record', () => {
  test('unreadable or missing text gives the defaults and leaves storage alone', (t) => {
    t.mock.method(console, 'warn', () => {});
    for (const text of [undefined, '', 'not json {', 'null', '"text"', '[1]']) {
      const storage = new FakeStorage(text === undefined ? {} : { [KEY]: text });
      installPage({ storage });
      assert.deepEqual(loadLocalSettings(), DEFAULT_LOCAL_SETTINGS, `stored ${text}`);
      assert.equal(storage.getItem(KEY), text ?? null);
    }
    removePage();
    assert.deepEqual(loadLocalSettings(), DEFAULT_LOCAL_SETTINGS);
  });

  test('a round trip without keys keeps the record and drops what the groups do not list', async () => {
    const storage = new FakeStorage({
      [KEY]: JSON.stringify({
        languages: { myLanguage: 'EN', customerLanguage: 'de' },
        audio: { customerAudioSource: 'cable-in', myMicrophone: null },
        asr: { endWindowSize: 1000 },
        legacy: { anything: 'x' },
      }),
    });
    installPage({ storage, host: fakeHost() });
    await initLocalSettings();
    const loaded = loadLocalSettings();
    // a missing field keeps its default rather than following another field
    assert.deepEqual(loaded.languages, { myLanguage: 'en', customerSpeakLanguage: 'en', customerLanguage: 'de' });
    assert.equal(loaded.audio.customerAudioSource, 'cable-in');
    assert.equal(loaded.asr.endWindowSize, '1000');

    await saveLocalSettings(loaded);
    assert.equal(storage.getItem(KEY), JSON.stringify(loaded));
    assert.equal('legacy' in storedRecord(storage), false);
  });

  test('keys are stored protected, read back in the clear, and protected again only when changed', async () => {
    const storage = new FakeStorage();
    const host = fakeHost();
    installPage({ storage, host });
    const record = withDefaults({ asr: { apiKey: 'asr-key-1' }, tts: { apiKey: 'tts-key-1' } });

    await saveLocalSettings(record);
    const text = storage.getItem(KEY);
    assert.ok(!text.includes('asr-key-1') && !text.includes('tts-key-1'));
    assert.match(storedRecord(storage).asr.apiKey, /^k2p1:/);
    assert.deepEqual(host.calls.map((call) => call.name), ['protect_secret', 'protect_secret']);
    assert.deepEqual(loadLocalSettings().asr.apiKey, 'asr-key-1');

    // A later save that only changes a language writes at once, with the same protected texts.
    host.calls.length = 0;
    const changed = loadLocalSettings();
    changed.languages.customerLanguage = 'ja';
    const pending = saveLocalSettings(changed);
    assert.equal(storedRecord(storage).languages.customerLanguage, 'ja');
    await pending;
    assert.deepEqual(host.calls, []);

    // Changing one key protects that key only.
    changed.asr.apiKey = 'asr-key-2';
    await saveLocalSettings(changed);
    assert.deepEqual(host.calls, [{ name: 'protect_secret', args: { text: 'asr-key-2' } }]);
    assert.equal(storedRecord(storage).tts.apiKey, JSON.parse(text).tts.apiKey);

    // The next start unprotects the stored keys once, before the record is read.
    await initLocalSettings();
    host.calls.length = 0;
    await initLocalSettings();
    assert.deepEqual(host.calls.map((call) => call.name), ['unprotect_secret', 'unprotect_secret']);
    const reloaded = loadLocalSettings();
    assert.deepEqual([reloaded.asr.apiKey, reloaded.tts.apiKey], ['asr-key-2', 'tts-key-1']);
  });

  test('before the keys are unprotected a protected key reads as empty', async () => {
    const storage = new FakeStorage();
    installPage({ storage, host: fakeHost() });
    await saveLocalSettings(withDefaults({ asr: { apiKey: 'asr-key-1' } }));
    removePage();
    await initLocalSettings();
    installPage({ storage, host: fakeHost() });
    assert.equal(loadLocalSettings().asr.apiKey, '');
    await initLocalSettings();
    assert.equal(loadLocalSettings().asr.apiKey, 'asr-key-1');
  });

  test('a plain key stored before protection existed still reads, and is protected at the next save', async () => {
    const storage = new FakeStorage({
      [KEY]: JSON.stringify({ asr: { apiKey: 'legacy-plain-key' }, audio: { myMicrophone: 'mic' } }),
    });
    const host = fakeHost();
    installPage({ storage, host });
    await initLocalSettings();
    assert.deepEqual(host.calls, []);
    const loaded = loadLocalSettings();
    assert.equal(loaded.asr.apiKey, 'legacy-plain-key');

    await saveLocalSettings(loaded);
    assert.ok(!storage.getItem(KEY).includes('legacy-plain-key'));
    await initLocalSettings();
    assert.equal(loadLocalSettings().asr.apiKey, 'legacy-plain-key');
  });

  test('a key that cannot be unprotected reads as empty', async (t) => {
    const warnings = t.mock.method(console, 'warn', () => {});
    const otherUser = fakeProtector('another-users-key');
    const stored = {
      asr: { apiKey: otherUser.protect('someone-elses-key') },
      tts: { apiKey: 'k2p1:garbage' },
      audio: { myMicrophone: 'mic' },
    };
    for (const host of [
      fakeHost(),
      fakeHost({ answers: { unprotect_secret: () => { throw 'SECRET_UNPROTECT_FAILED: keyring locked'; } } }),
      undefined,
    ]) {
      installPage({ storage: new FakeStorage({ [KEY]: JSON.stringify(stored) }), host });
      await initLocalSettings();
      const loaded = loadLocalSettings();
      assert.deepEqual([loaded.asr.apiKey, loaded.tts.apiKey, loaded.audio.myMicrophone], ['', '', 'mic']);
    }
    assert.ok(warnings.mock.calls.some((call) => /could not be unprotected/.test(call.arguments[0])));
    const logged = JSON.stringify(warnings.mock.calls.map((call) => call.arguments));
    assert.ok(!logged.includes('someone-elses-key'));
  });

  test('an emptied key clears the stored key', async () => {
    const storage = new FakeStorage();
    installPage({ storage, host: fakeHost() });
    await saveLocalSettings(withDefaults({ asr: { apiKey: 'asr-key-1' } }));
    await saveLocalSettings(withDefaults({ asr: { apiKey: '' } }));
    assert.equal(storedRecord(storage).asr.apiKey, '');
    await initLocalSettings();
    assert.equal(loadLocalSettings().asr.apiKey, '');
  });

  test('without the host no key is stored, everything else is', async () => {
    const storage = new FakeStorage();
    installPage({ storage });
    await saveLocalSettings(withDefaults({ asr: { apiKey: 'typed-in-preview' }, languages: { customerLanguage: 'fr' } }));
    const stored = storedRecord(storage);
    assert.equal(stored.asr.apiKey, '');
    assert.equal(stored.languages.customerLanguage, 'fr');
  });

  test('a key the host cannot protect fails the save and stores nothing of it', async (t) => {
    t.mock.method(console, 'error', () => {});
    const before = JSON.stringify(withDefaults({ audio: { myMicrophone: 'old-mic' } }));
    const hosts = [
      [fakeHost({ answers: { protect_secret: () => { throw 'SECRET_PROTECT_FAILED: no key'; } } }), /SECRET_PROTECT_FAILED: no key/],
      [fakeHost({ answers: { protect_secret: ({ text }) => text } }), /unexpected answer/],
      [fakeHost({ answers: { protect_secret: () => ({ protectedText: 'k2p1:x' }) } }), /unexpected answer/],
    ];
    for (const [host, detail] of hosts) {
      const storage = new FakeStorage({ [KEY]: before });
      installPage({ storage, host });
      await assert.rejects(
        saveLocalSettings(withDefaults({ asr: { apiKey: 'new-key' }, audio: { myMicrophone: 'new-mic' } })),
        (error) => error.message.startsWith('SETTINGS_SECRET_PROTECT_FAILED:asr.apiKey') && detail.test(error.message),
      );
      assert.equal(storage.getItem(KEY), before);
      assert.equal(loadLocalSettings().audio.myMicrophone, 'old-mic');
    }
  });

  test('saves made while a key is being protected are stored in order, and reads see the newest', async () => {
    const storage = new FakeStorage();
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const protector = fakeProtector();
    const host = fakeHost({
      answers: { protect_secret: async ({ text }) => { await gate; return protector.protect(text); } },
    });
    installPage({ storage, host });

    const first = saveLocalSettings(withDefaults({ asr: { apiKey: 'new-key' } }));
    const second = saveLocalSettings(withDefaults({ asr: { apiKey: 'new-key' }, languages: { customerLanguage: 'es' } }));
    assert.equal(storage.getItem(KEY), null);
    assert.equal(loadLocalSettings().languages.customerLanguage, 'es');
    assert.equal(loadLocalSettings().asr.apiKey, 'new-key');

    release();
    await Promise.all([first, second]);
    assert.equal(storedRecord(storage).languages.customerLanguage, 'es');
    assert.equal(host.calls.filter((call) => call.name === 'protect_secret').length, 1);
    assert.equal(loadLocalSettings().asr.apiKey, 'new-key');
  });

  test('without storage saving does nothing', async () => {
    installPage({ storage: null, host: fakeHost() });
    await saveLocalSettings(withDefaults({ asr: { apiKey: 'k' } }));
    assert.deepEqual(loadLocalSettings(), DEFAULT_LOCAL_SETTINGS);
  });
});
