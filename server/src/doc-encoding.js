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
  // With `sink`, the buffers written are handed to it as they fill (at the latest before the next struct) and let go
  // of here: writing a room out then holds a buffer or two of it, not a copy.
  constructor(chunkBytes = CHUNK_BYTES, sink = null) {
    super();
    this.chunkBytes = chunkBytes;
    this.sink = sink;
  }

  writeInfo(info) {
    if (this.sink) {
      const encoder = this.restEncoder;
      // lib0 doubles the buffer of small writes without bound: it starts again at chunkBytes.
      if (encoder.cbuf.length > this.chunkBytes && encoder.cpos > 0) this.nextBuffer();
      this.drain();
    }
    super.writeInfo(info);
  }

  drain() {
    const { bufs } = this.restEncoder;
    for (const buffer of bufs) if (buffer.length > 0) this.sink(buffer);
    bufs.length = 0;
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

// What a peer at `stateVector` lacks of `doc`, as buffers that together are the bytes of Y.encodeStateAsUpdate; with
// `sink`, handed to it one after the other as they are written (see ChunkedUpdateEncoder), and none returned.
function encodeStateAsUpdateChunks(doc, stateVector = new Uint8Array([0]), chunkBytes = CHUNK_BYTES, sink = null) {
  let chunks;
  // Updates still waiting for what they depend on are merged into the answer by Yjs itself, which needs one buffer.
  if (doc.store.pendingStructs || doc.store.pendingDs) chunks = [Y.encodeStateAsUpdate(doc, stateVector)];
  else {
    const written = Y.encodeStateAsUpdateV2(doc, stateVector, new ChunkedUpdateEncoder(chunkBytes, sink));
    chunks = (Array.isArray(written) ? written : [written]).filter((c) => c.length > 0);
  }
  if (!sink) return chunks;
  for (const chunk of chunks) sink(chunk);
  return [];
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

// About the content bytes `transaction` deleted, counted before its end drops them from the document.
function deletedContentBytes(transaction) {
  let bytes = 0;
  Y.iterateDeletedStructs(transaction, transaction.deleteSet, (struct) => {
    if (struct instanceof Y.Item) bytes += contentBytes(struct.content);
  });
  return bytes;
}

// Smaller buffers of a piece are joined into blocks of about this size: each buffer of a message goes out as a
// WebSocket frame of its own.
const BLOCK_BYTES = 64 * 1024;

function varUint(value) {
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, value);
  return encoding.toUint8Array(encoder);
}

// The ids an item cannot be integrated without when written from `offset` (its neighbours when it was inserted, and
// the type it is in); from an offset, its left neighbour is its own previous character.
function dependencies(struct, offset = 0) {
  if (!(struct instanceof Y.Item)) return [];
  const ids = [offset > 0 ? Y.createID(struct.id.client, struct.id.clock + offset - 1) : struct.origin, struct.rightOrigin];
  const parent = struct.parent;
  if (parent instanceof Y.ID) ids.push(parent);
  else if (parent && parent._item) ids.push(parent._item.id);
  return ids.filter((id) => id);
}

const isHighSurrogate = (code) => code >= 0xd800 && code <= 0xdbff;

// About the bytes one element of an array's content takes in an update.
function elementBytes(value) {
  if (typeof value === 'string') return value.length + 1;
  if (value instanceof Uint8Array) return value.length + 1;
  if (value !== null && typeof value === 'object') return JSON.stringify(value, (k, v) => (v instanceof Uint8Array ? '' : v)).length;
  return 9;
}

// How much of `struct` from `offset` up to (not including) `stop` fits in about `room` bytes: the length in the
// struct's units, at least 1 where anything is left. Contents of one unit (a binary, a type) go whole; text is not cut
// in the middle of a character of two units, which the receiver would read as two replacement characters.
function fitting(struct, offset, stop, room) {
  const content = struct.content;
  const left = stop - offset;
  if (content instanceof Y.ContentString) {
    const str = content.str;
    let count = Math.min(left, Math.max(1, room));
    for (;;) {
      const bytes = Buffer.byteLength(str.slice(offset, offset + count), 'utf8');
      if (bytes <= room || count === 1) break;
      count = Math.max(1, Math.floor((count * room) / bytes));
    }
    if (count < left && count > 1 && isHighSurrogate(str.charCodeAt(offset + count - 1))) count -= 1;
    return count;
  }
  if (content instanceof Y.ContentAny || content instanceof Y.ContentJSON) {
    let bytes = 0;
    let count = 0;
    while (count < left) {
      bytes += elementBytes(content.arr[offset + count]);
      if (bytes > room && count > 0) break;
      count += 1;
    }
    return count;
  }
  return left;
}

// Whether `struct` from `offset` up to `stop` takes at most `room` bytes in an update (about, for values).
function fits(struct, offset, stop, room) {
  const content = struct.content;
  if (content instanceof Y.ContentString) {
    // A unit takes one to three bytes.
    if ((stop - offset) * 3 <= room) return true;
    if (stop - offset > room) return false;
    return Buffer.byteLength(content.str.slice(offset, stop), 'utf8') <= room;
  }
  if (content instanceof Y.ContentAny || content instanceof Y.ContentJSON) {
    let bytes = 0;
    for (let i = offset; i < stop && bytes <= room; i++) bytes += elementBytes(content.arr[i]);
    return bytes <= room;
  }
  return !(struct instanceof Y.Item) || contentBytes(content) <= room;
}

// Writes `struct` from `offset` up to (not including) `stop`, both relative to its first clock. Yjs merges the
// structs of one client that follow each other into one, however large; a part of one is written as Yjs writes a
// struct from an offset, with a content cut at `stop`.
function writeSlice(encoder, struct, offset, stop) {
  if (stop >= struct.length) {
    struct.write(encoder, offset);
    return;
  }
  const view = Object.create(struct);
  if (struct instanceof Y.Item) {
    const content = struct.content;
    if (content instanceof Y.ContentString) view.content = new Y.ContentString(content.str.slice(0, stop));
    else if (content instanceof Y.ContentAny) view.content = new Y.ContentAny(content.arr.slice(0, stop));
    else if (content instanceof Y.ContentJSON) view.content = new Y.ContentJSON(content.arr.slice(0, stop));
    else if (content instanceof Y.ContentDeleted) view.content = new Y.ContentDeleted(stop);
    else throw new Error(`a struct of ${content.constructor.name} cannot be cut`);
  } else {
    view.length = stop;
  }
  view.write(encoder, offset);
}

// A new one each time: the pieces' buffers are handed over to another thread.
const emptyDeleteSet = () => new Uint8Array([0]);

const varUintBytes = (value) => (value < 0x80 ? 1 : Math.ceil(Math.log2(value + 1) / 7));

// Deletions (client -> [{clock, len}], or a list of such pairs) as one update without structs, version 1.
function deletionsUpdate(ranges) {
  const entries = ranges instanceof Map ? [...ranges] : ranges;
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, 0);
  encoding.writeVarUint(encoder, entries.length);
  for (const [client, list] of entries) {
    encoding.writeVarUint(encoder, client);
    encoding.writeVarUint(encoder, list.length);
    for (const { clock, len } of list) {
      encoding.writeVarUint(encoder, clock);
      encoding.writeVarUint(encoder, len);
    }
  }
  return encoding.toUint8Array(encoder);
}

