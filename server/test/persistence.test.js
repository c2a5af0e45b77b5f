'use strict';

// Room documents on disk: what survives a crash, what a damaged log costs, and what compaction writes.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const Y = require('yjs');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { startServer, request, sessionToken, openSocket, waitFor, tempDataDir, folderWrites } = require('./helpers');
const { LocalServer } = require('../src/app');
const { recordHeader } = require('../src/room-log');

const OCTETS = { 'Content-Type': 'application/octet-stream' };

function updateSetting(map, key, value, clientID) {
  const doc = new Y.Doc();
  if (clientID !== undefined) doc.clientID = clientID;
  doc.getMap(map).set(key, value);
  return Y.encodeStateAsUpdate(doc);
}

async function inject(server, room, update) {
  const res = await request(server, 'POST', `/__test/rooms/${room}/update`, { raw: update, headers: OCTETS });
  assert.equal(res.status, 200, res.text);
}

async function contentOf(server, room) {
  const doc = new Y.Doc();
  Y.applyUpdate(doc, (await request(server, 'GET', `/__test/rooms/${room}/document`)).bytes);
  return doc.getMap('content').toJSON();
}

// Keeps `room` open on an in-process server, as a connected peer does, so that its store can be watched.
async function holdOpen(server, room) {
  const token = (await server.auth.testSessionToken('holder@example.com')).jwt;
  const { ws } = await openSocket(`${server.origin.replace(/^http/, 'ws')}/parties/sync-room/${room}`, {
    Authorization: `Bearer ${token}`,
  });
  return ws;
}

const compacting = async (server, room) => (await server.rooms.roomStatus(room)).compacting;

const record = (update) => Buffer.concat([recordHeader(update), update]);
const roomFiles = (dataDir, room) => fs.readdirSync(path.join(dataDir, 'rooms')).filter((f) => f.startsWith(`${room}.`));

test('an acknowledged update survives a kill of the server at once, and so does one written at shutdown', async () => {
  const first = await startServer();
  const { dataDir } = first;
  const token = (await sessionToken(first, 'durable@example.com')).jwt;
  // The kill comes as soon as the first acknowledgement is seen, with no time for anything else to run.
  let acked = false;
  const { ws } = await openSocket(`${first.wsOrigin}/parties/sync-room/project-durable1`, { Authorization: `Bearer ${token}` }, (data) => {
    if (acked || Buffer.from(data).toString('hex') !== '0002020000') return;
    acked = true;
    first.child.kill('SIGKILL');
  });
  const sync = (payload) => {
    const message = encoding.createEncoder();
    encoding.writeVarUint(message, 0);
    encoding.writeVarUint(message, 2);
    encoding.writeVarUint8Array(message, payload);
    return encoding.toUint8Array(message);
  };
  // A large update takes a while to reach the disk; the messages after it hold nothing, and their acknowledgements
  // still wait for it.
  ws.send(sync(updateSetting('content', 'live.txt', 'kept '.repeat(400000))));
  ws.send(new Uint8Array([0, 2, 200]));
  ws.send(sync(new Uint8Array([0, 0])));
  await waitFor(() => acked, { what: 'the acknowledgement' });
  await first.exited;

  const second = await startServer({ dataDir });
  assert.deepEqual(await contentOf(second, 'project-durable1'), { 'live.txt': 'kept '.repeat(400000) });
  const token2 = (await sessionToken(second, 'durable@example.com')).jwt;
  const live = await openSocket(`${second.wsOrigin}/parties/sync-room/project-durable2`, { Authorization: `Bearer ${token2}` });
  await inject(second, 'project-durable2', updateSetting('content', 'at-shutdown.txt', 'kept'));
  const closed = new Promise((resolve) => live.ws.once('close', resolve));
  assert.equal((await second.stop('SIGTERM')).code, 0);
  await closed;

  const third = await startServer({ dataDir });
  try {
    assert.deepEqual(await contentOf(third, 'project-durable2'), { 'at-shutdown.txt': 'kept' });
    assert.deepEqual(await contentOf(third, 'project-durable1'), { 'live.txt': 'kept '.repeat(400000) });
  } finally {
    await third.stop();
  }
});

