'use strict';

const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const { Worker } = require('node:worker_threads');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const awarenessProtocol = require('y-protocols/awareness');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { WebSocketServer, WebSocket } = require('ws');
const { MESSAGE_SYNC, MESSAGE_AWARENESS, MESSAGE_AUTH, MESSAGE_QUERY_AWARENESS } = require('./sync-message');
const { isValidRoomId, decodeSegment } = require('./http-util');
const { fsyncDir } = require('./fs-sync');

const ROOM_PATH_PREFIX = '/parties/sync-room/';

const DEFAULT_LIMITS = {
  // The largest message either side sends: a room or an upload larger than this goes as several updates.
  maxPayload: 64 * 1024 * 1024,
  // The answer to a sync step 1, and any change the room passes on, goes as updates of about this size (a struct
  // larger than it is cut; a single value larger than it goes alone, and fits in a message since it came in one).
  pieceBytes: 1024 * 1024,
  // What a room holds aside because it depends on changes the room lacks (a peer sent its changes out of order, or
  // its upload was cut off): each later change may let some of it through, and each newcomer is sent it, so it is
  // bounded. An update whose waiting part would pass this is refused and its connection closed; the peer sends it
  // again, with what it needs, once it reconnects.
  pendingBytes: 64 * 1024 * 1024,
  // What waited this long is dropped: what it needs is not coming, and its sender sends it again when it reconnects,
  // since the room's state does not count it.
  pendingMs: 10 * 60 * 1000,
  maxRooms: 1000,
  maxConnections: 2000,
  // What one account may hold of those, so that nobody takes all of them: rooms it has a connection to, and
  // connections. A person syncs each project once per computer; beyond these a new room or connection of the account
  // is refused with 429 and the bound.
  maxUserRooms: 100,
  maxUserConnections: 300,
  // A connection with more than this waiting to be sent (pieces of its own catch-up aside) is behind: it is passed
  // no more of the others' updates and presence until it has taken half of it, and then it is sent what the room
  // gained meanwhile, as a newcomer is. A slow reader so costs the server this much, and nobody waits for it.
  behindBytes: 8 * 1024 * 1024,
  // A connection with something unsent that has taken none of it for this long is dropped: it has stopped reading.
  stuckSendMs: 30000,
  // Every connection is pinged this often, whatever goes to it.
  pingIntervalMs: 30000,
  // A connection from which nothing (a message, a pong, a byte) arrived for this long is dropped: its peer is gone,
  // however much the server still sends it.
  silentMs: 60000,
  // Every transaction and every answer to a step 1 walks the room's clients (each writer's id: our peers keep one per
  // project and computer, other clients may draw one per session). At this many, a small change costs the room's
  // thread about a tenth of a second and an answer to a step 1 about a second, and the room's document about 300 MiB.
  // An update that would take the room beyond it is refused and its connection closed. It is a backstop far above
  // what honest use reaches, so that a room is never refused for its age, while what a hostile member can cost stays
  // bounded.
  maxRoomClients: 200000,
  // Deletions of structs the room lacks wait for them, and each client they name costs a walk when they are read,
  // memory while they wait, and a part of every newcomer's catch-up. An honest peer sends deletions with (or after)
  // the structs they delete, so an update whose deletions would have more than this many such clients wait is
  // refused, before any of it is read, and its connection closed.
  maxWaitingDeletionClients: 10000,
  // Two computers writing under one client id (a copied disk) send different structs at the same positions. Yjs
  // keeps the ones it gets first and skips the others as known, so the second writer would be acknowledged for an
  // edit the room never took, and nobody would notice. An update that brings, at positions the room holds (in its
  // document, or aside while they wait), content other than the room's is refused whole, before any of it is read,
  // and its connection closed with "Client id N is written by another copy": the app then writes under a new id. A
  // peer sends held positions again only with the same content, which is acknowledged as before; and only an update
  // that begins below what the room holds of a client is compared, and only where it overlaps (held-content.js says
  // what can be compared).
  oneWriterPerClient: true,
  // Presence is a user's name, colour and what they look at. A state larger than this (its JSON, in bytes), or more
  // states than maxAwarenessClients from one connection, is refused and its connection closed: every peer of the room
  // is sent every state, on joining and on each query.
  maxAwarenessStateBytes: 8 * 1024,
  maxAwarenessClients: 16,
  // A connection's queries for the room's presence are answered at most once per this, the last of them at its end.
  awarenessQueryMs: 1000,
  saveRetryMs: 5000,
  // A room's logs are folded into its state file once the content they hold for nothing (replaced or removed since)
  // passes this and half the room; see RoomStore.maybeCompact.
  compactMinBytes: 16 * 1024 * 1024,
  // An opened room whose logs hold more records than this is compacted whatever they replaced: replaying them one by
  // one takes about a second per 100,000.
  compactRecords: 100000,
  // Threads that hold room documents; rooms beyond this many share them.
  roomThreads: 4,
};

