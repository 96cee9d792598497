'use strict';
// The child's output as the caller reads it: the launcher's standard output
// with its PID marker line taken off the front.
const { Readable } = require('node:stream');

// "### PID=" + up to 10 digits + " ###\n": never longer than 23 bytes.
const MARKER = /^### PID=(0|[1-9][0-9]{0,9}) ###\n$/;
const LONGEST = 23;

// Reads the marker off the front of a byte stream, however it is split.
class MarkerReader {
  constructor() {
    this._head = Buffer.alloc(0);
  }

  // Takes the next chunk. Returns null while the front is undecided, then
  // once { pid, rest }: pid is the marker's, or null when the output does not
  // begin with one; rest is what follows the marker, or all bytes so far.
  take(chunk) {
    const head = this._head.length ? Buffer.concat([this._head, chunk]) : chunk;
    const end = head.indexOf(0x0a);
    if (end < 0 && head.length < LONGEST) {
      this._head = head;
      return null;
    }
    this._head = null;
    const found = end >= 0 && MARKER.exec(head.subarray(0, end + 1).toString('latin1'));
    if (found) return { pid: Number(found[1]), rest: head.subarray(end + 1) };
    return { pid: null, rest: head };
  }

  // The output ended undecided: what it held.
  end() {
    const head = this._head;
    this._head = null;
    return head;
  }
}

// Reads the launcher's output from the moment it is attached, whether or not
// anyone reads this stream, so that the marker is always found (also when
// this stream was destroyed: the rest is then read and let go, so that the
// child never waits on a full pipe). The front is reported once through
// onFront(pid, reason, ended): pid, or null with why and whether the output
// ended first. The bytes after it wait for open(), which the owner calls when
// the caller may see them; from then on they pass byte for byte, in order,
// with the source paused while this stream's buffer is full.
class ChildOutput extends Readable {
  constructor(onFront) {
    super();
    this._onFront = onFront;
    this._marker = new MarkerReader();
    this._source = null;
    this._opened = false;
    this._held = [];      // bytes after the front, until open()
    this._ending = false; // the source ended (or failed: _failure)
    this._failure = null;
  }

  attach(source) {
    this._source = source;
    source.on('data', (chunk) => this._take(chunk));
    source.on('end', () => this.sourceEnded(null));
    source.on('error', (error) => this.sourceEnded(error));
  }

  open() {
    if (this._opened) return;
    this._opened = true;
    if (this.destroyed) {
      this._held = [];
      return;
    }
    let room = true;
    for (const chunk of this._held) room = this.push(chunk);
    this._held = [];
    if (this._ending) {
      this._finish();
    } else if (room && this._source) {
      this._source.resume();
    }
  }

  _take(chunk) {
    if (this._marker !== null) {
      const front = this._marker.take(chunk);
      if (front === null) return;
      this._marker = null;
      if (front.rest.length) this._pass(front.rest);
      if (front.pid !== null) {
        this._onFront(front.pid, null, false);
      } else {
        this._onFront(null, 'its output does not begin with a PID marker line', false);
      }
      return;
    }
    this._pass(chunk);
  }

  _pass(chunk) {
    if (this.destroyed) return; // nobody reads: let it go
    if (!this._opened) {
      this._held.push(chunk);
      this._source.pause();
    } else if (!this.push(chunk)) {
      this._source.pause();
    }
  }

  sourceEnded(error) {
    if (this._ending) return;
    this._ending = true;
    this._failure = error;
    if (this._marker !== null) {
      const head = this._marker.end();
      this._marker = null;
      if (head.length) this._held.push(head);
      const reason = error ? `its output could not be read (${error.message})`
        : head.length ? 'its output ended inside the PID marker line' : 'it wrote no PID marker line';
      this._onFront(null, reason, true);
    }
    if (this._opened && !this.destroyed) this._finish();
  }

  _finish() {
    if (this._failure) this.destroy(this._failure);
    else this.push(null);
  }

  _read() {
    if (this._opened && !this._ending && this._source) this._source.resume();
  }

  _destroy(error, callback) {
    // The front is still read, and the rest drained.
    this._held = [];
    if (this._source && !this._ending) this._source.resume();
    callback(error);
  }
}

module.exports = { MarkerReader, ChildOutput };
