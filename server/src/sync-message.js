'use strict';

const encoding = require('lib0/encoding');

const MESSAGE_SYNC = 0;
const MESSAGE_AWARENESS = 1;
const MESSAGE_AUTH = 2;
const MESSAGE_QUERY_AWARENESS = 3;

// Smaller messages are joined into one buffer; larger ones go as their header and their own buffers, fragments of one
// WebSocket message, since a joined copy of a large update or of a whole room would cost as much memory again.
const JOIN_BELOW_BYTES = 256 * 1024;

// A sync message of `subtype` carrying the update made of `chunks`: one buffer, or the list of a message's fragments.
function syncMessage(subtype, chunks) {
  const length = chunks.reduce((sum, chunk) => sum + chunk.length, 0);
  const encoder = encoding.createEncoder();
  encoding.writeVarUint(encoder, MESSAGE_SYNC);
  encoding.writeVarUint(encoder, subtype);
  encoding.writeVarUint(encoder, length);
  if (length >= JOIN_BELOW_BYTES) return [encoding.toUint8Array(encoder), ...chunks];
  for (const chunk of chunks) encoding.writeUint8Array(encoder, chunk);
  return encoding.toUint8Array(encoder);
}

module.exports = { MESSAGE_SYNC, MESSAGE_AWARENESS, MESSAGE_AUTH, MESSAGE_QUERY_AWARENESS, syncMessage };
