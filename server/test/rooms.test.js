'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const Y = require('yjs');
const WebSocket = require('ws');
const { WebsocketProvider } = require('y-websocket');
const { startServer, request, sessionToken, openSocket, waitFor } = require('./helpers');

// A y-websocket provider that sends the bearer header on its upgrade, as the app's room client does.
function provider(server, roomId, token, doc = new Y.Doc()) {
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

  test('two Yjs clients converge, see each other and get null states when one leaves', async () => {
    const a = provider(server, 'project-converge', token);
    const b = provider(server, 'project-converge', token);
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
    const a = provider(server, 'project-latejoin', token);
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
      const b = provider(server, 'project-latejoin', token);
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
