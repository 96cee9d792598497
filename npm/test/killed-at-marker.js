'use strict';
// Not a test: a measurement for the package README. RUNS times over, the
// launcher (this build's, as target.js finds it: native, or launcher.exe
// under Wine) runs the test child, which only creates a file, and is killed
// with SIGKILL as soon as Node.js reads the first bytes of its output: the
// marker. Then the file tells whether the child ran. Prints one line:
//   runs=N named=N ran=N ended=N
// (named: the marker was read; ended: named, yet gone without having run).
//   node npm/test/killed-at-marker.js [RUNS [DELAY-MS]]
// DELAY-MS, by default 0, puts off the kill: with a second of it, every child
// runs, which checks that the count tells a child's run from its loss.
// with LAUNCHER_TEST_PLATFORM and LAUNCHER_TEST_BUILD as the npm tests have
// them (and, for Wine, WINEPREFIX of a prefix that is up).
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const target = require('./target.js');

const runs = Number(process.argv[2] || 120);
const delay = Number(process.argv[3] || 0);
// Ample for a child that only creates a file, once it is let go, even under Wine.
const RAN_WAIT_MS = 5000;

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function once(folder, index) {
  const ran = path.join(folder, `ran-${index}`);
  const text = `:${target.child} touch ${target.childPath(ran)}`;
  const launcher = spawn(target.options.launcherPath, [text],
                         { env: target.options.env || process.env, stdio: ['ignore', 'pipe', 'ignore'] });
  const ended = new Promise((resolve) => launcher.on('exit', resolve));
  let output = '';
  await new Promise((resolve) => {
    launcher.stdout.once('data', (chunk) => {
      output = chunk.toString('latin1');
      if (delay === 0) {
        launcher.kill('SIGKILL');
        resolve();
      } else {
        setTimeout(() => { launcher.kill('SIGKILL'); resolve(); }, delay);
      }
    });
    launcher.once('exit', resolve);
  });
  launcher.stdout.destroy();
  await ended;
  const marker = /^### PID=(\d+) ###/.exec(output);
  const named = marker !== null;
  if (named && !target.windows) {
    // On Linux the child's end is seen: it is gone, or a zombie, once it has
    // run or was ended, and the file tells which.
    const stat = `/proc/${marker[1]}/stat`;
    const running = () => { try { return !/^\d+ \(.*\) Z/s.test(fs.readFileSync(stat, 'utf8')); } catch { return false; } };
    for (let waited = 0; waited < RAN_WAIT_MS && running(); waited += 5) await sleep(5);
  } else {
    // Under Wine its Windows PID cannot be looked up from here: a child that
    // was let go creates the file within this wait.
    for (let waited = 0; waited < RAN_WAIT_MS && !fs.existsSync(ran); waited += 20) await sleep(20);
  }
  return { named, ran: fs.existsSync(ran) };
}

async function main() {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'killed-at-marker-'));
  const counts = { runs: 0, named: 0, ran: 0, ended: 0 };
  try {
    for (let index = 0; index < runs; index++) {
      const { named, ran } = await once(folder, index);
      counts.runs += 1;
      if (named) counts.named += 1;
      if (ran) counts.ran += 1;
      else if (named) counts.ended += 1;
    }
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
  console.log(Object.entries(counts).map(([name, count]) => `${name}=${count}`).join(' '));
}

main();
