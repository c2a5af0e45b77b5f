'use strict';

const Y = require('yjs');
const encoding = require('lib0/encoding');

// Largest buffer the encoder writes into. lib0 doubles its buffer each time one is full, so the last one of a large
// room's state can be as large as everything before it and mostly empty: the pieces held up to twice the room.
const CHUNK_BYTES = 1024 * 1024;

const utf8 = new TextEncoder();

// An update encoder that hands back the buffers it wrote into instead of joining them into one (for a large room the
// joined copy would double, for the moment, the memory the room costs). Strings and binary contents, nearly all of a
// room's bytes, are written straight into buffers of at most `chunkBytes`, split across them where they do not fit;
// the pieces only ever form one byte stream.
class ChunkedUpdateEncoder extends Y.UpdateEncoderV1 {
  constructor(chunkBytes = CHUNK_BYTES) {
    super();
    this.chunkBytes = chunkBytes;
  }

  // Leaves the current buffer as far as it is written and starts one twice its size, as lib0 would, but of at most
  // chunkBytes.
  nextBuffer() {
    const encoder = this.restEncoder;
    if (encoder.cpos > 0) encoder.bufs.push(encoder.cbuf.subarray(0, encoder.cpos));
    encoder.cbuf = new Uint8Array(Math.min(this.chunkBytes, Math.max(64, encoder.cbuf.length * 2)));
    encoder.cpos = 0;
  }

  writeBytes(bytes) {
    const encoder = this.restEncoder;
    for (let done = 0; done < bytes.length; ) {
      if (encoder.cpos === encoder.cbuf.length) this.nextBuffer();
      const count = Math.min(encoder.cbuf.length - encoder.cpos, bytes.length - done);
      encoder.cbuf.set(bytes.subarray(done, done + count), encoder.cpos);
      encoder.cpos += count;
      done += count;
    }
  }

  // As lib0 writes a string (its UTF-8 length, then the bytes), without an intermediate copy.
  writeText(text) {
    const encoder = this.restEncoder;
    encoding.writeVarUint(encoder, Buffer.byteLength(text, 'utf8'));
    let rest = text;
    while (rest.length > 0) {
      // A character takes up to four bytes and is never split by encodeInto: with less room it waits for the next
      // buffer.
      if (encoder.cbuf.length - encoder.cpos < 4) this.nextBuffer();
      const { read, written } = utf8.encodeInto(rest, encoder.cbuf.subarray(encoder.cpos));
      encoder.cpos += written;
      rest = read === rest.length ? '' : rest.slice(read);
    }
  }

  writeString(text) {
    this.writeText(text);
  }

  writeKey(key) {
    this.writeText(key);
  }

  writeBuf(bytes) {
    encoding.writeVarUint(this.restEncoder, bytes.length);
    this.writeBytes(bytes);
  }

  writeAny(value) {
    if (typeof value !== 'string') {
      encoding.writeAny(this.restEncoder, value);
      return;
    }
    encoding.write(this.restEncoder, 119); // lib0's tag for a string
    this.writeText(value);
  }

  toUint8Array() {
    const { bufs, cbuf, cpos } = this.restEncoder;
    return [...bufs, cbuf.subarray(0, cpos)];
  }
}

// What a peer at `stateVector` lacks of `doc`, as buffers that together are the bytes of Y.encodeStateAsUpdate.
function encodeStateAsUpdateChunks(doc, stateVector = new Uint8Array([0]), chunkBytes = CHUNK_BYTES) {
  // Updates still waiting for what they depend on are merged into the answer by Yjs itself, which needs one buffer.
  if (doc.store.pendingStructs || doc.store.pendingDs) return [Y.encodeStateAsUpdate(doc, stateVector)];
  const chunks = Y.encodeStateAsUpdateV2(doc, stateVector, new ChunkedUpdateEncoder(chunkBytes));
  return Array.isArray(chunks) ? chunks.filter((c) => c.length > 0) : [chunks];
}

// About the bytes `content` takes in an update.
function contentBytes(content) {
  if (content instanceof Y.ContentString) return content.str.length;
  if (content instanceof Y.ContentBinary) return content.content.length;
  if (content instanceof Y.ContentAny) {
    let bytes = 0;
    for (const value of content.arr) bytes += typeof value === 'string' ? value.length : 8;
    return bytes;
  }
  return 0;
}

// Smaller buffers of a piece are joined into blocks of about this size: each buffer of a message goes out as a
// WebSocket frame of its own.
const BLOCK_BYTES = 64 * 1024;

