// Sync benchmark: the local server and two velkari-peer processes on loopback.
//
//   node bench/sync/sync-bench.mjs [--peer build/tools/velkari-peer/velkari-peer] [--server server/index.js]
//                                  [--sizes 1000,10000,50000,100000] [--large-mib 1024] [--folder-edits 20]
//                                  [--edits 100] [--history 1000] [--parts scale,large,steady,join,stall,stress,clients]
//                                  [--join-mib 1700,3000] [--stall-files 100000] [--throttle-mb 10]
//                                  [--stress-mib 2048] [--catch-up-mib 94] [--awareness-queries 4000]
//                                  [--ycrdt-driver build/tests/interop/ycrdt_driver]
//                                  [--sessions 20000,100000,200000] [--deletion-clients 1000000] [--burst 10000]
//
// Prints, with the goals next to them:
//   - for folders of --sizes files of 4 KiB of random content, and for --large-mib MiB in files of 1 MiB: both peers
//     started together (one with the folder, one with an empty one), the time from their start to every file on
//     the second peer's disk; then the delay from a write on the first peer to the file on the second peer's disk,
//     p50 and p95 over --folder-edits edits 1.5 s apart; the peak memory (VmHWM) of each peer against the folder;
//   - the delay from a write on one peer to the file on the other peer's disk, p50 and p95 over 100 edits;
//   - the bytes the writing peer sends per small edit (counted by a TCP relay between that peer and the server;
//     keep-alive and awareness traffic of the same period included);
//   - the room document's size after 1,000 edits of one file, against the file's size;
//   - for each part, the server's peak memory (VmHWM, reset at the part's start) against the room's size, and its
//     longest stall: the slowest answer to a probe request sent every 10 ms from a thread of its own (so that this
//     script's own busy loops do not count).
//   - join: for rooms of --join-mib files of 1 MiB (in folders of 100): one peer uploads its folder alone, then an
//     empty peer joins; the time of each, every file on the joiner's disk checked byte for byte against the
//     original, the peak memory of uploader, server and joiner against the room, and whether any connection of
//     the room dropped;
//   - stall: the longest the peers' main thread (the engine the app runs on its window's thread) stays away from its
//     event loop while a peer adds a folder of --stall-files files of 4 KiB and uploads it over a link limited to
//     --throttle-mb MB/s (a relay started here), and while a second peer receives them.
//   - stress (stress.mjs): small Node clients that load or misbehave in rooms of their own: a peer that joins while
//     the room waits for a change it lacks, with another's edit right behind its step 1 (edits it missed); our
//     library's catch-up of --catch-up-mib MiB by several clients that depend on each other into an empty room
//     (slowest acknowledgement, largest message to a peer joining meanwhile); an update naming 250,000 clients
//     (refused), step 1 in a room of 200,000 clients, the most a room holds (another peer's acknowledgement); a
//     presence state of 1 MiB (refused), then --awareness-queries awareness queries from a connection with the most
//     presence the server takes from one (16 states of 8 KiB) that stopped reading (the server's growth); a member that reads a few bytes every 10 s beside an honest one
//     (the honest one's acknowledgements); three peers joining a room of --stress-mib MiB at once (the server's
//     peak memory against the room and an idle server's).
//   - clients (clients.mjs): a room as years of use leave it, written as one log record per session (each a client of
//     its own) for --sessions sessions, on a server of its own: the first joiner's step 2 after a restart (the room
//     opened), another joiner's step 2, small edits' acknowledgements and the server's peak memory; an update whose
//     deletions name --deletion-clients clients the room never saw (refused?), another member's acknowledgement, a
//     joiner's step 2 and the server's growth meanwhile; a burst of --burst tiny updates from one member (another
//     member's acknowledgement right behind it); a catch-up of 40 clients sent one client at a time, the highest
//     first (what a Yjs member gets); one account opening 1,000 rooms (refused at its bound; another account's room).
// Syncthing's figures on the same machine class (two peers on loopback) are printed as the anchor to stay ahead of.

