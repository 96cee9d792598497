'use strict';
// The build that a test runs against, from the environment CTest gives it:
//   LAUNCHER_TEST_PLATFORM  native, or windows (launcher.exe under Wine)
//   LAUNCHER_TEST_BUILD     the build folder
const path = require('node:path');

const platform = process.env.LAUNCHER_TEST_PLATFORM || 'native';
const build = path.resolve(process.env.LAUNCHER_TEST_BUILD || path.join(__dirname, '..', '..', 'build', platform));
const windows = platform === 'windows';

// Wine shows the Linux file system as drive Z:.
function childPath(unixPath) {
  return windows ? 'Z:' + unixPath.replace(/\//g, '\\') : unixPath;
}

module.exports = {
  platform,
  windows,
  build,
  childPath,
  // launch() options that run this build's launcher.
  options: windows
    ? {
      launcherPath: path.join(__dirname, 'wine-launcher.sh'),
      env: { ...process.env, LAUNCHER_EXE: path.join(build, 'launcher.exe'), LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
    }
    : { launcherPath: path.join(build, 'launcher') },
  // The same, with launcher-held, for launch(..., { hold: true }).
  heldOptions: windows
    ? {
      hold: true,
      launcherPath: path.join(__dirname, 'wine-launcher.sh'),
      env: { ...process.env, LAUNCHER_EXE: path.join(build, 'launcher-held.exe'), LANG: 'C.UTF-8', LC_ALL: 'C.UTF-8' },
    }
    : { hold: true, launcherPath: path.join(build, 'launcher-held') },
  // The test child: launcher.exe finds it in its own folder by the bare name.
  child: windows ? 'testchild' : path.join(build, 'testchild'),
  childFile: path.join(build, windows ? 'testchild.exe' : 'testchild'),
};
