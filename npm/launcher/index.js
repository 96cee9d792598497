'use strict';
// Runs a command through the launcher in announce mode: the child's PID is
// known before the child runs, and its output follows with the marker taken off.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fileURLToPath } = require('node:url');
const { checkWords, commandText, lengthError } = require('./command-text.js');
const { holds } = require('./hold.js');
const { LaunchError } = require('./launch-error.js');
const { ChildOutput } = require('./marker.js');

// The platform packages, by `${process.platform}-${process.arch}`, each with
// the launcher and its sibling that holds the program after the marker.
const PLATFORM_PACKAGES = {
  'linux-x64': { name: '@pid-launcher/linux-x64', binary: 'launcher', held: 'launcher-held' },
  'linux-arm64': { name: '@pid-launcher/linux-arm64', binary: 'launcher', held: 'launcher-held' },
  'win32-x64': { name: '@pid-launcher/win32-x64', binary: 'launcher.exe', held: 'launcher-held.exe' },
};

function launcherPath(options) {
  if (options !== undefined && (options === null || typeof options !== 'object')) {
    throw new TypeError('the options of launcherPath() must be an object');
  }
  const hold = checkHold(options === undefined ? undefined : options.hold, 'options.hold');
  const { platform, arch } = process;
  const found = PLATFORM_PACKAGES[`${platform}-${arch}`];
  if (!found) {
    throw new LaunchError('ENOPLATFORM', `no launcher package for platform ${platform} and architecture ${arch}; ` +
      `there are packages for ${Object.keys(PLATFORM_PACKAGES).join(' and ')}`);
  }
  let manifest;
  try {
    manifest = require.resolve(`${found.name}/package.json`);
  } catch (error) {
    throw new LaunchError('ENOPLATFORM', `${found.name}, the launcher for platform ${platform} and architecture ` +
      `${arch}, is not installed: install its tarball beside this one, in the same npm install ` +
      `(pid-launcher-${found.name.split('/')[1]}-*.tgz, as the build makes it), or, from a registry, install ` +
      '@pid-launcher/launcher without omitting optional dependencies', { cause: error });
  }
  return path.join(path.dirname(manifest), hold ? found.held : found.binary);
}

function checkHold(hold, name) {
  if (hold !== undefined && typeof hold !== 'boolean') throw new TypeError(`${name} must be true or false`);
  return hold === true;
}

function folderName(cwd) {
  return cwd instanceof URL ? fileURLToPath(cwd) : String(cwd);
}

// Why the folder `cwd` cannot be a current directory, or null when it can.
function folderProblem(cwd) {
  try {
    const folder = folderName(cwd);
    if (!fs.statSync(folder).isDirectory()) return 'is not a folder';
    fs.accessSync(folder, fs.constants.X_OK);
    return null;
  } catch (error) {
    return error.code === 'ENOENT' ? 'does not exist' : `cannot be entered (${error.code || error.message})`;
  }
}

// Linux numbers its signals 1 to 64: past Node's names, the real-time ones,
// which process.kill sends by number.
const LINUX_LAST_SIGNAL = 64;

function isSignalNumber(number) {
  if (!Number.isInteger(number)) return false;
  if (number === 0) return true; // no signal: the check that the process is there
  if (process.platform === 'linux' && number >= 1 && number <= LINUX_LAST_SIGNAL) return true;
  return Object.values(os.constants.signals).includes(number);
}

// Whatever the moment, before the PID is known or after, an unknown signal is
// the same TypeError, and nothing is sent or kept to send.
function checkSignal(signal) {
  if (typeof signal === 'number' ? isSignalNumber(signal)
    : typeof signal === 'string' && Object.prototype.hasOwnProperty.call(os.constants.signals, signal)) return;
  throw new TypeError(`unknown signal: ${typeof signal === 'string' ? JSON.stringify(signal) : String(signal)}`);
}

const STDIO_CHOICES = ['inherit', 'pipe', 'ignore'];