import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Worker } from 'node:worker_threads';
import { stressPart } from './stress.mjs';
import { clientsPart } from './clients.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, arg, i, all) => (arg.startsWith('--') ? [...pairs, [arg.slice(2), all[i + 1]]] : pairs), []),
);
const peerBinary = path.resolve(args.peer ?? path.join(root, 'build/tools/velkari-peer/velkari-peer'));
const sizes = (args.sizes ?? '1000,10000,50000,100000').split(',').map(Number);
const largeMiB = Number(args['large-mib'] ?? 1024);
const folderEdits = Number(args['folder-edits'] ?? 20);
const parts = (args.parts ?? 'scale,large,steady,join,stall,stress,clients').split(',');
const joinSizes = (args['join-mib'] ?? '1700,3000').split(',').map(Number).filter((n) => n > 0);
const stallFiles = Number(args['stall-files'] ?? 100000);
const throttleBytesPerSecond = Number(args['throttle-mb'] ?? 10) * 1e6;
const editCount = Number(args.edits ?? 100);
const historyEdits = Number(args.history ?? 1000);
const serverScript = path.resolve(args.server ?? path.join(root, 'server/index.js'));
const stressOptions = {
  stressMiB: Number(args['stress-mib'] ?? 2048),
  catchUpMiB: Number(args['catch-up-mib'] ?? 94),
  awarenessQueryCount: Number(args['awareness-queries'] ?? 4000),
  driver: path.resolve(args['ycrdt-driver'] ?? path.join(root, 'build/tests/interop/ycrdt_driver')),
};
const clientsOptions = {
  sessions: (args.sessions ?? '20000,100000,200000').split(',').map(Number).filter((n) => n > 0),
  deletionClients: Number(args['deletion-clients'] ?? 1000000),
  burstUpdates: Number(args.burst ?? 10000),
  greedyRooms: 1000,
  orderClients: 40,
};

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'velkari-sync-bench-'));
const children = [];
const now = () => performance.now();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function cleanup() {
  for (const child of children) if (child.exitCode === null) child.kill('SIGTERM');
}
process.on('exit', () => {
  cleanup();
  fs.rmSync(work, { recursive: true, force: true });
});
process.on('SIGINT', () => process.exit(130));