// `ranges` (client -> [{clock, len}]) as updates without structs of about `pieceBytes` each; at least one.
function deleteSetPieces(ranges, pieceBytes) {
  const pieces = [];
  let part = []; // [client, ranges]
  let bytes = 0;
  const close = () => {
    pieces.push(deletionsUpdate(part));
    part = [];
    bytes = 0;
  };
  for (const [client, list] of [...ranges].sort((a, b) => b[0] - a[0])) {
    let run = [];
    bytes += varUintBytes(client) + 5;
    for (const range of list) {
      run.push(range);
      bytes += varUintBytes(range.clock) + varUintBytes(range.len);
      if (bytes >= pieceBytes) {
        part.push([client, run]);
        run = [];
        close();
        bytes += varUintBytes(client) + 5;
      }
    }
    if (run.length > 0) part.push([client, run]);
  }
  if (part.length > 0 || pieces.length === 0) close();
  return pieces;
}

// An answer is made from the document as it is while it goes out, which the room's changes meanwhile must not show
// half: a deletion made after the answer began goes with the change that made it (which reaches the peer after the
// answer), never in the answer's delete set, or a peer would see a replaced value gone before the one replacing it
// arrives. For the same reason a struct the answer has yet to send keeps its content when deleted meanwhile (the
// document would otherwise drop it, and the struct would arrive deleted); it is dropped once no answer needs it.
// Per document: { encoders (those still sending structs), spared (items kept whole for them), gcFilter (the
// document's own) }.
const inProgress = new WeakMap();

