'use strict';
// Not a test: a measurement for the package README's table of what a killed
// launcher is reported as. RUNS times for each delay, launch() runs this
// build's launcher (native, or launcher.exe under Wine, as target.js finds
// it) with the test child sleeping a second, and the launcher is killed DELAY
// ms after its spawn (a delay of -1: at once, before launch() returns to
// the event loop): on Linux by SIGKILL, under Wine by `taskkill /F`, which
// ends a process as Windows does, with exit code 1. Prints one line per delay
// and outcome:
//   delay=D runs=N pid=... exited=... (killed after K ms, median)
//   node npm/test/killed-before-marker.js [RUNS [DELAY-MS...]]
// with LAUNCHER_TEST_PLATFORM and LAUNCHER_TEST_BUILD as the npm tests have
// them; for Wine, WINEPREFIX of a prefix that is up and that no other
// launcher.exe runs in (taskkill finds it by its name).
const childProcess = require('node:child_process');
const target = require('./target.js');

// The launcher's own process, as launch() spawns it.
let spawned = null;
const spawn = childProcess.spawn;
childProcess.spawn = (...args) => {
  spawned = spawn(...args);
  return spawned;
};
const { launch } = require('../launcher/index.js');

const runs = Number(process.argv[2] || 10);
const delays = process.argv.length > 3 ? process.argv.slice(3).map(Number) : [0, 20, 50, 100, 200];

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Ends the launcher; resolves once the kill is done, with when that was.
function killLauncher(launcher, started) {
  if (!target.windows) {
    launcher.kill('SIGKILL');
    return Promise.resolve(Date.now() - started);
  }
  return new Promise((resolve) => {
    const killer = spawn('wine', ['taskkill', '/F', '/IM', 'launcher.exe'],
                         { env: target.options.env, stdio: 'ignore' });
    killer.on('exit', () => resolve(Date.now() - started));
  });
}

async function once(delay) {
  const started = Date.now();
  const launched = launch([target.child, 'sleep', '1'], target.options);
  const launcher = spawned;
  launched.stdout.resume();
  const exitCode = new Promise((resolve) => launcher.on('exit', (code, signal) => resolve(signal || code)));
  if (delay >= 0) await sleep(delay);
  const killedAfter = await killLauncher(launcher, started);
  const pid = await launched.pid.then(() => 'PID', (error) => error.code);
  const exited = await launched.exited.then((value) => JSON.stringify(value), (error) => error.code);
  return { outcome: `exit=${await exitCode} pid=${pid} exited=${exited}`, killedAfter };
}

async function main() {
  for (const delay of delays) {
    const outcomes = new Map();
    for (let run = 0; run < runs; run++) {
      const { outcome, killedAfter } = await once(delay);
      if (!outcomes.has(outcome)) outcomes.set(outcome, []);
      outcomes.get(outcome).push(killedAfter);
      // A child that was let go sleeps its second out; let it, before the next.
      await sleep(target.windows ? 1200 : 0);
    }
    for (const [outcome, times] of outcomes) {
      times.sort((a, b) => a - b);
      console.log(`delay=${delay} runs=${times.length} ${outcome} (killed after ${times[0]}-${times[times.length - 1]} ms,` +
                  ` median ${times[times.length >> 1]})`);
    }
  }
}

main();