async function waitFor(check, timeoutMs, what, intervalMs = 2) {
  const start = now();
  while (!(await check())) {
    if (now() - start > timeoutMs) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

async function startServer(dataName = 'server') {
  const child = spawn('node', [serverScript, '--port', '0', '--data', path.join(work, dataName), '--test-hooks'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  // What the server says of its connections: a part counts the ones that left or were refused while it ran.
  const logs = [];
  readline.createInterface({ input: child.stderr }).on('line', (line) => {
    if (/connection left|dropping|payload|malformed|refused/i.test(line)) logs.push(line);
  });
  const lines = readline.createInterface({ input: child.stdout });
  let url;
  for await (const line of lines) {
    const match = /^Velkari local server: (\S+)/.exec(line);
    if (match) url = match[1];
    if (line.startsWith('Publishable key:')) break;
  }
  return { url, port: Number(new URL(url).port), pid: child.pid, logs };
}

// The server's responsiveness, seen from outside: a thread of its own asks for "/" every 10 ms over a kept-alive
// connection and keeps the slowest answer since the last reset.
function startStallProbe(port) {
  const worker = new Worker(
    `
    const { parentPort, workerData } = require('node:worker_threads');
    const http = require('node:http');
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    let worst = 0;
    let latencies = [];
    parentPort.on('message', (m) => {
      if (m === 'reset') { worst = 0; latencies = []; return; }
      const sorted = latencies.slice().sort((a, b) => a - b);
      parentPort.postMessage({ worst, p99: sorted[Math.floor(0.99 * (sorted.length - 1))] ?? 0, count: sorted.length });
    });
    const probe = () => {
      const start = performance.now();
      const req = http.get({ host: '127.0.0.1', port: workerData.port, path: '/', agent }, (res) => {
        res.resume();
        res.on('end', () => {
          const ms = performance.now() - start;
          worst = Math.max(worst, ms);
          latencies.push(ms);
          setTimeout(probe, 10);
        });
      });
      req.on('error', () => setTimeout(probe, 10));
    };
    probe();
    `,
    { eval: true, workerData: { port } },
  );
  worker.unref();
  const read = () =>
    new Promise((resolve) => {
      worker.once('message', resolve);
      worker.postMessage('read');
    });
  return { reset: () => worker.postMessage('reset'), read, stop: () => worker.terminate() };
}

function serverPeakBytes(server) {
  const status = fs.readFileSync(`/proc/${server.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

// Starts a part of the benchmark: the server's peak memory and longest stall count from here.
function resetServerFigures(server) {
  fs.writeFileSync(`/proc/${server.pid}/clear_refs`, '5');
  server.probe.reset();
}

// `room` is the room whose size the peak memory is set against, if the part has a large one; `memoryGoal` says
// whether the goal for it is set at this size.
async function printServerFigures(server, room, memoryGoal) {
  const peak = serverPeakBytes(server);
  const stall = await server.probe.read();
  if (room) {
    // Read last: the whole document is encoded for this answer, which is not part of what is measured.
    const response = await fetch(`http://127.0.0.1:${server.port}/__test/rooms/${room}/document`);
    const roomBytes = (await response.arrayBuffer()).byteLength;
    console.log(`  server: peak memory ${mib(peak)}, ${(peak / roomBytes).toFixed(2)}x the room's ${mib(roomBytes)}   ${memoryGoal ? '(goal < 3x)' : noMemoryGoal}`);
  } else {
    console.log(`  server: peak memory ${mib(peak)}`);
  }
  console.log(`  server: longest stall ${stall.worst.toFixed(1)} ms, p99 ${stall.p99.toFixed(1)} ms over ${stall.count} probes   (goal < 100 ms)`);
}

// Forwards one port to another and counts the bytes each way; with `bytesPerSecond`, each direction of each
// connection is held to that rate (its sender is paused while it is ahead of the rate).
function startRelay(targetPort, bytesPerSecond = 0) {
  const counts = { up: 0, down: 0 };
  const pipe = (from, to, count) => {
    const start = now();
    let bytes = 0;
    from.on('data', (d) => {
      counts[count] += d.length;
      bytes += d.length;
      to.write(d);
      if (!bytesPerSecond) return;
      const aheadMs = (bytes / bytesPerSecond) * 1000 - (now() - start);
      if (aheadMs > 1) {
        from.pause();
        setTimeout(() => from.resume(), aheadMs);
      }
    });
    from.on('end', () => to.end());
  };
  const server = net.createServer((client) => {
    const upstream = net.connect(targetPort, '127.0.0.1');
    if (bytesPerSecond) {
      pipe(client, upstream, 'up');
      pipe(upstream, client, 'down');
    } else {
      client.on('data', (d) => (counts.up += d.length));
      upstream.on('data', (d) => (counts.down += d.length));
      client.pipe(upstream).pipe(client);
    }
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
    client.on('close', () => upstream.destroy());
    upstream.on('close', () => client.destroy());
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({ port: server.address().port, counts, server })));
}

const keyFor = (port) => 'pk_test_' + Buffer.from(`127.0.0.1:${port}$`).toString('base64').replace(/=+$/, '');

function startPeer(name, room, serverPort) {
  const home = path.join(work, room, name);
  const folder = path.join(home, 'folder');
  fs.mkdirSync(folder, { recursive: true });
  return { name, room, home, folder, serverPort, events: [], logs: [], stalls: [], child: null };
}

// With VELKARI_STALL_PROBE=stacks the peers also say where their main thread was during each stall; those lines go to
// a file per peer beside the benchmark's output (read them with tools/velkari-peer/stall-stacks.py).
const stackLog = (peer) => path.join(os.tmpdir(), `velkari-stall-stacks-${peer.room}-${peer.name}.log`);

function launch(peer, env = {}) {
  const child = spawn(peerBinary, [
    '--server', `ws://127.0.0.1:${peer.serverPort}`, '--auth-key', keyFor(peer.serverPort),
    '--email', `${peer.name}@example.com`, '--sign-up', '--name', peer.name,
    '--folder', peer.folder, '--room', peer.room, '--data', path.join(peer.home, 'data'),
  ], { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env, VELKARI_PASSWORD: `bench-${peer.name}-pw` } });
  children.push(child);
  peer.child = child;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    try {
      peer.events.push({ ...JSON.parse(line), at: now() });
    } catch {}
  });
  // The logs: what the peer says it did, such as the end of its initial sync.
  readline.createInterface({ input: child.stderr }).on('line', (line) => {
    const stall = /^\[StallProbe\] stall ([\d.]+) ms \(own work ([\d.]+) ms\)/.exec(line);
    if (stall) peer.stalls.push({ at: now(), wallMs: Number(stall[1]), workMs: Number(stall[2]) });
    else if (line.startsWith('[StallStack]')) fs.appendFileSync(stackLog(peer), `${line}\n`);
    else peer.logs.push(line);
  });
  return peer;
}

// User and system time the peer has used so far.
function cpuSeconds(peer) {
  const fields = fs.readFileSync(`/proc/${peer.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

function peakMemoryBytes(peer) {
  const status = fs.readFileSync(`/proc/${peer.child.pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)[1]) * 1024;
}

async function stopPeer(peer) {
  if (peer.child.exitCode !== null) return;
  const exited = new Promise((resolve) => peer.child.on('exit', resolve));
  peer.child.kill('SIGTERM');
  await exited;
}

const initialSyncDone = (peer) => peer.logs.some((l) => l.includes('[FileSyncBridge] Initial sync complete'));

function countFiles(dir) {
  let count = 0;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    count += entry.isDirectory() ? countFiles(path.join(dir, entry.name)) : 1;
  }
  return count;
}

