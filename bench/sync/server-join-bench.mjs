// Server benchmark of joins: the local server alone, with peers made here (y-protocols messages over ws).
//
//   node bench/sync/server-join-bench.mjs [--room-mib 512] [--waiting-mib 48]
//
// Prints, with the goals next to them:
//   - the server's peak memory (VmHWM) after one peer uploaded a room of --room-mib MiB (files of 1 MiB, one
//     update each), while peers join it one after the other (two), and while three join at once; each against
//     the room's size plus the memory of the idle server;
//   - the largest message any joiner received;
//   - a room that gets --waiting-mib MiB of changes before those they need (as a restore in the wrong order): a
//     joiner's time to its step 2 and its largest message meanwhile, then how long each missing update takes to be
//     acknowledged as it lets one waiting change through, and the largest message passed on.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(root, 'server/index.js'));
const Y = require('yjs');
const WebSocket = require('ws');
const decoding = require('lib0/decoding');
const { syncMessage, becomeMember } = require('./test/helpers');

const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
const roomMiB = Number(args['room-mib'] ?? 512);
const waitingMiB = Number(args['waiting-mib'] ?? 48);
const MiB = 1024 * 1024;
const mib = (bytes) => `${(bytes / MiB).toFixed(0)} MiB`;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velkari-join-bench-'));

async function startServer() {
  const child = spawn(process.execPath, [path.join(root, 'server/index.js'), '--port', '0', '--data', work, '--test-hooks'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const first = await new Promise((resolve) => lines.once('line', resolve));
  const origin = /(http:\/\/127\.0\.0\.1:\d+)/.exec(first)[1];
  return { child, origin, ws: origin.replace(/^http/, 'ws') };
}

// A session token lives a short while: each connection gets a new one. A kept-alive socket the server closed as it
// was taken up again fails the request: it is asked again.
async function token(server, tries = 3) {
  try {
    const response = await fetch(`${server.origin}/__test/session-token`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: 'bench@example.com' }),
    });
    return (await response.json()).jwt;
  } catch (err) {
    if (tries <= 1) throw err;
    return token(server, tries - 1);
  }
}

