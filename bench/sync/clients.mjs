// The "clients" part of the sync benchmark: a room as years of use leave it, with one writing client and one log
// record per session, and members that cost the room in ways a young room does not show. Each figure is printed
// beside its goal. See sync-bench.mjs for how it is run.

import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import * as Y from 'yjs';
import { Client, mapSetsUpdate, memberToken, mib, procStatus, seconds, until } from './stress.mjs';

const require = createRequire(import.meta.url);
const { recordHeader } = require('../../server/src/room-log.js');
const { syncMessage, interleavedHistory, deletionsOfClients } = require('../../server/test/helpers.js');

const STEP1 = 0;
const now = () => performance.now();
// A step 1 of nothing: the whole room, please. It is not acknowledged (Client.send expects an acknowledgement).
const ask = (client) => client.ws.send(syncMessage(STEP1, new Uint8Array([0])));
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor((values.length - 1) / 2)];

// A client id as Yjs draws one: a random 32-bit number, none used twice.
function clientIds(count) {
  const ids = new Set();
  while (ids.size < count) ids.add(crypto.randomInt(1, 2 ** 32));
  return [...ids];
}

// Writes the log of a room that `sessions` sessions wrote to, each with a client of its own and one change (a key of
// its own), one record each, as the room logs them when they come one by one.
function writeSessionLog(dataDir, room, sessions) {
  const clients = clientIds(sessions);
  const fd = fs.openSync(path.join(dataDir, 'rooms', `${room}.1.ylog`), 'w', 0o600);
  let buffers = [];
  const flush = () => {
    fs.writeSync(fd, Buffer.concat(buffers));
    buffers = [];
  };
  clients.forEach((client, i) => {
    const update = mapSetsUpdate(client, 0, 'meta', [[`session-${i}`, 'x']]);
    buffers.push(recordHeader(update), update);
    if (buffers.length >= 20000) flush();
  });
  flush();
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  return clients;
}

// A room of `sessions` sessions' records on a server of its own, opened by a first joiner after the server started:
// the opening (the first joiner's step 2), another joiner's step 2, small edits' acknowledgements (of a client the
// room has, as a peer that keeps its client id writes) and the server's peak memory.
async function roomOfSessions(startServer, work, sessions, goals) {
  const dataName = `server-sessions-${sessions}`;
  const server = await startServer(dataName);
  const room = `project-sessions-${sessions}`;
  await memberToken(server, room, 'sessions-owner');
  const [writer] = writeSessionLog(path.join(work, dataName), room, sessions);
  const idle = procStatus(server.pid, 'VmRSS');

  const step2 = async (name) => {
    const start = now();
    const joiner = await Client.open(server, room, name);
    ask(joiner);
    const done = await until(() => joiner.step2s > 0, 600000, 20);
    return { joiner, ms: done ? now() - start : Infinity };
  };
  const opened = await step2('sessions-first');
  const joined = await step2('sessions-second');
  const acks = [];
  for (let clock = 1; clock <= 7; clock++) acks.push(await opened.joiner.acked(mapSetsUpdate(writer, clock, 'meta', [['edit', clock]]), 60000));
  const peak = procStatus(server.pid, 'VmHWM');
  const [openGoal, joinGoal, ackGoal, memoryGoal] = goals;
  const time = (ms) => (Number.isFinite(ms) ? seconds(ms) : 'none within the time');
  console.log(`  a room of ${sessions} sessions' records (a client each):`);
  console.log(`    opened by the first joiner after a restart (its step 2): ${time(opened.ms)}${openGoal ? `   (goal < ${openGoal} s)` : ''}`);
  console.log(`    another joiner's step 2: ${time(joined.ms)}   (goal < ${joinGoal} s at 200,000 clients)`);
  console.log(`    a small edit's acknowledgement: median ${time(median(acks))}, slowest ${time(Math.max(...acks))}   (goal < ${ackGoal} ms at 200,000 clients)`);
  console.log(`    server peak memory ${mib(peak)} (${mib(idle)} idle)   (goal < ${memoryGoal} MiB at 200,000 clients)`);
  opened.joiner.close();
  joined.joiner.close();
  process.kill(server.pid, 'SIGTERM');
}

// A member sends deletions naming a million clients the room never saw; another member edits and a peer joins right
// after it.
async function deletionsOfUnknownClients(startServer, count) {
  const server = await startServer('server-deletions');
  const room = 'project-clients-deletions';
  const owner = await Client.open(server, room, 'deletions-owner');
  await owner.acked(mapSetsUpdate(4711, 0, 'content', [['a.txt', 'x'.repeat(100000)]]), 30000);
  const attacker = await Client.open(server, room, 'deletions-attacker');
  const before = procStatus(server.pid, 'VmRSS');
  fs.writeFileSync(`/proc/${server.pid}/clear_refs`, '5');
  const update = deletionsOfClients(50_000_000, count);
  const attackAck = attacker.acked(update, 60000);
  const ackMs = await owner.acked(mapSetsUpdate(4711, 1, 'content', [['b.txt', 'y']]), 60000);
  const joinStart = now();
  const joiner = await Client.open(server, room, 'deletions-joiner');
  ask(joiner);
  const joined = await until(() => joiner.step2s > 0, 60000, 10);
  const joinMs = now() - joinStart;
  const attackMs = await attackAck;
  await until(() => attacker.closed, 5000);
  const growth = procStatus(server.pid, 'VmHWM') - before;
  const outcome = Number.isFinite(attackMs) ? `ACKNOWLEDGED in ${seconds(attackMs)}` : `refused, closed with ${attacker.closeCode} "${attacker.closeReason}"`;
  console.log(`  an update of ${mib(update.length)} whose deletions name ${count} clients the room never saw: ${outcome}`);
  console.log(`    another member's acknowledgement right after: ${seconds(ackMs)}   (goal < 1 s)`);
  console.log(`    a joiner's step 2 right after: ${joined ? seconds(joinMs) : 'none within 60 s'}   (goal < 5 s)`);
  console.log(`    server growth ${mib(growth)}   (goal < 150 MiB)`);
  for (const client of [owner, attacker, joiner]) client.close();
  process.kill(server.pid, 'SIGTERM');
}

