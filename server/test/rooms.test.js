'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const Y = require('yjs');
const WebSocket = require('ws');
const { WebsocketProvider } = require('y-websocket');
const { startServer, request, sessionToken, openSocket, becomeMember, waitFor, syncMessage } = require('./helpers');

// A y-websocket provider that sends the bearer header on its upgrade, as the app's room client does, for a member of
// the room's project.
async function provider(server, roomId, token, doc = new Y.Doc()) {
  await becomeMember(server.origin, roomId, token);
  class AuthorizedSocket extends WebSocket {
    constructor(url, protocols) {
      super(url, protocols, { headers: { Authorization: `Bearer ${token}` } });
    }
  }
  const p = new WebsocketProvider(`${server.wsOrigin}/parties/sync-room`, roomId, doc, {
    WebSocketPolyfill: AuthorizedSocket,
    disableBc: true,
    maxBackoffTime: 200,
  });
  return p;
}

describe('sync rooms', () => {
  let server;
  let token;
  before(async () => {
    server = await startServer();
    token = (await sessionToken(server, 'rooms@example.com')).jwt;
  });
  after(async () => {
    await server.stop();
  });

  test('an upgrade without a valid bearer token is refused with 401', async () => {
    const url = `${server.wsOrigin}/parties/sync-room/project-0000aaaa`;
    const cases = [
      { what: 'no header', headers: {} },
      { what: 'not a bearer', headers: { Authorization: token } },
      { what: 'garbage token', headers: { Authorization: 'Bearer abc.def.ghi' } },
      { what: 'tampered token', headers: { Authorization: `Bearer ${token.slice(0, -4)}AAAA` } },
    ];
    for (const c of cases) {
      const result = await openSocket(url, c.headers);
      assert.equal(result.status, 401, c.what);
    }
    const ok = await openSocket(url, { Authorization: `Bearer ${token}` });
    assert.ok(ok.ws, 'a valid token opens the socket');
    ok.ws.close();
  });

  test('a hostile upgrade request is refused without taking the server down', async () => {
    const net = require('node:net');
    // Sends one raw upgrade request and resolves with the status line of the answer (empty when none came).
    const rawUpgrade = (target) =>
      new Promise((resolve) => {
        const socket = net.connect(server.port, '127.0.0.1', () =>
          socket.write(
            `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
              `Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n` +
              `Authorization: Bearer ${token}\r\n\r\n`,
          ),
        );
        let answer = '';
        socket.on('data', (d) => {
          answer += d;
        });
        socket.on('error', () => {});
        socket.on('close', () => resolve(answer.split('\r\n')[0]));
      });
    for (const target of ['http://[', '//[', '/parties/sync-room/%ZZ', '/parties/sync-room/a%2Fb']) {
      assert.match(await rawUpgrade(target), /^HTTP\/1\.1 4\d\d /, target);
    }
    const ok = await openSocket(`${server.wsOrigin}/parties/sync-room/project-0000aaab`, { Authorization: `Bearer ${token}` });
    assert.ok(ok.ws, 'the server still serves rooms');
    ok.ws.close();
  });

  test('two Yjs clients converge, see each other and get null states when one leaves', async () => {
    const a = await provider(server, 'project-converge', token);
    const b = await provider(server, 'project-converge', token);
    try {
      await waitFor(() => a.synced && b.synced, { what: 'both synced' });
      a.doc.getMap('meta').set('a.txt', '{"size":1}');
      b.doc.getMap('content').set('b.txt', 'hello');
      await waitFor(() => a.doc.getMap('content').get('b.txt') === 'hello' && b.doc.getMap('meta').has('a.txt'), {
        what: 'convergence',
      });

      a.awareness.setLocalState({ user: { id: 'user_a', name: 'Ann', initials: 'AN' } });
      b.awareness.setLocalState({ user: { id: 'user_b', name: 'Bob', initials: 'BO' }, lastEditAt: 100 });
      await waitFor(() => b.awareness.getStates().get(a.awareness.clientID)?.user?.name === 'Ann', { what: 'a seen by b' });
      await waitFor(() => a.awareness.getStates().get(b.awareness.clientID)?.lastEditAt === 100, { what: 'b seen by a' });

      const removed = [];
      b.awareness.on('update', ({ removed: r }) => removed.push(...r));
      // A dropped connection (no goodbye from the client) must still be announced by the server.
      a.ws.terminate();
      a.shouldConnect = false;
      await waitFor(() => removed.includes(a.awareness.clientID), { what: 'null state for a' });
      assert.equal(b.awareness.getStates().has(a.awareness.clientID), false);
    } finally {
      for (const p of [a, b]) {
        p.destroy();
        p.doc.destroy();
      }
    }
  });

  test('a late joiner receives the document and the presence already in the room', async () => {
    const a = await provider(server, 'project-latejoin', token);
    try {
      await waitFor(() => a.synced, { what: 'a synced' });
      a.doc.getMap('content').set('x', 'from a');
      a.awareness.setLocalState({ user: { name: 'Ann' } });
      await waitFor(
        async () => {
          const res = await request(server, 'GET', '/__test/rooms/project-latejoin/document');
          const d = new Y.Doc();
          Y.applyUpdate(d, res.bytes);
          return d.getMap('content').get('x') === 'from a';
        },
        { what: 'update stored in the room' },
      );
      const b = await provider(server, 'project-latejoin', token);
      try {
        await waitFor(() => b.doc.getMap('content').get('x') === 'from a', { what: 'document for b' });
        await waitFor(() => b.awareness.getStates().get(a.awareness.clientID)?.user?.name === 'Ann', {
          what: 'presence for b',
        });
      } finally {
        b.destroy();
        b.doc.destroy();
      }
    } finally {
      a.destroy();
      a.doc.destroy();
    }
  });
});

// A bare room client speaking the wire protocol directly, as the app's own client does.
const encoding = require('lib0/encoding');
const decoding = require('lib0/decoding');
const awarenessProtocol = require('y-protocols/awareness');

function decodeMessage(bytes) {
  const decoder = decoding.createDecoder(new Uint8Array(bytes));
  const type = decoding.readVarUint(decoder);
  if (type === 0) {
    const subtype = decoding.readVarUint(decoder);
    return { type: 'sync', subtype, payload: decoding.readVarUint8Array(decoder) };
  }
  if (type === 1) {
    const d = decoding.createDecoder(decoding.readVarUint8Array(decoder));
    const entries = [];
    const n = decoding.readVarUint(d);
    for (let i = 0; i < n; i++) {
      entries.push({ clientId: decoding.readVarUint(d), clock: decoding.readVarUint(d), state: decoding.readVarString(d) });
    }
    return { type: 'awareness', entries };
  }
  return { type };
}

function awarenessMessage(clientId, clock, state) {
  const inner = encoding.createEncoder();
  encoding.writeVarUint(inner, 1);
  encoding.writeVarUint(inner, clientId);
  encoding.writeVarUint(inner, clock);
  encoding.writeVarString(inner, state);
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 1);
  encoding.writeVarUint8Array(e, encoding.toUint8Array(inner));
  return encoding.toUint8Array(e);
}


// Counts what arrives, over all clients, so that a test can tell which of two things came first.
let arrivals = 0;

async function rawClient(server, roomId, token) {
  const client = { messages: [], closed: false };
  const { ws, status } = await openSocket(
    `${server.wsOrigin}/parties/sync-room/${roomId}`,
    { Authorization: `Bearer ${token}` },
    (data) => client.messages.push({ at: Date.now(), arrival: ++arrivals, ...decodeMessage(data) }),
  );
  if (!ws) throw new Error(`upgrade refused: ${status}`);
  client.ws = ws;
  ws.on('close', (code, reason) => {
    client.closed = true;
    client.closeCode = code;
    client.closeReason = reason.toString();
  });
  client.find = (predicate, what) => waitFor(() => client.messages.find(predicate), { what });
  return client;
}

// What a client holds of the room once `step2` arrived: the room comes as updates of bounded size, the last one as
// sync step 2.
function roomUpTo(client, step2) {
  const doc = new Y.Doc();
  for (const m of client.messages) {
    if (m.arrival > step2.arrival) break;
    if (m.type === 'sync' && m.subtype !== 0) Y.applyUpdate(doc, m.payload);
  }
  return doc;
}

const hasState = (clientId, state) => (m) =>
  m.type === 'awareness' && m.entries.some((e) => e.clientId === clientId && e.state === state);

describe('sync rooms over the bare protocol', () => {
  let server;
  let token;
  before(async () => {
    server = await startServer();
    token = (await sessionToken(server, 'raw@example.com')).jwt;
  });
  after(async () => {
    await server.stop();
  });

  test('the server opens with sync step 1, answers step 1 with step 2 and acknowledges updates', async () => {
    const c = await rawClient(server, 'project-raw00001', token);
    try {
      const first = await c.find(() => true, 'first message');
      assert.equal(first.type, 'sync');
      assert.equal(first.subtype, 0);

      const doc = new Y.Doc();
      doc.getMap('content').set('f.txt', 'one');
      c.ws.send(syncMessage(2, Y.encodeStateAsUpdate(doc)));
      const ack = await c.find((m) => m.type === 'sync' && m.subtype === 2, 'acknowledgement');
      assert.deepEqual([...ack.payload], [0, 0], 'the empty update, not the update back');

      c.ws.send(syncMessage(0, Y.encodeStateVector(new Y.Doc())));
      const step2 = await c.find((m) => m.type === 'sync' && m.subtype === 1, 'step 2');
      const copy = new Y.Doc();
      Y.applyUpdate(copy, step2.payload);
      assert.equal(copy.getMap('content').get('f.txt'), 'one');
    } finally {
      c.ws.close();
    }
  });

  test('a message sent in several frames is taken whole, however it is cut', async () => {
    const room = 'project-raw00009';
    const writer = await rawClient(server, room, token);
    const reader = await rawClient(server, room, token);
    // Sends `message` as frames cut at `cuts`: the first cut after 1 byte leaves too little to read its type from.
    const sendInFrames = (message, cuts) => {
      const bounds = [0, ...cuts, message.length];
      for (let i = 0; i + 1 < bounds.length; i++) {
        writer.ws.send(message.subarray(bounds[i], bounds[i + 1]), { binary: true, fin: i + 2 === bounds.length });
      }
    };
    try {
      for (const [name, cuts] of [
        ['tiny-head', [1, 5000]],
        ['large-head', [4096, 70000]],
      ]) {
        const doc = new Y.Doc();
        doc.getMap('content').set(`${name}.txt`, `${name} `.repeat(20000));
        const update = Y.encodeStateAsUpdate(doc);
        sendInFrames(syncMessage(2, update), cuts);
        const heard = await reader.find(
          (m) => m.type === 'sync' && m.subtype === 2 && Buffer.from(m.payload).equals(Buffer.from(update)),
          `the update cut as ${name}`,
        );
        assert.ok(heard);
      }
      // So is a presence message.
      const state = JSON.stringify({ user: { name: 'x'.repeat(3000) } });
      sendInFrames(awarenessMessage(4242, 1, state), [1, 100]);
      await reader.find(hasState(4242, state), 'presence cut into frames');
    } finally {
      writer.ws.close();
      reader.ws.close();
    }
  });

  test('a large update and a large room reach other connections whole', async () => {
    const room = 'project-raw00006';
    const writer = await rawClient(server, room, token);
    const reader = await rawClient(server, room, token);
    try {
      const doc = new Y.Doc();
      doc.transact(() => {
        for (let i = 0; i < 300; i++) doc.getMap('content').set(`f${i}.txt`, `${i} `.repeat(2000));
      });
      const update = Y.encodeStateAsUpdate(doc);
      assert.ok(update.length > 1024 * 1024);
      writer.ws.send(syncMessage(2, update));
      const heard = await reader.find((m) => m.type === 'sync' && m.subtype === 2, 'the update');
      const late = await rawClient(server, room, token);
      try {
        late.ws.send(syncMessage(0, Y.encodeStateVector(new Y.Doc())));
        const step2 = await late.find((m) => m.type === 'sync' && m.subtype === 1, 'step 2');
        const broadcast = new Y.Doc();
        Y.applyUpdate(broadcast, heard.payload);
        for (const [what, copy] of [['broadcast', broadcast], ['step 2', roomUpTo(late, step2)]])
          assert.deepEqual(copy.getMap('content').toJSON(), doc.getMap('content').toJSON(), what);
      } finally {
        late.ws.close();
      }
    } finally {
      writer.ws.close();
      reader.ws.close();
    }
  });

  test('malformed presence, unknown and text frames are dropped and the connection carries on', async () => {
    const c = await rawClient(server, 'project-raw00002', token);
    try {
      await c.find(() => true, 'first message');
      const garbage = [
        new Uint8Array([1, 5, 1, 7, 1, 3, 0x7b]), // awareness state that is not JSON
        new Uint8Array([0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]),
        new Uint8Array([]),
      ];
      for (const frame of garbage) c.ws.send(frame);
      c.ws.send('a text frame');
      c.ws.send(syncMessage(0, Y.encodeStateVector(new Y.Doc())));
      await c.find((m) => m.type === 'sync' && m.subtype === 1, 'step 2 after garbage');
      assert.equal(c.closed, false);
    } finally {
      c.ws.close();
    }
  });

  test('a sync message the room cannot read closes its connection, unacknowledged, with the reason', async () => {
    const room = 'project-raw00010';
    const cases = [
      { what: 'an update longer than its message', frame: new Uint8Array([0, 2, 200]) },
      { what: 'an update that is not one', frame: syncMessage(2, new Uint8Array([7, 7, 7, 7])) },
      { what: 'a step 2 that is not one', frame: syncMessage(1, new Uint8Array([1, 200])) },
      { what: 'a step 1 that is not a state vector', frame: syncMessage(0, new Uint8Array([5, 200])) },
      { what: 'an unknown sync message', frame: new Uint8Array([0, 9, 0]) },
    ];
    const other = await rawClient(server, room, token);
    try {
      for (const { what, frame } of cases) {
        const c = await rawClient(server, room, token);
        await c.find(() => true, 'first message');
        const heard = c.messages.length;
        c.ws.send(frame);
        await waitFor(() => c.closed, { what: `${what}: closed` });
        assert.equal(c.closeCode, 1007, what);
        assert.match(c.closeReason, /unreadable/i, what);
        const after = c.messages.slice(heard);
        assert.ok(!after.some((m) => m.type === 'sync' && m.subtype === 2), `${what}: nothing acknowledged`);
      }
      assert.equal(other.closed, false, 'the room carries on');
    } finally {
      other.ws.close();
    }
  });

  test('a client that moved to a new socket is not announced gone when its old socket drops', async () => {
    const room = 'project-raw00003';
    const watcher = await rawClient(server, room, token);
    const old = await rawClient(server, room, token);
    const fresh = await rawClient(server, room, token);
    try {
      old.ws.send(awarenessMessage(777, 1, '{"user":{"name":"Ann"}}'));
      await watcher.find(hasState(777, '{"user":{"name":"Ann"}}'), 'state via the old socket');
      fresh.ws.send(awarenessMessage(777, 2, '{"user":{"name":"Ann"},"lastEditAt":5}'));
      await watcher.find(hasState(777, '{"user":{"name":"Ann"},"lastEditAt":5}'), 'state via the new socket');

      old.ws.terminate();
      // A later state from the new socket proves the close was handled before we look for a null.
      fresh.ws.send(awarenessMessage(777, 3, '{"user":{"name":"Ann"},"lastEditAt":6}'));
      await watcher.find(hasState(777, '{"user":{"name":"Ann"},"lastEditAt":6}'), 'later state');
      assert.equal(watcher.messages.some(hasState(777, 'null')), false);

      fresh.ws.terminate();
      await watcher.find(hasState(777, 'null'), 'null once the owning socket drops');
    } finally {
      watcher.ws.close();
    }
  });

  test('test controls: refuse upgrades, close a room, inject an update, read the document', async () => {
    const room = 'project-raw00004';
    let res = await request(server, 'POST', '/__test/refuse-upgrades', { body: { count: 2, status: 503 } });
    assert.equal(res.status, 200);
    const url = `${server.wsOrigin}/parties/sync-room/${room}`;
    const auth = { Authorization: `Bearer ${token}` };
    assert.equal((await openSocket(url, auth)).status, 503);
    assert.equal((await openSocket(url, auth)).status, 503);

    const c = await rawClient(server, room, token);
    const doc = new Y.Doc();
    doc.getMap('content').set('injected.txt', 'hi');
    res = await request(server, 'POST', `/__test/rooms/${room}/update`, {
      raw: Y.encodeStateAsUpdate(doc),
      headers: { 'Content-Type': 'application/octet-stream' },
    });
    assert.equal(res.status, 200);
    await c.find((m) => m.type === 'sync' && m.subtype === 2, 'injected update broadcast');

    res = await request(server, 'GET', `/__test/rooms/${room}/document`);
    const copy = new Y.Doc();
    Y.applyUpdate(copy, res.bytes);
    assert.equal(copy.getMap('content').get('injected.txt'), 'hi');

    res = await request(server, 'POST', `/__test/rooms/${room}/close`);
    assert.deepEqual(res.json, { closed: 1 });
    await waitFor(() => c.closed, { what: 'socket closed by the server' });

    // A web page in a browser on this machine is not a test program.
    const fromPage = await request(server, 'POST', '/__test/refuse-upgrades', {
      body: { count: 1, status: 503 },
      headers: { Origin: 'http://attacker.example' },
    });
    assert.equal(fromPage.status, 404);
    const stillOpen = await openSocket(url, auth);
    assert.ok(stillOpen.ws, 'no refusal was armed');
    stillOpen.ws.close();
    const minted = await request(server, 'POST', '/__test/session-token', {
      body: { email: 'raw@example.com' },
      headers: { Origin: 'null' },
    });
    assert.equal(minted.status, 404);

    const bad = [
      ['POST', '/__test/refuse-upgrades', { count: -1 }],
      ['POST', '/__test/refuse-upgrades', { count: 1, status: 200 }],
      ['POST', '/__test/delay-step2', { ms: 'soon' }],
      ['POST', '/__test/rooms/a%2Fb/close', {}],
    ];
    for (const [method, pathname, body] of bad) {
      assert.equal((await request(server, method, pathname, { body })).status, 400, pathname);
    }
  });

  test('test control: the next changes of any room are refused with the code and reason given', async () => {
    const room = 'project-raw00011';
    const reason = 'Too many clients in the room (more than 20000)';
    const res = await request(server, 'POST', '/__test/refuse-changes', { body: { count: 2, code: 1008, reason } });
    assert.equal(res.status, 200);
    const doc = new Y.Doc();
    doc.getMap('content').set('f.txt', 'one');
    const change = Y.encodeStateAsUpdate(doc);
    for (const [what, subtype] of [['an update', 2], ['a step 2', 1], ['the third change', 2]]) {
      const c = await rawClient(server, room, token);
      await c.find(() => true, 'first message');
      c.ws.send(syncMessage(0, Y.encodeStateVector(new Y.Doc())));
      await c.find((m) => m.type === 'sync' && m.subtype === 1, `${what}: the step 1 answered`);
      const heard = c.messages.length;
      c.ws.send(syncMessage(subtype, change));
      if (what === 'the third change') {
        await c.find((m, i) => i >= heard && m.type === 'sync' && m.subtype === 2, 'acknowledgement');
        c.ws.close();
        break;
      }
      await waitFor(() => c.closed, { what: `${what}: closed` });
      assert.equal(c.closeCode, 1008, what);
      assert.equal(c.closeReason, reason, what);
      assert.ok(!c.messages.slice(heard).some((m) => m.type === 'sync' && m.subtype === 2), `${what}: not stored`);
    }
    const stored = new Y.Doc();
    Y.applyUpdate(stored, (await request(server, 'GET', `/__test/rooms/${room}/document`)).bytes);
    assert.equal(stored.getMap('content').get('f.txt'), 'one');

    const bad = [
      { count: -1, reason },
      { count: 1, code: 1000, reason },
      { count: 1 },
      { count: 1, reason: 'x'.repeat(124) },
    ];
    for (const body of bad) {
      const answer = await request(server, 'POST', '/__test/refuse-changes', { body });
      assert.equal(answer.status, 400, JSON.stringify(body));
    }
  });

  test('a room busy with a large document holds up neither another room nor a request', async () => {
    const large = 'project-raw00007';
    const doc = new Y.Doc();
    doc.transact(() => {
      for (let i = 0; i < 100000; i++) doc.getMap('meta').set(`d${i % 100}/f${i}.txt`, `{"size":${i}}`);
    });
    const stored = await request(server, 'POST', `/__test/rooms/${large}/update`, {
      raw: Y.encodeStateAsUpdate(doc),
      headers: { 'Content-Type': 'application/octet-stream' },
    });
    assert.equal(stored.status, 200);
    const isGreeting = (m) => m.type === 'sync' && m.subtype === 0;

    // Opening the large room reads its whole document; meanwhile another room opens and answers, and so does HTTP.
    const busy = await rawClient(server, large, token);
    const other = await rawClient(server, 'project-raw00008', token);
    try {
      const otherGreeting = await other.find(isGreeting, 'the other room speaking first');
      const answered = await request(server, 'GET', '/');
      assert.equal(answered.status, 200);
      const answeredAt = ++arrivals;
      const busyGreeting = await busy.find(isGreeting, 'the large room speaking first');
      assert.ok(otherGreeting.arrival < busyGreeting.arrival, 'the other room waited for the large one');
      assert.ok(answeredAt < busyGreeting.arrival, 'the request waited for the large room');

      busy.ws.send(syncMessage(0, Y.encodeStateVector(new Y.Doc())));
      const step2 = await busy.find((m) => m.type === 'sync' && m.subtype === 1, 'the large room');
      assert.equal(roomUpTo(busy, step2).getMap('meta').size, 100000);
    } finally {
      busy.ws.close();
      other.ws.close();
    }
  });

  test('a delayed step 2 holds back that connection only, and what follows waits behind it', async () => {
    const room = 'project-raw00005';
    const delayMs = 1000;
    assert.equal((await request(server, 'POST', '/__test/delay-step2', { body: { ms: delayMs } })).status, 200);
    const slow = await rawClient(server, room, token);
    const other = await rawClient(server, room, token);
    try {
      const sentAt = Date.now();
      slow.ws.send(syncMessage(0, Y.encodeStateVector(new Y.Doc())));
      const doc = new Y.Doc();
      doc.getMap('content').set('x', 'y');
      slow.ws.send(syncMessage(2, Y.encodeStateAsUpdate(doc)));
      await other.find((m) => m.type === 'sync' && m.subtype === 2, 'update reaches the other connection');
      if (Date.now() - sentAt < delayMs - 50) {
        assert.equal(slow.messages.some((m) => m.type === 'sync' && m.subtype !== 0), false, 'nothing passed step 2');
      }

      const step2 = await slow.find((m) => m.type === 'sync' && m.subtype === 1, 'delayed step 2');
      assert.ok(step2.at - sentAt >= delayMs - 5, `step 2 came after ${step2.at - sentAt} ms`);
      const update = await slow.find((m) => m.type === 'sync' && m.subtype === 2, 'acknowledgement after step 2');
      assert.ok(slow.messages.indexOf(update) > slow.messages.indexOf(step2), 'the acknowledgement waited behind step 2');

      // The delay was used up: the next step 1 is answered at once.
      other.ws.send(syncMessage(0, Y.encodeStateVector(new Y.Doc())));
      await other.find((m) => m.type === 'sync' && m.subtype === 1, 'undelayed step 2');
    } finally {
      slow.ws.close();
      other.ws.close();
    }
  });
});

test('unreadable stored data is kept aside, never overwritten', async () => {
  const fs = require('node:fs');
  const path = require('node:path');
  const { tempDataDir } = require('./helpers');
  const dataDir = tempDataDir();
  fs.mkdirSync(path.join(dataDir, 'rooms'));
  fs.writeFileSync(path.join(dataDir, 'rooms', 'project-broken01.ydoc'), 'not a yjs document at all');
  fs.writeFileSync(path.join(dataDir, 'api.json'), '{ truncated');

  const server = await startServer({ dataDir });
  try {
    const res = await request(server, 'GET', '/__test/rooms/project-broken01/document');
    assert.equal(res.status, 200);
    assert.deepEqual([...res.bytes], [0, 0], 'the room starts empty');
    const kept = (dir, prefix) => fs.readdirSync(dir).filter((f) => f.startsWith(prefix) && f.includes('.unreadable-'));
    const roomCopies = kept(path.join(dataDir, 'rooms'), 'project-broken01.ydoc');
    assert.equal(roomCopies.length, 1);
    assert.equal(fs.readFileSync(path.join(dataDir, 'rooms', roomCopies[0]), 'utf8'), 'not a yjs document at all');
    const apiCopies = kept(dataDir, 'api.json');
    assert.equal(fs.readFileSync(path.join(dataDir, apiCopies[0]), 'utf8'), '{ truncated');
    // The server works on with fresh data.
    const who = await sessionToken(server, 'fresh@example.com');
    const list = await request(server, 'GET', '/api/projects', { headers: { Authorization: `Bearer ${who.jwt}` } });
    assert.deepEqual(list.json, { projects: [] });
  } finally {
    await server.stop();
  }
});