// While more than this of a room's messages waits for its thread, its connections are not read: the peers wait
// (TCP holds their data) instead of the server holding everything a fast peer sends to a room still applying it.
const FLOW_BYTES = 16 * 1024 * 1024;

// The fragments of a message as bytes the room's thread can take over: a buffer that is the whole of its memory goes
// as it is, one that shares its memory with others (small buffers come from a shared pool) as a copy.
function handOver(parts) {
  const bytes = parts.map((data) => {
    const whole = data.byteOffset === 0 && data.byteLength === data.buffer.byteLength && data.buffer instanceof ArrayBuffer;
    return whole ? new Uint8Array(data.buffer) : new Uint8Array(data);
  });
  return { bytes, transfer: bytes.map((b) => b.buffer) };
}

// The shortest first fragment the message's type and sync subtype are read from without joining the fragments.
const HEAD_BYTES = 16;

const textDecoder = new TextDecoder();

// An awareness update of `entries` ({clientId, clock, json}: the state's JSON as bytes).
function encodePresence(entries) {
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, entries.length);
  for (const { clientId, clock, json } of entries) {
    encoding.writeVarUint(encoder, clientId);
    encoding.writeVarUint(encoder, clock);
    encoding.writeVarUint8Array(encoder, json);
  }
  return encoding.toUint8Array(encoder);
}

// A thread holding room documents (room-worker.js), with the requests waiting for its answers.
class RoomThread {
  constructor(manager) {
    this.manager = manager;
    this.rooms = 0; // rooms given to it and not yet released
    this.requests = new Map(); // request id -> { resolve, reject }
    this.worker = new Worker(path.join(__dirname, 'room-worker.js'), {
      workerData: { roomsDir: manager.roomsDir, limits: manager.limits },
    });
    this.worker.on('message', (message) => manager.fromThread(this, message));
    this.worker.on('error', (err) => manager.threadFailed(this, err));
    this.worker.on('exit', (code) => manager.threadFailed(this, new Error(`stopped (${code})`)));
  }

  post(message, transfer) {
    try {
      this.worker.postMessage(message, transfer);
    } catch {
      // Memory that cannot be handed over is copied.
      this.worker.postMessage(message);
    }
  }

  request(message, transfer) {
    const req = this.manager.nextRequest++;
    return new Promise((resolve, reject) => {
      this.requests.set(req, { resolve, reject });
      this.post({ ...message, req }, transfer);
    });
  }

  answered(message) {
    const waiting = this.requests.get(message.req);
    if (!waiting) return;
    this.requests.delete(message.req);
    if (message.error !== undefined) waiting.reject(new Error(message.error));
    else waiting.resolve(message);
  }
}

// One sync room as the event loop sees it: its connections and awareness states. Its document lives on a room thread.
class Room {
  constructor(manager, id, thread) {
    this.manager = manager;
    this.id = id;
    this.thread = thread;
    thread.rooms += 1;
    // Awareness needs a document only for its own client id, which the server does not use.
    this.awareness = new awarenessProtocol.Awareness(new Y.Doc());
    this.awareness.setLocalState(null);
    this.conns = new Map(); // WebSocket -> connection state
    this.byId = new Map(); // connection id -> connection state
    this.requests = 0; // test controls waiting on the room's thread
    this.waitingBytes = 0; // of messages handed to the room's thread and not yet taken
    this.threadBehind = false; // too much of them waits for the thread
    this.releasing = false;
    this.gone = false;

    this.awareness.on('update', ({ added, updated, removed }) => {
      const changed = [...added, ...updated, ...removed];
      const encoder = encoding.createEncoder();
      encoding.writeVarUint(encoder, MESSAGE_AWARENESS);
      encoding.writeVarUint8Array(encoder, awarenessProtocol.encodeAwarenessUpdate(this.awareness, changed));
      this.broadcast(encoding.toUint8Array(encoder));
    });
  }

  post(message, transfer) {
    if (this.gone || this.manager.closed) return;
    this.releasing = false;
    this.thread.post({ room: this.id, ...message }, transfer);
  }

  async request(message, transfer) {
    this.requests += 1;
    this.releasing = false;
    try {
      return await this.thread.request({ room: this.id, ...message }, transfer);
    } finally {
      this.requests -= 1;
      this.releaseIfIdle();
    }
  }

  // A connection's message goes to the room's thread; reading stops while the thread is behind.
  postSync(conn, parts, transfer) {
    const length = parts.reduce((sum, part) => sum + part.length, 0);
    this.waitingBytes += length;
    this.post({ op: 'sync', conn: conn.id, bytes: parts, length }, transfer);
    if (!this.threadBehind && this.waitingBytes > FLOW_BYTES) {
      this.threadBehind = true;
      this.updateReading();
    }
  }

  // The room's thread took `bytes` of messages.
  took(bytes) {
    this.waitingBytes -= bytes;
    if (this.threadBehind && this.waitingBytes <= FLOW_BYTES / 2) {
      this.threadBehind = false;
      this.updateReading();
    }
  }

