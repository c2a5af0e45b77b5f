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
const { scanUpdate } = require('../src/update-scan');
const { LocalServer } = require('../src/app');
const { tempDataDir, waitFor, becomeMember, dependentWrites, folderWrites, interleavedHistory } = require('./helpers');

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

test('the clients an update names, where their structs begin, and whether it holds bytes, are read without decoding it, as Yjs reads them', () => {
  const { doc, updates } = sharedHistory();
  // Every kind of content and parent an update can hold.
  const kinds = new Y.Doc();
  kinds.clientID = 77;
  const kindUpdates = [];
  kinds.on('update', (update) => kindUpdates.push(update));
  kinds.getMap('m').set('any', { list: [1, 2.5, -7, 'text', null, undefined, true, false, new Uint8Array([1, 2]), 2n ** 40n] });
  kinds.getMap('m').set('bytes', new Uint8Array(300));
  kinds.getArray('a').insert(0, [1, 'two', { three: 3 }]);
  const text = new Y.Text();
  kinds.getMap('m').set('text', text);
  text.insert(0, 'hello', { bold: true });
  text.insertEmbed(2, { image: 'x' });
  text.format(0, 2, { italic: true });
  const element = new Y.XmlElement('p');
  kinds.getXmlFragment('x').insert(0, [element, new Y.XmlText('hi'), new Y.XmlHook('hook')]);
  element.setAttribute('k', 'v');
  kinds.getMap('m').set('sub', new Y.Doc());
  kinds.getMap('m').delete('any');
  kinds.getArray('a').delete(0, 2);
  for (const update of [...updates, Y.encodeStateAsUpdate(doc), ...kindUpdates, Y.encodeStateAsUpdate(kinds)]) {
    const begins = [];
    const { clients, deletions, bytes, overlaps } = scanUpdate(update, (client, clock) => {
      begins.push([client, clock]);
      return false;
    });
    const { structs, ds } = Y.decodeUpdate(update);
    assert.deepEqual(clients, [...new Set(structs.map((struct) => struct.id.client))]);
    assert.deepEqual(begins, clients.map((client) => [client, structs.find((struct) => struct.id.client === client).id.clock]));
    assert.equal(overlaps, false);
    assert.equal(scanUpdate(update, () => true).overlaps, begins.length > 0);
    assert.deepEqual(deletions.sort(), [...ds.clients.keys()].sort());
    const holdsBytes = (value) =>
      value instanceof Uint8Array || (value !== null && typeof value === 'object' && Object.values(value).some(holdsBytes));
    const contentBytes = structs.some(
      (struct) => struct.content instanceof Y.ContentBinary || (struct.content instanceof Y.ContentAny && struct.content.arr.some(holdsBytes)),
    );
    assert.equal(bytes, contentBytes);
  }
  assert.throws(() => scanUpdate(Y.encodeStateAsUpdate(doc).subarray(0, 100)));
});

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
  // Between pieces, and within one piece made a few structs at a time.
  for (const { pieceBytes, budget } of [
    { pieceBytes: 500, budget: Infinity },
    { pieceBytes: MiB, budget: 3 },
  ]) {
    const what = `pieces of ${pieceBytes} bytes, ${budget} structs at a time`;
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
    const encoder = new PieceEncoder(doc, undefined, pieceBytes);
    const pieces = [];
    let breaks = 0;
    for (let piece = encoder.next(budget); piece; piece = encoder.next(budget)) {
      if (!piece.paused) pieces.push(new Uint8Array(Buffer.concat(piece.buffers)));
      breaks += 1;
      if (breaks <= changes.length) changes[breaks - 1]();
      // The receiver hears changes as they come, between the pieces.
      for (const update of heard.splice(0)) Y.applyUpdate(receiver, update);
    }
    assert.ok(breaks > changes.length, `${what}: there were breaks to change things in`);
    for (const update of pieces) Y.applyUpdate(receiver, update);
    assert.deepEqual(contentsOf(receiver), contentsOf(doc), what);
    assert.deepEqual(Y.encodeStateVector(receiver), Y.encodeStateVector(doc), what);
    assert.equal(receiver.store.pendingStructs, null, what);
  }
});

