// Randomized fault test of folder sync: the local server, three velkari-peer processes and a JavaScript Yjs client
// in one room. Random file work in every folder and in the room (creates, overwrites, appends, renames, moves,
// deletions, nested folders, binary and empty files, saves in place and through a renamed temporary file), with
// peers killed and restarted, peers stopped and continued, and the server killed and restarted on its data. After a
// quiet period it checks:
//   - every folder, the room and the JavaScript client hold the same files, byte for byte;
//   - every final file is a version somebody wrote;
//   - every writer's last version of a path that nobody knowingly replaced or deleted is in a folder or a Trash;
//   - nothing appeared outside the folders, no peer crashed, and each peer stops cleanly and reports "upToDate".
//
//   node tests/chaos/chaos.mjs [--seed N] [--duration S] [--peer PATH] [--keep]
//
// The seed fixes every random choice; timing still differs between runs, so a seed shows the same kind of run, not
// the identical interleaving. On failure it prints the seed, the first difference and the steps of the run that
// touched the failing path; --keep leaves the temporary folder (folders, Trash, logs) for a look.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Random } from './prng.mjs';
import { JsClient, PeerProcess, Server, killAllChildren, sleep, waitFor } from './actors.mjs';
import {
  EMPTY_HASH,
  Ledger,
  decodeContent,
  encodeContent,
  filesOfDoc,
  filesOfFolder,
  hashOf,
  metadataJSON,
  signature,
} from './ledger.mjs';

const sourceRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function parseArgs(argv) {
  const options = {
    seed: Math.floor(Math.random() * 2 ** 31),
    duration: 60,
    peer: path.join(sourceRoot, 'build/tools/velkari-peer/velkari-peer'),
    keep: false,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) usage(`${arg} needs a value`);
      return argv[++i];
    };
    if (arg === '--seed') options.seed = wholeNumber(arg, value());
    else if (arg === '--duration') options.duration = wholeNumber(arg, value());
    else if (arg === '--peer') options.peer = path.resolve(value());
    else if (arg === '--keep') options.keep = true;
    else usage(`unknown option: ${arg}`);
  }
  if (!fs.existsSync(options.peer)) usage(`no velkari-peer at ${options.peer}`);
  return options;
}

function wholeNumber(name, text) {
  if (!/^\d+$/.test(text) || Number(text) > 2 ** 32 - 1) usage(`${name} needs a whole number, not "${text}"`);
  return Number(text);
}

function usage(message) {
  console.error(message);
  console.error('usage: node tests/chaos/chaos.mjs [--seed N] [--duration S] [--peer PATH] [--keep]');
  process.exit(2);
}

const options = parseArgs(process.argv.slice(2));
const ROOM = `chaos-${options.seed}`;
const PEERS = ['ann', 'ben', 'cat'];
const JS_NAME = 'web';

// Names and folders come from small pools so that writers meet on the same paths. File names always have an
// extension and folder names never do, so a path is never a file for one writer and a folder for another.
const DIRS = ['', '', 'docs', 'docs/notes', 'src', 'src/lib', 'src/lib/deep', 'assets', 'assets/img'];
const MOVED_DIRS = ['archive', 'old', 'docs/moved', 'src/renamed', 'archive/nested/deeper'];
const NAMES = ['readme.txt', 'notes.md', 'a.md', 'b.md', 'data.bin', 'image.png', 'empty.dat', 'todo.txt', 'x.json', 'log.txt'];
const WORDS = ['alpha', 'beta', 'sync', 'folder', 'version', 'room', 'peer', 'ünïcödé', 'naïve', '日本', 'tab\there', 'end'];

const started = Date.now();
const clock = () => ((Date.now() - started) / 1000).toFixed(3);
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'velkari-chaos-'));
fs.mkdirSync(path.join(root, 'logs'));
fs.mkdirSync(path.join(root, 'home'));
fs.mkdirSync(path.join(root, 'runtime'), { mode: 0o700 });
const ledger = new Ledger(clock);
const opsRandom = new Random(options.seed, 1);
const faultRandom = new Random(options.seed, 2);

