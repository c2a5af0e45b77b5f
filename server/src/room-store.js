'use strict';

// A room's document on disk: a state file (`<room>.ydoc`, one Yjs update holding the whole document, the only file
// older data folders have) and update logs (`<room>.<generation>.ylog`) that every change is appended to. A
// background worker folds the logs into the state file once much of what they hold was replaced (see maybeCompact),
// so no change costs an encoding of the whole room and nothing on disk is written from the event loop's thread.
//
// What is durable when: an update's log record is written and flushed (fdatasync), and a new log's entry in the
// folder flushed too, before the update is acknowledged, that is before the connection that sent it hears its acknowledgement and before the test control
// that injected it answers. A crash of the server or of the machine after that loses nothing acknowledged. The
// room's other peers hear the update at the same moment (see room-worker.js); the answer to a step 1 may carry it
// earlier, and a peer hands the server whatever it lacks when it reconnects.

const fs = require('node:fs');
const fsp = require('node:fs/promises');
const path = require('node:path');
const { Worker } = require('node:worker_threads');
const Y = require('yjs');
const { recordHeader, readRecordGroups } = require('./room-log');
const { deletedContentBytes } = require('./doc-encoding');
const fsSync = require('./fs-sync');

const LOG_PATTERN = /^(.+)\.(\d+)\.ylog$/;

// Compactions of the rooms one thread holds run one at a time: each holds a second copy of its room while it works.
let compactionQueue = Promise.resolve();

function keepAside(file, reason, roomId) {
  const aside = `${file}.unreadable-${Date.now()}`;
  fs.renameSync(file, aside);
  fsSync.fsyncDir(path.dirname(file));
  console.error(`[room ${roomId}] ${path.basename(file)} unreadable (${reason}); moved to ${path.basename(aside)}`);
  return aside;
}

class RoomStore {
  // `onIdle` is called whenever the store has nothing left to write or compact.
  constructor({ dir, id, limits, onIdle = () => {} }) {
    this.dir = dir;
    this.id = id;
    this.limits = limits;
    this.onIdle = onIdle;
    this.stateFile = path.join(dir, `${id}.ydoc`);
    this.logs = new Map(); // generation -> bytes on disk
    this.stateBytes = 0;
    this.generation = 0; // the log appends go to
    this.handle = null; // open log of `handleGeneration`
    this.handleGeneration = 0;
    this.handleBytes = 0; // of whole records in the open log
    this.queue = []; // { payload, done } not yet written
    this.writing = null; // the running write's promise
    this.retryTimer = null;
    this.compaction = null;
    this.compactAfter = 0; // no compaction before this time (after a failed one)
    this.replacedBytes = 0; // of content dropped from the document since the last compaction
    this.loadedRecords = 0; // log records read when the room was opened
    this.worker = null;
    this.closed = false;
    this.folderUnsynced = false; // a log was made whose folder entry is not yet known to be flushed
  }

  logFile(generation) {
    return path.join(this.dir, `${this.id}.${generation}.ylog`);
  }

  // Reads the state file and the logs into a new document, each update given to `apply` (which throws for one it
  // cannot read); the log records in groups, each group in one transaction, after which `settle(doc)` is called.
  // Unreadable data is moved aside, never overwritten; a torn last log record (a crash in the middle of an append) is
  // dropped.
  load(apply = (doc, update) => Y.applyUpdate(doc, update), settle = () => {}) {
    // What the logs replaced of what came before them is counted as it drops out of the document, as the room counts
    // it afterwards (see noteReplaced).
    const countReplaced = (transaction) => {
      this.replacedBytes += deletedContentBytes(transaction);
    };
    let doc = new Y.Doc({ gc: true });
    doc.on('afterTransaction', countReplaced);
    for (const name of fs.readdirSync(this.dir)) {
      // A compaction cut short by a crash leaves its unfinished state file behind.
      if (name.startsWith(`.${this.id}.ydoc.`) && name.endsWith('.tmp')) fs.rmSync(path.join(this.dir, name), { force: true });
    }
    if (fs.existsSync(this.stateFile)) {
      const bytes = fs.readFileSync(this.stateFile);
      try {
        apply(doc, bytes);
        this.stateBytes = bytes.length;
      } catch (err) {
        keepAside(this.stateFile, err.message, this.id);
        doc.destroy();
        doc = new Y.Doc({ gc: true });
        doc.on('afterTransaction', countReplaced);
      }
    }
    this.replacedBytes = 0;
    const generations = fs
      .readdirSync(this.dir)
      .map((name) => LOG_PATTERN.exec(name))
      .filter((m) => m && m[1] === this.id)
      .map((m) => Number(m[2]))
      .sort((a, b) => a - b);
    for (const generation of generations) this.loadLog(doc, generation, apply, settle);
    // Appends carry on in the last log (it ends with a whole record now), so that opening a room often does not
    // leave a trail of small logs.
    this.generation = generations.length ? generations[generations.length - 1] : 1;
    doc.off('afterTransaction', countReplaced);
    this.maybeCompact({ loading: true, clients: doc.store.clients.size });
    return doc;
  }