test('a peer never sees a value gone before what replaced it: what changed meanwhile reaches it after the pieces', () => {
  // Client 9's structs go out first, client 1's last, each in several pieces. They set keys an editor replaces or
  // deletes between two pieces: one whose struct went out already, one whose struct has not, and, for a peer that had
  // client 9's part before, one it holds already.
  const room = () => {
    const doc = new Y.Doc({ gc: true });
    const writer = (clientID) => {
      const w = new Y.Doc();
      w.clientID = clientID;
      Y.applyUpdate(w, Y.encodeStateAsUpdate(doc));
      w.on('update', (update) => Y.applyUpdate(doc, update));
      return w;
    };
    const first = writer(9);
    first.getMap('content').set('sent.txt', 'first');
    for (let i = 0; i < 8; i++) first.getMap('content').set(`filler${i}`, 'x'.repeat(400));
    const last = writer(1);
    for (let i = 0; i < 8; i++) last.getMap('content').set(`filler${i}.1`, 'x'.repeat(400));
    last.getMap('content').set('unsent.txt', 'first');
    last.getMap('content').set('deleted.txt', 'first');
    return { doc, first };
  };

  for (const peerHadFirstPart of [false, true]) {
    const { doc, first } = room();
    const before = contentsOf(doc).content;
    const receiver = new Y.Doc();
    if (peerHadFirstPart) Y.applyUpdate(receiver, Y.encodeStateAsUpdate(first));
    const editor = new Y.Doc();
    editor.clientID = 50;
    Y.applyUpdate(editor, Y.encodeStateAsUpdate(doc));
    // As the server does, the room's changes made during the answer reach the peer after its last piece.
    const held = [];
    editor.on('update', (update) => {
      Y.applyUpdate(doc, update);
      held.push(update);
    });
    const pieces = allPieces(doc, Y.encodeStateVector(receiver), 500, (made) => {
      if (made !== 1) return;
      editor.getMap('content').set('sent.txt', 'second');
      editor.getMap('content').set('unsent.txt', 'second');
      editor.getMap('content').delete('deleted.txt');
    });
    assert.ok(pieces.length > 2, 'the changes came between pieces');
    for (const [i, { update }] of pieces.entries()) {
      Y.applyUpdate(receiver, update);
      const now = contentsOf(receiver).content;
      for (const key of ['sent.txt', 'unsent.txt', 'deleted.txt']) {
        const due = key === 'sent.txt' ? peerHadFirstPart || i > 0 : i === pieces.length - 1;
        if (due || key in now) assert.equal(now[key], before[key], `${key} after piece ${i}`);
      }
    }
    assert.equal(receiver.store.pendingStructs, null);
    for (const update of held) Y.applyUpdate(receiver, update);
    assert.deepEqual(contentsOf(receiver), contentsOf(doc));
    // What the answer kept whole for itself is dropped once it is out.
    const replaced = Y.getItem(doc.store, Y.createID(1, 8));
    assert.ok(replaced.deleted && replaced.content instanceof Y.ContentDeleted, 'the replaced value is collected');
  }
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
  const room = new Y.Doc();
  const pending = new PendingUpdates(room, { pieceBytes: 400 });
  pending.apply(Y.encodeStateAsUpdate(second, Y.encodeStateVector(first)), 'test');
  assert.ok(!pending.empty, 'the struct waits for the one before it');
  for (const stateVector of [Y.encodeStateVector(second), Y.encodeStateVector(first)]) {
    const pieces = allPieces(room, stateVector, 400, undefined, { waiting: pending.snapshot() });
    for (const { update } of pieces.filter((piece) => !piece.last))
      assert.notDeepEqual([...update], [0, 0], 'an empty piece before the last');
    assert.equal(pieces.filter((piece) => piece.last).length, 1);
  }
});

// --- the server's side ------------------------------------------------------------------------------------------