// A promise and the one function that settles it. A caller may await only
// one of `pid` and `exited`: neither is ever reported as unhandled.
function settleable() {
  let settle;
  const promise = new Promise((resolve, reject) => {
    settle = (error, value) => (error ? reject(error) : resolve(value));
  });
  promise.catch(() => {});
  return { promise, settle };
}

// What a signal sent to a held program does to it: 'held', nothing yet;
// 'released'; 'ended', before it ran. On Windows every kill ends the program.
// On Linux, where it sits stopped and has run nothing that could have changed
// how it takes a signal, one that ends a process by default ends it (see
// SignalRelease.ending), SIGCONT lets it go, and one that stops a process or
// is ignored by default stays pending, the program still held.
const KEEP_HELD = ['SIGSTOP', 'SIGTSTP', 'SIGTTIN', 'SIGTTOU', 'SIGCHLD', 'SIGURG', 'SIGWINCH'];

function holdAfterSignal(signal) {
  if (signal === 0) return 'held';
  if (process.platform === 'win32') return 'ended';
  const name = typeof signal === 'string' ? signal
    : Object.keys(os.constants.signals).find((known) => os.constants.signals[known] === signal);
  if (name === 'SIGCONT') return 'released';
  return KEEP_HELD.includes(name) ? 'held' : 'ended';
}

// Sends `signal` to the child named `pid`: false when it is gone. Windows has
// no signals: Node ends the process there.
function signalChild(pid, signal) {
  if (pid <= 0) return false;
  try {
    process.kill(pid, process.platform === 'win32' && signal !== 0 ? 'SIGTERM' : signal);
    return true;
  } catch (error) {
    if (error.code === 'ESRCH') return false;
    throw error;
  }
}

// One launch. It learns two things, each once and in either order: the front
// of the launcher's output (a PID, or no marker, as ChildOutput reads it) and
// the launcher's end ('exit', or 'error' when it never ran). `pid` settles
// from the front, or, without a marker, from the end; `exited` once both are
// known; the output opens a tick after `pid`. What kill() reaches is
// #target: the signals (and a release) waiting for the PID, then the PID,
// then nothing once no launcher is left to vouch for it; only the settling of
// `pid` and the launcher's end move it on. A held launch also has #hold:
// 'waiting' for the PID, 'held' from it on, with what releases the program,
// and 'over' once it was released, ended, or its launcher is gone.
class Launch {
  #binary;
  #text;
  #cwd;
  #front = null; // { pid } or { pid: undefined, reason, ended }
  #exit = null; // { code, signal }
  #target = { pending: [] }; // each { signal } or { release }, in the order of the calls
  #unsent = []; // what was waiting for the PID when the launcher ended first
  #hold = null; // { state, releaser, asked }, when the launch holds
  #pidSettled = false;
  #settlePidPromise;
  #settleExited;
  #stopFollowingAbort = () => {};

  constructor(binary, text, { cwd, env, stdin, stderr, signal, hold }) {
    this.#binary = binary;
    if (hold) this.#hold = { state: 'waiting', releaser: null, asked: false };
    this.#text = text;
    this.#cwd = cwd;
    const pid = settleable();
    const exited = settleable();
    this.pid = pid.promise;
    this.exited = exited.promise;
    this.#settlePidPromise = pid.settle;
    this.#settleExited = exited.settle;
    this.stdout = new ChildOutput((found, reason, ended) => this.#frontRead(found, reason, ended));

    const child = this.#spawn({ cwd, env, stdio: [stdin, 'pipe', stderr], windowsHide: true });
    this.stdin = child ? child.stdin : null;
    this.stderr = child ? child.stderr : null;
    if (!child) return;
    this.stdout.attach(child.stdout);
    this.#followAbort(signal);
    child.on('error', (error) => this.#cannotRun(error));
    child.on('exit', (code, exitSignal) => {
      this.#launcherGone();
      this.#exit = { code, signal: exitSignal };
      this.#tell();
    });
  }

  kill(signal = 'SIGTERM') {
    checkSignal(signal);
    const target = this.#target;
    if (target === null) return false;
    if (target.pending) {
      // Sent, in the order of the calls, as soon as the marker names the child.
      target.pending.push({ signal });
      return true;
    }
    return this.#signalNamed(target.pid, signal);
  }

  // Only the first call releases; before the PID it waits for it, and takes
  // its place among the kill() calls made meanwhile.
  release() {
    const hold = this.#hold;
    if (hold === null || hold.asked) return Promise.resolve(false);
    hold.asked = true;
    const target = this.#target;
    if (target !== null && target.pending) {
      return new Promise((resolve) => target.pending.push({ release: resolve }));
    }
    return this.#releaseHeld();
  }

  #signalNamed(pid, signal) {
    const sent = signalChild(pid, signal);
    const hold = this.#hold;
    if (hold === null || hold.state !== 'held') return sent;
    const after = holdAfterSignal(signal);
    if (after === 'held') return sent;
    hold.state = 'over';
    // SIGKILL needs no help, and the PID may be free again the moment after it.
    if (after === 'ended' && sent && signal !== 'SIGKILL' && signal !== os.constants.signals.SIGKILL) {
      hold.releaser.ending();
    }
    return sent;
  }

  #releaseHeld() {
    const hold = this.#hold;
    if (hold.state !== 'held') return Promise.resolve(false);
    hold.state = 'over';
    return hold.releaser.release();
  }

