'use strict';

// A newcomer's catch-up: the room goes out as a series of bounded updates, the last one a sync step 2, made as the
// connection takes the earlier ones; a peer that reads slowly gets all of it, one that reads nothing is dropped.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const WebSocket = require('ws');
const Y = require('yjs');
const syncProtocol = require('y-protocols/sync');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { WebsocketProvider } = require('y-websocket');
const { PieceEncoder } = require('../src/doc-encoding');
const { PendingUpdates } = require('../src/pending-updates');
const { LocalServer } = require('../src/app');
const { tempDataDir, waitFor } = require('./helpers');

const MiB = 1024 * 1024;

// Every piece `doc` gives a peer at `stateVector`, made one after the other.
function allPieces(doc, stateVector, pieceBytes, between = () => {}, options = {}) {
  const encoder = new PieceEncoder(doc, stateVector, pieceBytes, options);
  const pieces = [];
  for (let piece = encoder.next(); piece; piece = encoder.next()) {
    pieces.push({ update: new Uint8Array(Buffer.concat(piece.buffers)), last: piece.last });
    between(pieces.length);
  }
  return pieces;
}

// A document of several clients editing the same keys and the same text, so that structs of one client sit between
// those of others and depend on them, with deletions, a nested type, binary and large values; and the updates it was
// made of, in order.
function sharedHistory() {
  const docs = [1, 2, 3].map((clientID) => {
    const doc = new Y.Doc();
    doc.clientID = clientID;
    return doc;
  });
  const updates = [];
  docs[0].on('update', (update) => updates.push(update));
  const spread = (from) => {
    for (const to of docs) if (to !== from) Y.applyUpdate(to, Y.encodeStateAsUpdate(from, Y.encodeStateVector(to)));
  };
  for (let i = 0; i < 60; i++) {
    const doc = docs[i % 3];
    doc.transact(() => {
      const notes = doc.getText('notes');
      notes.insert((i * 7) % (notes.length + 1), `${i}:${'n'.repeat(i % 11)} `);
      doc.getMap('content').set(`f${i % 5}.txt`, i % 4 === 0 ? new Uint8Array(300 + i).fill(i) : `${i} `.repeat(40 * i));
      if (i % 9 === 0) doc.getMap('meta').set(`dir${i}`, new Y.Map([['size', i]]));
      if (i % 7 === 6) doc.getMap('content').delete(`f${(i + 1) % 5}.txt`);
    });
    // Typing on: the struct grows across updates.
    if (i % 10 === 9) doc.getText('notes').insert(doc.getText('notes').length, 'more');
    spread(doc);
  }
  // A value larger than the smaller pieces, by a client of its own.
  const large = new Y.Doc();
  large.clientID = 9;
  Y.applyUpdate(large, Y.encodeStateAsUpdate(docs[0]));
  large.getMap('content').set('large.txt', 'L'.repeat(20000));
  Y.applyUpdate(docs[0], Y.encodeStateAsUpdate(large, Y.encodeStateVector(docs[0])));
  return { doc: docs[0], updates };
}

const contentsOf = (doc) => ({
  notes: doc.getText('notes').toString(),
  content: Object.fromEntries(Object.entries(doc.getMap('content').toJSON()).sort()),
  meta: Object.fromEntries(Object.entries(doc.getMap('meta').toJSON()).sort()),
});

const docOf = (updates) => {
  const doc = new Y.Doc();
  for (const update of updates) Y.applyUpdate(doc, update);
  return doc;
};

