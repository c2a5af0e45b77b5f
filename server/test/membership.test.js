'use strict';

// Rooms admit only the members of their project, and drop a member whose membership ends.

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, request, sessionToken, openSocket } = require('./helpers');

const auth = (who) => ({ Authorization: `Bearer ${who.jwt}` });

describe('room admission', () => {
  let server;
  let owner;
  let member;
  let stranger;
  const roomUrl = (room) => `${server.wsOrigin}/parties/sync-room/${room}`;
  // Opens the room as `who` is, without making them a member first.
  const enter = (room, who) => openSocket(roomUrl(room), auth(who), undefined, { member: false });
  const api = (method, pathname, who, body) => request(server, method, pathname, { headers: auth(who), body });
  const closed = (ws) => new Promise((resolve) => ws.once('close', (code, reason) => resolve({ code, reason: `${reason}` })));

  before(async () => {
    server = await startServer();
    owner = await sessionToken(server, 'owner@example.com');
    member = await sessionToken(server, 'member@example.com');
    stranger = await sessionToken(server, 'stranger@example.com');
  });
  after(async () => {
    await server.stop();
  });

  async function projectWithMember(room) {
    assert.equal((await api('POST', '/api/projects', owner, { id: room, name: 'Shared' })).status, 201);
    assert.equal((await api('POST', `/api/projects/${room}/join`, member, {})).status, 200);
  }

  test('the owner and joined members are admitted; others and rooms without a project are refused', async () => {
    await projectWithMember('project-admit001');
    for (const who of [owner, member]) {
      const { ws } = await enter('project-admit001', who);
      assert.ok(ws, 'a member opens the room');
      ws.close();
    }
    assert.equal((await enter('project-admit001', stranger)).status, 403, 'not a member');
    // A project whose creation has not reached the server is told apart from a refusal, so its creator keeps trying.
    assert.equal((await enter('project-admit404', owner)).status, 404, 'no such project');
    assert.equal((await api('POST', '/api/projects', owner, { id: 'project-admit404', name: 'Late' })).status, 201);
    const late = await enter('project-admit404', owner);
    assert.ok(late.ws, 'admitted once the project exists');
    late.ws.close();
  });

  const endings = [
    { how: 'removed by the owner', end: (room) => api('DELETE', `/api/projects/${room}/members/${member.userId}`, owner), after: 403 },
    { how: 'leaving', end: (room) => api('DELETE', `/api/projects/${room}/members/me`, member), after: 403 },
    { how: 'the project deleted', end: (room) => api('DELETE', `/api/projects/${room}`, owner), after: 404 },
  ];
  for (const [i, c] of endings.entries()) {
    test(`a member whose membership ends (${c.how}) is disconnected at once and refused after`, { timeout: 20000 }, async () => {
      const room = `project-ended00${i}`;
      await projectWithMember(room);
      const kept = await enter(room, owner);
      const gone = await enter(room, member);
      assert.ok(kept.ws && gone.ws);
      const goneClosed = closed(gone.ws);
      let ownerClosed = false;
      kept.ws.once('close', () => {
        ownerClosed = true;
      });
      assert.equal((await c.end(room)).status, 204);
      assert.deepEqual(await goneClosed, { code: 4403, reason: 'Removed from project' });
      assert.equal((await enter(room, member)).status, c.after);
      if (c.after === 403) assert.equal(ownerClosed, false, 'the owner stays connected');
      kept.ws.close();
    });
  }
});
