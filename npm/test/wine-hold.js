'use strict';
// Under Wine the tests stand in for what the API does with a held program
// on Windows. Node.js here runs on Linux and cannot open a Windows pipe, so
// hold-client.exe (hold-client.cpp) opens launcher-held.exe's pipe in its
// place, as soon as the PID is known, and keeps it open: release() has it
// write and close; the end of its input, which is its Node.js process's end
// or the launcher's, has it close unwritten, as the system closes the
// connection of a Node.js process that dies on Windows.
const { spawn } = require('node:child_process');
const path = require('node:path');
const target = require('./target.js');

// What each client did: its PID, whether it connected, how it ended.
const clients = [];
// The stand-ins opened, by the PID they hold.
const opened = new Map();

class WineRelease {
  constructor(pid) {
    const client = spawn('wine', [path.join(target.build, 'hold-client.exe'), String(pid)],
                         { env: target.options.env, stdio: ['pipe', 'pipe', 'inherit'] });
    const record = { pid, said: '', status: null };
    this.clientPid = client.pid;
    clients.push(record);
    this._client = client;
    client.stdin.on('error', () => {}); // a client that ended already
    client.stdout.setEncoding('latin1');
    this.connected = new Promise((resolve) => {
      client.stdout.on('data', (text) => {
        record.said += text;
        if (record.said.includes('connected\n')) resolve(true);
      });
      client.on('exit', () => resolve(false));
    });
    this._ended = new Promise((resolve) => client.on('exit', (code, signal) => {
      record.status = signal || code;
      resolve(code);
    }));
  }

  // 0: written and closed (hold-client.cpp's statuses).
  release() {
    this._client.stdin.end('r');
    return this._ended.then((status) => status === 0);
  }

  // Windows ends the program as it is, suspended.
  ending() {}

  drop() {
    this._client.stdin.end();
  }
}

// Puts the stand-in in the place of the API's opening of the pipe: for one
// test (`t`), or for good in a process of its own (no `t`).
function holdsThroughWine(holds, t) {
  const open = (pid) => {
    const release = new WineRelease(pid);
    opened.set(pid, release);
    return release;
  };
  if (t) t.mock.method(holds, 'open', open);
  else holds.open = open;
}

module.exports = { holdsThroughWine, clients, opened };
