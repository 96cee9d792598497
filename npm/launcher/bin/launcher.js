#!/usr/bin/env node
'use strict';
// Runs the packaged launcher with these arguments: the same output and status.
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const { launcherPath } = require('../index.js');

function fail(message) {
  process.stderr.write(`launcher: ${message}\n`);
  // Status 0, as the launcher itself ends when nothing could be started.
  process.exit(0);
}

// The signals that end a process by default, without a core dump, and that
// Node.js leaves at that default: sent to this process, they end it as they
// ended the launcher. Not SIGUSR1, on which Node.js opens its inspector, nor
// SIGPIPE or SIGXFSZ, which it ignores, nor any that dumps core (a core of
// Node.js would tell nothing about the launcher).
const RESENT = new Set(['SIGHUP', 'SIGINT', 'SIGKILL', 'SIGUSR2', 'SIGALRM', 'SIGTERM', 'SIGSTKFLT', 'SIGVTALRM',
                        'SIGPROF', 'SIGIO', 'SIGPOLL', 'SIGPWR', 'SIGLOST']);

// Ends this process as the launcher ended, killed by `signal`: by the same
// signal where it ends Node.js too, otherwise with the status that a shell
// gives for that signal, 128 and its number.
function endAsKilledBy(signal) {
  const number = signal ? os.constants.signals[signal] : undefined;
  if (number === undefined) {
    // Node.js names no real-time signal, nor tells its number.
    process.stderr.write(`launcher: the launcher was killed by ${signal || 'a real-time signal'}, whose number ` +
                         'Node.js does not tell; status 128\n');
    process.exit(128);
  }
  if (RESENT.has(signal)) process.kill(process.pid, signal);
  process.exit(128 + number);
}

let binary;
try {
  binary = launcherPath();
} catch (error) {
  fail(error.message);
}
const result = spawnSync(binary, process.argv.slice(2), { stdio: 'inherit' });
if (result.error) fail(`cannot run ${binary}: ${result.error.message}`);
if (result.status === null) endAsKilledBy(result.signal);
process.exitCode = result.status;
