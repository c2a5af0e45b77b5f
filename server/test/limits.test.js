'use strict';

// Limits and keep-alive, checked on an in-process server whose bounds are set small.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const Y = require('yjs');
const encoding = require('lib0/encoding');
const { LocalServer } = require('../src/app');
const decoding = require('lib0/decoding');
const awarenessProtocol = require('y-protocols/awareness');
const { tempDataDir, waitFor, becomeMember, syncMessage, deletionsOfClients } = require('./helpers');
const fs = require('node:fs');
const path = require('node:path');
const { recordHeader } = require('../src/room-log');


const ACK = '0002020000';

// A connection that keeps what it hears: acknowledgements, sync messages, presence, and how it was closed. It listens
// from before the connection opens: the server speaks first, and its greeting may come with the upgrade's answer.
async function peer(open, room, options) {
  const p = { ws: null, acks: 0, sync: [], presence: [], closed: null };
  const { ws, status } = await open(room, { ...options, onMessage: (data) => hear(data) });
  if (!ws) throw new Error(`upgrade refused: ${status}`);
  p.ws = ws;
  function hear(data) {
    const bytes = new Uint8Array(data);
    if (Buffer.from(bytes).toString('hex') === ACK) {
      p.acks += 1;
      return;
    }
    const decoder = decoding.createDecoder(bytes);
    const type = decoding.readVarUint(decoder);
    if (type === 0) p.sync.push({ subtype: decoding.readVarUint(decoder), payload: decoding.readVarUint8Array(decoder) });
    if (type === 1) p.presence.push(decoding.readVarUint8Array(decoder));
  }
  ws.on('close', (code, reason) => {
    p.closed = { code, reason: reason.toString() };
  });
  return p;
}

// One presence message holding `states`, a map of client id -> state, each at clock 1.
function presenceMessage(states) {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 1);
  const inner = encoding.createEncoder();
  encoding.writeVarUint(inner, states.size);
  for (const [clientId, state] of states) {
    encoding.writeVarUint(inner, clientId);
    encoding.writeVarUint(inner, 1);
    encoding.writeVarString(inner, JSON.stringify(state));
  }
  encoding.writeVarUint8Array(e, encoding.toUint8Array(inner));
  return encoding.toUint8Array(e);
}

// The client ids of the states in presence messages.
function presenceClients(messages) {
  const ids = new Set();
  for (const update of messages) {
    const d = decoding.createDecoder(update);
    const n = decoding.readVarUint(d);
    for (let i = 0; i < n; i++) {
      ids.add(decoding.readVarUint(d));
      decoding.readVarUint(d);
      decoding.readVarString(d);
    }
  }
  return ids;
}

// One update written by `count` clients (ids from `first`), each setting a key of its own.
function updateOfClients(first, count) {
  const updates = [];
  for (let i = 0; i < count; i++) {
    const doc = new Y.Doc();
    doc.clientID = first + i;
    doc.getMap('m').set(`k${first + i}`, i);
    updates.push(Y.encodeStateAsUpdate(doc));
  }
  return Y.mergeUpdates(updates);
}

async function withServer(roomLimits, body) {
  const server = new LocalServer({ port: 0, dataDir: tempDataDir(), testHooks: true, roomLimits });
  await server.listen();
  const ownToken = (await server.auth.testSessionToken('limits@example.com')).jwt;
  const wsOrigin = server.origin.replace(/^http/, 'ws');
  // `options.token` connects as another account; `options.onMessage` hears every message from the first.
  const open = async (room, { token = ownToken, onMessage, ...options } = {}) => {
    await becomeMember(server.origin, room, token);
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`${wsOrigin}/parties/sync-room/${room}`, {
        headers: { Authorization: `Bearer ${token}` },
        ...options,
      });
      if (onMessage) ws.on('message', onMessage);
      ws.once('open', () => resolve({ ws }));
      ws.once('unexpected-response', (req, res) => {
        let body = '';
        res.on('data', (chunk) => (body += chunk));
        res.on('end', () => {
          resolve({ status: res.statusCode, message: body && JSON.parse(body).message });
          req.destroy();
        });
      });
      ws.once('error', reject);
    });
  };
  try {
    await body({ server, open, token: (email) => server.auth.testSessionToken(email).then((t) => t.jwt) });
  } finally {
    await server.close();
  }
}

