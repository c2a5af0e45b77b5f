// Other clients of a Velkari room, for the end-to-end tests. Every mode prints one JSON line per event on stdout.
//
//   node room-client.mjs js <http url> <room> <token>
//       A y-websocket provider around a yjs document. Prints {"event":"files","files":{path:content}} whenever
//       the document's files change, and takes commands on stdin, one JSON object a line:
//       {"op":"set","path":P,"content":C} (the metadata is made the way Velkari makes it) and {"op":"delete","path":P}.
//   node room-client.mjs raw <http url> <room> <token> <json array of [key, content]>
//       A bare sync-protocol peer: waits for the room's state, writes the given keys into "meta" and "content"
//       in one transaction, prints {"event":"sent"} and leaves.
//   node room-client.mjs writers <http url> <room>
//       Reads the room's document through the server's test hook and prints, for every "meta" key, the client
//       ids that ever wrote it and how often, and how many clients the room holds:
//       {"event":"writers","writers":{key:{client:count}},"clients":n}.

import crypto from 'node:crypto';
import readline from 'node:readline';
import WebSocket from 'ws';
import * as Y from 'yjs';
import * as syncProtocol from 'y-protocols/sync';
import * as encoding from 'lib0/encoding';
import * as decoding from 'lib0/decoding';
import { WebsocketProvider } from 'y-websocket';
import helpers from '../../server/test/helpers.js';

const [mode, httpUrl, room, token, extra] = process.argv.slice(2);
const wsBase = httpUrl.replace(/^http/, 'ws') + '/parties/sync-room';

const say = (object) => process.stdout.write(JSON.stringify(object) + '\n');

function metadataJSON(path, bytes) {
  return JSON.stringify({
    relativePath: path,
    contentHash: crypto.createHash('sha256').update(bytes).digest('hex'),
    size: bytes.length,
    modifiedDate: Date.now(),
    isDirectory: false,
  });
}

function setFile(doc, path, content) {
  doc.transact(() => {
    doc.getMap('meta').set(path, metadataJSON(path, Buffer.from(content, 'utf8')));
    doc.getMap('content').set(path, content);
  });
}

function filesOf(doc) {
  const files = {};
  const content = doc.getMap('content');
  for (const [path] of doc.getMap('meta')) {
    const value = content.get(path);
    // Long values are summarised so a line stays readable; the tests compare short texts only.
    if (typeof value === 'string') files[path] = value.length <= 4096 ? value : `<${value.length} characters>`;
  }
  return files;
}

// Rooms admit only the members of their project: the token's user joins it, or creates it when the server has none.
const becomeMember = () => helpers.becomeMember(httpUrl, room, token);

class AuthorizedWebSocket extends WebSocket {
  constructor(url, protocols) {
    super(url, protocols, { headers: { Authorization: `Bearer ${token}` } });
  }
}

async function runJsClient() {
  await becomeMember();
  const doc = new Y.Doc();
  const provider = new WebsocketProvider(wsBase, room, doc, { WebSocketPolyfill: AuthorizedWebSocket });
  provider.awareness.setLocalStateField('user', { name: 'Web Client', initials: 'WC' });
  let last = '';
  const report = () => {
    const files = filesOf(doc);
    const text = JSON.stringify(files);
    if (text === last) return;
    last = text;
    say({ event: 'files', files });
  };
  provider.on('sync', (synced) => {
    if (synced) {
      say({ event: 'synced' });
      report();
    }
  });
  doc.on('update', report);

  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', (line) => {
    if (!line.trim()) return;
    const command = JSON.parse(line);
    if (command.op === 'set') {
      setFile(doc, command.path, command.content);
    } else if (command.op === 'delete') {
      doc.transact(() => {
        doc.getMap('meta').delete(command.path);
        doc.getMap('content').delete(command.path);
      });
    }
    say({ event: 'done', op: command.op, path: command.path });
  });
  lines.on('close', () => {
    provider.destroy();
    process.exit(0);
  });
}

async function runRawPeer() {
  const entries = JSON.parse(extra);
  await becomeMember();
  const doc = new Y.Doc();
  const socket = new WebSocket(`${wsBase}/${room}`, { headers: { Authorization: `Bearer ${token}` } });
  socket.binaryType = 'arraybuffer';
  const send = (encoder) => socket.send(encoding.toUint8Array(encoder));
  socket.on('open', () => {
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, 0);
    syncProtocol.writeSyncStep1(encoder, doc);
    send(encoder);
  });
  socket.on('message', (data) => {
    const decoder = decoding.createDecoder(new Uint8Array(data));
    if (decoding.readVarUint(decoder) !== 0) return; // awareness and the rest do not matter here
    const reply = encoding.createEncoder();
    encoding.writeVarUint(reply, 0);
    const kind = syncProtocol.readSyncMessage(decoder, reply, doc, null);
    if (encoding.length(reply) > 1) send(reply);
    if (kind !== syncProtocol.messageYjsSyncStep2) return;
    const before = Y.encodeStateVector(doc);
    doc.transact(() => {
      for (const [key, content] of entries) {
        doc.getMap('meta').set(key, metadataJSON(key, Buffer.from(content, 'utf8')));
        doc.getMap('content').set(key, content);
      }
    });
    const update = encoding.createEncoder();
    encoding.writeVarUint(update, 0);
    syncProtocol.writeUpdate(update, Y.encodeStateAsUpdate(doc, before));
    send(update);
    say({ event: 'sent' });
    socket.close();
  });
  socket.on('close', () => process.exit(0));
  socket.on('error', (error) => {
    say({ event: 'error', message: String(error) });
    process.exit(1);
  });
}

async function printWriters() {
  const response = await fetch(`${httpUrl}/__test/rooms/${encodeURIComponent(room)}/document`);
  if (!response.ok) throw new Error(`document hook answered ${response.status}`);
  // Overwritten values stay in the struct store as deleted items that still know their map and key.
  const doc = new Y.Doc({ gc: false });
  Y.applyUpdate(doc, new Uint8Array(await response.arrayBuffer()));
  const meta = doc.getMap('meta');
  const writers = {};
  for (const [client, structs] of doc.store.clients) {
    for (const struct of structs) {
      if (!(struct instanceof Y.Item) || struct.parent !== meta || typeof struct.parentSub !== 'string') continue;
      const counts = (writers[struct.parentSub] ??= {});
      counts[client] = (counts[client] ?? 0) + 1;
    }
  }
  say({ event: 'writers', writers, clients: doc.store.clients.size });
}

const modes = { js: runJsClient, raw: runRawPeer, writers: printWriters };
if (!modes[mode]) {
  process.stderr.write(`unknown mode ${mode}\n`);
  process.exit(64);
}
modes[mode]().catch((error) => {
  say({ event: 'error', message: String(error?.stack ?? error) });
  process.exit(1);
});
