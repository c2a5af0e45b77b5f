'use strict';

// What a room's document holds aside because it depends on changes the room lacks, kept here instead of in Yjs.
// Yjs keeps such structs as one update that it merges again with every update that follows, and tries again as a
// whole whenever any of the clients it waits for moved on: a peer restoring a large room in an order the room cannot
// apply makes every later piece cost the whole of what waits. Here what waits is cut into updates, each one run of one
// client's structs that can be integrated whole once the ids its first struct needs are in the document; every id an
// update waits for is counted, and an update is tried again (on its own) only once the last of them arrived. Deletions
// of structs the document lacks wait as ranges per client and are applied as their clients move on. What waits is
// bounded in bytes (the update that would pass the bound is refused whole) and in time (what waited longer is
// dropped; its sender sends it again when it reconnects, since the room's state does not count it).

const Y = require('yjs');
const { splitUpdate, deletionsUpdate } = require('./doc-encoding');

// Each update kept costs its bytes and this much besides.
const ENTRY_COST = 256;
// What a waiting deletion costs: per range, and per client it names.
const RANGE_COST = 16;
const CLIENT_COST = 64;

// What waits is cut into updates of at most a sixteenth of a piece.
const SPLIT_DIVISOR = 16;

// A client's ranges of clocks held here, as sorted starts, their ends and the entries holding them. Ranges may
// overlap (a part held, then sent again with more), so `reach` keeps the highest end up to each one.
class Ranges {
  constructor() {
    this.starts = [];
    this.ends = [];
    this.owners = [];
    this.reach = [];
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

  add(start, end, owner) {
    const i = this.find(start) + 1;
    this.starts.splice(i, 0, start);
    this.ends.splice(i, 0, end);
    this.owners.splice(i, 0, owner);
    this.reach.splice(i, 0, 0);
    this.reachFrom(i);
  }

  remove(start, end, owner) {
    for (let i = this.find(start); i >= 0 && this.starts[i] === start; i--) {
      if (this.ends[i] === end && this.owners[i] === owner) {
        this.starts.splice(i, 1);
        this.ends.splice(i, 1);
        this.owners.splice(i, 1);
        this.reach.splice(i, 1);
        this.reachFrom(i);
        return;
      }
    }
  }

  // Brings `reach` up to date after a range was added or removed at `from`: up to where it is as it was, since from
  // there on it follows as before.
  reachFrom(from) {
    const { ends, reach } = this;
    for (let i = from; i < ends.length; i++) {
      const value = Math.max(i > 0 ? reach[i - 1] : 0, ends[i]);
      if (i > from && reach[i] === value) return;
      reach[i] = value;
    }
  }

  // The clock after the highest one held.
  get maxEnd() {
    return this.reach.length > 0 ? this.reach[this.reach.length - 1] : 0;
  }

  // The entries holding any clock from `start` up to `end`.
  *ownersWithin(start, end) {
    // From the first range that, or one before it, reaches past `start`.
    let lo = 0;
    let hi = this.reach.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.reach[mid] > start) hi = mid;
      else lo = mid + 1;
    }
    for (let i = lo; i < this.starts.length && this.starts[i] < end; i++) if (this.ends[i] > start) yield this.owners[i];
  }

  get size() {
    return this.starts.length;
  }
}

// The ids of one client that runs wait for, lowest clock first: { clock, section, entry }.
class Waiters {
  constructor() {
    this.heap = [];
  }

  get size() {
    return this.heap.length;
  }

  push(item) {
    const heap = this.heap;
    heap.push(item);
    for (let i = heap.length - 1; i > 0; ) {
      const parent = (i - 1) >> 1;
      if (heap[parent].clock <= heap[i].clock) break;
      [heap[parent], heap[i]] = [heap[i], heap[parent]];
      i = parent;
    }
  }

  // Takes every item whose clock is below `state` (those ids are in the document now).
  *takeBelow(state) {
    const heap = this.heap;
    while (heap.length > 0 && heap[0].clock < state) {
      const top = heap[0];
      const last = heap.pop();
      if (heap.length > 0) {
        heap[0] = last;
        for (let i = 0; ; ) {
          const left = 2 * i + 1;
          const right = left + 1;
          let least = i;
          if (left < heap.length && heap[left].clock < heap[least].clock) least = left;
          if (right < heap.length && heap[right].clock < heap[least].clock) least = right;
          if (least === i) break;
          [heap[least], heap[i]] = [heap[i], heap[least]];
          i = least;
        }
      }
      yield top;
    }
  }
}