let finished = false;
function finish(code) {
  if (finished) return;
  finished = true;
  killAllChildren();
  if (options.keep || code !== 0) console.log(`temporary folder: ${root}${options.keep ? '' : ' (removed)'}`);
  if (!options.keep) fs.rmSync(root, { recursive: true, force: true, maxRetries: 5 });
  process.exit(code);
}
process.on('exit', () => killAllChildren());
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => {
    console.log(`chaos: ${signal}, seed ${options.seed}`);
    finish(130);
  });
}
process.on('uncaughtException', (error) => {
  console.log(`chaos: FAILED (harness error), seed ${options.seed}\n${error.stack}`);
  finish(1);
});
process.on('unhandledRejection', (error) => {
  console.log(`chaos: FAILED (harness error), seed ${options.seed}\n${error?.stack ?? error}`);
  finish(1);
});

// Bounded in time whatever happens: start-up, the random phase, the quiet period and the stop.
const watchdog = setTimeout(
  () => {
    console.log(`chaos: FAILED, seed ${options.seed}: the run did not end in time`);
    finish(1);
  },
  (options.duration + 420) * 1000,
);

const server = new Server({ root, clock });
const peers = PEERS.map((name) => new PeerProcess({ name, root, binary: options.peer, clock }));
let js = null;
const peerEnv = {
  room: ROOM,
  // The peers keep everything under --data; a home of their own shows anything written elsewhere.
  processEnv: {
    ...process.env,
    HOME: path.join(root, 'home'),
    TMPDIR: path.join(root, 'home'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
  },
};

// ---- content -----------------------------------------------------------------------------------------------------

function newContent(kind, n, writer, relative) {
  const tag = `#${n} ${writer} ${relative}\n`;
  if (kind === 'empty') return Buffer.alloc(0);
  if (kind === 'binary') {
    const size = opsRandom.chance(0.03) ? opsRandom.int(100000, 400000) : opsRandom.int(0, 3000);
    // FF FE is never UTF-8, so the room holds it as base64.
    return Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(tag), opsRandom.bytes(size)]);
  }
  const lines = [tag];
  const count = opsRandom.chance(0.03) ? opsRandom.int(2000, 8000) : opsRandom.int(0, 30);
  for (let i = 0; i < count; i++) {
    const words = [];
    for (let w = opsRandom.int(1, 10); w > 0; w--) words.push(opsRandom.pick(WORDS));
    lines.push(words.join(' ') + '\n');
  }
  return Buffer.from(lines.join(''));
}

const contentKind = () => opsRandom.weighted({ text: 6, binary: 3, empty: 1 });
const randomPath = (dirs = DIRS) => {
  const dir = opsRandom.pick(dirs);
  const name = opsRandom.pick(NAMES);
  return dir ? `${dir}/${name}` : name;
};

function readOrNull(absolute) {
  try {
    return fs.readFileSync(absolute);
  } catch {
    return null;
  }
}

function foldersOf(files) {
  const dirs = new Set();
  for (const file of files) {
    const parts = file.split('/');
    for (let i = 1; i < parts.length; i++) dirs.add(parts.slice(0, i).join('/'));
  }
  return [...dirs].sort();
}

// ---- work in a peer's folder -------------------------------------------------------------------------------------

// Writes bytes at a path the way an editor saves: in place, or into a hidden temporary file renamed over the target.
function save(peer, relative, bytes, style, n) {
  const absolute = path.join(peer.folder, relative);
  fs.mkdirSync(path.dirname(absolute), { recursive: true });
  if (style === 'in place') {
    fs.writeFileSync(absolute, bytes);
  } else {
    const temporary = path.join(path.dirname(absolute), `.${path.basename(relative)}.${n}.swp`);
    fs.writeFileSync(temporary, bytes);
    fs.renameSync(temporary, absolute);
  }
}

function writeInFolder(peer, relative, op, bytes) {
  const n = ledger.steps.length + 1;
  const style = opsRandom.chance(0.5) ? 'in place' : 'temporary file';
  const before = readOrNull(path.join(peer.folder, relative));
  const step = ledger.step(peer.name, `${op} (${style})${peerState(peer)}`, [relative]);
  save(peer, relative, bytes, style, n);
  ledger.wrote(step, peer.name, relative, bytes, before ? hashOf(before) : null);
}

