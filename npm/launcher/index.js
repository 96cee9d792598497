'use strict';
// Runs a command through the launcher in announce mode: the child's PID is
// known before the child runs, and its output follows with the marker taken off.
const { spawn } = require('node:child_process');
const path = require('node:path');
const { MarkerSplitter } = require('./marker.js');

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
const BATCH_HAZARD = /["%^&|<>!\r\n]/;

function checkWords(argv) {
  if (!Array.isArray(argv)) throw new TypeError('the command must be an array of strings');
  for (const word of argv) {
    if (typeof word !== 'string') throw new TypeError(`every word of the command must be a string, not ${typeof word}`);
    if (word.includes('\0')) throw new TypeError(`a command line cannot carry a NUL character: ${JSON.stringify(word)}`);
  }
}

// The program name is read up to the next space or tab, or when quoted up to
// the next quote, with no escapes: it is a file name.
function quoteProgram(name) {
  if (name.includes('"')) throw new TypeError(`a program name cannot contain a double quote: ${JSON.stringify(name)}`);
  return name === '' || /[ \t]/.test(name) ? `"${name}"` : name;
}

// Backslashes are literal unless a quote follows them; then each one is
// doubled, and the quote gets one of its own.
function quoteArgument(word) {
  if (word !== '' && !/[ \t\n\v"]/.test(word)) return word;
  return '"' + word.replace(/(\\*)"/g, '$1$1\\"').replace(/(\\*)$/, '$1$1') + '"';
}

function commandText(argv) {
  checkWords(argv);
  if (argv.length === 0) return '';
  const program = argv[0];
  if (BATCH_PROGRAM.test(program)) {
    for (const word of argv) {
      const hazard = BATCH_HAZARD.exec(word);
      if (hazard) {
        throw new LaunchError('EUNSAFE', `${program} is a batch program, whose command line cmd.exe reads again: ` +
          `${JSON.stringify(hazard[0])} in ${JSON.stringify(word)} cannot be passed to it safely`);
      }
    }
  }
  return [quoteProgram(program), ...argv.slice(1).map(quoteArgument)].join(' ');
}

const STDIO_CHOICES = ['inherit', 'pipe', 'ignore'];

class Launch {
  constructor(binary, text, { cwd, env, stdin, stderr, signal }) {
    this._pid = null;
    this._ended = false;
    this._killOnPid = false;
    let exitStatus = null; // { code, signal } once the launcher has ended
    let outputWithoutMarker = null; // why, once the output ended without one
    let pidSettled = false;
    let resolvePid, rejectPid, resolveExited, rejectExited;
    this.pid = new Promise((resolve, reject) => { resolvePid = resolve; rejectPid = reject; });
    this.exited = new Promise((resolve, reject) => { resolveExited = resolve; rejectExited = reject; });
    // A caller that awaits only one of them must not see the other as unhandled.
    this.pid.catch(() => {});
    this.exited.catch(() => {});

    const settlePid = (error, pid) => {
      if (pidSettled) return;
      pidSettled = true;
      if (error) {
        rejectPid(error);
      } else {
        this._pid = pid;
        resolvePid(pid);
        if (this._killOnPid) this.kill();
      }
    };
    const settleWithoutMarker = () => {
      if (outputWithoutMarker === null || exitStatus === null) return;
      if (exitStatus.code === 0) {
        settlePid(new LaunchError('ENOSTART', `the launcher could not start ${JSON.stringify(text)}`));
      } else {
        const how = exitStatus.code === null ? `signal ${exitStatus.signal}` : `status ${exitStatus.code}`;
        settlePid(new LaunchError('ENOLAUNCHER', `the launcher ${binary} ended with ${how}, and ${outputWithoutMarker}`));
      }
    };

    this.stdout = new MarkerSplitter((pid) => settlePid(null, pid), (reason, ended) => {
      if (!ended) {
        settlePid(new LaunchError('ENOLAUNCHER', `${binary} is not the launcher: ${reason}`));
        return;
      }
      outputWithoutMarker = reason;
      settleWithoutMarker();
    });

    let onAbort = null;
    if (signal) {
      if (signal.aborted) {
        this._killOnPid = true;
      } else {
        onAbort = () => { if (!this.kill()) this._killOnPid = true; };
        signal.addEventListener('abort', onAbort, { once: true });
      }
    }
    const finish = () => {
      this._ended = true;
      if (onAbort) signal.removeEventListener('abort', onAbort);
    };
    const cannotRun = (error) => {
      finish();
      const where = cwd === undefined ? '' : ` in ${cwd}`;
      const failure = new LaunchError('ENOLAUNCHER', `cannot run the launcher ${binary}${where}: ${error.message}`,
                                      { cause: error });
      settlePid(failure);
      rejectExited(failure);
      if (!this.stdout.writableEnded) this.stdout.end();
    };

    let child;
    try {
      child = spawn(binary, [':' + text], { cwd, env, stdio: [stdin, 'pipe', stderr], windowsHide: true });
    } catch (error) {
      if (!error.syscall) throw error; // a wrong argument, not a failed start
      this.stdin = null;
      this.stderr = null;
      process.nextTick(cannotRun, error);
      return;
    }
    this.stdin = child.stdin;
    this.stderr = child.stderr;
    child.stdout.pipe(this.stdout);
    // A reader that drops stdout early must not leave the child waiting on a
    // full pipe: the rest is read and let go.
    this.stdout.on('close', () => child.stdout.resume());
    child.on('error', cannotRun);
    child.on('exit', (code, exitSignal) => {
      finish();
      exitStatus = { code, signal: exitSignal };
      resolveExited({ started: code === 1 });
      settleWithoutMarker();
    });
  }

  kill(signal = 'SIGTERM') {
    if (this._pid === null || this._pid <= 0 || this._ended) return false;
    try {
      // Windows has no signals: Node ends the process there.
      process.kill(this._pid, process.platform === 'win32' ? 'SIGTERM' : signal);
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
  const { cwd, env, stdin = 'inherit', stderr = 'inherit', signal } = options;
  for (const [name, value] of [['stdin', stdin], ['stderr', stderr]]) {
    if (!STDIO_CHOICES.includes(value)) throw new TypeError(`options.${name} must be 'inherit', 'pipe' or 'ignore'`);
  }
  if (signal !== undefined && (signal === null || typeof signal.addEventListener !== 'function')) {
    throw new TypeError('options.signal must be an AbortSignal');
  }
  const binary = options.launcherPath === undefined ? launcherPath() : options.launcherPath;
  return new Launch(binary, text, { cwd, env, stdin, stderr, signal });
}

module.exports = { launch, commandText, launcherPath, LaunchError };
