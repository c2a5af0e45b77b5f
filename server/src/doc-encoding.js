'use strict';

const Y = require('yjs');
const encoding = require('lib0/encoding');

// Strings are written as lib0 does (length, then UTF-8), but copied whole: lib0 writes a string shorter than 10,000
// characters one byte at a time, which makes the state of a room of small files several times slower to encode.
function writeVarString(encoder, text) {
  if (text.length < 64) {
    encoding.writeVarString(encoder, text);
    return;
  }
  const bytes = Buffer.from(text, 'utf8');
  encoding.writeVarUint(encoder, bytes.length);
  encoding.writeUint8Array(encoder, bytes);
}

// An update encoder that hands back the buffers it wrote into instead of joining them into one: for a large room the
// joined copy would double, for the moment, the memory the room costs.
class ChunkedUpdateEncoder extends Y.UpdateEncoderV1 {
  writeString(text) {
    writeVarString(this.restEncoder, text);
  }

  writeKey(key) {
    writeVarString(this.restEncoder, key);
  }

  writeAny(value) {
    if (typeof value !== 'string') {
      encoding.writeAny(this.restEncoder, value);
      return;
    }
    encoding.write(this.restEncoder, 119); // lib0's tag for a string
    writeVarString(this.restEncoder, value);
  }

  toUint8Array() {
    const { bufs, cbuf, cpos } = this.restEncoder;
    return [...bufs, cbuf.subarray(0, cpos)];
  }
}

// What a peer at `stateVector` lacks of `doc`, as buffers that together are the bytes of Y.encodeStateAsUpdate.
function encodeStateAsUpdateChunks(doc, stateVector = new Uint8Array([0])) {
  // Updates still waiting for what they depend on are merged into the answer by Yjs itself, which needs one buffer.
  if (doc.store.pendingStructs || doc.store.pendingDs) return [Y.encodeStateAsUpdate(doc, stateVector)];
  const chunks = Y.encodeStateAsUpdateV2(doc, stateVector, new ChunkedUpdateEncoder());
  return Array.isArray(chunks) ? chunks.filter((c) => c.length > 0) : [chunks];
}

module.exports = { encodeStateAsUpdateChunks };
