'use strict';

// A thread that holds room documents: it reads them from disk, applies what peers send, answers their sync step 1,
// and keeps each room's log (see room-store.js). Applying a large update, encoding a whole room for a newcomer and
// collecting the garbage of a large document take this thread's time, not the server's event loop, so the server
// keeps answering other peers, other rooms and HTTP meanwhile.
//
// Messages from the server (`op` names what to do; every one but `shutdown` names its `room`):
//   join {conn}, leave {conn}       a connection entered or left the room; a joining one is sent the sync step 1
//   sync {conn, bytes, length}      a sync message the connection sent (step 1, step 2 or update), in its fragments
//   sent {conn}                     a piece of the answer to the connection's step 1 went out to the peer
//   release                         the room has no connections: close it once nothing is left to write
//   inject {req, update}            test control: apply, answer once durable
//   document {req}, status {req}    test controls: the whole document; whether a compaction runs
//   shutdown                        write everything and answer
// Messages to the server:
//   send {room, conns, message}     `message` (one buffer or a message's fragments) for each of `conns`, in order;
//                                   with `piece`, the server answers `sent` once it went out, and `last` marks the
//                                   answer's step 2; a room's update (`forward`) to a connection whose answer is still
//                                   being sent waits for that step 2
//   close {room, conn, code, reason} close the connection
//   unanswered {room, conn}         a step 1 of the connection's could not be read: nothing waits for its answer
//   took {room, bytes}              a sync message is being taken (applied or answered)
//   reply {req, ...}                the answer to a request
//   released {room}                 the room is closed here
//   failed {room, error}            the room could not be opened

const { parentPort, workerData } = require('node:worker_threads');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { RoomStore } = require('./room-store');
const { encodeStateAsUpdateChunks, PieceEncoder, contentBytes } = require('./doc-encoding');
const { PendingUpdates } = require('./pending-updates');
const { MESSAGE_SYNC, syncMessage } = require('./sync-message');

const { roomsDir, limits } = workerData;

// The acknowledgement of a step 2 or update: a sync update carrying the empty update. No other empty update is ever
// sent, and Yjs clients apply it as nothing.
const ACK = new Uint8Array([MESSAGE_SYNC, syncProtocol.messageYjsUpdate, 2, 0, 0]);

// How many pieces of an answer to a step 1 may wait to go out to the peer: the next one is made only once one of
// them went, so a newcomer to a large room costs a few pieces of memory, not a copy of the room.
const PIECES_AHEAD = 2;

// Whether `value`, a value read from an update, is or holds a Uint8Array (which yjs reads as a view of the update).
function holdsBytes(value) {
  if (value instanceof Uint8Array) return true;
  if (Array.isArray(value)) return value.some(holdsBytes);
  if (value !== null && typeof value === 'object') return Object.values(value).some(holdsBytes);
  return false;
}

// Whether the structs `transaction` added may keep views of the update they were read from.
function holdsReceivedBytes(doc, transaction) {
  for (const [client, clock] of transaction.afterState) {
    const before = transaction.beforeState.get(client) || 0;
    if (before === clock) continue;
    const structs = doc.store.clients.get(client);
    for (let i = Y.findIndexSS(structs, before); i < structs.length; i++) {
      const content = structs[i].content;
      if (content instanceof Y.ContentBinary) return true;
      if (content instanceof Y.ContentAny && holdsBytes(content.arr)) return true;
      if (content instanceof Y.ContentDoc && holdsBytes(content.opts)) return true;
    }
  }
  return false;
}

// The distinct ArrayBuffers under `message`, for handing its bytes over instead of copying them.
function buffersOf(message) {
  const parts = Array.isArray(message) ? message : [message];
  return [...new Set(parts.map((part) => part.buffer))];
}

function post(message, transfer) {
  parentPort.postMessage(message, transfer);
}

