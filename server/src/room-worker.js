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
//   behind {conn}                   the connection has too much unsent: it is passed no more updates for now
//   drained {conn}                  it took what was waiting: it is sent what the room gained meanwhile
//   release                         the room has no connections: close it once nothing is left to write
//   inject {req, update}            test control: apply, answer once durable
//   document {req}, status {req}    test controls: the whole document; whether a compaction runs
//   shutdown                        write everything and answer
// Messages to the server:
//   send {room, conns, message}     `message` (one buffer or a message's fragments) for each of `conns`, in order;
//                                   with `piece`, the server answers `sent` once it went out, and `answered` counts
//                                   the step 1s and catch-ups whose answer this last piece ends; a room's update
//                                   (`forward`) to a connection whose answer is still being sent waits for that end
//   answered {room, conn, requests} the same, for a catch-up that ended with nothing to send
//   catching-up {room, conn}        a catch-up begins: the room's updates handed over from here wait for its end
//   took {room, bytes}              a sync message is being taken (applied or answered)
//   close {room, conn, code, reason} the connection sent what the room refuses: it is closed, its peer told why
//   reply {req, ...}                the answer to a request
//   released {room}                 the room is closed here
//   failed {room, error}            the room could not be opened

const { parentPort, workerData } = require('node:worker_threads');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { RoomStore } = require('./room-store');
const { encodeStateAsUpdateChunks, PieceEncoder, deletedContentBytes } = require('./doc-encoding');
const { PendingUpdates } = require('./pending-updates');
const { MESSAGE_SYNC, syncMessage } = require('./sync-message');
const { scanUpdate } = require('./update-scan');
const { contradictedClient, structsWithin } = require('./held-content');

const { roomsDir, limits } = workerData;

// The acknowledgement of a step 2 or update: a sync update carrying the empty update. No other empty update is ever
// sent, and Yjs clients apply it as nothing.
const ACK = new Uint8Array([MESSAGE_SYNC, syncProtocol.messageYjsUpdate, 2, 0, 0]);

// Close codes a peer is told why the room refused what it sent (the reason names the limit): nothing of the refused
// message is acknowledged, and the peer cannot sync until it sends something else.
const CLOSE_UNREADABLE = 1007;
const CLOSE_POLICY = 1008;

// Thrown for a message the room refuses; closes its connection with `code` and `reason`.
class Refusal extends Error {
  constructor(code, reason) {
    super(reason);
    this.code = code;
  }
}

// The refusal of a message the room could not read (`err` says why, in the server's log only).
function unreadable(err) {
  const refusal = new Refusal(CLOSE_UNREADABLE, 'Unreadable sync message');
  refusal.cause = err;
  return refusal;
}

// The connection a change came from, or null for one from elsewhere (the disk, a test control, what waited).
const senderOf = (from) => (typeof from === 'number' ? from : null);

// The one connection all of `froms` came from, or null: changes of several senders go to everyone.
function commonSender(froms) {
  const senders = new Set(froms);
  return senders.size === 1 ? senderOf(senders.values().next().value) : null;
}

// The lower of two state vectors, client by client: what a peer at either of them lacks.
function lowerStateVector(a, b) {
  const x = Y.decodeStateVector(a);
  const y = Y.decodeStateVector(b);
  const encoder = encoding.createEncoder();
  const both = [...x].filter(([client]) => y.has(client));
  encoding.writeVarUint(encoder, both.length);
  for (const [client, clock] of both) {
    encoding.writeVarUint(encoder, client);
    encoding.writeVarUint(encoder, Math.min(clock, y.get(client)));
  }
  return encoding.toUint8Array(encoder);
}

// How many pieces of an answer to a step 1 may wait to go out to the peer: the next one is made only once one of
// them went, so a newcomer to a large room costs a few pieces of memory, not a copy of the room.
const PIECES_AHEAD = 2;

// A piece is made this many structs at a time, what came for the room meanwhile taken in between: a piece of a room of
// many clients holds tens of thousands of small structs, and the other members' changes need not wait for all of them.
const STRUCTS_PER_TURN = 8192;