const mib = (bytes) => `${(bytes / 1048576).toFixed(1)} MiB`;
const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const noMemoryGoal = '(goal set for 100,000 files and 1 GiB)';

// Syncthing on the same folders: start to all files on the second disk, and the edit delay p50.
const syncthing = { 1000: [2.8, 1.02], 10000: [16.8, 1.03], 50000: [175, 1.04] };

// Both peers start together, the first with `count` files of `size` random bytes, the second with an empty folder.
async function folderSync(server, label, count, size) {
  const room = `project-${label}`;
  const a = startPeer('alice', room, server.port);
  const b = startPeer('bob', room, server.port);
  for (let i = 0; i < count; i++) {
    const dir = path.join(a.folder, `d${Math.floor(i / 100)}`);
    if (i % 100 === 0) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `f${i}.bin`), crypto.randomBytes(size));
  }
  const folderBytes = count * size;
  // Counting a large folder takes a while: look less often, so the count does not slow the peers it measures.
  const interval = Math.max(5, Math.floor(count / 250));
  resetServerFigures(server);
  const start = now();
  launch(a);
  launch(b);
  await waitFor(() => initialSyncDone(a), 1800000, `${label}: first peer's initial sync`, interval);
  const uploadMs = now() - start;
  await waitFor(() => initialSyncDone(b) && countFiles(b.folder) === count, 1800000, `${label}: second peer's copy`, interval);
  const syncMs = now() - start;
  const cpuA = cpuSeconds(a);
  const cpuB = cpuSeconds(b);
  // Let the second peer's last writes settle before editing.
  await sleep(1500);

  const delays = [];
  const source = path.join(a.folder, 'd0', 'f0.bin');
  const target = path.join(b.folder, 'd0', 'f0.bin');
  for (let i = 0; i < folderEdits; i++) {
    const bytes = crypto.randomBytes(size);
    const begin = now();
    fs.writeFileSync(source, bytes);
    await waitFor(() => {
      try {
        return fs.readFileSync(target).equals(bytes);
      } catch {
        return false;
      }
    }, 60000, `${label}: edit ${i}`, 1);
    delays.push(now() - begin);
    await sleep(1500);
  }
  delays.sort((x, y) => x - y);
  const memA = peakMemoryBytes(a);
  const memB = peakMemoryBytes(b);
  const anchor = syncthing[count] && size === 4096 ? syncthing[count] : null;
  console.log(`folder of ${count} x ${size >= 1048576 ? `${size / 1048576} MiB` : `${size / 1024} KiB`} (${mib(folderBytes)}), both peers started together:`);
  console.log(`  first peer: start to initial sync done  ${seconds(uploadMs)}`);
  console.log(`  second peer: start to all on disk       ${seconds(syncMs)}` +
    (count === 100000 && size === 4096 ? '   (goal < 15 s)' : '') + (anchor ? `   (Syncthing ${anchor[0]} s)` : ''));
  console.log(`  processor time until then: first ${cpuA.toFixed(2)} s, second ${cpuB.toFixed(2)} s (on a busy machine the steadier figure)`);
  console.log(`  edit to other disk, ${folderEdits} edits: p50 ${percentile(delays, 50).toFixed(1)} ms (goal < 100 ms` +
    (anchor ? `, Syncthing ${(anchor[1] * 1000).toFixed(0)} ms` : '') + `), p95 ${percentile(delays, 95).toFixed(1)} ms (goal < 700 ms)`);
  // The memory goals are set for 100,000 small files and for large files; in a smaller folder the processes' fixed
  // cost (their code, an idle server's 50 MiB) outweighs what the folder adds.
  const memoryGoal = (count === 100000 && size === 4096) || size === 1048576;
  console.log(`  peak memory: first ${mib(memA)} (${(memA / folderBytes).toFixed(2)}x), second ${mib(memB)} (${(memB / folderBytes).toFixed(2)}x)   ` +
    (memoryGoal ? '(goal < 2.5x the folder each)' : noMemoryGoal));
  await printServerFigures(server, room, memoryGoal);
  await stopPeer(a);
  await stopPeer(b);
  fs.rmSync(path.join(work, room), { recursive: true, force: true });
}

