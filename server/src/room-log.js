'use strict';

// The record format of a room's update log: each record is its payload's length (u32, little-endian), the CRC-32 of
// the payload (u32, little-endian) and the payload (one Yjs update). A crash can leave the last record torn; the
// checksum tells a torn or damaged record from a whole one.

const fs = require('node:fs');
const zlib = require('node:zlib');

const HEADER_BYTES = 8;

let table;
function crc32Js(bytes) {
  if (!table) {
    table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
      let c = n;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
      table[n] = c >>> 0;
    }
  }
  let crc = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) crc = table[(crc ^ bytes[i]) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

// Node has a native CRC-32 from 20.15 on; older ones (Debian's) take the table-driven one.
const crc32 = typeof zlib.crc32 === 'function' ? (bytes) => zlib.crc32(bytes) >>> 0 : crc32Js;

// The header that goes before `payload` in the log; the payload itself is written from its own buffer.
function recordHeader(payload) {
  const header = Buffer.allocUnsafe(HEADER_BYTES);
  header.writeUInt32LE(payload.length, 0);
  header.writeUInt32LE(crc32(payload), 4);
  return header;
}

// Reads the whole records of the log open as `fd`, one at a time, and hands each payload to `onRecord`. Stops at
// the first record that is cut short or fails its checksum. Returns the length of the whole records (`goodBytes`),
// the file's size, and whether what follows them is more than one torn last record or zeros (`damaged`): data a crash
// in the middle of an append cannot explain.
function readRecords(fd, onRecord) {
  const size = fs.fstatSync(fd).size;
  const header = Buffer.alloc(HEADER_BYTES);
  let offset = 0;
  while (offset < size) {
    if (size - offset < HEADER_BYTES) return { goodBytes: offset, size, damaged: false };
    fs.readSync(fd, header, 0, HEADER_BYTES, offset);
    const length = header.readUInt32LE(0);
    const end = offset + HEADER_BYTES + length;
    if (end > size) return { goodBytes: offset, size, damaged: false };
    const payload = Buffer.allocUnsafe(length);
    fs.readSync(fd, payload, 0, length, offset + HEADER_BYTES);
    // No update is empty: a zero length is the zeros a crash can leave where an append had not reached the disk.
    if (length === 0 || crc32(payload) !== header.readUInt32LE(4)) {
      return { goodBytes: offset, size, damaged: end < size && !allZeros(fd, offset, size) };
    }
    onRecord(new Uint8Array(payload.buffer, payload.byteOffset, payload.length));
    offset = end;
  }
  return { goodBytes: offset, size, damaged: false };
}

// Records are replayed in groups of at most this many, or this many bytes: each group is applied in one Yjs
// transaction, and every transaction walks the room's clients, so a room of many small records (one per session of a
// peer, each a client of its own) would cost a walk per record. The bytes bound what a group holds until it is applied,
// and what the document keeps of replaced content until the transaction's end drops it.
const GROUP_RECORDS = 1000000;
const GROUP_BYTES = 16 * 1024 * 1024;

// readRecords, with the payloads handed to `onGroup` as lists of consecutive records (see GROUP_RECORDS).
function readRecordGroups(fd, onGroup, { maxRecords = GROUP_RECORDS, maxBytes = GROUP_BYTES } = {}) {
  let group = [];
  let bytes = 0;
  const flush = () => {
    if (group.length === 0) return;
    const full = group;
    group = [];
    bytes = 0;
    onGroup(full);
  };
  const result = readRecords(fd, (payload) => {
    group.push(payload);
    bytes += payload.length;
    if (group.length >= maxRecords || bytes >= maxBytes) flush();
  });
  flush();
  return result;
}

function allZeros(fd, from, to) {
  const chunk = Buffer.alloc(64 * 1024);
  for (let offset = from; offset < to; offset += chunk.length) {
    const n = fs.readSync(fd, chunk, 0, Math.min(chunk.length, to - offset), offset);
    for (let i = 0; i < n; i++) if (chunk[i] !== 0) return false;
  }
  return true;
}

module.exports = { recordHeader, readRecords, readRecordGroups, crc32, crc32Js, HEADER_BYTES };
