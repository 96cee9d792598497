// A typed caller of @pid-launcher/launcher; checked with tsc --noEmit --strict
// and exactOptionalPropertyTypes.
import { launch, commandText, launcherPath, LaunchError, Launch, LaunchErrorCode, LaunchExit, LaunchOptions }
  from '@pid-launcher/launcher';

async function run(): Promise<number> {
  const controller = new AbortController();
  const child: Launch = launch(['server', '--port', '8080'], {
    cwd: '/tmp',
    env: { ...process.env, MODE: 'test' },
    stdin: 'pipe',
    stderr: 'ignore',
    signal: controller.signal,
    launcherPath: launcherPath(),
  });
  const pid: number = await child.pid;
  child.stdout.on('data', (chunk: Buffer) => process.stdout.write(chunk));
  child.stdin?.end('input\n');
  const stopped: boolean = child.kill('SIGINT') || child.kill(9) || child.kill();
  const { started }: { started: boolean } = await child.exited;
  return started && stopped ? pid : -1;
}

// Options forwarded as they come, possibly undefined; a URL as the folder.
function forward(cwd: string | URL | undefined, signal: AbortSignal | undefined, options: LaunchOptions = {}): Launch {
  const env: NodeJS.ProcessEnv | undefined = process.env['CHILD_ENV'] ? { ...process.env } : undefined;
  return launch(['tool'], { ...options, cwd, env, signal, stdin: undefined, stderr: undefined, launcherPath: undefined });
}
forward(new URL('file:///tmp/'), undefined).exited.then(({ started, signal }: LaunchExit) => {
  const why: string = signal === null ? (started ? 'ended' : 'not started') : `launcher killed by ${signal}`;
  return why;
});

function describe(error: unknown): string {
  if (error instanceof LaunchError) {
    const code: LaunchErrorCode = error.code;
    switch (code) {
      case 'ENOSTART': return 'not started';
      case 'EKILLED': return 'the launcher was killed before the child ran';
      case 'E2BIG': return 'the command is too long';
      case 'ENOLAUNCHER': return 'no launcher';
      case 'EUNSAFE': return 'unsafe for a batch program';
      case 'ENOPLATFORM': return 'no package for this platform';
    }
  }
  return String(error);
}

// Held until a debugger is attached, then released.
async function debug(attach: (pid: number) => Promise<void>): Promise<boolean> {
  const held: Launch = launch(['server'], { hold: true, launcherPath: launcherPath({ hold: true }) });
  await attach(await held.pid);
  const released: boolean = await held.release();
  return released && (await held.release()) === false;
}
debug(async () => {}).catch(describe);
launch(['tool'], { hold: undefined }).release().then((released: boolean) => released);
const heldBinary: string = launcherPath({ hold: false }) + launcherPath({});

const text: string = commandText(['tool.exe', 'a b', 'c"d']);
const fromText: Launch = launch(text);
const readonlyArgs: readonly string[] = ['x'];
launch(readonlyArgs).exited.then(({ started }) => started, describe);
fromText.pid.then((pid) => pid + 1, describe);
run().catch(describe);

// Mistakes the types must catch.
// @ts-expect-error: the stdio choices are a closed set
launch(['x'], { stdin: 'inherit-all' });
// @ts-expect-error: stdout is always piped
launch(['x'], { stdout: 'pipe' });
// @ts-expect-error: pid is a promise, not a number
const notYet: number = fromText.pid;
// @ts-expect-error: the codes are a closed set
const code: LaunchErrorCode = 'ENOENT';
// @ts-expect-error: commandText takes a list
commandText('tool a b');
// @ts-expect-error: the signal of a launcher that ended by itself is null, not undefined
const noSignal: LaunchExit = { started: true, signal: undefined };
// @ts-expect-error: cwd is a path or a URL
launch(['x'], { cwd: 42 });
// @ts-expect-error: hold is true or false
launch(['x'], { hold: 'yes' });
// @ts-expect-error: release() is a promise of whether it released
const releasedNow: boolean = fromText.release();
// @ts-expect-error: release() takes nothing
fromText.release(9);
void heldBinary;
void releasedNow;
void notYet;
void code;
void noSignal;
