'use strict';
// launch(..., { hold: true }) against this build's launcher-held: native, or
// launcher-held.exe under Wine (see target.js), where hold-client.exe stands
// in for the API's connection to the pipe (wine-hold.js). The program's
// first act is to create a file: none exists while the program is held.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { holds } = require('../launcher/hold.js');
const { readAll, run, endByPid, telling, killsByWindowsPid, within, endWhatIsLeft } = require('./launches.js');
const target = require('./target.js');
const wine = target.windows ? require('./wine-hold.js') : null;

const { child, windows } = target;
const TIMEOUT = { timeout: 120000 };
// A program that was let go creates its file well within this, even under Wine.
const RUN_WAIT_MS = 20000;

function held(command, options = {}) {
  return run(command, { ...target.heldOptions, ...options });
}

function scratch(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-hold-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// Each test's held launches release through the stand-in under Wine.
function holding(t) {
  if (wine) wine.holdsThroughWine(holds, t);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// A Linux process's state letter (T: stopped, Z: ended, not yet reaped), or
// null when it is gone.
function processState(pid) {
  try {
    return /^\d+ \(.*\) (\S)/s.exec(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'))[1];
  } catch {
    return null;
  }
}

async function until(done, what) {
  for (let waited = 0; waited < RUN_WAIT_MS; waited += 10) {
    if (done()) return;
    await sleep(10);
  }
  assert.fail(`${what}: not within ${RUN_WAIT_MS / 1000} seconds`);
}

// That the program of PID `pid` is held, and has not created `file`: on
// Linux it sits stopped; under Wine the stand-in has connected to its pipe,
// which exists only while the launcher holds the program, and the program
// still has not run half a second later.
async function assertHeld(pid, file, what) {
  if (windows) {
    assert.equal(await within(wine.opened.get(pid).connected, 20000, `${what}: the connection`), true,
                 `${what}: the stand-in could not connect to the pipe (${JSON.stringify(wine.clients)})`);
    await sleep(500);
  } else {
    assert.equal(processState(pid), 'T', `${what}: the program is not stopped`);
  }
  assert.equal(fs.existsSync(file), false, `${what}: the program has run`);
}

function gone(pid) {
  const state = processState(pid);
  return state === null || state === 'Z';
}

test('three held at once: none has run when its pid settles; each runs once its own release() says true, ' +
     'a second says false', TIMEOUT, async (t) => {
  holding(t);
  const folder = scratch(t);
  const files = [0, 1, 2].map((index) => path.join(folder, `ran-${index}`));
  const launches = files.map((file, index) => held([child, 'touch', target.childPath(file), 'out', `ran ${index}`]));
  endWhatIsLeft(t, launches);
  const outputs = launches.map((launched) => readAll(launched.stdout));
  await telling({ first: launches[0], second: launches[1], third: launches[2] }, async () => {
    const pids = await Promise.all(launches.map((launched) => within(launched.pid, 20000, 'the PID')));
    for (const [index, pid] of pids.entries()) await assertHeld(pid, files[index], `launch ${index}`);
    const stillHeld = new Set([0, 1, 2]);
    for (const index of [2, 0, 1]) {
      assert.equal(await launches[index].release(), true, `launch ${index}: release()`);
      stillHeld.delete(index);
      await until(() => fs.existsSync(files[index]), `launch ${index}: its file`);
      assert.equal(await launches[index].release(), false, `launch ${index}: a second release()`);
      assert.deepEqual(await within(launches[index].exited, 20000, 'the end'), { started: true, signal: null });
      assert.equal((await outputs[index]).toString(), `ran ${index}\n`);
      // The others' hold is their own.
      for (const other of stillHeld) await assertHeld(pids[other], files[other], `launch ${other}, after ${index}`);
    }
    for (const launched of launches) assert.equal(await launched.release(), false, 'release() after the end');
  });
});

test('release() before the PID is known waits for it and settles after it; release() with no hold, or with a ' +
     'failed start, is false', TIMEOUT, async (t) => {
  holding(t);
  const folder = scratch(t);
  const early = held([child, 'touch', target.childPath(path.join(folder, 'early'))]);
  const plain = run([child, 'touch', target.childPath(path.join(folder, 'plain'))]);
  const failed = held([path.join(target.build, 'no-such-program')]);
  endWhatIsLeft(t, [early, plain]);
  const order = [];
  early.pid.then(() => order.push('pid'));
  const released = early.release().then((result) => order.push(`release ${result}`));
  const calls = [early.release(), plain.release(), failed.release()];
  await telling({ early, plain, failed }, async () => {
    assert.deepEqual(await Promise.all(calls), [false, false, false], 'a second call, no hold, a failed start');
    await within(released, 20000, 'the release');
    assert.deepEqual(order, ['pid', 'release true']);
    await until(() => fs.existsSync(path.join(folder, 'early')), 'the released program\'s file');
    await assert.rejects(failed.pid, { code: 'ENOSTART' });
    // Without a hold the program runs as ever, and there is nothing to release.
    await within(plain.pid, 20000, 'the PID');
    assert.equal(await plain.release(), false);
    for (const launched of [early, plain]) {
      assert.deepEqual(await within(launched.exited, 20000, 'the end'), { started: true, signal: null });
    }
    assert.ok(fs.existsSync(path.join(folder, 'plain')));
  });
});

test('kill(), kill() before the PID, an AbortSignal, and an end from outside during the hold: the program ends ' +
     'without having run, release() is false, nothing is left', TIMEOUT, async (t) => {
  holding(t);
  killsByWindowsPid(t);
  const folder = scratch(t);
  const file = (name) => path.join(folder, name);
  const controller = new AbortController();
  const rows = {
    killed: held([child, 'touch', target.childPath(file('killed'))]),
    'killed before its PID': held([child, 'touch', target.childPath(file('killed before its PID'))]),
    aborted: held([child, 'touch', target.childPath(file('aborted'))], { signal: controller.signal }),
    'ended from outside': held([child, 'touch', target.childPath(file('ended from outside'))]),
  };
  assert.equal(rows['killed before its PID'].kill(), true);
  const lateRelease = rows['killed before its PID'].release();
  endWhatIsLeft(t, Object.values(rows));
  await telling(rows, async () => {
    const pids = {};
    for (const [what, launched] of Object.entries(rows)) {
      pids[what] = await within(launched.pid, 20000, `${what}: the PID`);
      if (what !== 'killed before its PID') await assertHeld(pids[what], file(what), what);
    }
    assert.equal(rows.killed.kill(), true);
    controller.abort();
    endByPid(pids['ended from outside']);
    assert.equal(await lateRelease, false, 'release() after a kill() made before the PID');
    for (const [what, launched] of Object.entries(rows)) {
      assert.deepEqual(await within(launched.exited, 20000, `${what}: the end`), { started: true, signal: null }, what);
      assert.equal(await launched.release(), false, `${what}: release() after the end`);
      assert.equal((await readAll(launched.stdout)).length, 0, what);
      // The launcher has ended, and with it its program: nothing can create the file now.
      assert.equal(fs.existsSync(file(what)), false, `${what}: the program ran`);
      if (!windows) assert.ok(gone(pids[what]), `${what}: the program is still there (${processState(pids[what])})`);
    }
  });
});

test('a reader that destroys stdout during the hold: the program stays held until release(), then runs',
     TIMEOUT, async (t) => {
  holding(t);
  const folder = scratch(t);
  const file = path.join(folder, 'ran');
  const launched = held([child, 'touch', target.childPath(file), 'out', 'unread']);
  endWhatIsLeft(t, [launched]);
  await telling({ launched }, async () => {
    const pid = await within(launched.pid, 20000, 'the PID');
    launched.stdout.destroy();
    await sleep(200);
    await assertHeld(pid, file, 'stdout destroyed');
    assert.equal(await launched.release(), true);
    await until(() => fs.existsSync(file), 'the released program\'s file');
    assert.deepEqual(await within(launched.exited, 20000, 'the end'), { started: true, signal: null });
  });
});

// How the Node.js process that launched the program held ends, before release().
const DYING_READERS = [
  ['exits', 0, null],
  ['is-killed', null, 'SIGKILL'],
  ['crashes', 1, null],
];

test('a Node.js process that dies during the hold leaves nothing held: its program is let go, runs, and ends, ' +
     'and its launcher with it', TIMEOUT, async (t) => {
  const folder = scratch(t);
  const seen = [];
  await Promise.all(DYING_READERS.map(async ([how, code, signal]) => {
    const file = path.join(folder, how);
    const reader = spawn(process.execPath, [path.join(__dirname, 'dying-reader.js'), how, file],
                         { stdio: ['ignore', 'pipe', 'pipe'] });
    let said = '';
    let errors = '';
    reader.stdout.setEncoding('utf8');
    reader.stdout.on('data', (text) => { said += text; });
    reader.stderr.setEncoding('utf8');
    reader.stderr.on('data', (text) => { errors += text; });
    const ended = await within(new Promise((resolve) => reader.on('exit', (...end) => resolve(end))), 40000,
                               `${how}: the reader's end`);
    const named = said ? JSON.parse(said.split('\n')[0]) : null;
    // Whatever happens, nothing this row started outlives it.
    t.after(() => {
      if (named === null) return;
      if (!windows) {
        if (!gone(named.pid)) process.kill(named.pid, 'SIGKILL');
      } else if (!gone(named.launcher)) {
        try { endByPid(named.pid); } catch { /* gone */ }
      }
    });
    const problems = [];
    if (named === null) problems.push(`no PID (stderr ${JSON.stringify(errors.slice(0, 500))})`);
    if (ended[0] !== code || ended[1] !== signal) problems.push(`the reader ended ${JSON.stringify(ended)}`);
    if (named !== null) {
      const ran = await until(() => fs.existsSync(file), 'the file').then(() => true, () => false);
      if (!ran) problems.push('its program never ran');
      const processes = [['program', windows ? null : named.pid], ['launcher', named.launcher],
                         ['stand-in', named.client]];
      for (const [what, pid] of processes) {
        if (pid === null) continue;
        const left = await until(() => gone(pid), what).then(() => null, () => processState(pid));
        if (left !== null) problems.push(`the ${what} ${pid} is still there, in state ${left}`);
      }
    }
    if (problems.length) seen.push(`${how}: ${problems.join('; ')}`);
  }));
  assert.deepEqual(seen, []);
});