test('rooms and connections beyond the limits are refused with 503', async () => {
  await withServer({ maxRooms: 2, maxConnections: 3 }, async ({ open }) => {
    const a = await open('project-limit001');
    const b = await open('project-limit002');
    assert.equal((await open('project-limit003')).status, 503, 'a third room');
    const c = await open('project-limit001');
    assert.ok(c.ws, 'another connection to an open room');
    assert.equal((await open('project-limit002')).status, 503, 'a fourth connection');
    for (const { ws } of [a, b, c]) ws.close();
  });
});

test('one account holds at most its share of rooms and connections, and the others still get in', async () => {
  await withServer({ maxRooms: 4, maxUserRooms: 2, maxUserConnections: 3 }, async ({ open, token }) => {
    const a = await open('project-share001');
    const b = await open('project-share002');
    const third = await open('project-share003');
    assert.equal(third.status, 429, 'a third room of the account');
    assert.match(third.message, /more than 2\)/);
    const c = await open('project-share001');
    assert.ok(c.ws, 'another connection to a room it holds');
    const fourth = await open('project-share002');
    assert.equal(fourth.status, 429, 'a fourth connection of the account');
    assert.match(fourth.message, /more than 3\)/);
    const other = await open('project-share003', { token: await token('other@example.com') });
    assert.ok(other.ws, "another account's new room");
    // What the account lets go of, it may take again.
    const closed = new Promise((resolve) => b.ws.once('close', resolve));
    b.ws.close();
    await closed;
    await waitFor(async () => {
      const again = await open('project-share004');
      if (again.ws) again.ws.close();
      return again.ws !== undefined;
    }, { what: 'a room once the account left one' });
    for (const { ws } of [a, c, other]) ws.close();
  });
});

test('a peer from which nothing arrives is dropped, however much goes to it', async () => {
  await withServer({ pingIntervalMs: 100, silentMs: 1500 }, async ({ open }) => {
    for (const busy of [false, true]) {
      const room = busy ? 'project-ping0002' : 'project-ping0001';
      const silent = await open(room, { autoPong: false });
      const lively = await open(room);
      let silentClosed = false;
      silent.ws.on('close', () => {
        silentClosed = true;
      });
      // A busy room sends the silent peer something all the time.
      const doc = new Y.Doc();
      let n = 0;
      const traffic = busy ? setInterval(() => doc.getMap('m').set('n', n++), 20) : null;
      doc.on('update', (update) => lively.ws.send(syncMessage(2, update)));
      try {
        await waitFor(() => silentClosed, { what: `silent peer dropped (busy: ${busy})` });
      } finally {
        clearInterval(traffic);
      }
      // The peer that answers stays through many more rounds.
      let pings = 0;
      lively.ws.on('ping', () => {
        pings += 1;
      });
      await waitFor(() => pings >= 20 || lively.ws.readyState !== WebSocket.OPEN, { what: 'more rounds of pings' });
      assert.equal(lively.ws.readyState, WebSocket.OPEN, `busy: ${busy}`);
      lively.ws.close();
    }
  });
});

test('oversized frames close the connection, the room carries on', async () => {
  await withServer({ maxPayload: 1024 }, async ({ open }) => {
    const big = await open('project-big00001');
    const closed = new Promise((resolve) => big.ws.on('close', (code) => resolve(code)));
    big.ws.send(Buffer.alloc(2048));
    assert.equal(await closed, 1009);
    const again = await open('project-big00001');
    assert.ok(again.ws);
    again.ws.close();
  });
});

// `count` updates of `bytes` each (random text, so that nothing shrinks them), as sync messages.
function largeUpdates(count, bytes) {
  const doc = new Y.Doc();
  const messages = [];
  doc.on('update', (update) => {
    const e = encoding.createEncoder();
    encoding.writeVarUint(e, 0);
    encoding.writeVarUint(e, 2);
    encoding.writeVarUint8Array(e, update);
    messages.push(encoding.toUint8Array(e));
  });
  const text = doc.getMap('files');
  for (let i = 0; i < count; i++) text.set(`f${i}`, require('node:crypto').randomBytes(bytes / 2).toString('hex'));
  return messages;
}

