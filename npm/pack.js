#!/usr/bin/env node
'use strict';
// Packs one npm package into a tarball, from its folder here, the project's
// LICENSE and, for a platform package, the launcher binaries just built
// (the launcher and launcher-held).
//
//   node pack.js VERSION OUTDIR PACKAGE [BINARY...]
//
// VERSION is project()'s version in CMakeLists.txt: the package's own version
// and the versions it names for its platform packages must be the same.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const [version, outDir, packageName, ...binaries] = process.argv.slice(2);
if (!packageName) {
  process.stderr.write('usage: node pack.js VERSION OUTDIR PACKAGE [BINARY...]\n');
  process.exit(2);
}
const source = path.join(__dirname, packageName);
const manifest = JSON.parse(fs.readFileSync(path.join(source, 'package.json'), 'utf8'));
const named = { [manifest.name]: manifest.version, ...manifest.optionalDependencies };
for (const [name, namedVersion] of Object.entries(named)) {
  if (namedVersion !== version) {
    process.stderr.write(`npm/${packageName}/package.json: ${name} is ${namedVersion}, ` +
                         `but project() in CMakeLists.txt says ${version}\n`);
    process.exit(1);
  }
}

const stage = path.join(path.resolve(outDir), 'npm-stage', packageName);
fs.rmSync(stage, { recursive: true, force: true });
fs.cpSync(source, stage, { recursive: true });
fs.copyFileSync(path.join(__dirname, '..', 'LICENSE'), path.join(stage, 'LICENSE'));
for (const binary of binaries) {
  const target = path.join(stage, path.basename(binary));
  fs.copyFileSync(binary, target);
  fs.chmodSync(target, 0o755);
}
const npm = process.env.NPM || 'npm';
const packed = execFileSync(npm, ['pack', '--json', '--ignore-scripts', '--pack-destination', path.resolve(outDir)],
                            { cwd: stage, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'],
                              env: { ...process.env, npm_config_update_notifier: 'false' } });
const [{ filename }] = JSON.parse(packed);
process.stdout.write(`${path.join(path.resolve(outDir), path.basename(filename))}\n`);