  updateReading() {
    for (const conn of this.conns.values()) conn.updateReading();
  }

  // A connection is read unless the room's thread is behind. What waits to be sent to it or to others does not stop
  // it: a slow reader falls behind instead (see Connection.sendNow).
  readable() {
    return !this.threadBehind;
  }

  // A room nobody uses is closed by its thread once its writes are done.
  releaseIfIdle() {
    if (this.gone || this.manager.closed || this.releasing || this.conns.size > 0 || this.requests > 0) return;
    this.releasing = true;
    this.thread.post({ op: 'release', room: this.id });
  }

  // The thread closed the room. Anything sent to it since then opens it again there, and it stays.
  released() {
    if (this.releasing) this.drop();
  }

  drop() {
    if (this.gone) return;
    this.gone = true;
    if (this.manager.rooms.get(this.id) === this) this.manager.rooms.delete(this.id);
    this.awareness.destroy();
    this.manager.threadLost(this.thread);
  }

  // The room's thread could not open it or stopped.
  failed() {
    this.drop();
    for (const ws of this.conns.keys()) ws.close(1011, 'Room unavailable');
  }

  broadcast(message) {
    for (const conn of this.conns.values()) conn.sendPresence(message);
  }

  addConnection(ws) {
    const conn = new Connection(this, ws, this.manager.nextConnection++);
    this.conns.set(ws, conn);
    this.byId.set(conn.id, conn);
    // A message comes as the frames it was sent in: a large one is joined on the room's thread, not on the event loop.
    ws.binaryType = 'fragments';
    conn.updateReading();
    ws.on('message', (data, isBinary) => conn.receive(data, isBinary));
    // Any byte shows the peer is there: its pong may wait behind a long upload.
    if (ws._socket) ws._socket.on('data', () => conn.heard());
    ws.on('close', () => this.removeConnection(ws));
    ws.on('error', (err) => console.error(`[room ${this.id}] socket error: ${err.message}`));

    // Every connection starts with the server's sync step 1 (from the room's thread), then the presence already known.
    this.post({ op: 'join', conn: conn.id });
    conn.sendPresenceSnapshot();
    return conn;
  }

  awarenessMessage(clientIds) {
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, MESSAGE_AWARENESS);
    encoding.writeVarUint8Array(encoder, awarenessProtocol.encodeAwarenessUpdate(this.awareness, clientIds));
    return encoding.toUint8Array(encoder);
  }

  removeConnection(ws) {
    const conn = this.conns.get(ws);
    if (!conn) return;
    conn.dispose();
    this.conns.delete(ws);
    this.byId.delete(conn.id);
    this.manager.connectionCount -= 1;
    this.manager.userLeft(ws.userId, this.id);
    console.error(`[room ${this.id}] a connection left (${this.conns.size} in the room)`);
    this.post({ op: 'leave', conn: conn.id });
    // The leaving connection's clients are announced as gone (null states) to everyone still here.
    awarenessProtocol.removeAwarenessStates(this.awareness, [...conn.clientIds], null);
    this.releaseIfIdle();
  }

  terminateAll() {
    for (const ws of [...this.conns.keys()]) ws.terminate();
  }
}

// Close codes the app shows as "cannot sync" with the reason: what the connection sent is refused.
const CLOSE_POLICY = 1008;

class Connection {
  constructor(room, ws, id) {
    this.room = room;
    this.ws = ws;
    this.id = id;
    this.clientIds = new Set();
    this.heardAt = Date.now(); // when something last arrived from the peer
    // Messages wait here while something must go first: the server's sync step 1, or a deliberately delayed step 2.
    this.held = [];
    this.holds = 1;
    this.holdTimer = null;
    this.reading = true;
    this.movedAt = Date.now(); // when the peer last took some of what waits for it
    this.lastQueued = 0;
    this.pieceBytes = 0; // of pieces of an answer to a step 1 not yet gone out
    // The room's changes wait while an answer to a step 1 (or a catch-up) is being sent: the answer holds the room as
    // it was when it was begun, and the changes since go after its last piece, where the peer can apply them.
    this.answering = 0; // step 1s and catch-ups whose last piece has not been sent
    this.afterAnswer = [];
    this.afterAnswerBytes = 0;
    this.behind = false; // too much waits for the peer: it is passed nothing of the others' for now
    this.queryAt = 0; // when a query for the room's presence was last answered
    this.queryTimer = null; // the answer to a query that came sooner than awarenessQueryMs after the last
  }

  heard() {
    this.heardAt = Date.now();
  }

  // The part of a write in progress the system has not taken yet, which shrinks as the peer reads.
  queuedBytes() {
    const handle = this.ws._socket && this.ws._socket._handle;
    return (handle && handle.writeQueueSize) || 0;
  }