// How a peer is while its folder changes, for reading the steps of a failure.
const peerState = (peer) => (!peer.running ? ' [peer down]' : peer.stopped ? ' [peer stopped]' : '');

function folderOperation(peer) {
  const { files: current } = filesOfFolder(peer.folder);
  const files = [...current.keys()].sort();
  const op = files.length === 0 ? 'create' : opsRandom.weighted({
    create: 20, overwrite: 22, append: 10, rename: 7, move: 7, delete: 9, moveFolder: 3, deleteFolder: 2,
  });
  const n = ledger.steps.length + 1;
  if (op === 'create') {
    let relative = randomPath();
    for (let i = 0; i < 5 && current.has(relative); i++) relative = randomPath();
    writeInFolder(peer, relative, current.has(relative) ? 'overwrite' : 'create', newContent(contentKind(), n, peer.name, relative));
    return;
  }
  const relative = opsRandom.pick(files);
  const absolute = path.join(peer.folder, relative);
  if (op === 'overwrite') {
    writeInFolder(peer, relative, 'overwrite', newContent(contentKind(), n, peer.name, relative));
  } else if (op === 'append') {
    // The appended bytes go to the file that was read, whatever happens to the path meanwhile.
    const fd = fs.openSync(absolute, 'a+');
    try {
      const before = Buffer.alloc(fs.fstatSync(fd).size);
      fs.readSync(fd, before, 0, before.length, 0);
      const extra = Buffer.from(`+${n} ${peer.name} appended ${opsRandom.pick(WORDS)}\n`);
      const step = ledger.step(peer.name, `append${peerState(peer)}`, [relative]);
      fs.writeSync(fd, extra);
      ledger.wrote(step, peer.name, relative, Buffer.concat([before, extra]), hashOf(before));
    } finally {
      fs.closeSync(fd);
    }
  } else if (op === 'rename' || op === 'move') {
    const dir = path.posix.dirname(relative);
    let target = '';
    for (let i = 0; i < 8 && (!target || current.has(target)); i++) {
      target = op === 'rename'
        ? path.posix.join(dir, `${opsRandom.pick(['renamed', 'copy', 'final', 'draft'])}-${opsRandom.pick(NAMES)}`)
        : randomPath([...DIRS, ...MOVED_DIRS]);
    }
    if (current.has(target) || fs.existsSync(path.join(peer.folder, target))) return;
    const step = ledger.step(peer.name, `${op}${peerState(peer)}`, [relative, target]);
    fs.mkdirSync(path.dirname(path.join(peer.folder, target)), { recursive: true });
    fs.renameSync(absolute, path.join(peer.folder, target));
    const moved = readOrNull(path.join(peer.folder, target));
    ledger.removed(step, relative, moved ? hashOf(moved) : null, true);
    if (moved) ledger.wrote(step, peer.name, target, moved, null);
  } else if (op === 'delete') {
    const before = readOrNull(absolute);
    const step = ledger.step(peer.name, `delete${peerState(peer)}`, [relative]);
    fs.rmSync(absolute, { force: true });
    ledger.removed(step, relative, before ? hashOf(before) : null);
  } else if (op === 'moveFolder' || op === 'deleteFolder') {
    const dirs = foldersOf(files);
    if (dirs.length === 0) return;
    const dir = opsRandom.pick(dirs);
    const inside = files.filter((f) => f.startsWith(dir + '/'));
    if (op === 'deleteFolder') {
      const step = ledger.step(peer.name, `delete folder ${dir}${peerState(peer)}`, [dir, ...inside]);
      for (const file of inside) {
        const before = readOrNull(path.join(peer.folder, file));
        ledger.removed(step, file, before ? hashOf(before) : null);
      }
      fs.rmSync(path.join(peer.folder, dir), { recursive: true, force: true });
      return;
    }
    const target = opsRandom.pick(MOVED_DIRS.filter((d) => d !== dir && !d.startsWith(dir + '/')));
    if (!target || fs.existsSync(path.join(peer.folder, target))) return;
    const step = ledger.step(peer.name, `move folder ${dir} to ${target}${peerState(peer)}`, [dir, target]);
    fs.mkdirSync(path.dirname(path.join(peer.folder, target)), { recursive: true });
    fs.renameSync(path.join(peer.folder, dir), path.join(peer.folder, target));
    const { files: after } = filesOfFolder(path.join(peer.folder, target));
    for (const [rest, bytes] of after) {
      ledger.removed(step, `${dir}/${rest}`, hashOf(bytes), true);
      ledger.wrote(step, peer.name, `${target}/${rest}`, bytes, null);
    }
  }
}

