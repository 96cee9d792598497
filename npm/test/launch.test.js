'use strict';
// launch() and commandText() against a real launcher: the native one, or
// launcher.exe under Wine (see target.js), with the test child as the child.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { pathToFileURL } = require('node:url');
const { commandText, LaunchError } = require('../launcher/index.js');
const { batchNames } = require('./batch-names.js');
const { readAll, run, telling, killsByWindowsPid, within, endWhatIsLeft } = require('./launches.js');
const target = require('./target.js');

const { child, windows } = target;
const TIMEOUT = { timeout: 120000 };

test('the PID is the child\'s own, and its output follows, the marker taken off exactly', TIMEOUT, async () => {
  const launched = run([child, 'pid', 'out', 'hello']);
  const order = [];
  launched.pid.then(() => order.push('pid'));
  launched.stdout.once('data', () => order.push('data'));
  const [pid, output, exited] = await Promise.all([launched.pid, readAll(launched.stdout), launched.exited]);
  assert.deepEqual(order, ['pid', 'data']);
  assert.equal(output.toString('latin1'), `pid=${pid}\nhello\n`);
  assert.deepEqual(exited, { started: true, signal: null });
  assert.equal(launched.stdin, null);
  assert.equal(launched.stderr, null);
});

test('stdin and stderr piped: binary input comes back unchanged, errors on their own stream', TIMEOUT, async () => {
  const input = Buffer.concat([Buffer.from(Array.from({ length: 256 }, (_, i) => i)), Buffer.alloc(200000, 'x'),
                               Buffer.from('### PID=1 ###\n\r\n\0end')]);
  const launched = run([child, 'err', 'to stderr', 'echo'], { stdin: 'pipe', stderr: 'pipe' });
  launched.stdin.end(input);
  const [output, errors, exited] = await Promise.all([readAll(launched.stdout), readAll(launched.stderr),
                                                      launched.exited]);
  assert.ok(output.equals(input), `the output differs from the input (${output.length} bytes, not ${input.length})`);
  assert.equal(errors.toString(), 'to stderr\n');
  assert.deepEqual(exited, { started: true, signal: null });
});

test('a reader that drops stdout early does not hold the child up', TIMEOUT, async () => {
  const launched = run([child, 'echo'], { stdin: 'pipe' });
  launched.stdin.end(Buffer.alloc(4 << 20, 'y'));
  for await (const chunk of launched.stdout) {
    assert.ok(chunk.length > 0);
    break; // destroys the stream
  }
  assert.deepEqual(await launched.exited, { started: true, signal: null });

  // Dropped before the marker was read: the PID still comes.
  const dropped = run([child, 'pid', 'echo'], { stdin: 'pipe' });
  dropped.stdout.destroy();
  dropped.stdin.end(Buffer.alloc(4 << 20, 'z'));
  assert.ok(await dropped.pid > 0);
  assert.deepEqual(await dropped.exited, { started: true, signal: null });
});

test('a program that cannot be started: ENOSTART, started false, no output', TIMEOUT, async () => {
  const launched = run([path.join(target.build, 'no-such-program'), 'x']);
  await assert.rejects(launched.pid, (error) => error instanceof LaunchError && error.code === 'ENOSTART');
  assert.deepEqual(await launched.exited, { started: false, signal: null });
  assert.equal((await readAll(launched.stdout)).length, 0);
  assert.equal(launched.kill(), false);
});

