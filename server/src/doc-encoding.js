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

module.exports = { encodeStateAsUpdateChunks };