// ---- work in the room through the JavaScript client ----------------------------------------------------------------

function roomValueHash(key) {
  const value = js.doc.getMap('content').get(key);
  if (typeof value !== 'string' || !js.doc.getMap('meta').has(key)) return null;
  const bytes = decodeContent(value);
  return bytes ? hashOf(bytes) : null;
}

function setInRoom(relative, bytes, op) {
  const step = ledger.step(JS_NAME, `${op}${js.synced ? '' : ' (offline)'}`, [relative]);
  const before = roomValueHash(relative);
  js.doc.transact(() => {
    js.doc.getMap('meta').set(relative, metadataJSON(relative, bytes));
    js.doc.getMap('content').set(relative, encodeContent(bytes));
  });
  ledger.wrote(step, JS_NAME, relative, bytes, before);
}

function roomOperation() {
  const keys = [...js.doc.getMap('meta').keys()].filter((k) => roomValueHash(k) !== null).sort();
  const op = keys.length === 0 ? 'create' : opsRandom.weighted({ create: 4, overwrite: 5, delete: 2, move: 2 });
  const n = ledger.steps.length + 1;
  if (op === 'create') {
    const relative = randomPath();
    setInRoom(relative, newContent(contentKind(), n, JS_NAME, relative), keys.includes(relative) ? 'overwrite' : 'create');
    return;
  }
  const relative = opsRandom.pick(keys);
  if (op === 'overwrite') {
    setInRoom(relative, newContent(contentKind(), n, JS_NAME, relative), 'overwrite');
  } else if (op === 'delete') {
    const before = roomValueHash(relative);
    const step = ledger.step(JS_NAME, `delete${js.synced ? '' : ' (offline)'}`, [relative]);
    js.doc.transact(() => {
      js.doc.getMap('meta').delete(relative);
      js.doc.getMap('content').delete(relative);
    });
    ledger.removed(step, relative, before);
  } else {
    const target = randomPath([...DIRS, ...MOVED_DIRS]);
    if (keys.includes(target)) return;
    const bytes = decodeContent(js.doc.getMap('content').get(relative));
    const step = ledger.step(JS_NAME, 'move', [relative, target]);
    js.doc.transact(() => {
      js.doc.getMap('meta').delete(relative);
      js.doc.getMap('content').delete(relative);
      js.doc.getMap('meta').set(target, metadataJSON(target, bytes));
      js.doc.getMap('content').set(target, encodeContent(bytes));
    });
    ledger.removed(step, relative, hashOf(bytes), true);
    ledger.wrote(step, JS_NAME, target, bytes, null);
  }
}

// Several writers save the same path within a millisecond: the case that must keep every version.
function clash() {
  const relative = randomPath();
  const writers = [...PEERS, JS_NAME].filter(() => opsRandom.chance(0.6));
  if (writers.length < 2) writers.splice(0, writers.length, PEERS[0], opsRandom.pick([PEERS[1], PEERS[2], JS_NAME]));
  for (const writer of writers) {
    const n = ledger.steps.length + 1;
    const bytes = newContent(opsRandom.weighted({ text: 3, binary: 1 }), n, writer, relative);
    if (writer === JS_NAME) setInRoom(relative, bytes, 'clash');
    else writeInFolder(peers.find((p) => p.name === writer), relative, 'clash', bytes);
  }
}