// Whether `transaction` changed the document. What changed a type, removed something or brought a new client says so
// at once; otherwise (structs of a known client that are not in a type, such as collected ones) the clients are
// compared, as few as it takes.
function changedDocument({ changed, deleteSet, beforeState, afterState }) {
  if (changed.size > 0 || deleteSet.clients.size > 0 || afterState.size !== beforeState.size) return true;
  for (const [client, clock] of afterState) if (beforeState.get(client) !== clock) return true;
  return false;
}

// A state vector of `size` clients, from [client, clock] pairs, encoded in their order: Yjs sorts the clients first,
// which for a room of many clients takes longer than the rest of a message that carries them.
function encodeStateVectorOf(size, pairs) {
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, size);
  for (const [client, clock] of pairs) {
    encoding.writeVarUint(encoder, client);
    encoding.writeVarUint(encoder, clock);
  }
  return encoding.toUint8Array(encoder);
}

// Each client of a document's store with the clock it has up to.
function* clocksOf(clients) {
  for (const [client, structs] of clients) {
    const last = structs[structs.length - 1];
    yield [client, last.id.clock + last.length];
  }
}

// The room's state vector as the sync step 1 carries it, written straight from its clients.
const stateVectorOf = (doc) => encodeStateVectorOf(doc.store.clients.size, clocksOf(doc.store.clients));