  loadLog(doc, generation, apply, settle) {
    const file = this.logFile(generation);
    const fd = fs.openSync(file, 'r+');
    try {
      let failed = 0;
      const { goodBytes, size, damaged } = readRecordGroups(fd, (payloads) => {
        this.loadedRecords += payloads.length;
        Y.transact(doc, () => {
          for (const payload of payloads) {
            try {
              apply(doc, payload);
            } catch {
              failed += 1;
            }
          }
        });
        settle(doc);
      });
      if (failed > 0 || damaged) {
        // Kept as it was for whoever wants to rescue it; what could be read is in the document.
        const aside = `${file}.unreadable-${Date.now()}`;
        fs.copyFileSync(file, aside);
        console.error(
          `[room ${this.id}] ${path.basename(file)}: ${failed} record(s) unreadable` +
            `${damaged ? ', damaged after byte ' + goodBytes : ''}; a copy is in ${path.basename(aside)}`,
        );
      } else if (goodBytes < size) {
        console.error(`[room ${this.id}] ${path.basename(file)}: torn last record (${size - goodBytes} bytes) dropped`);
      }
      if (goodBytes < size) {
        fs.ftruncateSync(fd, goodBytes);
        fs.fsyncSync(fd);
      }
      this.logs.set(generation, goodBytes);
    } finally {
      fs.closeSync(fd);
    }
  }

  get logBytes() {
    let sum = 0;
    for (const bytes of this.logs.values()) sum += bytes;
    return sum;
  }

  get busy() {
    return this.queue.length > 0 || this.writing !== null || this.compaction !== null;
  }

  // Queues `update` for the log. Resolves once it is durable (see the top of this file); while writing fails, the
  // update stays queued and is tried again.
  append(update) {
    return new Promise((resolve) => {
      this.queue.push({ payload: update, done: resolve });
      this.pump();
    });
  }

  // Starts a write of everything queued unless one runs: appends that arrive meanwhile go together in the next one,
  // so a burst of changes costs a few flushes, not one each.
  pump() {
    if (this.writing || this.retryTimer || this.queue.length === 0 || this.closed) return;
    this.writing = this.writeBatch().finally(() => {
      this.writing = null;
      if (this.queue.length > 0) this.pump();
      else this.afterWrite();
    });
  }

  async writeBatch() {
    const batch = this.queue.splice(0);
    const buffers = [];
    let bytes = 0;
    for (const { payload } of batch) {
      const header = recordHeader(payload);
      buffers.push(header, payload);
      bytes += header.length + payload.length;
    }
    try {
      if (this.handle && this.handleGeneration !== this.generation) await this.closeLog();
      if (!this.handle) {
        // A new log: a crash of the machine could lose its entry in the folder, and the whole log with it, unless the
        // folder is flushed before anything written to it is acknowledged.
        if (!this.logs.has(this.generation)) this.folderUnsynced = true;
        this.handle = await fsp.open(this.logFile(this.generation), 'a', 0o600);
        this.handleGeneration = this.generation;
        this.handleBytes = this.logs.get(this.generation) || 0;
      }
      let written = 0;
      // writev may write less than asked (a full disk): the rest is written from where it stopped.
      while (written < bytes) {
        const { bytesWritten } = await this.handle.writev(remaining(buffers, written));
        if (bytesWritten === 0) throw new Error('nothing written');
        written += bytesWritten;
      }
      await this.handle.datasync();
      if (this.folderUnsynced) {
        await fsSync.fsyncDirAsync(this.dir);
        this.folderUnsynced = false;
      }
      this.handleBytes += bytes;
      this.logs.set(this.handleGeneration, this.handleBytes);
      for (const { done } of batch) done();
    } catch (err) {
      console.error(`[room ${this.id}] log write failed: ${err.message}; retrying`);
      // A part-written batch is cut off, so that the retry does not leave a damaged record in the middle of the log.
      if (this.handle) await this.handle.truncate(this.handleBytes).catch(() => {});
      this.queue.unshift(...batch);
      this.retryTimer = setTimeout(() => {
        this.retryTimer = null;
        this.pump();
      }, this.limits.saveRetryMs);
    }
  }

