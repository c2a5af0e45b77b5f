// The "stress" part of the sync benchmark: small Node clients (the sync protocol over ws, as y-protocols speaks it)
// that misbehave or load a room the way the room server must withstand, each measured beside its goal. See
// sync-bench.mjs for how it is run.

import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import WebSocket from 'ws';
import * as Y from 'yjs';
import * as encoding from 'lib0/encoding';
import * as decoding from 'lib0/decoding';
import helpers from '../../server/test/helpers.js';

const { syncMessage } = helpers;
const MESSAGE_SYNC = 0;
const MESSAGE_AWARENESS = 1;
const MESSAGE_QUERY_AWARENESS = 3;
const STEP1 = 0;
const STEP2 = 1;
const UPDATE = 2;

const MiB = 1024 * 1024;
const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A time limit for something awaited beside it: it does not keep the benchmark running once that came.
export const deadline = (ms) => new Promise((resolve) => setTimeout(resolve, ms).unref());
export const mib = (bytes) => `${(bytes / MiB).toFixed(1)} MiB`;
export const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;

// Waits for `check` to hold; false once `timeoutMs` passed without it.
export async function until(check, timeoutMs, intervalMs = 5) {
  const start = now();
  while (!check()) {
    if (now() - start > timeoutMs) return false;
    await sleep(intervalMs);
  }
  return true;
}

// A Yjs update (version 1) in which `client`, from `clock` on, sets each [key, string] of `entries` in the root map
// `map`: the structs yjs writes for new keys (Any content, named by parent and key, no neighbours).
export function mapSetsUpdate(client, clock, map, entries) {
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, 1);
  encoding.writeVarUint(encoder, entries.length);
  encoding.writeVarUint(encoder, client);
  encoding.writeVarUint(encoder, clock);
  for (const [key, value] of entries) writeMapSet(encoder, map, key, value);
  encoding.writeVarUint(encoder, 0); // no removals
  return encoding.toUint8Array(encoder);
}

function writeMapSet(encoder, map, key, value) {
  encoding.writeUint8(encoder, 0x28); // Any content with a key
  encoding.writeVarUint(encoder, 1); // the parent named by its root name
  encoding.writeVarString(encoder, map);
  encoding.writeVarString(encoder, key);
  encoding.writeVarUint(encoder, 1);
  encoding.writeAny(encoder, value);
}

// One update in which each of `count` clients sets one key of its own.
export function manyClientsUpdate(count, firstClient) {
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, count);
  for (let i = 0; i < count; i++) {
    encoding.writeVarUint(encoder, 1);
    encoding.writeVarUint(encoder, firstClient + i);
    encoding.writeVarUint(encoder, 0);
    writeMapSet(encoder, 'many', `c${i}`, 'x');
  }
  encoding.writeVarUint(encoder, 0);
  return encoding.toUint8Array(encoder);
}

// About `bytes` characters of random text: file content as a room holds it.
export const randomText = (bytes) => crypto.randomBytes(Math.ceil((bytes * 3) / 4)).toString('base64').slice(0, bytes);

// A request to the server. A kept-alive connection the server is just closing fails the request, so one that could
// not be made is made once more (each of these requests may be repeated).
async function request(url, init) {
  try {
    return await fetch(url, init);
  } catch {
    return fetch(url, init);
  }
}

async function sessionToken(server, email) {
  const response = await request(`http://127.0.0.1:${server.port}/__test/session-token`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ email }),
  });
  if (!response.ok) throw new Error(`session token for ${email}: ${response.status}`);
  return (await response.json()).jwt;
}


export async function memberToken(server, room, name) {
  const token = await sessionToken(server, `${name}@example.com`);
  // Rooms admit the members of their project: the first client makes the project, the others join it.
  await helpers.becomeMember(`http://127.0.0.1:${server.port}`, room, token);
  return token;
}

const roomUrl = (server, room) => `ws://127.0.0.1:${server.port}/parties/sync-room/${room}`;

// A room connection. It counts what it receives and the largest message, hears the acknowledgements of what it sent
// (an update carrying the empty update) in order, and with a document applies every update it gets. It answers
// nothing by itself: a client that holds nothing the room lacks need not.
export class Client {
  static async open(server, room, name, { doc = null, onOpen = null } = {}) {
    const token = await memberToken(server, room, name);
    const client = new Client(new WebSocket(roomUrl(server, room), { headers: { Authorization: `Bearer ${token}` } }), doc);
    await new Promise((resolve, reject) => {
      client.ws.once('open', () => {
        onOpen?.(client);
        resolve();
      });
      client.ws.once('error', reject);
      client.ws.once('unexpected-response', (req, res) => reject(new Error(`${name}: upgrade refused with ${res.statusCode}`)));
    });
    return client;
  }