  // What waits to be sent, counting the part of a large write the system has not taken yet and the room's changes
  // that wait for an answer's step 2.
  unsentBytes() {
    return this.ws.bufferedAmount + this.queuedBytes() + this.afterAnswerBytes;
  }

  // What waits to be sent for others' messages: the pieces of an answer are made only as the earlier ones go out,
  // so they are bounded already.
  backlog() {
    return Math.max(0, this.unsentBytes() - this.pieceBytes);
  }

  // Whether something waits to be sent and the peer took none of it for `stuckMs`. A message that went out, or a
  // large one the system took part of, shows the peer reading.
  stuck(now, stuckMs) {
    const queued = this.queuedBytes();
    if (queued < this.lastQueued || this.unsentBytes() === 0) this.movedAt = now;
    this.lastQueued = queued;
    return now - this.movedAt > stuckMs;
  }

  updateReading() {
    const reading = this.room.readable(this);
    if (reading === this.reading) return;
    this.reading = reading;
    if (reading) {
      // Its pong may be among what was not read: the silence counts from here.
      this.heard();
      this.ws.resume();
    } else {
      this.ws.pause();
    }
  }

  // `message` is one buffer, or the fragments of one message as a list of buffers. A piece of an answer to a step 1
  // (`piece`) tells the room's thread once it went out, for the next one to be made; the last piece of an answer
  // ends `answered` step 1s and catch-ups (one answer may stand for several), and the room's changes that waited
  // for them follow it.
  send(message, piece = false, answered = 0) {
    if (this.holds > 0) this.held.push({ message, piece });
    else this.sendNow(message, piece);
    if (answered > 0) this.answered(answered);
  }

  // `requests` answers are out (or there will be none): the room's changes that waited for them follow.
  answered(requests) {
    if (this.answering === 0) return;
    this.answering = Math.max(0, this.answering - requests);
    if (this.answering > 0) return;
    const waiting = this.afterAnswer;
    this.afterAnswer = [];
    this.afterAnswerBytes = 0;
    for (const message of waiting) this.send(message);
  }

  // A change of the room's.
  forward(message) {
    if (this.answering === 0) {
      this.send(message);
      return;
    }
    this.afterAnswer.push(message);
    this.afterAnswerBytes += Array.isArray(message) ? message.reduce((sum, part) => sum + part.length, 0) : message.length;
    if (!this.behind && this.backlog() > this.room.manager.limits.behindBytes) this.fellBehind();
  }

  // Others' presence, which a connection that is behind is not sent: it gets the whole of it once it caught up.
  sendPresence(message) {
    if (!this.behind) this.send(message);
  }

  sendPresenceSnapshot() {
    const states = [...this.room.awareness.getStates().keys()];
    if (states.length > 0) this.send(this.room.awarenessMessage(states));
  }

  // The server's sync step 1 opens the conversation; what waited for it follows.
  greet(message) {
    this.sendNow(message);
    this.release();
  }

  release() {
    this.holds -= 1;
    if (this.holds > 0) return;
    const held = this.held;
    this.held = [];
    for (const { message, piece } of held) this.sendNow(message, piece);
  }

  sendNow(message, piece = false) {
    if (this.ws.readyState !== WebSocket.OPEN) return;
    const parts = Array.isArray(message) ? message : [message];
    const length = parts.reduce((sum, part) => sum + part.length, 0);
    // Whatever waited went out: the peer has the whole stuck time for this.
    if (this.unsentBytes() === 0) this.movedAt = Date.now();
    if (piece) this.pieceBytes += length;
    parts.forEach((part, i) => {
      const last = i === parts.length - 1;
      this.ws.send(part, { binary: true, fin: last }, (err) => {
        if (err) {
          this.ws.terminate();
          return;
        }
        this.movedAt = Date.now();
        if (last && piece) {
          this.pieceBytes -= length;
          this.room.post({ op: 'sent', conn: this.id });
        }
        if (this.behind && this.backlog() <= this.room.manager.limits.behindBytes / 2) this.caughtUp();
      });
    });
    if (!this.behind && this.backlog() > this.room.manager.limits.behindBytes) this.fellBehind();
  }

  // The room's thread passes the connection no more updates, and this side no more presence, until it caught up.
  fellBehind() {
    this.behind = true;
    this.room.post({ op: 'behind', conn: this.id });
  }

  // The peer took what waited: it is sent what it missed, the room's updates as pieces and the presence as a whole.
  caughtUp() {
    this.behind = false;
    this.room.post({ op: 'drained', conn: this.id });
    this.sendPresenceSnapshot();
  }

  // The room's thread begins the catch-up: the room's updates from here wait for it, since it holds what they build
  // on. Those it handed over before go out as they come, ahead of the catch-up, as the thread sent them.
  catchingUp() {
    this.answering += 1;
  }

  // Closes the connection for what it sent, telling its peer why.
  refuse(code, reason) {
    console.error(`[room ${this.room.id}] connection closed: ${reason}`);
    this.ws.close(code, reason);
  }