  async closeLog() {
    const handle = this.handle;
    this.handle = null;
    if (handle) await handle.close().catch(() => {});
  }

  afterWrite() {
    if (!this.busy) this.onIdle();
  }

  // Resolves once everything appended so far is durable; false when writing it failed.
  async flush() {
    if (this.queue.length > 0 && this.retryTimer) {
      clearTimeout(this.retryTimer);
      this.retryTimer = null;
      this.pump();
    }
    while (this.writing) {
      await this.writing;
      if (this.retryTimer) return false;
    }
    return this.queue.length === 0;
  }

  // Counts content the document dropped (removed or replaced) while its bytes are still in a log.
  noteReplaced(bytes) {
    this.replacedBytes += bytes;
    this.maybeCompact();
  }

  // Compaction pays off only where the logs hold content the room no longer has: a room that only grows would be
  // rewritten again and again for nothing, and the worker holds a second copy of the room while it works. So the logs
  // are folded in once the content replaced since the last compaction reaches half the room's size (and a floor, so
  // that a small room is not rewritten every few changes): the disk holds at most about one and a half times the room.
  // When the room is opened, the same holds for what its logs replaced; and logs of very many records (a text typed
  // into change by change) are folded in too, or every opening would replay them one by one, unless they are about
  // as many as the room's `clients` (each record a session's first change, say): folded, they would be as many structs
  // to read again, and the worker would hold a second copy of a room of many clients for nothing. Logs that only hold
  // a room's growth in few large records are left: opening a large room would cost twice its memory for nothing,
  // while peers join it.
  maybeCompact({ loading = false, clients = 0 } = {}) {
    if (this.compaction || this.closed || Date.now() < this.compactAfter) return;
    const floor = this.limits.compactMinBytes;
    const live = Math.max(0, this.stateBytes + this.logBytes - this.replacedBytes);
    const replaced = this.replacedBytes > Math.max(floor, live / 2);
    const manyRecords = loading && this.loadedRecords > this.limits.compactRecords && this.loadedRecords > 2 * clients;
    if (!replaced && !manyRecords) return;
    this.compaction = this.compact().finally(() => {
      this.compaction = null;
      if (!this.busy) this.onIdle();
    });
  }

  async compact() {
    // New appends go to a new log from here; the ones before it are folded in once their last write is done.
    const upTo = this.generation;
    this.generation += 1;
    const replaced = this.replacedBytes;
    if (this.writing) await this.writing;
    const generations = [...this.logs.keys()].filter((g) => g <= upTo).sort((a, b) => a - b);
    if (generations.length === 0) return;
    const job = () => this.runWorker(generations.map((g) => this.logFile(g)));
    const run = compactionQueue.then(job, job);
    compactionQueue = run.catch(() => {});
    try {
      const stateBytes = await run;
      this.stateBytes = stateBytes;
      this.replacedBytes = Math.max(0, this.replacedBytes - replaced);
      for (const g of generations) {
        if (g === this.handleGeneration) await this.closeLog();
        await fsp.rm(this.logFile(g), { force: true });
        this.logs.delete(g);
      }
    } catch (err) {
      if (!this.closed) console.error(`[room ${this.id}] compaction failed: ${err.message}; the logs are kept`);
      this.compactAfter = Date.now() + this.limits.saveRetryMs;
    }
  }

  runWorker(logFiles) {
    if (this.closed) return Promise.reject(new Error('closed'));
    return new Promise((resolve, reject) => {
      const worker = new Worker(path.join(__dirname, 'compact-worker.js'), {
        workerData: { stateFile: this.stateFile, logFiles },
      });
      this.worker = worker;
      let result;
      worker.once('message', (message) => {
        result = message;
      });
      worker.once('error', reject);
      worker.once('exit', (code) => {
        this.worker = null;
        if (result && result.ok) resolve(result.stateBytes);
        else reject(new Error(result ? result.error : `worker stopped (${code})`));
      });
    });
  }

  // Writes what is queued and lets go of the files. A compaction still running is stopped: its logs stay and are
  // read on the next start.
  async close() {
    const ok = await this.flush();
    this.closed = true;
    clearTimeout(this.retryTimer);
    if (this.worker) await this.worker.terminate();
    if (this.compaction) await this.compaction;
    await this.closeLog();
    return ok;
  }
}

// The part of `buffers` after its first `skip` bytes.
function remaining(buffers, skip) {
  const rest = [];
  for (const b of buffers) {
    if (skip >= b.length) skip -= b.length;
    else {
      rest.push(skip > 0 ? b.subarray(skip) : b);
      skip = 0;
    }
  }
  return rest;
}

module.exports = { RoomStore };
