'use strict';

const encoding = require('lib0/encoding');

// Starts the real server program on a free port with its own data folder, the way developers and the C++ tests do.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const WebSocket = require('ws');
const Y = require('yjs');

const SERVER = path.join(__dirname, '..', 'index.js');

const createdDirs = [];
process.on('exit', () => {
  for (const dir of createdDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function tempDataDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'velkari-server-test-'));
  createdDirs.push(dir);
  return dir;
}

async function startServer({ dataDir = tempDataDir(), args = ['--test-hooks'] } = {}) {
  const child = spawn(process.execPath, [SERVER, '--port', '0', '--data', dataDir, ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const lines = [];
  const rl = readline.createInterface({ input: child.stdout });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${stderr}`)), 15000);
    child.once('exit', (code) => reject(new Error(`server exited with ${code}: ${stderr}`)));
    rl.on('line', (line) => {
      lines.push(line);
      if (lines.length === 3) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  const origin = /^Velkari local server: (http:\/\/127\.0\.0\.1:\d+)$/.exec(lines[0])[1];
  const server = {
    child,
    dataDir,
    lines,
    origin,
    wsOrigin: origin.replace(/^http/, 'ws'),
    port: Number(new URL(origin).port),
    stderr: () => stderr,
    exited: new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))),
    async stop(signal = 'SIGTERM') {
      if (child.exitCode === null && child.signalCode === null) child.kill(signal);
      return server.exited;
    },
  };
  return server;
}

async function request(server, method, pathname, { body, headers = {}, raw } = {}) {
  const init = { method, headers: { ...headers } };
  if (raw !== undefined) init.body = raw;
  else if (body !== undefined) {
    init.body = JSON.stringify(body);
    init.headers['Content-Type'] = 'application/json';
  }
  // A kept-alive socket the server closes (after its idle time) just as it is taken up again fails the request
  // before the server read any of it: it is sent again, on a new socket.
  let res;
  for (let attempt = 1; ; attempt++) {
    try {
      res = await fetch(server.origin + pathname, init);
      break;
    } catch (err) {
      const code = err.cause && err.cause.code;
      if (attempt === 3 || !['UND_ERR_SOCKET', 'EPIPE', 'ECONNRESET'].includes(code)) throw err;
    }
  }
  const bytes = new Uint8Array(await res.arrayBuffer());
  const text = Buffer.from(bytes).toString('utf8');
  let json;
  try {
    json = text ? JSON.parse(text) : undefined;
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json, bytes };
}

async function sessionToken(server, email) {
  const res = await request(server, 'POST', '/__test/session-token', { body: { email } });
  if (res.status !== 200) throw new Error(`session-token: ${res.status} ${res.text}`);
  return res.json;
}

// Makes the bearer of `token` a member of the project of room `roomId`: its owner when the server has no such
// project yet, else through a join. Rooms admit only members. `origin` is the server's http:// or ws:// origin.
async function becomeMember(origin, roomId, token) {
  const base = origin.replace(/^ws/, 'http');
  const post = (pathname, body) =>
    fetch(base + pathname, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  const created = await post('/api/projects', { id: roomId, name: roomId });
  if (created.status === 200 || created.status === 201) return;
  const joined = created.status === 409 ? await post(`/api/projects/${encodeURIComponent(roomId)}/join`, {}) : created;
  if (joined.status !== 200) throw new Error(`could not join ${roomId}: ${joined.status} ${await joined.text()}`);
}

// The token of an "Authorization: Bearer" header, if any.
function bearerOf(headers) {
  const match = /^Bearer\s+(\S+)$/.exec((headers && (headers.Authorization || headers.authorization)) || '');
  return match ? match[1] : undefined;
}

// The room of a /parties/sync-room/<room> URL, if it is one.
function roomOf(url) {
  try {
    const { pathname } = new URL(url);
    const prefix = '/parties/sync-room/';
    return pathname.startsWith(prefix) ? decodeURIComponent(pathname.slice(prefix.length)) : undefined;
  } catch {
    return undefined;
  }
}

// Makes the header's bearer a member of the URL's room, as every client of a room must be; a token or room the
// server refuses is left for the upgrade to refuse.
async function joinForSocket(url, headers) {
  const token = bearerOf(headers);
  const room = roomOf(url);
  if (!token || !room) return;
  await becomeMember(new URL(url).origin, room, token).catch(() => {});
}

// Resolves with the HTTP status of a refused upgrade, or with the open socket. The bearer is made a member of the
// room's project first, unless `member` is false.
// `onMessage` is attached before the opening, since the server speaks first.
async function openSocket(url, headers = {}, onMessage, { member = true } = {}) {
  if (member) await joinForSocket(url, headers);
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers });
    ws.binaryType = 'arraybuffer';
    if (onMessage) ws.on('message', onMessage);
    ws.once('open', () => resolve({ ws }));
    ws.once('unexpected-response', (req, res) => {
      resolve({ status: res.statusCode });
      req.destroy();
    });
    ws.once('error', reject);
  });
}

// Polls `check` until it returns a truthy value; fails after `timeoutMs`.
async function waitFor(check, { timeoutMs = 10000, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A sync message of `subtype` carrying `payload`, as one buffer.
function syncMessage(subtype, payload) {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 0);
  encoding.writeVarUint(e, subtype);
  encoding.writeVarUint8Array(e, payload);
  return encoding.toUint8Array(e);
}

// Client 2's `count` updates, each made by `write(doc, i)`, on top of client 1's update made by `base(doc)` (`needed`):
// a room given only the former holds them aside until the latter arrives. `writer` is client 2's document.
function dependentWrites(count, base, write) {
  const low = new Y.Doc();
  low.clientID = 1;
  base(low);
  const needed = Y.encodeStateAsUpdate(low);
  const writer = new Y.Doc();
  writer.clientID = 2;
  Y.applyUpdate(writer, needed);
  const waiting = [];
  writer.on('update', (update) => waiting.push(update));
  for (let i = 0; i < count; i++) write(writer, i);
  return { needed, waiting, writer };
}

// The same, each setting `f<i><suffix>` to `valueOf(i)` in a folder (a nested map) client 1 made.
function folderWrites(count, valueOf, suffix = '') {
  return dependentWrites(
    count,
    (doc) => doc.getMap('content').set('folder', new Y.Map()),
    (doc, i) => doc.getMap('content').get('folder').set(`f${i}${suffix}`, valueOf(i)),
  );
}

// A document `clients` clients edited in turn for `rounds` rounds, each inserting text of up to `textBytes` into the
// same text and setting one of `keys` keys of one map to up to `valueBytes`, so that each client's changes depend on
// the others' in both directions; and each client's part of it alone, the highest client first: a catch-up in an
// order a room cannot apply. `random(n)` draws a whole number below n.
function interleavedHistory(clients, rounds, { random, textBytes = 20, keys = 10, valueBytes = 50 }) {
  const full = new Y.Doc();
  const docs = Array.from({ length: clients }, (_, i) => {
    const doc = new Y.Doc();
    doc.clientID = 1000 + i;
    return doc;
  });
  for (let r = 0; r < rounds; r++) {
    for (const doc of docs) {
      Y.applyUpdate(doc, Y.encodeStateAsUpdate(full, Y.encodeStateVector(doc)));
      const text = doc.getText('notes');
      text.insert(random(text.length + 1), 'w'.repeat(1 + random(textBytes)));
      doc.getMap('content').set(`k${random(keys)}`, 'v'.repeat(random(valueBytes)));
      Y.applyUpdate(full, Y.encodeStateAsUpdate(doc, Y.encodeStateVector(full)));
    }
  }
  const state = Y.decodeStateVector(Y.encodeStateVector(full));
  const parts = docs.reverse().map((doc) => {
    // What the others have of everyone but this client: the difference is this client's structs alone.
    const others = new Map([...state].filter(([client]) => client !== doc.clientID));
    return Y.encodeStateAsUpdate(full, Y.encodeStateVector(others));
  });
  return { full, parts };
}

// An update without structs whose deletions name `count` clients from `first` on, each its first struct.
function deletionsOfClients(first, count) {
  const e = encoding.createEncoder();
  encoding.writeVarUint(e, 0);
  encoding.writeVarUint(e, count);
  for (let i = 0; i < count; i++) {
    encoding.writeVarUint(e, first + i);
    encoding.writeVarUint(e, 1);
    encoding.writeVarUint(e, 0);
    encoding.writeVarUint(e, 1);
  }
  return encoding.toUint8Array(e);
}

module.exports = {
  interleavedHistory,
  deletionsOfClients,
  startServer,
  request,
  sessionToken,
  openSocket,
  becomeMember,
  joinForSocket,
  waitFor,
  tempDataDir,
  syncMessage,
  dependentWrites,
  folderWrites,
};
