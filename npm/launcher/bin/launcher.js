#!/usr/bin/env node
'use strict';
// Runs the packaged launcher with these arguments: the same output and status.
const { spawnSync } = require('node:child_process');
const { launcherPath } = require('../index.js');

function fail(message) {
  process.stderr.write(`launcher: ${message}\n`);
  // Status 0, as the launcher itself ends when nothing could be started.
  process.exit(0);
}

let binary;
try {
  binary = launcherPath();
} catch (error) {
  fail(error.message);
}
const result = spawnSync(binary, process.argv.slice(2), { stdio: 'inherit' });
if (result.error) fail(`cannot run ${binary}: ${result.error.message}`);
if (result.signal) process.kill(process.pid, result.signal);
process.exitCode = result.status;