// Whether `buffers` hold the empty update: no structs, no deletions.
function isEmptyUpdate(buffers) {
  const bytes = buffers.reduce((n, b) => n + b.length, 0);
  return bytes === 2 && buffers.every((b) => b.every((x) => x === 0));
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
    const pendingOf = (doc) => {
      if (!this.pending || this.pending.doc !== doc) this.pending = this.newPending(doc);
      return this.pending;
    };
    this.doc = this.store.load(
      (doc, update) => {
        if (pendingOf(doc).apply(update, 'disk').refused) {
          console.error(`[room ${this.id}] more than ${limits.pendingBytes} bytes of the logs wait for changes the room lacks; the rest is left in the logs`);
        }
      },
      (doc) => pendingOf(doc).retry(),
    );
    if (!this.pending || this.pending.doc !== this.doc) this.pending = this.newPending(this.doc);
    this.expiryTimer = null;
    this.scheduleExpiry();

    this.changed = []; // the transactions that changed the document and are not yet logged or passed on
    this.acks = new Map(); // connection id -> promise of its latest acknowledgement sent
    // connection id -> { current: {encoder, reply, requests} being sent, next: {stateVector, reply, requests}
    // waiting, out: pieces not yet gone out }; `requests` counts the step 1s and catch-ups an answer stands for
    this.answers = new Map();
    // Connections with too much unsent, passed no updates: connection id -> the state vector of the room when it
    // fell behind, which everything sent to it before covers.
    this.behind = new Map();
    // The changes published to connections and not yet handed to the server's thread (they wait for the log), oldest
    // first: { before: the state vector their transaction began from }.
    this.outgoing = new Set();
    this.refused = new Set(); // connections being closed for what they sent
    this.inbox = []; // messages that came since this thread last took the room's (see handle)
    // Before the transaction's end drops what it deleted: how much content the logs now carry for nothing.
    this.doc.on('afterTransaction', (transaction) => {
      const bytes = deletedContentBytes(transaction);
      if (bytes > 0) this.store.noteReplaced(bytes);
    });
    this.doc.on('afterTransactionCleanup', (transaction) => {
      if (changedDocument(transaction)) this.changed.push(transaction);
    });
  }

  newPending(doc) {
    return new PendingUpdates(doc, {
      pieceBytes: limits.pieceBytes,
      maxBytes: limits.pendingBytes,
      maxAgeMs: limits.pendingMs,
      maxDeletionClients: limits.maxWaitingDeletionClients,
    });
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
  // but `sender`, which hears an acknowledgement instead (see acknowledge), and those behind. A connection still being
  // sent the room gets it after the last piece (the server's side holds it back until then). The others may as well wait the
  // moment it takes, since then the bytes go to the server's thread once, handed over rather than copied, when the
  // log is done with them.
  // `before` is the state the update's transaction began from.
  publish(update, sender, before, log = true) {
    let durable = this.lastWrite || Promise.resolve();
    if (log) {
      durable = this.store.append(update);
      this.lastWrite = durable;
    }
    // A connection that fell behind is sent what it missed once it drained (see drained).
    const conns = [...this.members].filter((conn) => conn !== sender && !this.behind.has(conn));
    if (conns.length === 0) return;
    const message = syncMessage(syncProtocol.messageYjsUpdate, [update]);
    const outgoing = { before };
    this.outgoing.add(outgoing);
    durable.then(() => {
      this.outgoing.delete(outgoing);
      post({ op: 'send', room: this.id, conns, message, forward: true }, buffersOf(message));
    });
  }

  // Logs (with `log`) and passes on what the transactions in `changed` did, in updates of at most about a piece.
  // `clients` are those whose structs they may have added (all the document's when null).
  publishChanges(sender, log, clients = null) {
    const changed = this.changed;
    this.changed = [];
    for (const transaction of changed) {
      const encoder = PieceEncoder.ofTransaction(this.doc, transaction, limits.pieceBytes, clients);
      for (let piece = encoder.next(); piece; piece = encoder.next()) {
        this.publish(join(piece.buffers), sender, transaction.beforeState, log);
      }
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

  // Answers a step 1 with what the peer lacks of the room as it is when the answer is begun, in pieces made as the
  // earlier ones go out; what changes after the step 1 arrived goes to the peer as it does to everyone (the server's
  // side holds it back until the answer's last piece). Without `reply`, the last piece is an update, not a step 2 (a
  // catch-up nobody asked for). One answer is made at a time per connection: a step 1 that comes meanwhile waits,
  // and one after it joins it (the answer then covers what either lacks), so a peer that repeats its step 1 costs one
  // walk over the room per answer it takes, not one per message.
  answer(conn, stateVector, reply = true) {
    let answer = this.answers.get(conn);
    if (!answer) {
      answer = { current: null, next: null, out: 0 };
      this.answers.set(conn, answer);
    }
    let requests = 1;
    if (answer.next) {
      stateVector = lowerStateVector(answer.next.stateVector, stateVector);
      reply = reply || answer.next.reply;
      requests += answer.next.requests;
    }
    answer.next = { stateVector, reply, requests };
    this.sendPieces(conn);
  }

  // `conn` has too much unsent: it is passed no more updates until it took it (see drained).
  fellBehind(conn) {
    if (!this.members.has(conn) || this.behind.has(conn)) return;
    // Everything the document holds now reaches it (published to it already, or in the pieces of its answer), but
    // for the changes still on their way out behind the log: those could reach it after the catch-up, which would
    // then hold changes that build on them before them. The catch-up starts from before the oldest of them instead.
    const [oldest] = this.outgoing;
    this.behind.set(conn, oldest ? encodeStateVectorOf(oldest.before.size, oldest.before) : stateVectorOf(this.doc));
  }

  // `conn` took what was waiting: it is sent, as pieces, what the room gained since it fell behind.
  drained(conn) {
    if (!this.members.has(conn)) return;
    const since = this.behind.get(conn);
    this.behind.delete(conn);
    // The server's side holds the room's updates back from here until the catch-up is out, even one with nothing
    // to send; what was handed to it before goes out first.
    post({ op: 'catching-up', room: this.id, conn });
    this.answer(conn, since ?? stateVectorOf(this.doc), false);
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
    while (answer.out < PIECES_AHEAD && (answer.current || answer.next)) {
      if (!answer.current) {
        const { stateVector, reply, requests } = answer.next;
        answer.next = null;
        // The room as it is now, with what waits in it for changes it lacks (which the peer may have).
        const encoder = new PieceEncoder(this.doc, stateVector, limits.pieceBytes, { waiting: this.pending.snapshot() });
        answer.current = { encoder, reply, requests };
      }
      const piece = answer.current.encoder.next(STRUCTS_PER_TURN);
      if (piece.paused) {
        // The rest of the piece on a later turn, after what came for the room meanwhile.
        if (!answer.resuming) {
          answer.resuming = true;
          setImmediate(() => {
            answer.resuming = false;
            if (this.answers.get(conn) === answer) this.sendPieces(conn);
          });
        }
        return;
      }
      const { buffers, last } = piece;
      const { reply, requests } = answer.current;
      if (last) answer.current = null;
      // The empty update as an update is the acknowledgement: a catch-up that ends with nothing left ends unsaid.
      if (last && !reply && isEmptyUpdate(buffers)) {
        post({ op: 'answered', room: this.id, conn, requests });
        continue;
      }
      const subtype = last && reply ? syncProtocol.messageYjsSyncStep2 : syncProtocol.messageYjsUpdate;
      const message = syncMessage(subtype, buffers);
      answer.out += 1;
      post({ op: 'send', room: this.id, conns: [conn], message, piece: true, answered: last ? requests : 0 }, buffersOf(message));
    }
    if (!answer.current && !answer.next && answer.out === 0) this.answers.delete(conn);
  }

  leave(conn) {
    this.members.delete(conn);
    const answer = this.answers.get(conn);
    if (answer && answer.current) answer.current.encoder.close();
    this.answers.delete(conn);
    this.acks.delete(conn);
    this.behind.delete(conn);
    this.refused.delete(conn);
  }

  // Applies, in one transaction, the changes (step 2s and updates) that came to the room one after the other, each
  // { from: a connection id, or a name for the test control, update, asReceived: it is an update, not a step 2 }, and
  // logs and passes on what they changed. Every Yjs transaction walks the room's clients, so what waits for the
  // room's thread is applied together, not one transaction per message.
  // Encoding a change again costs about as much as applying it, and a copy of its size, so when one update came alone
  // and is now all in the document (nothing of it waits for changes the room lacks) the peer's bytes are logged and
  // passed on instead: applying them anywhere gives the same document, since what a document already holds is
  // skipped. Otherwise only what the changes added is, in pieces: a step 2 may be a whole document of which little is
  // new, and a burst of small updates goes on as a few messages. Changes that hold nothing new are neither logged nor
  // passed on. What waits is logged as it is kept, and what it lets through later is passed on then, as a whole.
  // Returns, per change, null once applied, or the Refusal that closes its connection (whatever of it was read
  // before the fault stays in the room, logged like any change; one refused before Yjs read it leaves the room, and
  // what the others' changes in the call go to, as they were); a change from a connection refused before it in the
  // same call is skipped (undefined).
  applyChanges(changes) {
    this.changed = [];
    const outcomes = new Array(changes.length);
    const kept = [];
    const refused = new Set();
    const applied = []; // the senders of the changes that reached the document, refused after or not
    const clients = new Set(); // whose structs the changes carry: only those can have moved on
    let bytes = false; // whether the document may keep views of the changes' buffers
    let whole = true;
    // Whether the room holds `client`'s structs at `clock` (see checkWriter).
    const store = this.doc.store;
    const pending = this.pending;
    const holds = limits.oneWriterPerClient ? (client, clock) => clock < Y.getState(store, client) || pending.holdsFrom(client, clock) : null;
    try {
      Y.transact(
        this.doc,
        () => {
          changes.forEach((change, i) => {
            if (refused.has(change.from)) return;
            try {
              const scan = scanUpdate(change.update, holds);
              this.checkClients(scan);
              if (scan.overlaps) this.checkWriter(change.update);
              for (const client of scan.clients) clients.add(client);
              if (scan.bytes) bytes = true;
              applied.push(change.from);
              const result = this.pending.apply(change.update, change.from);
              kept.push(...result.kept);
              if (result.kept.length > 0 || !change.asReceived) whole = false;
              if (result.refused === 'clients') {
                throw new Refusal(CLOSE_POLICY, `Deletions name too many clients the room lacks (more than ${limits.maxWaitingDeletionClients})`);
              }
              if (result.refused) throw new Refusal(CLOSE_POLICY, 'Too much waits for changes the room lacks');
              outcomes[i] = null;
            } catch (err) {
              whole = false;
              refused.add(change.from);
              outcomes[i] = err instanceof Refusal ? err : unreadable(err);
            }
          });
        },
        'peers',
      );
    } finally {
      if (whole && changes.length === 1 && this.changed.length === 1) {
        const [transaction] = this.changed;
        this.changed = [];
        // The document keeps views of the received bytes for binary values: those bytes stay here, and the ones
        // handed to the server's thread are a copy.
        const [{ update, from }] = changes;
        this.publish(bytes ? update.slice() : update, senderOf(from), transaction.beforeState);
      } else {
        this.publishChanges(commonSender(applied), true, clients);
      }
      for (const update of kept) this.lastWrite = this.store.append(update);
    }
    const retried = this.pending.retry();
    if (retried.origins.size > 0) this.publishChanges(commonSender(retried.origins), false, retried.clients);
    this.scheduleExpiry();
    return outcomes;
  }

  join(conn) {
    this.members.add(conn);
    // Every connection starts with the server's sync step 1.
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, MESSAGE_SYNC);
    encoding.writeVarUint(encoder, syncProtocol.messageYjsSyncStep1);
    encoding.writeVarUint8Array(encoder, stateVectorOf(this.doc));
    post({ op: 'send', room: this.id, conns: [conn], message: encoding.toUint8Array(encoder), greeting: true });
  }

  // Takes the sync messages that came one after the other (`messages`: {conn, bytes}). A step 2 or an update is
  // acknowledged once what it held is in the log (what waits for changes the room lacks is logged as it is kept);
  // consecutive ones are applied together (see applyChanges). One the room cannot read, or that would take it beyond
  // a limit, closes the connection unacknowledged, with the reason: its peer must not count it as stored, and sends
  // it again when it reconnects. A step 1 is answered from the room with everything before it applied.
  receiveSyncs(messages) {
    let changes = [];
    const applyWaiting = () => {
      if (changes.length === 0) return;
      const batch = changes;
      changes = [];
      const outcomes = this.applyChanges(batch);
      batch.forEach((change, i) => {
        const outcome = outcomes[i];
        if (outcome === null) this.acknowledge(change.from);
        else if (outcome !== undefined) this.refuse(change.from, outcome, change.bytes);
      });
    };
    for (const { conn, bytes } of messages) {
      if (this.refused.has(conn)) continue;
      let subtype;
      let payload;
      try {
        const decoder = decoding.createDecoder(bytes);
        decoding.readVarUint(decoder); // the message type, sync
        subtype = decoding.readVarUint(decoder);
        payload = decoding.readVarUint8Array(decoder);
        if (subtype === syncProtocol.messageYjsSyncStep1) Y.decodeStateVector(payload); // unreadable: refused here
        else if (subtype !== syncProtocol.messageYjsSyncStep2 && subtype !== syncProtocol.messageYjsUpdate) {
          throw new Error(`unknown sync message type ${subtype}`);
        }
      } catch (err) {
        applyWaiting();
        this.refuse(conn, unreadable(err), bytes);
        continue;
      }
      if (subtype === syncProtocol.messageYjsSyncStep1) {
        applyWaiting();
        this.answer(conn, payload);
        continue;
      }
      changes.push({ from: conn, update: payload, asReceived: subtype === syncProtocol.messageYjsUpdate, bytes });
    }
    applyWaiting();
  }

  // Refuses, before Yjs reads it, an update beyond what the room bounds (`scan`: what it names, see scanUpdate): one
  // that would take the room past maxRoomClients (every transaction and every answer to a step 1 walks them), or whose
  // deletions name more clients the room lacks than maxWaitingDeletionClients (Yjs would read every one of them, and
  // they would wait here and go to every newcomer).
  checkClients({ clients, deletions }) {
    const known = this.doc.store.clients;
    const pending = this.pending;
    const maxClients = limits.maxRoomClients;
    const maxWaiting = limits.maxWaitingDeletionClients;
    if (known.size + clients.length > maxClients) {
      const added = clients.filter((client) => !known.has(client)).length;
      if (known.size + added > maxClients) throw new Refusal(CLOSE_POLICY, `Too many clients in the room (more than ${maxClients})`);
    }
    if (pending.deletionClients + deletions.length <= maxWaiting) return;
    const named = new Set(clients);
    let lacking = 0;
    for (const client of deletions) {
      if (known.has(client) || named.has(client) || pending.holds(client) || pending.hasDeletionsOf(client)) continue;
      lacking += 1;
      if (pending.deletionClients + lacking > maxWaiting) {
        throw new Refusal(CLOSE_POLICY, `Deletions name too many clients the room lacks (more than ${maxWaiting})`);
      }
    }
  }

  // Refuses, before Yjs reads it, an update that brings at positions the room holds (in the document, or aside while
  // they wait for what they need) content other than the room's (see oneWriterPerClient and held-content.js). Asked
  // only of an update whose structs of some client begin where the room holds that client's (the scan says so): an
  // honest one never does, but when it is sent again.
  checkWriter(update) {
    const store = this.doc.store;
    const pending = this.pending;
    const decoded = new Map();
    const client = contradictedClient(update, function* held(client, start, end) {
      yield* structsWithin(store.clients.get(client), start, end);
      yield* pending.heldStructs(client, start, end, decoded);
    });
    if (client !== null) throw new Refusal(CLOSE_POLICY, `Client id ${client} is written by another copy`);
  }

  // Closes `conn` with the refusal's code and reason once the acknowledgements before it went out, and what of the
  // refused message (`bytes`) the room took is logged; nothing it sends from here is read.
  refuse(conn, refusal, bytes) {
    const { code, message } = refusal;
    const detail = refusal.cause ? refusal.cause.message : message;
    console.error(`[room ${this.id}] message (${bytes.length} bytes) refused: ${detail}`);
    this.refused.add(conn);
    Promise.all([this.acks.get(conn), this.lastWrite]).then(() => {
      if (this.members.has(conn)) post({ op: 'close', room: this.id, conn, code, reason: message });
    });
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

// A message for an open room waits in the room's inbox for the next turn of this thread's event loop, with whatever
// else came meanwhile: consecutive changes are then applied in one transaction (see Room.applyChanges).
function handle(message) {
  const room = openRoom(message.room, message);
  if (!room) {
    if (message.op === 'sync') took(message);
    return;
  }
  room.inbox.push(message);
  if (room.inbox.length === 1) setImmediate(() => drain(room));
}

function drain(room) {
  const inbox = room.inbox;
  room.inbox = [];
  for (let i = 0; i < inbox.length; ) {
    // A release may have closed the room: what came after it opens it again once that is done.
    if (rooms.get(room.id) !== room) {
      for (const message of inbox.slice(i)) route(message);
      return;
    }
    if (inbox[i].op !== 'sync') {
      dispatch(room, inbox[i]);
      i += 1;
      continue;
    }
    let end = i;
    while (end < inbox.length && inbox[end].op === 'sync') end += 1;
    const messages = inbox.slice(i, end);
    room.releasing = false;
    const before = room.lastWrite;
    room.receiveSyncs(messages.map((message) => ({ conn: message.conn, bytes: join(message.bytes) })));
    took({ room: room.id, length: messages.reduce((sum, message) => sum + message.length, 0) }, room.lastWrite !== before ? room.lastWrite : null);
    i = end;
  }
}

async function dispatch(room, message) {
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
    case 'behind':
      room.fellBehind(message.conn);
      break;
    case 'drained':
      room.drained(message.conn);
      break;
    case 'release':
      room.releasing = true;
      room.closeIfReleased();
      break;
    case 'inject': {
      const [refusal] = room.applyChanges([{ from: 'test-control', update: message.update, asReceived: false }]);
      if (refusal) {
        answer(message, { error: (refusal.cause || refusal).message });
        return;
      }
      answer(message, { ok: await room.store.flush() });
      break;
    }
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
  // What came before the shutdown is taken first.
  for (const room of [...rooms.values()]) drain(room);
  stopping = true;
  const open = [...rooms.values()];
  rooms.clear();
  const results = await Promise.all([...open.map((room) => room.close()), ...closing.values()]);
  answer(message, { ok: results.every((ok) => ok !== false) });
}

function route(message) {
  if (stopping) return;
  // A piece that went out, or a connection that fell behind or caught up, after its room closed asks for nothing more.
  if ((message.op === 'sent' || message.op === 'behind' || message.op === 'drained') && !rooms.has(message.room)) return;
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
}

parentPort.on('message', route);