function beginAnswer(doc, encoder) {
  let state = inProgress.get(doc);
  if (!state) {
    state = { encoders: new Set(), spared: new Set(), gcFilter: doc.gcFilter };
    const lateDeletions = (transaction) => {
      if (transaction.deleteSet.clients.size === 0) return;
      for (const e of state.encoders) e.noteLateDeletions(transaction.deleteSet);
    };
    state.lateDeletions = lateDeletions;
    doc.on('afterTransaction', lateDeletions);
    doc.gcFilter = (item) => {
      for (const e of state.encoders) {
        if (e.unsent(item)) {
          state.spared.add(item);
          return false;
        }
      }
      return state.gcFilter(item);
    };
    inProgress.set(doc, state);
  }
  state.encoders.add(encoder);
}

function endAnswer(doc, encoder) {
  const state = inProgress.get(doc);
  if (!state || !state.encoders.delete(encoder)) return;
  for (const item of state.spared) {
    if (!doc.gcFilter(item)) continue; // another answer still needs it
    state.spared.delete(item);
    if (item.deleted && !item.keep) item.gc(doc.store, false);
  }
  if (state.encoders.size > 0) return;
  doc.gcFilter = state.gcFilter;
  doc.off('afterTransaction', state.lateDeletions);
  inProgress.delete(doc);
}

// `ranges` (sorted {clock, len}) without what `removed` (sorted, may overlap) covers.
function subtractRanges(ranges, removed) {
  const out = [];
  let r = 0;
  for (const { clock, len } of ranges) {
    let start = clock;
    const end = clock + len;
    while (r < removed.length && removed[r].clock + removed[r].len <= start) r += 1;
    for (let i = r; i < removed.length && removed[i].clock < end && start < end; i++) {
      const cut = removed[i];
      if (cut.clock > start) out.push({ clock: start, len: cut.clock - start });
      start = Math.max(start, cut.clock + cut.len);
    }
    if (start < end) out.push({ clock: start, len: end - start });
  }
  return out;
}

const isEmptyUpdate = (update) => update.length === 2 && update[0] === 0 && update[1] === 0;

// What a document gives a peer, as a series of Yjs updates ("pieces") of about `pieceBytes` each, made one at a time
// by next(), so that a room of any size goes out in messages of bounded size without a copy of the room in memory:
// the structs of each client from `from` up to `end` (a struct larger than a piece, which Yjs may have merged from
// many updates, is cut across pieces), then `waiting` (updates the room holds aside for changes it lacks, which the
// peer may have), then the deletions, the last piece carrying the end of them. Each piece can be applied on its own.
// The document may change between two pieces; what it gained past `end` is not in them. A struct the piece's structs
// depend on is put first where it is not yet sent (a receiver holds a struct whose neighbours it lacks aside, and
// retries it with every update that follows), but a receiver ends with the same document in any order.
// What PieceEncoder.fill answers when it stopped for its budget.
const PAUSED = 'paused';

class PieceEncoder {
  // The pieces a peer at `stateVector` lacks of `doc` as it is now.
  constructor(doc, stateVector = new Uint8Array([0]), pieceBytes = 1024 * 1024, { waiting = [] } = {}) {
    this.init(doc, Y.decodeStateVector(stateVector), null, pieceBytes);
    this.target = stateVector;
    this.waiting = waiting;
    this.late = new Map(); // client -> [{clock, len}] deleted after the answer began
    // The deletions are taken once the structs are sent, of those sent, as they were when the answer began: whatever
    // was deleted since, also of structs added since, is among the late ones.
    this.deletions = () => {
      const ds = Y.createDeleteSetFromStructStore(doc.store);
      const ranges = new Map();
      for (const [client, list] of ds.clients) {
        const limit = this.end.get(client) ?? Infinity;
        let kept = [];
        for (const { clock, len } of list) {
          if (clock >= limit) break;
          kept.push({ clock, len: Math.min(len, limit - clock) });
        }
        const late = this.late.get(client);
        if (late) kept = subtractRanges(kept, late.sort((a, b) => a.clock - b.clock));
        if (kept.length > 0) ranges.set(client, kept);
      }
      this.late = null;
      return ranges;
    };
    beginAnswer(doc, this);
  }

  // Deletions made by a transaction after the answer began (see beginAnswer).
  noteLateDeletions(deleteSet) {
    if (!this.late) return;
    for (const [client, list] of deleteSet.clients) {
      let late = this.late.get(client);
      if (!late) this.late.set(client, (late = []));
      for (const { clock, len } of list) late.push({ clock, len });
    }
  }

