'use strict';

// Limits and keep-alive, checked on an in-process server whose bounds are set small.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const WebSocket = require('ws');
const { LocalServer } = require('../src/app');
const { tempDataDir, waitFor } = require('./helpers');

async function withServer(roomLimits, body) {
  const server = new LocalServer({ port: 0, dataDir: tempDataDir(), testHooks: true, roomLimits });
  await server.listen();
  const token = (await server.auth.testSessionToken('limits@example.com')).jwt;
  const wsOrigin = server.origin.replace(/^http/, 'ws');
  const open = (room, options = {}) =>
    new Promise((resolve, reject) => {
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
  await withServer({ pingIntervalMs: 100 }, async ({ open }) => {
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
