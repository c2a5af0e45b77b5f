'use strict';

const path = require('node:path');
const { JsonFile } = require('./json-file');
const { HttpError, readBody, sendJson, sendEmpty, isValidRoomId, decodeSegment } = require('./http-util');

const MAX_BODY_BYTES = 64 * 1024;
const MAX_TEXT_LENGTH = 256;

const fail = (status, error, message) => new HttpError(status, error, message);

function requiredText(body, key) {
  const value = body[key];
  if (typeof value !== 'string' || value.trim() === '') throw fail(400, 'invalid_request', `"${key}" must be a non-empty string`);
  if (value.length > MAX_TEXT_LENGTH) throw fail(400, 'invalid_request', `"${key}" is longer than ${MAX_TEXT_LENGTH} characters`);
  return value;
}

function optionalText(body, key) {
  const value = body[key];
  if (value === undefined || value === null) return null;
  if (typeof value !== 'string') throw fail(400, 'invalid_request', `"${key}" must be a string`);
  if (value.length > MAX_TEXT_LENGTH) throw fail(400, 'invalid_request', `"${key}" is longer than ${MAX_TEXT_LENGTH} characters`);
  return value;
}

async function readJsonObject(req) {
  const raw = await readBody(req, MAX_BODY_BYTES);
  let value;
  try {
    value = JSON.parse(raw.toString('utf8'));
  } catch {
    throw fail(400, 'invalid_json', 'The request body is not valid JSON');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    throw fail(400, 'invalid_request', 'The request body must be a JSON object');
  }
  return value;
}

// The sync server's REST API: user profiles, projects with one owner and any number of members.
class Api {
  constructor(dataDir, auth) {
    this.auth = auth;
    this.store = new JsonFile(path.join(dataDir, 'api.json'), { profiles: [], projects: [] });
    // Maps in memory: ids come from clients and must never be used as plain object keys.
    this.profiles = new Map(this.store.data.profiles.map((p) => [p.id, p]));
    this.projects = new Map(this.store.data.projects.map((p) => [p.id, p]));
    // Told (project id, user id, or null for everyone) when someone's membership ends, so that the rooms drop them.
    this.onMembershipEnded = () => {};
  }

  // Whether `userId` may enter the room of project `id`: undefined when so, else why not. A project the server
  // does not know yet is told apart from one the user is not a member of: its creator's request may still be on
  // its way, and the creator's room keeps trying.
  admission(userId, id) {
    const project = this.projects.get(id);
    if (!project) return { status: 404, error: 'project_not_found', message: 'Project not found' };
    if (!project.members.some((m) => m.userId === userId)) {
      return { status: 403, error: 'not_a_member', message: 'You are not a member of this project' };
    }
    return undefined;
  }

  save() {
    this.store.data = { profiles: [...this.profiles.values()], projects: [...this.projects.values()] };
    this.store.save();
  }

  projectJson(project, userId) {
    return {
      id: project.id,
      name: project.name,
      created_by: project.ownerId,
      role: project.ownerId === userId ? 'owner' : 'member',
      created_at: project.createdAt,
      updated_at: project.updatedAt,
    };
  }

  // Handles /api/...; returns false for any other path.
  async handle(req, res, url) {
    if (url.pathname !== '/api' && !url.pathname.startsWith('/api/')) return false;
    try {
      const segments = url.pathname.split('/').slice(2).map(decodeSegment);
      if (segments.some((s) => s === undefined || s === '')) throw fail(404, 'not_found', 'No such endpoint');
      const route = this.match(req.method, segments);
      const match = /^Bearer\s+(\S+)\s*$/i.exec(req.headers.authorization || '');
      const userId = match ? this.auth.verifySessionToken(match[1].trim()) : null;
      if (!userId) throw fail(401, 'unauthorized', 'A valid session token is required');
      const body = req.method === 'POST' ? await readJsonObject(req) : {};
      const result = route(userId, body);
      if (result === undefined) sendEmpty(res, 204);
      else sendJson(res, result.status || 200, result.body);
    } catch (err) {
      if (!(err instanceof HttpError)) {
        console.error(`[api] internal error: ${err && err.stack}`);
        err = fail(500, 'internal_error', 'Something went wrong');
      }
      const headers = err.allow ? { Allow: err.allow } : {};
      sendJson(res, err.status, { error: err.error, message: err.message }, headers);
    }
    return true;
  }

