'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startServer, request, sessionToken } = require('./helpers');

describe('REST API', () => {
  let server;
  let owner;
  let member;
  let stranger;
  const as = (who) => ({ Authorization: `Bearer ${who.jwt}` });
  const call = (who, method, pathname, body) => request(server, method, pathname, { body, headers: who ? as(who) : {} });

  before(async () => {
    server = await startServer();
    owner = await sessionToken(server, 'owner@example.com');
    member = await sessionToken(server, 'member@example.com');
    stranger = await sessionToken(server, 'stranger@example.com');
  });
  after(async () => {
    await server.stop();
  });

  test('every endpoint wants a valid bearer token', async () => {
    const endpoints = [
      ['POST', '/api/users/me'],
      ['DELETE', '/api/users/me'],
      ['GET', '/api/projects'],
      ['POST', '/api/projects'],
      ['POST', '/api/projects/project-x/join'],
      ['DELETE', '/api/projects/project-x/members/me'],
      ['DELETE', '/api/projects/project-x/members/user_x'],
      ['DELETE', '/api/projects/project-x'],
    ];
    for (const [method, pathname] of endpoints) {
      for (const headers of [{}, { Authorization: 'Bearer nonsense' }, { Authorization: owner.jwt }]) {
        const res = await request(server, method, pathname, { headers, body: method === 'POST' ? {} : undefined });
        assert.equal(res.status, 401, `${method} ${pathname}`);
        assert.equal(typeof res.json.error, 'string');
        assert.equal(typeof res.json.message, 'string');
      }
    }
  });

  test('profile update answers in snake_case and keeps its creation time', async () => {
    const first = await call(owner, 'POST', '/api/users/me', { username: 'owner@example.com', displayName: 'Olive' });
    assert.equal(first.status, 200, first.text);
    assert.equal(first.json.user.id, owner.userId);
    assert.equal(first.json.user.username, 'owner@example.com');
    assert.equal(first.json.user.display_name, 'Olive');
    assert.equal(typeof first.json.user.created_at, 'string');
    assert.equal(typeof first.json.user.updated_at, 'string');
    const second = await call(owner, 'POST', '/api/users/me', { username: 'owner@example.com' });
    assert.equal(second.json.user.display_name, null);
    assert.equal(second.json.user.created_at, first.json.user.created_at);
  });

  test('malformed bodies are 400 with an error body', async () => {
    const raw = (text, type = 'application/json') =>
      request(server, 'POST', '/api/projects', { raw: text, headers: { ...as(owner), 'Content-Type': type } });
    const bodies = ['', '{', 'null', '[]', '"text"', '{"id":5,"name":"x"}', '{"id":"project-a"}', '{"id":"a/b","name":"x"}',
      '{"id":"","name":"x"}', '{"id":"project-a","name":"   "}', `{"id":"${'p'.repeat(129)}","name":"x"}`,
      `{"id":"project-a","name":"${'n'.repeat(300)}"}`];
    for (const body of bodies) {
      const res = await raw(body);
      assert.equal(res.status, 400, body);
      assert.equal(typeof res.json.error, 'string', body);
    }
    const profile = await call(owner, 'POST', '/api/users/me', { username: 7 });
    assert.equal(profile.status, 400);
    const big = await raw(JSON.stringify({ id: 'project-big', name: 'x', pad: 'x'.repeat(100000) }));
    assert.equal(big.status, 413);
    assert.equal(big.json.error, 'payload_too_large');
  });

  test('projects: create, list with roles, join, leave, remove members, delete', async () => {
    const created = await call(owner, 'POST', '/api/projects', { id: 'project-1a2b3c4d', name: 'Design Docs' });
    assert.equal(created.status, 201, created.text);
    assert.deepEqual(
      { ...created.json.project, created_at: undefined, updated_at: undefined },
      { id: 'project-1a2b3c4d', name: 'Design Docs', created_by: owner.userId, role: 'owner', created_at: undefined, updated_at: undefined },
    );
    // Creating again is harmless for the owner and refused for anyone else.
    assert.equal((await call(owner, 'POST', '/api/projects', { id: 'project-1a2b3c4d', name: 'Design Docs' })).status, 200);
    assert.equal((await call(member, 'POST', '/api/projects', { id: 'project-1a2b3c4d', name: 'Mine' })).status, 409);

    assert.deepEqual((await call(member, 'GET', '/api/projects')).json, { projects: [] });
    assert.equal((await call(member, 'POST', '/api/projects/project-unknown/join', {})).status, 404);
    const joined = await call(member, 'POST', '/api/projects/project-1a2b3c4d/join', {});
    assert.equal(joined.status, 200);
    assert.equal((await call(member, 'POST', '/api/projects/project-1a2b3c4d/join', {})).status, 200, 'joining twice');
    const listed = (await call(member, 'GET', '/api/projects')).json.projects;
    assert.deepEqual(listed.map((p) => [p.id, p.role, p.created_by]), [['project-1a2b3c4d', 'member', owner.userId]]);
    assert.equal((await call(owner, 'GET', '/api/projects')).json.projects[0].role, 'owner');

    // Only the owner deletes or removes; leaving and removing need a member.
    assert.equal((await call(member, 'DELETE', '/api/projects/project-1a2b3c4d')).status, 403);
    assert.equal((await call(member, 'DELETE', `/api/projects/project-1a2b3c4d/members/${owner.userId}`)).status, 403);
    assert.equal((await call(stranger, 'DELETE', `/api/projects/project-1a2b3c4d/members/${member.userId}`)).status, 403);
    assert.equal((await call(stranger, 'DELETE', '/api/projects/project-1a2b3c4d/members/me')).status, 404);
    assert.equal((await call(owner, 'DELETE', `/api/projects/project-1a2b3c4d/members/${stranger.userId}`)).status, 404);
    assert.equal((await call(owner, 'DELETE', '/api/projects/project-1a2b3c4d/members/me')).status, 409);
    assert.equal((await call(owner, 'DELETE', '/api/projects/project-unknown')).status, 404);

    const removed = await call(owner, 'DELETE', `/api/projects/project-1a2b3c4d/members/${member.userId}`);
    assert.ok(removed.status >= 200 && removed.status < 300);
    assert.deepEqual((await call(member, 'GET', '/api/projects')).json.projects, []);
    assert.equal((await call(member, 'DELETE', '/api/projects/project-1a2b3c4d/members/me')).status, 404);

    await call(stranger, 'POST', '/api/projects/project-1a2b3c4d/join', {});
    assert.ok((await call(stranger, 'DELETE', '/api/projects/project-1a2b3c4d/members/me')).status < 300);
    assert.deepEqual((await call(stranger, 'GET', '/api/projects')).json.projects, []);

    assert.ok((await call(owner, 'DELETE', '/api/projects/project-1a2b3c4d')).status < 300);
    assert.deepEqual((await call(owner, 'GET', '/api/projects')).json.projects, []);
    assert.equal((await call(member, 'POST', '/api/projects/project-1a2b3c4d/join', {})).status, 404);
  });

  test('unknown paths are 404 and wrong methods 405, both with error bodies', async () => {
    const cases = [
      ['GET', '/api/nothing', 404],
      ['GET', '/api/projects/x/y/z/w', 404],
      ['PUT', '/api/projects', 405],
      ['GET', '/api/users/me', 405],
      ['GET', '/api/projects/%E0%A4%A/join', 404],
    ];
    for (const [method, pathname, status] of cases) {
      const res = await call(owner, method, pathname);
      assert.equal(res.status, status, `${method} ${pathname}`);
      assert.equal(typeof res.json.error, 'string');
    }
  });

  test('deleting the account removes its memberships, its projects and its sign-in', async () => {
    const leaver = await sessionToken(server, 'leaver@example.com');
    const friend = await sessionToken(server, 'friend@example.com');
    await call(leaver, 'POST', '/api/projects', { id: 'project-leaver01', name: 'Own' });
    await call(friend, 'POST', '/api/projects', { id: 'project-friend01', name: 'Friend' });
    await call(friend, 'POST', '/api/projects/project-leaver01/join', {});
    await call(leaver, 'POST', '/api/projects/project-friend01/join', {});

    const deleted = await call(leaver, 'DELETE', '/api/users/me');
    assert.ok(deleted.status >= 200 && deleted.status < 300);
    const friendList = (await call(friend, 'GET', '/api/projects')).json.projects;
    assert.deepEqual(friendList.map((p) => p.id), ['project-friend01']);
    assert.equal((await call(friend, 'POST', '/api/projects/project-leaver01/join', {})).status, 404);
    assert.equal((await call(leaver, 'GET', '/api/projects')).status, 401, 'the old token died with the account');

    const signIn = await request(server, 'POST', '/v1/client/sign_ins', {
      raw: 'identifier=leaver%40example.com',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
    });
    assert.equal(signIn.json.errors[0].code, 'form_identifier_not_found');
  });
});

test('projects and profiles survive a restart', async () => {
  const first = await startServer();
  const who = await sessionToken(first, 'keep@example.com');
  const headers = { Authorization: `Bearer ${who.jwt}` };
  await request(first, 'POST', '/api/projects', { headers, body: { id: 'project-keep0001', name: 'Kept' } });
  await first.stop();
  const second = await startServer({ dataDir: first.dataDir });
  try {
    const again = await sessionToken(second, 'keep@example.com');
    assert.equal(again.userId, who.userId);
    const list = await request(second, 'GET', '/api/projects', { headers: { Authorization: `Bearer ${again.jwt}` } });
    assert.deepEqual(list.json.projects.map((p) => [p.id, p.name, p.role]), [['project-keep0001', 'Kept', 'owner']]);
  } finally {
    await second.stop();
  }
});