test('a data folder is read whatever a crash or damage left in it, and the room carries on from there', async () => {
  const a = updateSetting('content', 'a.txt', 'from the state file', 1);
  const b = updateSetting('content', 'b.txt', 'from the log', 2);
  const c = updateSetting('content', 'c.txt', 'after the damage', 3);
  const torn = record(b).subarray(0, 11);
  const zeroed = Buffer.alloc(record(b).length); // appended space the data never reached
  const flipped = record(b);
  flipped[flipped.length - 1] ^= 0xff;
  const cases = [
    { what: 'state file of an older server, no log', state: a, log: null, want: ['a.txt'] },
    { what: 'state file and a log', state: a, log: [record(b)], want: ['a.txt', 'b.txt'] },
    { what: 'log only', state: null, log: [record(b)], want: ['b.txt'] },
    { what: 'torn header at the end', state: a, log: [record(b), Buffer.from([7, 0, 0])], want: ['a.txt', 'b.txt'] },
    { what: 'torn record at the end', state: a, log: [torn], want: ['a.txt'] },
    { what: 'zeros at the end', state: a, log: [record(b), zeroed], want: ['a.txt', 'b.txt'] },
    { what: 'damaged last record', state: a, log: [flipped], want: ['a.txt'] },
    { what: 'damaged record in the middle', state: a, log: [flipped, record(c)], want: ['a.txt'], keptAside: true },
  ];
  for (const { what, state, log, want, keptAside = false } of cases) {
    const dataDir = tempDataDir();
    const room = 'project-ondisk01';
    const rooms = path.join(dataDir, 'rooms');
    fs.mkdirSync(rooms, { recursive: true });
    if (state) fs.writeFileSync(path.join(rooms, `${room}.ydoc`), state);
    const logBytes = log && Buffer.concat(log);
    if (log) fs.writeFileSync(path.join(rooms, `${room}.1.ylog`), logBytes);

    const keys = async (server) => {
      const doc = new Y.Doc();
      Y.applyUpdate(doc, await server.rooms.documentUpdate(room));
      return Object.keys(doc.getMap('content').toJSON()).sort();
    };
    const first = new LocalServer({ port: 0, dataDir, testHooks: true });
    try {
      assert.deepEqual(await keys(first), want, what);
      const copies = roomFiles(dataDir, room).filter((f) => f.includes('.unreadable-'));
      assert.equal(copies.length, keptAside ? 1 : 0, `${what}: ${copies}`);
      if (keptAside) assert.deepEqual(fs.readFileSync(path.join(rooms, copies[0])), logBytes, what);
      // What the room takes from here is kept behind whatever was cut off.
      assert.equal(await first.rooms.injectUpdate(room, updateSetting('content', 'new.txt', 'later', 4)), true);
    } finally {
      await first.close();
    }
    const second = new LocalServer({ port: 0, dataDir, testHooks: true });
    try {
      assert.deepEqual(await keys(second), [...want, 'new.txt'].sort(), what);
    } finally {
      await second.close();
    }
  }
});

// A room's history: files written, rewritten and removed, some in binary and some in text beyond ASCII.
function history(count) {
  const updates = [];
  const doc = new Y.Doc();
  doc.clientID = 42;
  doc.on('update', (u) => updates.push(u));
  for (let i = 0; i < count; i++) {
    const name = `file-${i % 7}.txt`;
    doc.transact(() => {
      doc.getMap('meta').set(name, JSON.stringify({ size: i, hash: `h${i}` }));
      doc.getMap('content').set(name, i % 3 === 0 ? new Uint8Array([i & 0xff, 0, 255, 10, 13]) : `é ünïcode ${i} ${'x'.repeat(i * 50)}`);
    });
    if (i % 5 === 4) doc.getMap('content').delete(name);
  }
  return updates;
}

