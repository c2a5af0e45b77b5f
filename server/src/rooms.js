'use strict';

const fs = require('node:fs');
const path = require('node:path');
const http = require('node:http');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const awarenessProtocol = require('y-protocols/awareness');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { WebSocketServer, WebSocket } = require('ws');
const { RoomStore } = require('./room-store');
const { encodeStateAsUpdateChunks } = require('./doc-encoding');
const { isValidRoomId, decodeSegment } = require('./http-util');

const MESSAGE_SYNC = 0;
const MESSAGE_AWARENESS = 1;
const MESSAGE_AUTH = 2;
const MESSAGE_QUERY_AWARENESS = 3;

const ROOM_PATH_PREFIX = '/parties/sync-room/';

const DEFAULT_LIMITS = {
  maxPayload: 512 * 1024 * 1024,
  maxRooms: 1000,
  maxConnections: 2000,
  // A peer that lets this much pile up unsent is not reading; dropping it keeps the process's memory bounded.
  maxBufferedBytes: 1536 * 1024 * 1024,
  pingIntervalMs: 30000,
  saveRetryMs: 5000,
  // A room's logs are folded into its state file once the content they hold for nothing (replaced or removed since)
  // passes this and half the room; see RoomStore.maybeCompact.
  compactMinBytes: 16 * 1024 * 1024,
};

// Smaller messages are joined into one buffer; larger ones go as their header and their own buffers, fragments of one
// WebSocket message, since a joined copy of a large update or of a whole room would cost as much memory again.
const JOIN_BELOW_BYTES = 256 * 1024;

// A sync message of `subtype` carrying the update made of `chunks`: one buffer, or the list of a message's fragments.
function syncMessage(subtype, chunks) {
  const length = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, MESSAGE_SYNC);
  encoding.writeVarUint(encoder, subtype);
  encoding.writeVarUint(encoder, length);
  if (length >= JOIN_BELOW_BYTES) return [encoding.toUint8Array(encoder), ...chunks];
  for (const chunk of chunks) encoding.writeUint8Array(encoder, chunk);
  return encoding.toUint8Array(encoder);
}

// About the bytes `content` takes in an update.
function contentBytes(content) {
  if (content instanceof Y.ContentString) return content.str.length;
  if (content instanceof Y.ContentBinary) return content.content.length;
  if (content instanceof Y.ContentAny) {
    let bytes = 0;
    for (const value of content.arr) bytes += typeof value === 'string' ? value.length : 8;
    return bytes;
  }
  return 0;
}

// One sync room: its document (kept on disk by its store), its awareness states and its connections.
class Room {
  constructor(manager, id) {
    this.manager = manager;
    this.id = id;
    this.store = new RoomStore({
      dir: manager.roomsDir,
      id,
      limits: manager.limits,
      onIdle: () => this.unloadIfIdle(),
    });
    this.doc = this.store.load();
    this.awareness = new awarenessProtocol.Awareness(this.doc);
    this.awareness.setLocalState(null);
    this.conns = new Map(); // WebSocket -> connection state
    this.unloaded = false;

    this.doc.on('update', (update, origin) => {
      const durable = this.store.append(update);
      const message = syncMessage(syncProtocol.messageYjsUpdate, [update]);
      for (const [ws, conn] of this.conns) {
        // The echo to the sender is its acknowledgement, so it waits until the update is durable.
        if (ws === origin) durable.then(() => conn.send(message));
        else conn.send(message);
      }
    });

    // Before the transaction's end drops what it deleted: how much content the logs now carry for nothing.
    this.doc.on('afterTransaction', (transaction) => {
      let bytes = 0;
      Y.iterateDeletedStructs(transaction, transaction.deleteSet, (struct) => {
        if (struct instanceof Y.Item) bytes += contentBytes(struct.content);
      });
      if (bytes > 0) this.store.noteReplaced(bytes);
    });

    this.awareness.on('update', ({ added, updated, removed }) => {
      const changed = [...added, ...updated, ...removed];
      const encoder = encoding.createEncoder();
      encoding.writeVarUint(encoder, MESSAGE_AWARENESS);
      encoding.writeVarUint8Array(encoder, awarenessProtocol.encodeAwarenessUpdate(this.awareness, changed));
      this.broadcast(encoding.toUint8Array(encoder));
    });
  }

