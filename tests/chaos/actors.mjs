// The processes and clients of a run: the local server, velkari-peer processes and an in-process Yjs client, each
// able to be killed, restarted, stopped and continued, with everything they print kept for the report.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import WebSocket from 'ws';
import * as Y from 'yjs';
import * as syncProtocol from 'y-protocols/sync';
import * as encoding from 'lib0/encoding';
import * as decoding from 'lib0/decoding';
import helpers from '../../server/test/helpers.js';

const children = new Set();

// Kills every child still alive. Runs from the process's 'exit' handler too, so it must stay synchronous.
export function killAllChildren() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      try {
        child.kill('SIGKILL');
      } catch {
        // already gone
      }
    }
  }
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls a condition until it holds or the time is up; returns whether it held.
export async function waitFor(check, timeoutMs, intervalMs = 50) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return true;
    if (Date.now() >= end) return false;
    await sleep(intervalMs);
  }
}

function track(child, onLine, logStream) {
  children.add(child);
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    });
  });
  for (const [stream, source] of [
    [child.stdout, 'out'],
    [child.stderr, 'err'],
  ]) {
    if (!stream) continue;
    readline.createInterface({ input: stream }).on('line', (line) => {
      logStream.write(`${source} ${line}\n`);
      onLine(line, source);
    });
  }
  return exited;
}

export const publishableKeyFor = (port) =>
  'pk_test_' + Buffer.from(`127.0.0.1:${port}$`).toString('base64').replace(/=+$/, '');

export class Server {
  constructor({ root, clock }) {
    this.dataDir = path.join(root, 'server');
    this.log = fs.createWriteStream(path.join(root, 'logs', 'server.log'), { flags: 'a' });
    this.clock = clock;
    this.port = 0;
    this.child = null;
    this.exited = null;
    this.unexpectedExits = [];
  }

  get httpUrl() {
    return `http://127.0.0.1:${this.port}`;
  }

  get running() {
    return this.child !== null;
  }

  // Starts on port 0 the first time and on the same port afterwards, so that the peers reconnect to their URL.
  async start(serverScript) {
    for (let attempt = 0; ; attempt++) {
      const child = spawn(
        process.execPath,
        [serverScript, '--host', '127.0.0.1', '--port', String(this.port), '--data', this.dataDir, '--test-hooks'],
        { stdio: ['ignore', 'pipe', 'pipe'] },
      );
      let url = null;
      let keyLine = null;
      const ready = new Promise((resolve) => {
        keyLine = resolve;
      });
      this.log.write(`-- ${this.clock()} start\n`);
      const exited = track(
        child,
        (line) => {
          const match = /^Velkari local server: (\S+)/.exec(line);
          if (match) url = match[1];
          if (line.startsWith('Publishable key:')) keyLine(true);
        },
        this.log,
      );
      const outcome = await Promise.race([ready, exited.then(() => false)]);
      if (outcome) {
        this.port = Number(new URL(url).port);
        this.child = child;
        this.exited = exited;
        exited.then(({ code, signal }) => {
          if (this.child === child && !child.expectedExit) {
            this.unexpectedExits.push({ at: this.clock(), code, signal });
            this.child = null;
          }
        });
        return;
      }
      // The port of a killed server can take a moment to come free.
      if (attempt >= 20) throw new Error(`the server did not start on port ${this.port}`);
      await sleep(250);
    }
  }

  async kill(signal) {
    const child = this.child;
    if (!child) return;
    child.expectedExit = true;
    this.log.write(`-- ${this.clock()} ${signal}\n`);
    child.kill(signal);
    const result = await Promise.race([this.exited, sleep(15000).then(() => null)]);
    if (!result) {
      child.kill('SIGKILL');
      await this.exited;
    }
    this.child = null;
    return result;
  }

  async sessionToken(email) {
    const response = await fetch(`${this.httpUrl}/__test/session-token`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email }),
    });
    if (!response.ok) throw new Error(`session token: ${response.status}`);
    return (await response.json()).jwt;
  }

  // Rooms admit only the members of their project: the token's user joins it, or creates it when the server has
  // none.
  becomeMember(room, token) {
    return helpers.becomeMember(this.httpUrl, room, token);
  }

  // The room's document as the server holds it.
  async roomDocument(room) {
    const response = await fetch(`${this.httpUrl}/__test/rooms/${encodeURIComponent(room)}/document`);
    if (!response.ok) throw new Error(`room document: ${response.status}`);
    const doc = new Y.Doc();
    Y.applyUpdate(doc, new Uint8Array(await response.arrayBuffer()));
    return doc;
  }
}

export class PeerProcess {
  constructor({ name, root, binary, clock }) {
    this.name = name;
    this.home = path.join(root, name);
    this.folder = path.join(this.home, 'folder');
    this.dataDir = path.join(this.home, 'data');
    this.trash = path.join(this.dataDir, 'share', 'Trash', 'files');
    this.binary = binary;
    this.clock = clock;
    this.log = fs.createWriteStream(path.join(root, 'logs', `${name}.log`), { flags: 'a' });
    fs.mkdirSync(this.folder, { recursive: true });
    fs.mkdirSync(this.dataDir, { recursive: true });
    this.child = null;
    this.exited = null;
    this.stopped = false;
    this.lines = []; // {at, start, text}: every line it printed, JSON or not
    this.events = []; // parsed JSON lines
    this.starts = 0;
    this.crashes = [];
    this.onUnexpectedExit = null;
  }