  // Whether `item` is among the structs still to be sent.
  unsent(item) {
    const next = this.next_.get(item.id.client);
    return next !== undefined && item.id.clock + item.length > next && item.id.clock < this.end.get(item.id.client);
  }

  // The answer is given up before its end: what it kept for itself is let go.
  close() {
    endAnswer(this.doc, this);
  }

  // The pieces of what `transaction` changed in `doc`, right after it: for passing it on in bounded messages. With
  // `clients`, only their structs are looked for (a transaction of a room of many clients changed few of them).
  static ofTransaction(doc, transaction, pieceBytes, clients = null) {
    const encoder = Object.create(PieceEncoder.prototype);
    let end = transaction.afterState;
    if (clients) {
      end = new Map();
      for (const client of clients) {
        const clock = transaction.afterState.get(client);
        if (clock !== undefined) end.set(client, clock);
      }
    }
    encoder.init(doc, transaction.beforeState, end, pieceBytes);
    encoder.waiting = [];
    encoder.deletions = () => transaction.deleteSet.clients;
    encoder.changes = true;
    return encoder;
  }

  // `end`: client -> the clock up to which its structs are sent (null: every client's, up to where the document has
  // it).
  init(doc, from, end, pieceBytes) {
    this.doc = doc;
    this.pieceBytes = pieceBytes;
    this.next_ = new Map(); // client -> first clock not yet sent
    this.end = new Map(); // client -> clock up to which its structs are sent
    const { clients } = doc.store;
    const take = (client, structs, upTo) => {
      const start = Math.max(from.get(client) || 0, structs[0].id.clock);
      if (start >= upTo) return;
      this.next_.set(client, start);
      this.end.set(client, upTo);
    };
    if (end === null) {
      for (const [client, structs] of clients) {
        const last = structs[structs.length - 1];
        take(client, structs, last.id.clock + last.length);
      }
    } else {
      for (const [client, upTo] of end) {
        const structs = clients.get(client);
        if (structs) take(client, structs, upTo);
      }
    }
    // The clients in the order they are taken up, as the map holds them: a struct another one needs goes first
    // whatever the order (see missing).
    this.order = this.end.keys();
    this.stack = []; // [client, clock]: send `client` up to and including `clock`
    this.onStack = new Set();
    this.phase = 'structs';
    this.piece = null;
    this.rest = null;
  }

  sent(client, clock) {
    const next = this.next_.get(client);
    return next === undefined || clock < next;
  }

  // The first struct `struct` (from `offset`) needs that is neither sent nor being sent, as [client, clock].
  missing(struct, offset) {
    for (const id of dependencies(struct, offset)) {
      if (id.client === struct.id.client || this.sent(id.client, id.clock) || this.onStack.has(id.client)) continue;
      // A struct of another client's that is not among those sent is not waited for.
      if (id.clock >= this.end.get(id.client)) continue;
      return [id.client, id.clock];
    }
    return null;
  }

  push(client, clock) {
    this.stack.push([client, clock]);
    this.onStack.add(client);
  }

  // The piece being filled: per client how many structs, from which clock, and where they are in the piece's encoder.
  section(client) {
    let section = this.piece.sections.get(client);
    if (!section) {
      section = { count: 0, clock: this.next_.get(client), segments: [] };
      this.piece.sections.set(client, section);
    }
    return section;
  }