// The server's side of the room's connections, by how much each has waiting to be sent.
function serverBuffered(server, room) {
  const r = server.rooms.rooms.get(room);
  return r ? [...r.conns.keys()].map((ws) => ws.bufferedAmount) : [];
}

// Resolves once `value()` has not changed for `ms`.
async function settled(value, ms = 400) {
  let last = value();
  let since = Date.now();
  await waitFor(
    () => {
      const now = value();
      if (now !== last) {
        last = now;
        since = Date.now();
      }
      return Date.now() - since >= ms;
    },
    { timeoutMs: 20000, what: 'a steady figure' },
  );
  return last;
}

const MiB = 1024 * 1024;

test('a peer that reads slowly holds nobody up, and catches up once it reads', async () => {
  await withServer({ behindBytes: 256 * 1024 }, async ({ server, open }) => {
    const room = 'project-slowread1';
    const reader = await peer(open, room);
    const sender = await peer(open, room);
    await waitFor(() => reader.sync.length > 0 && sender.sync.length > 0, { what: 'the greetings' });
    reader.ws.pause();
    // Far more than the loopback's buffers and the limit hold together.
    const updates = largeUpdates(48, MiB);
    for (const message of updates) sender.ws.send(message);

    // Every update is read, stored and acknowledged while the reader takes nothing.
    await waitFor(() => sender.acks === updates.length, { timeoutMs: 60000, what: 'every acknowledgement' });
    const waitingAtServer = Math.max(...serverBuffered(server, room));
    assert.ok(waitingAtServer < 24 * MiB, `the server holds little for the reader (${waitingAtServer} bytes)`);

    // Once it reads, it ends up with the sender's document; it never asked for a step 2 and hears none.
    reader.ws.resume();
    const want = new Y.Doc();
    for (const message of updates) Y.applyUpdate(want, decoding.readVarUint8Array(decoding.createDecoder(message.subarray(2))));
    const got = () => {
      const doc = new Y.Doc();
      for (const { payload } of reader.sync.slice(1)) Y.applyUpdate(doc, payload);
      return doc;
    };
    await waitFor(() => got().getMap('files').size === updates.length, { timeoutMs: 60000, what: 'the reader caught up' });
    assert.deepEqual(got().getMap('files').toJSON(), want.getMap('files').toJSON());
    assert.deepEqual(reader.sync.slice(1).map((m) => m.subtype).filter((t) => t !== 2), []);
    assert.equal(reader.acks, 0, 'it sent nothing: nothing it hears reads as an acknowledgement');
    assert.equal(reader.closed, null);
    // Caught up, it is passed the room's changes again as they come.
    const after = new Y.Doc();
    after.getMap('files').set('after', 'caught up');
    sender.ws.send(syncMessage(2, Y.encodeStateAsUpdate(after)));
    await waitFor(() => got().getMap('files').get('after') === 'caught up', { what: 'a change after the catch-up' });
    reader.ws.close();
    sender.ws.close();
  });
});

test('a peer that falls behind again and again never hears a change before what it builds on', async () => {
  await withServer({ behindBytes: 256 * 1024 }, async ({ open }) => {
    const room = 'project-slowread3';
    const reader = await peer(open, room);
    const sender = await peer(open, room);
    await waitFor(() => reader.sync.length > 0 && sender.sync.length > 0, { what: 'the greetings' });
    // Each update replaces the one value before it: the replaced value is deleted in the same update.
    const updates = [];
    const source = new Y.Doc();
    source.on('update', (update) => updates.push(syncMessage(2, update)));
    for (let i = 0; i < 400; i++) source.getMap('files').set('f', require('node:crypto').randomBytes(128 * 1024).toString('hex'));

    // The reader applies what it hears as it comes, as a client does: at no point may it hold changes aside for
    // others it lacks, nor see the value gone.
    const doc = new Y.Doc();
    const faults = [];
    let applied = 0;
    reader.ws.on('message', () => {
      for (; applied < reader.sync.length; applied++) {
        if (reader.sync[applied].subtype === 0) continue; // the server's step 1
        Y.applyUpdate(doc, reader.sync[applied].payload);
        if (doc.store.pendingStructs || doc.store.pendingDs) faults.push(`message ${applied} left changes waiting`);
        else if (doc.store.clients.size > 0 && !doc.getMap('files').has('f')) faults.push(`message ${applied}: the value is gone`);
      }
    });
    // Reading in bursts, it falls behind and catches up many times over.
    const toggling = setInterval(() => (reader.ws.isPaused ? reader.ws.resume() : reader.ws.pause()), 15);
    for (const message of updates) sender.ws.send(message);
    await waitFor(() => sender.acks === updates.length, { timeoutMs: 60000, what: 'every acknowledgement' });
    clearInterval(toggling);
    reader.ws.resume();
    await waitFor(() => doc.getMap('files').get('f') === source.getMap('files').get('f'), { timeoutMs: 60000, what: 'the reader caught up' });
    assert.deepEqual(faults, []);
    reader.ws.close();
    sender.ws.close();
  });
});