  match(method, s) {
    const routes = [];
    const add = (m, pattern, fn) => routes.push({ m, pattern, fn });
    add('POST', ['users', 'me'], (u, body) => this.updateProfile(u, body));
    add('DELETE', ['users', 'me'], (u) => this.deleteAccount(u));
    add('GET', ['projects'], (u) => this.listProjects(u));
    add('POST', ['projects'], (u, body) => this.createProject(u, body));
    add('POST', ['projects', '*', 'join'], (u) => this.joinProject(u, s[1]));
    add('DELETE', ['projects', '*', 'members', 'me'], (u) => this.leaveProject(u, s[1]));
    add('DELETE', ['projects', '*', 'members', '*'], (u) => this.removeMember(u, s[1], s[3]));
    add('DELETE', ['projects', '*'], (u) => this.deleteProject(u, s[1]));

    const fits = (pattern) => pattern.length === s.length && pattern.every((p, i) => p === '*' || p === s[i]);
    const candidates = routes.filter((r) => fits(r.pattern));
    const route = candidates.find((r) => r.m === method);
    if (route) return route.fn;
    if (candidates.length > 0) {
      const err = fail(405, 'method_not_allowed', `${method} is not allowed here`);
      err.allow = [...new Set(candidates.map((r) => r.m))].join(', ');
      throw err;
    }
    throw fail(404, 'not_found', 'No such endpoint');
  }

  updateProfile(userId, body) {
    const username = requiredText(body, 'username');
    const displayName = optionalText(body, 'displayName');
    const now = new Date().toISOString();
    const existing = this.profiles.get(userId);
    const profile = {
      id: userId,
      username,
      displayName,
      createdAt: existing ? existing.createdAt : now,
      updatedAt: now,
    };
    this.profiles.set(userId, profile);
    this.save();
    return {
      body: {
        user: {
          id: profile.id,
          username: profile.username,
          display_name: profile.displayName,
          created_at: profile.createdAt,
          updated_at: profile.updatedAt,
        },
      },
    };
  }

  deleteAccount(userId) {
    const ended = [];
    for (const project of [...this.projects.values()]) {
      if (project.ownerId === userId) {
        this.projects.delete(project.id);
        ended.push([project.id, null]);
      } else if (project.members.some((m) => m.userId === userId)) {
        project.members = project.members.filter((m) => m.userId !== userId);
        ended.push([project.id, userId]);
      }
    }
    this.profiles.delete(userId);
    this.save();
    for (const [projectId, memberId] of ended) this.onMembershipEnded(projectId, memberId);
    this.auth.deleteUser(userId);
    console.error(`[api] deleted account ${userId}`);
    return undefined;
  }

  listProjects(userId) {
    const mine = [...this.projects.values()].filter((p) => p.members.some((m) => m.userId === userId));
    mine.sort((a, b) => (a.createdAt < b.createdAt ? -1 : a.createdAt > b.createdAt ? 1 : a.id < b.id ? -1 : 1));
    return { body: { projects: mine.map((p) => this.projectJson(p, userId)) } };
  }

  createProject(userId, body) {
    const id = requiredText(body, 'id');
    if (!isValidRoomId(id)) {
      throw fail(400, 'invalid_request', '"id" must be 1 to 128 letters, digits or the characters . _ ~ -');
    }
    const name = requiredText(body, 'name');
    const existing = this.projects.get(id);
    if (existing) {
      if (existing.ownerId === userId) return { body: { project: this.projectJson(existing, userId) } };
      throw fail(409, 'project_exists', 'A project with this id already exists');
    }
    const now = new Date().toISOString();
    const project = { id, name, ownerId: userId, createdAt: now, updatedAt: now, members: [{ userId, role: 'owner', joinedAt: now }] };
    this.projects.set(id, project);
    this.save();
    return { status: 201, body: { project: this.projectJson(project, userId) } };
  }

  existingProject(id) {
    const project = this.projects.get(id);
    if (!project) throw fail(404, 'project_not_found', 'Project not found');
    return project;
  }

  joinProject(userId, id) {
    const project = this.existingProject(id);
    if (!project.members.some((m) => m.userId === userId)) {
      project.members.push({ userId, role: 'member', joinedAt: new Date().toISOString() });
      this.save();
    }
    return { body: { project: this.projectJson(project, userId) } };
  }

  leaveProject(userId, id) {
    const project = this.existingProject(id);
    if (!project.members.some((m) => m.userId === userId)) throw fail(404, 'not_a_member', 'You are not a member of this project');
    if (project.ownerId === userId) throw fail(409, 'owner_cannot_leave', 'The owner cannot leave a project; delete it instead');
    project.members = project.members.filter((m) => m.userId !== userId);
    this.save();
    this.onMembershipEnded(id, userId);
    return undefined;
  }

  removeMember(userId, id, memberId) {
    const project = this.existingProject(id);
    if (project.ownerId !== userId) throw fail(403, 'forbidden', 'Only the project owner can remove members');
    if (!project.members.some((m) => m.userId === memberId)) throw fail(404, 'member_not_found', 'No such member');
    if (memberId === project.ownerId) throw fail(409, 'owner_cannot_leave', 'The owner cannot be removed; delete the project instead');
    project.members = project.members.filter((m) => m.userId !== memberId);
    this.save();
    this.onMembershipEnded(id, memberId);
    return undefined;
  }

  deleteProject(userId, id) {
    const project = this.existingProject(id);
    if (project.ownerId !== userId) throw fail(403, 'forbidden', 'Only the project owner can delete the project');
    this.projects.delete(id);
    this.save();
    this.onMembershipEnded(id, null);
    return undefined;
  }
}

module.exports = { Api };