  dispose() {
    clearTimeout(this.holdTimer);
    clearTimeout(this.queryTimer);
    this.held = [];
    this.afterAnswer = [];
    this.afterAnswerBytes = 0;
  }

  receive(data, isBinary) {
    const room = this.room;
    this.heard();
    // Nothing more is taken from a connection being closed for what it sent.
    if (this.ws.readyState !== WebSocket.OPEN) return;
    if (!isBinary) {
      console.error(`[room ${room.id}] text frame ignored`);
      return;
    }
    let parts = Array.isArray(data) ? data : [data];
    if (parts.length !== 1 && (parts.length === 0 || parts[0].length < HEAD_BYTES)) parts = [Buffer.concat(parts)];
    let bytes = new Uint8Array(parts[0].buffer, parts[0].byteOffset, parts[0].length);
    try {
      const decoder = decoding.createDecoder(bytes);
      const type = decoding.readVarUint(decoder);
      if (type !== MESSAGE_SYNC && parts.length > 1) {
        bytes = new Uint8Array(Buffer.concat(parts));
        decoder.arr = bytes;
      }
      switch (type) {
        case MESSAGE_SYNC: {
          const refusal = room.manager.changeRefusals;
          if (refusal?.count > 0 && decoding.peekVarUint(decoder) !== syncProtocol.messageYjsSyncStep1) {
            refusal.count -= 1;
            this.refuse(refusal.code, refusal.reason);
            break;
          }
          // The document's work is the room thread's; only a step 1 is looked at here: the room's changes wait for
          // its answer, and the test control may delay it.
          if (decoding.readVarUint(decoder) === syncProtocol.messageYjsSyncStep1) {
            this.answering += 1;
            this.delayStep2();
          }
          const { bytes: owned, transfer } = handOver(parts);
          room.postSync(this, owned, transfer);
          break;
        }
        case MESSAGE_AWARENESS:
          this.receiveAwareness(decoding.readVarUint8Array(decoder));
          break;
        case MESSAGE_QUERY_AWARENESS:
          this.queryAwareness();
          break;
        case MESSAGE_AUTH:
          break;
        default:
          console.error(`[room ${room.id}] message of unknown type ${type} ignored`);
      }
    } catch (err) {
      console.error(`[room ${room.id}] malformed message (${bytes.length} bytes) ignored: ${err.message}`);
    }
  }

  // Answers a query for the room's presence, at most once per awarenessQueryMs: each answer is every state, so a
  // peer that repeats its query gets one more answer at the end of the interval, not one per query.
  queryAwareness() {
    if (this.queryTimer !== null) return;
    const wait = this.queryAt + this.room.manager.limits.awarenessQueryMs - Date.now();
    const answer = () => {
      this.queryTimer = null;
      this.queryAt = Date.now();
      if (!this.behind) this.sendPresenceSnapshot();
    };
    if (wait <= 0) answer();
    else this.queryTimer = setTimeout(answer, wait);
  }

  // Applies an awareness update and records which clients this connection speaks for, so that their states are
  // withdrawn when it closes. A client that reconnected on a new socket before the server noticed the old one
  // dropping moves to the new connection: closing the stale socket must not announce it as gone. A state beyond
  // maxAwarenessStateBytes, or one that would have the connection speak for more than maxAwarenessClients, closes
  // it with nothing of the message applied.
  receiveAwareness(update) {
    const room = this.room;
    const { maxAwarenessStateBytes, maxAwarenessClients } = room.manager.limits;
    const { meta } = room.awareness;
    const decoder = decoding.createDecoder(update);
    const count = decoding.readVarUint(decoder);
    const entries = [];
    const claimed = new Set(this.clientIds);
    let unknownGone = false;
    for (let i = 0; i < count; i++) {
      const clientId = decoding.readVarUint(decoder);
      const clock = decoding.readVarUint(decoder);
      const json = decoding.readVarUint8Array(decoder);
      if (json.length > maxAwarenessStateBytes) {
        this.refuse(CLOSE_POLICY, `Presence state too large (more than ${maxAwarenessStateBytes} bytes)`);
        return;
      }
      const state = JSON.parse(textDecoder.decode(json)); // malformed: nothing of the message is applied
      // A client the room never heard of that is gone changes nothing, but would be remembered for good.
      if (state === null && !meta.has(clientId)) {
        unknownGone = true;
        continue;
      }
      entries.push({ clientId, clock, state, json });
      // As the awareness protocol applies a state: only one with a newer clock counts.
      if (clock > (meta.get(clientId)?.clock ?? 0)) {
        if (state !== null) claimed.add(clientId);
        else claimed.delete(clientId);
      }
      if (claimed.size > maxAwarenessClients) {
        this.refuse(CLOSE_POLICY, `Too many presence states (more than ${maxAwarenessClients})`);
        return;
      }
    }
    if (unknownGone) update = encodePresence(entries);
    const clockBefore = new Map(entries.map((e) => [e.clientId, room.awareness.meta.get(e.clientId)?.clock ?? -1]));
    awarenessProtocol.applyAwarenessUpdate(room.awareness, update, this.ws);
    for (const { clientId, clock, state } of entries) {
      if (state === null) {
        this.clientIds.delete(clientId);
        continue;
      }
      // Peers echo the states they hear with the same clock; only a newer state shows who owns a client.
      if (clock <= clockBefore.get(clientId) || !room.awareness.states.has(clientId)) continue;
      for (const other of room.conns.values()) if (other !== this) other.clientIds.delete(clientId);
      this.clientIds.add(clientId);
    }
  }