async function steadyState(server) {
  const relay = await startRelay(server.port);
  const room = 'project-000057ea';
  // Alice goes through the relay, so her traffic is counted.
  const a = launch(startPeer('alice', room, relay.port));
  fs.writeFileSync(path.join(a.folder, 'seed.txt'), 'seed');
  await waitFor(() => initialSyncDone(a), 60000, 'alice ready');
  const b = launch(startPeer('bob', room, server.port));
  await waitFor(() => initialSyncDone(b) && fs.existsSync(path.join(b.folder, 'seed.txt')), 60000, 'bob ready');
  await sleep(1500); // let the start-up traffic and the syncing display settle before counting
  resetServerFigures(server);

  // Two ways of saving: writing the file in place, and the editors' way (a temporary file renamed over it). The
  // second makes two bursts of events, and the watcher gathers the later one for its latency before reporting it.
  const target = path.join(b.folder, 'edited.txt');
  const measure = async (label, save) => {
    const delays = [];
    const sentBefore = relay.counts.up;
    for (let i = 0; i < editCount; i++) {
      const text = `${label} edit number ${i} of a small file\n`;
      // A pause longer than the watcher's latency, as between a person's saves: the watcher reports the first
      // change after a quiet period at once and gathers quicker ones for its latency.
      await sleep(600);
      const start = now();
      save(path.join(a.folder, 'edited.txt'), text);
      await waitFor(() => {
        try {
          return fs.readFileSync(target, 'utf8') === text;
        } catch {
          return false;
        }
      }, 30000, `edit ${i}`, 1);
      delays.push(now() - start);
    }
    const sent = relay.counts.up - sentBefore;
    delays.sort((x, y) => x - y);
    console.log(`write on one peer to file on the other's disk, ${editCount} edits, ${label}:`);
    console.log(`  p50 ${percentile(delays, 50).toFixed(1)} ms (goal < 100 ms), p95 ${percentile(delays, 95).toFixed(1)} ms (goal < 700 ms)`);
    console.log(`  bytes sent by the writing peer per small edit: ${(sent / editCount).toFixed(0)} (file ~45 bytes)`);
  };
  await measure('in place', (file, text) => fs.writeFileSync(file, text));
  await measure('temporary file renamed', (file, text) => {
    fs.writeFileSync(path.join(a.folder, '.edited.tmp'), text);
    fs.renameSync(path.join(a.folder, '.edited.tmp'), file);
  });

  // History: many versions of one file must not pile up in the room.
  const historyFile = path.join(a.folder, 'history.txt');
  const body = 'x'.repeat(2000);
  for (let i = 0; i < historyEdits; i++) {
    const text = `${i}\n${body}`;
    fs.writeFileSync(historyFile + '.tmp', text);
    fs.renameSync(historyFile + '.tmp', historyFile);
    if (i % 50 === 49 || i === historyEdits - 1) {
      // Pace the writes so each reaches the room as its own version rather than being folded by the watcher.
      await waitFor(() => {
        try {
          return fs.readFileSync(path.join(b.folder, 'history.txt'), 'utf8') === text;
        } catch {
          return false;
        }
      }, 60000, 'history edit');
    } else {
      await sleep(5);
    }
  }
  const response = await fetch(`http://127.0.0.1:${server.port}/__test/rooms/${room}/document`);
  const documentBytes = (await response.arrayBuffer()).byteLength;
  const filesBytes = fs.readdirSync(a.folder).filter((n) => !n.startsWith('.')).reduce((sum, n) => sum + fs.statSync(path.join(a.folder, n)).size, 0);
  console.log(`room document after ${historyEdits} edits of one ${body.length + 5}-byte file: ${documentBytes} bytes (files in the folder: ${filesBytes} bytes)`);
  await printServerFigures(server);
  await stopPeer(a);
  await stopPeer(b);
  relay.server.close();
}

