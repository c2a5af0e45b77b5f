// Decodes the binary frames a room client sent, in order, with the reference y-protocols implementation, and
// prints what a Yjs peer makes of them as one JSON document on stdout.
//   node decode_room_frames.mjs <dir with frame-0.bin, frame-1.bin, ...>
import fs from 'node:fs';
import path from 'node:path';
import * as Y from 'yjs';
import * as syncProtocol from 'y-protocols/sync';
import * as awarenessProtocol from 'y-protocols/awareness';
import * as decoding from 'lib0/decoding';
import * as encoding from 'lib0/encoding';

const dir = process.argv[2];
const files = fs.readdirSync(dir).filter((f) => /^frame-\d+\.bin$/.test(f))
  .sort((a, b) => parseInt(a.slice(6)) - parseInt(b.slice(6)));

const doc = new Y.Doc();
const awareness = new awarenessProtocol.Awareness(new Y.Doc());
awareness.setLocalState(null);
const out = [];

for (const file of files) {
  const bytes = new Uint8Array(fs.readFileSync(path.join(dir, file)));
  const decoder = decoding.createDecoder(bytes);
  const type = decoding.readVarUint(decoder);
  if (type === 0) {
    const encoder = encoding.createEncoder();
    const subtype = syncProtocol.readSyncMessage(decoder, encoder, doc, 'room');
    out.push({ type: 'sync', subtype, replyBytes: encoding.length(encoder), rest: decoding.hasContent(decoder) });
  } else if (type === 1) {
    const update = decoding.readVarUint8Array(decoder);
    let change = null;
    const onChange = (c) => { change = c; };
    awareness.on('change', onChange);
    awarenessProtocol.applyAwarenessUpdate(awareness, update, 'room');
    awareness.off('change', onChange);
    const states = {};
    for (const [id, state] of awareness.getStates()) {
      if (id !== awareness.clientID) states[id] = { state, clock: awareness.meta.get(id).clock };
    }
    out.push({ type: 'awareness', change, states, rest: decoding.hasContent(decoder) });
  } else {
    out.push({ type: 'other', value: type });
  }
}
// The awareness keeps a check timer running; without this the process would never end.
awareness.destroy();
process.stdout.write(JSON.stringify(out));