  // A test control can ask for the answer to a step 1 to be held back: everything after it waits behind it, as it
  // would behind a slow server.
  delayStep2() {
    const delay = this.room.manager.takeStep2Delay();
    if (!delay) return;
    if (this.holdTimer === null) this.holds += 1;
    else clearTimeout(this.holdTimer);
    this.holdTimer = setTimeout(() => {
      this.holdTimer = null;
      this.release();
    }, delay);
  }
}

// Close code and reason for a connection whose user stopped being a member of the room's project.
const CLOSE_MEMBERSHIP_ENDED = 4403;
const MEMBERSHIP_ENDED_REASON = 'Removed from project';

// All rooms of the process, the WebSocket upgrade with its bearer and membership checks, keep-alive and the test
// controls.
class RoomManager {
  // `admit(userId, roomId)` answers undefined for a member of the room's project, else the refusal
  // ({ status, error, message }) the upgrade gets.
  constructor({ dataDir, verifyToken, admit = () => undefined, limits = {} }) {
    this.roomsDir = path.join(dataDir, 'rooms');
    // A new folder's entry is flushed before any room in it acknowledges a change.
    if (fs.mkdirSync(this.roomsDir, { recursive: true, mode: 0o700 }) !== undefined) {
      fsyncDir(this.roomsDir);
      fsyncDir(dataDir);
    }
    this.verifyToken = verifyToken;
    this.admit = admit;
    this.limits = { ...DEFAULT_LIMITS, ...limits };
    this.rooms = new Map();
    this.threads = [];
    this.nextConnection = 1;
    this.nextRequest = 1;
    this.closed = false;
    this.connectionCount = 0;
    this.users = new Map(); // user id -> { connections, rooms: room id -> its connections }
    this.refusals = { count: 0, status: 401 };
    this.step2Delays = [];
    this.wss = new WebSocketServer({ noServer: true, maxPayload: this.limits.maxPayload, perMessageDeflate: false });
    this.pingTimer = setInterval(() => this.ping(), this.limits.pingIntervalMs);
    this.pingTimer.unref();
  }

  static roomIdFromPath(pathname) {
    if (!pathname.startsWith(ROOM_PATH_PREFIX)) return undefined;
    const id = decodeSegment(pathname.slice(ROOM_PATH_PREFIX.length));
    return id;
  }

  room(id, { create = true } = {}) {
    let room = this.rooms.get(id);
    if (!room && create && !this.closed) {
      if (this.rooms.size >= this.limits.maxRooms) return undefined;
      room = new Room(this, id, this.pickThread());
      this.rooms.set(id, room);
    }
    return room;
  }

  // A thread without rooms, a new one while there may be more, else the one with the fewest rooms: a room busy with a
  // large document then holds up as few others as can be.
  pickThread() {
    const idle = this.threads.find((t) => t.rooms === 0);
    if (idle) return idle;
    if (this.threads.length < this.limits.roomThreads) {
      const thread = new RoomThread(this);
      this.threads.push(thread);
      return thread;
    }
    return this.threads.reduce((a, b) => (b.rooms < a.rooms ? b : a));
  }

  // A room left `thread`; a thread left without rooms ends, giving back the memory its documents used.
  threadLost(thread) {
    thread.rooms -= 1;
    if (thread.rooms > 0 || this.closed) return;
    this.threads = this.threads.filter((t) => t !== thread);
    thread.stopping = true;
    thread.worker.terminate();
  }

  fromThread(thread, message) {
    switch (message.op) {
      case 'send': {
        const room = this.rooms.get(message.room);
        if (!room || room.thread !== thread) return;
        for (const id of message.conns) {
          const conn = room.byId.get(id);
          if (!conn) continue;
          if (message.greeting) conn.greet(message.message);
          else if (message.forward) conn.forward(message.message);
          else conn.send(message.message, message.piece === true, message.answered || 0);
        }
        break;
      }
      case 'close': {
        const room = this.rooms.get(message.room);
        const conn = room && room.thread === thread ? room.byId.get(message.conn) : undefined;
        if (conn) conn.refuse(message.code, message.reason);
        break;
      }
      case 'catching-up': {
        const room = this.rooms.get(message.room);
        const conn = room && room.thread === thread ? room.byId.get(message.conn) : undefined;
        if (conn) conn.catchingUp();
        break;
      }
      case 'answered': {
        const room = this.rooms.get(message.room);
        const conn = room && room.thread === thread ? room.byId.get(message.conn) : undefined;
        if (conn) conn.answered(message.requests);
        break;
      }
      case 'took': {
        const room = this.rooms.get(message.room);
        if (room && room.thread === thread) room.took(message.bytes);
        break;
      }
      case 'reply':
        thread.answered(message);
        break;
      case 'released': {
        const room = this.rooms.get(message.room);
        if (room && room.thread === thread) room.released();
        break;
      }
      case 'failed': {
        const room = this.rooms.get(message.room);
        if (room && room.thread === thread) room.failed();
        break;
      }
      default:
        console.error(`[rooms] unknown message from a room thread: ${message.op}`);
    }
  }