test('a peer that stops reading is dropped and the room carries on', async () => {
  await withServer({ behindBytes: 256 * 1024, stuckSendMs: 300, pingIntervalMs: 100 }, async ({ server, open }) => {
    const room = 'project-slowread2';
    const dead = await open(room);
    const sender = await open(room);
    dead.ws.pause();
    for (const message of largeUpdates(32, MiB)) sender.ws.send(message);
    // The updates go through the log's flushes first, which a busy disk makes slow.
    await waitFor(() => serverBuffered(server, room).length === 1, {
      timeoutMs: 30000,
      what: 'the peer that stopped reading dropped',
    });
    await waitFor(() => sender.ws.bufferedAmount === 0, { timeoutMs: 30000, what: 'the sender read to the end' });
    assert.equal(sender.ws.readyState, WebSocket.OPEN);
    // The dropped peer sees its connection end once it reads again.
    const closed = new Promise((resolve) => dead.ws.on('close', resolve));
    dead.ws.resume();
    await closed;
    sender.ws.close();
  });
});

// Sends each case's update over a connection of its own: one `refused` is closed with 1008 and a reason that matches
// `reason`, unacknowledged; the others are acknowledged.
async function sendEach(open, room, cases, reason) {
  for (const { what, update, refused } of cases) {
    const p = await peer(open, room);
    p.ws.send(syncMessage(2, update));
    if (refused) {
      await waitFor(() => p.closed, { what: `${what}: closed` });
      assert.equal(p.closed.code, 1008, what);
      assert.match(p.closed.reason, reason, what);
      assert.equal(p.acks, 0, what);
    } else {
      await waitFor(() => p.acks === 1, { what: `${what}: acknowledged` });
      p.ws.close();
    }
  }
}

test('an update that would take the room beyond its clients is refused with the reason; the room carries on', async () => {
  await withServer({ maxRoomClients: 50 }, async ({ server, open }) => {
    const room = 'project-clients1';
    const cases = [
      { what: 'one update of too many clients', update: updateOfClients(1000, 60), refused: true },
      { what: 'an update within the limit', update: updateOfClients(2000, 40), refused: false },
      { what: 'one that would take the room beyond it', update: updateOfClients(3000, 15), refused: true },
      { what: 'clients the room has already', update: updateOfClients(2000, 40), refused: false },
      { what: 'the last few the room holds', update: updateOfClients(4000, 10), refused: false },
    ];
    await sendEach(open, room, cases, /too many clients/i);
    const doc = new Y.Doc();
    Y.applyUpdate(doc, await server.rooms.documentUpdate(room));
    assert.equal(doc.store.clients.size, 50);
  });
});

