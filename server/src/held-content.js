'use strict';

// Whether an update brings, at (client, clock) positions a room holds already, something other than what the room
// holds there. Yjs skips such structs as known, so when two computers write under one client id (a copied disk) the
// room keeps the first one's structs and the second one's edit is lost while both are acknowledged. An honest peer
// brings positions the room holds only when it sends them again, with the same content; so this is asked only of an
// update that begins below what the room holds of one of its clients, and only where they overlap is compared.
//
// Compared, position by position (Yjs cuts and joins one client's structs at will, so their bounds say nothing): what
// a peer integrates an item from: the positions it was inserted between (its origin, which inside a struct is the
// position before, and its right origin); where it has neither, its parent and the key in it; its kind of content
// and that content (values, text, bytes, a type's kind and name). Not compared, since nothing is left there to
// compare: a collected struct on either side (what it held was deleted, on the sender's side or in the room), and
// content either side keeps only as a deleted length (of an update's item whose content was deleted, only where it
// was inserted is compared). A skip in an update is a gap, not content; deletions (the delete set) never contradict
// what the room holds.

const { isDeepStrictEqual } = require('node:util');
const Y = require('yjs');

// The id an item's part from `offset` on was inserted after.
const originAt = (item, offset) => (offset > 0 ? Y.createID(item.id.client, item.id.clock + offset - 1) : item.origin);

// What an item without neighbours names as its parent: a root type's name, or the id of the item holding its type
// (an item in the room holds the type itself; one decoded from an update, the name or id).
function parentOf(item) {
  const parent = item.parent;
  if (parent === null || typeof parent === 'string' || parent instanceof Y.ID) return parent;
  return parent._item ? parent._item.id : Y.findRootTypeKey(parent);
}

function sameParent(a, b) {
  const x = parentOf(a);
  const y = parentOf(b);
  if (x instanceof Y.ID && y instanceof Y.ID) return Y.compareIDs(x, y);
  return x === y;
}

// Whether `a` from `offsetA` and `b` from `offsetB` hold the same `length` units of content.
function sameContent(a, offsetA, b, offsetB, length) {
  const x = a.content;
  const y = b.content;
  if (x instanceof Y.ContentDeleted || y instanceof Y.ContentDeleted) return true;
  if (x.constructor !== y.constructor) return false;
  if (x instanceof Y.ContentString) {
    const s = x.str.slice(offsetA, offsetA + length);
    const t = y.str.slice(offsetB, offsetB + length);
    // Half of a character of two units travels, and is kept once Yjs cut it, as a replacement character: compared as
    // the bytes the text is sent as.
    return s === t || Buffer.from(s).equals(Buffer.from(t));
  }
  if (x instanceof Y.ContentAny || x instanceof Y.ContentJSON) {
    for (let i = 0; i < length; i++) if (!isDeepStrictEqual(x.arr[offsetA + i], y.arr[offsetB + i])) return false;
    return true;
  }
  if (x instanceof Y.ContentBinary) return Buffer.from(x.content).equals(Buffer.from(y.content));
  if (x instanceof Y.ContentEmbed) return isDeepStrictEqual(x.embed, y.embed);
  if (x instanceof Y.ContentFormat) return x.key === y.key && isDeepStrictEqual(x.value, y.value);
  if (x instanceof Y.ContentType) {
    const [s, t] = [x.type, y.type];
    return s.constructor === t.constructor && s.nodeName === t.nodeName && s.hookName === t.hookName;
  }
  if (x instanceof Y.ContentDoc) return x.doc.guid === y.doc.guid && isDeepStrictEqual(x.opts, y.opts);
  return false;
}

// Whether `a` and `b`, structs of one client, agree at the positions both take.
function agree(a, b) {
  const from = Math.max(a.id.clock, b.id.clock);
  const to = Math.min(a.id.clock + a.length, b.id.clock + b.length);
  if (from >= to || !(a instanceof Y.Item) || !(b instanceof Y.Item)) return true;
  const offsetA = from - a.id.clock;
  const offsetB = from - b.id.clock;
  const origin = originAt(a, offsetA);
  if (!Y.compareIDs(origin, originAt(b, offsetB)) || !Y.compareIDs(a.rightOrigin, b.rightOrigin)) return false;
  if (origin === null && a.rightOrigin === null && (!sameParent(a, b) || a.parentSub !== b.parentSub)) return false;
  return sameContent(a, offsetA, b, offsetB, to - from);
}

// The structs `structs` (a client's in a document's store) holds from `start` up to `end`.
function* structsWithin(structs, start, end) {
  if (!structs) return;
  const last = structs[structs.length - 1];
  if (start >= last.id.clock + last.length) return;
  for (let i = Y.findIndexSS(structs, start); i < structs.length && structs[i].id.clock < end; i++) yield structs[i];
}

// The first client whose structs in `update` (V1) differ from what `held(client, start, end)` gives (the structs held
// of `client` that take any of the positions from `start` up to `end`), or null when they agree.
function contradictedClient(update, held) {
  const { structs } = Y.decodeUpdate(update);
  for (const struct of structs) {
    // A collected struct or a skip holds nothing to compare; an item whose content was deleted, only where it was
    // inserted (its length costs the message a few bytes, the room's structs over it a walk).
    if (!(struct instanceof Y.Item)) continue;
    const { client, clock } = struct.id;
    const end = struct.content instanceof Y.ContentDeleted ? clock + 1 : clock + struct.length;
    for (const other of held(client, clock, end)) if (!agree(struct, other)) return client;
  }
  return null;
}

module.exports = { contradictedClient, structsWithin };
