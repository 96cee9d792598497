'use strict';
// Times `await launch(['true']).exited` against spawning the launcher with
// child_process and reading its marker by hand, in turn, in this one process;
// prints the medians in seconds as JSON.
//   node bench/node_launch.js LAUNCHER [RUNS]
const { spawn } = require('node:child_process');
const { launch } = require('../npm/launcher/index.js');

const [launcher, runsText = '300'] = process.argv.slice(2);
const runs = Number(runsText);

function withApi() {
  return launch(['true'], { launcherPath: launcher }).exited;
}

function byHand() {
  return new Promise((resolve, reject) => {
    const child = spawn(launcher, [':true'], { stdio: ['inherit', 'pipe', 'inherit'] });
    let head = '';
    let pid = null;
    child.stdout.on('data', (chunk) => {
      if (pid !== null) return;
      head += chunk.toString('latin1');
      const found = /^### PID=(\d+) ###\n/.exec(head);
      if (found) pid = Number(found[1]);
    });
    child.on('error', reject);
    child.on('exit', () => resolve(pid));
  });
}

async function seconds(run) {
  const started = process.hrtime.bigint();
  await run();
  return Number(process.hrtime.bigint() - started) / 1e9;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function main() {
  const times = { api: [], byHand: [] };
  for (let i = 0; i < runs + 20; i++) {
    // Alternate which goes first; the first 20 rounds are a warm-up.
    const order = i % 2 ? [['api', withApi], ['byHand', byHand]] : [['byHand', byHand], ['api', withApi]];
    for (const [name, run] of order) {
      const time = await seconds(run);
      if (i >= 20) times[name].push(time);
    }
  }
  process.stdout.write(JSON.stringify({ api: median(times.api), byHand: median(times.byHand) }) + '\n');
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