test('a room that more than 20,000 sessions wrote to takes every new session\'s edits, also once opened again', async () => {
  const dataDir = tempDataDir();
  const room = 'project-sessions';
  const sessions = 20000;
  // What those sessions left in the room's log: a record each, every one from a client of its own.
  const session = (client, i) => {
    const doc = new Y.Doc();
    doc.clientID = client;
    doc.getMap('meta').set(`session-${i}`, i);
    return Y.encodeStateAsUpdate(doc);
  };
  fs.mkdirSync(path.join(dataDir, 'rooms'), { recursive: true });
  const records = [];
  for (let i = 0; i < sessions; i++) {
    const update = session(1_000_000 + i, i);
    records.push(recordHeader(update), update);
  }
  fs.writeFileSync(path.join(dataDir, 'rooms', `${room}.1.ylog`), Buffer.concat(records));

  // New sessions: each a connection of its own with one change from a new client, some at once.
  let next = sessions;
  const newSessions = async (server, count) => {
    const token = (await server.auth.testSessionToken('sessions@example.com')).jwt;
    await becomeMember(server.origin, room, token);
    const url = `${server.origin.replace(/^http/, 'ws')}/parties/sync-room/${room}`;
    await Promise.all(
      Array.from({ length: count }, async () => {
        const i = next++;
        const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${token}` } });
        let closed = null;
        ws.on('close', (code, reason) => (closed = `${code} ${reason}`));
        const acked = new Promise((resolve) =>
          ws.on('message', (data) => Buffer.from(data).toString('hex') === ACK && resolve()),
        );
        await new Promise((resolve, reject) => ws.once('open', resolve).once('error', reject));
        ws.send(syncMessage(2, session(3_000_000 + i, i)));
        await Promise.race([acked, waitFor(() => closed, { timeoutMs: 30000, what: 'an acknowledgement' })]);
        assert.equal(closed, null, `session ${i} was refused`);
        ws.close();
      }),
    );
  };
  for (const count of [20, 1]) {
    const server = new LocalServer({ port: 0, dataDir, testHooks: true });
    await server.listen();
    try {
      await newSessions(server, count);
      const doc = new Y.Doc();
      Y.applyUpdate(doc, await server.rooms.documentUpdate(room));
      assert.equal(doc.getMap('meta').size, next);
      assert.equal(doc.store.clients.size, next);
    } finally {
      assert.equal(await server.close(), true);
    }
  }
});

test('deletions that would have many clients the room lacks wait are refused before they are read; the room carries on', async () => {
  await withServer({ maxWaitingDeletionClients: 100 }, async ({ server, open }) => {
    const room = 'project-deletes1';
    // Clients 2000 on set a key each, then delete it: with their structs, their deletions wait for nothing.
    const restored = new Y.Doc();
    Y.applyUpdate(restored, updateOfClients(2000, 150));
    restored.transact(() => {
      for (let i = 0; i < 150; i++) restored.getMap('m').delete(`k${2000 + i}`);
    });
    const cases = [
      { what: 'deletions of 150 clients the room lacks', update: deletionsOfClients(5000, 150), refused: true },
      { what: 'a catch-up of 150 clients, their deletions with it', update: Y.encodeStateAsUpdate(restored), refused: false },
      { what: 'deletions of 60 clients the room lacks, which wait', update: deletionsOfClients(6000, 60), refused: false },
      { what: '60 more, beyond what may wait', update: deletionsOfClients(7000, 60), refused: true },
      { what: 'deletions of clients the room has', update: deletionsOfClients(2000, 150), refused: false },
    ];
    await sendEach(open, room, cases, /clients the room lacks \(more than 100\)/);
    const doc = new Y.Doc();
    Y.applyUpdate(doc, await server.rooms.documentUpdate(room));
    assert.deepEqual(doc.getMap('m').toJSON(), {});
    assert.equal(doc.store.clients.size, 150);
  });
});

test('a step 1 repeated while its answer goes out is answered once more, not once per message', async () => {
  await withServer({ pieceBytes: 1024 }, async ({ open }) => {
    const room = 'project-step1rep';
    const writer = await peer(open, room);
    // Many values, so that the room goes out in many pieces.
    const made = new Y.Doc();
    for (let i = 0; i < 64; i++) made.getMap('files').set(`f${i}`, require('node:crypto').randomBytes(512).toString('hex'));
    const content = syncMessage(2, Y.encodeStateAsUpdate(made));
    writer.ws.send(content);
    await waitFor(() => writer.acks === 1, { what: 'the room written' });
    const asker = await peer(open, room);
    await waitFor(() => asker.sync.length > 0, { what: 'the greeting' });
    // The bytes of each answer: its pieces up to and including its step 2.
    const answers = () => {
      const sizes = [];
      let bytes = 0;
      for (const m of asker.sync.slice(1)) {
        bytes += m.payload.length;
        if (m.subtype === 1) {
          sizes.push(bytes);
          bytes = 0;
        }
      }
      return sizes;
    };
    const empty = Y.encodeStateVector(new Y.Doc());
    for (let i = 0; i < 5; i++) asker.ws.send(syncMessage(0, empty));
    // The first is answered; the four that came meanwhile together once.
    await waitFor(() => answers().length >= 2, { what: 'two answers' });
    // A step 1 of everything the room holds is answered with no content, after whatever answers are still to come.
    asker.ws.send(syncMessage(0, Y.encodeStateVector(made)));
    await waitFor(() => answers().some((bytes) => bytes < 64), { what: 'the answer with no content' });
    assert.equal(answers().filter((bytes) => bytes > 64 * 1024).length, 2);
    // The room's changes, held back while its answers went out, follow the last of them.
    const later = new Y.Doc();
    later.getMap('files').set('later', 'after the answers');
    writer.ws.send(syncMessage(2, Y.encodeStateAsUpdate(later)));
    const heard = () => {
      const doc = new Y.Doc();
      for (const { payload } of asker.sync.slice(1)) Y.applyUpdate(doc, payload);
      return doc.getMap('files').get('later');
    };
    await waitFor(() => heard() === 'after the answers', { what: 'a change after the answers' });
    writer.ws.close();
    asker.ws.close();
  });
});

test('presence beyond its bounds closes the connection that sent it; the room keeps the others', async () => {
  await withServer({ maxAwarenessStateBytes: 1024, maxAwarenessClients: 2 }, async ({ server, open }) => {
    const room = 'project-presenc1';
    const watcher = await peer(open, room);
    const cases = [
      { what: 'a state too large', states: new Map([[11, { name: 'x'.repeat(2048) }]]), reason: /too large/i },
      {
        what: 'too many states',
        states: new Map([
          [21, { name: 'a' }],
          [22, { name: 'b' }],
          [23, { name: 'c' }],
        ]),
        reason: /too many/i,
      },
    ];
    for (const { what, states, reason } of cases) {
      const p = await peer(open, room);
      p.ws.send(presenceMessage(states));
      await waitFor(() => p.closed, { what: `${what}: closed` });
      assert.equal(p.closed.code, 1008, what);
      assert.match(p.closed.reason, reason, what);
    }
    // Clients the room never heard of, said to be gone, change nothing and are not remembered.
    const gone = await peer(open, room);
    gone.ws.send(presenceMessage(new Map(Array.from({ length: 1000 }, (_, i) => [1000 + i, null]))));
    gone.ws.send(presenceMessage(new Map([[51, { name: 'z' }]])));
    await waitFor(() => presenceClients(watcher.presence).has(51), { what: 'the state after the gone ones' });
    assert.ok(server.rooms.rooms.get(room).awareness.meta.size < 10, 'no clock kept for clients never seen');
    assert.equal(gone.closed, null);
    gone.ws.close();

    // Within the bounds: heard by the watcher, and nothing of the refused states before it.
    const fine = await peer(open, room);
    fine.ws.send(presenceMessage(new Map([[31, { name: 'x'.repeat(900) }], [32, { name: 'y' }]])));
    await waitFor(() => presenceClients(watcher.presence).has(31), { what: 'the state within the bounds' });
    assert.deepEqual([...presenceClients(watcher.presence)].sort(), [31, 32, 51]);
    assert.equal(watcher.closed, null);
    fine.ws.close();
    watcher.ws.close();
  });
});

test('queries for presence are answered at most once per interval', async () => {
  await withServer({ awarenessQueryMs: 60000 }, async ({ open }) => {
    const room = 'project-presenc2';
    const p = await peer(open, room);
    p.ws.send(presenceMessage(new Map([[41, { name: 'Ann' }]])));
    await waitFor(() => p.presence.length === 1, { what: 'its own state back' });
    for (let i = 0; i < 20; i++) p.ws.send(new Uint8Array([3]));
    // An update's acknowledgement comes after anything sent for the queries before it.
    const doc = new Y.Doc();
    doc.getMap('m').set('k', 1);
    p.ws.send(syncMessage(2, Y.encodeStateAsUpdate(doc)));
    await waitFor(() => p.acks === 1, { what: 'the acknowledgement' });
    assert.equal(p.presence.length, 2, 'one answer to twenty queries');
    p.ws.close();
  });
});

// The document `clientID` makes by `edit` after applying `applied`, and the update of what the edit added.
function editOf(clientID, applied, edit) {
  const doc = new Y.Doc();
  doc.clientID = clientID;
  for (const update of applied) Y.applyUpdate(doc, update);
  const before = Y.encodeStateVector(doc);
  edit(doc);
  return { doc, update: Y.encodeStateAsUpdate(doc, before) };
}

// Two computers under one client id: each copy edits client 7's document on its own, under the same id.
const COPIED_ID = 4242;
const base = editOf(7, [], (doc) => {
  doc.getText('t').insert(0, 'xyz');
  doc.getMap('m').set('kept', 'yes');
}).update;
const copyEdit = (edit, applied = []) => editOf(COPIED_ID, [base, ...applied], edit);

// The room's document as a joiner gets it: its text, its map and what it holds of each client.
async function roomView(server, room) {
  const doc = new Y.Doc();
  Y.applyUpdate(doc, await server.rooms.documentUpdate(room));
  return view(doc);
}
const view = (doc) => ({ t: doc.getText('t').toString(), m: doc.getMap('m').toJSON(), state: [...Y.decodeStateVector(Y.encodeStateVector(doc))].sort() });

test('an update bringing other content at positions the room holds under its client id is refused; the same content sent again is not', async () => {
  const text = (at, s) => (doc) => doc.getText('t').insert(at, s);
  const note = (value, map = 'm', key = 'note') => (doc) => doc.getMap(map).set(key, value);
  // Client 9's insertion, which one edit of the first copy builds on: a room without it holds that edit aside.
  const needed = editOf(9, [base], text(0, 'n')).update;
  const first = {
    note: copyEdit(note('first')),
    text: copyEdit(text(1, 'abc')),
    waiting: copyEdit(text(1, 'abc'), [needed]),
    // Its text, then more of it: sent whole, the held part and the new in one struct.
    grown: copyEdit((doc) => {
      doc.getText('t').insert(1, 'abc');
      doc.getText('t').insert(4, 'def');
    }),
  };
  // Another member replaces the first copy's note: the room keeps of that only that it was there.
  const replaced = editOf(8, [base, first.note.update], note('replaced')).update;
  const other = (edit) => copyEdit(edit).update;
  const cases = [
    { what: 'a value other than the one held', held: [first.note.update], update: other(note('other')), refused: true },
    { what: 'a value other than the one held, in a step 2', held: [first.note.update], update: other(note('other')), step2: true, refused: true },
    { what: 'the same value under another key', held: [first.note.update], update: other(note('first', 'm', 'key')), refused: true },
    { what: 'the same value in another map', held: [first.note.update], update: other(note('first', 'n')), refused: true },
    { what: 'the same text inserted elsewhere', held: [first.text.update], update: other(text(3, 'abc')), refused: true },
    { what: 'another kind of content', held: [first.text.update], update: other((doc) => doc.getText('t').insertEmbed(1, { image: 'a' })), refused: true },
    { what: 'one struct over held and new positions', held: [first.text.update], update: other(text(1, 'aXcdefgh')), refused: true },
    { what: 'other content where an edit waits aside', held: [first.waiting.update], update: other(text(1, 'zzz')), refused: true, then: [needed], want: first.waiting.doc },
    { what: 'the same update again', held: [first.text.update], update: first.text.update, refused: false },
    { what: 'an edit waiting aside, again', held: [first.waiting.update], update: first.waiting.update, refused: false, then: [needed], want: first.waiting.doc },
    { what: 'held and new positions of the same text', held: [first.text.update], update: first.grown.update, refused: false, want: first.grown.doc },
    { what: 'a note replaced since, sent again', held: [first.note.update, replaced], update: first.note.update, refused: false },
  ];
  await withServer({}, async ({ server, open }) => {
    // Each case in a room of its own, all at once.
    const check = async (c, i) => {
      const room = `project-writer${String(i).padStart(2, '0')}`;
      const setup = await peer(open, room);
      for (const update of [base, ...c.held]) setup.ws.send(syncMessage(2, update));
      await waitFor(() => setup.acks === 1 + c.held.length, { what: `${c.what}: the room written` });
      const before = await roomView(server, room);
      const p = await peer(open, room);
      p.ws.send(syncMessage(c.step2 ? 1 : 2, c.update));
      if (c.refused) {
        await waitFor(() => p.closed, { what: `${c.what}: closed` });
        assert.deepEqual(p.closed, { code: 1008, reason: `Client id ${COPIED_ID} is written by another copy` }, c.what);
        assert.equal(p.acks, 0, c.what);
        assert.deepEqual(await roomView(server, room), before, `${c.what}: the room as it was`);
      } else {
        await waitFor(() => p.acks === 1, { what: `${c.what}: acknowledged` });
        p.ws.close();
      }
      for (const update of c.then || []) setup.ws.send(syncMessage(2, update));
      await waitFor(() => setup.acks === 1 + c.held.length + (c.then || []).length, { what: `${c.what}: the rest written` });
      if (c.want) assert.deepEqual(await roomView(server, room), view(c.want), `${c.what}: what the room holds`);
      else if (!c.refused) assert.deepEqual(await roomView(server, room), before, `${c.what}: nothing new`);
      assert.equal(setup.closed, null, c.what);
      setup.ws.close();
    };
    await Promise.all(cases.map(check));
  });
});

test('a refused copy among changes applied together closes only its sender; the others are acknowledged and passed on as without it', async () => {
  const first = copyEdit((doc) => doc.getMap('m').set('note', 'first'));
  const second = copyEdit((doc) => doc.getMap('m').set('note', 'other'));
  // An honest member's changes: many structs, which keep the room's thread busy while the others come, then one more.
  const honest = new Y.Doc();
  honest.clientID = 99;
  for (const update of [base, first.update]) Y.applyUpdate(honest, update);
  const honestUpdates = [];
  honest.on('update', (update) => honestUpdates.push(update));
  honest.transact(() => {
    for (let i = 0; i < 5000; i++) honest.getMap('m').set(`k${i}`, i);
  });
  honest.getMap('m').set('h', 'honest');
  await withServer({}, async ({ server, open }) => {
    const room = 'project-writer-batch';
    const setup = await peer(open, room);
    for (const update of [base, first.update]) setup.ws.send(syncMessage(2, update));
    await waitFor(() => setup.acks === 2, { what: 'the room written' });
    const member = await peer(open, room);
    const copy = await peer(open, room);
    await waitFor(() => member.sync.length > 0 && copy.sync.length > 0 && setup.sync.length > 0, { what: 'the greetings' });
    // Once the many structs are with the room's thread and it has begun on them, what follows waits for it, and is
    // applied together. (Taken one by one, the outcome must be the same.)
    member.ws.send(syncMessage(2, honestUpdates[0]));
    while (!(server.rooms.rooms.get(room).waitingBytes > 0)) await new Promise(setImmediate);
    await new Promise((resolve) => setTimeout(resolve, 20));
    copy.ws.send(syncMessage(2, second.update));
    member.ws.send(syncMessage(2, honestUpdates[1]));
    await waitFor(() => copy.closed && member.acks === 2, { what: 'the copy refused, the member acknowledged' });
    assert.deepEqual(copy.closed, { code: 1008, reason: `Client id ${COPIED_ID} is written by another copy` });
    assert.equal(copy.acks, 0);
    // The other connection hears the member's changes, the member hears none back.
    const heard = new Y.Doc();
    for (const update of [base, first.update]) Y.applyUpdate(heard, update);
    await waitFor(
      () => {
        for (const { payload } of setup.sync.splice(1)) Y.applyUpdate(heard, payload);
        return heard.getMap('m').get('h') === 'honest';
      },
      { what: "the member's changes passed on" },
    );
    assert.deepEqual(view(heard), view(honest));
    assert.deepEqual(member.sync.slice(1), [], 'no echo');
    // A joiner gets the room with the member's changes and the first copy's note.
    const joiner = await peer(open, room);
    joiner.ws.send(syncMessage(0, Y.encodeStateVector(new Y.Doc())));
    await waitFor(() => joiner.sync.some((m) => m.subtype === 1), { what: "the joiner's step 2" });
    const joined = new Y.Doc();
    for (const { subtype, payload } of joiner.sync) if (subtype !== 0) Y.applyUpdate(joined, payload);
    assert.deepEqual(view(joined), view(honest));
    assert.equal(joined.getMap('m').get('note'), 'first');
    for (const p of [setup, member, joiner]) p.ws.close();
  });
});