const status = (server, field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${server.child.pid}/status`, 'utf8'))[1]) * 1024;
const resetPeak = (server) => fs.writeFileSync(`/proc/${server.child.pid}/clear_refs`, '5');

// A connection to `room` that counts acknowledgements and, once asked to join, reads the answer to its step 1
// without keeping it: what the server holds for it is measured, not what a peer does with it.
async function connect(server, room) {
  const jwt = await token(server);
  // Rooms admit only the members of their project.
  await becomeMember(server.origin, room, jwt);
  const ws = new WebSocket(`${server.ws}/parties/sync-room/${room}`, {
    headers: { Authorization: `Bearer ${jwt}` },
    maxPayload: 64 * MiB,
  });
  const peer = { ws, acks: 0, largest: 0, synced: false, closed: null };
  ws.on('message', (data) => {
    const bytes = new Uint8Array(data);
    peer.largest = Math.max(peer.largest, bytes.length);
    if (bytes.length === 5 && bytes[1] === 2 && bytes[3] === 0 && bytes[4] === 0) peer.acks += 1;
    const decoder = decoding.createDecoder(bytes);
    if (decoding.readVarUint(decoder) === 0 && decoding.readVarUint(decoder) === 1) peer.synced = true;
  });
  ws.on('close', (code) => {
    peer.closed = code;
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  peer.join = () => ws.send(syncMessage(0, new Uint8Array([0])));
  peer.send = (update) => ws.send(syncMessage(2, update));
  return peer;
}

async function until(check, what, timeoutMs = 600000) {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`timed out: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Sends the updates one after another, each once the previous one is acknowledged (or the connection closed).
async function upload(peer, updates) {
  for (const [i, update] of updates.entries()) {
    peer.send(update);
    await until(() => peer.acks > i || peer.closed !== null, 'an acknowledgement');
    if (peer.closed !== null) return i;
  }
  return updates.length;
}

// Files of 1 MiB of random bytes, one update each, from client `clientID`, starting from `base`, in the map `folder`
// of the room's content (made by the base) or in the content itself.
function fileUpdates(clientID, count, prefix, base = null, folder = null) {
  const doc = new Y.Doc();
  doc.clientID = clientID;
  if (base) Y.applyUpdate(doc, base);
  const updates = [];
  const map = folder ? doc.getMap('content').get(folder) : doc.getMap('content');
  for (let i = 0; i < count; i++) {
    const before = Y.encodeStateVector(doc);
    map.set(`${prefix}/f${i}.bin`, new Uint8Array(crypto.randomBytes(MiB)));
    updates.push(Y.encodeStateAsUpdate(doc, before));
  }
  return { doc, updates };
}

async function joins(server, idle) {
  const room = 'bench-join';
  console.log(`room of ${roomMiB} MiB`);
  const uploader = await connect(server, room);
  const { updates } = fileUpdates(1, roomMiB, 'a');
  resetPeak(server);
  await upload(uploader, updates);
  updates.length = 0;
  const roomBytes = roomMiB * MiB;
  const line = (what) => {
    const peak = status(server, 'VmHWM');
    console.log(`  ${what}: server peak ${mib(peak)}, ${((peak - idle) / roomBytes).toFixed(2)}x the room over the idle server's ${mib(idle)}   (goal < 1.5x)`);
  };
  line('upload');
  let largest = 0;
  for (const n of [1, 2]) {
    resetPeak(server);
    const peer = await connect(server, room);
    const started = Date.now();
    peer.join();
    await until(() => peer.synced || peer.closed !== null, 'a joiner synced');
    largest = Math.max(largest, peer.largest);
    line(`joiner ${n} (${((Date.now() - started) / 1000).toFixed(1)} s${peer.closed !== null ? `, closed ${peer.closed}` : ''})`);
    peer.ws.close();
  }
  resetPeak(server);
  const three = await Promise.all([1, 2, 3].map(() => connect(server, room)));
  for (const peer of three) peer.join();
  await until(() => three.every((peer) => peer.synced || peer.closed !== null), 'three joiners synced');
  line('three joiners at once');
  for (const peer of three) {
    largest = Math.max(largest, peer.largest);
    peer.ws.close();
  }
  console.log(`  largest message to a joiner: ${mib(largest)}   (goal <= 64 MiB)`);
  uploader.ws.close();
}

async function waiting(server) {
  const room = 'bench-waiting';
  console.log(`room holding ${waitingMiB} MiB that waits for changes it lacks`);
  // As a restore in the wrong order: client 1 makes folders with a file each, client 2 adds a file to each folder,
  // and client 2's updates come first; each of client 1's then lets one of them through.
  const low = new Y.Doc();
  low.clientID = 1;
  const lowUpdates = [];
  for (let i = 0; i < waitingMiB; i++) {
    const before = Y.encodeStateVector(low);
    const folder = new Y.Map();
    low.getMap('content').set(`d${i}`, folder);
    folder.set('a.bin', new Uint8Array(crypto.randomBytes(MiB)));
    lowUpdates.push(Y.encodeStateAsUpdate(low, before));
  }
  const high = new Y.Doc();
  high.clientID = 2;
  Y.applyUpdate(high, Y.encodeStateAsUpdate(low));
  const highUpdates = [];
  for (let i = 0; i < waitingMiB; i++) {
    const before = Y.encodeStateVector(high);
    high.getMap('content').get(`d${i}`).set('b.bin', new Uint8Array(crypto.randomBytes(MiB)));
    highUpdates.push(Y.encodeStateAsUpdate(high, before));
  }
  const restorer = await connect(server, room);
  let started = Date.now();
  const sent = await upload(restorer, highUpdates);
  console.log(`  ${sent} of ${highUpdates.length} updates that wait taken in ${((Date.now() - started) / 1000).toFixed(1)} s${restorer.closed !== null ? ` (closed ${restorer.closed})` : ''}`);
  const peer = await connect(server, room);
  started = Date.now();
  peer.join();
  await until(() => peer.synced || peer.closed !== null, 'the joiner synced');
  console.log(`  joiner meanwhile: step 2 after ${((Date.now() - started) / 1000).toFixed(1)} s, largest message ${mib(peer.largest)}   (goal <= 64 MiB)`);
  const fixer = await connect(server, room);
  const times = [];
  for (const update of lowUpdates) {
    started = Date.now();
    await upload(fixer, [update]);
    fixer.acks = 0;
    times.push(Date.now() - started);
  }
  times.sort((x, y) => x - y);
  console.log(`  each of the missing updates acknowledged in ${times[times.length >> 1]} ms (median), ${times.at(-1)} ms at most`);
  console.log(`  largest message passed on meanwhile: ${mib(peer.largest)}   (goal <= 64 MiB)`);
  for (const p of [restorer, peer, fixer]) p.ws.close();
}

const server = await startServer();
try {
  await new Promise((resolve) => setTimeout(resolve, 500));
  const idle = status(server, 'VmRSS');
  await joins(server, idle);
  await waiting(server);
} finally {
  server.child.kill('SIGTERM');
  await new Promise((resolve) => server.child.once('exit', resolve));
  fs.rmSync(work, { recursive: true, force: true });
}