// Adds [clock, clock + len) to `list` (sorted, disjoint), joining what it overlaps or touches. Returns how many
// ranges the list gained (negative when it joined some).
function addRange(list, clock, len) {
  let end = clock + len;
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (list[mid].clock + list[mid].len < clock) lo = mid + 1;
    else hi = mid;
  }
  let last = lo;
  while (last < list.length && list[last].clock <= end) {
    clock = Math.min(clock, list[last].clock);
    end = Math.max(end, list[last].clock + list[last].len);
    last += 1;
  }
  list.splice(lo, last - lo, { clock, len: end - clock });
  return 1 - (last - lo);
}

class PendingUpdates {
  constructor(doc, { pieceBytes, maxBytes = Infinity, maxAgeMs = Infinity, maxDeletionClients = Infinity }) {
    this.doc = doc;
    this.pieceBytes = pieceBytes;
    this.maxBytes = maxBytes;
    this.maxAgeMs = maxAgeMs;
    this.maxDeletionClients = maxDeletionClients;
    this.entries = new Set(); // { update (V1), sections, bytes, since, from }
    this.waiters = new Map(); // client -> Waiters for its ids
    this.waiting = 0; // items in `waiters`, some of them of entries no longer here
    this.held = new Map(); // client -> Ranges held here
    this.deletions = null; // { ranges: client -> [{ clock, len }], count (of ranges), since }: of structs not yet here
    this.bytes = 0;
    this.moved = new Set(); // clients whose state moved on since the last retry
    // Which clients moved on matters only to what waits: with nothing held, a transaction costs no walk over the
    // room's clients here.
    doc.on('afterTransactionCleanup', (transaction) => {
      if (this.empty) return;
      const { beforeState } = transaction;
      for (const [client, clock] of transaction.afterState) {
        if ((beforeState.get(client) || 0) !== clock) this.moved.add(client);
      }
    });
  }

  get empty() {
    return this.entries.size === 0 && this.deletions === null;
  }

  // The clients the waiting deletions name.
  get deletionClients() {
    return this.deletions ? this.deletions.ranges.size : 0;
  }

  // Whether `client` has structs held here.
  holds(client) {
    return this.held.has(client);
  }

  // Whether deletions of `client`'s structs wait here.
  hasDeletionsOf(client) {
    return this.deletions !== null && this.deletions.ranges.has(client);
  }

  // Whether structs of `client` are held here at `clock` or beyond.
  holdsFrom(client, clock) {
    const ranges = this.held.get(client);
    return ranges !== undefined && ranges.maxEnd > clock;
  }

  // The structs held here of `client` that take any clock from `start` up to `end`, decoded from the updates holding
  // them; `decoded` keeps, per entry decoded, its structs of each client (one run each, see splitUpdate).
  *heldStructs(client, start, end, decoded) {
    const ranges = this.held.get(client);
    if (ranges === undefined || ranges.maxEnd <= start) return;
    for (const entry of ranges.ownersWithin(start, end)) {
      let runs = decoded.get(entry);
      if (!runs) {
        runs = new Map();
        for (const struct of Y.decodeUpdate(entry.update).structs) {
          let run = runs.get(struct.id.client);
          if (!run) runs.set(struct.id.client, (run = []));
          run.push(struct);
        }
        decoded.set(entry, runs);
      }
      const run = runs.get(client) || [];
      let lo = 0;
      let hi = run.length;
      while (lo < hi) {
        const mid = (lo + hi) >> 1;
        if (run[mid].id.clock + run[mid].length > start) hi = mid;
        else lo = mid + 1;
      }
      for (let i = lo; i < run.length && run[i].id.clock < end; i++) yield run[i];
    }
  }

  // The updates held, for a peer that may have what they wait for (the deletions last).
  snapshot() {
    const updates = [...this.entries].map((entry) => entry.update);
    if (this.deletions) updates.push(deletionsUpdate(this.deletions.ranges));
    return updates;
  }

