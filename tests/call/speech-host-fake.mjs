// Runs the fake speech host (the executable kestrel_speech_host_fake) for one test: one TLS port
// on 127.0.0.1 for recognition, synthesis and speech translation, with a certificate of a test
// authority that only this run trusts. It writes the PCM each recognition connection receives
// into `dir`. The test reads what it recognised and synthesised, asks for its report, has it cut
// connections, and stops it by process id.
import { join } from 'node:path';

import { startFakeProcess } from './fake-process.mjs';

export async function startSpeechHostFake(binary, dir) {
  const caFile = join(dir, 'speech-host-ca.pem');
  const fake = await startFakeProcess(binary, ['--ca-file', caFile, '--audio-dir', dir], {
    name: 'the speech host fake',
    eventKeys: ['recognized', 'synthesized', 'answer'],
    replyKeys: ['report', 'cut', 'dropped', 'restarted'],
  });
  return {
    port: fake.listening.port,
    caFile,
    events: fake.events,
    errors: fake.errors,
    // Resolves with the `kind` events ("recognized", "synthesized") that `pick` selects once there
    // are at least `count` of them.
    waitFor: fake.waitFor,
    report: () => fake.command('report', 'report'),
    // Cuts the open recognition connections whose request language is `language`; answers how
    // many.
    cutRecognition: (language) => fake.command('cut', `cut-recognition ${language}`),
    drop: () => fake.command('dropped', 'drop'),
    // The recognised sentences that follow are numbered from 1 again.
    restartNumbering: () => fake.command('restarted', 'restart-numbering'),
    stop: fake.stop,
  };
}