test('pieces are whole updates of bounded size that give the peer the document, in any order', () => {
  const { doc, updates } = sharedHistory();
  const cases = [
    { what: 'an empty peer, small pieces', pieceBytes: 200, peer: () => new Y.Doc() },
    { what: 'an empty peer, larger pieces', pieceBytes: 4096, peer: () => new Y.Doc() },
    { what: 'an empty peer, one piece', pieceBytes: MiB, peer: () => new Y.Doc(), count: 1 },
    { what: 'a peer with part of the room', pieceBytes: 300, peer: () => docOf(updates.slice(0, 31)) },
    { what: 'a peer with all of it', pieceBytes: 300, peer: () => docOf([Y.encodeStateAsUpdate(doc)]), count: 1 },
  ];
  const largest = 20000 + 100;
  for (const { what, pieceBytes, peer, count } of cases) {
    const pieces = allPieces(doc, Y.encodeStateVector(peer()), pieceBytes);
    if (count !== undefined) assert.equal(pieces.length, count, what);
    assert.ok(pieces.at(-1).last && pieces.slice(0, -1).every((p) => !p.last), `${what}: only the last is last`);
    let deleted = false;
    for (const [i, { update }] of pieces.entries()) {
      const { structs, ds } = Y.decodeUpdate(update);
      assert.ok(!deleted || structs.length === 0, `${what}: piece ${i} has structs after deletions`);
      deleted ||= ds.clients.size > 0;
      // Closed once it holds pieceBytes: it exceeds them by one struct at most; the large value goes alone.
      if (structs.length > 1) assert.ok(update.length < pieceBytes + largest, `${what}: piece ${i} of ${update.length}`);
      const holdsLarge = structs.some((s) => s.content instanceof Y.ContentAny && s.content.arr[0] === 'L'.repeat(20000));
      if (holdsLarge && pieceBytes < 20000) assert.equal(structs.length, 1, `${what}: the large value goes alone`);
    }
    const deletions = Y.mergeUpdates(pieces.map((p) => Y.diffUpdate(p.update, Y.encodeStateVector(doc))));
    assert.deepEqual(Y.decodeUpdate(deletions).ds, Y.decodeUpdate(Y.encodeStateAsUpdate(doc)).ds, `${what}: the deletions`);

    for (const order of ['as made', 'reversed']) {
      const receiver = peer();
      let waited = 0;
      for (const { update } of order === 'as made' ? pieces : [...pieces].reverse()) {
        Y.applyUpdate(receiver, update);
        if (receiver.store.pendingStructs) waited += 1;
      }
      assert.deepEqual(contentsOf(receiver), contentsOf(doc), `${what}, ${order}`);
      assert.deepEqual(Y.encodeStateVector(receiver), Y.encodeStateVector(doc), `${what}, ${order}`);
      // What a struct depends on comes first: the receiver never holds anything aside.
      if (order === 'as made') assert.equal(waited, 0, `${what}: pieces waited for later ones`);
    }
  }
});

test('pieces made while the document changes, with the changes heard meanwhile, give the peer the document', () => {
  const { doc } = sharedHistory();
  const heard = [];
  const receiver = new Y.Doc();
  const editor = new Y.Doc();
  editor.clientID = 77;
  Y.applyUpdate(editor, Y.encodeStateAsUpdate(doc));
  // The editor's changes reach the document, and, as they would from the server, the receiver.
  editor.on('update', (update) => {
    Y.applyUpdate(doc, update);
    heard.push(update);
  });
  const changes = [
    // Splits structs not yet sent and ones already sent, replaces and deletes values, adds a client.
    () => editor.getText('notes').insert(3, 'split'),
    () => editor.getText('notes').insert(editor.getText('notes').length - 5, 'late'),
    () => editor.getMap('content').set('f1.txt', 'replaced'),
    () => editor.getText('notes').delete(10, 40),
    () => editor.getMap('content').delete('large.txt'),
  ];
  const pieces = allPieces(doc, undefined, 500, (made) => {
    if (made <= changes.length) changes[made - 1]();
    // The receiver hears changes as they come, between the pieces.
    for (const update of heard.splice(0)) Y.applyUpdate(receiver, update);
  });
  assert.ok(pieces.length > changes.length, 'there were pieces to change things between');
  for (const { update } of pieces) Y.applyUpdate(receiver, update);
  assert.deepEqual(contentsOf(receiver), contentsOf(doc));
  assert.deepEqual(Y.encodeStateVector(receiver), Y.encodeStateVector(doc));
  assert.equal(receiver.store.pendingStructs, null);
});

