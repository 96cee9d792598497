'use strict';
// A Node.js process that launches a program held and dies during the hold,
// for hold.test.js: it prints one line, {"pid", "launcher", "client"} (the
// program's PID, the Unix PID of its launcher and, under Wine, that of the
// stand-in holding the pipe), then ends as HOW says, without release():
//   exits     process.exit(0)
//   is-killed SIGKILL to itself
//   crashes   an uncaught exception
//   node dying-reader.js HOW FILE   (the program's one act: create FILE)
// with the environment of the npm tests (target.js).
const childProcess = require('node:child_process');

// The launcher's own process, as launch() spawns it.
let spawned = null;
const spawn = childProcess.spawn;
childProcess.spawn = (...args) => {
  spawned = spawn(...args);
  return spawned;
};
const { launch } = require('../launcher/index.js');
const { holds } = require('../launcher/hold.js');
const target = require('./target.js');
const wine = target.windows ? require('./wine-hold.js') : null;

const [how, file] = process.argv.slice(2);
if (wine) wine.holdsThroughWine(holds);
const launched = launch([target.child, 'touch', target.childPath(file)], { ...target.heldOptions, stdin: 'ignore' });
launched.stdout.resume();
launched.pid.then(async (pid) => {
  // Under Wine, once the stand-in is connected: its connection is what the
  // end of this process closes.
  const release = wine ? wine.opened.get(pid) : null;
  if (release && !(await release.connected)) throw new Error('the stand-in did not connect');
  process.stdout.write(`${JSON.stringify({ pid, launcher: spawned.pid, client: release ? release.clientPid : null })}\n`,
                       () => {
    if (how === 'exits') process.exit(0);
    if (how === 'is-killed') process.kill(process.pid, 'SIGKILL');
    setImmediate(() => { throw new Error('the reader crashes during the hold'); });
  });
});