  constructor(ws, doc) {
    this.ws = ws;
    this.doc = doc;
    this.acks = [];
    this.bytes = 0;
    this.largest = 0;
    this.step1 = null; // the room's state vector, from the server's greeting
    this.step2s = 0;
    this.closed = false;
    ws.on('message', (data) => this.receive(data));
    ws.on('close', (code, reason) => {
      this.closed = true;
      this.closeCode = code;
      this.closeReason = reason.toString();
    });
    ws.on('error', () => {});
  }

  receive(data) {
    this.bytes += data.length;
    this.largest = Math.max(this.largest, data.length);
    const decoder = decoding.createDecoder(new Uint8Array(data.buffer, data.byteOffset, data.length));
    if (decoding.readVarUint(decoder) !== MESSAGE_SYNC) return;
    const subtype = decoding.readVarUint(decoder);
    const payload = decoding.readVarUint8Array(decoder);
    if (subtype === STEP1) {
      this.step1 = payload;
    } else if (subtype === UPDATE && payload.length === 2 && payload[0] === 0 && payload[1] === 0) {
      const ack = this.acks.shift();
      if (ack) ack.resolve(now());
    } else {
      if (this.doc) Y.applyUpdate(this.doc, payload);
      if (subtype === STEP2) this.step2s += 1;
    }
  }

  // Sends a sync message; its acknowledgement resolves `acked` with the time it came, `written` once it left for the
  // socket.
  send(subtype, payload) {
    let written;
    const sent = { written: new Promise((resolve) => (written = resolve)) };
    sent.acked = new Promise((resolve) => this.acks.push({ resolve }));
    this.ws.send(syncMessage(subtype, payload), () => written(now()));
    return sent;
  }

  // The time from sending `update` to its acknowledgement; Infinity when none came within `timeoutMs`.
  async acked(update, timeoutMs) {
    const start = now();
    const { acked } = this.send(UPDATE, update);
    const at = await Promise.race([acked, deadline(timeoutMs).then(() => Infinity)]);
    return at - start;
  }

  close() {
    this.ws.terminate();
  }
}

export const procStatus = (pid, field) => Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// A room holds a change of client 200 that depends on a change of client 100 the room never got; a peer J asks for
// the room (step 1) and another peer's edit reaches the server right after. J must get that edit.
async function joinerDuringPendingStructs(server, rounds) {
  const room = 'project-stress-pending';
  const docA = new Y.Doc();
  docA.clientID = 300;
  const a = await Client.open(server, room, 'stress-a');
  const doc100 = new Y.Doc();
  doc100.clientID = 100;
  doc100.getMap('m').set('k', 'from 100');
  const doc200 = new Y.Doc();
  doc200.clientID = 200;
  Y.applyUpdate(doc200, Y.encodeStateAsUpdate(doc100));
  doc200.getMap('m').set('k', 'from 200');
  await a.acked(Y.encodeStateAsUpdate(doc200, Y.encodeStateVector(doc100)), 30000);

  let misses = 0;
  for (let i = 0; i < rounds; i++) {
    const key = `a${i}`;
    const doc = new Y.Doc();
    const j = await Client.open(server, room, 'stress-j', {
      doc,
      onOpen: (client) => {
        client.send(STEP1, Y.encodeStateVector(doc));
        const before = Y.encodeStateVector(docA);
        docA.getMap('m').set(key, `edit ${i}`);
        a.send(UPDATE, Y.encodeStateAsUpdate(docA, before));
      },
    });
    if (!(await until(() => j.step2s > 0 && doc.getMap('m').get(key) === `edit ${i}`, 5000))) misses += 1;
    j.close();
  }
  a.close();
  console.log(`  a peer joins while the room waits for a missing change, another's edit right behind its step 1:`);
  console.log(`    edits the joiner never got: ${misses} of ${rounds}   (goal 0)`);
}