async function withServer(roomLimits, rooms, body) {
  const server = new LocalServer({ port: 0, dataDir: tempDataDir(), testHooks: true, roomLimits });
  await server.listen();
  const token = (await server.auth.testSessionToken('catchup@example.com')).jwt;
  const url = (room) => `${server.origin.replace(/^http/, 'ws')}/parties/sync-room/${room}`;
  try {
    for (const room of rooms) await becomeMember(server.origin, room, token);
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
  await withServer({}, ['project-catchup1'], async ({ server, token, url }) => {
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

      // The acknowledgement of the peer's own (empty) step 2 may come at any point: it is no part of the answer.
      const answer = peer.received.filter((m) => m.subtype !== 0 && !(m.subtype === 2 && m.payload.length === 2));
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
  await withServer(limits, ['project-catchup2'], async ({ server, token, url }) => {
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

// --- what waits for changes the room lacks, and what changes meanwhile -----------------------------------------

// An update of client `clientID` that sets `key` in a map, and one of `after` that depends on it.
function dependentPair(clientID, after, key, bytes = 10) {
  const first = new Y.Doc();
  first.clientID = clientID;
  first.getText('notes').insert(0, `${key}:${'a'.repeat(bytes)}`);
  const needed = Y.encodeStateAsUpdate(first);
  const second = new Y.Doc();
  second.clientID = after;
  Y.applyUpdate(second, needed);
  second.getText('notes').insert(1, `${key}-after:${'b'.repeat(bytes)}`);
  return { needed, needing: Y.encodeStateAsUpdate(second, Y.encodeStateVector(first)), doc: second };
}

// A peer that only sends updates, and counts the acknowledgements.
function sender(url, token) {
  const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${token}` } });
  let acks = 0;
  ws.on('message', (data) => {
    if (Buffer.from(data).equals(Buffer.from([0, 2, 2, 0, 0]))) acks += 1;
  });
  ws.on('error', () => {});
  const send = (update) => {
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, 0);
    syncProtocol.writeUpdate(encoder, update);
    ws.send(encoding.toUint8Array(encoder));
  };
  return { ws, send, acks: () => acks, open: new Promise((resolve) => ws.once('open', resolve)) };
}

test('a joiner gets what came right after its step 1 while the room holds changes aside, also after a restart', async () => {
  const dataDir = tempDataDir();
  const room = 'project-catchup3';
  // The room holds client 200's change, which needs client 100's, which never came.
  const { needing } = dependentPair(100, 200, 'held');
  for (const restart of [false, true]) {
    const server = new LocalServer({ port: 0, dataDir, testHooks: true });
    await server.listen();
    const token = (await server.auth.testSessionToken('catchup@example.com')).jwt;
    const url = `${server.origin.replace(/^http/, 'ws')}/parties/sync-room/${room}`;
    await becomeMember(server.origin, room, token);
    const editor = sender(url, token);
    try {
      await editor.open;
      if (!restart) {
        editor.send(needing);
        await waitFor(() => editor.acks() === 1, { what: 'the held change acknowledged' });
      }
      for (const delayMs of [0, 500]) {
        if (delayMs) server.rooms.delayStep2(delayMs);
        const peer = joiner(url, token);
        await new Promise((resolve) => peer.ws.once('open', resolve));
        // Right after the joiner's step 1.
        const edit = new Y.Doc();
        edit.clientID = 300 + delayMs + (restart ? 1 : 0);
        edit.getMap('content').set(`edit-${delayMs}-${restart}.txt`, 'after step 1');
        editor.send(Y.encodeStateAsUpdate(edit));
        await waitFor(() => peer.synced() && peer.doc.getMap('content').has(`edit-${delayMs}-${restart}.txt`), {
          what: `the edit after step 1 (${restart ? 'after a restart' : 'first run'}, step 2 delayed ${delayMs} ms)`,
        });
        // What waits came along: the joiner holds it aside too, for whoever brings what it needs.
        assert.ok(peer.doc.store.pendingStructs, 'the held change reached the joiner');
        peer.ws.close();
      }
    } finally {
      editor.ws.close();
      await server.close();
    }
  }
});

test('what waits for a missing change is bounded, goes out in pieces, and what it lets through is passed on in pieces', async () => {
  const pieceBytes = 16 * 1024;
  const limits = { pieceBytes, pendingBytes: 300 * 1024 };
  await withServer(limits, ['project-catchup4'], async ({ token, url }) => {
    const room = 'project-catchup4';
    // Client 2 appends to client 1's text in updates of 40 KiB, each needing client 1's first change.
    const { needed, waiting: updates } = dependentWrites(
      12,
      (doc) => doc.getText('notes').insert(0, 'start'),
      (doc) => doc.getText('notes').insert(doc.getText('notes').length, randomText(40 * 1024)),
    );
    const within = ({ bytes }) => bytes <= pieceBytes + 64;

    const restorer = sender(url(room), token);
    const watcher = joiner(url(room), token);
    await restorer.open;
    let closed = null;
    restorer.ws.on('close', (code, reason) => {
      closed = { code, reason: `${reason}` };
    });
    for (const update of updates) restorer.send(update);
    await waitFor(() => closed, { what: 'the connection closed' });
    assert.equal(closed.code, 1008, 'the update that passed the bound closed its connection');
    assert.match(closed.reason, /waits for changes the room lacks/);
    const kept = restorer.acks();
    assert.ok(kept >= 5 && kept < updates.length, `${kept} updates kept`);

    // A newcomer meanwhile gets what waits in pieces.
    const newcomer = joiner(url(room), token);
    await waitFor(() => newcomer.synced(), { what: 'the newcomer synced' });
    assert.ok(newcomer.received.every(within), 'every piece within the bound');
    assert.ok(newcomer.doc.store.pendingStructs, 'what waits reached the newcomer');

    // The missing change arrives: what waited goes to the others in pieces.
    const fixer = sender(url(room), token);
    await fixer.open;
    fixer.send(needed);
    const expected = new Y.Doc();
    for (const update of [needed, ...updates.slice(0, kept)]) Y.applyUpdate(expected, update);
    for (const peer of [watcher, newcomer]) {
      await waitFor(() => peer.doc.getText('notes').length === expected.getText('notes').length, { what: 'what waited passed on' });
      assert.equal(peer.doc.getText('notes').toString(), expected.getText('notes').toString());
      assert.ok(peer.received.every(within), 'every update passed on within the bound');
    }
    for (const peer of [watcher, newcomer, fixer]) peer.ws.close();
  });
});

test('what waits is tried again only once what it needs arrived, and what is sent again is not kept twice', () => {
  // Client 2 writes into a folder of client 1's; client 3 writes elsewhere, again and again.
  const { needed, waiting, writer: high } = folderWrites(20, () => randomText(2000));
  const other = new Y.Doc();
  other.clientID = 3;
  const unrelated = [];
  other.on('update', (update) => unrelated.push(update));
  for (let i = 0; i < 30; i++) other.getMap('content').set(`o${i}`, i);

  const room = new Y.Doc();
  const pending = new PendingUpdates(room, { pieceBytes: 4096 });
  let transactions = 0;
  room.on('afterTransactionCleanup', () => {
    transactions += 1;
  });
  for (const update of waiting) pending.apply(update, 'restore');
  const held = pending.bytes;
  assert.ok(held > 20 * 2000, `${held} bytes wait`);
  // Sent again, as a peer does when it reconnects (the room's state does not count what waits).
  for (const update of [...waiting, Y.mergeUpdates(waiting)]) pending.apply(update, 'again');
  assert.equal(pending.bytes, held, 'what was sent again is held once');

  transactions = 0;
  for (const update of unrelated) {
    pending.apply(update, 'other');
    pending.retry();
  }
  assert.equal(transactions, unrelated.length, 'changes that let nothing through try nothing again');

  pending.apply(needed, 'low');
  pending.retry();
  assert.ok(pending.empty);
  assert.equal(pending.bytes, 0);
  assert.deepEqual(room.getMap('content').get('folder').toJSON(), high.getMap('content').get('folder').toJSON());
});

// A catch-up of `clients` clients whose changes depend on each other, sent the highest client first.
function outOfOrderCatchUp(clients, rounds) {
  let seed = 7;
  const random = (n) => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed % n;
  };
  return interleavedHistory(clients, rounds, { random });
}

test('a catch-up in an order the room cannot apply is read once and reaches peers as a few updates they can apply', () => {
  const { full, parts } = outOfOrderCatchUp(20, 12);
  const room = new Y.Doc();
  const pending = new PendingUpdates(room, { pieceBytes: 64 * 1024 });
  const applied = [];
  const applyUpdate = Y.applyUpdate;
  Y.applyUpdate = (doc, update, origin) => {
    applied.push(update.length);
    return applyUpdate(doc, update, origin);
  };
  let transactions = 0;
  room.on('afterTransactionCleanup', () => {
    transactions += 1;
  });
  try {
    for (const part of parts) {
      pending.apply(part, 'restore');
      pending.retry();
    }
  } finally {
    Y.applyUpdate = applyUpdate;
  }
  assert.ok(pending.empty);
  assert.equal(room.getText('notes').toString(), full.getText('notes').toString());
  const sent = parts.reduce((sum, part) => sum + part.length, 0);
  const read = applied.reduce((sum, bytes) => sum + bytes, 0);
  // What waits is tried again once what its first struct needs arrived, and then goes in whole: read about twice.
  assert.ok(read < 3 * sent, `${read} bytes read for a catch-up of ${sent}`);
  assert.ok(transactions <= 2 * parts.length, `${transactions} transactions for ${parts.length} updates`);
});

test('what a catch-up out of order lets through reaches the other peers as what the room integrated', async () => {
  await withServer({}, ['project-catchup5'], async ({ token, url }) => {
    const room = 'project-catchup5';
    const { full, parts } = outOfOrderCatchUp(20, 12);
    const watcher = joiner(url(room), token);
    await waitFor(() => watcher.synced(), { what: 'the watcher synced' });
    const restorer = sender(url(room), token);
    await restorer.open;
    for (const part of parts) restorer.send(part);
    await waitFor(() => watcher.doc.getText('notes').toString() === full.getText('notes').toString(), { what: 'the whole text' });
    const updates = watcher.received.filter((m) => m.subtype === 2).map((m) => m.payload);
    assert.ok(updates.length <= parts.length, `${updates.length} updates for ${parts.length} sent`);
    const doc = new Y.Doc();
    for (const update of updates) {
      Y.applyUpdate(doc, update);
      assert.equal(doc.store.pendingStructs, null, 'an update came ahead of one it needs');
    }
    for (const peer of [watcher, restorer]) peer.ws.close();
  });
});

test('what waits longer than the bound is dropped', async () => {
  await withServer({ pendingMs: 300 }, ['project-catchup5'], async ({ token, url }) => {
    const room = 'project-catchup5';
    const { needing } = dependentPair(100, 200, 'late');
    const editor = sender(url(room), token);
    await editor.open;
    editor.send(needing);
    await waitFor(() => editor.acks() === 1, { what: 'acknowledged' });
    const early = joiner(url(room), token);
    await waitFor(() => early.synced(), { what: 'the early joiner synced' });
    assert.ok(early.doc.store.pendingStructs, 'what waits reached the early joiner');
    await waitFor(
      async () => {
        const late = joiner(url(room), token);
        await waitFor(() => late.synced(), { what: 'a later joiner synced' });
        late.ws.close();
        return late.doc.store.pendingStructs === null;
      },
      { what: 'what waited dropped' },
    );
    for (const peer of [editor, early]) peer.ws.close();
  });
});

test('a struct Yjs merged past a piece reaches joiners and peers cut into pieces', () => {
  const pieceBytes = 4096;
  const doc = new Y.Doc();
  doc.clientID = 5;
  const heard = [];
  const room = new Y.Doc();
  const transactions = [];
  room.on('afterTransactionCleanup', (transaction) => transactions.push(transaction));
  doc.on('update', (update) => heard.push(update));
  // Two appends from one client that Yjs joins into one struct; characters of two units and of several bytes, so
  // that a cut may fall inside one.
  const appends = [`${'😀é'.repeat(3000)}x`, `${'ab😀'.repeat(4000)}`];
  const list = ['first', { any: 'x'.repeat(3000) }, 'y'.repeat(3000), 7];
  for (const text of appends) doc.getText('notes').insert(doc.getText('notes').length, text);
  doc.getArray('list').push(list);
  doc.getArray('list').push(list);
  for (const update of heard) Y.applyUpdate(room, update);
  assert.equal(room.store.clients.get(5).filter((s) => s.content instanceof Y.ContentString).length, 1, 'merged');

  const check = (pieces, what) => {
    const receiver = new Y.Doc();
    for (const piece of pieces) {
      const update = new Uint8Array(Buffer.concat(piece.buffers));
      assert.ok(update.length <= pieceBytes + 64, `${what}: a piece of ${update.length} bytes`);
      Y.applyUpdate(receiver, update);
    }
    assert.equal(receiver.getText('notes').toString(), appends.join(''), what);
    assert.deepEqual(receiver.getArray('list').toJSON(), [...list, ...list], what);
  };
  const collect = (encoder) => {
    const pieces = [];
    for (let piece = encoder.next(); piece; piece = encoder.next()) pieces.push(piece);
    return pieces;
  };
  check(collect(new PieceEncoder(room, undefined, pieceBytes)), 'to a joiner');
  // The second append alone, as the room passes it on, from inside the merged struct.
  const partial = new Y.Doc();
  Y.applyUpdate(partial, heard[0]);
  const rest = collect(new PieceEncoder(room, Y.encodeStateVector(partial), pieceBytes));
  for (const piece of rest) Y.applyUpdate(partial, new Uint8Array(Buffer.concat(piece.buffers)));
  assert.equal(partial.getText('notes').toString(), appends.join(''), 'from inside the merged struct');
  const changes = transactions.map((t) => collect(PieceEncoder.ofTransaction(room, t, pieceBytes))).flat();
  check(changes, 'as changes passed on');
});

test("a joiner's step 2 holds the room as it was at its step 1; what the room gained meanwhile follows it", async () => {
  await withServer({ pieceBytes: 64 * 1024 }, ['project-catchup6'], async ({ server, token, url }) => {
    const room = 'project-catchup6';
    // Larger than the system's socket buffers hold, so that most pieces are made after the writer's changes.
    const doc = new Y.Doc();
    doc.transact(() => {
      for (let i = 0; i < 24; i++) doc.getMap('content').set(`f${i}.txt`, randomText(MiB));
    });
    assert.equal(await server.rooms.injectUpdate(room, Y.encodeStateAsUpdate(doc)), true);
    const writer = sender(url(room), token);
    await writer.open;
    const slow = joiner(url(room), token);
    await new Promise((resolve) => slow.ws.once('open', resolve));
    slow.ws._socket.pause();
    // The room grows while the joiner reads nothing: a joiner that reads slower than the room grows would otherwise
    // wait for its step 2 for as long as the room grows.
    const edit = new Y.Doc();
    edit.clientID = 99;
    try {
      for (let i = 0; i < 10; i++) {
        const before = Y.encodeStateVector(edit);
        edit.getMap('content').set(`w${i}.txt`, randomText(64 * 1024));
        writer.send(Y.encodeStateAsUpdate(edit, before));
        await waitFor(() => writer.acks() === i + 1, { what: 'an acknowledgement' });
      }
      slow.ws._socket.resume();
      await waitFor(() => slow.synced(), { timeoutMs: 60000, what: 'the joiner synced' });
      const atStep2 = new Y.Doc();
      for (const m of slow.received.slice(0, slow.received.findIndex((m) => m.subtype === 1) + 1)) {
        if (m.payload) Y.applyUpdate(atStep2, m.payload);
      }
      assert.deepEqual(atStep2.getMap('content').toJSON(), doc.getMap('content').toJSON(), 'the room as it was at step 1');
      await waitFor(() => slow.doc.getMap('content').size === 34, { what: 'the changes after step 2' });
      assert.deepEqual(slow.doc.getMap('content').toJSON(), { ...doc.getMap('content').toJSON(), ...edit.getMap('content').toJSON() });
      assert.equal(slow.doc.store.pendingStructs, null);
    } finally {
      slow.ws.close();
      writer.ws.close();
    }
  });
});

test('a peer whose step 1 could not be read is closed, not left waiting for the room\'s changes', async () => {
  await withServer({}, ['project-catchup7'], async ({ token, url }) => {
    const room = 'project-catchup7';
    const broken = sender(url(room), token);
    const editor = sender(url(room), token);
    const heard = [];
    let closed = null;
    broken.ws.on('message', (data) => heard.push(new Uint8Array(data)));
    broken.ws.on('close', (code) => {
      closed = code;
    });
    await Promise.all([broken.open, editor.open]);
    // A step 1 whose state vector runs past the message's end.
    broken.ws.send(new Uint8Array([0, 0, 200]));
    const edit = new Y.Doc();
    edit.getMap('content').set('a.txt', 'after the step 1');
    editor.send(Y.encodeStateAsUpdate(edit));
    await waitFor(() => closed !== null, { what: 'the broken peer closed' });
    assert.equal(closed, 1007);
    assert.ok(!heard.some((m) => m[0] === 0 && m[1] === 1), 'no step 2 for it');
    editor.ws.close();
  });
});