  // Applies `update` (V1) from `from`. What of it the document cannot take yet is kept, unless that would pass the
  // bound (`bounded`): returns { kept: the updates kept, as V1, refused: why something was not kept, or null }.
  apply(update, from, { bounded = true } = {}) {
    let result;
    try {
      Y.applyUpdate(this.doc, update, from);
    } finally {
      // Whatever happened, nothing is left with Yjs.
      result = this.take(from, bounded, Date.now(), true);
    }
    return result;
  }

  // Takes what Yjs set aside in the last transaction; with `log`, the updates kept are given back to be logged.
  take(from, bounded, since, log) {
    const store = this.doc.store;
    const { pendingStructs, pendingDs } = store;
    store.pendingStructs = null;
    store.pendingDs = null;
    const kept = [];
    let refused = null;
    if (pendingStructs) {
      const splitBytes = Math.max(1024, Math.floor(this.pieceBytes / SPLIT_DIVISOR));
      const pieces = splitUpdate(
        pendingStructs.update,
        splitBytes,
        (client, start, end) => {
          if (end <= Y.getState(store, client)) return true;
          const ranges = this.held.get(client);
          return ranges !== undefined && ranges.covers(start, end);
        },
        (id) => id.clock >= Y.getState(store, id.client),
      );
      const bytes = pieces.reduce((sum, piece) => sum + piece.bytes + ENTRY_COST, 0);
      if (bounded && this.bytes + bytes > this.maxBytes) refused = 'bytes';
      else {
        for (const piece of pieces) {
          this.add({ ...piece, bytes: piece.bytes + ENTRY_COST, since, from });
          if (log) kept.push(piece.update);
        }
      }
    }
    if (pendingDs) {
      const { ds } = Y.decodeUpdateV2(pendingDs);
      const known = this.deletions ? this.deletions.ranges : new Map();
      let clients = 0;
      let cost = 0;
      for (const [client, items] of ds.clients) {
        if (!known.has(client)) {
          clients += 1;
          cost += CLIENT_COST;
        }
        cost += items.length * RANGE_COST;
      }
      if (bounded && this.deletionClients + clients > this.maxDeletionClients) refused = refused || 'clients';
      else if (bounded && this.bytes + cost > this.maxBytes) refused = refused || 'bytes';
      else {
        this.addDeletions(ds.clients, since);
        if (log) kept.push(Y.convertUpdateFormatV2ToV1(pendingDs));
      }
    }
    return { kept, refused };
  }

  addDeletions(clients, since) {
    if (!this.deletions) this.deletions = { ranges: new Map(), count: 0, since };
    const { ranges } = this.deletions;
    for (const [client, items] of clients) {
      let list = ranges.get(client);
      if (!list) {
        ranges.set(client, (list = []));
        this.bytes += CLIENT_COST;
      }
      for (const { clock, len } of items) {
        const gained = addRange(list, clock, len);
        this.deletions.count += gained;
        this.bytes += gained * RANGE_COST;
      }
    }
  }

  add(entry) {
    const state = (client) => Y.getState(this.doc.store, client);
    // Per run only the ids not yet in the document; a run that needs none waits for its own client.
    for (const section of entry.sections) {
      section.needs = section.needs.filter((id) => id.clock >= state(id.client));
      if (section.needs.length === 0) section.needs.push(Y.createID(section.client, state(section.client)));
      section.unmet = section.needs.length;
      for (const id of section.needs) {
        let waiters = this.waiters.get(id.client);
        if (!waiters) this.waiters.set(id.client, (waiters = new Waiters()));
        waiters.push({ clock: id.clock, section, entry });
        this.waiting += 1;
      }
      let ranges = this.held.get(section.client);
      if (!ranges) this.held.set(section.client, (ranges = new Ranges()));
      ranges.add(section.clock, section.end, entry);
    }
    this.entries.add(entry);
    this.bytes += entry.bytes;
  }

  // The waiters of an entry removed stay until they come up or the waiters are rebuilt.
  remove(entry) {
    if (!this.entries.delete(entry)) return;
    this.bytes -= entry.bytes;
    for (const section of entry.sections) {
      const ranges = this.held.get(section.client);
      ranges.remove(section.clock, section.end, entry);
      if (ranges.size === 0) this.held.delete(section.client);
    }
    if (this.entries.size === 0) {
      this.waiters.clear();
      this.waiting = 0;
    } else if (this.waiting > 4 * this.entries.size + 1024) this.rebuildWaiters();
  }

