// Types of @pid-launcher/launcher.
/// <reference types="node" />
import type { Readable, Writable } from 'node:stream';

/** What `launch` does with the child's standard input or error. */
export type StdioChoice = 'inherit' | 'pipe' | 'ignore';

// Every option also takes `undefined`, which means the default, so that a
// caller can forward its own optional values (exactOptionalPropertyTypes).
export interface LaunchOptions {
  /** The child's current directory (default: this process's). A missing folder rejects `pid` with `'ENOSTART'`. */
  cwd?: string | URL | undefined;
  /** The child's environment (default: `process.env`). */
  env?: NodeJS.ProcessEnv | undefined;
  /**
   * Default `'inherit'`. With `'pipe'`, `Launch.stdin` is a stream to write to;
   * give it an `'error'` listener, as with `child_process`: writing to a child
   * that has ended fails with EPIPE.
   */
  stdin?: StdioChoice | undefined;
  /** Default `'inherit'`. With `'pipe'`, `Launch.stderr` is a stream to read. */
  stderr?: StdioChoice | undefined;
  /** Aborting it kills the child (with SIGTERM; on Windows, ends it), as `kill()` does. */
  signal?: AbortSignal | undefined;
  /**
   * Run this launcher binary instead of the packaged one for this platform.
   * With `hold`, name a `launcher-held` (see `launcherPath({ hold: true })`):
   * the binary given is run as it is.
   */
  launcherPath?: string | undefined;
  /**
   * Default `false`. With `true` the command runs through `launcher-held`,
   * which keeps the program held after its marker, loaded but not one
   * instruction of its own run, until `release()`: so that a debugger or a
   * tracer can attach to the PID first. `pid` settles once the program is
   * held. On Linux the program sits stopped (state `T`); on Windows its
   * primary thread is suspended, and the API connects to the launcher's pipe
   * `\\.\pipe\launcher-held-<PID>` as soon as it knows the PID and keeps
   * that connection until `release()`: should this process die first, the
   * system closes it, and that releases the program. A launcher killed during
   * the hold ends its program, which then never ran.
   */
  hold?: boolean | undefined;
}

/** How the launcher ended. The child's own exit status is not passed on. */
export interface LaunchExit {
  /**
   * True when the child was started and named: the launcher ended with
   * status 1 once the child had ended, or it was killed after naming the
   * child, which then runs on unless the same signal reached it, or the
   * launcher was killed in the moment after its marker, before it let the
   * child go (the child then ended with it without having run). False when
   * nothing ran: a failed start, a launcher killed before it named the child
   * (the child ended with it), or, on Linux, a program that failed to start
   * after its PID was named.
   */
  readonly started: boolean;
  /**
   * The signal that killed the launcher, or null when it ended by itself. On
   * Windows, which has no signals, always null: a launcher ended there (with
   * `taskkill /F`, say) ends with an exit code, as a process that ended by itself.
   */
  readonly signal: NodeJS.Signals | null;
}

