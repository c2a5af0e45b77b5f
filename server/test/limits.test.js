'use strict';

// Limits and keep-alive, checked on an in-process server whose bounds are set small.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const Y = require('yjs');
const encoding = require('lib0/encoding');
const { LocalServer } = require('../src/app');
const { tempDataDir, waitFor, becomeMember } = require('./helpers');

async function withServer(roomLimits, body) {
  const server = new LocalServer({ port: 0, dataDir: tempDataDir(), testHooks: true, roomLimits });
  await server.listen();
  const token = (await server.auth.testSessionToken('limits@example.com')).jwt;
  const wsOrigin = server.origin.replace(/^http/, 'ws');
  const open = async (room, options = {}) => {
    await becomeMember(server.origin, room, token);
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(`${wsOrigin}/parties/sync-room/${room}`, {
        headers: { Authorization: `Bearer ${token}` },
        ...options,
      });
      ws.once('open', () => resolve({ ws }));
      ws.once('unexpected-response', (req, res) => {
        resolve({ status: res.statusCode });
        req.destroy();
      });
      ws.once('error', reject);
    });
  };
  try {
    await body({ server, open });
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

test('a peer that stops answering pings is dropped', async () => {
  await withServer({ pingIntervalMs: 100, stuckSendMs: 300 }, async ({ open }) => {
    const silent = await open('project-ping0001', { autoPong: false });
    const lively = await open('project-ping0001');
    let silentClosed = false;
    silent.ws.on('close', () => {
      silentClosed = true;
    });
    await waitFor(() => silentClosed, { what: 'silent peer dropped' });
    // The peer that answers stays through many more rounds.
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(lively.ws.readyState, WebSocket.OPEN);
    lively.ws.close();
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

test('a peer that reads slowly holds its room up: the server stops reading the sender instead of buffering', async () => {
  await withServer({ sendPauseBytes: 256 * 1024 }, async ({ server, open }) => {
    const room = 'project-slowread1';
    const reader = await open(room);
    const sender = await open(room);
    let heard = 0;
    reader.ws.on('message', () => {
      heard += 1;
    });
    reader.ws.pause();
    // Far more than the server's room thread, the loopback's buffers and the limit hold together.
    const updates = largeUpdates(48, MiB);
    for (const message of updates) sender.ws.send(message);

    const waitingAtSender = await settled(() => sender.ws.bufferedAmount);
    const waitingAtServer = Math.max(...serverBuffered(server, room));
    assert.ok(waitingAtSender > 8 * MiB, `the sender waits (${waitingAtSender} bytes unsent)`);
    assert.ok(waitingAtServer < 24 * MiB, `the server holds little for the reader (${waitingAtServer} bytes)`);

    // A slow peer is not dropped: once it reads, everything arrives and the sender is read again.
    reader.ws.resume();
    await waitFor(() => heard >= updates.length && sender.ws.bufferedAmount === 0, {
      timeoutMs: 30000,
      what: 'every update at the reader',
    });
    assert.equal(reader.ws.readyState, WebSocket.OPEN);
    reader.ws.close();
    sender.ws.close();
  });
});

test('a peer that stops reading is dropped and the room carries on', async () => {
  await withServer({ sendPauseBytes: 256 * 1024, stuckSendMs: 300, pingIntervalMs: 100 }, async ({ server, open }) => {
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