  // Fills the piece until it holds pieceBytes or every struct is sent, or (with `budget`) until that many structs are
  // written. Returns true when it is full, false when every struct is sent, PAUSED when the budget ran out.
  fill(budget = Infinity) {
    const store = this.doc.store;
    for (;;) {
      if (budget-- <= 0) return PAUSED;
      if (this.stack.length === 0) {
        // One walk over the clients for the whole answer.
        let client;
        for (let at = this.order.next(); ; at = this.order.next()) {
          if (at.done) return false;
          if (this.next_.get(at.value) < this.end.get(at.value)) {
            client = at.value;
            break;
          }
        }
        this.push(client, this.end.get(client) - 1);
      }
      const [client, upTo] = this.stack[this.stack.length - 1];
      const clock = this.next_.get(client);
      if (clock > upTo || clock >= this.end.get(client)) {
        this.stack.pop();
        this.onStack.delete(client);
        continue;
      }
      const structs = store.clients.get(client);
      const struct = structs[Y.findIndexSS(structs, clock)];
      const offset = clock - struct.id.clock;
      const needed = this.missing(struct, offset);
      if (needed) {
        this.push(...needed);
        continue;
      }
      // Up to the end of the struct or of what is sent, within the piece: a larger struct is cut, one that cannot be
      // (a single value) goes alone.
      let stop = Math.min(struct.length, this.end.get(client) - struct.id.clock);
      const room = this.pieceBytes - this.piece.bytes;
      if (!fits(struct, offset, stop, room)) {
        const count = fitting(struct, offset, stop, room);
        if (!fits(struct, offset, offset + count, room) && this.piece.sections.size > 0) return true;
        stop = offset + count;
      }
      const section = this.section(client);
      const { encoder } = this.piece;
      const before = encoding.length(encoder.restEncoder);
      writeSlice(encoder, struct, offset, stop);
      const after = encoding.length(encoder.restEncoder);
      // The structs of one client follow each other in the encoder unless another client's came between.
      const { segments } = section;
      if (segments.length > 0 && segments[segments.length - 1] === before) segments[segments.length - 1] = after;
      else segments.push(before, after);
      section.count += 1;
      this.next_.set(client, struct.id.clock + stop);
      this.piece.bytes += after - before;
      if (this.piece.bytes >= this.pieceBytes) return true;
    }
  }

  // The piece as buffers, with the delete set given (the encoded empty one otherwise): each client's section, its head
  // and then its structs gathered from where they were written. A room of many clients has many small sections, which
  // are copied into blocks; large runs go out as views of the encoder's buffers.
  closePiece(deleteSet = emptyDeleteSet()) {
    const chunks = this.piece.encoder.toUint8Array();
    const starts = [];
    let position = 0;
    for (const chunk of chunks) {
      starts.push(position);
      position += chunk.length;
    }
    const out = [];
    let block = encoding.createEncoder();
    const flush = () => {
      if (encoding.length(block) > 0) out.push(encoding.toUint8Array(block));
      block = encoding.createEncoder();
    };
    // The encoder's bytes from `from` to `to`, as views of the buffers they are in.
    const parts = function* (from, to) {
      let lo = 0;
      let hi = starts.length - 1;
      while (lo < hi) {
        const mid = (lo + hi + 1) >> 1;
        if (starts[mid] <= from) lo = mid;
        else hi = mid - 1;
      }
      for (let i = lo; from < to; i++) {
        const end = Math.min(to, starts[i] + chunks[i].length);
        yield chunks[i].subarray(from - starts[i], end - starts[i]);
        from = end;
      }
    };
    encoding.writeVarUint(block, this.piece.sections.size);
    for (const [client, { count, clock, segments }] of this.piece.sections) {
      encoding.writeVarUint(block, count);
      encoding.writeVarUint(block, client);
      encoding.writeVarUint(block, clock);
      for (let i = 0; i < segments.length; i += 2) {
        const large = segments[i + 1] - segments[i] >= BLOCK_BYTES;
        if (large) flush();
        for (const part of parts(segments[i], segments[i + 1])) {
          if (large) out.push(part);
          else encoding.writeUint8Array(block, part);
        }
      }
      if (encoding.length(block) >= BLOCK_BYTES) flush();
    }
    if (deleteSet.length >= BLOCK_BYTES) {
      flush();
      out.push(deleteSet);
    } else encoding.writeUint8Array(block, deleteSet);
    flush();
    this.piece = null;
    return out;
  }

  // The pieces after the structs: what waits (each one copied, as the pieces are handed over), then the deletions.
  *restPieces() {
    for (const update of this.waiting) {
      const lacking = Y.diffUpdate(update, this.target);
      if (!isEmptyUpdate(lacking)) yield lacking;
    }
  }