// One writer saves a file and another saves over it a few milliseconds after the first version lands on its disk:
// a save right behind a remote write must still be sent.
async function chase() {
  const live = peers.filter((p) => p.running && !p.stopped);
  if (live.length === 0) return;
  const target = opsRandom.pick(live);
  const source = opsRandom.pick([JS_NAME, ...PEERS.filter((name) => name !== target.name)]);
  const relative = randomPath();
  const first = newContent(opsRandom.weighted({ text: 3, binary: 1 }), ledger.steps.length + 1, source, relative);
  if (source === JS_NAME) setInRoom(relative, first, 'chased write');
  else writeInFolder(peers.find((p) => p.name === source), relative, 'chased write', first);
  const absolute = path.join(target.folder, relative);
  if (!(await waitFor(() => readOrNull(absolute)?.equals(first), 3000, 1))) {
    ledger.step(target.name, 'chase: the first version did not land in time', [relative]);
    return;
  }
  await sleep(opsRandom.int(0, 10));
  const second = newContent(contentKind(), ledger.steps.length + 1, target.name, relative);
  writeInFolder(target, relative, 'overwrite right after it landed', second);
  // Whether the save reached the room is noted, not judged: faults may delay it, and the end of the run judges.
  const after = ledger.steps.length;
  const wanted = hashOf(second);
  const reached = () => roomValueHash(relative) === wanted || ledger.steps.slice(after).some((s) => s.paths.includes(relative));
  const check = waitFor(reached, 10000, 50).then((ok) => {
    if (!ok) notes.push(`${target.name}'s save of ${relative} right behind a remote write was not in the room 10 s later (step ${after})`);
  });
  checks.add(check);
  check.finally(() => checks.delete(check));
}

async function randomOperation() {
  const kind = opsRandom.weighted({ ann: 25, ben: 25, cat: 25, web: 15, clash: 6, chase: 5 });
  try {
    if (kind === 'chase') await chase();
    else if (kind === 'clash') clash();
    else if (kind === JS_NAME) roomOperation();
    else folderOperation(peers.find((p) => p.name === kind));
  } catch (error) {
    // The engine may move or remove a path between the look and the operation, as it would under a person.
    ledger.step(kind, 'skipped', [], error.code ?? error.message);
  }
}

// ---- faults --------------------------------------------------------------------------------------------------------

const recoveries = new Set();
const checks = new Set();
const notes = [];
const busy = new Set();

function later(ms, what) {
  const promise = sleep(ms).then(what).finally(() => recoveries.delete(promise));
  recoveries.add(promise);
}

async function injectFault() {
  const kind = faultRandom.weighted({ killPeer: 3, stopPeer: 3, server: 2 });
  const downFor = faultRandom.int(300, kind === 'stopPeer' ? 5000 : 4000);
  if (kind === 'server') {
    if (busy.has('server') || !server.running) return;
    const signal = faultRandom.chance(0.7) ? 'SIGKILL' : 'SIGTERM';
    busy.add('server');
    ledger.step('faults', `server ${signal}, back after ${downFor} ms`, []);
    await server.kill(signal);
    later(downFor, async () => {
      await server.start(path.join(sourceRoot, 'server/index.js'));
      ledger.step('faults', 'server restarted', []);
      busy.delete('server');
    });
    return;
  }
  const peer = faultRandom.pick(peers);
  if (busy.has(peer.name) || !peer.running) return;
  busy.add(peer.name);
  if (kind === 'killPeer') {
    ledger.step('faults', `${peer.name} SIGKILL, back after ${downFor} ms`, []);
    await peer.kill();
    later(downFor, () => {
      peer.start({ port: server.port, env: peerEnv });
      ledger.step('faults', `${peer.name} restarted`, []);
      busy.delete(peer.name);
    });
  } else {
    ledger.step('faults', `${peer.name} SIGSTOP for ${downFor} ms`, []);
    peer.signal('SIGSTOP');
    later(downFor, () => {
      peer.signal('SIGCONT');
      ledger.step('faults', `${peer.name} SIGCONT`, []);
      busy.delete(peer.name);
    });
  }
}