  unloadIfIdle() {
    if (this.unloaded || this.conns.size > 0 || this.store.busy) return;
    this.unloaded = true;
    this.manager.rooms.delete(this.id);
    this.awareness.destroy();
    this.doc.destroy();
    this.store.close();
  }

  broadcast(message) {
    for (const conn of this.conns.values()) conn.send(message);
  }

  applyUpdate(update, origin) {
    Y.applyUpdate(this.doc, update, origin);
  }

  documentUpdate() {
    return Y.encodeStateAsUpdate(this.doc);
  }

  addConnection(ws) {
    const conn = new Connection(this, ws);
    this.conns.set(ws, conn);
    ws.on('message', (data, isBinary) => conn.receive(data, isBinary));
    ws.on('pong', () => {
      conn.alive = true;
    });
    ws.on('close', () => this.removeConnection(ws));
    ws.on('error', (err) => console.error(`[room ${this.id}] socket error: ${err.message}`));

    // Every connection starts with the server's sync step 1, then the presence already known.
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, MESSAGE_SYNC);
    syncProtocol.writeSyncStep1(encoder, this.doc);
    conn.send(encoding.toUint8Array(encoder));
    const states = [...this.awareness.getStates().keys()];
    if (states.length > 0) conn.send(this.awarenessMessage(states));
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
    this.manager.connectionCount -= 1;
    console.error(`[room ${this.id}] a connection left (${this.conns.size} in the room)`);
    // The leaving connection's clients are announced as gone (null states) to everyone still here.
    awarenessProtocol.removeAwarenessStates(this.awareness, [...conn.clientIds], null);
    if (this.conns.size === 0) this.unloadIfIdle();
  }

  terminateAll() {
    for (const ws of [...this.conns.keys()]) ws.terminate();
  }
}

class Connection {
  constructor(room, ws) {
    this.room = room;
    this.ws = ws;
    this.clientIds = new Set();
    this.alive = true;
    this.held = null; // messages waiting behind a deliberately delayed sync step 2
    this.holdTimer = null;
  }

  // `message` is one buffer, or the fragments of one message as a list of buffers.
  send(message) {
    if (this.held) {
      this.held.push(message);
      return;
    }
    this.sendNow(message);
  }

  sendNow(message) {
    if (this.ws.readyState !== WebSocket.OPEN) return;
    if (this.ws.bufferedAmount > this.room.manager.limits.maxBufferedBytes) {
      console.error(`[room ${this.room.id}] peer is not reading; dropping it`);
      this.ws.terminate();
      return;
    }
    const parts = Array.isArray(message) ? message : [message];
    parts.forEach((part, i) => {
      this.ws.send(part, { binary: true, fin: i === parts.length - 1 }, (err) => {
        if (err) this.ws.terminate();
      });
    });
  }

  dispose() {
    clearTimeout(this.holdTimer);
    this.held = null;
  }

