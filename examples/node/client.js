#!/usr/bin/env node
// Transcribes an audio file with orvo-speech-transcriber.
//
// Usage: node client.js AUDIO [LOCALE]
//
// Runs `orvo-speech-transcriber transcribe` (or the program named by the
// environment variable ORVO_SPEECH_TRANSCRIBER) and reads its records as
// they come: progress goes to standard error, each segment and then the
// whole text to standard output. Exits with the tool's exit status.
'use strict';

const { spawn } = require('node:child_process');
const { constants } = require('node:os');
const readline = require('node:readline');

const [audio, locale, ...extra] = process.argv.slice(2);
if (audio === undefined || extra.length > 0) {
  console.error('usage: node client.js AUDIO [LOCALE]');
  process.exit(2);
}
const tool = process.env.ORVO_SPEECH_TRANSCRIBER || 'orvo-speech-transcriber';
const args = ['transcribe', '--input', audio];
if (locale !== undefined) args.push('--locale', locale);

const child = spawn(tool, args, { stdio: ['ignore', 'pipe', 'inherit'] });
child.on('error', (error) => {
  console.error(`cannot start ${tool}: ${error.message}`);
  process.exit(127);
});

let result = null; // the done or error record
// One JSON object per line, each written as soon as it is known.
readline.createInterface({ input: child.stdout, crlfDelay: Infinity }).on('line', (line) => {
  const record = JSON.parse(line);
  switch (record.type) {
    case 'status':
      console.error(record.message);
      break;
    case 'segment': {
      const percent = `${Math.round(record.progress * 100)}%`.padStart(4);
      console.log(`[${percent}] ${record.start.toFixed(2)}-${record.end.toFixed(2)} ${record.text}`);
      break;
    }
    case 'done':
    case 'error':
      result = record;
      break;
  }
});

// 'close' comes after the last line has been read.
child.on('close', (code, signal) => {
  const status = code ?? 128 + constants.signals[signal];
  if (result === null) {
    console.error(`${tool} ended without a result (${signal ?? `exit status ${code}`})`);
  } else if (result.type === 'error') {
    console.error(`error ${result.code}: ${result.message}`);
  } else {
    console.log(result.text);
  }
  process.exitCode = result?.type === 'done' ? status : status || 1;
});