// A peer that starts while the server is down cannot load its sign-in and exits with status 2, as the app shows an
// authentication error then. That is no crash: it is started again once the server is back.
const OFFLINE_START = 'Failed to initialize authentication';
const isOfflineStart = (crash) => crash.code === 2 && crash.error === OFFLINE_START;
let restarting = true;
for (const peer of peers) {
  peer.onUnexpectedExit = (crash) => {
    if (!isOfflineStart(crash)) return;
    ledger.step('faults', `${peer.name} could not sign in while the server was down (exit 2); started again once it is up`, []);
    if (!restarting) return;
    const promise = waitFor(() => server.running && !busy.has('server'), 60000)
      .then(() => {
        if (!peer.running && restarting) peer.start({ port: server.port, env: peerEnv });
      })
      .finally(() => recoveries.delete(promise));
    recoveries.add(promise);
  };
}

// ---- checks --------------------------------------------------------------------------------------------------------

async function snapshot() {
  const views = new Map();
  for (const peer of peers) views.set(peer.name, filesOfFolder(peer.folder).files);
  let room = { files: new Map(), problems: [{ path: '', message: 'the room could not be read' }] };
  try {
    room = filesOfDoc(await server.roomDocument(ROOM));
  } catch {
    // reported through the problems above
  }
  views.set('room', room.files);
  views.set(JS_NAME, filesOfDoc(js.doc).files);
  return { views, roomProblems: room.problems };
}

function firstDifference(views) {
  const names = [...views.keys()];
  const paths = new Set();
  for (const files of views.values()) for (const p of files.keys()) paths.add(p);
  for (const p of [...paths].sort()) {
    const hashes = names.map((name) => (views.get(name).has(p) ? hashOf(views.get(name).get(p)) : null));
    if (hashes.every((h) => h === hashes[0])) continue;
    const where = names.map((name) => `${name}: ${ledger.describeBytes(views.get(name).get(p))}`).join(', ');
    return { path: p, message: `${p} differs (${where})` };
  }
  return null;
}

function trashContents(peer) {
  const found = [];
  const walk = (dir) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const absolute = path.join(dir, entry.name);
      if (entry.isDirectory()) walk(absolute);
      else if (entry.isFile()) found.push({ name: path.relative(peer.trash, absolute), bytes: fs.readFileSync(absolute) });
    }
  };
  walk(peer.trash);
  return found;
}

// Everything under the run's folder that is neither a project folder, a peer's data, the server's data nor a log.
function strayFiles() {
  const allowed = [
    'logs',
    'server',
    'runtime',
    ...peers.flatMap((p) => [path.relative(root, p.folder), path.relative(root, p.dataDir)]),
  ];
  const stray = [];
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const relative = path.relative(root, path.join(dir, entry.name));
      if (allowed.includes(relative)) continue;
      if (entry.isDirectory() && allowed.some((a) => a.startsWith(relative + '/'))) walk(path.join(dir, entry.name));
      else if (!(entry.isDirectory() && relative === 'home')) stray.push(relative);
      else walk(path.join(dir, entry.name));
    }
  };
  walk(root);
  return stray;
}

function logLinesAbout(relative) {
  const out = [];
  for (const peer of peers) {
    for (const line of peer.lines) {
      if (line.text.includes(relative)) out.push(`  ${line.at} ${peer.name}#${line.start}: ${line.text.slice(0, 300)}`);
    }
  }
  return out;
}

function printSteps(relative) {
  const steps = ledger.stepsTouching(relative);
  console.log(`steps that touched ${relative}:`);
  for (const s of steps) console.log(`  #${s.n} ${s.at}s ${s.actor}: ${s.op} [${s.paths.join(', ')}] ${s.detail}`);
  const faults = ledger.steps.filter((s) => s.actor === 'faults');
  console.log('faults:');
  for (const s of faults) console.log(`  #${s.n} ${s.at}s ${s.op}`);
  const lines = logLinesAbout(relative);
  console.log(`peer output naming ${relative}:`);
  for (const line of lines) console.log(line);
}

// ---- the run -------------------------------------------------------------------------------------------------------

