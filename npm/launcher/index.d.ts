// Types of @pid-launcher/launcher.
/// <reference types="node" />
import type { Readable, Writable } from 'node:stream';

/** What `launch` does with the child's standard input or error. */
export type StdioChoice = 'inherit' | 'pipe' | 'ignore';

export interface LaunchOptions {
  /** The child's current directory (default: this process's). */
  cwd?: string;
  /** The child's environment (default: `process.env`). */
  env?: NodeJS.ProcessEnv;
  /** Default `'inherit'`. With `'pipe'`, `Launch.stdin` is a stream to write to. */
  stdin?: StdioChoice;
  /** Default `'inherit'`. With `'pipe'`, `Launch.stderr` is a stream to read. */
  stderr?: StdioChoice;
  /** Aborting it kills the child (with SIGTERM; on Windows, ends it), as soon as its PID is known. */
  signal?: AbortSignal;
  /** Run this launcher binary instead of the packaged one for this platform. */
  launcherPath?: string;
}

export interface Launch {
  /**
   * The child's PID, read from the launcher's marker line before the child runs.
   * Rejects with a `LaunchError`: `'ENOSTART'` when the child could not be
   * started, `'ENOLAUNCHER'` when the launcher could not be run or wrote no marker.
   */
  readonly pid: Promise<number>;
  /**
   * The child's standard output, with the marker line taken off, byte for byte.
   * Read it (or call `resume()`): a full pipe holds the child up, as with any
   * child process.
   */
  readonly stdout: Readable;
  /** The child's standard input when `stdin` is `'pipe'`, else null. */
  readonly stdin: Writable | null;
  /** The child's standard error when `stderr` is `'pipe'`, else null. */
  readonly stderr: Readable | null;
  /**
   * Resolves when the launcher has ended, which it does once the child has
   * ended; output may still be arriving on `stdout`. `started` is true when the
   * child was started (launcher status 1). Rejects with a `LaunchError`
   * (`'ENOLAUNCHER'`) only when the launcher itself could not be run.
   */
  readonly exited: Promise<{ started: boolean }>;
  /**
   * Sends `signal` (default `'SIGTERM'`) to the child by its PID; on Windows, ends
   * the child. Returns false before the PID is known, and after the launcher has
   * ended or when the child is gone.
   */
  kill(signal?: NodeJS.Signals | number): boolean;
}

/** The error codes of `LaunchError`. */
export type LaunchErrorCode = 'ENOSTART' | 'ENOLAUNCHER' | 'EUNSAFE' | 'ENOPLATFORM';

export class LaunchError extends Error {
  constructor(code: LaunchErrorCode, message: string, options?: { cause?: unknown });
  readonly name: 'LaunchError';
  readonly code: LaunchErrorCode;
}

/**
 * Runs a command as a child process through the launcher, in announce mode.
 * `command` is `[program, ...args]`, quoted with `commandText`, or a string used
 * as the command text as it is (no batch-program check: quoting it is the
 * caller's task). Throws a `TypeError` for bad arguments, a `LaunchError` with
 * `'EUNSAFE'` (see `commandText`) or `'ENOPLATFORM'` (see `launcherPath`).
 */
export function launch(command: readonly string[] | string, options?: LaunchOptions): Launch;

/**
 * Quotes `argv` into command text that the launcher, and the start-up code of
 * any Windows program, splits back into exactly `argv`. When `argv[0]` names a
 * batch program (`.bat` or `.cmd`), cmd.exe reads the text again: a word with
 * `"`, `%`, `^`, `&`, `|`, `<`, `>`, `!` or a line break then throws a
 * `LaunchError` with `'EUNSAFE'`. A NUL anywhere, or a quote in the program
 * name, cannot be carried at all: `TypeError`.
 */
export function commandText(argv: readonly string[]): string;

/**
 * The packaged launcher binary for this platform. Throws a `LaunchError`
 * (`'ENOPLATFORM'`) naming the platform and architecture when no package fits.
 */
export function launcherPath(): string;