  receive(data, isBinary) {
    const room = this.room;
    if (!isBinary) {
      console.error(`[room ${room.id}] text frame ignored`);
      return;
    }
    const bytes = data instanceof Buffer ? new Uint8Array(data.buffer, data.byteOffset, data.length) : new Uint8Array(data);
    try {
      const decoder = decoding.createDecoder(bytes);
      const type = decoding.readVarUint(decoder);
      switch (type) {
        case MESSAGE_SYNC:
          this.receiveSync(decoder);
          break;
        case MESSAGE_AWARENESS:
          this.receiveAwareness(decoding.readVarUint8Array(decoder));
          break;
        case MESSAGE_QUERY_AWARENESS:
          this.send(room.awarenessMessage([...room.awareness.getStates().keys()]));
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

  // Applies an awareness update and records which clients this connection speaks for, so that their states are
  // withdrawn when it closes. A client that reconnected on a new socket before the server noticed the old one
  // dropping moves to the new connection: closing the stale socket must not announce it as gone.
  receiveAwareness(update) {
    const room = this.room;
    const decoder = decoding.createDecoder(update);
    const count = decoding.readVarUint(decoder);
    const entries = [];
    for (let i = 0; i < count; i++) {
      const clientId = decoding.readVarUint(decoder);
      const clock = decoding.readVarUint(decoder);
      const state = JSON.parse(decoding.readVarString(decoder)); // malformed: nothing of the message is applied
      entries.push({ clientId, clock, state });
    }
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

  receiveSync(decoder) {
    const room = this.room;
    const subtype = decoding.readVarUint(decoder);
    switch (subtype) {
      case syncProtocol.messageYjsSyncStep1: {
        const stateVector = decoding.readVarUint8Array(decoder);
        this.replyStep2(syncMessage(syncProtocol.messageYjsSyncStep2, encodeStateAsUpdateChunks(room.doc, stateVector)));
        break;
      }
      case syncProtocol.messageYjsSyncStep2:
      case syncProtocol.messageYjsUpdate:
        room.applyUpdate(decoding.readVarUint8Array(decoder), this.ws);
        break;
      default:
        throw new Error(`unknown sync message type ${subtype}`);
    }
  }

  replyStep2(message) {
    const delay = this.room.manager.takeStep2Delay();
    if (!delay) {
      this.send(message);
      return;
    }
    // Everything after the delayed reply waits behind it, as it would behind a slow server.
    if (!this.held) this.held = [];
    this.held.push(message);
    clearTimeout(this.holdTimer);
    this.holdTimer = setTimeout(() => {
      const held = this.held || [];
      this.held = null;
      for (const m of held) this.sendNow(m);
    }, delay);
  }
}

// All rooms of the process, the WebSocket upgrade with its bearer check, keep-alive and the test controls.
class RoomManager {
  constructor({ dataDir, verifyToken, limits = {} }) {
    this.roomsDir = path.join(dataDir, 'rooms');
    fs.mkdirSync(this.roomsDir, { recursive: true, mode: 0o700 });
    this.verifyToken = verifyToken;
    this.limits = { ...DEFAULT_LIMITS, ...limits };
    this.rooms = new Map();
    this.connectionCount = 0;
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
    if (!room && create) {
      if (this.rooms.size >= this.limits.maxRooms) return undefined;
      room = new Room(this, id);
      this.rooms.set(id, room);
    }
    return room;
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
    if (this.connectionCount >= this.limits.maxConnections) return refuse(503, 'busy', 'Too many connections');
    if (!this.rooms.has(roomId) && this.rooms.size >= this.limits.maxRooms) {
      return refuse(503, 'busy', 'Too many rooms');
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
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
      room.addConnection(ws);
      console.error(`[room ${roomId}] ${userId} connected (${room.conns.size} in the room)`);
    });
  }

  ping() {
    for (const room of this.rooms.values()) {
      for (const conn of room.conns.values()) {
        if (!conn.alive) {
          conn.ws.terminate();
          continue;
        }
        conn.alive = false;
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
    try {
      room.applyUpdate(update, 'test-control');
    } catch (err) {
      room.unloadIfIdle();
      throw err;
    }
    const ok = await room.store.flush();
    room.unloadIfIdle();
    return ok;
  }

  documentUpdate(id) {
    const room = this.room(id);
    if (!room) throw new Error('too many rooms');
    const update = room.documentUpdate();
    room.unloadIfIdle();
    return update;
  }

  // Drops every connection and writes what every room has queued; used on shutdown. Resolves to false when a room
  // could not be written.
  async close() {
    clearInterval(this.pingTimer);
    const rooms = [...this.rooms.values()];
    for (const room of rooms) room.terminateAll();
    this.wss.close();
    const results = await Promise.all(rooms.map((room) => room.store.close()));
    return results.every(Boolean);
  }
}

module.exports = { RoomManager, ROOM_PATH_PREFIX };
