'use strict';
// The parts of the API that need no real launcher: the marker taken off a
// stream however it is split, fake launchers, the batch-program checks, the
// length limits, the argument checks and the platform lookup.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { Readable } = require('node:stream');
const { test } = require('node:test');
const { pathToFileURL } = require('node:url');
const { launch, commandText, launcherPath, LaunchError } = require('../launcher/index.js');
const { holds, PipeRelease } = require('../launcher/hold.js');
const { ChildOutput } = require('../launcher/marker.js');
const { batchNames } = require('./batch-names.js');

async function readAll(stream) {
  const chunks = [];
  for await (const chunk of stream) chunks.push(chunk);
  return Buffer.concat(chunks);
}

// Feeds `chunks` through the output, opened as soon as its front is known;
// returns what it reported and passed on.
async function split(chunks) {
  const reports = [];
  const output = new ChildOutput((pid, reason, ended) => {
    reports.push(pid !== null ? ['pid', pid] : ['none', ended]);
    queueMicrotask(() => output.open());
  });
  output.attach(Readable.from(chunks.map((chunk) => Buffer.from(chunk, 'latin1')), { objectMode: false }));
  const passed = await readAll(output);
  return { reports, output: passed.toString('latin1') };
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

// How launch() reads fake launchers, and what it makes of them: rows of
// [what, script, options, what happens to the Launch at once, expected]. The
// expected pid is a number, or the code of the LaunchError it rejects with
// and a pattern of its message; output null: not read.
const NOT_A_FOLDER = __filename;
const FAKE_LAUNCHES = [
  ['a marker in pieces', 'printf "### PI"; sleep 0.2; printf "D=4242 ##"; sleep 0.2; printf "#\\nhel"; sleep 0.2; ' +
   'printf "lo\\n"; exit 1', {}, null, { pid: 4242, output: 'hello\n', exited: { started: true, signal: null } }],
  ['another program', 'echo "usage: other [options]"; sleep 0.3; exit 2', {}, null,
   { pid: ['ENOLAUNCHER', /is not the launcher/], output: 'usage: other [options]\n',
     exited: { started: false, signal: null } }],
  ['no marker, status 1', 'exit 1', {}, null,
   { pid: ['ENOLAUNCHER', /status 1.*no PID marker/], output: '', exited: { started: false, signal: null } }],
  ['a failed start: no marker, status 0', 'exit 0', {}, null,
   { pid: ['ENOSTART', /could not start/], output: '', exited: { started: false, signal: null } }],
  ['a program that failed after the marker (Linux, held before its exec)', 'printf "### PID=5 ###\\n"; exit 0', {},
   null, { pid: 5, output: '', exited: { started: false, signal: null } }],
  ['killed by Ctrl+C after the marker: the child runs on', 'printf "### PID=6 ###\\nout\\n"; kill -INT $$; sleep 5',
   {}, null, { pid: 6, output: 'out\n', exited: { started: true, signal: 'SIGINT' } }],
  ['killed before the marker: the child never ran', 'kill -TERM $$; sleep 5', {}, null,
   { pid: ['EKILLED', /SIGTERM/], output: '', exited: { started: false, signal: 'SIGTERM' } }],
  ['killed inside the marker', 'printf "### PID=6"; kill -KILL $$', {}, null,
   { pid: ['EKILLED', /SIGKILL/], output: '### PID=6', exited: { started: false, signal: 'SIGKILL' } }],
  ['stdout destroyed before the marker is read', 'printf "### PID=8 ###\\n"; seq 100000; exit 1', {},
   (launched) => launched.stdout.destroy(), { pid: 8, output: null, exited: { started: true, signal: null } }],
  ['stdout destroyed, and no marker', 'seq 100000; exit 1', {}, (launched) => launched.stdout.destroy(),
   { pid: ['ENOLAUNCHER', /not the launcher/], output: null, exited: { started: false, signal: null } }],
  ['stdout never read', 'printf "### PID=9 ###\\n"; seq 100000; exit 1', {}, null,
   { pid: 9, output: null, exited: null }],
  ['a missing cwd: ENOSTART, naming the folder', 'exit 1', { cwd: path.join(os.tmpdir(), 'no such folder') }, null,
   { pid: ['ENOSTART', /no such folder.* does not exist/], output: '', exited: { started: false, signal: null } }],
  ['a missing cwd as a URL', 'exit 1', { cwd: pathToFileURL(path.join(os.tmpdir(), 'no such folder')) }, null,
   { pid: ['ENOSTART', /no such folder.* does not exist/], output: '', exited: { started: false, signal: null } }],
  ['a file as cwd', 'exit 1', { cwd: NOT_A_FOLDER }, null,
   { pid: ['ENOSTART', /api\.test\.js.* is not a folder/], output: '', exited: { started: false, signal: null } }],
  ['an existing cwd as a URL', 'printf "### PID=3 ###\\n"; pwd; exit 1', { cwd: pathToFileURL(os.tmpdir()) }, null,
   { pid: 3, output: `${fs.realpathSync(os.tmpdir())}\n`, exited: { started: true, signal: null } }],
];

test('launch() against fake launchers: pid always settles, exited tells what happened', async (t) => {
  await Promise.all(FAKE_LAUNCHES.map(async ([what, script, options, meddle, expected]) => {
    const launched = launch(['anything'], { launcherPath: fakeLauncher(t, script), ...options });
    if (meddle) meddle(launched);
    const [output] = await Promise.all([
      expected.output === null ? null : readAll(launched.stdout).then((bytes) => bytes.toString()),
      typeof expected.pid === 'number'
        ? launched.pid.then((pid) => assert.equal(pid, expected.pid, what))
        : assert.rejects(launched.pid, (error) => error instanceof LaunchError && error.code === expected.pid[0] &&
                         expected.pid[1].test(error.message), what),
      expected.exited === null ? null : launched.exited.then((exited) => assert.deepEqual(exited, expected.exited, what)),
    ]);
    if (expected.output !== null) assert.equal(output, expected.output, what);
    if (expected.exited === null) launched.stdout.destroy();
  }));
});

test('a launcher that cannot be run: ENOLAUNCHER from both promises, naming it', async () => {
  for (const missing of [path.join(os.tmpdir(), 'no-such-launcher'), os.tmpdir()]) {
    const notRun = launch(['x'], { launcherPath: missing, stdin: 'pipe', stderr: 'pipe' });
    await assert.rejects(notRun.exited, (error) => error instanceof LaunchError && error.code === 'ENOLAUNCHER' &&
                                                   error.message.includes(missing) && error.cause instanceof Error);
    await assert.rejects(notRun.pid, (error) => error.code === 'ENOLAUNCHER');
    assert.equal((await readAll(notRun.stdout)).length, 0);
    assert.equal(notRun.kill(), false);
  }
});

test('pid callbacks, and what they set off, run before the first output, which arrives in the same chunk',
     async (t) => {
  const launcher = fakeLauncher(t, 'printf "### PID=7 ###\\nhello\\n"; exit 1');
  for (let run = 0; run < 20; run++) {
    const order = [];
    const launched = launch(['x'], { launcherPath: launcher });
    launched.pid.then(() => order.push('pid')).then(() => order.push('then')).then(() => order.push('then'));
    (async () => { await launched.pid; await null; order.push('await'); })();
    launched.stdout.on('data', (chunk) => order.push(chunk.toString()));
    await new Promise((resolve) => launched.stdout.on('end', resolve));
    assert.deepEqual(order, ['pid', 'then', 'await', 'then', 'hello\n']);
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
  // A word that must be quoted and ends in a backslash: the backslash would
  // escape the closing quote for every reader but cmd.exe.
  for (const word of ['C:\\My Files\\', 'a,b\\', '\t\\\\']) {
    assert.throws(() => commandText(['run.bat', word]), (error) => error.code === 'EUNSAFE' &&
                  /trailing backslash/.test(error.message), JSON.stringify(word));
  }
});

test('batch programs are known by the name Windows resolves, not by how the text ends', () => {
  // What launch.test.js checks against Wine, decided here on every platform.
  for (const [name, batch] of batchNames('C:\\w')) {
    let refused = null;
    try {
      commandText([name, 'x&echo.INJECTED']);
    } catch (error) {
      refused = error;
    }
    assert.equal(refused !== null, batch, `${JSON.stringify(name)}: ${refused ? refused.message : 'quoted'}`);
    if (refused) assert.ok(refused instanceof LaunchError && refused.code === 'EUNSAFE', refused.message);
  }
});

// Batch programs: cmd.exe splits at spaces, tabs, commas, semicolons and
// equals signs; the words that hold one are quoted, their backslashes as they are.
const BATCH_QUOTING = [
  [['run.bat', 'plain', 'with space', 'C:\\dir\\', ''], 'run.bat plain "with space" C:\\dir\\ ""'],
  [['deploy.bat', 'prod,--force'], 'deploy.bat "prod,--force"'],
  [['run.cmd', 'a;b', 'k=v', 'tab\there', 'v\vf\f'], 'run.cmd "a;b" "k=v" "tab\there" "v\vf\f"'],
  [['run.bat', 'C:\\My Files\\a.txt', '\\\\server\\share x\\y'],
   'run.bat "C:\\My Files\\a.txt" "\\\\server\\share x\\y"'],
  [['C:\\My Tools\\run.bat', '\u00a0nbsp', 'caf\u00e9'], '"C:\\My Tools\\run.bat" "\u00a0nbsp" caf\u00e9'],
  [['C:\\a,b;c=d\\run.bat', 'x'], '"C:\\a,b;c=d\\run.bat" x'],
];

test('batch programs: words quoted as cmd.exe splits them; other programs may carry any character', () => {
  for (const [argv, text] of BATCH_QUOTING) assert.equal(commandText(argv), text, JSON.stringify(argv));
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

// Command texts at and just over each platform's limit: [platform, launcher
// path, command text, whether it is too long]. Linux: one argument of at most
// 131,071 bytes, the colon of announce mode included. Windows: a command line
// of at most 32,767 UTF-16 units with its NUL, the launcher's path, a space
// and the argument as Node quotes it.
const WINDOWS_LAUNCHER = 'C:\\pkg\\launcher.exe'; // 19 units, not quoted
const LENGTH_LIMITS = [
  ['linux', '/x/launcher', 'a'.repeat(131070), false],
  ['linux', '/x/launcher', 'a'.repeat(131071), true],
  ['linux', '/x/launcher', '\u00e9'.repeat(65535), false],         // two bytes each in UTF-8
  ['linux', '/x/launcher', '\u00e9'.repeat(65535) + 'a', true],
  ['linux', '/x/launcher', '\u{1f600}'.repeat(32767) + 'ab', false], // four bytes, two units each
  ['linux', '/x/launcher', '\u{1f600}'.repeat(32767) + 'abc', true],
  ['win32', WINDOWS_LAUNCHER, 'a'.repeat(32745), false],            // 19 + 1 + 32746 + 1
  ['win32', WINDOWS_LAUNCHER, 'a'.repeat(32746), true],
  ['win32', WINDOWS_LAUNCHER, 'a b'.padEnd(32743, 'c'), false],     // quoted: two more
  ['win32', WINDOWS_LAUNCHER, 'a b'.padEnd(32744, 'c'), true],
  ['win32', WINDOWS_LAUNCHER, 'a b'.padEnd(32741, 'c') + '\\', false], // the trailing backslash doubled
  ['win32', WINDOWS_LAUNCHER, 'a b'.padEnd(32742, 'c') + '\\', true],
  ['win32', WINDOWS_LAUNCHER, 'a "b"'.padEnd(32741, 'c'), false],   // each quote escaped
  ['win32', WINDOWS_LAUNCHER, 'a "b"'.padEnd(32742, 'c'), true],
  ['win32', 'C:\\Program Files\\l.exe', 'a'.repeat(32740), false],   // 24 + 2 + 1 + 32740 + 1 + 1
  ['win32', 'C:\\Program Files\\l.exe', 'a'.repeat(32741), true],
  ['win32', WINDOWS_LAUNCHER, '\u{1f600}'.repeat(16372) + 'a', false], // UTF-16 units, not characters
  ['win32', WINDOWS_LAUNCHER, '\u{1f600}'.repeat(16373), true],
];

test('a command text too long for the platform: E2BIG before anything runs, naming the limit', async (t) => {
  const own = Object.getOwnPropertyDescriptor(process, 'platform');
  t.after(() => Object.defineProperty(process, 'platform', own));
  for (const [platform, launcher, text, tooLong] of LENGTH_LIMITS) {
    Object.defineProperty(process, 'platform', { value: platform, configurable: true });
    const what = `${platform}: ${text.length} units`;
    if (tooLong) {
      const limit = platform === 'linux' ? /131,071 bytes/ : /32,767/;
      assert.throws(() => launch(text, { launcherPath: launcher }),
                    (error) => error instanceof LaunchError && error.code === 'E2BIG' && limit.test(error.message), what);
    } else {
      // Past the check, it is run: there is no such launcher here.
      const launched = launch(text, { launcherPath: launcher });
      await assert.rejects(launched.exited, { code: 'ENOLAUNCHER' }, what);
    }
  }
  // An array is measured as its command text, once before quoting, at the
  // least its text can be ('prog ' and 131,066 bytes, after the colon), then
  // as quoted (the two quotes of 'x y...' take it over); far over the limit,
  // nothing of it is quoted.
  // On Windows the launcher's whole command line: its path and the argument,
  // which Node quotes again.
  const ARRAY_LIMITS = [
    ['linux', ['prog', 'x'.repeat(131066)], /at least 131,071 bytes/],
    ['linux', ['prog', '\\'.repeat(1 << 20)], /at least 1,048,581 bytes/],
    ['linux', ['prog', 'x y'.padEnd(131064, 'z')], /too long: 131,071 bytes/],
    ['linux', ['prog', 'x y'.padEnd(131063, 'z')], null],
    ['win32', ['prog', 'a'.repeat(32741)], /at least 32,768 UTF-16 units/],
    ['win32', ['prog', '\\'.repeat(1 << 20)], /at least 1,048,603 UTF-16 units/],
    ['win32', ['prog', 'a b'.padEnd(32738, 'c')], /would be 32,771 UTF-16 units/], // 2 + 2 + 2 quotes and escapes
    ['win32', ['prog', 'a b'.padEnd(32732, 'c')], null],
  ];
  for (const [platform, words, message] of ARRAY_LIMITS) {
    Object.defineProperty(process, 'platform', { value: platform, configurable: true });
    const what = `${platform}: ${words[1].slice(0, 3)}... of ${words[1].length} units`;
    if (message) {
      assert.throws(() => launch(words, { launcherPath: WINDOWS_LAUNCHER }), (error) => error.code === 'E2BIG' &&
                    message.test(error.message), what);
    } else {
      await assert.rejects(launch(words, { launcherPath: WINDOWS_LAUNCHER }).exited, { code: 'ENOLAUNCHER' }, what);
    }
  }
});

// Quoting in one pass over the word: a run of backslashes is doubled only
// where a quote follows it, the closing one included, however long it is.
test('long runs of backslashes are quoted exactly', () => {
  const run = '\\'.repeat(100000);
  const rows = [
    [[run], run],
    [[`${run} `], `"${run} "`],
    [[`${run}x y`], `"${run}x y"`],
    [[`a b${run}`], `"a b${run}${run}"`],
    [[`${run}"`, `a"${run}`], `"${run}${run}\\"" "a\\"${run}${run}"`],
    [[`${run}"${run} `], `"${run}${run}\\"${run} "`],
  ];
  for (const [words, text] of rows) {
    assert.ok(commandText(['p', ...words]) === `p ${text}`, words.map((word) => word.length).join(', '));
  }
});

// What kill() refuses, whenever it is called: names Node does not know, and
// numbers that are no signal here.
const NOT_SIGNALS = ['SIGNOPE', 'sigterm', 'SIGRTMIN', '', -1, 1.5, 65, 99, 1000, NaN, Infinity, null, {}];

test('kill() refuses an unknown signal with the same TypeError before the PID is known and after, ' +
     'and sends nothing', async (t) => {
  const sent = [];
  t.mock.method(process, 'kill', (pid, signal) => { sent.push([pid, signal]); return true; });
  // The marker comes only when the test writes a line: until then the PID is unknown.
  const launcher = fakeLauncher(t, 'read go; printf "### PID=4343 ###\\n"; read end; exit 1');
  const launched = launch(['x'], { launcherPath: launcher, stdin: 'pipe' });
  t.after(() => launched.stdin.destroy()); // however the test ends, the fake launcher reads its end and ends
  const messages = new Map();
  for (const bad of NOT_SIGNALS) {
    assert.throws(() => launched.kill(bad), (error) => {
      messages.set(bad, error.message);
      return error instanceof TypeError && /^unknown signal: /.test(error.message);
    }, `before the PID: ${String(bad)}`);
  }
  // A real-time signal by number is a signal on Linux: kept, and sent with the marker.
  const realTime = process.platform === 'linux' ? 40 : os.constants.signals.SIGINT;
  assert.equal(launched.kill(realTime), true);
  launched.stdin.write('go\n');
  assert.equal(await launched.pid, 4343);
  assert.deepEqual(sent, [[4343, realTime]], 'what was sent once the PID was known');
  for (const bad of NOT_SIGNALS) {
    assert.throws(() => launched.kill(bad), (error) => error instanceof TypeError && error.message === messages.get(bad),
                  `after the PID: ${String(bad)}`);
  }
  assert.deepEqual(sent, [[4343, realTime]], 'nothing more was sent');
  assert.equal(launched.kill(0), true, 'signal 0: the check that the child is there');
  launched.stdin.end('end\n');
  assert.deepEqual(await launched.exited, { started: true, signal: null });
  // After the end too, an unknown signal throws; a known one is refused with false.
  for (const bad of NOT_SIGNALS) assert.throws(() => launched.kill(bad), TypeError, `after the end: ${String(bad)}`);
  assert.equal(launched.kill('SIGKILL'), false, 'kill() after the launcher ended');
  assert.deepEqual(sent, [[4343, realTime], [4343, 0]]);
});

test('kill() before the PID is known: every signal is sent once it is, in the order of the calls', async (t) => {
  const sent = [];
  t.mock.method(process, 'kill', (pid, signal) => { sent.push([pid, signal]); return true; });
  // The calls come before launch() has returned to the event loop, so before
  // any output can have been read.
  const controller = new AbortController();
  const realTime = process.platform === 'linux' ? 40 : os.constants.signals.SIGINT;
  // Each fake launcher stays until the signals are sent: the signals of a
  // launcher that has ended are rightly never sent (its PID may name another
  // process by then), and its end could otherwise be read before its marker.
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-kill-order-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const go = path.join(folder, 'go');
  const stay = `while [ ! -e '${go}' ]; do sleep 0.01; done; exit 1`;
  const named = launch(['x'], { launcherPath: fakeLauncher(t, `printf "### PID=4001 ###\\n"; ${stay}`),
                                signal: controller.signal });
  const calls = [named.kill(), named.kill(0), named.kill('SIGCONT'), controller.abort(), named.kill(realTime)];
  const aborted = launch(['x'], { launcherPath: fakeLauncher(t, `printf "### PID=4002 ###\\n"; ${stay}`),
                                  signal: AbortSignal.abort() });
  calls.push(aborted.kill(0));
  const failed = launch(['x'], { launcherPath: fakeLauncher(t, 'exit 0') });
  calls.push(failed.kill('SIGKILL'));
  assert.deepEqual(calls, [true, true, true, undefined, true, true, true]);
  await Promise.all([named.pid, aborted.pid]);
  fs.writeFileSync(go, '');
  assert.deepEqual(await Promise.all([named.exited, aborted.exited, failed.exited]),
                   [{ started: true, signal: null }, { started: true, signal: null }, { started: false, signal: null }]);
  assert.deepEqual(sent.filter(([pid]) => pid === 4001),
                   [[4001, 'SIGTERM'], [4001, 0], [4001, 'SIGCONT'], [4001, 'SIGTERM'], [4001, realTime]]);
  assert.deepEqual(sent.filter(([pid]) => pid !== 4001), [[4002, 'SIGTERM'], [4002, 0]],
                   'the pre-aborted one, and nothing for the one that named no child');
});

test('kill() after a failed start: false, and still a TypeError for an unknown signal', async (t) => {
  const launched = launch(['x'], { launcherPath: fakeLauncher(t, 'exit 0') });
  await assert.rejects(launched.pid, { code: 'ENOSTART' });
  for (const bad of NOT_SIGNALS) assert.throws(() => launched.kill(bad), TypeError, String(bad));
  assert.equal(launched.kill('SIGKILL'), false, 'kill() after a failed start');
});

// The bin entry, installed as npm lays a package out, with a stand-in for the
// platform package whose launcher is the shell script given.
function installedBin(t, script) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-bin-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const scope = path.join(folder, 'node_modules', '@pid-launcher');
  const api = path.join(scope, 'launcher');
  fs.mkdirSync(path.join(api, 'bin'), { recursive: true });
  // The code the package ships, as its manifest lists it: a file left off the
  // list fails here as it would for an installed package.
  const { files } = JSON.parse(fs.readFileSync(path.join(__dirname, '..', 'launcher', 'package.json'), 'utf8'));
  for (const file of ['package.json', ...files.filter((name) => name.endsWith('.js'))]) {
    fs.copyFileSync(path.join(__dirname, '..', 'launcher', file), path.join(api, file));
  }
  const platformPackage = path.join(scope, `${process.platform}-${process.arch}`);
  fs.mkdirSync(platformPackage);
  fs.writeFileSync(path.join(platformPackage, 'package.json'),
                   JSON.stringify({ name: `@pid-launcher/${process.platform}-${process.arch}`, version: '1.0.0' }));
  fs.writeFileSync(path.join(platformPackage, 'launcher'), `#!/bin/sh\n${script}\n`, { mode: 0o755 });
  // Loaded before the bin: spawnSync reports the launcher killed by the
  // signal named in LAUNCHER_TEST_SIGNAL, as no launcher can be for some.
  const reported = path.join(folder, 'reported-signal.js');
  fs.writeFileSync(reported, [
    "const childProcess = require('node:child_process');",
    'childProcess.spawnSync = () => ({ pid: 0, output: [null, null, null], stdout: null, stderr: null,',
    '                                  status: null, signal: process.env.LAUNCHER_TEST_SIGNAL });',
    '',
  ].join('\n'));
  return { folder, bin: path.join(api, 'bin', 'launcher.js'), reported };
}

// Runs the bin, bounded: how it ended, and the status a shell gives for that.
function runBin(installed, args, extra = {}) {
  const { preload, env } = extra;
  const result = spawnSync(process.execPath, [...(preload ? ['--require', preload] : []), installed.bin, ...args],
                           { cwd: installed.folder, encoding: 'utf8', timeout: 20000, killSignal: 'SIGKILL',
                             env: { ...process.env, ...env } });
  if (result.error) return { ...result, ended: `not within 20 seconds (${result.error.code})`, shellStatus: null };
  const ended = result.signal === null ? `with status ${result.status}` : `killed by ${result.signal}`;
  const shellStatus = result.status !== null ? result.status : 128 + os.constants.signals[result.signal];
  return { ...result, ended, shellStatus };
}

// Every signal this platform names: what its default does to a process, and
// how the bin ends when the launcher was killed by it: 'resent', killed by
// the same signal; 'status', exiting with 128 and its number, where that
// signal would not end Node.js (it opens its inspector on SIGUSR1, ignores
// SIGPIPE and SIGXFSZ, and is never ended by the others), or would have it
// dump a core of its own. Either way a shell gives 128 and the number.
const BIN_ENDINGS = [
  ['SIGHUP', 'ends', 'resent'], ['SIGINT', 'ends', 'resent'], ['SIGQUIT', 'core', 'status'],
  ['SIGILL', 'core', 'status'], ['SIGTRAP', 'core', 'status'], ['SIGABRT', 'core', 'status'],
  ['SIGIOT', 'core', 'status'], ['SIGBUS', 'core', 'status'], ['SIGFPE', 'core', 'status'],
  ['SIGKILL', 'ends', 'resent'], ['SIGUSR1', 'ends', 'status'], ['SIGSEGV', 'core', 'status'],
  ['SIGUSR2', 'ends', 'resent'], ['SIGPIPE', 'ends', 'status'], ['SIGALRM', 'ends', 'resent'],
  ['SIGTERM', 'ends', 'resent'], ['SIGCHLD', 'ignored', 'status'], ['SIGSTKFLT', 'ends', 'resent'],
  ['SIGCONT', 'ignored', 'status'], ['SIGSTOP', 'stops', 'status'], ['SIGTSTP', 'stops', 'status'],
  ['SIGTTIN', 'stops', 'status'], ['SIGTTOU', 'stops', 'status'], ['SIGURG', 'ignored', 'status'],
  ['SIGXCPU', 'core', 'status'], ['SIGXFSZ', 'core', 'status'], ['SIGVTALRM', 'ends', 'resent'],
  ['SIGPROF', 'ends', 'resent'], ['SIGWINCH', 'ignored', 'status'], ['SIGIO', 'ends', 'resent'],
  ['SIGPOLL', 'ends', 'resent'], ['SIGPWR', 'ends', 'resent'], ['SIGSYS', 'core', 'status'],
];

test('the bin, its launcher killed by any signal, ends with the status a shell gives for it: 128 and its number',
     { skip: process.platform !== 'linux' && 'Linux signals' }, (t) => {
  assert.deepEqual(BIN_ENDINGS.map(([name]) => name).sort(), Object.keys(os.constants.signals).sort(),
                   'the table names every signal this platform has');
  // The launcher kills itself by the signal numbered in its first argument;
  // no core dump is left behind.
  const installed = installedBin(t, 'ulimit -c 0; kill -"$1" $$; sleep 5; exit 1');
  const problems = [];
  for (const [name, action, ending] of BIN_ENDINGS) {
    const number = os.constants.signals[name];
    const runs = [['reported', runBin(installed, [], { preload: installed.reported, env: { LAUNCHER_TEST_SIGNAL: name } })]];
    // A launcher can be killed by those whose default ends a process.
    if (action === 'ends' || action === 'core') runs.push(['killed', runBin(installed, [String(number)])]);
    for (const [how, result] of runs) {
      const expected = ending === 'resent' ? result.signal !== null && os.constants.signals[result.signal] === number
                                           : result.signal === null && result.status === 128 + number;
      if (!expected || result.shellStatus !== 128 + number || result.stderr !== '') {
        problems.push(`${name} (${number}, ${how}): the bin ended ${result.ended}, expected ${ending === 'resent'
          ? `killed by ${name}` : `with status ${128 + number}`}; stderr ${JSON.stringify(result.stderr.slice(0, 200))}`);
      }
    }
  }
  // Linux's real-time signals, which Node.js neither names nor numbers: 128,
  // said on standard error.
  for (let number = 32; number <= 64; number++) {
    const result = runBin(installed, [String(number)]);
    if (result.status !== 128 || !/real-time signal/.test(result.stderr)) {
      problems.push(`real-time signal ${number}: the bin ended ${result.ended}, expected with status 128; ` +
                    `stderr ${JSON.stringify(result.stderr.slice(0, 200))}`);
    }
  }
  assert.deepEqual(problems, []);
});

test('the bin passes the launcher\'s own status on, and ends with 0 when no launcher could be run', (t) => {
  for (const status of [0, 1, 2]) {
    const result = runBin(installedBin(t, `printf "%s|" "$@"; exit ${status}`), [':prog a', 'b c']);
    assert.deepEqual([result.ended, result.stdout, result.stderr], [`with status ${status}`, ':prog a|b c|', '']);
  }
  const unrunnable = installedBin(t, 'exit 1');
  fs.chmodSync(path.join(path.dirname(path.dirname(unrunnable.bin)), '..', `${process.platform}-${process.arch}`,
                         'launcher'), 0o644);
  const result = runBin(unrunnable, [':prog']);
  assert.equal(result.ended, 'with status 0');
  assert.match(result.stderr, /^launcher: cannot run .*launcher: .*EACCES/);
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

// A held launch against a fake launcher that names PID 4600 once the test
// writes a line, and ends once it writes another: the signals and releases
// made of it, in order, with process.kill standing in for the system.
function heldFake(t) {
  const sent = [];
  t.mock.method(process, 'kill', (pid, signal) => { sent.push(`${pid} ${signal}`); return true; });
  const launcher = fakeLauncher(t, 'read go; printf "### PID=4600 ###\\n"; read end; exit 1');
  const launched = launch(['x'], { launcherPath: launcher, stdin: 'pipe', hold: true });
  t.after(() => launched.stdin.destroy());
  return { launched, sent };
}

// What kill() before or during the hold leaves to release(), on Linux: rows
// of [calls made before the PID, calls made after it, what release() says,
// what was sent]. A signal that ends a process by default ends the held
// program, which takes it once SIGCONT follows (SIGKILL needs none); SIGCONT
// lets it go; those that stop or are ignored by default stay pending, and it
// is still held. `R` is release().
const HELD_KILLS = [
  [['R'], [], [true], ['SIGCONT']],
  [['R', 'R'], ['R'], [true, false, false], ['SIGCONT']],
  [[], ['R', 'R'], [true, false], ['SIGCONT']],
  [['SIGTERM', 'R'], [], [false], ['SIGTERM', 'SIGCONT']],
  [['R', 'SIGTERM'], [], [true], ['SIGCONT', 'SIGTERM']],
  [[], ['SIGKILL', 'R'], [false], ['SIGKILL']],
  [[], [40, 'R'], [false], [40, 'SIGCONT']],
  [[], [os.constants.signals.SIGKILL, 'SIGTERM', 'R'], [false], [os.constants.signals.SIGKILL, 'SIGTERM']],
  [[0, 'SIGWINCH', 'SIGSTOP', 'R'], [], [true], [0, 'SIGWINCH', 'SIGSTOP', 'SIGCONT']],
  [[], [os.constants.signals.SIGCHLD, 'R'], [true], [os.constants.signals.SIGCHLD, 'SIGCONT']],
  [[], ['SIGCONT', 'R'], [false], ['SIGCONT']],
];

test('release() on Linux: SIGCONT to the PID, once; before the PID it waits, in its place among the kill() calls',
     { skip: process.platform !== 'linux' && 'Linux signals' }, async (t) => {
  for (const [before, after, released, sent] of HELD_KILLS) {
    const row = JSON.stringify([before, after]);
    const fake = heldFake(t);
    const results = [];
    const call = (what) => {
      if (what === 'R') results.push(fake.launched.release());
      else fake.launched.kill(what);
    };
    before.forEach(call);
    fake.launched.stdin.write('go\n');
    assert.equal(await fake.launched.pid, 4600, row);
    after.forEach(call);
    assert.deepEqual(await Promise.all(results), released, row);
    fake.launched.stdin.end('end\n');
    assert.deepEqual(await fake.launched.exited, { started: true, signal: null }, row);
    assert.equal(await fake.launched.release(), false, `${row}: after the end`);
    assert.deepEqual(fake.sent.filter((line) => line.startsWith('4600 ')), sent.map((signal) => `4600 ${signal}`), row);
  }
});

test('release() is false with no hold, after a failed start, with no launcher, and after the end; none of them ' +
     'sends anything', async (t) => {
  const sent = [];
  t.mock.method(process, 'kill', (pid, signal) => { sent.push([pid, signal]); return true; });
  const marker = fakeLauncher(t, 'printf "### PID=4700 ###\\n"; exit 1');
  const plain = launch(['x'], { launcherPath: marker });
  const failed = launch(['x'], { launcherPath: fakeLauncher(t, 'exit 0'), hold: true });
  const notRun = launch(['x'], { launcherPath: path.join(os.tmpdir(), 'no-such-launcher'), hold: true });
  const early = [plain.release(), failed.release(), notRun.release()];
  const order = [];
  failed.pid.catch(() => order.push('pid'));
  early[1].then(() => order.push('release'));
  assert.deepEqual(await Promise.all(early), [false, false, false]);
  await assert.rejects(failed.pid, { code: 'ENOSTART' });
  assert.deepEqual(order, ['pid', 'release'], 'a release() made before the PID settles after it');
  const ended = launch(['x'], { launcherPath: marker, hold: true });
  assert.deepEqual(await ended.exited, { started: true, signal: null });
  assert.deepEqual([await plain.release(), await ended.release()], [false, false]);
  assert.deepEqual(sent, []);
  for (const bad of [1, 'yes', null]) {
    assert.throws(() => launch(['x'], { launcherPath: marker, hold: bad }), TypeError, String(bad));
    assert.throws(() => launcherPath({ hold: bad }), TypeError, String(bad));
  }
});

// Windows' pipe, played here by a Unix socket, which Node.js connects to and
// writes and closes just as it does a named pipe: each connection's bytes,
// and whether it ended. What the launcher does with them is launcher-held's
// own (under Wine, see hold.test.js).
async function pipeStandIn(t, folder) {
  const connections = [];
  const server = net.createServer((socket) => {
    const connection = { bytes: '', ended: false };
    connections.push(connection);
    socket.on('data', (chunk) => { connection.bytes += chunk.toString('latin1'); });
    socket.on('close', () => { connection.ended = true; });
    connection.socket = socket;
  });
  await new Promise((resolve) => server.listen(path.join(folder, 'pipe-4800'), resolve));
  t.after(() => server.close());
  return connections;
}

function windowsHolds(t, folder) {
  t.mock.method(holds, 'pipePath', (pid) => path.join(folder, `pipe-${pid}`));
  t.mock.method(holds, 'open', (pid) => new PipeRelease(holds.pipePath(pid)));
}

async function settled(check, what) {
  for (let waited = 0; waited < 10000; waited += 5) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  assert.fail(`${what}: not within 10 seconds`);
}

test('release() on Windows: the pipe is connected once the PID is known and stays so; release() writes, closes, ' +
     'says true; false with no pipe, or one the launcher closed', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'held-pipe-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  windowsHolds(t, folder);
  const connections = await pipeStandIn(t, folder);
  const launcher = fakeLauncher(t, 'read go; printf "### PID=${1#:} ###\\n"; read end; exit 1');

  const launched = launch('4800', { launcherPath: launcher, stdin: 'pipe', hold: true });
  t.after(() => launched.stdin.destroy());
  const early = launched.release();
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(connections.length, 0, 'a connection before the PID');
  launched.stdin.write('go\n');
  assert.equal(await launched.pid, 4800);
  assert.equal(await early, true);
  await settled(() => connections.length === 1 && connections[0].ended, 'the connection\'s close');
  assert.equal(connections[0].bytes, '\n');
  assert.equal(await launched.release(), false, 'a second release()');
  launched.stdin.end('end\n');
  await launched.exited;

  // Held, connected, and not released until asked.
  const waiting = launch('4800', { launcherPath: launcher, stdin: 'pipe', hold: true });
  t.after(() => waiting.stdin.destroy());
  waiting.stdin.write('go\n');
  await waiting.pid;
  await settled(() => connections.length === 2, 'the second connection');
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.deepEqual([connections[1].bytes, connections[1].ended], ['', false], 'the connection, before release()');
  // The launcher closes its end (it let the program go, or ended): nothing is left to release.
  connections[1].socket.destroy();
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.equal(await waiting.release(), false, 'release() once the launcher closed the pipe');
  waiting.stdin.end('end\n');
  await waiting.exited;

  // No such pipe (another process had its name, and the launcher let the program go).
  const unheld = launch('4801', { launcherPath: launcher, stdin: 'pipe', hold: true });
  t.after(() => unheld.stdin.destroy());
  unheld.stdin.write('go\n');
  assert.deepEqual([await unheld.pid, await unheld.release()], [4801, false]);
  unheld.stdin.end('end\n');
  await unheld.exited;

  // The launcher's end closes the connection, unwritten.
  const ending = launch('4800', { launcherPath: launcher, stdin: 'pipe', hold: true });
  ending.stdin.write('go\n');
  await ending.pid;
  await settled(() => connections.length === 3, 'the third connection');
  ending.stdin.end('end\n');
  await ending.exited;
  await settled(() => connections[2].ended, 'the close at the launcher\'s end');
  assert.deepEqual([connections[2].bytes, await ending.release()], ['', false]);
});

// How a Node.js process that holds the connection ends, before release().
const LIFELINE_ENDINGS = [
  ['exits', 'process.exit(0)'],
  ['is killed', "process.kill(process.pid, 'SIGKILL')"],
  ['crashes', "setImmediate(() => { throw new Error('crash'); })"],
];

test('a Node.js process that ends during the hold, however it ends, closes its connection unwritten: the system ' +
     'does it for a process that dies', async (t) => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'held-pipe-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const connections = await pipeStandIn(t, folder);
  // The launcher lives as long as its reader, which holds its input open:
  // only the reader's own end can close the connection.
  const launcher = fakeLauncher(t, 'printf "### PID=4800 ###\\n"; read line; exit 1');
  for (const [how, ending] of LIFELINE_ENDINGS) {
    const script = [
      `const { holds, PipeRelease } = require(${JSON.stringify(require.resolve('../launcher/hold.js'))});`,
      `holds.pipePath = (pid) => require('node:path').join(${JSON.stringify(folder)}, \`pipe-\${pid}\`);`,
      'holds.open = (pid) => new PipeRelease(holds.pipePath(pid));',
      `const { launch } = require(${JSON.stringify(require.resolve('../launcher/index.js'))});`,
      `const launched = launch('x', { launcherPath: ${JSON.stringify(launcher)}, stdin: 'pipe', hold: true });`,
      'launched.pid.then(() => process.stdout.write("named\\n"));',
      "process.stdin.once('data', () => {", `  ${ending};`, '});',
    ].join('\n');
    const before = connections.length;
    const reader = spawn(process.execPath, ['-e', script], { stdio: ['pipe', 'pipe', 'ignore'] });
    await new Promise((resolve) => reader.stdout.once('data', resolve));
    await settled(() => connections.length === before + 1, `${how}: the connection`);
    assert.equal(connections[before].ended, false, `${how}: closed before its end`);
    reader.stdin.write('end\n');
    await settled(() => connections[before].ended, `${how}: the close`);
    assert.equal(connections[before].bytes, '', how);
  }
});