export interface Launch {
  /**
   * The child's PID, read from the launcher's marker line, which is written
   * before the child runs. Always settles. Rejects with a `LaunchError`:
   * `'ENOSTART'` when the child could not be started (also a `cwd` that is not
   * a folder), `'EKILLED'` when the launcher was killed by a signal before it
   * named the child, `'ENOLAUNCHER'` when the launcher could not be run or
   * wrote no marker (on Windows also one ended before its marker).
   */
  readonly pid: Promise<number>;
  /**
   * The child's standard output, with the marker line taken off, byte for byte.
   * Nothing of it is delivered before `pid` has settled and its callbacks have
   * run. Read it (or call `resume()`): a full pipe holds the child up, as with
   * any child process. Destroying it lets the rest go unread.
   */
  readonly stdout: Readable;
  /** The child's standard input when `stdin` is `'pipe'`, else null. */
  readonly stdin: Writable | null;
  /** The child's standard error when `stderr` is `'pipe'`, else null. */
  readonly stderr: Readable | null;
  /**
   * Resolves when the launcher has ended, which it does once the child has
   * ended (or when it is killed); never before `pid` has settled. Output may
   * still be arriving on `stdout`. Rejects with a `LaunchError`
   * (`'ENOLAUNCHER'`) only when the launcher itself could not be run.
   */
  readonly exited: Promise<LaunchExit>;
  /**
   * Sends `signal` (default `'SIGTERM'`) to the child by its PID; on Windows,
   * ends the child. Before the PID is known, the signal is sent as soon as it
   * is (each call's, in the order of the calls), and kill() returns true. Returns false after the launcher has ended
   * (the PID may then name another process), after a failed start, or when
   * the child is gone. Throws a `TypeError` for an unknown signal, whenever
   * it is called: a name that `os.constants.signals` lacks, or a number that
   * is no signal (on Linux, 0 to 64 are; elsewhere 0 and the numbers in
   * `os.constants.signals`). Nothing is then sent, now or later. During a
   * hold (`hold`) it ends the program before it ran: on Linux, a signal that
   * ends a process by default is followed by SIGCONT, which a stopped
   * program needs to take it; one that stops a process or is ignored by
   * default waits, the program still held; SIGCONT releases it.
   */
  kill(signal?: NodeJS.Signals | number): boolean;
  /**
   * Lets a held program run (the option `hold`). Resolves to `true` once the
   * release is made: on Linux SIGCONT sent to the PID, on Windows a byte
   * written to the launcher's pipe and the connection closed. Resolves to
   * `false` when there is nothing to release: no `hold` was asked, the
   * program was never named (`pid` rejects), `release()` was called before
   * (only the first call releases), a `kill()` during the hold ended it (on
   * Linux a signal that ends a process by default; SIGCONT releases it
   * itself), or the launcher has ended. Called before the PID is known, it
   * waits for it, releases at once after any `kill()` calls made before it
   * and ahead of those made after it, and settles after `pid` has. Rejects
   * only on Linux, with the error of `process.kill`, for a failure other
   * than the program being gone.
   */
  release(): Promise<boolean>;
}

/** The error codes of `LaunchError`. */
export type LaunchErrorCode = 'ENOSTART' | 'EKILLED' | 'ENOLAUNCHER' | 'EUNSAFE' | 'E2BIG' | 'ENOPLATFORM';

export class LaunchError extends Error {
  constructor(code: LaunchErrorCode, message: string, options?: { cause?: unknown });
  readonly name: 'LaunchError';
  readonly code: LaunchErrorCode;
}

/**
 * Runs a command as a child process through the launcher, in announce mode.
 * `command` is `[program, ...args]`, quoted with `commandText`, or a string:
 * the command text as it is, without the colon of announce mode (no
 * batch-program check: quoting it is the caller's task). Throws a `TypeError`
 * for bad arguments; a `LaunchError` with `'EUNSAFE'` (see `commandText`),
 * `'ENOPLATFORM'` (see `launcherPath`), or `'E2BIG'` when the command text is
 * longer than the platform passes to the launcher (Linux: 131,071 bytes in one
 * argument, the colon included; Windows: 32,767 UTF-16 units for the whole
 * command line, with the launcher's path, quoting and terminating NUL).
 */
export function launch(command: readonly string[] | string, options?: LaunchOptions): Launch;

/**
 * Quotes `argv` into command text that the launcher, and the start-up code of
 * any Windows program, splits back into exactly `argv`. When `argv[0]` names a
 * batch program (`.bat` or `.cmd`, by the name Windows resolves it to, so
 * `run.bat\.` too), cmd.exe reads the text again: words with
 * its delimiters (space, tab, `,`, `;`, `=`) are quoted with their backslashes
 * as they are, and a word with `"`, `%`, `^`, `&`, `|`, `<`, `>`, `!` or a line
 * break, or one that must be quoted and ends in a backslash, throws a
 * `LaunchError` with `'EUNSAFE'`. A NUL anywhere, or a quote in the program
 * name, cannot be carried at all: `TypeError`. Words given to `cmd /c` are not
 * checked: cmd.exe is not a batch program, but it reads its text again.
 */
export function commandText(argv: readonly string[]): string;

/**
 * The packaged launcher binary for this platform; with `hold: true`, its
 * sibling `launcher-held` (`launcher-held.exe`), from the same package. Throws
 * a `LaunchError` (`'ENOPLATFORM'`) naming the platform and architecture when
 * no package fits, and a `TypeError` when `hold` is not a boolean.
 */
export function launcherPath(options?: { hold?: boolean | undefined }): string;