async function main() {
  console.log(`chaos: seed ${options.seed}, ${options.duration} s, peer ${options.peer}`);
  console.log(`chaos: replay with: node tests/chaos/chaos.mjs --seed ${options.seed} --duration ${options.duration} --peer ${options.peer}`);
  const serverScript = path.join(sourceRoot, 'server/index.js');
  await server.start(serverScript);

  // Each folder starts with files of its own, some on the same paths as the others', for the initial sync.
  for (const peer of peers) {
    for (let i = opsRandom.int(2, 5); i > 0; i--) {
      const relative = randomPath();
      const step = ledger.step(peer.name, 'before start', [relative]);
      const bytes = newContent(contentKind(), step.n, peer.name, relative);
      const before = readOrNull(path.join(peer.folder, relative));
      save(peer, relative, bytes, 'in place', step.n);
      ledger.wrote(step, peer.name, relative, bytes, before ? hashOf(before) : null);
    }
  }
  js = new JsClient({ name: JS_NAME, server, room: ROOM, clock });
  js.start();
  for (const peer of peers) {
    peer.start({ port: server.port, env: peerEnv });
    if (!(await waitFor(() => peer.initialSyncsDone() || !peer.running, 90000))) {
      throw new Error(`${peer.name} did not finish its first initial sync`);
    }
    if (!peer.running) throw new Error(`${peer.name} exited at start: ${peer.lines.map((l) => l.text).join('\n')}`);
  }
  if (!(await waitFor(() => js.synced, 30000))) throw new Error('the JavaScript client did not connect');
  console.log(`chaos: ${clock()} s: all started, random work for ${options.duration} s`);

  const end = Date.now() + options.duration * 1000;
  const faults = (async () => {
    while (Date.now() < end - 3000) {
      await sleep(faultRandom.int(2000, 6000));
      if (Date.now() < end - 3000) await injectFault();
    }
  })();
  while (Date.now() < end) {
    await randomOperation();
    // Mostly quick work, now and then a pause long enough for everything to arrive.
    await sleep(opsRandom.chance(0.05) ? opsRandom.int(1000, 3000) : opsRandom.int(5, 250));
  }
  await faults;
  while (recoveries.size > 0) await Promise.all([...recoveries]);
  await Promise.all([...checks]);
  ledger.step('faults', 'end of random work', []);
  console.log(`chaos: ${clock()} s: random work done (${ledger.steps.length} steps); waiting for quiet`);

  const failures = [];
  if (!server.running) {
    failures.push({ path: '', message: `the server exited by itself: ${JSON.stringify(server.unexpectedExits)}` });
    await server.start(serverScript);
  }
  for (const peer of peers) {
    if (peer.stopped) peer.signal('SIGCONT');
    if (!peer.running) peer.start({ port: server.port, env: peerEnv });
  }

  // Quiet: every view equal and unchanged for a few seconds.
  let last = null;
  let stableSince = 0;
  let views = null;
  let roomProblems = [];
  const converged = await waitFor(async () => {
    ({ views, roomProblems } = await snapshot());
    const signatures = [...views.values()].map(signature);
    const agreed = signatures.every((s) => s === signatures[0]) ? signatures[0] : null;
    if (agreed === null || agreed !== last) {
      last = agreed;
      stableSince = Date.now();
      return false;
    }
    return Date.now() - stableSince >= 4000;
  }, 150000, 250);
  console.log(`chaos: ${clock()} s: ${converged ? 'quiet' : 'still different after the quiet period'}`);

  if (!converged) {
    const difference = firstDifference(views);
    failures.push(difference ?? { path: '', message: 'the views kept changing' });
  }
  for (const problem of roomProblems) failures.push({ path: problem.path, message: `room entry ${problem.path} ${problem.message}` });

  const final = views.get(peers[0].name);
  for (const [relative, bytes] of final) {
    const hash = hashOf(bytes);
    if (hash !== EMPTY_HASH && !ledger.versions.has(hash)) {
      failures.push({ path: relative, message: `${relative} holds content nobody wrote (${bytes.length} bytes)` });
    }
  }

  const kept = new Map(); // hash -> where it is
  for (const [name, files] of views) for (const [relative, bytes] of files) kept.set(hashOf(bytes), `${name}:${relative}`);
  const trashes = new Map(peers.map((p) => [p.name, trashContents(p)]));
  for (const [name, items] of trashes) for (const item of items) if (!kept.has(hashOf(item.bytes))) kept.set(hashOf(item.bytes), `${name} Trash:${item.name}`);
  for (const [hash, { writer, path: relative }] of ledger.mustSurvive(PEERS)) {
    if (!kept.has(hash)) {
      failures.push({ path: relative, message: `lost ${ledger.describe(hash)}, ${writer}'s last version of ${relative}: in no folder and no Trash` });
    }
  }

  for (const peer of peers) {
    const { hidden, others } = filesOfFolder(peer.folder);
    if (others.length > 0) failures.push({ path: others[0], message: `${peer.name}'s folder holds non-regular files: ${others.join(', ')}` });
    if (hidden.length > 0) console.log(`chaos: note: hidden files left in ${peer.name}'s folder: ${hidden.join(', ')}`);
  }
  const stray = strayFiles();
  if (stray.length > 0) failures.push({ path: stray[0], message: `files appeared outside the folders: ${stray.join(', ')}` });

  if (converged) {
    const healthy = await waitFor(() => peers.every((p) => p.lastHealth() === 'upToDate'), 30000, 100);
    if (!healthy) {
      for (const peer of peers) {
        if (peer.lastHealth() !== 'upToDate') failures.push({ path: '', message: `${peer.name} reports "${peer.lastHealth()}" after the folders agreed` });
      }
    }
  }

  restarting = false;
  for (const peer of peers) {
    for (const crash of peer.crashes.filter((c) => !isOfflineStart(c))) failures.push({ path: '', message: `${peer.name} (start ${crash.start}) exited by itself at ${crash.at} s with ${crash.code ?? crash.signal}` });
    // An error line is something the person at that peer would be shown; only a start while the server was down
    // is expected here.
    for (const e of peer.events.filter((e) => e.event === 'error' && e.message !== OFFLINE_START)) {
      failures.push({ path: '', message: `${peer.name} (start ${e.start}) reported an error at ${e.at} s: ${e.message}` });
    }
    const result = await peer.terminate(15000);
    if (result.code !== 0) failures.push({ path: '', message: `${peer.name} did not stop cleanly on SIGTERM: ${result.code ?? result.signal}` });
  }
  js.close();
  await server.kill('SIGTERM');

  // What the peers said, for the report either way.
  for (const peer of peers) {
    const kinds = {};
    for (const e of peer.events) kinds[e.event] = (kinds[e.event] ?? 0) + 1;
    const unreadable = peer.lines.filter((l) => l.text.includes('Could not read file')).length;
    console.log(`chaos: ${peer.name}: ${peer.starts} starts, ${trashes.get(peer.name).length} in Trash, events ${JSON.stringify(kinds)}, "Could not read file" ${unreadable}`);
    const offline = peer.crashes.filter(isOfflineStart).length;
    if (offline > 0) console.log(`chaos:   ${peer.name} could not start while the server was down ${offline} times`);
    for (const e of peer.events.filter((e) => e.event === 'error')) console.log(`chaos:   ${peer.name} error at ${e.at} s: ${e.message}`);
  }
  for (const note of notes) console.log(`chaos: note: ${note}`);
  console.log(`chaos: ${ledger.steps.length} steps, ${ledger.versions.size} versions, ${ledger.mustSurvive(PEERS).size} that must survive, ${final.size} files at the end`);

  fs.writeFileSync(
    path.join(root, 'logs', 'steps.txt'),
    ledger.steps.map((s) => `#${s.n} ${s.at}s ${s.actor}: ${s.op} [${s.paths.join(', ')}] ${s.detail}\n`).join(''),
  );
  if (failures.length === 0) {
    console.log(`chaos: PASSED, seed ${options.seed}`);
    return 0;
  }
  console.log(`chaos: FAILED, seed ${options.seed}, ${failures.length} failures:`);
  for (const failure of failures) console.log(`  - ${failure.message}`);
  const first = failures.find((f) => f.path) ?? failures[0];
  console.log(`chaos: first failure: ${first.message}`);
  if (first.path) printSteps(first.path);
  return 1;
}

main().then(
  (code) => {
    clearTimeout(watchdog);
    finish(code);
  },
  (error) => {
    clearTimeout(watchdog);
    console.log(`chaos: FAILED, seed ${options.seed}: ${error.stack ?? error}`);
    finish(1);
  },
);