  get running() {
    return this.child !== null;
  }

  start({ port, env }) {
    this.starts += 1;
    const start = this.starts;
    this.log.write(`-- ${this.clock()} start ${start}\n`);
    const child = spawn(
      this.binary,
      [
        '--server', `ws://127.0.0.1:${port}`, '--auth-key', publishableKeyFor(port),
        '--email', `${this.name}@example.com`, '--sign-up',
        '--name', this.name, '--folder', this.folder, '--room', env.room, '--data', this.dataDir,
      ],
      { stdio: ['ignore', 'pipe', 'pipe'], env: { ...env.processEnv, VELKARI_PASSWORD: `chaos password of ${this.name}` } },
    );
    this.child = child;
    this.stopped = false;
    this.exited = track(
      child,
      (text) => {
        const at = this.clock();
        this.lines.push({ at, start, text });
        if (text.startsWith('{')) {
          try {
            this.events.push({ at, start, ...JSON.parse(text) });
          } catch {
            // a log line that happens to start with a brace
          }
        }
      },
      this.log,
    );
    this.exited.then(({ code, signal }) => {
      this.log.write(`-- ${this.clock()} exit ${code ?? signal}\n`);
      if (!child.expectedExit) {
        const errors = this.events.filter((e) => e.start === start && e.event === 'error');
        const crash = { at: this.clock(), start, code, signal, error: errors.at(-1)?.message ?? null };
        this.crashes.push(crash);
        if (this.onUnexpectedExit) this.onUnexpectedExit(crash);
      }
      if (this.child === child) this.child = null;
    });
  }

  initialSyncsDone(start = this.starts) {
    return this.lines.some((l) => l.start === start && l.text.includes('[FileSyncBridge] Initial sync complete'));
  }

  lastHealth() {
    for (let i = this.events.length - 1; i >= 0; i--) {
      const e = this.events[i];
      if (e.start !== this.starts) break;
      if (e.event === 'health') return e.value;
    }
    return null;
  }

  signal(name) {
    if (!this.child) return;
    this.log.write(`-- ${this.clock()} ${name}\n`);
    this.child.kill(name);
    if (name === 'SIGSTOP') this.stopped = true;
    if (name === 'SIGCONT') this.stopped = false;
  }

  async kill() {
    const child = this.child;
    if (!child) return;
    child.expectedExit = true;
    this.signal('SIGKILL');
    await this.exited;
    this.child = null;
    this.stopped = false;
  }

  // SIGTERM, as Ctrl+C: the peer must stop by itself with status 0.
  async terminate(timeoutMs) {
    const child = this.child;
    if (!child) return { code: 0, signal: null };
    if (this.stopped) this.signal('SIGCONT');
    child.expectedExit = true;
    this.signal('SIGTERM');
    const result = await Promise.race([this.exited, sleep(timeoutMs).then(() => null)]);
    if (!result) {
      child.kill('SIGKILL');
      await this.exited;
    }
    this.child = null;
    return result ?? { code: null, signal: 'did not stop' };
  }
}

// A Yjs client of the room in this process, as a web page would be: its own document, a WebSocket with a fresh
// session token for every connection (tokens live a minute, the run is longer), reconnecting whenever it drops.
export class JsClient {
  constructor({ name, server, room, clock }) {
    this.name = name;
    this.server = server;
    this.room = room;
    this.clock = clock;
    this.doc = new Y.Doc();
    this.socket = null;
    this.synced = false;
    this.closed = false;
    this.connects = 0;
    this.doc.on('update', (update, origin) => {
      if (origin === this || !this.socket || this.socket.readyState !== WebSocket.OPEN) return;
      const encoder = encoding.createEncoder();
      encoding.writeVarUint(encoder, 0);
      syncProtocol.writeUpdate(encoder, update);
      this.socket.send(encoding.toUint8Array(encoder));
    });
  }

  start() {
    this.closed = false;
    this.connect();
  }

  async connect() {
    if (this.closed) return;
    let token;
    try {
      token = await this.server.sessionToken(`${this.name}@example.com`);
      await this.server.becomeMember(this.room, token);
    } catch {
      setTimeout(() => this.connect(), 300);
      return;
    }
    if (this.closed) return;
    this.connects += 1;
    const socket = new WebSocket(`ws://127.0.0.1:${this.server.port}/parties/sync-room/${this.room}`, {
      headers: { Authorization: `Bearer ${token}` },
    });
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    const send = (encoder) => {
      if (socket.readyState === WebSocket.OPEN) socket.send(encoding.toUint8Array(encoder));
    };
    socket.on('open', () => {
      const encoder = encoding.createEncoder();
      encoding.writeVarUint(encoder, 0);
      syncProtocol.writeSyncStep1(encoder, this.doc);
      send(encoder);
    });
    socket.on('message', (data) => {
      const decoder = decoding.createDecoder(new Uint8Array(data));
      if (decoding.readVarUint(decoder) !== 0) return; // presence does not matter here
      const reply = encoding.createEncoder();
      encoding.writeVarUint(reply, 0);
      const kind = syncProtocol.readSyncMessage(decoder, reply, this.doc, this);
      if (encoding.length(reply) > 1) send(reply);
      if (kind === syncProtocol.messageYjsSyncStep2) this.synced = true;
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.synced = false;
      if (!this.closed) setTimeout(() => this.connect(), 200);
    });
  }

  close() {
    this.closed = true;
    if (this.socket) this.socket.terminate();
    this.socket = null;
  }
}
