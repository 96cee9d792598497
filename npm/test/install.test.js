'use strict';
// The packed tarballs as a user gets them. On Linux: installed into an empty
// folder with no network, then a short script there launches the test child
// and prints its PID, another launches it held and releases it, and the bin
// entry runs. The Windows package cannot be installed on Linux as a
// dependency; its tarball is checked for what it holds and its fields, and its
// launcher.exe and launcher-held.exe run under Wine.
//   LAUNCHER_TEST_VERSION  project()'s version, which every package must carry
const assert = require('node:assert/strict');
const { execFileSync, spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const target = require('./target.js');

const version = process.env.LAUNCHER_TEST_VERSION;
// The Linux package for the processor this runs on (linux-arm64 in the arm64
// guest), whose launcher is the build under test.
const linuxPackage = `linux-${process.arch}`;
const TIMEOUT = { timeout: 180000 };

function tarball(name) {
  const file = path.join(target.build, `pid-launcher-${name}-${version}.tgz`);
  assert.ok(fs.existsSync(file), `${file} is missing: build the npm_packages target`);
  return file;
}

function scratch(t) {
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'launcher-npm-'));
  t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
  return folder;
}

// npm with no way to the network: offline, an empty cache of its own, and a
// registry address where nothing listens.
function npmOffline(folder, args) {
  return spawnSync('npm', ['--offline', '--no-audit', '--no-fund', '--cache', path.join(folder, '.npm-cache'),
                           '--registry', 'http://127.0.0.1:9/', '--userconfig', path.join(folder, '.npmrc'), ...args],
                   { cwd: folder, encoding: 'utf8', env: { ...process.env, npm_config_offline: 'true' } });
}

function unpack(file, folder) {
  execFileSync('tar', ['-xzf', file, '-C', folder]);
  return path.join(folder, 'package');
}

// `binaries`: the launcher and launcher-held, as built, by their names in the package.
function checkPlatformTarball(t, name, binaries, os_, cpu) {
  const folder = unpack(tarball(name), scratch(t));
  assert.deepEqual(fs.readdirSync(folder).sort(), [...binaries, 'LICENSE', 'package.json'].sort());
  const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
  assert.equal(manifest.name, `@pid-launcher/${name}`);
  assert.equal(manifest.version, version);
  assert.deepEqual([manifest.os, manifest.cpu], [[os_], [cpu]]);
  assert.equal(manifest.license, 'MIT');
  for (const binary of binaries) {
    const built = fs.readFileSync(path.join(target.build, binary));
    assert.ok(fs.readFileSync(path.join(folder, binary)).equals(built), `${binary} is not the one built`);
    assert.ok(fs.statSync(path.join(folder, binary)).mode & 0o111, `${binary} is not executable`);
  }
  assert.ok(fs.readFileSync(path.join(folder, 'LICENSE')).equals(fs.readFileSync(path.join(__dirname, '..', '..', 'LICENSE'))));
}