  rebuildWaiters() {
    const old = this.waiters;
    this.waiters = new Map();
    this.waiting = 0;
    for (const [client, waiters] of old) {
      for (const item of waiters.heap) {
        if (!this.entries.has(item.entry)) continue;
        let kept = this.waiters.get(client);
        if (!kept) this.waiters.set(client, (kept = new Waiters()));
        kept.push(item);
        this.waiting += 1;
      }
    }
  }

  // The deletions of `client` below its state, taken out of those that wait, as an update; null when there are none.
  takeDeletions(client) {
    const deletions = this.deletions;
    const list = deletions && deletions.ranges.get(client);
    if (!list) return null;
    const state = Y.getState(this.doc.store, client);
    let count = 0;
    while (count < list.length && list[count].clock < state) count += 1;
    if (count === 0) return null;
    const ready = list.splice(0, count);
    deletions.count -= count;
    this.bytes -= count * RANGE_COST;
    if (list.length === 0) {
      deletions.ranges.delete(client);
      this.bytes -= CLIENT_COST;
      if (deletions.ranges.size === 0) this.deletions = null;
    }
    return deletionsUpdate(new Map([[client, ready]]));
  }

  // Tries again what waits for the clients that moved on, and what that lets through in turn, all in one transaction:
  // every transaction walks the room's clients, and a catch-up sent in an order the room cannot apply lets through
  // hundreds of pieces at once. Returns the origins of what was applied (empty when nothing was) and the clients whose
  // structs it may have added; the caller passes on the transaction's changes as a whole, in an order a peer can
  // integrate.
  retry() {
    const origins = new Set();
    const clients = new Set();
    const store = this.doc.store;
    const waitedFor = (client) => this.waiters.has(client) || this.hasDeletionsOf(client);
    // Nothing waits for what moved: no transaction.
    if (![...this.moved].some(waitedFor)) {
      this.moved.clear();
      return { origins, clients };
    }
    Y.transact(
      this.doc,
      () => {
        while (this.moved.size > 0) {
          const moved = this.moved;
          this.moved = new Set();
          const ready = [];
          for (const client of moved) {
            const waiters = this.waiters.get(client);
            if (!waiters) continue;
            for (const { section, entry } of waiters.takeBelow(Y.getState(store, client))) {
              this.waiting -= 1;
              section.unmet -= 1;
              if (section.unmet === 0 && this.entries.has(entry)) ready.push(entry);
            }
            if (waiters.size === 0) this.waiters.delete(client);
          }
          for (const entry of ready) {
            if (!this.entries.has(entry)) continue;
            this.remove(entry);
            // Within the transaction the clients an entry moved on are seen here, not at its end.
            const before = entry.sections.map((section) => Y.getState(store, section.client));
            try {
              Y.applyUpdate(this.doc, entry.update);
            } finally {
              this.take(entry.from, false, entry.since, false);
            }
            entry.sections.forEach((section, i) => {
              clients.add(section.client);
              if (Y.getState(store, section.client) !== before[i]) this.moved.add(section.client);
            });
            origins.add(entry.from);
          }
          for (const client of moved) {
            const since = this.deletions && this.deletions.since;
            const update = this.takeDeletions(client);
            if (!update) continue;
            try {
              Y.applyUpdate(this.doc, update);
            } finally {
              this.take('pending', false, since, false);
            }
            origins.add('pending');
          }
        }
      },
      'pending',
    );
    // Whatever the transaction moved was followed above.
    this.moved.clear();
    return { origins, clients };
  }

  // Drops what waited longer than the bound; returns how many bytes.
  expire(now = Date.now()) {
    const before = this.bytes;
    for (const entry of [...this.entries]) {
      if (now - entry.since >= this.maxAgeMs) this.remove(entry);
    }
    if (this.deletions && now - this.deletions.since >= this.maxAgeMs) {
      this.bytes -= this.deletions.count * RANGE_COST + this.deletions.ranges.size * CLIENT_COST;
      this.deletions = null;
    }
    if (this.entries.size > 0) this.rebuildWaiters();
    return before - this.bytes;
  }

  // When the oldest of what waits is due to be dropped; null when nothing waits.
  nextExpiry() {
    let oldest = this.deletions ? this.deletions.since : Infinity;
    for (const entry of this.entries) oldest = Math.min(oldest, entry.since);
    return oldest === Infinity ? null : oldest + this.maxAgeMs;
  }
}

module.exports = { PendingUpdates };