// Our library's catch-up of a document of several clients, each depending on the others' structs, sent into an empty
// room as our client sends it: pieces of the client's size, as many unsent at once as the client allows, the last one
// a step 2. A peer joins halfway through.
async function catchUpIntoEmptyRoom(server, work, driver, sizeMiB) {
  const room = 'project-stress-catch-up';
  const pieceBytes = 4 * MiB; // what our client makes its pieces of
  const maxUnsentBytes = 16 * MiB; // and how much it leaves unsent in its socket at most
  // Client 1 makes every file; the others (higher ids, which a plain order by client sends first) replace most of
  // them, and some of those are replaced again.
  const ids = [1, 1000, 2000, 3000];
  const docs = ids.map((id) => {
    const doc = new Y.Doc();
    doc.clientID = id;
    return doc;
  });
  const spread = () => {
    for (const from of docs)
      for (const to of docs) if (from !== to) Y.applyUpdate(to, Y.encodeStateAsUpdate(from, Y.encodeStateVector(to)));
  };
  for (let k = 0; k < sizeMiB; k++) docs[0].getMap('content').set(`f${k}`, randomText(1024));
  spread();
  for (let k = 0; k < sizeMiB; k++) docs[1 + (k % 3)].getMap('content').set(`f${k}`, k % 4 === 0 ? 'small' : randomText(MiB));
  spread();
  for (let k = 0; k < sizeMiB; k += 4) docs[1 + ((k + 1) % 3)].getMap('content').set(`f${k}`, randomText(MiB));
  spread();
  const source = path.join(work, 'catch-up.update');
  fs.writeFileSync(source, Y.encodeStateAsUpdate(docs[0]));
  const expected = Y.encodeStateVector(docs[0]);
  docs.forEach((doc) => doc.destroy());

  const uploader = await Client.open(server, room, 'stress-uploader');
  await until(() => uploader.step1 !== null, 30000);
  const vector = path.join(work, 'catch-up.sv');
  fs.writeFileSync(vector, uploader.step1);
  const prefix = path.join(work, 'catch-up-piece-');
  const count = Number(execFileSync(driver, ['pieces', prefix, vector, String(pieceBytes), source], { encoding: 'utf8' }));
  let joiner = null;
  const sent = [];
  const start = now();
  for (let i = 0; i < count; i++) {
    await until(() => uploader.ws.bufferedAmount <= maxUnsentBytes, 600000, 1);
    const piece = fs.readFileSync(`${prefix}${i}`);
    fs.rmSync(`${prefix}${i}`);
    sent.push(uploader.send(i === count - 1 ? STEP2 : UPDATE, piece));
    if (i === Math.floor(count / 2)) {
      joiner = await Client.open(server, room, 'stress-joiner');
      joiner.send(STEP1, new Uint8Array([0]));
    }
  }
  const written = await Promise.all(sent.map((s) => s.written));
  const acked = await Promise.all(sent.map((s) => Promise.race([s.acked, deadline(600000).then(() => Infinity)])));
  // The time the server took for each piece once it was done with the one before.
  const perPiece = acked.map((at, i) => at - Math.max(written[i], i > 0 ? acked[i - 1] : 0));
  const slowest = Math.max(...perPiece);
  const lastAck = acked.at(-1) - start;
  await until(() => joiner.step2s > 0, 120000);
  // The room's changes made meanwhile reach the joiner after its step 2: wait until nothing more comes.
  for (let bytes = -1; bytes !== joiner.bytes; ) {
    bytes = joiner.bytes;
    await sleep(500);
  }
  const response = await request(`http://127.0.0.1:${server.port}/__test/rooms/${room}/document`);
  const roomDoc = new Y.Doc();
  Y.applyUpdate(roomDoc, new Uint8Array(await response.arrayBuffer()));
  const complete = Buffer.from(Y.encodeStateVector(roomDoc)).equals(Buffer.from(expected)) && roomDoc.store.pendingStructs === null;
  roomDoc.destroy();
  console.log(`  our library's catch-up of ${sizeMiB} MiB (4 clients, each replacing the others' files) into an empty room, ${count} pieces:`);
  console.log(`    slowest acknowledgement ${seconds(slowest)} (goal < 1 s), all acknowledged after ${seconds(lastAck)}; room complete: ${complete ? 'yes' : 'NO'}`);
  console.log(`    largest message to a peer that joined halfway: ${mib(joiner.largest)}   (goal <= 64 MiB)`);
  uploader.close();
  joiner.close();
}

