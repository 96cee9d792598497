'use strict';
// Takes the launcher's PID marker line off the front of its output.
const { Transform } = require('node:stream');

// "### PID=" + up to 10 digits + " ###\n": never longer than 23 bytes.
const MARKER = /^### PID=(0|[1-9][0-9]{0,9}) ###\n$/;
const LONGEST = 23;

// Passes everything after the marker on, byte for byte, however the marker is
// split across chunks. Calls onMarker(pid) when the line is complete, or
// onNoMarker(reason, ended) when the output does not begin with one (ended:
// the output ended before one could be complete); the bytes are then passed
// on as they came.
class MarkerSplitter extends Transform {
  constructor(onMarker, onNoMarker) {
    super();
    this._head = Buffer.alloc(0);
    this._onMarker = onMarker;
    this._onNoMarker = onNoMarker;
  }

  _transform(chunk, encoding, callback) {
    if (this._head === null) {
      callback(null, chunk);
      return;
    }
    const head = Buffer.concat([this._head, chunk]);
    const end = head.indexOf(0x0a);
    if (end < 0 && head.length < LONGEST) {
      this._head = head;
      callback();
      return;
    }
    this._head = null;
    const found = end >= 0 && MARKER.exec(head.subarray(0, end + 1).toString('latin1'));
    if (found) {
      this._onMarker(Number(found[1]));
      callback(null, end + 1 < head.length ? head.subarray(end + 1) : undefined);
    } else {
      this._onNoMarker('its output does not begin with a PID marker line', false);
      callback(null, head);
    }
  }

  _flush(callback) {
    if (this._head !== null) {
      const head = this._head;
      this._head = null;
      this._onNoMarker(head.length ? 'its output ended inside the PID marker line' : 'it wrote no PID marker line', true);
      if (head.length) this.push(head);
    }
    callback();
  }
}

module.exports = { MarkerSplitter };