class Room {
  constructor(id) {
    this.id = id;
    this.members = new Set(); // connection ids
    this.releasing = false;
    this.lastWrite = null; // the log write of the latest update
    this.store = new RoomStore({ dir: roomsDir, id, limits, onIdle: () => this.closeIfReleased() });
    // What the document cannot take yet waits aside, here as it did when it was logged.
    this.pending = null;
    this.doc = this.store.load((doc, update) => {
      if (!this.pending || this.pending.doc !== doc) this.pending = this.newPending(doc);
      if (this.pending.apply(update, 'disk').refused) {
        console.error(`[room ${this.id}] more than ${limits.pendingBytes} bytes of the logs wait for changes the room lacks; the rest is left in the logs`);
      }
      this.pending.retry();
    });
    if (!this.pending || this.pending.doc !== this.doc) this.pending = this.newPending(this.doc);
    this.expiryTimer = null;
    this.scheduleExpiry();

    this.changed = []; // the transactions that changed the document and are not yet logged or passed on
    this.acks = new Map(); // connection id -> promise of its latest acknowledgement sent
    this.answers = new Map(); // connection id -> { queue: PieceEncoders, out: pieces not yet gone out }
    // Before the transaction's end drops what it deleted: how much content the logs now carry for nothing.
    this.doc.on('afterTransaction', (transaction) => {
      let bytes = 0;
      Y.iterateDeletedStructs(transaction, transaction.deleteSet, (struct) => {
        if (struct instanceof Y.Item) bytes += contentBytes(struct.content);
      });
      if (bytes > 0) this.store.noteReplaced(bytes);
    });
    this.doc.on('afterTransactionCleanup', (transaction) => {
      const changed =
        transaction.deleteSet.clients.size > 0 ||
        [...transaction.afterState].some(([client, clock]) => (transaction.beforeState.get(client) || 0) !== clock);
      if (changed) this.changed.push(transaction);
    });
  }

  newPending(doc) {
    return new PendingUpdates(doc, { pieceBytes: limits.pieceBytes, maxBytes: limits.pendingBytes, maxAgeMs: limits.pendingMs });
  }

  // What waits for changes the room lacks is dropped once it waited pendingMs.
  scheduleExpiry() {
    if (this.expiryTimer || this.closing) return;
    const at = this.pending.nextExpiry();
    if (at === null) return;
    this.expiryTimer = setTimeout(() => {
      this.expiryTimer = null;
      const dropped = this.pending.expire();
      if (dropped > 0) console.error(`[room ${this.id}] ${dropped} bytes waited ${limits.pendingMs} ms for changes the room lacks; dropped`);
      this.scheduleExpiry();
    }, Math.max(0, at - Date.now()));
    this.expiryTimer.unref();
  }

  // Logs `update` (unless it is in the log already) and, once that is durable, passes it to the room's connections
  // but `sender`, which hears an acknowledgement instead (see acknowledge). A connection still being sent the room
  // gets it after the last piece (the server's side holds it back until then). The others may as well wait the
  // moment it takes, since then the bytes go to the server's thread once, handed over rather than copied, when the
  // log is done with them.
  publish(update, sender, log = true) {
    let durable = this.lastWrite || Promise.resolve();
    if (log) {
      durable = this.store.append(update);
      this.lastWrite = durable;
    }
    const conns = [...this.members].filter((conn) => conn !== sender);
    if (conns.length === 0) return;
    const message = syncMessage(syncProtocol.messageYjsUpdate, [update]);
    durable.then(() => post({ op: 'send', room: this.id, conns, message, forward: true }, buffersOf(message)));
  }

  // Logs (with `log`) and passes on what the transactions in `changed` did, in updates of at most about a piece.
  publishChanges(sender, log) {
    const changed = this.changed;
    this.changed = [];
    for (const transaction of changed) {
      const encoder = PieceEncoder.ofTransaction(this.doc, transaction, limits.pieceBytes);
      for (let piece = encoder.next(); piece; piece = encoder.next()) this.publish(join(piece.buffers), sender, log);
    }
  }

  // Sends `conn` one acknowledgement once everything it sent so far is durable: its messages are applied in the order
  // they came, and the log writes in the order it was given updates, so its latest write covers them all.
  acknowledge(conn) {
    const durable = this.lastWrite || Promise.resolve();
    const previous = this.acks.get(conn) || Promise.resolve();
    const sent = Promise.all([previous, durable]).then(() => {
      if (this.members.has(conn)) post({ op: 'send', room: this.id, conns: [conn], message: ACK });
    });
    this.acks.set(conn, sent);
    sent.then(() => {
      if (this.acks.get(conn) === sent) this.acks.delete(conn);
    });
  }

  // Answers a step 1 with what the peer lacks of the room as it is now, in pieces made as the earlier ones go out;
  // what changes after it goes to the peer as it does to everyone (after the last piece).
  answer(conn, stateVector) {
    let answer = this.answers.get(conn);
    if (!answer) {
      answer = { queue: [], out: 0 };
      this.answers.set(conn, answer);
    }
    answer.queue.push(new PieceEncoder(this.doc, stateVector, limits.pieceBytes, { waiting: this.pending.snapshot() }));
    this.sendPieces(conn);
  }

  // A piece went out to `conn`.
  pieceSent(conn) {
    const answer = this.answers.get(conn);
    if (!answer) return;
    answer.out -= 1;
    this.sendPieces(conn);
  }