  // A thread that stopped takes its rooms' documents with it: their connections are closed, so that the peers come
  // back and reopen them from disk, and its requests fail.
  threadFailed(thread, err) {
    if (thread.stopping || this.closed) return;
    thread.stopping = true;
    console.error(`[rooms] a room thread failed: ${err && err.message}`);
    this.threads = this.threads.filter((t) => t !== thread);
    for (const room of [...this.rooms.values()]) if (room.thread === thread) room.failed();
    for (const { reject } of thread.requests.values()) reject(new Error('the room thread stopped'));
    thread.requests.clear();
    thread.worker.terminate();
  }

  // Anything that goes wrong with one upgrade ends that socket only: an exception thrown from the server's
  // 'upgrade' listener would otherwise take the whole process down.
  handleUpgrade(req, socket, head) {
    try {
      this.upgrade(req, socket, head);
    } catch (err) {
      console.error(`[rooms] upgrade failed: ${err && err.message}`);
      socket.destroy();
    }
  }

  upgrade(req, socket, head) {
    const refuse = (status, error, message) => {
      const body = JSON.stringify({ error, message });
      // Destroyed only once the answer is out: destroying at once may drop a refusal still being written, and the
      // client would see a reset instead of the status it needs to tell "unauthorised" from "unreachable".
      socket.once('finish', () => socket.destroy());
      socket.end(
        `HTTP/1.1 ${status} ${http.STATUS_CODES[status] || 'Error'}\r\n` +
          'Connection: close\r\nContent-Type: application/json\r\n' +
          `Content-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`,
      );
    };
    socket.on('error', () => {});

    let url;
    try {
      url = new URL(req.url, 'http://localhost');
    } catch {
      return refuse(400, 'bad_request', 'Malformed request target');
    }
    const roomId = RoomManager.roomIdFromPath(url.pathname);
    if (roomId === undefined) return refuse(404, 'not_found', 'No such endpoint');
    if (!isValidRoomId(roomId)) return refuse(400, 'invalid_room_id', 'Invalid room id');
    if (this.refusals.count > 0) {
      this.refusals.count -= 1;
      return refuse(this.refusals.status, 'refused', 'Upgrade refused by test control');
    }
    const match = /^Bearer\s+(\S+)\s*$/i.exec(req.headers.authorization || '');
    const userId = match ? this.verifyToken(match[1].trim()) : null;
    if (!userId) return refuse(401, 'unauthorized', 'A valid session token is required');
    const refusal = this.admit(userId, roomId);
    if (refusal) return refuse(refusal.status, refusal.error, refusal.message);
    if (this.connectionCount >= this.limits.maxConnections) return refuse(503, 'busy', 'Too many connections');
    if (!this.rooms.has(roomId) && this.rooms.size >= this.limits.maxRooms) {
      return refuse(503, 'busy', 'Too many rooms');
    }
    const beyond = this.beyondUserBounds(userId, roomId);
    if (beyond) return refuse(429, 'too_many', beyond);
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      // Another upgrade of the account may have finished meanwhile.
      const over = this.beyondUserBounds(userId, roomId);
      if (over) {
        ws.close(1013, over);
        return;
      }
      let room;
      try {
        room = this.room(roomId);
      } catch (err) {
        console.error(`[room ${roomId}] could not be opened: ${err.message}`);
      }
      if (!room) {
        ws.close(1011, 'Room unavailable');
        return;
      }
      this.connectionCount += 1;
      ws.userId = userId;
      this.userJoined(userId, roomId);
      room.addConnection(ws);
      console.error(`[room ${roomId}] ${userId} connected (${room.conns.size} in the room)`);
    });
  }

  // Why one more connection of `userId` to `roomId` is refused, or undefined.
  beyondUserBounds(userId, roomId) {
    const user = this.users.get(userId);
    if (!user) return undefined;
    const { maxUserConnections, maxUserRooms } = this.limits;
    if (user.connections >= maxUserConnections) return `Too many connections for this account (more than ${maxUserConnections})`;
    if (!user.rooms.has(roomId) && user.rooms.size >= maxUserRooms) return `Too many rooms open for this account (more than ${maxUserRooms})`;
    return undefined;
  }

  userJoined(userId, roomId) {
    let user = this.users.get(userId);
    if (!user) this.users.set(userId, (user = { connections: 0, rooms: new Map() }));
    user.connections += 1;
    user.rooms.set(roomId, (user.rooms.get(roomId) || 0) + 1);
  }

  userLeft(userId, roomId) {
    const user = this.users.get(userId);
    if (!user) return;
    user.connections -= 1;
    const left = user.rooms.get(roomId) - 1;
    if (left > 0) user.rooms.set(roomId, left);
    else user.rooms.delete(roomId);
    if (user.connections === 0) this.users.delete(userId);
  }

  // Disconnects `userId` (everyone when null) from the room at once: nothing more it sends is read.
  endMembership(roomId, userId) {
    const room = this.rooms.get(roomId);
    if (!room) return;
    for (const ws of [...room.conns.keys()]) {
      if (userId !== null && ws.userId !== userId) continue;
      ws.removeAllListeners('message');
      ws.close(CLOSE_MEMBERSHIP_ENDED, MEMBERSHIP_ENDED_REASON);
    }
  }

  // Every connection is pinged on schedule, however much goes to it: a peer that answers nothing, nor sends anything,
  // for silentMs is gone. One that is not being read cannot show its pongs; its silence counts once it is read again.
  ping() {
    const now = Date.now();
    for (const room of this.rooms.values()) {
      // The clock of a client whose state is gone is kept a while against late messages of it, then forgotten, so
      // that clients coming and going do not grow the room.
      for (const [clientId, { lastUpdated }] of room.awareness.meta) {
        if (!room.awareness.states.has(clientId) && now - lastUpdated > this.limits.silentMs) {
          room.awareness.meta.delete(clientId);
        }
      }
      for (const conn of room.conns.values()) {
        if (conn.stuck(now, this.limits.stuckSendMs)) {
          console.error(`[room ${room.id}] peer has read nothing for ${now - conn.movedAt} ms; dropping it`);
          conn.ws.terminate();
          continue;
        }
        if (!conn.reading) continue;
        if (now - conn.heardAt > this.limits.silentMs) {
          console.error(`[room ${room.id}] nothing heard from a peer for ${now - conn.heardAt} ms; dropping it`);
          conn.ws.terminate();
          continue;
        }
        try {
          conn.ws.ping();
        } catch {
          conn.ws.terminate();
        }
      }
    }
  }

  // --- test controls ---------------------------------------------------------------------------------------------

  refuseUpgrades(count, status) {
    this.refusals = { count, status };
  }

  delayStep2(ms) {
    this.step2Delays.push(ms);
  }

  // The next `count` sync step 2s and updates, from any connection, close it with this code and reason instead of
  // being applied, as the server refuses what breaks its limits.
  refuseChanges(count, code, reason) {
    this.changeRefusals = { count, code, reason };
  }

  takeStep2Delay() {
    return this.step2Delays.shift() || 0;
  }

  closeRoom(id) {
    const room = this.rooms.get(id);
    const count = room ? room.conns.size : 0;
    if (room) room.terminateAll();
    return count;
  }

  // Throws when the update cannot be applied; resolves once it is durable, or to false when it could not be written
  // (it stays queued and is tried again).
  async injectUpdate(id, update) {
    const room = this.room(id);
    if (!room) throw new Error('too many rooms');
    // A copy: the caller keeps its bytes.
    const bytes = new Uint8Array(update);
    return (await room.request({ op: 'inject', update: bytes }, [bytes.buffer])).ok;
  }

  // The room's whole document, as one update: the buffers that, one after the other, are its bytes.
  async documentChunks(id) {
    const room = this.room(id);
    if (!room) throw new Error('too many rooms');
    const { chunks } = await room.request({ op: 'document' });
    return chunks;
  }

  // The room's whole document, as one update in one buffer.
  async documentUpdate(id) {
    return Buffer.concat(await this.documentChunks(id));
  }

  // Whether the room's logs are being folded into its state file.
  async roomStatus(id) {
    const room = this.room(id);
    if (!room) throw new Error('too many rooms');
    const { compacting } = await room.request({ op: 'status' });
    return { compacting };
  }

  // Drops every connection and writes what every room has queued; used on shutdown. Resolves to false when a room
  // could not be written.
  async close() {
    clearInterval(this.pingTimer);
    this.closed = true;
    for (const room of this.rooms.values()) {
      room.terminateAll();
      room.gone = true;
      room.awareness.destroy();
    }
    this.rooms.clear();
    this.wss.close();
    const threads = this.threads;
    this.threads = [];
    const results = await Promise.all(
      threads.map(async (thread) => {
        thread.stopping = true;
        const { ok } = await thread.request({ op: 'shutdown' }).catch(() => ({ ok: false }));
        await thread.worker.terminate();
        return ok;
      }),
    );
    return results.every(Boolean);
  }
}

module.exports = { RoomManager, ROOM_PATH_PREFIX, CLOSE_MEMBERSHIP_ENDED };