test('an update waiting in the room for one it lacks goes to the peer too', () => {
  const { updates } = sharedHistory();
  const doc = new Y.Doc();
  const pending = new PendingUpdates(doc, { pieceBytes: 400 });
  for (const update of [...updates.slice(0, 20), ...updates.slice(21)]) pending.apply(update, 'test');
  assert.ok(!pending.empty, 'the later updates wait');
  const receiver = new Y.Doc();
  const pieces = allPieces(doc, undefined, 400, undefined, { waiting: pending.snapshot() });
  for (const { update } of pieces) Y.applyUpdate(receiver, update);
  Y.applyUpdate(receiver, updates[20]);
  assert.deepEqual(contentsOf(receiver), contentsOf(docOf(updates)));
});

test('no piece but the last is the empty update, which peers read as an acknowledgement', () => {
  // The room waits for a struct it lacks, and the peer has what waits: there is nothing to send it but the end.
  const first = new Y.Doc();
  first.clientID = 1;
  first.getArray('list').push(['one']);
  const second = new Y.Doc();
  second.clientID = 2;
  Y.applyUpdate(second, Y.encodeStateAsUpdate(first));
  second.getArray('list').push(['two']);
  const room = docOf([Y.encodeStateAsUpdate(second, Y.encodeStateVector(first))]);
  assert.ok(room.store.pendingStructs, 'the struct waits for the one before it');
  for (const stateVector of [Y.encodeStateVector(second), Y.encodeStateVector(first)]) {
    const pieces = allPieces(room, stateVector, 400);
    for (const { update } of pieces.filter((piece) => !piece.last))
      assert.notDeepEqual([...update], [0, 0], 'an empty piece before the last');
    assert.equal(pieces.filter((piece) => piece.last).length, 1);
  }
});

// --- the server's side ------------------------------------------------------------------------------------------

async function withServer(roomLimits, body) {
  const server = new LocalServer({ port: 0, dataDir: tempDataDir(), testHooks: true, roomLimits });
  await server.listen();
  const token = (await server.auth.testSessionToken('catchup@example.com')).jwt;
  const url = (room) => `${server.origin.replace(/^http/, 'ws')}/parties/sync-room/${room}`;
  try {
    await body({ server, token, url });
  } finally {
    await server.close();
  }
}

