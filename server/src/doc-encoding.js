'use strict';

const Y = require('yjs');

// An update encoder that hands back the buffers it wrote into instead of joining them into one: for a large room the
// joined copy would double, for the moment, the memory the room costs.
class ChunkedUpdateEncoder extends Y.UpdateEncoderV1 {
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
