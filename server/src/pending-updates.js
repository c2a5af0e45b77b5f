'use strict';

// What a room's document holds aside because it depends on changes the room lacks, kept here instead of in Yjs.
// Yjs keeps such structs as one update that it merges again with every update that follows, and tries again as a
// whole whenever any of the clients it waits for moved on: a peer restoring a large room in an order the room cannot
// apply makes every later piece cost the whole of what waits. Here what waits is cut into updates of about a piece
// each, every one with the ids its runs of structs need; an update is tried again only once all the ids one of its
// runs needs are in the document, on its own. What waits is bounded in bytes (the update that would pass the bound is
// refused whole) and in time (what waited longer is dropped; its sender sends it again when it reconnects, since the
// room's state does not count it).

const Y = require('yjs');
const { splitUpdate } = require('./doc-encoding');

// Each update kept costs its bytes and this much besides.
const ENTRY_COST = 256;

// What waits is cut into updates of a sixteenth of a piece: one is tried again whole whenever what its first structs
// need arrived, and applying it may stop at the next struct that needs more, so the smaller they are, the less is
// read again while a peer's changes arrive in an order the room cannot apply.
const SPLIT_DIVISOR = 16;

// A client's ranges of clocks held here, as sorted starts and their ends.
class Ranges {
  constructor() {
    this.starts = [];
    this.ends = [];
  }

  // The index of the last range starting at or before `clock`, or -1.
  find(clock) {
    let lo = 0;
    let hi = this.starts.length - 1;
    let found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (this.starts[mid] <= clock) {
        found = mid;
        lo = mid + 1;
      } else hi = mid - 1;
    }
    return found;
  }

  covers(start, end) {
    const i = this.find(start);
    return i >= 0 && this.ends[i] >= end;
  }

  add(start, end) {
    const i = this.find(start) + 1;
    this.starts.splice(i, 0, start);
    this.ends.splice(i, 0, end);
  }

  remove(start, end) {
    for (let i = this.find(start); i >= 0 && this.starts[i] === start; i--) {
      if (this.ends[i] === end) {
        this.starts.splice(i, 1);
        this.ends.splice(i, 1);
        return;
      }
    }
  }

  get size() {
    return this.starts.length;
  }
}

class PendingUpdates {
  constructor(doc, { pieceBytes, maxBytes = Infinity, maxAgeMs = Infinity }) {
    this.doc = doc;
    this.pieceBytes = pieceBytes;
    this.maxBytes = maxBytes;
    this.maxAgeMs = maxAgeMs;
    this.entries = new Set(); // { update (V1), sections, bytes, since, from }
    this.waiters = new Map(); // client -> entries one of whose runs needs an id of it
    this.held = new Map(); // client -> Ranges held here
    this.deletions = null; // { update (V2), bytes, since, clients }: deletions of structs not yet here
    this.bytes = 0;
    this.moved = new Set(); // clients whose state moved on since the last retry
    doc.on('afterTransactionCleanup', (transaction) => {
      for (const [client, clock] of transaction.afterState) {
        if ((transaction.beforeState.get(client) || 0) !== clock) this.moved.add(client);
      }
    });
  }

  get empty() {
    return this.entries.size === 0 && this.deletions === null;
  }

  // The updates held, for a peer that may have what they wait for (the deletions last).
  snapshot() {
    const updates = [...this.entries].map((entry) => entry.update);
    if (this.deletions) updates.push(Y.convertUpdateFormatV2ToV1(this.deletions.update));
    return updates;
  }

  // Applies `update` (V1) from `from`. What of it the document cannot take yet is kept, unless that would pass the
  // bound (`bounded`): returns { kept: the updates kept, as V1, refused: whether something was not kept }.
  apply(update, from, { bounded = true } = {}) {
    let result;
    try {
      Y.applyUpdate(this.doc, update, from);
    } finally {
      // Whatever happened, nothing is left with Yjs.
      result = this.take(from, bounded);
    }
    return result;
  }