function varUint(value) {
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, value);
  return encoding.toUint8Array(encoder);
}

// `buffers` with runs of small ones joined.
function coalesce(buffers) {
  const out = [];
  let run = [];
  let runBytes = 0;
  const flush = () => {
    if (run.length === 1) out.push(run[0]);
    else if (run.length > 1) out.push(new Uint8Array(Buffer.concat(run, runBytes)));
    run = [];
    runBytes = 0;
  };
  for (const buffer of buffers) {
    if (buffer.length === 0) continue;
    if (buffer.length >= BLOCK_BYTES) {
      flush();
      out.push(buffer);
      continue;
    }
    run.push(buffer);
    runBytes += buffer.length;
    if (runBytes >= BLOCK_BYTES) flush();
  }
  flush();
  return out;
}

// The clients an item cannot be integrated without (its neighbours when it was inserted, and the type it is in), as
// ids; items of the same client come before it anyway.
function dependencies(struct) {
  if (!(struct instanceof Y.Item)) return [];
  const ids = [struct.origin, struct.rightOrigin];
  const parent = struct.parent;
  if (parent && parent._item) ids.push(parent._item.id);
  return ids.filter((id) => id && id.client !== struct.id.client);
}

// What a peer at `stateVector` lacks of `doc`, as a series of Yjs updates ("pieces") of about `pieceBytes` each,
// made one at a time by next(), so that a room of any size goes out in messages of bounded size without a copy of
// the room in memory. Each piece can be applied on its own; the last one carries the delete set, the others an empty
// one. The document may change between two pieces: the pieces cover what it holds when the last is made. A struct
// the piece's structs depend on is put first where it is not yet sent (a receiver holds a struct whose neighbours it
// lacks aside, and retries it with every update that follows), but a receiver ends with the same document in any
// order.
class PieceEncoder {
  constructor(doc, stateVector = new Uint8Array([0]), pieceBytes = 1024 * 1024) {
    this.doc = doc;
    this.pieceBytes = pieceBytes;
    this.targetVector = Y.decodeStateVector(stateVector);
    this.next_ = new Map(); // client -> first clock not yet sent
    this.end = new Map(); // client -> clock up to which its structs are sent
    this.order = []; // clients by descending id; those before `at` are sent
    this.at = 0;
    this.target = stateVector;
    this.extend();
    this.stack = []; // [client, clock]: send `client` up to and including `clock`
    this.onStack = new Set();
    this.phase = 'structs';
    this.piece = null;
  }

  // Sends, besides what is left, what the document gained since: the clients with structs not yet sent, as Yjs orders
  // them. Returns whether there are any.
  extend() {
    // Only called once every client in the order is sent: the order starts again, so that a room of many clients
    // costs a walk over them per call, not a search of the order per client.
    this.order = [];
    this.at = 0;
    for (const [client, structs] of this.doc.store.clients) {
      const last = structs[structs.length - 1];
      const end = last.id.clock + last.length;
      const from = this.next_.get(client) ?? Math.max(this.targetVector.get(client) || 0, structs[0].id.clock);
      if (from >= end) continue;
      this.next_.set(client, from);
      this.order.push(client);
      this.end.set(client, end);
    }
    this.order.sort((a, b) => b - a);
    return this.at < this.order.length;
  }

  sent(client, clock) {
    const next = this.next_.get(client);
    return next === undefined || clock < next;
  }

  // The first struct `struct` needs that is neither sent nor being sent, as [client, clock].
  missing(struct) {
    for (const id of dependencies(struct)) {
      if (this.sent(id.client, id.clock) || this.onStack.has(id.client)) continue;
      // A struct of another client's that is not there (or came after the first piece) is not waited for.
      if (id.clock >= Y.getState(this.doc.store, id.client)) continue;
      return [id.client, id.clock];
    }
    return null;
  }

  push(client, clock) {
    this.stack.push([client, clock]);
    this.onStack.add(client);
  }

  // The piece being filled: per client its structs' encoder, how many, from which clock.
  section(client) {
    let section = this.piece.sections.get(client);
    if (!section) {
      section = { encoder: new ChunkedUpdateEncoder(), count: 0, clock: this.next_.get(client) };
      this.piece.sections.set(client, section);
    }
    return section;
  }

