'use strict';

// Reads which clients a Yjs update (version 1) names, without decoding its content: the clients whose structs it
// carries and those its deletions name. Applying an update costs Yjs work and memory for every client it names, also
// for deletions of clients the document has never seen (Yjs keeps those aside, and merges them again with every
// later update), so the room looks at them before the update reaches Yjs; and only the clients an update names can
// move on when it is applied, which spares the room a walk over all of its own. Where each client's structs begin
// tells whether the update brings positions the room holds already (an honest one does not, but when sent again),
// the only ones whose content is compared with the room's. Strings, binaries and values are skipped by their
// lengths; a malformed update throws, as Yjs would.

const decoding = require('lib0/decoding');

function skipVarUint(decoder) {
  for (;;) {
    if (decoder.pos >= decoder.arr.length) throw new Error('unexpected end of update');
    if ((decoder.arr[decoder.pos++] & 0x80) === 0) return;
  }
}

function skipBytes(decoder, count) {
  if (count > decoder.arr.length - decoder.pos) throw new Error('unexpected end of update');
  decoder.pos += count;
}

// A string, a byte array: a length and that many bytes.
function skipVarBytes(decoder) {
  skipBytes(decoder, decoding.readVarUint(decoder));
}

// A value as lib0 writes it (see lib0's readAny). Returns whether it is or holds bytes.
function skipAny(decoder) {
  const tag = decoding.readUint8(decoder);
  switch (tag) {
    case 127: // undefined
    case 126: // null
    case 121: // false
    case 120: // true
      return false;
    case 125: // integer
      skipVarUint(decoder);
      return false;
    case 124: // float32
      skipBytes(decoder, 4);
      return false;
    case 123: // float64
    case 122: // bigint64
      skipBytes(decoder, 8);
      return false;
    case 119: // string
      skipVarBytes(decoder);
      return false;
    case 116: // bytes
      skipVarBytes(decoder);
      return true;
    case 118: {
      // object: keys and values
      const count = decoding.readVarUint(decoder);
      let bytes = false;
      for (let i = 0; i < count; i++) {
        skipVarBytes(decoder);
        if (skipAny(decoder)) bytes = true;
      }
      return bytes;
    }
    case 117: // array
      return skipValues(decoder);
    default:
      throw new Error(`unknown value type ${tag}`);
  }
}

// A count and that many values. Returns whether any of them is or holds bytes.
function skipValues(decoder) {
  const count = decoding.readVarUint(decoder);
  let bytes = false;
  for (let i = 0; i < count; i++) if (skipAny(decoder)) bytes = true;
  return bytes;
}

// The content of an item, by its kind (the low five bits of its info byte). Returns whether it holds bytes.
function skipContent(decoder, kind) {
  switch (kind) {
    case 1: // deleted: a length
      skipVarUint(decoder);
      return false;
    case 2: {
      // JSON: strings
      const count = decoding.readVarUint(decoder);
      for (let i = 0; i < count; i++) skipVarBytes(decoder);
      return false;
    }
    case 3: // binary
      skipVarBytes(decoder);
      return true;
    case 4: // string
    case 5: // embed (JSON text)
      skipVarBytes(decoder);
      return false;
    case 6: // format: key and JSON text
      skipVarBytes(decoder);
      skipVarBytes(decoder);
      return false;
    case 7: {
      // type: its kind, and for XML elements and hooks a name
      const typeRef = decoding.readVarUint(decoder);
      if (typeRef === 3 || typeRef === 5) skipVarBytes(decoder);
      else if (typeRef > 6) throw new Error(`unknown type ${typeRef}`);
      return false;
    }
    case 8: // values
      return skipValues(decoder);
    case 9: // sub-document: guid and options
      skipVarBytes(decoder);
      return skipAny(decoder);
    default:
      throw new Error(`unknown content ${kind}`);
  }
}

// What `update` names: the clients whose structs it carries (`clients`), those its deletions name (`deletions`),
// and whether any of its content is bytes (`bytes`: a document applying it keeps views of the update's buffer). With
// `held(client, clock)`, whether it is true of where any client's structs begin (`overlaps`).
function scanUpdate(update, held = null) {
  const decoder = decoding.createDecoder(update);
  const clients = [];
  let overlaps = false;
  const deletions = [];
  let bytes = false;
  const sections = decoding.readVarUint(decoder);
  for (let s = 0; s < sections; s++) {
    const structs = decoding.readVarUint(decoder);
    const client = decoding.readVarUint(decoder);
    clients.push(client);
    const clock = decoding.readVarUint(decoder);
    if (held !== null && !overlaps && held(client, clock)) overlaps = true;
    for (let i = 0; i < structs; i++) {
      const info = decoding.readUint8(decoder);
      const kind = info & 0x1f;
      if (kind === 0 || kind === 10) {
        // a collected struct or a skip: a length
        skipVarUint(decoder);
        continue;
      }
      const origin = (info & 0x80) !== 0;
      const rightOrigin = (info & 0x40) !== 0;
      if (origin) {
        skipVarUint(decoder);
        skipVarUint(decoder);
      }
      if (rightOrigin) {
        skipVarUint(decoder);
        skipVarUint(decoder);
      }
      if (!origin && !rightOrigin) {
        // the parent: a root type's name or an item's id, and the key in it
        if (decoding.readVarUint(decoder) === 1) skipVarBytes(decoder);
        else {
          skipVarUint(decoder);
          skipVarUint(decoder);
        }
        if ((info & 0x20) !== 0) skipVarBytes(decoder);
      }
      if (skipContent(decoder, kind)) bytes = true;
    }
  }
  const count = decoding.readVarUint(decoder);
  for (let c = 0; c < count; c++) {
    deletions.push(decoding.readVarUint(decoder));
    const ranges = decoding.readVarUint(decoder);
    for (let r = 0; r < ranges; r++) {
      skipVarUint(decoder);
      skipVarUint(decoder);
    }
  }
  return { clients, deletions, bytes, overlaps };
}

module.exports = { scanUpdate };