  // The launcher, running; or null when it could not be, which is told a
  // tick later, as spawn() tells its own failures.
  #spawn(options) {
    try {
      return spawn(this.#binary, [':' + this.#text], options);
    } catch (error) {
      if (error.code === 'E2BIG' || (error.code === 'ENAMETOOLONG' && process.platform === 'win32')) {
        throw new LaunchError('E2BIG', `the command text and the environment are too long for this system to ` +
          `start the launcher with them (${Buffer.byteLength(this.#text)} bytes of command text)`, { cause: error });
      }
      if (!error.syscall) throw error; // a wrong argument, not a failed start
      process.nextTick(() => this.#cannotRun(error));
      return null;
    }
  }

  #followAbort(signal) {
    if (!signal) return;
    if (signal.aborted) {
      this.kill();
      return;
    }
    const onAbort = () => {
      try { this.kill(); } catch { /* nothing to tell: as a kill() that found the child gone */ }
    };
    signal.addEventListener('abort', onAbort, { once: true });
    this.#stopFollowingAbort = () => signal.removeEventListener('abort', onAbort);
  }

  // No launcher is left: its PID may name another process from now on, and
  // nothing is held (the launcher let the program go, or it ended with it).
  #launcherGone() {
    const target = this.#target;
    this.#target = null;
    // A release() waiting for the PID settles, false, only once `pid` has.
    if (target !== null && target.pending) this.#unsent = target.pending;
    const hold = this.#hold;
    if (hold !== null) {
      hold.state = 'over';
      if (hold.releaser !== null) hold.releaser.drop();
    }
    this.#stopFollowingAbort();
  }

  #frontRead(pid, reason, ended) {
    this.#front = pid !== null ? { pid } : { pid: undefined, reason, ended };
    if (pid !== null) {
      this.#settlePid(null, pid);
    } else if (!ended) {
      this.#settlePid(new LaunchError('ENOLAUNCHER', `${this.#binary} is not the launcher: ${reason}`));
    }
    this.#tell();
  }

  // The output reaches the caller only after every callback that `pid`
  // settling set off: the nextTick queue runs after the microtasks drain.
  #settlePid(error, pid) {
    if (this.#pidSettled) return;
    this.#pidSettled = true;
    const waiting = this.#target;
    this.#target = error || waiting === null ? null : { pid };
    const hold = this.#hold;
    if (hold !== null && this.#target !== null) {
      // Held from the marker on: on Windows the connection that releases
      // the program is opened now, and kept until release().
      hold.state = 'held';
      hold.releaser = holds.open(pid);
    } else if (hold !== null) {
      hold.state = 'over';
    }
    const releases = [];
    for (const { signal, release } of waiting === null ? this.#unsent : waiting.pending) {
      if (release) {
        releases.push([release, this.#target !== null ? this.#releaseHeld() : false]);
      } else if (this.#target !== null) {
        try { this.#signalNamed(pid, signal); } catch { /* as a kill() that found the child gone */ }
      }
    }
    this.#unsent = [];
    this.#settlePidPromise(error, pid);
    // A release() made before the PID settles after `pid` does.
    for (const [settle, result] of releases) settle(result);
    queueMicrotask(() => process.nextTick(() => this.stdout.open()));
  }

  // Once both the front and the launcher's end are known: what they tell.
  #tell() {
    const front = this.#front;
    const exit = this.#exit;
    if (front === null || exit === null) return;
    if (front.pid === undefined) {
      const failure = this.#whyNoPid(front, exit);
      if (failure) this.#settlePid(failure);
    }
    // A marker means the child was let go (the launcher lets it run from
    // then on, even when it is killed itself); status 0 after one is a
    // program that failed to exec after being held.
    this.#settleExited(null, { started: front.pid !== undefined && exit.code !== 0, signal: exit.signal });
  }

  // The launcher ended without a marker: why, or null when what its output
  // was has told it already.
  #whyNoPid(front, exit) {
    const text = JSON.stringify(this.#text);
    if (exit.code === 0) return new LaunchError('ENOSTART', `the launcher could not start ${text}`);
    if (!front.ended) return null;
    if (exit.signal) {
      // Before its marker: the child went with it, and never ran.
      return new LaunchError('EKILLED', `the launcher was killed by ${exit.signal} before it named the child, ` +
                             `which then ended with it without running ${text}`);
    }
    return new LaunchError('ENOLAUNCHER', `the launcher ${this.#binary} ended with status ${exit.code}, and ` +
                           front.reason);
  }

  #cannotRun(error) {
    this.#launcherGone();
    const cwd = this.#cwd;
    const problem = cwd === undefined ? null : folderProblem(cwd);
    if (problem !== null) {
      this.#settlePid(new LaunchError('ENOSTART', `nothing was started: the folder ${folderName(cwd)}, given as ` +
                                      `cwd, ${problem}`, { cause: error }));
      this.#settleExited(null, { started: false, signal: null });
    } else {
      const where = cwd === undefined ? '' : ` in ${folderName(cwd)}`;
      const failure = new LaunchError('ENOLAUNCHER', `cannot run the launcher ${this.#binary}${where}: ` +
                                      error.message, { cause: error });
      this.#settlePid(failure);
      this.#settleExited(failure);
    }
    this.stdout.sourceEnded(null);
  }
}