// A room whose document names as many clients as the server lets a room hold; one connection sends a few step 1
// messages asking for all of it, and another peer's edit right after must be acknowledged promptly. An update naming
// `refused` clients first, which the server must refuse with its reason.
async function stepOneWithManyClients(server, clients, refused) {
  const room = 'project-stress-clients';
  const beyond = await Client.open(server, room, 'stress-beyond');
  const refusedMs = await beyond.acked(manyClientsUpdate(refused, 20_000_000), 30000);
  await until(() => beyond.closed, 30000);
  console.log(`  an update naming ${refused} clients: ${Number.isFinite(refusedMs) ? 'ACKNOWLEDGED' : `refused, closed with ${beyond.closeCode} "${beyond.closeReason}"`}`);
  const asker = await Client.open(server, room, 'stress-asker');
  const other = await Client.open(server, room, 'stress-other');
  const loadMs = await asker.acked(manyClientsUpdate(clients, 10_000_000), 300000);
  const asks = 3;
  for (let i = 0; i < asks; i++) asker.send(STEP1, new Uint8Array([0]));
  const ackMs = await other.acked(mapSetsUpdate(4242, 0, 'content', [['edit', 'x']]), 120000);
  // Step 1s that come while one is being answered are answered together, by one step 2: the answers are over once
  // the asker has had one and nothing more comes.
  const answered = await until(() => asker.step2s > 0, 300000);
  for (let bytes = -1; bytes !== asker.bytes; ) {
    bytes = asker.bytes;
    await sleep(2000);
  }
  console.log(`  ${asks} step 1 messages in a room of ${clients} clients (stored in ${seconds(loadMs)}):`);
  console.log(`    another peer's acknowledgement ${Number.isFinite(ackMs) ? seconds(ackMs) : 'none within 120 s'}   (goal < 1 s)` +
    `; the asker got ${answered ? `${asker.step2s} step 2 for its ${asks} step 1 messages` : 'no answer within 300 s'}`);
  asker.close();
  other.close();
}

// A presence message of `states` client states of `bytes` each (clients from 777).
function presenceMessage(states, bytes) {
  const update = encoding.createEncoder();
  encoding.writeVarUint(update, states);
  for (let i = 0; i < states; i++) {
    encoding.writeVarUint(update, 777 + i);
    encoding.writeVarUint(update, 1);
    const state = JSON.stringify({ user: { name: 'big' }, blob: '' });
    encoding.writeVarString(update, JSON.stringify({ user: { name: 'big' }, blob: randomText(bytes - state.length) }));
  }
  const message = encoding.createEncoder();
  encoding.writeVarUint(message, MESSAGE_AWARENESS);
  encoding.writeVarUint8Array(message, encoding.toUint8Array(update));
  return encoding.toUint8Array(message);
}

// A connection sets a presence state of 1 MiB, which the server must refuse. Another sets the most presence the
// server takes from one connection, stops reading and asks for everyone's presence over and over.
async function awarenessQueries(server, queries) {
  const room = 'project-stress-awareness';
  const large = await Client.open(server, room, 'stress-awareness-large');
  large.ws.send(presenceMessage(1, MiB));
  await until(() => large.closed, 30000);
  console.log(`  a presence state of 1 MiB: ${large.closed ? `refused, closed with ${large.closeCode} "${large.closeReason}"` : 'TAKEN'}`);
  const states = 16;
  const stateBytes = 8 * 1024 - 64;
  const asker = await Client.open(server, room, 'stress-awareness');
  asker.ws.send(presenceMessage(states, stateBytes));
  await until(() => asker.bytes > states * stateBytes, 30000); // its own states came back: the server holds them
  asker.ws._socket.pause();
  const before = procStatus(server.pid, 'VmRSS');
  fs.writeFileSync(`/proc/${server.pid}/clear_refs`, '5');
  const query = new Uint8Array([MESSAGE_QUERY_AWARENESS]);
  for (let i = 0; i < queries; i++) asker.ws.send(query);
  // The server has taken the queries once its memory stops moving.
  const start = now();
  for (let rss = -1, still = 0; still < 4 && now() - start < 60000; ) {
    await sleep(500);
    const current = procStatus(server.pid, 'VmRSS');
    still = Math.abs(current - rss) < MiB ? still + 1 : 0;
    rss = current;
  }
  const growth = procStatus(server.pid, 'VmHWM') - before;
  console.log(`  ${queries} awareness queries from a connection with ${states} states of 8 KiB that stopped reading${asker.closed ? ' (it was CLOSED)' : ''}:`);
  console.log(`    server growth ${mib(growth)}   (goal < 100 MiB)`);
  asker.close();
}

