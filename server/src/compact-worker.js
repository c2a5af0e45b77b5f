'use strict';

// Folds a room's logs into its state file, off the server's event loop: reads the state file and the logs into a
// document, writes the document's state to a temporary file, flushes it and renames it over the state file. The
// logs are left for the server to delete: until they are, a crash finds both, and reading an update twice is harmless.

const fs = require('node:fs');
const path = require('node:path');
const { parentPort, workerData } = require('node:worker_threads');
const Y = require('yjs');
const { readRecords } = require('./room-log');
const { encodeStateAsUpdateChunks } = require('./doc-encoding');
const { fsyncDir } = require('./fs-sync');

function compact({ stateFile, logFiles }) {
  const doc = new Y.Doc({ gc: true });
  if (fs.existsSync(stateFile)) Y.applyUpdate(doc, fs.readFileSync(stateFile));
  for (const file of logFiles) {
    const fd = fs.openSync(file, 'r');
    try {
      readRecords(fd, (payload) => Y.applyUpdate(doc, payload));
    } finally {
      fs.closeSync(fd);
    }
  }
  const chunks = encodeStateAsUpdateChunks(doc);
  doc.destroy();
  const tmp = path.join(path.dirname(stateFile), `.${path.basename(stateFile)}.${process.pid}.${Date.now()}.tmp`);
  let fd;
  let bytes = 0;
  try {
    fd = fs.openSync(tmp, 'w', 0o600);
    for (const chunk of chunks) {
      let offset = 0;
      while (offset < chunk.length) offset += fs.writeSync(fd, chunk, offset, chunk.length - offset);
      bytes += chunk.length;
    }
    fs.fsyncSync(fd);
    fs.closeSync(fd);
    fd = undefined;
    fs.renameSync(tmp, stateFile);
    fsyncDir(path.dirname(stateFile));
  } catch (err) {
    if (fd !== undefined) fs.closeSync(fd);
    fs.rmSync(tmp, { force: true });
    throw err;
  }
  return bytes;
}

try {
  parentPort.postMessage({ ok: true, stateBytes: compact(workerData) });
} catch (err) {
  parentPort.postMessage({ ok: false, error: err.message });
}