// The command text of `command`, checked against the platform's limit before
// any quoting and again after, and the launch options, checked.
function launch(command, options = {}) {
  if (typeof command !== 'string' && !Array.isArray(command)) {
    throw new TypeError('the command must be an array of strings or a command text string');
  }
  const { cwd, env, stdin = 'inherit', stderr = 'inherit', signal } = options;
  const hold = checkHold(options.hold, 'options.hold');
  for (const [name, value] of [['stdin', stdin], ['stderr', stderr]]) {
    if (!STDIO_CHOICES.includes(value)) throw new TypeError(`options.${name} must be 'inherit', 'pipe' or 'ignore'`);
  }
  if (signal !== undefined && (signal === null || typeof signal.addEventListener !== 'function')) {
    throw new TypeError('options.signal must be an AbortSignal');
  }
  if (cwd !== undefined && typeof cwd !== 'string' && !(cwd instanceof URL)) {
    throw new TypeError('options.cwd must be a string or a file URL');
  }
  if (Array.isArray(command)) checkWords(command);
  else if (command.includes('\0')) throw new TypeError('a command line cannot carry a NUL character');
  const binary = options.launcherPath === undefined ? launcherPath({ hold }) : options.launcherPath;
  const tooLongBeforeQuoting = Array.isArray(command) && lengthError(process.platform, binary, command);
  if (tooLongBeforeQuoting) throw tooLongBeforeQuoting;
  const text = typeof command === 'string' ? command : commandText(command);
  const tooLong = lengthError(process.platform, binary, text);
  if (tooLong) throw tooLong;
  return new Launch(binary, text, { cwd, env, stdin, stderr, signal, hold });
}

module.exports = { launch, commandText, launcherPath, LaunchError };