  // Fills the piece until it holds pieceBytes or every struct is sent. Returns whether it is full.
  fill() {
    const store = this.doc.store;
    for (;;) {
      if (this.stack.length === 0) {
        while (this.at < this.order.length && !(this.next_.get(this.order[this.at]) < this.end.get(this.order[this.at]))) {
          this.at += 1;
        }
        if (this.at === this.order.length && !this.extend()) return false;
        const client = this.order[this.at];
        this.push(client, this.end.get(client) - 1);
      }
      const [client, upTo] = this.stack[this.stack.length - 1];
      const clock = this.next_.get(client);
      if (clock > upTo || clock >= Y.getState(store, client)) {
        this.stack.pop();
        this.onStack.delete(client);
        continue;
      }
      const structs = store.clients.get(client);
      const struct = structs[Y.findIndexSS(structs, clock)];
      const needed = this.missing(struct);
      if (needed) {
        this.push(...needed);
        continue;
      }
      // A struct as large as a piece goes alone.
      const bytes = struct instanceof Y.Item ? contentBytes(struct.content) : 0;
      if (bytes >= this.pieceBytes && this.piece.sections.size > 0) return true;
      const section = this.section(client);
      const before = encoding.length(section.encoder.restEncoder);
      struct.write(section.encoder, clock - struct.id.clock);
      section.count += 1;
      this.next_.set(client, struct.id.clock + struct.length);
      this.piece.bytes += encoding.length(section.encoder.restEncoder) - before;
      if (this.piece.bytes >= this.pieceBytes) return true;
    }
  }

  // The piece as buffers, with the delete set given (the encoded empty one otherwise).
  closePiece(deleteSet = new Uint8Array([0])) {
    const buffers = [varUint(this.piece.sections.size)];
    for (const [client, { encoder, count, clock }] of this.piece.sections) {
      const head = encoding.createEncoder();
      encoding.writeVarUint(head, count);
      encoding.writeVarUint(head, client);
      encoding.writeVarUint(head, clock);
      buffers.push(encoding.toUint8Array(head), ...encoder.toUint8Array());
    }
    buffers.push(deleteSet);
    this.piece = null;
    return coalesce(buffers);
  }

  deleteSet() {
    const ds = Y.createDeleteSetFromStructStore(this.doc.store);
    const encoder = encoding.createEncoder();
    encoding.writeVarUint(encoder, ds.clients.size);
    for (const [client, ranges] of [...ds.clients].sort((a, b) => b[0] - a[0])) {
      encoding.writeVarUint(encoder, client);
      encoding.writeVarUint(encoder, ranges.length);
      for (const { clock, len } of ranges) {
        encoding.writeVarUint(encoder, clock);
        encoding.writeVarUint(encoder, len);
      }
    }
    return encoding.toUint8Array(encoder);
  }

  // What waits in the document for changes it lacks, as one update the peer may lack too; null when nothing waits.
  waiting() {
    const { pendingStructs, pendingDs } = this.doc.store;
    const updates = [];
    if (pendingDs) updates.push(Y.convertUpdateFormatV2ToV1(pendingDs));
    if (pendingStructs) updates.push(Y.convertUpdateFormatV2ToV1(Y.diffUpdateV2(pendingStructs.update, this.target)));
    const merged = updates.length > 0 ? Y.mergeUpdates(updates) : null;
    // The peer may have all that waits: an empty update before the last piece would read as an acknowledgement.
    return merged && !(merged.length === 2 && merged[0] === 0 && merged[1] === 0) ? merged : null;
  }

  // The next piece: { buffers, last }, or null after the last.
  next() {
    if (this.phase === 'structs') {
      if (!this.piece) this.piece = { sections: new Map(), bytes: 0 };
      if (this.fill()) return { buffers: this.closePiece(), last: false };
      this.phase = 'waiting';
      const waiting = this.waiting();
      if (waiting) {
        // The structs gathered so far go first, then what waits, then the delete set in a piece of its own.
        if (this.piece.sections.size > 0) return { buffers: this.closePiece(), last: false };
        this.piece = null;
        this.phase = 'last';
        return { buffers: [waiting], last: false };
      }
      this.phase = 'done';
      return { buffers: this.closePiece(this.deleteSet()), last: true };
    }
    if (this.phase === 'waiting') {
      this.phase = 'last';
      const waiting = this.waiting();
      if (waiting) return { buffers: [waiting], last: false };
    }
    if (this.phase === 'last') {
      this.phase = 'done';
      this.piece = { sections: new Map(), bytes: 0 };
      return { buffers: this.closePiece(this.deleteSet()), last: true };
    }
    return null;
  }
}

module.exports = { encodeStateAsUpdateChunks, PieceEncoder, contentBytes };