const lastHealth = (peer) => peer.events.filter((e) => e.event === 'health').at(-1)?.value;
const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Counts the bytes of the room's document without holding them (a 3 GiB room's document is larger than one buffer).
async function roomBytes(server, room) {
  const response = await fetch(`http://127.0.0.1:${server.port}/__test/rooms/${room}/document`);
  let bytes = 0;
  for await (const chunk of response.body) bytes += chunk.length;
  return bytes;
}

// The files of a folder of `count` files of `size` random bytes in folders of 100, with their digests.
function writeFolder(folder, count, size) {
  const digests = new Map();
  for (let i = 0; i < count; i++) {
    const rel = path.join(`d${Math.floor(i / 100)}`, `f${i}.bin`);
    if (i % 100 === 0) fs.mkdirSync(path.join(folder, path.dirname(rel)), { recursive: true });
    const bytes = crypto.randomBytes(size);
    fs.writeFileSync(path.join(folder, rel), bytes);
    digests.set(rel, crypto.createHash('sha256').update(bytes).digest('hex'));
  }
  return digests;
}

// One peer uploads a room of `mib` files of 1 MiB alone; then an empty peer joins it.
async function joinRoom(server, mib_) {
  const room = `project-join-${mib_}`;
  const a = startPeer('alice', room, server.port);
  const b = startPeer('bob', room, server.port);
  const digests = writeFolder(a.folder, mib_, 1048576);
  const interval = 50;
  const logsBefore = server.logs.length;
  resetServerFigures(server);

  let start = now();
  launch(a);
  await waitFor(() => initialSyncDone(a) && lastHealth(a) === 'upToDate', 3600000, `${room}: upload`, interval);
  const uploadMs = now() - start;
  const memA = peakMemoryBytes(a);

  start = now();
  launch(b);
  await waitFor(() => lastHealth(b) === 'upToDate' && countFiles(b.folder) === mib_, 3600000, `${room}: join`, interval);
  const joinMs = now() - start;
  const memB = peakMemoryBytes(b);
  const memServer = serverPeakBytes(server);
  const stall = await server.probe.read();
  const problems = server.logs.slice(logsBefore).filter((l) => l.includes(room) || !/connection left/.test(l));

  let different = 0;
  for (const [rel, digest] of digests) {
    try {
      if (sha256(path.join(b.folder, rel)) !== digest) different += 1;
    } catch {
      different += 1;
    }
  }
  // A peer's health starts as "disconnected"; only a later one is a dropped connection.
  const disconnects = [a, b].map((p) => {
    const health = p.events.filter((e) => e.event === 'health');
    const connected = health.findIndex((e) => e.value !== 'disconnected');
    return connected < 0 ? 0 : health.slice(connected).filter((e) => e.value === 'disconnected').length;
  });
  const bytes = await roomBytes(server, room);
  const ratio = (m) => `${(m / bytes).toFixed(2)}x`;
  console.log(`room of ${mib_} files of 1 MiB (document ${mib(bytes)}): one peer uploads, then an empty peer joins:`);
  console.log(`  upload: start to up to date ${seconds(uploadMs)}; join: start to every file on disk ${seconds(joinMs)}`);
  console.log(`  files on the joiner's disk that differ from the original or are missing: ${different} of ${mib_}   (goal 0)`);
  console.log(`  peak memory: uploader ${mib(memA)} (${ratio(memA)}, goal < 1.5x), joiner ${mib(memB)} (${ratio(memB)}, goal < 1.5x), ` +
    `server ${mib(memServer)} (${ratio(memServer)}, goal < 2x)`);
  console.log(`  connections dropped: ${problems.length} server reports, peers disconnected ${disconnects[0]} / ${disconnects[1]} times   (goal 0)`);
  for (const line of problems.slice(0, 5)) console.log(`    server: ${line}`);
  console.log(`  server: longest stall ${stall.worst.toFixed(1)} ms   (goal < 100 ms)`);
  await stopPeer(a);
  await stopPeer(b);
  fs.rmSync(path.join(work, room), { recursive: true, force: true });
}

