// Runs the fake speech-translation service (the executable kestrel_call_fake_service) for one
// test: it listens on 127.0.0.1 with an ephemeral port and a certificate of a test authority that
// only this run trusts. The test reads its answers, asks for its report, has it cut every
// connection, and stops it by process id.
import { join } from 'node:path';

import { startFakeProcess } from './fake-process.mjs';

// `closingWords`: the service answers every FinishSession with one more sentence first.
export async function startFakeService(binary, dir, { closingWords = false } = {}) {
  const caFile = join(dir, 'fake-service-ca.pem');
  const args = ['--ca-file', caFile, ...(closingWords ? ['--closing-words'] : [])];
  const fake = await startFakeProcess(binary, args, {
    name: 'the fake service',
    eventKeys: ['answer'],
    replyKeys: ['report', 'dropped'],
  });
  return {
    port: fake.listening.port,
    caFile,
    answers: fake.events.answer,
    errors: fake.errors,
    // Resolves with the answers that `pick` selects once there are at least `count` of them.
    waitForAnswers: (pick, count, timeoutMs, what) =>
      fake.waitFor('answer', pick, count, timeoutMs, what),
    report: () => fake.command('report', 'report'),
    drop: () => fake.command('dropped', 'drop'),
    stop: fake.stop,
  };
}