if (!target.windows) {
  test('the API tarball: the code, the types, the bin entry, LICENSE, and its platform packages', TIMEOUT, (t) => {
    const folder = unpack(tarball('launcher'), scratch(t));
    const files = execFileSync('find', ['.', '-type', 'f'], { cwd: folder, encoding: 'utf8' }).split('\n').filter(Boolean);
    assert.deepEqual(files.sort(), ['./LICENSE', './README.md', './bin/launcher.js', './command-text.js', './hold.js',
                                    './index.d.ts', './index.js', './launch-error.js', './marker.js', './package.json']);
    const manifest = JSON.parse(fs.readFileSync(path.join(folder, 'package.json'), 'utf8'));
    assert.equal(manifest.version, version);
    assert.deepEqual(manifest.optionalDependencies,
                     { '@pid-launcher/linux-arm64': version, '@pid-launcher/linux-x64': version,
                       '@pid-launcher/win32-x64': version });
    assert.equal(manifest.dependencies, undefined);
  });

  test(`the ${linuxPackage} tarball holds the launcher and launcher-held just built`, TIMEOUT, (t) => {
    checkPlatformTarball(t, linuxPackage, ['launcher', 'launcher-held'], 'linux', process.arch);
  });

  test('installed from the tarballs with no network, a script launches the child and prints its PID, and one ' +
       'launched held is released', TIMEOUT, (t) => {
    const folder = scratch(t);
    const install = npmOffline(folder, ['install', tarball('launcher'), tarball(linuxPackage)]);
    assert.equal(install.status, 0, install.stdout + install.stderr);
    // The other platforms' packages were passed over, not fetched.
    assert.deepEqual(fs.readdirSync(path.join(folder, 'node_modules', '@pid-launcher')).sort(), ['launcher', linuxPackage]);

    fs.writeFileSync(path.join(folder, 'show-pid.js'), [
      "const { launch } = require('@pid-launcher/launcher');",
      "const child = launch([process.argv[2], 'pid', 'out', 'ran']);",
      "child.pid.then((pid) => console.log(`PID ${pid}`));",
      "child.stdout.pipe(process.stdout);",
      '',
    ].join('\n'));
    const shown = spawnSync(process.execPath, ['show-pid.js', target.childFile], { cwd: folder, encoding: 'utf8' });
    assert.equal(shown.status, 0, shown.stderr);
    const lines = shown.stdout.split('\n');
    const pid = /^PID (\d+)$/.exec(lines.find((line) => line.startsWith('PID ')) || '');
    assert.ok(pid, `no PID line in ${JSON.stringify(shown.stdout)}`);
    assert.deepEqual(lines.filter((line) => !line.startsWith('PID ')), [`pid=${pid[1]}`, 'ran', '']);

    // Held, through the package's launcher-held: nothing of the program's
    // until release(), whose answer comes first.
    fs.writeFileSync(path.join(folder, 'release.js'), [
      "const { launch, launcherPath } = require('@pid-launcher/launcher');",
      "const child = launch([process.argv[2], 'pid', 'out', 'ran'], { hold: true });",
      "child.pid.then(async (pid) => console.log(`PID ${pid} released ${await child.release()}`));",
      "child.stdout.pipe(process.stdout);",
      "process.on('exit', () => console.log(require('node:path').basename(launcherPath({ hold: true }))));",
      '',
    ].join('\n'));
    const released = spawnSync(process.execPath, ['release.js', target.childFile], { cwd: folder, encoding: 'utf8' });
    assert.equal(released.status, 0, released.stderr);
    const heldPid = /^PID (\d+) released true\n/.exec(released.stdout);
    assert.ok(heldPid, JSON.stringify(released.stdout));
    assert.equal(released.stdout, `PID ${heldPid[1]} released true\npid=${heldPid[1]}\nran\nlauncher-held\n`);

    // The bin entry, through npx: the launcher's own output and status.
    const bin = npmOffline(folder, ['exec', '--', '@pid-launcher/launcher', `:${target.childFile} pid`]);
    assert.equal(bin.status, 1, bin.stderr);
    const marker = /^### PID=(\d+) ###\npid=(\d+)\n$/.exec(bin.stdout);
    assert.ok(marker && marker[1] === marker[2], JSON.stringify(bin.stdout));
    const failed = spawnSync(path.join(folder, 'node_modules', '.bin', 'launcher'), [':/no/such/program'],
                             { cwd: folder, encoding: 'utf8' });
    // Under qemu-user (LAUNCHER_TEST_USER_EMULATED, scripts/arm64-user) the
    // child is held, not traced: its failed exec is known only after the
    // marker, and the start still ends with 0.
    const heldMarker = process.env.LAUNCHER_TEST_USER_EMULATED === '1' && /^### PID=[1-9][0-9]* ###\n$/.test(failed.stdout);
    assert.deepEqual([failed.status, heldMarker ? '' : failed.stdout, failed.stderr], [0, '', '']);
  });

  test('the bin entry, its launcher killed by SIGUSR1 once the child is named: status 138, no inspector', TIMEOUT,
       async (t) => {
    const folder = scratch(t);
    const install = npmOffline(folder, ['install', tarball('launcher'), tarball(linuxPackage)]);
    assert.equal(install.status, 0, install.stdout + install.stderr);
    const bin = spawn(path.join(folder, 'node_modules', '.bin', 'launcher'), [`:${target.childFile} sleep 60`],
                      { cwd: folder, stdio: ['ignore', 'pipe', 'pipe'] });
    let stderr = '';
    bin.stderr.setEncoding('utf8');
    bin.stderr.on('data', (text) => { stderr += text; });
    // 'exit', not 'close': the child, sleeping on, holds the pipes open.
    const closed = new Promise((resolve) => bin.on('exit', (code, signal) => resolve({ code, signal })));
    let childPid = null;
    // However it ends, nothing is left: the child sleeps on once its launcher
    // is gone. Its PID is signalled only while it still names the test child.
    t.after(() => {
      bin.kill('SIGKILL');
      if (childPid === null) return;
      try {
        if (fs.readFileSync(`/proc/${childPid}/comm`, 'utf8') === 'testchild\n') process.kill(childPid, 'SIGKILL');
      } catch { /* gone */ }
    });
    let markerTimer;
    const marker = await Promise.race([
      new Promise((resolve) => {
        let text = '';
        bin.stdout.setEncoding('utf8');
        bin.stdout.on('data', (chunk) => {
          text += chunk;
          if (text.includes('\n')) resolve(text);
        });
      }),
      closed.then(() => null),
      new Promise((resolve) => { markerTimer = setTimeout(resolve, 20000, null); }),
    ]);
    clearTimeout(markerTimer);
    const named = /^### PID=(\d+) ###\n/.exec(marker || '');
    assert.ok(named, `no marker within 20 seconds: ${JSON.stringify(marker)}, stderr ${JSON.stringify(stderr)}`);
    childPid = Number(named[1]);
    // The launcher is the bin's one child, alive until it is killed here.
    const launchers = fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((entry) => {
      try {
        return Number(/^\d+ \(.*\) \S (\d+)/s.exec(fs.readFileSync(`/proc/${entry}/stat`, 'utf8'))[1]) === bin.pid;
      } catch {
        return false; // gone meanwhile
      }
    });
    assert.equal(launchers.length, 1, `the bin's children: ${launchers.join(', ')}`);
    process.kill(Number(launchers[0]), 'SIGUSR1');
    const timer = setTimeout(() => bin.kill('SIGKILL'), 20000);
    const ended = await closed;
    clearTimeout(timer);
    assert.deepEqual(ended, { code: 138, signal: null }, `stderr ${JSON.stringify(stderr)}`);
    assert.equal(stderr, '');
  });
} else {
  test('the win32-x64 tarball holds launcher.exe and launcher-held.exe just built, for Windows on x64 only', TIMEOUT, (t) => {
    checkPlatformTarball(t, 'win32-x64', ['launcher.exe', 'launcher-held.exe'], 'win32', 'x64');
    const folder = scratch(t);
    const refused = npmOffline(folder, ['install', tarball('win32-x64')]);
    assert.notEqual(refused.status, 0);
    assert.match(refused.stderr, /EBADPLATFORM/);
  });

  test('the win32-x64 package, installed by force, runs under Wine; its launcher-held.exe holds until its pipe ' +
       'is written to', TIMEOUT, async (t) => {
    const folder = scratch(t);
    const install = npmOffline(folder, ['install', '--force', tarball('win32-x64')]);
    assert.equal(install.status, 0, install.stdout + install.stderr);
    const installed = path.join(folder, 'node_modules', '@pid-launcher', 'win32-x64');
    const run = spawnSync('wine', [path.join(installed, 'launcher.exe'), `:${target.childPath(target.childFile)} pid`],
                          { encoding: 'utf8', env: target.options.env });
    assert.equal(run.status, 1, run.stderr);
    const marker = /^### PID=(\d+) ###\npid=(\d+)\n$/.exec(run.stdout);
    assert.ok(marker && marker[1] === marker[2], JSON.stringify(run.stdout));

    // Released by cmd.exe writing a line to the pipe, as any client may.
    const ran = path.join(folder, 'ran');
    const held = spawn('wine', [path.join(installed, 'launcher-held.exe'),
                                `:${target.childPath(target.childFile)} touch ${target.childPath(ran)} pid`],
                       { env: target.options.env, stdio: ['ignore', 'pipe', 'inherit'] });
    const ended = new Promise((resolve) => held.on('exit', (code) => resolve(code)));
    t.after(() => held.kill('SIGKILL'));
    let output = '';
    held.stdout.setEncoding('latin1');
    held.stdout.on('data', (text) => { output += text; });
    const named = new Promise((resolve) => held.stdout.on('data', () => {
      const found = /^### PID=(\d+) ###\n/.exec(output);
      if (found) resolve(found[1]);
    }));
    const pid = await Promise.race([named, ended.then(() => null)]);
    assert.ok(pid, `no marker: ${JSON.stringify(output)}`);
    assert.equal(fs.existsSync(ran), false, 'the program ran before its release');
    const released = spawnSync('wine', ['cmd', '/c', `echo.>\\\\.\\pipe\\launcher-held-${pid}`],
                               { encoding: 'utf8', env: target.options.env });
    assert.equal(released.status, 0, released.stdout + released.stderr);
    assert.equal(await ended, 1);
    assert.equal(output, `### PID=${pid} ###\npid=${pid}\n`);
    assert.ok(fs.existsSync(ran));
  });
}
