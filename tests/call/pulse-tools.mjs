// What a call test does on the PulseAudio rig (tests/rig/pulse-rig.sh) with the sound server's
// own tools: record what an output device plays, speak into a device as the calling software or
// a microphone would, and list the streams that read the rig's sources.
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { findTones } from './tone-analysis.mjs';

const run = promisify(execFile);

export function requirePulseServer() {
  if (!process.env.PULSE_SERVER) {
    throw new Error(
      'PULSE_SERVER is not set; start the rig (tests/rig/pulse-rig.sh start) and eval its env',
    );
  }
}

// Records the monitor of `sink` (all it plays) as mono 16-bit PCM until stop() is called.
export function recordSink(sink, { rate = 48000 } = {}) {
  const child = spawn(
    'parec',
    [
      '-d',
      `${sink}.monitor`,
      '--raw',
      '--format=s16le',
      `--rate=${rate}`,
      '--channels=1',
      '--latency-msec=20',
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  const chunks = [];
  let errors = '';
  child.stdout.on('data', (chunk) => chunks.push(chunk));
  child.stderr.on('data', (chunk) => (errors += chunk));
  const exited = new Promise((resolve) => child.on('close', resolve));
  return {
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
      const bytes = Buffer.concat(chunks);
      if (bytes.length === 0)
        throw new Error(`parec recorded nothing from ${sink}.monitor: ${errors}`);
      const samples = new Int16Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 2));
      return { samples: Int16Array.from(samples), rate };
    },
  };
}

// Speaks `text` with espeak-ng into `sink`; resolves when it has been played, with the speech's
// length and what was played (mono 16-bit samples at `rate` Hz).
export async function speakInto(sink, text, voice) {
  const dir = await mkdtemp(join(tmpdir(), 'kestrel-speech-'));
  try {
    const wav = join(dir, 'speech.wav');
    await run('espeak-ng', ['-v', voice, '-w', wav, text]);
    const header = await readFile(wav);
    const rate = header.readUInt32LE(24);
    const dataBytes = header.length - 44;
    await run('paplay', ['-d', sink, wav]);
    const data = header.subarray(44, 44 + (dataBytes & ~1));
    const samples = Int16Array.from(new Int16Array(data.buffer, data.byteOffset, data.length / 2));
    return { lengthMs: Math.round((dataBytes / 2 / rate) * 1000), samples, rate };
  } finally {
    await rm(dir, { recursive: true, force: true });
  }
}

// The recording streams on the sound server, each with its source's name and the process that
// opened it.
export async function recordingStreams() {
  const [{ stdout: outputs }, { stdout: sources }, { stdout: clients }] = await Promise.all(
    ['source-outputs', 'sources', 'clients'].map((kind) =>
      run('pactl', ['-f', 'json', 'list', kind], { maxBuffer: 16 << 20 }),
    ),
  );
  const sourceName = new Map(
    JSON.parse(sources).map((source) => [String(source.index), source.name]),
  );
  const clientOf = new Map(JSON.parse(clients).map((client) => [String(client.index), client]));
  return JSON.parse(outputs).map((output) => {
    const client = clientOf.get(String(output.client));
    return {
      source: sourceName.get(String(output.source)),
      application:
        client?.properties?.['application.name'] ?? output.properties?.['application.name'] ?? null,
      pid: Number(
        client?.properties?.['application.process.id'] ??
          output.properties?.['application.process.id'] ??
          0,
      ),
    };
  });
}

// The sinks a process currently plays to.
export async function playbackStreams() {
  const [{ stdout: inputs }, { stdout: sinks }, { stdout: clients }] = await Promise.all(
    ['sink-inputs', 'sinks', 'clients'].map((kind) =>
      run('pactl', ['-f', 'json', 'list', kind], { maxBuffer: 16 << 20 }),
    ),
  );
  const sinkName = new Map(JSON.parse(sinks).map((sink) => [String(sink.index), sink.name]));
  const clientOf = new Map(JSON.parse(clients).map((client) => [String(client.index), client]));
  return JSON.parse(inputs).map((input) => {
    const client = clientOf.get(String(input.client));
    return {
      sink: sinkName.get(String(input.sink)),
      application: client?.properties?.['application.name'] ?? null,
      pid: Number(client?.properties?.['application.process.id'] ?? 0),
    };
  });
}

// Records several sinks at once; stop() answers the tones each one played meanwhile.
export function recordSinks(sinks) {
  const recorders = sinks.map((sink) => [sink, recordSink(sink)]);
  return {
    async stop() {
      const tones = {};
      for (const [sink, recorder] of recorders) {
        const { samples, rate } = await recorder.stop();
        tones[sink] = findTones(samples, rate);
      }
      return tones;
    },
  };
}

// The capture and playback streams that process `pid` still holds on the rig.
export async function streamsHeldBy(pid) {
  return {
    captures: (await recordingStreams()).filter((stream) => stream.pid === pid),
    playbacks: (await playbackStreams()).filter((stream) => stream.pid === pid),
  };
}
