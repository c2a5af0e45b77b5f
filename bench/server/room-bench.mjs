// Room server benchmark: what one misbehaving member costs the others, on an in-process local server.
//
//   node bench/server/room-bench.mjs [--clients 199999] [--repeats 5]
//
// Prints, with the goals next to them:
//   - the time to store a room written by --clients clients in one update (by default one short of the room's limit,
//     which the member's update below reaches);
//   - the time the room's thread takes to answer a step 1 of nothing in that room (one walk over its clients);
//   - while one connection sends --repeats step 1 messages of nothing and reads none of the answers, the time from
//     another member's small update to its acknowledgement, and the server's memory growth meanwhile.

import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import fs from 'node:fs';
import os from 'node:os';

const require = createRequire(import.meta.url);
const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const Y = require(path.join(root, 'node_modules', 'yjs'));
const WebSocket = require(path.join(root, 'node_modules', 'ws'));
const { LocalServer } = require(path.join(root, 'server', 'src', 'app'));
const { syncMessage } = require(path.join(root, 'server', 'test', 'helpers'));

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : fallback;
};
const clients = option('clients', 199999);
const repeats = option('repeats', 5);

const ACK = '0002020000';

// One update written by `count` clients, each setting a key of its own (merged in rounds, not all at once).
function updateOfClients(count) {
  let updates = [];
  for (let i = 0; i < count; i++) {
    const doc = new Y.Doc();
    doc.clientID = i + 1;
    doc.getMap('m').set(`k${i}`, i);
    updates.push(Y.encodeStateAsUpdate(doc));
  }
  while (updates.length > 1) {
    const next = [];
    for (let i = 0; i < updates.length; i += 64) next.push(Y.mergeUpdates(updates.slice(i, i + 64)));
    updates = next;
  }
  return updates[0];
}

const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velkari-room-bench-'));
const server = new LocalServer({ port: 0, dataDir, testHooks: true });
await server.listen();
const token = (await server.auth.testSessionToken('bench@example.com')).jwt;
const url = `${server.origin.replace(/^http/, 'ws')}/parties/sync-room/project-bench001`;
// Only members of the room's project may connect.
const created = await fetch(`${server.origin}/api/projects`, {
  method: 'POST',
  headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
  body: JSON.stringify({ id: 'project-bench001', name: 'Bench' }),
});
if (!created.ok) throw new Error(`the bench project could not be made: ${created.status}`);

function connect() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, { headers: { Authorization: `Bearer ${token}` } });
    const c = { ws, acks: 0, step2s: 0, waiters: [] };
    ws.on('message', (data) => {
      const bytes = new Uint8Array(data);
      if (Buffer.from(bytes).toString('hex') === ACK) c.acks += 1;
      else if (bytes[0] === 0 && bytes[1] === 1) c.step2s += 1;
      for (const w of c.waiters.splice(0)) w();
    });
    ws.once('open', () => resolve(c));
    ws.once('error', reject);
  });
}
const until = (c, check) =>
  new Promise((resolve) => {
    const poll = () => (check() ? resolve() : c.waiters.push(poll));
    poll();
  });

try {
  const writer = await connect();
  const update = updateOfClients(clients);
  let t = performance.now();
  writer.ws.send(syncMessage(2, update));
  await until(writer, () => writer.acks === 1);
  console.log(`room of ${clients} clients (${update.length} bytes) stored in ${(performance.now() - t).toFixed(0)} ms`);

  t = performance.now();
  writer.ws.send(syncMessage(0, new Uint8Array([0])));
  await until(writer, () => writer.step2s === 1);
  console.log(`answer to a step 1 of nothing: ${(performance.now() - t).toFixed(0)} ms (goal: under 3,000 ms at 200,000 clients)`);

  const greedy = await connect();
  const before = process.memoryUsage().rss;
  greedy.ws.pause();
  for (let i = 0; i < repeats; i++) greedy.ws.send(syncMessage(0, new Uint8Array([0])));
  const doc = new Y.Doc();
  doc.getMap('m').set('honest', 1);
  t = performance.now();
  writer.ws.send(syncMessage(2, Y.encodeStateAsUpdate(doc)));
  await until(writer, () => writer.acks === 2);
  const ackMs = performance.now() - t;
  const grownMiB = (process.memoryUsage().rss - before) / 1024 / 1024;
  console.log(
    `another member's update acknowledged in ${ackMs.toFixed(0)} ms while one connection repeats its step 1 ` +
      `${repeats} times and reads nothing (goal: under 1,000 ms); server grew ${grownMiB.toFixed(0)} MiB`,
  );
  greedy.ws.terminate();
  writer.ws.close();
} finally {
  await server.close();
  fs.rmSync(dataDir, { recursive: true, force: true });
}