  sendPieces(conn) {
    const answer = this.answers.get(conn);
    if (!answer) return;
    while (answer.queue.length > 0 && answer.out < PIECES_AHEAD) {
      const { buffers, last } = answer.queue[0].next();
      if (last) answer.queue.shift();
      const subtype = last ? syncProtocol.messageYjsSyncStep2 : syncProtocol.messageYjsUpdate;
      const message = syncMessage(subtype, buffers);
      answer.out += 1;
      post({ op: 'send', room: this.id, conns: [conn], message, piece: true, last }, buffersOf(message));
    }
    if (answer.queue.length === 0 && answer.out === 0) this.answers.delete(conn);
  }

  leave(conn) {
    this.members.delete(conn);
    this.answers.delete(conn);
    this.acks.delete(conn);
  }

  // Applies an update from `from` (a connection id, or a name for the test control) and logs and passes on what it
  // changed. Encoding the changes again costs about as much as applying them, and a copy of the update's size, so
  // when the update's changes are now all in the document (nothing of it waits for changes the room lacks) the peer's
  // bytes are logged and passed on instead: applying them anywhere gives the same document, since what a document
  // already holds is skipped. Parts of them the room already had make no difference to anyone but the log's size; an
  // update that holds nothing new is neither logged nor passed on. A step 2 may be a whole document of which little
  // is new: only the new part is. What waits is logged as it is kept, and what it lets through later is passed on
  // then. Returns false when what would wait was refused (and nothing of it kept).
  applyUpdate(update, from, asReceived) {
    const sender = typeof from === 'number' ? from : null;
    this.changed = [];
    let result = null;
    try {
      result = this.pending.apply(update, from);
    } finally {
      const whole = asReceived && result && result.kept.length === 0 && !result.refused && this.changed.length === 1;
      if (whole) {
        const [transaction] = this.changed;
        this.changed = [];
        // The document keeps views of the received bytes for binary values: those bytes stay here, and the ones
        // handed to the server's thread are a copy.
        this.publish(holdsReceivedBytes(this.doc, transaction) ? update.slice() : update, sender);
      } else {
        this.publishChanges(sender, true);
      }
      if (result) for (const kept of result.kept) this.lastWrite = this.store.append(kept);
    }
    this.pending.retry((origin) => this.publishChanges(typeof origin === 'number' ? origin : null, false));
    this.scheduleExpiry();
    return !result.refused;
  }

  join(conn) {
    this.members.add(conn);
    // Every connection starts with the server's sync step 1.
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, MESSAGE_SYNC);
    syncProtocol.writeSyncStep1(encoder, this.doc);
    post({ op: 'send', room: this.id, conns: [conn], message: encoding.toUint8Array(encoder), greeting: true });
  }

  // A step 2 or an update is acknowledged whatever it held, even when it could not be read: the peer counts its
  // messages, not their contents. One whose part that waits for changes the room lacks would pass the bound of what
  // waits closes the connection instead: its peer sends it again, with what it needs, when it reconnects.
  receiveSync(conn, bytes) {
    let subtype;
    let refused = false;
    try {
      const decoder = decoding.createDecoder(bytes);
      decoding.readVarUint(decoder); // the message type, sync
      subtype = decoding.readVarUint(decoder);
      switch (subtype) {
        case syncProtocol.messageYjsSyncStep1:
          this.answer(conn, decoding.readVarUint8Array(decoder));
          break;
        case syncProtocol.messageYjsSyncStep2:
        case syncProtocol.messageYjsUpdate:
          refused = !this.applyUpdate(decoding.readVarUint8Array(decoder), conn, subtype === syncProtocol.messageYjsUpdate);
          break;
        default:
          throw new Error(`unknown sync message type ${subtype}`);
      }
    } catch (err) {
      console.error(`[room ${this.id}] malformed message (${bytes.length} bytes) ignored: ${err.message}`);
      // The room's changes wait for the answer to a step 1 there will not be.
      if (subtype === syncProtocol.messageYjsSyncStep1) post({ op: 'unanswered', room: this.id, conn });
    }
    if (refused) {
      console.error(`[room ${this.id}] an update would leave more than ${limits.pendingBytes} bytes waiting for changes the room lacks; its connection is closed`);
      // After the acknowledgements of what it sent before.
      Promise.all([this.acks.get(conn), this.lastWrite]).then(() => {
        post({ op: 'close', room: this.id, conn, code: 1008, reason: 'Too much waits for changes the room lacks' });
      });
      return;
    }
    if (subtype === syncProtocol.messageYjsSyncStep2 || subtype === syncProtocol.messageYjsUpdate) this.acknowledge(conn);
  }

  closeIfReleased() {
    if (!this.releasing || this.members.size > 0 || this.store.busy || this.closing) return;
    this.closing = this.close().then((ok) => {
      if (!ok) console.error(`[room ${this.id}] closed with changes not written`);
      post({ op: 'released', room: this.id });
      return ok;
    });
    rooms.delete(this.id);
    closing.set(this.id, this.closing);
    this.closing.finally(() => {
      if (closing.get(this.id) === this.closing) closing.delete(this.id);
    });
  }

  async close() {
    clearTimeout(this.expiryTimer);
    const ok = await this.store.close();
    this.doc.destroy();
    return ok;
  }
}

