'use strict';

// What the server logs and passes on for the updates peers send: other peers and a reload from the log end up with
// the sender's document, whether the update is new, held back for a change it needs, or already known; the sender
// hears one acknowledgement per message instead of its own changes.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const Y = require('yjs');
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const { startServer, request, sessionToken, openSocket, waitFor } = require('./helpers');

function updateMessage(update) {
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, 0);
  encoding.writeVarUint(encoder, 2);
  encoding.writeVarUint8Array(encoder, update);
  return encoding.toUint8Array(encoder);
}

const ACK = '0002020000';

// A peer in `room` that keeps the updates the server sends it, and counts the acknowledgements.
async function peer(server, room, token) {
  const updates = [];
  const p = { updates, acks: 0 };
  const { ws } = await openSocket(`${server.wsOrigin}/parties/sync-room/${room}`, { Authorization: `Bearer ${token}` }, (data) => {
    if (Buffer.from(data).toString('hex') === ACK) {
      p.acks += 1;
      return;
    }
    const decoder = decoding.createDecoder(new Uint8Array(data));
    if (decoding.readVarUint(decoder) === 0 && decoding.readVarUint(decoder) === 2) {
      updates.push(decoding.readVarUint8Array(decoder));
    }
  });
  return Object.assign(p, { ws, send: (update) => ws.send(updateMessage(update)) });
}

async function contentOf(server, room) {
  const doc = new Y.Doc();
  Y.applyUpdate(doc, (await request(server, 'GET', `/__test/rooms/${room}/document`)).bytes);
  return doc.getMap('content').toJSON();
}

function contentOfUpdates(updates) {
  const doc = new Y.Doc();
  for (const update of updates) Y.applyUpdate(doc, update);
  return doc.getMap('content').toJSON();
}

// A sender's document and the updates it makes, one per `edits` entry.
function edits(clientID, changes) {
  const doc = new Y.Doc();
  doc.clientID = clientID;
  const updates = [];
  doc.on('update', (update) => updates.push(update));
  for (const change of changes) doc.transact(() => change(doc.getMap('content')));
  return { doc, updates };
}

const bytes = (length, seed) => Uint8Array.from({ length }, (_, i) => (i * 31 + seed) & 0xff);

async function closeAll(server, peers) {
  for (const p of peers) p.ws.close();
  await server.stop();
}

// A server started again on the same data holds `want` in the room, read back from its files.
async function expectAfterRestart(dataDir, room, want) {
  const reloaded = await startServer({ dataDir });
  try {
    assert.deepEqual(await contentOf(reloaded, room), want);
  } finally {
    await reloaded.stop();
  }
}

test('a peer and a reload from the log get the document the sender made, for small and large, text and binary updates', async () => {
  const server = await startServer();
  const { dataDir } = server;
  const token = (await sessionToken(server, 'updates@example.com')).jwt;
  // Large updates go on as their own buffers, handed over between the server's threads; binary values are views of
  // the bytes received, which the room's document must keep intact.
  const cases = [
    { what: 'small text', change: (m) => m.set('a.txt', 'hello') },
    { what: 'large text', change: (m) => m.set('big.txt', 'é'.repeat(400 * 1024)) },
    { what: 'small binary', change: (m) => m.set('a.bin', bytes(100, 1)) },
    { what: 'large binary', change: (m) => m.set('big.bin', bytes(600 * 1024, 2)) },
    {
      what: 'binary in a list',
      change: (m) => {
        const list = m.set('list', new Y.Array());
        list.push([bytes(300 * 1024, 3), 'x', { nested: bytes(10, 4) }]);
      },
    },
    {
      what: 'edit and delete',
      change: (m) => {
        m.delete('a.txt');
        m.set('b.txt', 'replaced');
      },
    },
  ];
  const room = 'project-updates01';
  const sender = await peer(server, room, token);
  const other = await peer(server, room, token);
  const made = edits(11, cases.map((c) => c.change));
  const want = made.doc.getMap('content').toJSON();
  try {
    for (const [i, update] of made.updates.entries()) {
      sender.send(update);
      await waitFor(() => other.updates.length === i + 1 && sender.acks === i + 1, { what: cases[i].what });
    }
    assert.deepEqual(contentOfUpdates(other.updates), want);
    assert.deepEqual(sender.updates, [], 'nothing of its own comes back to the sender');
    assert.deepEqual(await contentOf(server, room), want);
  } finally {
    await closeAll(server, [sender, other]);
  }
  await expectAfterRestart(dataDir, room, want);
});

