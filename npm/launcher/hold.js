'use strict';
// What lets a program that launcher-held holds go. On Linux the program sits
// stopped, and SIGCONT to its PID releases it. On Windows the launcher listens
// on a pipe named after the PID: a client that writes to it, or closes its
// connection, releases the program. The API connects as soon as it knows the
// PID and keeps that connection open until release(), so that a caller that
// dies, whose connection the system then closes, never leaves its program held.
const net = require('node:net');

// Anything written releases the program; one byte says so plainly.
const RELEASE_BYTE = Buffer.from('\n');

// Linux: nothing to keep open; the signal is the release.
class SignalRelease {
  constructor(pid) {
    this._pid = pid;
  }

  release() {
    try {
      process.kill(this._pid, 'SIGCONT');
      return Promise.resolve(true);
    } catch (error) {
      if (error.code === 'ESRCH') return Promise.resolve(false);
      return Promise.reject(error);
    }
  }

  // A signal that ends a process was sent to the held program. Stopped, it
  // takes none but SIGKILL until it is continued; continued with that one
  // pending, it ends on it before it runs anything of its own.
  ending() {
    try { process.kill(this._pid, 'SIGCONT'); } catch { /* gone already */ }
  }

  drop() {}
}

// Windows: the connection to the launcher's pipe, opened at once. It never
// keeps Node.js running by itself: the launcher's own process does that.
class PipeRelease {
  constructor(pipePath) {
    this._failed = false;
    this._releasing = false;
    this._socket = net.connect(pipePath);
    this._socket.unref();
    // No pipe (the launcher could not hold the program, and let it go at
    // once), a launcher gone, or a write refused: nothing was released here.
    this._socket.on('error', () => { this._failed = true; });
    this._closed = new Promise((resolve) => this._socket.once('close', resolve));
  }

  // Writes, then closes: either alone releases the program, and the
  // connection is closed once the write is out. True when the write went
  // through; false when the connection had failed or was closed already.
  release() {
    const socket = this._socket;
    if (socket.destroyed) return this._closed.then(() => false);
    this._releasing = true;
    return new Promise((resolve) => {
      socket.write(RELEASE_BYTE, (error) => {
        socket.destroy();
        resolve(this._closed.then(() => !error && !this._failed));
      });
    });
  }

  // Windows ends the program as it is, suspended.
  ending() {}

  // The launcher has ended: nothing is left to hold. A release on its way
  // closes the connection itself, once its write is out.
  drop() {
    if (!this._releasing) this._socket.destroy();
  }
}

// The seams, one object so that a test can stand in for either: the pipe's
// name, and what opens the release of program `pid`, by platform.
const holds = {
  pipePath(pid) {
    return `\\\\.\\pipe\\launcher-held-${pid}`;
  },
  open(pid) {
    return process.platform === 'win32' ? new PipeRelease(holds.pipePath(pid)) : new SignalRelease(pid);
  },
};

module.exports = { holds, PipeRelease, SignalRelease };