test('compaction folds the logs into a state file byte for byte what Yjs encodes, while the room takes changes', async () => {
  const dataDir = tempDataDir();
  const room = 'project-compact1';
  const updates = history(60);
  const reference = new Y.Doc();
  for (const u of updates) Y.applyUpdate(reference, u);

  // First the logs pile up: a server that does not compact takes the history as separate changes.
  const lazy = new LocalServer({ port: 0, dataDir, testHooks: true, roomLimits: { compactMinBytes: 1 << 30 } });
  await lazy.listen();
  for (const u of updates) assert.equal(await lazy.rooms.injectUpdate(room, u), true);
  assert.equal(await lazy.close(), true);
  assert.equal(fs.existsSync(path.join(dataDir, 'rooms', `${room}.ydoc`)), false);

  // Then one that compacts opens the room, and a change lands while the logs are being folded.
  const server = new LocalServer({ port: 0, dataDir, testHooks: true, roomLimits: { compactMinBytes: 0 } });
  await server.listen();
  try {
    const holder = await holdOpen(server, room);
    assert.ok(await compacting(server, room), 'the logs replaced much of what they hold');
    const later = updateSetting('content', 'during.txt', 'kept', 7);
    assert.equal(await server.rooms.injectUpdate(room, later), true);
    await waitFor(async () => !(await compacting(server, room)), { what: 'the compaction' });
    holder.close();
    assert.deepEqual(
      Buffer.from(fs.readFileSync(path.join(dataDir, 'rooms', `${room}.ydoc`))),
      Buffer.from(Y.encodeStateAsUpdate(reference)),
    );
    const left = roomFiles(dataDir, room).filter((f) => f.endsWith('.ylog'));
    assert.equal(left.length, 1, `only the log the later change went to is left: ${left}`);

    Y.applyUpdate(reference, later);
    assert.deepEqual(Buffer.from(await server.rooms.documentUpdate(room)), Buffer.from(Y.encodeStateAsUpdate(reference)));
  } finally {
    assert.equal(await server.close(), true);
  }
  const reopened = new LocalServer({ port: 0, dataDir, testHooks: true });
  await reopened.listen();
  try {
    assert.deepEqual(Buffer.from(await reopened.rooms.documentUpdate(room)), Buffer.from(Y.encodeStateAsUpdate(reference)));
  } finally {
    await reopened.close();
  }
});

test('a room that only grows is left in its logs, one whose content is replaced is compacted', async () => {
  const dataDir = tempDataDir();
  const room = 'project-compact2';
  const stateFile = path.join(dataDir, 'rooms', `${room}.ydoc`);
  const server = new LocalServer({ port: 0, dataDir, testHooks: true, roomLimits: { compactMinBytes: 4096 } });
  await server.listen();
  const doc = new Y.Doc();
  const written = [];
  doc.on('update', (u) => written.push(server.rooms.injectUpdate(room, u)));
  const write = (name, i) => doc.getMap('content').set(name, `${name} version ${i} `.repeat(100));
  try {
    const holder = await holdOpen(server, room);
    for (let i = 0; i < 40; i++) write(`new-${i}.txt`, 0);
    assert.ok((await Promise.all(written)).every(Boolean));
    assert.equal(await compacting(server, room), false);
    assert.equal(fs.existsSync(stateFile), false, 'growth alone is not compacted');

    // One version after the other, as a peer saves: the versions a compaction folds are on disk when it starts.
    for (let i = 1; i < 40; i++) {
      write('busy.txt', i);
      assert.equal(await written[written.length - 1], true);
    }
    await waitFor(async () => fs.existsSync(stateFile) && !(await compacting(server, room)), { what: 'a compaction' });
    const state = fs.readFileSync(stateFile);
    assert.ok(state.includes('new-0.txt version 0 new-0.txt'), 'what the room holds is kept');
    assert.equal(state.includes('busy.txt version 1 busy.txt'), false, 'what was replaced is dropped');
    assert.deepEqual(Buffer.from(await server.rooms.documentUpdate(room)), Buffer.from(Y.encodeStateAsUpdate(doc)));
    holder.close();
  } finally {
    await server.close();
  }
  const reopened = new LocalServer({ port: 0, dataDir, testHooks: true });
  await reopened.listen();
  try {
    const copy = new Y.Doc();
    Y.applyUpdate(copy, await reopened.rooms.documentUpdate(room));
    assert.deepEqual(copy.getMap('content').toJSON(), doc.getMap('content').toJSON());
  } finally {
    await reopened.close();
  }
});

