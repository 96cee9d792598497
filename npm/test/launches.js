'use strict';
// What the tests that run a real launcher share: running this build's
// launcher (target.js), reading a launch, bounding a wait, ending a child by
// its PID as Windows would, and telling where each launch stood when a row
// fails.
const { spawnSync } = require('node:child_process');
const { launch } = require('../launcher/index.js');
const target = require('./target.js');

const { windows } = target;

async function readAll(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

function run(command, options = {}) {
  return launch(command, { ...target.options, ...options });
}

// What each kill by PID through Wine's taskkill did, for a row that fails to tell.
const pidKills = [];

// Ends a child by its PID: under Wine the marker's PID is a Windows one,
// which Linux signals cannot reach (and which may name another Linux process).
function endByPid(pid) {
  if (windows) {
    const sent = Date.now();
    const result = spawnSync('wine', ['taskkill', '/F', '/PID', String(pid)],
                             { env: target.options.env, encoding: 'utf8', timeout: 60000 });
    const said = `${result.stdout || ''}${result.stderr || ''}`.trim();
    pidKills.push(`taskkill /F /PID ${pid} at ${sent % 100000} ms took ${Date.now() - sent} ms: ` +
                  `status ${result.status}${result.error ? ` (${result.error.message})` : ''}, ${JSON.stringify(said)}`);
    if (result.status !== 0) throw new Error(`taskkill /F /PID ${pid}: status ${result.status}, ${said}`);
  } else {
    process.kill(pid, 'SIGKILL');
  }
}

// Where a launch stands, without waiting: its PID, or why it has none, and its end.
async function standing(launched) {
  const peek = (promise) => Promise.race([
    promise.then((value) => JSON.stringify(value), (error) => `${error.code}: ${error.message}`),
    new Promise((resolve) => setImmediate(resolve, 'not yet')),
  ]);
  return `PID ${await peek(launched.pid)}, end ${await peek(launched.exited)}`;
}

// Runs `body`; should it fail, the failure also says where each launch
// stood and what each kill by PID did.
async function telling(launches, body) {
  const killsBefore = pidKills.length;
  const started = Date.now();
  try {
    await body();
  } catch (error) {
    const stood = [];
    for (const [what, launched] of Object.entries(launches)) stood.push(`${what}: ${await standing(launched)}`);
    error.message += `\n  (from ${started % 100000} ms) ${stood.join('; ')}`;
    if (windows) error.message += `\n  kills by PID: ${pidKills.slice(killsBefore).join('; ') || 'none'}`;
    throw error;
  }
}

// Under Wine the test stands in for Node on Windows, which ends a process by its PID.
function killsByWindowsPid(t) {
  if (!windows) return;
  t.mock.method(process, 'kill', (pid, signal) => {
    if (signal !== 0) endByPid(pid); // 0 only asks whether it is there
    return true;
  });
}

// Resolves as `promise` does, or rejects after `ms`, naming what did not come.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms / 1000} seconds`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// Children of a failed row are ended when the test is over, while their
// launcher is still there to vouch for their PID.
function endWhatIsLeft(t, launches) {
  const ended = new Set();
  for (const launched of launches) {
    const end = () => ended.add(launched);
    launched.exited.then(end, end);
  }
  t.after(async () => {
    for (const launched of launches) {
      if (ended.has(launched)) continue;
      const pid = await within(launched.pid, 20000, 'the PID').catch(() => null);
      if (pid !== null && !ended.has(launched)) {
        try { endByPid(pid); } catch { /* gone */ }
      }
    }
  });
}

module.exports = { readAll, run, endByPid, standing, telling, killsByWindowsPid, within, endWhatIsLeft };