  // The next piece: { buffers, last }, or null after the last. A peer reads the empty update as an acknowledgement:
  // no piece but a last one of a peer's answer is one, and the changes of a transaction end without one.
  // With `budget`, at most about that many structs are written; { paused: true } then says the piece is not done yet,
  // and the next call goes on with it (the document may change in between, as between pieces).
  next(budget = Infinity) {
    if (this.phase === 'structs') {
      if (!this.piece) this.piece = { sections: new Map(), bytes: 0, encoder: new ChunkedUpdateEncoder() };
      const filled = this.fill(budget);
      if (filled === PAUSED) return { paused: true };
      if (filled) return { buffers: this.closePiece(), last: false };
      this.phase = 'rest';
      endAnswer(this.doc, this);
      this.rest = this.restPieces();
      const ranges = this.deletions();
      this.deleteSets = ranges.size > 0 || !this.changes ? deleteSetPieces(ranges, this.pieceBytes) : [];
      const structs = this.piece.sections.size > 0;
      if (this.waiting.length === 0 && this.deleteSets.length <= 1) {
        this.phase = 'done';
        if (!structs && this.deleteSets.length === 0) return null;
        // The structs gathered so far and the deletions, whose piece has no structs: one piece.
        const ds = this.deleteSets.length === 1 ? this.deleteSets[0].subarray(1) : emptyDeleteSet();
        return { buffers: this.closePiece(ds), last: true };
      }
      if (structs) return { buffers: this.closePiece(), last: false };
      this.piece = null;
    }
    if (this.phase === 'rest') {
      const waiting = this.rest.next();
      if (!waiting.done) return { buffers: [waiting.value], last: false };
      if (this.deleteSets.length === 0) {
        this.phase = 'done';
        return null;
      }
      const piece = this.deleteSets.shift();
      if (this.deleteSets.length === 0) this.phase = 'done';
      return { buffers: [piece], last: this.phase === 'done' };
    }
    return null;
  }
}

// `update` (V2, as Yjs keeps what waits) in updates of about `pieceBytes` each, every one with the ids its first
// struct of each client needs: [{ update (V1), sections: [{ client, clock, end, needs: [ID] }], bytes }]. Structs
// for which `skip(client, clock, end)` is true are left out. With `missing(id)`, each piece holds one run of one
// client's structs, and a struct that needs another client's struct for which `missing` is true starts a new one:
// once its first struct can be integrated, a piece is integrated whole.
function splitUpdate(update, pieceBytes, skip = () => false, missing = null) {
  const { structs } = Y.decodeUpdateV2(update);
  const pieces = [];
  let piece = null;
  let section = null;
  const close = () => {
    const written = piece ? [...piece.sections.values()].filter((s) => s.count > 0) : [];
    piece = null;
    section = null;
    if (written.length === 0) return;
    const buffers = [varUint(written.length)];
    const sections = [];
    for (const { encoder, count, client, clock, end, needs } of written) {
      const head = encoding.createEncoder();
      encoding.writeVarUint(head, count);
      encoding.writeVarUint(head, client);
      encoding.writeVarUint(head, clock);
      buffers.push(encoding.toUint8Array(head), ...encoder.toUint8Array());
      sections.push({ client, clock, end, needs });
    }
    buffers.push(emptyDeleteSet());
    const bytes = new Uint8Array(Buffer.concat(buffers));
    pieces.push({ update: bytes, sections, bytes: bytes.length });
  };
  for (const struct of structs) {
    if (struct instanceof Y.Skip) {
      section = null;
      continue;
    }
    const { client, clock } = struct.id;
    if (skip(client, clock, clock + struct.length)) {
      section = null;
      continue;
    }
    for (let offset = 0; offset < struct.length; ) {
      if (!piece) piece = { sections: new Map(), bytes: 0 };
      // A piece holds one run of each client's structs: a gap starts a new piece.
      const at = clock + offset;
      const waits = missing !== null && offset === 0 && dependencies(struct).some((id) => id.client !== client && missing(id));
      if (!section || section.client !== client || section.end !== at || waits) {
        if (piece.sections.has(client) || (missing !== null && piece.sections.size > 0)) {
          close();
          continue;
        }
        section = { encoder: new ChunkedUpdateEncoder(), count: 0, client, clock: at, end: at, needs: dependencies(struct, offset) };
        if (at > 0) section.needs.push(Y.createID(client, at - 1));
        piece.sections.set(client, section);
      }
      let stop = struct.length;
      const room = pieceBytes - piece.bytes;
      if (!fits(struct, offset, stop, room)) {
        const count = fitting(struct, offset, stop, room);
        if (!fits(struct, offset, offset + count, room) && (section.count > 0 || piece.sections.size > 1)) {
          close();
          continue;
        }
        stop = offset + count;
      }
      const before = encoding.length(section.encoder.restEncoder);
      writeSlice(section.encoder, struct, offset, stop);
      section.count += 1;
      section.end = clock + stop;
      piece.bytes += encoding.length(section.encoder.restEncoder) - before;
      offset = stop;
      if (piece.bytes >= pieceBytes) close();
    }
  }
  close();
  return pieces;
}

module.exports = { encodeStateAsUpdateChunks, PieceEncoder, splitUpdate, deletedContentBytes, dependencies, deletionsUpdate };