test('opening a room folds in logs that replaced content or hold very many records, never a room that only grew', async () => {
  // With `sessions`, each file is written by a client of its own.
  const files = (names, { sessions = false } = {}) => {
    const doc = new Y.Doc();
    doc.clientID = 9;
    const updates = [];
    doc.on('update', (u) => updates.push(u));
    names.forEach((name, i) => {
      if (sessions) doc.clientID = 100 + i;
      doc.getMap('content').set(name, `${name} version ${i} `.repeat(200));
    });
    return { doc, updates };
  };
  const distinct = Array.from({ length: 40 }, (_, i) => `file-${i}.txt`);
  const cases = [
    // A large room uploaded and opened again: a compaction would hold a second copy of it while peers join.
    { what: 'a room that only grew', ...files(distinct), limits: {}, compacted: false },
    { what: 'one file saved again and again', ...files(distinct.map(() => 'busy.txt')), limits: {}, compacted: true },
    { what: 'more records than the bound', ...files(distinct), limits: { compactRecords: 30 }, compacted: true },
    // Folded, they would be as many structs: a second copy of a room of many clients for nothing.
    { what: 'as many records as clients', ...files(distinct, { sessions: true }), limits: { compactRecords: 30 }, compacted: false },
  ];
  for (const { what, doc, updates, limits, compacted } of cases) {
    const dataDir = tempDataDir();
    const room = 'project-opened01';
    const stateFile = path.join(dataDir, 'rooms', `${room}.ydoc`);
    const lazy = new LocalServer({ port: 0, dataDir, testHooks: true, roomLimits: { compactMinBytes: 1 << 30 } });
    await lazy.listen();
    for (const u of updates) assert.equal(await lazy.rooms.injectUpdate(room, u), true, what);
    assert.equal(await lazy.close(), true, what);

    const server = new LocalServer({ port: 0, dataDir, testHooks: true, roomLimits: { compactMinBytes: 0, ...limits } });
    await server.listen();
    try {
      const holder = await holdOpen(server, room);
      await waitFor(async () => !(await compacting(server, room)), { what: `${what}: the compaction` });
      assert.equal(fs.existsSync(stateFile), compacted, `${what}: state file`);
      assert.equal(roomFiles(dataDir, room).filter((f) => f.endsWith('.ylog')).length, compacted ? 0 : 1, what);
      assert.deepEqual(Buffer.from(await server.rooms.documentUpdate(room)), Buffer.from(Y.encodeStateAsUpdate(doc)), what);
      holder.close();
    } finally {
      assert.equal(await server.close(), true, what);
    }
  }
});

test('a state encoded in pieces joins into exactly what Yjs encodes, for any state vector and piece size', () => {
  const { encodeStateAsUpdateChunks } = require('../src/doc-encoding');
  const doc = new Y.Doc();
  const updates = history(40);
  for (const u of updates.slice(0, 30)) Y.applyUpdate(doc, u);
  // Characters of four bytes, and keys and values of every kind, so that small pieces split them all somewhere.
  doc.getMap('content').set('emoji 😀.txt', `${'😀é'.repeat(300)}!`);
  doc.getMap('meta').set('any', ['😀', 'x'.repeat(70), 7, { a: 'ü'.repeat(40) }]);
  const halfway = new Y.Doc();
  for (const u of updates.slice(0, 12)) Y.applyUpdate(halfway, u);
  const vectors = [
    ['empty', undefined],
    ['part of the history', Y.encodeStateVector(halfway)],
    ['all of it', Y.encodeStateVector(doc)],
    ['another client only', Y.encodeStateVector(new Y.Doc())],
  ];
  const check = (label) => {
    for (const [what, vector] of vectors) {
      const expected = Buffer.from(Y.encodeStateAsUpdate(doc, vector));
      for (const pieceBytes of [undefined, 5, 7, 100]) {
        const pieces = encodeStateAsUpdateChunks(doc, vector, pieceBytes);
        assert.deepEqual(Buffer.concat(pieces), expected, `${label}, ${what}, pieces of ${pieceBytes ?? 'the usual size'}`);
        // Handed out as written, as a compaction writes the room to its file.
        const streamed = [];
        assert.deepEqual(encodeStateAsUpdateChunks(doc, vector, pieceBytes, (b) => streamed.push(Buffer.from(b))), []);
        assert.deepEqual(Buffer.concat(streamed), expected, `${label}, ${what}, handed out in pieces of ${pieceBytes ?? 'the usual size'}`);
      }
    }
  };
  check('complete document');
  // An update whose predecessors are missing waits in the document and must be part of the answer too.
  for (const u of updates.slice(31)) Y.applyUpdate(doc, u);
  assert.ok(doc.store.pendingStructs, 'the updates wait for their predecessor');
  check('with a waiting update');

  // The pieces of a larger room hold little more memory than its bytes (lib0 alone doubles its buffer each time, and
  // leaves the last one mostly empty).
  const large = new Y.Doc();
  large.transact(() => {
    for (let i = 0; i < 400; i++) large.getMap('content').set(`d/f${i}.bin`, `${i}`.padEnd(5000 + i, 'é0'));
  });
  const pieceBytes = 64 * 1024;
  const pieces = encodeStateAsUpdateChunks(large, undefined, pieceBytes);
  const bytes = pieces.reduce((sum, piece) => sum + piece.length, 0);
  const held = [...new Set(pieces.map((piece) => piece.buffer))].reduce((sum, buffer) => sum + buffer.byteLength, 0);
  assert.equal(bytes, Y.encodeStateAsUpdate(large).length);
  assert.ok(held <= bytes + 2 * pieceBytes, `${held} bytes held for ${bytes}`);

  // Handed out as written, it is never held at once: neither a room of large texts nor one of many small values (whose
  // buffer lib0 alone would double up to half the room).
  const small = new Y.Doc();
  small.transact(() => {
    for (let i = 0; i < 40000; i++) small.getArray('order').insert(0, [i]);
  });
  for (const [what, room] of [['large texts', large], ['small values', small]]) {
    let streamedBytes = 0;
    let largest = 0;
    encodeStateAsUpdateChunks(room, undefined, pieceBytes, (b) => {
      streamedBytes += b.length;
      largest = Math.max(largest, b.buffer.byteLength);
    });
    const total = Y.encodeStateAsUpdate(room).length;
    assert.equal(streamedBytes, total, what);
    assert.ok(total > 4 * pieceBytes && largest <= 2 * pieceBytes, `${what}: a buffer of ${largest} bytes for ${total}`);
  }
});