// The longest gap a peer's stall probe saw from its "ready" (signed in, its project recorded: the work before is the
// command-line peer's own start) to `to` (a time of this script's clock).
function longestStall(peer, to) {
  const from = peer.events.find((e) => e.event === 'ready')?.at ?? 0;
  const seen = peer.stalls.filter((s) => s.at >= from && s.at <= to);
  const wall = Math.max(0, ...seen.map((s) => s.wallMs));
  const work = Math.max(0, ...seen.map((s) => s.workMs));
  return `longest stall ${wall.toFixed(1)} ms, of its own work ${work.toFixed(1)} ms (${seen.length} over 10 ms)   (goal < 50 ms)`;
}

// A peer adds a large folder and uploads it over a slow link; a second peer then receives it.
async function mainThreadStalls(server) {
  const room = 'project-stall';
  const relay = await startRelay(server.port, throttleBytesPerSecond);
  const a = startPeer('alice', room, relay.port);
  const b = startPeer('bob', room, server.port);
  writeFolder(a.folder, stallFiles, 4096);
  const probe = { VELKARI_STALL_PROBE: process.env.VELKARI_STALL_PROBE === 'stacks' ? 'stacks' : '1' };
  for (const peer of [a, b]) fs.rmSync(stackLog(peer), { force: true });
  const interval = Math.max(5, Math.floor(stallFiles / 250));

  let start = now();
  launch(a, probe);
  await waitFor(() => initialSyncDone(a) && lastHealth(a) === 'upToDate', 3600000, 'the slow upload', interval);
  const uploadMs = now() - start;
  const uploadEnd = now();
  start = now();
  launch(b, probe);
  await waitFor(() => lastHealth(b) === 'upToDate' && countFiles(b.folder) === stallFiles, 3600000, 'the download', interval);
  const receiveEnd = now();
  console.log(`main thread of the peers, ${stallFiles} files of 4 KiB, upload over ${throttleBytesPerSecond / 1e6} MB/s:`);
  console.log(`  adding and uploading (${seconds(uploadMs)}): ${longestStall(a, uploadEnd)}`);
  console.log(`  receiving them (${seconds(receiveEnd - start)}): ${longestStall(b, receiveEnd)}`);
  if (probe.VELKARI_STALL_PROBE === 'stacks') console.log(`  where the stalls were: ${stackLog(a)}, ${stackLog(b)}`);
  await stopPeer(a);
  await stopPeer(b);
  relay.server.close();
  fs.rmSync(path.join(work, room), { recursive: true, force: true });
}

// Both peers sign up once in a room of their own, so that the timed parts start with accounts that exist.
async function warmUp(server) {
  const a = launch(startPeer('alice', 'project-warm-up', server.port));
  const b = launch(startPeer('bob', 'project-warm-up', server.port));
  await waitFor(() => initialSyncDone(a) && initialSyncDone(b), 120000, 'the peers signing up');
  await stopPeer(a);
  await stopPeer(b);
}

async function main() {
  const withPeers = parts.some((part) => part !== 'stress' && part !== 'clients');
  if (withPeers && !fs.existsSync(peerBinary)) throw new Error(`no velkari-peer at ${peerBinary} (pass --peer)`);
  const server = await startServer();
  server.probe = startStallProbe(server.port);
  console.log(`server ${server.url} (${serverScript}), peer ${peerBinary}`);
  if (withPeers) await warmUp(server);
  if (parts.includes('scale'))
    for (const count of sizes) await folderSync(server, `scale-${count}`, count, 4096);
  if (parts.includes('large') && largeMiB > 0) await folderSync(server, `large-${largeMiB}`, largeMiB, 1048576);
  if (parts.includes('steady')) await steadyState(server);
  if (parts.includes('join')) for (const size of joinSizes) await joinRoom(server, size);
  if (parts.includes('stall') && stallFiles > 0) await mainThreadStalls(server);
  if (parts.includes('stress')) await stressPart(server, { work, ...stressOptions, startServer });
  if (parts.includes('clients')) await clientsPart(server, { work, ...clientsOptions, startServer });
  server.probe.stop();
  cleanup();
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
  // The server and peers would keep the benchmark running.
  cleanup();
});