test('an update that needs one not yet sent reaches peers and the log once that one arrives; a known update goes nowhere', async () => {
  const server = await startServer();
  const { dataDir } = server;
  const token = (await sessionToken(server, 'pending@example.com')).jwt;
  const room = 'project-updates02';
  const sender = await peer(server, room, token);
  const other = await peer(server, room, token);
  // `needing` waits for `needed`; `mixed` has a change that applies at once and one that waits for `later`.
  const [needed, needing] = edits(21, [(m) => m.set('one.txt', '1'), (m) => m.set('two.txt', '2')]).updates;
  const [later, waiting] = edits(22, [(m) => m.set('four.txt', '4'), (m) => m.set('five.txt', '5')]).updates;
  const mixed = Y.mergeUpdates([waiting, edits(23, [(m) => m.set('three.txt', '3')]).updates[0]]);
  const sentinel = edits(24, [(m) => m.set('last.txt', 'end')]).updates[0];
  const all = { 'one.txt': '1', 'two.txt': '2', 'three.txt': '3', 'four.txt': '4', 'five.txt': '5' };
  try {
    // What the other peer heard, once it holds `want`; it never holds anything aside.
    const heard = async (want, what) => {
      await waitFor(() => JSON.stringify(contentOfUpdates(other.updates)) === JSON.stringify(want), { what });
      const doc = new Y.Doc();
      for (const update of other.updates) {
        Y.applyUpdate(doc, update);
        assert.equal(doc.store.pendingStructs, null, `${what}: an update came ahead of one it needs`);
      }
    };
    sender.send(needing);
    sender.send(needed);
    await heard({ 'one.txt': '1', 'two.txt': '2' }, 'the update that was needed');

    sender.send(mixed);
    await heard({ 'one.txt': '1', 'two.txt': '2', 'three.txt': '3' }, 'the part that applies');
    sender.send(later);
    await heard(all, 'the rest');

    // Known already: neither passed on nor logged; the sentinel shows the server got that far.
    const before = other.updates.length;
    for (const update of [needing, needed, mixed, later, sentinel]) sender.send(update);
    await waitFor(() => other.updates.length > before && sender.acks === 9, { what: 'the sentinel' });
    await new Promise((r) => setTimeout(r, 100));
    assert.equal(other.updates.length, before + 1);
    assert.deepEqual(other.updates.at(-1), sentinel);
    // What waited for a change came from the sender itself: nothing of it goes back.
    assert.deepEqual(sender.updates, []);
  } finally {
    await closeAll(server, [sender, other]);
  }
  await expectAfterRestart(dataDir, room, { ...all, 'last.txt': 'end' });
});

test('every step 2 and update the room read is acknowledged; only what changed the room is passed on', async () => {
  const server = await startServer();
  const token = (await sessionToken(server, 'acks@example.com')).jwt;
  const room = 'project-updates03';
  const sender = await peer(server, room, token);
  const other = await peer(server, room, token);
  const [first, second] = edits(31, [(m) => m.set('a.txt', 'A'), (m) => m.set('b.txt', 'B')]).updates;
  const sync = (subtype, payload) => {
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, 0);
    encoding.writeVarUint(encoder, subtype);
    encoding.writeVarUint8Array(encoder, payload);
    return encoding.toUint8Array(encoder);
  };
  const cases = [
    { what: 'an update', message: sync(2, first), acked: true },
    { what: 'a step 2', message: sync(1, second), acked: true },
    { what: 'a known update', message: sync(2, first), acked: true },
    { what: 'the empty update', message: sync(2, new Uint8Array([0, 0])), acked: true },
    { what: 'a step 1', message: sync(0, new Uint8Array([0])), acked: false },
  ];
  try {
    for (const c of cases) sender.ws.send(c.message);
    const acks = cases.filter((c) => c.acked).length;
    await waitFor(() => sender.acks === acks, { what: `${acks} acknowledgements` });
    // A last update shows the server got past everything before it.
    const [sentinel] = edits(32, [(m) => m.set('z.txt', 'Z')]).updates;
    sender.send(sentinel);
    await waitFor(() => sender.acks === acks + 1, { what: 'the last acknowledgement' });
    await waitFor(() => other.updates.some((u) => Buffer.from(u).equals(Buffer.from(sentinel))), { what: 'the last update' });
    // The messages may have been taken one by one or together: what is passed on is what they added, each piece of
    // it new to the other peer.
    const heard = new Y.Doc();
    for (const update of other.updates) {
      const before = Buffer.from(Y.encodeStateVector(heard));
      Y.applyUpdate(heard, update);
      assert.notDeepEqual(Buffer.from(Y.encodeStateVector(heard)), before, 'something known was passed on');
    }
    assert.deepEqual(heard.getMap('content').toJSON(), { 'a.txt': 'A', 'b.txt': 'B', 'z.txt': 'Z' });
    assert.equal(other.acks, 0, 'the other peer sent nothing');
    assert.deepEqual(sender.updates, [], 'no echo');
  } finally {
    await closeAll(server, [sender, other]);
  }
});

test('an update that waits for a change the room lacks is in the log by the time it is acknowledged', async () => {
  const server = await startServer();
  const { dataDir } = server;
  const token = (await sessionToken(server, 'waiting@example.com')).jwt;
  const room = 'project-updates04';
  const [needed, needing] = edits(41, [(m) => m.set('one.txt', '1'), (m) => m.set('two.txt', '2')]).updates;
  const sender = await peer(server, room, token);
  sender.send(needing);
  await waitFor(() => sender.acks === 1, { what: 'the acknowledgement' });
  // Killed at once: only what reached the disk comes back.
  await server.stop('SIGKILL');
  const again = await startServer({ dataDir });
  try {
    const late = await peer(again, room, (await sessionToken(again, 'waiting@example.com')).jwt);
    late.send(needed);
    await waitFor(() => late.acks === 1, { what: 'the change it waited for' });
    assert.deepEqual(await contentOf(again, room), { 'one.txt': '1', 'two.txt': '2' });
    late.ws.close();
  } finally {
    await again.stop();
  }
});
