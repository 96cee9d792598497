'use strict';
// The parts of the API that need no real launcher: the marker taken off a
// stream however it is split, fake launchers, the batch-program checks, the
// argument checks and the platform lookup.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { test } = require('node:test');
const { launch, commandText, launcherPath, LaunchError } = require('../launcher/index.js');
const { MarkerSplitter } = require('../launcher/marker.js');

async function readAll(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// Feeds `chunks` through a splitter; returns what it reported and passed on.
async function split(chunks) {
  const reports = [];
  const splitter = new MarkerSplitter((pid) => reports.push(['pid', pid]),
                                      (reason, ended) => reports.push(['none', ended]));
  Readable.from(chunks.map((chunk) => Buffer.from(chunk, 'latin1')), { objectMode: false }).pipe(splitter);
  const output = await readAll(splitter);
  return { reports, output: output.toString('latin1') };
}

test('the marker is taken off exactly, at every split into two and three pieces and byte by byte', async () => {
  const marker = '### PID=4294967295 ###\n';
  const whole = marker + 'out\n### PID=1 ###\n';
  const splits = [[...whole]];
  for (let i = 1; i < whole.length; i++) {
    splits.push([whole.slice(0, i), whole.slice(i)]);
    for (let j = i + 1; j <= marker.length; j++) splits.push([whole.slice(0, i), whole.slice(i, j), whole.slice(j)]);
  }
  for (const chunks of splits) {
    const { reports, output } = await split(chunks);
    assert.deepEqual(reports, [['pid', 4294967295]], JSON.stringify(chunks));
    assert.equal(output, 'out\n### PID=1 ###\n', JSON.stringify(chunks));
  }
});

test('output that does not begin with a marker is reported and passed on unchanged', async () => {
  const cases = [
    [['### PID=12 ###\r\n', 'x'], false],       // a carriage return
    [['### PID=012 ###\n'], false],              // a leading zero
    [['### PID=12345678901 ###\n'], false],      // eleven digits
    [['### PID=', '1'.repeat(20)], false],       // no line end within the longest marker
    [['Usage: something else\n'], false],
    [['### PID=12 ##'], true],                   // ended inside the line
    [[], true],                                  // nothing at all
  ];
  for (const [chunks, ended] of cases) {
    const { reports, output } = await split(chunks);
    assert.deepEqual(reports, [['none', ended]], JSON.stringify(chunks));
    assert.equal(output, chunks.join(''), JSON.stringify(chunks));
  }
});

// A stand-in launcher: a shell script given as launcherPath.
function fakeLauncher(t, script) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-launcher-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const file = path.join(folder, 'launcher');
  fs.writeFileSync(file, `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  return file;
}

test('launch() reads a marker that arrives in pieces from the launcher', async (t) => {
  const launcher = fakeLauncher(t, 'printf "### PI"; sleep 0.2; printf "D=4242 ##"; sleep 0.2; printf "#\\nhel"; ' +
                                   'sleep 0.2; printf "lo\\n"; exit 1');
  const launched = launch(['anything'], { launcherPath: launcher });
  const [pid, output, exited] = await Promise.all([launched.pid, readAll(launched.stdout), launched.exited]);
  assert.equal(pid, 4242);
  assert.equal(output.toString(), 'hello\n');
  assert.deepEqual(exited, { started: true });
});

test('a launcher that writes no marker, or cannot be run: ENOLAUNCHER', async (t) => {
  const other = fakeLauncher(t, 'echo "usage: other [options]"; sleep 0.3; exit 2');
  const launched = launch(['x'], { launcherPath: other });
  await assert.rejects(launched.pid, (error) => error instanceof LaunchError && error.code === 'ENOLAUNCHER');
  assert.equal((await readAll(launched.stdout)).toString(), 'usage: other [options]\n');
  assert.deepEqual(await launched.exited, { started: false });

  const silent = launch(['x'], { launcherPath: fakeLauncher(t, 'exit 1') });
  await assert.rejects(silent.pid, (error) => error.code === 'ENOLAUNCHER' && /status 1/.test(error.message));

  for (const missing of [path.join(os.tmpdir(), 'no-such-launcher'), os.tmpdir()]) {
    const notRun = launch(['x'], { launcherPath: missing, stdin: 'pipe', stderr: 'pipe' });
    await assert.rejects(notRun.exited, (error) => error instanceof LaunchError && error.code === 'ENOLAUNCHER' &&
                                                   error.message.includes(missing) && error.cause instanceof Error);
    await assert.rejects(notRun.pid, (error) => error.code === 'ENOLAUNCHER');
    assert.equal((await readAll(notRun.stdout)).length, 0);
    assert.equal(notRun.kill(), false);
  }
});

test('a string command is the command text as it is, after the colon of announce mode', async (t) => {
  const echo = fakeLauncher(t, 'printf "### PID=7 ###\\n%s|%s" "$1" "$#"; exit 1');
  for (const text of ['prog "a b" %x% & c', ':starts with a colon', '']) {
    const output = await readAll(launch(text, { launcherPath: echo }).stdout);
    assert.equal(output.toString(), `:${text}|1`);
  }
});

const BATCH_NAMES = ['run.bat', 'RUN.CMD', 'C:\\tools\\Build.Bat', 'dir/run.cmd', 'run.bat.', 'run.cmd  ', 'run.bat. .'];
const BATCH_HAZARDS = ['"', '%', '^', '&', '|', '<', '>', '!', '\n', '\r'];

test('batch programs: any word with a character that cmd.exe reads throws EUNSAFE', () => {
  for (const program of BATCH_NAMES) {
    for (const hazard of BATCH_HAZARDS) {
      for (const argv of [[program, `a${hazard}b`], [program, 'safe', hazard], [program, `%PATH%${hazard}`]]) {
        assert.throws(() => commandText(argv), (error) => error instanceof LaunchError && error.code === 'EUNSAFE',
                      JSON.stringify(argv));
      }
    }
    // Through launch() too, before anything is run.
    assert.throws(() => launch([program, 'a&calc'], { launcherPath: '/nonexistent' }), { code: 'EUNSAFE' });
  }
  // The program name itself is read by cmd.exe.
  assert.throws(() => commandText(['C:\\R&D\\run.bat']), { code: 'EUNSAFE' });
  assert.throws(() => commandText(['C:\\100%\\run.cmd', 'x']), { code: 'EUNSAFE' });
});

test('batch programs: plain words pass; other programs may carry any character', () => {
  assert.equal(commandText(['run.bat', 'plain', 'with space', 'C:\\dir\\', '']), 'run.bat plain "with space" C:\\dir\\ ""');
  for (const program of ['run.exe', 'run.bat.exe', 'run.bats', 'batch', 'run.com', 'bat', '.bat/x']) {
    assert.equal(commandText([program, '&|<>^%!']), `${program} &|<>^%!`);
  }
});

test('what no command line can carry is a TypeError', () => {
  for (const bad of [['a\0b'], ['prog', 'a\0'], ['pro"g', 'x'], ['prog', 1], 'prog a b', [null]]) {
    assert.throws(() => commandText(bad), TypeError, JSON.stringify(bad));
  }
  for (const bad of [undefined, 42, { program: 'x' }]) assert.throws(() => launch(bad), TypeError);
  for (const bad of [{ stdin: 'inherit-all' }, { stderr: 'pipes' }, { signal: {} }, { stdin: null }]) {
    assert.throws(() => launch(['x'], { launcherPath: '/nonexistent', ...bad }), TypeError, JSON.stringify(bad));
  }
});

test('no package for this platform: ENOPLATFORM names the platform and architecture', (t) => {
  for (const [name, value] of [['platform', 'aix'], ['arch', 'ppc64']]) {
    const own = Object.getOwnPropertyDescriptor(process, name);
    t.after(() => (own ? Object.defineProperty(process, name, own) : delete process[name]));
    Object.defineProperty(process, name, { value, configurable: true });
  }
  assert.throws(() => launcherPath(), (error) => error instanceof LaunchError && error.code === 'ENOPLATFORM' &&
                                                 /aix/.test(error.message) && /ppc64/.test(error.message));
  assert.throws(() => launch(['x']), { code: 'ENOPLATFORM' });
});