test('a compaction keeps what waits in the logs for a change they lack', async () => {
  const dataDir = tempDataDir();
  const room = 'project-compact3';
  // Client 2 writes into a folder client 1 made; client 1's change is not there yet.
  const { needed, waiting, writer: high } = folderWrites(30, (i) => `${i}`.repeat(500), '.txt');
  const other = updateSetting('content', 'other.txt', 'there', 7);

  const lazy = new LocalServer({ port: 0, dataDir, testHooks: true, roomLimits: { compactMinBytes: 1 << 30 } });
  await lazy.listen();
  for (const u of [other, ...waiting]) assert.equal(await lazy.rooms.injectUpdate(room, u), true);
  assert.equal(await lazy.close(), true);

  // Nothing in them is replaced: the record bound is what folds them in.
  const server = new LocalServer({ port: 0, dataDir, testHooks: true, roomLimits: { compactMinBytes: 0, compactRecords: 0 } });
  await server.listen();
  try {
    const holder = await holdOpen(server, room);
    await waitFor(async () => fs.existsSync(path.join(dataDir, 'rooms', `${room}.ydoc`)) && !(await compacting(server, room)), {
      what: 'the compaction',
    });
    holder.close();
  } finally {
    assert.equal(await server.close(), true);
  }
  assert.deepEqual(roomFiles(dataDir, room).filter((f) => f.endsWith('.ylog')), [], 'the logs are folded in');

  const reopened = new LocalServer({ port: 0, dataDir, testHooks: true });
  await reopened.listen();
  try {
    assert.equal(await reopened.rooms.injectUpdate(room, needed), true);
    const doc = new Y.Doc();
    Y.applyUpdate(doc, await reopened.rooms.documentUpdate(room));
    assert.deepEqual(doc.getMap('content').toJSON(), { ...high.getMap('content').toJSON(), 'other.txt': 'there' });
  } finally {
    await reopened.close();
  }
});

test('a new log is acknowledged only once the folder that lists it is flushed: in a new room and after compaction', async () => {
  const fsSync = require('../src/fs-sync');
  const { RoomStore } = require('../src/room-store');
  const dir = tempDataDir();
  const room = 'project-dirsync1';
  const flushes = []; // { dir, release } for each folder flush asked for, held until released
  const original = fsSync.fsyncDirAsync;
  fsSync.fsyncDirAsync = (folder) => new Promise((release) => flushes.push({ dir: folder, release }));
  const store = new RoomStore({ dir, id: room, limits: { saveRetryMs: 50, compactMinBytes: 1 } });
  try {
    store.load();
    const cases = [
      { what: 'the first update of a new room', before: () => {} },
      { what: 'the first update after a compaction', before: () => store.compact() },
    ];
    for (const [i, { what, before }] of cases.entries()) {
      await before();
      let stored = false;
      const append = store.append(updateSetting('content', `k${i}`, 'v')).then(() => {
        stored = true;
      });
      await waitFor(() => flushes.length === i + 1, { what: `${what}: the folder flushed` });
      assert.equal(flushes[i].dir, dir, what);
      assert.ok(fs.readdirSync(dir).some((f) => f.startsWith(room) && f.endsWith('.ylog')), what);
      await new Promise((resolve) => setImmediate(resolve));
      assert.equal(stored, false, `${what}: not stored before its folder`);
      flushes[i].release();
      await append;
      // Later updates to the same log need no flush of the folder.
      await store.append(updateSetting('content', `again${i}`, 'v'));
      assert.equal(flushes.length, i + 1, what);
    }
  } finally {
    fsSync.fsyncDirAsync = original;
    for (const { release } of flushes) release();
    await store.close();
  }
});