// A room connection made by hand, so that it can read as little as it likes: a few bytes every `everyMs`.
async function trickleReader(server, room, name, everyMs) {
  const token = await memberToken(server, room, name);
  const socket = net.connect(server.port, '127.0.0.1');
  socket.pause();
  await new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('error', reject);
  });
  socket.write(
    `GET /parties/sync-room/${room} HTTP/1.1\r\nHost: 127.0.0.1:${server.port}\r\nUpgrade: websocket\r\n` +
      `Connection: Upgrade\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n` +
      `Sec-WebSocket-Version: 13\r\nAuthorization: Bearer ${token}\r\n\r\n`,
  );
  let head = '';
  while (!head.includes('\r\n\r\n')) {
    const chunk = socket.read(1);
    if (chunk) head += chunk.toString('latin1');
    else await new Promise((resolve) => socket.once('readable', resolve));
  }
  if (!head.startsWith('HTTP/1.1 101')) throw new Error(`${name}: ${head.split('\r\n')[0]}`);
  socket.on('error', () => {});
  const timer = setInterval(() => socket.read(8), everyMs);
  return { stop: () => (clearInterval(timer), socket.destroy()) };
}

// An honest member edits beside a member that reads a few bytes every 10 s.
async function trickle(server, edits) {
  const room = 'project-stress-trickle';
  const honest = await Client.open(server, room, 'stress-honest');
  const reader = await trickleReader(server, room, 'stress-trickle', 10000);
  const acks = [];
  for (let i = 0; i < edits; i++) {
    const ms = await honest.acked(mapSetsUpdate(5151, i, 'content', [[`t${i}`, randomText(MiB)]]), 40000);
    acks.push(ms);
    if (!Number.isFinite(ms)) break;
  }
  const slowest = Math.max(...acks);
  console.log(`  an honest member sends ${edits} edits of 1 MiB beside a member that reads a few bytes every 10 s:`);
  console.log(`    slowest acknowledgement ${Number.isFinite(slowest) ? seconds(slowest) : `none within 40 s (edit ${acks.length} of ${edits})`}   (goal < 2 s)`);
  reader.stop();
  honest.close();
}

// The server's peak memory while three peers join a room of `sizeMiB` MiB at once, on a server of its own: what the
// other measurements left in the server's memory is not counted.
async function threeJoiners(startServer, sizeMiB) {
  const server = await startServer('server-joiners');
  const idleBytes = procStatus(server.pid, 'VmRSS');
  const room = 'project-stress-joiners';
  const uploader = await Client.open(server, room, 'stress-owner');
  const perUpdate = 32;
  let roomBytes = 0;
  for (let k = 0; k < sizeMiB; k += perUpdate) {
    const entries = [];
    for (let n = k; n < Math.min(sizeMiB, k + perUpdate); n++) entries.push([`f${n}`, randomText(MiB)]);
    const update = mapSetsUpdate(6161, k, 'content', entries);
    roomBytes += update.length;
    if (!Number.isFinite(await uploader.acked(update, 600000))) throw new Error('the room was not stored');
  }
  uploader.close();
  const before = procStatus(server.pid, 'VmRSS');
  fs.writeFileSync(`/proc/${server.pid}/clear_refs`, '5');
  const start = now();
  const joiners = await Promise.all([1, 2, 3].map((n) => Client.open(server, room, `stress-joiner-${n}`)));
  for (const joiner of joiners) joiner.send(STEP1, new Uint8Array([0]));
  const done = await until(() => joiners.every((j) => j.step2s > 0), 1800000, 50);
  const joinMs = now() - start;
  const peak = procStatus(server.pid, 'VmHWM');
  const goal = 1.5 * roomBytes + idleBytes;
  console.log(`  three peers join a room of ${mib(roomBytes)} at once${done ? ` (all of it in ${seconds(joinMs)})` : ' (not all of it within 30 min)'}:`);
  console.log(`    server peak memory ${mib(peak)}, ${((peak - idleBytes) / roomBytes).toFixed(2)}x the room beyond an idle server's ${mib(idleBytes)}` +
    `   (goal < 1.5x, ${mib(goal)}); ${mib(before)} before they came`);
  for (const joiner of joiners) joiner.close();
  process.kill(server.pid, 'SIGTERM');
}

export async function stressPart(server, { work, driver, stressMiB, catchUpMiB, awarenessQueryCount, startServer }) {
  console.log('stress: misbehaving and heavy room clients');
  await joinerDuringPendingStructs(server, 10);
  if (!fs.existsSync(driver)) console.log(`  (no ycrdt_driver at ${driver}: the catch-up is left out; pass --ycrdt-driver)`);
  else await catchUpIntoEmptyRoom(server, work, driver, catchUpMiB);
  // As many clients as the server lets a room hold (maxRoomClients), the other peer's edit the last of them.
  await stepOneWithManyClients(server, 200000 - 1, 250000);
  await awarenessQueries(server, awarenessQueryCount);
  await trickle(server, 24);
  await threeJoiners(startServer, stressMiB);
}