// A room peer as y-protocols makes one, that keeps the sync messages it receives. Its step 1 goes out at once.
function joiner(url, token) {
  const doc = new Y.Doc();
  const received = [];
  const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${token}` } });
  ws.binaryType = 'arraybuffer';
  const send = (encoder) => ws.send(encoding.toUint8Array(encoder));
  ws.on('open', () => {
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, 0);
    syncProtocol.writeSyncStep1(encoder, doc);
    send(encoder);
  });
  ws.on('message', (data) => {
    const bytes = new Uint8Array(data);
    const decoder = decoding.createDecoder(bytes);
    if (decoding.readVarUint(decoder) !== 0) return;
    const peek = decoding.createDecoder(bytes);
    decoding.readVarUint(peek);
    const subtype = decoding.readVarUint(peek);
    received.push({ subtype, bytes: bytes.length, payload: subtype === 0 ? null : decoding.readVarUint8Array(peek) });
    const reply = encoding.createEncoder();
    encoding.writeVarUint(reply, 0);
    syncProtocol.readSyncMessage(decoder, reply, doc, 'server');
    if (encoding.length(reply) > 1) send(reply);
  });
  const closed = new Promise((resolve) => ws.on('close', resolve));
  ws.on('error', () => {});
  return { doc, ws, received, closed, synced: () => received.some((m) => m.subtype === 1) };
}

// Random text, so that nothing makes it smaller.
const randomText = (bytes) => crypto.randomBytes(bytes / 2).toString('hex');

test('a room larger than a piece reaches a y-protocols client as updates, then step 2, and a larger value alone', async () => {
  await withServer({}, async ({ server, token, url }) => {
    const room = 'project-catchup1';
    const doc = new Y.Doc();
    doc.transact(() => {
      for (let i = 0; i < 10; i++) doc.getMap('content').set(`f${i}.txt`, randomText(MiB));
      doc.getMap('content').set('large.txt', randomText(30 * MiB));
      doc.getMap('meta').set('gone.txt', 'x');
    });
    doc.getMap('meta').delete('gone.txt');
    assert.equal(await server.rooms.injectUpdate(room, Y.encodeStateAsUpdate(doc)), true);

    // A y-websocket client counts as synced only once it holds all of it.
    const provider = new WebsocketProvider(url('').slice(0, -1), room, new Y.Doc(), {
      WebSocketPolyfill: class extends WebSocket {
        constructor(address, protocols) {
          super(address, protocols, { headers: { Authorization: `Bearer ${token}` } });
        }
      },
      disableBc: true,
    });
    const peer = joiner(url(room), token);
    try {
      let filesAtSync = -1;
      provider.on('sync', (synced) => {
        if (synced && filesAtSync < 0) filesAtSync = provider.doc.getMap('content').size;
      });
      await waitFor(() => peer.synced() && filesAtSync >= 0, { timeoutMs: 60000, what: 'both synced' });
      assert.equal(filesAtSync, 11, 'the y-websocket client had every file once synced');

      const answer = peer.received.filter((m) => m.subtype !== 0);
      assert.ok(answer.length >= 4, `${answer.length} pieces`);
      assert.ok(answer.slice(0, -1).every((m) => m.subtype === 2) && answer.at(-1).subtype === 1, 'updates, then step 2');
      assert.ok(answer.every((m) => m.bytes <= 64 * MiB), 'no message over the bound');
      const alone = answer.filter((m) => Y.decodeUpdate(m.payload).structs.some((s) => s.length === 1 && s.content?.arr?.[0]?.length === 30 * MiB));
      assert.equal(alone.length, 1);
      assert.equal(Y.decodeUpdate(alone[0].payload).structs.length, 1, 'the large value goes alone');
      assert.deepEqual(peer.doc.getMap('content').toJSON(), doc.getMap('content').toJSON());
      assert.deepEqual(peer.doc.getMap('meta').toJSON(), {});
      assert.deepEqual(Y.encodeStateVector(peer.doc), Y.encodeStateVector(doc));
    } finally {
      provider.destroy();
      provider.doc.destroy();
      peer.ws.close();
    }
  });
});

test('a peer that reads slowly gets the whole room and is not dropped; one that reads nothing is', async () => {
  const limits = { pieceBytes: 256 * 1024, stuckSendMs: 1500, pingIntervalMs: 250 };
  await withServer(limits, async ({ server, token, url }) => {
    const room = 'project-catchup2';
    const doc = new Y.Doc();
    doc.transact(() => {
      for (let i = 0; i < 48; i++) doc.getMap('content').set(`f${i}.txt`, randomText(MiB));
    });
    assert.equal(await server.rooms.injectUpdate(room, Y.encodeStateAsUpdate(doc)), true);

    const stuck = joiner(url(room), token);
    const slow = joiner(url(room), token);
    await waitFor(() => stuck.received.length > 0 && slow.received.length > 0, { what: 'both connected' });
    stuck.ws._socket.pause();
    // Reads in short bursts with pauses of most of the stuck time between them (short enough to answer pings).
    const startedAt = Date.now();
    slow.ws._socket.pause();
    const reading = setInterval(() => {
      slow.ws._socket.resume();
      setTimeout(() => slow.ws._socket.pause(), 5);
    }, 200);
    const connections = () => server.rooms.rooms.get(room).conns.size;
    try {
      // The paused peer does not see its end, the server does.
      await waitFor(() => connections() === 1, { timeoutMs: 20000, what: 'the peer that reads nothing dropped' });
      await waitFor(() => slow.synced(), { timeoutMs: 60000, what: 'the slow reader synced' });
      const took = Date.now() - startedAt;
      assert.ok(took > 2 * limits.stuckSendMs, `the slow reader took ${took} ms, longer than a peer may read nothing`);
      assert.equal(slow.ws.readyState, WebSocket.OPEN);
      assert.equal(connections(), 1);
      assert.deepEqual(slow.doc.getMap('content').toJSON(), doc.getMap('content').toJSON());
    } finally {
      clearInterval(reading);
      slow.ws._socket.resume();
      slow.ws.close();
      stuck.ws.terminate();
    }
  });
});