const rooms = new Map(); // id -> Room
const closing = new Map(); // id -> promise of a room still being closed
const waiting = new Map(); // id -> messages for a room that opens once its previous close is done
const failed = new Set(); // rooms that could not be opened; their messages are dropped until the next `join`

function answer(message, body, transfer) {
  if (message.req !== undefined) post({ op: 'reply', req: message.req, ...body }, transfer);
}

// The open room `id`, opening it if needed; undefined when it cannot be opened now.
function openRoom(id, message) {
  let room = rooms.get(id);
  if (room) return room;
  if (failed.has(id) && message.op !== 'join') {
    answer(message, { error: 'the room could not be opened' });
    return undefined;
  }
  failed.delete(id);
  try {
    room = new Room(id);
  } catch (err) {
    console.error(`[room ${id}] could not be opened: ${err.message}`);
    failed.add(id);
    post({ op: 'failed', room: id, error: err.message });
    answer(message, { error: err.message });
    return undefined;
  }
  rooms.set(id, room);
  return room;
}

// The server reads a room's connections only while it has not handed this thread too much of them: a sync message
// counts until it is taken, and one that changed the document until that change is in the log, so that what waits
// here for the disk is bounded as well.
function took(message, written = null) {
  // Only the figures are kept until the write is done, not the message's bytes.
  const { room } = message;
  const bytes = message.length;
  const done = () => post({ op: 'took', room, bytes });
  if (written) written.then(done);
  else done();
}

// A message's fragments as one buffer.
function join(parts) {
  if (parts.length === 1) return parts[0];
  return new Uint8Array(Buffer.concat(parts));
}

async function handle(message) {
  const room = openRoom(message.room, message);
  if (!room) {
    if (message.op === 'sync') took(message);
    return;
  }
  // Whatever comes after a release means the room is in use again.
  if (message.op !== 'release') room.releasing = false;
  switch (message.op) {
    case 'join':
      room.join(message.conn);
      break;
    case 'leave':
      room.leave(message.conn);
      break;
    case 'sent':
      room.pieceSent(message.conn);
      break;
    case 'sync': {
      const before = room.lastWrite;
      room.receiveSync(message.conn, join(message.bytes));
      took(message, room.lastWrite !== before ? room.lastWrite : null);
      break;
    }
    case 'release':
      room.releasing = true;
      room.closeIfReleased();
      break;
    case 'inject':
      try {
        room.applyUpdate(message.update, 'test-control', false);
      } catch (err) {
        answer(message, { error: err.message });
        return;
      }
      answer(message, { ok: await room.store.flush() });
      break;
    case 'document': {
      const chunks = encodeStateAsUpdateChunks(room.doc);
      answer(message, { chunks }, buffersOf(chunks));
      break;
    }
    case 'status':
      answer(message, { compacting: room.store.compaction !== null });
      break;
    default:
      console.error(`[room worker] unknown request ${message.op}`);
  }
}

let stopping = false;

async function shutdown(message) {
  stopping = true;
  const open = [...rooms.values()];
  rooms.clear();
  const results = await Promise.all([...open.map((room) => room.close()), ...closing.values()]);
  answer(message, { ok: results.every((ok) => ok !== false) });
}

parentPort.on('message', (message) => {
  if (stopping) return;
  // A piece that went out after its room closed asks for nothing more.
  if (message.op === 'sent' && !rooms.has(message.room)) return;
  if (message.op === 'shutdown') {
    shutdown(message);
    return;
  }
  const id = message.room;
  // A room being closed opens again only once its last writes are done; what comes for it meanwhile waits, in order.
  const queued = waiting.get(id);
  if (queued) {
    queued.push(message);
    return;
  }
  const previous = closing.get(id);
  if (previous && !rooms.has(id)) {
    const list = [message];
    waiting.set(id, list);
    previous.then(() => {
      waiting.delete(id);
      for (const m of list) handle(m);
    });
    return;
  }
  handle(message);
});