  // Takes what Yjs set aside in the last transaction.
  take(from, bounded, since = Date.now()) {
    const store = this.doc.store;
    const { pendingStructs, pendingDs } = store;
    store.pendingStructs = null;
    store.pendingDs = null;
    const kept = [];
    let refused = false;
    if (pendingStructs) {
      const splitBytes = Math.max(1024, Math.floor(this.pieceBytes / SPLIT_DIVISOR));
      const pieces = splitUpdate(pendingStructs.update, splitBytes, (client, start, end) => {
        if (end <= Y.getState(store, client)) return true;
        const ranges = this.held.get(client);
        return ranges !== undefined && ranges.covers(start, end);
      });
      const bytes = pieces.reduce((sum, piece) => sum + piece.bytes + ENTRY_COST, 0);
      if (bounded && this.bytes + bytes > this.maxBytes) refused = true;
      else {
        for (const piece of pieces) {
          this.add({ ...piece, bytes: piece.bytes + ENTRY_COST, since, from });
          kept.push(piece.update);
        }
      }
    }
    if (pendingDs) {
      const previous = this.deletions;
      const update = previous ? Y.mergeUpdatesV2([previous.update, pendingDs]) : pendingDs;
      const added = update.length - (previous ? previous.bytes : 0);
      if (bounded && added > 0 && this.bytes + added > this.maxBytes) refused = true;
      else {
        this.bytes += update.length - (previous ? previous.bytes : 0);
        const clients = new Set(Y.decodeUpdateV2(pendingDs).ds.clients.keys());
        if (previous) for (const client of previous.clients) clients.add(client);
        this.deletions = { update, bytes: update.length, since: previous ? previous.since : since, clients };
        kept.push(Y.convertUpdateFormatV2ToV1(pendingDs));
      }
    }
    return { kept, refused };
  }

  add(entry) {
    const state = (client) => Y.getState(this.doc.store, client);
    // Per run only the ids not yet in the document; a run that needs none waits for its own client.
    for (const section of entry.sections) {
      section.needs = section.needs.filter((id) => id.clock >= state(id.client));
      if (section.needs.length === 0) section.needs.push(Y.createID(section.client, state(section.client)));
      for (const id of section.needs) {
        let set = this.waiters.get(id.client);
        if (!set) this.waiters.set(id.client, (set = new Set()));
        set.add(entry);
      }
      let ranges = this.held.get(section.client);
      if (!ranges) this.held.set(section.client, (ranges = new Ranges()));
      ranges.add(section.clock, section.end);
    }
    this.entries.add(entry);
    this.bytes += entry.bytes;
  }

  remove(entry) {
    if (!this.entries.delete(entry)) return;
    this.bytes -= entry.bytes;
    for (const section of entry.sections) {
      for (const id of section.needs) {
        const set = this.waiters.get(id.client);
        if (set) {
          set.delete(entry);
          if (set.size === 0) this.waiters.delete(id.client);
        }
      }
      const ranges = this.held.get(section.client);
      ranges.remove(section.clock, section.end);
      if (ranges.size === 0) this.held.delete(section.client);
    }
  }

  ready(entry) {
    const store = this.doc.store;
    return entry.sections.some((section) => section.needs.every((id) => id.clock < Y.getState(store, id.client)));
  }

  // Tries again what waits for the clients that moved on, and what that lets through in turn. `applied(from)` is
  // called after each update tried, with the sender of what it held.
  retry(applied = () => {}) {
    while (this.moved.size > 0) {
      const moved = this.moved;
      this.moved = new Set();
      const candidates = new Set();
      for (const client of moved) for (const entry of this.waiters.get(client) || []) candidates.add(entry);
      for (const entry of candidates) {
        if (!this.entries.has(entry) || !this.ready(entry)) continue;
        this.remove(entry);
        try {
          Y.applyUpdate(this.doc, entry.update, entry.from);
        } finally {
          this.take(entry.from, false, entry.since);
        }
        applied(entry.from);
      }
      const deletions = this.deletions;
      if (deletions && [...moved].some((client) => deletions.clients.has(client))) {
        this.deletions = null;
        this.bytes -= deletions.bytes;
        try {
          Y.applyUpdateV2(this.doc, deletions.update, 'pending');
        } finally {
          this.take('pending', false, deletions.since);
        }
        applied(null);
      }
    }
  }

  // Drops what waited longer than the bound; returns how many bytes.
  expire(now = Date.now()) {
    let dropped = 0;
    for (const entry of [...this.entries]) {
      if (now - entry.since < this.maxAgeMs) continue;
      this.remove(entry);
      dropped += entry.bytes;
    }
    if (this.deletions && now - this.deletions.since >= this.maxAgeMs) {
      dropped += this.deletions.bytes;
      this.bytes -= this.deletions.bytes;
      this.deletions = null;
    }
    return dropped;
  }

  // When the oldest of what waits is due to be dropped; null when nothing waits.
  nextExpiry() {
    let oldest = this.deletions ? this.deletions.since : Infinity;
    for (const entry of this.entries) oldest = Math.min(oldest, entry.since);
    return oldest === Infinity ? null : oldest + this.maxAgeMs;
  }
}

module.exports = { PendingUpdates };
