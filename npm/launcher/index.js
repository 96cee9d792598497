'use strict';
// Runs a command through the launcher in announce mode: the child's PID is
// known before the child runs, and its output follows with the marker taken off.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { fileURLToPath } = require('node:url');
const { ChildOutput } = require('./marker.js');

class LaunchError extends Error {
  constructor(code, message, options) {
    super(message, options);
    this.name = 'LaunchError';
    this.code = code;
  }
}

// The platform packages, by `${process.platform}-${process.arch}`.
const PLATFORM_PACKAGES = {
  'linux-x64': { name: '@pid-launcher/linux-x64', binary: 'launcher' },
  'linux-arm64': { name: '@pid-launcher/linux-arm64', binary: 'launcher' },
  'win32-x64': { name: '@pid-launcher/win32-x64', binary: 'launcher.exe' },
};

function launcherPath() {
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
      `${arch}, is not installed; it is an optional dependency of @pid-launcher/launcher, so install that ` +
      'without omitting optional dependencies', { cause: error });
  }
  return path.join(path.dirname(manifest), found.binary);
}

// cmd.exe reads the command text of a batch program again, and Windows strips
// trailing dots and spaces from a file name.
const BATCH_PROGRAM = /\.(bat|cmd)[. ]*$/i;
// What cmd.exe acts on even inside quotes (% and !), or outside them, or
// what ends its line: none of it can be carried to a batch program exactly.
const BATCH_HAZARD = /["%^&|<>!\r\n]/;
// cmd.exe splits a batch program's arguments at these, not only at spaces and
// tabs; a word holding one is quoted (%~1 then gives the word itself).
const BATCH_DELIMITER = /[ \t,;=\v\f\u00a0\u00ff]/;

function checkWords(argv) {
  if (!Array.isArray(argv)) throw new TypeError('the command must be an array of strings');
  for (const word of argv) {
    if (typeof word !== 'string') throw new TypeError(`every word of the command must be a string, not ${typeof word}`);
    if (word.includes('\0')) throw new TypeError(`a command line cannot carry a NUL character: ${JSON.stringify(word)}`);
  }
}

// The program name is read up to the next space or tab, or when quoted up to
// the next quote, with no escapes: it is a file name.
function quoteProgram(name, delimiters = /[ \t]/) {
  if (name.includes('"')) throw new TypeError(`a program name cannot contain a double quote: ${JSON.stringify(name)}`);
  return name === '' || delimiters.test(name) ? `"${name}"` : name;
}

// Backslashes are literal unless a quote follows them; then each one is
// doubled, and the quote gets one of its own.
function escapeQuoted(word) {
  return '"' + word.replace(/(\\*)"/g, '$1$1\\"').replace(/(\\*)$/, '$1$1') + '"';
}

function quoteArgument(word) {
  return word !== '' && !/[ \t\n\v"]/.test(word) ? word : escapeQuoted(word);
}

// A batch program's words hold no quote (refused above), so quoting is just
// the two quotes: cmd.exe takes backslashes literally, and doubling them would
// reach the program doubled. A quoted word ending in a backslash is refused:
// cmd.exe would carry it, but every other reader of the text (the start-up
// code of a program the batch passes it to, the launcher on Linux) takes that
// backslash as escaping the closing quote.
function quoteBatchArgument(program, word) {
  const hazard = BATCH_HAZARD.exec(word);
  if (hazard) {
    throw new LaunchError('EUNSAFE', `${program} is a batch program, whose command line cmd.exe reads again: ` +
      `${JSON.stringify(hazard[0])} in ${JSON.stringify(word)} cannot be passed to it safely`);
  }
  if (word !== '' && !BATCH_DELIMITER.test(word)) return word;
  if (word.endsWith('\\')) {
    throw new LaunchError('EUNSAFE', `${program} is a batch program: ${JSON.stringify(word)} must be quoted for ` +
      'cmd.exe, and a backslash before the closing quote is read as escaping it; leave the trailing backslash off');
  }
  return `"${word}"`;
}

function commandText(argv) {
  checkWords(argv);
  if (argv.length === 0) return '';
  const program = argv[0];
  if (BATCH_PROGRAM.test(program)) {
    const hazard = BATCH_HAZARD.exec(program);
    if (hazard) {
      throw new LaunchError('EUNSAFE', `${program} is a batch program, whose command line cmd.exe reads again: ` +
        `${JSON.stringify(hazard[0])} in its name cannot be passed to it safely`);
    }
    return [quoteProgram(program, BATCH_DELIMITER), ...argv.slice(1).map((word) => quoteBatchArgument(program, word))]
      .join(' ');
  }
  return [quoteProgram(program), ...argv.slice(1).map(quoteArgument)].join(' ');
}

// Linux takes one argument of at most 32 pages (MAX_ARG_STRLEN), its NUL
// included: 131,071 bytes of text with 4 KiB pages, as on every x64 Linux.
const LINUX_ARGUMENT_BYTES = 131071;
// Windows takes a command line of at most 32,767 UTF-16 units, its NUL
// included: the launcher's own path, a space and its quoted argument.
const WINDOWS_COMMAND_LINE_UNITS = 32767;

// The quoting that Node (libuv) gives each word of a Windows command line.
function windowsSpawnQuoted(word) {
  if (word === '') return '""';
  if (!/[ \t"]/.test(word)) return word;
  if (!/["\\]/.test(word)) return `"${word}"`;
  return escapeQuoted(word);
}

function groupDigits(n) {
  return String(n).replace(/\B(?=(\d{3})+$)/g, ',');
}

// A LaunchError for a command text longer than this platform passes to the
// launcher, or null. Other platforms leave it to spawn().
function lengthError(binary, argument, platform) {
  if (platform === 'linux') {
    const bytes = Buffer.byteLength(argument);
    if (bytes <= LINUX_ARGUMENT_BYTES) return null;
    return new LaunchError('E2BIG', `the command text is too long: ${groupDigits(bytes - 1)} bytes in UTF-8, and ` +
      `Linux takes at most ${groupDigits(LINUX_ARGUMENT_BYTES - 1)} (one argument holds ` +
      `${groupDigits(LINUX_ARGUMENT_BYTES)} bytes, and announce mode's colon takes one)`);
  }
  if (platform === 'win32') {
    const units = windowsSpawnQuoted(binary).length + 1 + windowsSpawnQuoted(argument).length + 1;
    if (units <= WINDOWS_COMMAND_LINE_UNITS) return null;
    return new LaunchError('E2BIG', `the command text is too long: with the launcher's path and quoting the ` +
      `command line would be ${groupDigits(units)} UTF-16 units, its terminating NUL included, and Windows takes ` +
      `at most ${groupDigits(WINDOWS_COMMAND_LINE_UNITS)}; ${groupDigits(units - WINDOWS_COMMAND_LINE_UNITS)} too many`);
  }
  return null;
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

// One launch. Its states, each moved on by one event:
//   the front of the output: undecided, then a PID or no marker (ChildOutput);
//   the launcher: running, then ended ('exit', or 'error' when it never ran);
//   `pid` settles from the front (and, without a marker, the launcher's end);
//   `exited` settles once both are known; the output opens a tick after `pid`.
class Launch {
  constructor(binary, text, { cwd, env, stdin, stderr, signal }) {
    this._pid = null;
    this._ended = false;       // the launcher has ended, or never ran
    this._pidFailed = false;
    this._pendingSignal = null; // kill() before the PID was known
    let front = null;  // { pid } or { reason, ended }, once the output's front is read
    let exit = null;   // { code, signal } once the launcher has ended
    let pidSettled = false;
    let exitedSettled = false;
    let resolvePid, rejectPid, resolveExited, rejectExited;
    this.pid = new Promise((resolve, reject) => { resolvePid = resolve; rejectPid = reject; });
    this.exited = new Promise((resolve, reject) => { resolveExited = resolve; rejectExited = reject; });
    // A caller that awaits only one of them must not see the other as unhandled.
    this.pid.catch(() => {});
    this.exited.catch(() => {});

    // The output reaches the caller only after every callback that `pid`
    // settling set off: the nextTick queue runs after the microtasks drain.
    const openOutput = () => queueMicrotask(() => process.nextTick(() => this.stdout.open()));
    const settlePid = (error, pid) => {
      if (pidSettled) return;
      pidSettled = true;
      if (error) {
        this._pidFailed = true;
        this._pendingSignal = null;
        rejectPid(error);
      } else {
        this._pid = pid;
        const pending = this._pendingSignal;
        this._pendingSignal = null;
        if (pending !== null) {
          try { this.kill(pending); } catch { /* as a kill() that found the child gone */ }
        }
        resolvePid(pid);
      }
      openOutput();
    };
    const settleExited = (error, outcome) => {
      if (exitedSettled) return;
      exitedSettled = true;
      if (error) rejectExited(error);
      else resolveExited(outcome);
    };
    // Both the front and the launcher's end are known: what they tell.
    const settleFromExit = () => {
      if (front === null || exit === null) return;
      if (front.pid === undefined) {
        if (exit.code === 0) {
          settlePid(new LaunchError('ENOSTART', `the launcher could not start ${JSON.stringify(text)}`));
        } else if (front.ended && exit.signal) {
          // Before its marker: the child went with it, and never ran.
          settlePid(new LaunchError('EKILLED', `the launcher was killed by ${exit.signal} before it named the ` +
                                    `child, which then ended with it without running ${JSON.stringify(text)}`));
        } else if (front.ended) {
          settlePid(new LaunchError('ENOLAUNCHER', `the launcher ${binary} ended with status ${exit.code}, and ` +
                                    front.reason));
        }
      }
      // A marker means the child was let go (the launcher lets it run from
      // then on, even when it is killed itself); status 0 after one is a
      // program that failed to exec after being held.
      settleExited(null, { started: front.pid !== undefined && exit.code !== 0, signal: exit.signal });
    };

    this.stdout = new ChildOutput((pid, reason, ended) => {
      front = pid !== null ? { pid } : { pid: undefined, reason, ended };
      if (pid !== null) {
        settlePid(null, pid);
      } else if (!ended) {
        settlePid(new LaunchError('ENOLAUNCHER', `${binary} is not the launcher: ${reason}`));
      }
      settleFromExit();
    });

    let onAbort = null;
    const finish = () => {
      this._ended = true;
      this._pendingSignal = null;
      if (onAbort) signal.removeEventListener('abort', onAbort);
    };
    const cannotRun = (error) => {
      finish();
      const problem = cwd === undefined ? null : folderProblem(cwd);
      if (problem !== null) {
        settlePid(new LaunchError('ENOSTART', `nothing was started: the folder ${folderName(cwd)}, given as cwd, ` +
                                  problem, { cause: error }));
        settleExited(null, { started: false, signal: null });
      } else {
        const where = cwd === undefined ? '' : ` in ${folderName(cwd)}`;
        const failure = new LaunchError('ENOLAUNCHER', `cannot run the launcher ${binary}${where}: ${error.message}`,
                                        { cause: error });
        settlePid(failure);
        settleExited(failure);
      }
      this.stdout.sourceEnded(null);
    };

    let child;
    try {
      child = spawn(binary, [':' + text], { cwd, env, stdio: [stdin, 'pipe', stderr], windowsHide: true });
    } catch (error) {
      if (error.code === 'E2BIG' || (error.code === 'ENAMETOOLONG' && process.platform === 'win32')) {
        throw new LaunchError('E2BIG', `the command text and the environment are too long for this system to ` +
          `start the launcher with them (${Buffer.byteLength(text)} bytes of command text)`, { cause: error });
      }
      if (!error.syscall) throw error; // a wrong argument, not a failed start
      this.stdin = null;
      this.stderr = null;
      process.nextTick(cannotRun, error);
      return;
    }
    this.stdin = child.stdin;
    this.stderr = child.stderr;
    this.stdout.attach(child.stdout);
    if (signal) {
      if (signal.aborted) {
        this._pendingSignal = 'SIGTERM';
      } else {
        onAbort = () => {
          try { this.kill(); } catch { /* nothing to tell: as a kill() that found the child gone */ }
        };
        signal.addEventListener('abort', onAbort, { once: true });
      }
    }
    child.on('error', cannotRun);
    child.on('exit', (code, exitSignal) => {
      finish();
      exit = { code, signal: exitSignal };
      settleFromExit();
    });
  }

  kill(signal = 'SIGTERM') {
    checkSignal(signal);
    if (this._ended || this._pidFailed) return false;
    if (this._pid === null) {
      // Sent as soon as the marker names the child.
      this._pendingSignal = signal;
      return true;
    }
    if (this._pid <= 0) return false;
    try {
      // Windows has no signals: Node ends the process there.
      process.kill(this._pid, process.platform === 'win32' && signal !== 0 ? 'SIGTERM' : signal);
      return true;
    } catch (error) {
      if (error.code === 'ESRCH') return false;
      throw error;
    }
  }
}

function launch(command, options = {}) {
  let text;
  if (typeof command === 'string') {
    text = command;
  } else if (Array.isArray(command)) {
    text = commandText(command);
  } else {
    throw new TypeError('the command must be an array of strings or a command text string');
  }
  if (text.includes('\0')) throw new TypeError('a command line cannot carry a NUL character');
  const { cwd, env, stdin = 'inherit', stderr = 'inherit', signal } = options;
  for (const [name, value] of [['stdin', stdin], ['stderr', stderr]]) {
    if (!STDIO_CHOICES.includes(value)) throw new TypeError(`options.${name} must be 'inherit', 'pipe' or 'ignore'`);
  }
  if (signal !== undefined && (signal === null || typeof signal.addEventListener !== 'function')) {
    throw new TypeError('options.signal must be an AbortSignal');
  }
  if (cwd !== undefined && typeof cwd !== 'string' && !(cwd instanceof URL)) {
    throw new TypeError('options.cwd must be a string or a file URL');
  }
  const binary = options.launcherPath === undefined ? launcherPath() : options.launcherPath;
  const tooLong = lengthError(binary, ':' + text, process.platform);
  if (tooLong) throw tooLong;
  return new Launch(binary, text, { cwd, env, stdin, stderr, signal });
}

module.exports = { launch, commandText, launcherPath, LaunchError };
