// A typed caller of @pid-launcher/launcher; checked with tsc --noEmit --strict.
import { launch, commandText, launcherPath, LaunchError, Launch, LaunchErrorCode } from '@pid-launcher/launcher';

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

function describe(error: unknown): string {
  if (error instanceof LaunchError) {
    const code: LaunchErrorCode = error.code;
    switch (code) {
      case 'ENOSTART': return 'not started';
      case 'ENOLAUNCHER': return 'no launcher';
      case 'EUNSAFE': return 'unsafe for a batch program';
      case 'ENOPLATFORM': return 'no package for this platform';
    }
  }
  return String(error);
}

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
void notYet;
void code;