// A member sends `count` tiny updates at once; another member's edit comes right behind them.
async function burst(server, count) {
  const room = 'project-clients-burst';
  const sender = await Client.open(server, room, 'burst-sender');
  const other = await Client.open(server, room, 'burst-other');
  const start = now();
  const sent = [];
  for (let i = 0; i < count; i++) sent.push(sender.send(2, mapSetsUpdate(9090, i, 'meta', [[`k${i}`, i]])));
  const otherMs = await other.acked(mapSetsUpdate(9191, 0, 'meta', [['other', 1]]), 60000);
  const lastAt = await sent.at(-1).acked;
  console.log(`  a burst of ${count} tiny updates from one member, another member's edit right behind it:`);
  console.log(`    the other member's acknowledgement ${seconds(otherMs)}   (goal < 1 s); the burst's last after ${seconds(lastAt - start)}`);
  sender.close();
  other.close();
}

// A foreign client sends its catch-up one client at a time, the highest first, each depending on the ones after it;
// a Yjs member of the room applies what the room passes on.
async function catchUpOutOfOrder(server, clients, rounds) {
  const room = 'project-clients-order';
  const { full, parts } = interleavedHistory(clients, rounds, { random: crypto.randomInt, textBytes: 200, keys: 50, valueBytes: 2000 });
  const member = await Client.open(server, room, 'order-member', { doc: new Y.Doc() });
  ask(member);
  await until(() => member.step2s > 0, 30000);
  let updates = 0;
  let held = 0;
  let applyMs = 0;
  const receive = member.receive.bind(member);
  member.receive = (data) => {
    const start = now();
    receive(data);
    applyMs += now() - start;
    if (data[0] === 0 && data[1] === 2 && data.length > 5) {
      updates += 1;
      if (member.doc.store.pendingStructs) held += 1;
    }
  };
  const restorer = await Client.open(server, room, 'order-restorer');
  const start = now();
  const acks = parts.map((part) => restorer.send(2, part).acked);
  const lastAck = Math.max(...(await Promise.all(acks))) - start;
  const complete = await until(() => member.doc.getText('notes').length === full.getText('notes').length, 60000);
  const bytes = parts.reduce((sum, part) => sum + part.length, 0);
  console.log(`  a catch-up of ${clients} clients (${mib(bytes)}) sent one client at a time, the highest first:`);
  console.log(`    all acknowledged after ${seconds(lastAck)}; a Yjs member got ${updates} updates for ${parts.length} sent` +
    ` (goal <= ${parts.length}), ${held} of them held back (goal 0), applied in ${seconds(applyMs)}; ${complete ? 'complete' : 'INCOMPLETE'}`);
  member.close();
  restorer.close();
}

// One account opens rooms until the server refuses; then another account opens a new room.
async function oneAccountManyRooms(server, rooms) {
  let opened = [];
  let refusal = null;
  for (let i = 0; i < rooms && !refusal; i++) {
    try {
      opened.push(await Client.open(server, `project-greedy-${i}`, 'greedy'));
    } catch (err) {
      refusal = err.message;
    }
  }
  let other = 'opened';
  try {
    (await Client.open(server, 'project-other-user', 'not-greedy')).close();
  } catch (err) {
    other = `REFUSED: ${err.message}`;
  }
  console.log(`  one account opens ${rooms} rooms: ${refusal ? `${opened.length} opened, then refused (${refusal})` : 'ALL OPENED'}`);
  console.log(`    another account's new room meanwhile: ${other}   (goal: opened)`);
  for (const client of opened) client.close();
  opened = [];
}

export async function clientsPart(server, { work, startServer, sessions, deletionClients, burstUpdates, greedyRooms, orderClients }) {
  console.log('clients: a room after years of use, and members that cost it per client');
  for (const count of sessions) {
    const openGoal = count <= 20000 ? 3 : count <= 100000 ? 10 : null;
    await roomOfSessions(startServer, work, count, [openGoal, 3, 300, 700]);
  }
  await deletionsOfUnknownClients(startServer, deletionClients);
  await burst(server, burstUpdates);
  await catchUpOutOfOrder(server, orderClients, 40);
  await oneAccountManyRooms(server, greedyRooms);
}