test('the options cwd and env reach the child', TIMEOUT, async () => {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher cwd '));
  try {
    const env = { ...(target.options.env || process.env), LAUNCHER_NODE_TEST: 'a value' };
    for (const cwd of [folder, pathToFileURL(folder)]) {
      const launched = run([child, 'cwd', 'env', 'LAUNCHER_NODE_TEST'], { cwd, env });
      const output = (await readAll(launched.stdout)).toString();
      assert.equal(output, `cwd=${target.childPath(fs.realpathSync(folder))}\nLAUNCHER_NODE_TEST=a value\n`);
    }
    const missing = run([child, 'pid'], { cwd: path.join(folder, 'gone') });
    await assert.rejects(missing.pid, (error) => error.code === 'ENOSTART' && error.message.includes('gone'));
    assert.deepEqual(await missing.exited, { started: false, signal: null });
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

test('kill() ends the child by its PID, also when called before the PID is known; false after the end',
     TIMEOUT, async (t) => {
  killsByWindowsPid(t);
  // Before: nothing has run yet, and the marker cannot have been read.
  const early = run([child, 'sleep', '60', 'out', 'not reached']);
  assert.equal(early.kill(), true, 'kill() before the PID is known: sent once it is');
  // A later call before the PID does not take the place of the first.
  const twice = run([child, 'sleep', '60', 'out', 'not reached']);
  assert.deepEqual([twice.kill(), twice.kill(0)], [true, true]);
  const late = run([child, 'sleep', '60', 'out', 'not reached']);
  endWhatIsLeft(t, [early, twice, late]);
  await telling({ early, twice, late }, async () => {
    await within(late.pid, 20000, 'the PID');
    assert.equal(late.kill(), true);
    // A child not ended sleeps for 60 seconds: 20 tell the difference.
    for (const [what, launched] of [['early', early], ['SIGTERM, then 0', twice], ['late', late]]) {
      assert.deepEqual(await within(launched.exited, 20000, `${what}: the end`), { started: true, signal: null });
      assert.equal((await readAll(launched.stdout)).length, 0);
      assert.equal(launched.kill(), false, 'kill() after the launcher ended');
    }
  });
});

test('an AbortSignal ends the child, also when it was aborted before the launch', TIMEOUT, async (t) => {
  killsByWindowsPid(t);
  const controller = new AbortController();
  const running = run([child, 'sleep', '60', 'out', 'not reached'], { signal: controller.signal });
  endWhatIsLeft(t, [running]);
  await within(running.pid, 20000, 'the PID');
  const early = run([child, 'sleep', '60', 'out', 'not reached'], { signal: AbortSignal.abort() });
  endWhatIsLeft(t, [early]);
  await telling({ running, early }, async () => {
    controller.abort();
    for (const [what, launched] of [['running', running], ['aborted before', early]]) {
      assert.deepEqual(await within(launched.exited, 20000, `${what}: the end`), { started: true, signal: null });
      assert.equal((await readAll(launched.stdout)).length, 0);
    }
  });
});

test('Ctrl+C to the caller\'s process group after the PID: the child was started, the launcher killed by SIGINT',
     { ...TIMEOUT, skip: windows && 'Linux process groups' }, async (t) => {
  // A caller of its own, leading its own group, that outlives the SIGINT.
  const script = [
    "process.on('SIGINT', () => {});",
    `const { launch } = require(${JSON.stringify(require.resolve('../launcher/index.js'))});`,
    `const launched = launch(${JSON.stringify([child, 'sleep', '60', 'out', 'not reached'])},` +
      ` ${JSON.stringify(target.options)});`,
    "launched.pid.then((pid) => console.log(JSON.stringify({ pid })));",
    "launched.exited.then((exited) => console.log(JSON.stringify({ exited, kill: launched.kill() })));",
  ].join('\n');
  const caller = spawn(process.execPath, ['-e', script], { detached: true, stdio: ['ignore', 'pipe', 'inherit'] });
  let callerEnded = false;
  const closed = new Promise((resolve) => caller.on('close', resolve));
  caller.on('exit', () => { callerEnded = true; });
  // A row that fails leaves nothing: the whole group, the child too, is ended.
  t.after(() => {
    if (!callerEnded) process.kill(-caller.pid, 'SIGKILL');
  });
  const lines = [];
  caller.stdout.setEncoding('utf8');
  caller.stdout.on('data', (text) => {
    // The PID is out: the launcher has named the child. Whether or not it has
    // let the child go yet, SIGINT ends both, and the launcher is killed by it.
    if (lines.length === 0) process.kill(-caller.pid, 'SIGINT');
    lines.push(...text.split('\n').filter(Boolean));
  });
  // A child that SIGINT did not end sleeps for 60 seconds.
  await within(closed, 20000, 'the caller\'s end');
  assert.ok(lines.length === 2 && JSON.parse(lines[0]).pid > 0, lines.join('\n'));
  assert.deepEqual(JSON.parse(lines[1]), { exited: { started: true, signal: 'SIGINT' }, kill: false });
});

test('the longest command text Linux takes reaches the child; one byte more is E2BIG, and nothing runs',
     { ...TIMEOUT, skip: windows && 'Windows takes far less: see the api tests' }, async () => {
  const prefix = `${child} args `;
  const longest = 'x'.repeat(131070 - Buffer.byteLength(prefix));
  const output = (await readAll(run(prefix + longest).stdout)).toString();
  assert.equal(output, `arg=[args]\narg=[${longest}]\n`);
  assert.throws(() => run(prefix + longest + 'x'), (error) => error instanceof LaunchError && error.code === 'E2BIG');
});

// Argument lists that must reach the child exactly, through commandText and
// the launcher's splitting (and, under Wine, the child's own start-up code).
const ROUND_TRIP = [
  ['plain words', ['a', 'b', 'c']],
  ['empty arguments', ['', 'x', '', '']],
  ['spaces and tabs', ['a b', ' leading', 'trailing ', '  ', '\t', 'tab\there']],
  ['quotes', ['"', '""', 'a"b', '"quoted"', 'say "hi" twice "']],
  ['backslashes', ['\\', '\\\\', 'a\\b', 'C:\\Program Files\\', '\\\\server\\share\\', 'end\\\\']],
  ['backslashes before quotes', ['\\"', '\\\\"', 'a\\"b c', 'a\\\\"b', '\\\\\\"\\"', 'x \\\\\\']],
  ['shell and cmd.exe characters, no shell between', ['%PATH%', '^', '&', 'a|b', '<in', '>out', '!x!', '$HOME',
                                                     '*', '`id`', "'q'", '(x)', ';', ',', '=']],
  ['line breaks and other controls', ['new\nline', 'cr\rlf\r\n', 'vt\vff\f', '\x01\x1b']],
  ['look like options or announce mode', ['-', '--', '/?', ':colon', '::']],
  ['a long argument', ['a b\\"'.repeat(2000)]],
  ['any Unicode', ['café', 'Ωμέγα', '日本語 テキスト', 'emoji 😀 "q"', '\uff02fullwidth\uff02', '\u00a0nbsp']],
];

function hasOnlyAscii(words) {
  return words.every((word) => /^[\x00-\x7f]*$/.test(word));
}

for (const [name, words] of ROUND_TRIP) {
  test(`commandText round trip: ${name}`, TIMEOUT, async () => {
    // The test child's start-up under Wine decodes its arguments in the ANSI
    // code page; beyond ASCII it shows the wide command line instead.
    const wide = windows && !hasOnlyAscii(words);
    const command = [child, wide ? 'wcmdline' : 'args', ...words];
    const output = (await readAll(run(command).stdout)).toString();
    const expected = wide ? `cmdline=${commandText(command)}\n`
                          : ['args', ...words].map((word) => `arg=[${word}]\n`).join('');
    assert.equal(output, expected);
  });
}

// Argument lists that must reach a batch program exactly, as cmd.exe hands
// them to it (%~1 to %~9); under Wine through its cmd.exe. On Linux the same
// text reaches a shell script named .bat through the launcher's splitting.
const BATCH_ROUND_TRIP = [
  ['cmd.exe\'s delimiters', ['prod,--force', 'a;b', 'k=v', 'tab\there', 'v\vf\f', 'x,y;z=w']],
  ['empty words and spaces', ['', 'x', '', 'a b', '  ']],
  ['backslashes, never doubled', ['C:\\dir\\', 'C:\\My Files\\a.txt', '\\\\server\\share x\\y', 'a\\\\b c']],
  ['parentheses and other plain characters', ['(x)', 'a)b', '*', '?', '/flag', '-', '@', '~1']],
];

function batchProgram(t) {
  const folder = fs.mkdtempSync(path.join(target.build, 'node batch, folder;a=b '));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  const file = path.join(folder, 'print args.bat');
  const slots = [1, 2, 3, 4, 5, 6, 7, 8, 9];
  fs.writeFileSync(file, windows
    ? ['@echo off', ...slots.map((n) => `echo ${n}=[%~${n}]`), ''].join('\r\n')
    : ['#!/bin/sh', ...slots.map((n) => `printf '%s=[%s]\\n' ${n} "\${${n}}"`), ''].join('\n'), { mode: 0o755 });
  return target.childPath(file);
}

for (const [name, words] of BATCH_ROUND_TRIP) {
  test(`commandText round trip to a batch program: ${name}`, TIMEOUT, async (t) => {
    const launched = run([batchProgram(t), ...words]);
    const output = (await readAll(launched.stdout)).toString().replace(/\r\n/g, '\n');
    const slots = [1, 2, 3, 4, 5, 6, 7, 8, 9];
    assert.equal(output, slots.map((n) => `${n}=[${words[n - 1] === undefined ? '' : words[n - 1]}]\n`).join(''));
  });
}

test('commandText round trip: a program path with spaces', TIMEOUT, async () => {
  const folder = fs.mkdtempSync(path.join(target.build, 'node test folder '));
  try {
    const copy = path.join(folder, path.basename(target.childFile).replace('testchild', 'test child'));
    fs.copyFileSync(target.childFile, copy);
    fs.chmodSync(copy, 0o755);
    const output = (await readAll(run([target.childPath(copy), 'args', 'x y']).stdout)).toString();
    assert.equal(output, 'arg=[args]\narg=[x y]\n');
  } finally {
    fs.rmSync(folder, { recursive: true, force: true });
  }
});

// Each name of the table as launcher.exe hands it to the system, followed by
// words that cmd.exe alone would act on: the line INJECTED shows that cmd.exe
// read the command text. What Wine does must be what the table says, and
// every name it runs through cmd.exe must be one that commandText refuses.
test('batch program names: what Wine runs through cmd.exe, each refused by commandText',
     { ...TIMEOUT, skip: !windows && 'cmd.exe is Windows\'' }, async (t) => {
  const folder = fs.mkdtempSync(path.join(target.build, 'batch-names-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  for (const name of ['t.bat', 't.cmd', 't.batch']) fs.writeFileSync(path.join(folder, name), '@echo off\r\necho RAN\r\n');
  fs.mkdirSync(path.join(folder, 'tools.cmd'));
  for (const copy of ['tc.exe', path.join('tools.cmd', 'tc.exe')]) fs.copyFileSync(target.childFile, path.join(folder, copy));
  const seen = [];
  for (const [name, batch, expected] of batchNames(target.childPath(folder))) {
    const program = name.includes(' ') ? `"${name}"` : name;
    const launched = run(`${program} x&echo.INJECTED`, { cwd: folder });
    const [pid, output] = await Promise.all([launched.pid.then(() => 'named', (error) => error.code),
                                             readAll(launched.stdout), launched.exited]);
    const ran = /^INJECTED\r?$/m.test(output.toString()) ? 'cmd.exe' : pid === 'named' ? 'program' : 'nothing';
    const refused = (() => {
      try { commandText([name, 'x']); commandText([name, 'x&y']); return false; } catch { return true; }
    })();
    if (ran !== expected || (ran === 'cmd.exe' && !refused) || refused !== batch) {
      seen.push(`${JSON.stringify(name)}: Wine ran ${ran} (the table says ${expected}, pid ${pid}, output ` +
                `${JSON.stringify(output.toString().slice(0, 200))}); commandText ${refused ? 'refuses' : 'quotes'} it`);
    }
  }
  assert.deepEqual(seen, []);
});
