'use strict';

// Folds a room's logs into its state file, off the server's event loop: reads the state file and the logs into a
// document, writes the document's state to a temporary file, flushes it and renames it over the state file. The
// logs are left for the server to delete: until they are, a crash finds both, and reading an update twice is harmless.

const fs = require('node:fs');
const path = require('node:path');
const { parentPort, workerData } = require('node:worker_threads');
const Y = require('yjs');
const { readRecordGroups } = require('./room-log');
const { encodeStateAsUpdateChunks } = require('./doc-encoding');
const { fsyncDir } = require('./fs-sync');
const { PendingUpdates } = require('./pending-updates');

const PIECE_BYTES = 1024 * 1024;

function compact({ stateFile, logFiles }) {
  const doc = new Y.Doc({ gc: true });
  // Updates that wait for changes the logs lack are kept aside as the room keeps them (Yjs would merge all of them
  // again with every record that follows), and go into the state file with the rest.
  const pending = new PendingUpdates(doc, { pieceBytes: PIECE_BYTES });
  // The records in groups, each in one transaction, as the room reads them (see readRecordGroups).
  const apply = (updates) => {
    Y.transact(doc, () => {
      for (const update of updates) pending.apply(update, 'disk', { bounded: false });
    });
    pending.retry();
  };
  if (fs.existsSync(stateFile)) apply([fs.readFileSync(stateFile)]);
  for (const file of logFiles) {
    const fd = fs.openSync(file, 'r');
    try {
      readRecordGroups(fd, apply);
    } finally {
      fs.closeSync(fd);
    }
  }
  const tmp = path.join(path.dirname(stateFile), `.${path.basename(stateFile)}.${process.pid}.${Date.now()}.tmp`);
  let fd;
  let bytes = 0;
  const write = (chunk) => {
    let offset = 0;
    while (offset < chunk.length) offset += fs.writeSync(fd, chunk, offset, chunk.length - offset);
    bytes += chunk.length;
  };
  try {
    fd = fs.openSync(tmp, 'w', 0o600);
    if (pending.empty) {
      // Written as it is encoded: the worker holds the document and a buffer or two, not a second copy of the room.
      encodeStateAsUpdateChunks(doc, undefined, undefined, write);
    } else {
      const chunks = encodeStateAsUpdateChunks(doc);
      write(Y.mergeUpdates([new Uint8Array(Buffer.concat(chunks)), ...pending.snapshot()]));
    }
    doc.destroy();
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
