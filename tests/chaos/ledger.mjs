// What a run did and what it must find at the end: every version anybody wrote, each writer's last version of each
// path, the versions somebody knowingly replaced or deleted, and the steps that touched each path.

import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const hashOf = (bytes) => createHash('sha256').update(bytes).digest('hex');
export const EMPTY_HASH = hashOf(Buffer.alloc(0));

// The room's encoding of a file's bytes: UTF-8 text when the bytes are UTF-8 that survives a round trip, else
// "base64:" and the bytes in standard base64.
export function encodeContent(bytes) {
  const text = bytes.toString('utf8');
  return Buffer.from(text, 'utf8').equals(bytes) ? text : 'base64:' + bytes.toString('base64');
}

// The bytes of a room value, or null when a "base64:" value does not decode.
export function decodeContent(value) {
  if (!value.startsWith('base64:')) return Buffer.from(value, 'utf8');
  const body = value.slice(7);
  if (!/^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(body)) return null;
  return Buffer.from(body, 'base64');
}

export function metadataJSON(relativePath, bytes) {
  return JSON.stringify({
    contentHash: hashOf(bytes),
    isDirectory: false,
    modifiedDate: Date.now(),
    relativePath,
    size: bytes.length,
  });
}

const isHidden = (relative) => relative.split('/').some((part) => part.startsWith('.'));

// The files of a room document, path to bytes, and what is wrong with its entries.
export function filesOfDoc(doc) {
  const files = new Map();
  const problems = [];
  const meta = doc.getMap('meta');
  const content = doc.getMap('content');
  for (const [key, metaValue] of meta) {
    const value = content.get(key);
    if (typeof value !== 'string') {
      problems.push({ path: key, message: 'has "meta" but no "content"' });
      continue;
    }
    const bytes = decodeContent(value);
    if (!bytes) {
      problems.push({ path: key, message: 'has "content" that does not decode' });
      continue;
    }
    let recorded = null;
    try {
      recorded = JSON.parse(metaValue).contentHash;
    } catch {
      // reported below
    }
    if (recorded !== hashOf(bytes)) {
      problems.push({ path: key, message: `"meta" names hash ${String(recorded).slice(0, 12)} but "content" hashes to ${hashOf(bytes).slice(0, 12)}` });
    }
    files.set(key, bytes);
  }
  for (const key of content.keys()) {
    if (!meta.has(key)) problems.push({ path: key, message: 'has "content" but no "meta"' });
  }
  return { files, problems };
}

// Every regular file under a folder, by relative path with "/" separators. Hidden paths (a component starting with
// ".") are listed apart: they are never synced.
export function filesOfFolder(root) {
  const files = new Map();
  const hidden = [];
  const others = [];
  const walk = (dir, prefix) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      return;
    }
    for (const entry of entries) {
      const relative = prefix ? `${prefix}/${entry.name}` : entry.name;
      const absolute = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        walk(absolute, relative);
      } else if (entry.isFile()) {
        if (isHidden(relative)) {
          hidden.push(relative);
          continue;
        }
        try {
          files.set(relative, fs.readFileSync(absolute));
        } catch {
          // gone between the listing and the read; the next look sees it
        }
      } else {
        others.push(relative);
      }
    }
  };
  walk(root, '');
  return { files, hidden, others };
}

export function signature(files) {
  return [...files.entries()]
    .sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0))
    .map(([p, bytes]) => `${p}\t${hashOf(bytes)}`)
    .join('\n');
}

export class Ledger {
  constructor(clock) {
    this.clock = clock;
    this.steps = [];
    this.versions = new Map(); // hash -> the first step that wrote it
    this.lastWrites = new Map(); // writer + path -> hash
    this.discarded = new Set(); // hashes somebody saw and replaced or deleted
  }

  // One step of the run; paths are every file path it touched (a folder's files for folder operations).
  step(actor, op, paths, detail = '') {
    const step = { n: this.steps.length + 1, at: this.clock(), actor, op, paths: [...paths], detail };
    this.steps.push(step);
    return step;
  }

  // `replaced` is the hash the writer saw at that path just before, if any: that version was replaced knowingly.
  wrote(step, writer, relative, bytes, replaced) {
    const hash = hashOf(bytes);
    if (!this.versions.has(hash)) this.versions.set(hash, { step: step.n, writer, path: relative, size: bytes.length });
    this.lastWrites.set(`${writer}\u0000${relative}`, hash);
    if (replaced && replaced !== hash) this.discarded.add(replaced);
    if (!step.paths.includes(relative)) step.paths.push(relative);
    step.detail += `${step.detail ? ' ' : ''}${relative}=${this.describe(hash)}`;
    return hash;
  }

  // A deletion the writer made seeing `replaced` there; a move passes moved=true, its content lives on elsewhere.
  removed(step, relative, replaced, moved = false) {
    if (replaced && !moved) this.discarded.add(replaced);
    if (!step.paths.includes(relative)) step.paths.push(relative);
    step.detail += `${step.detail ? ' ' : ''}${relative}-=${replaced ? this.describe(replaced) : 'nothing'}`;
  }

  // The versions that must still exist somewhere: each writer's last version of each path that nobody knowingly
  // replaced or deleted. An empty file is everybody's version and names nobody's work. `writers`, when given, limits
  // this to the writers that keep files on a disk: a client that edits only the document has no local copy to save,
  // and its write that loses a concurrent race in the room's map is gone for it as for any Yjs client.
  mustSurvive(writers = null) {
    const required = new Map();
    for (const [key, hash] of this.lastWrites) {
      if (hash === EMPTY_HASH || this.discarded.has(hash)) continue;
      const [writer, relative] = key.split('\u0000');
      if (writers && !writers.includes(writer)) continue;
      if (!required.has(hash)) required.set(hash, { writer, path: relative });
    }
    return required;
  }

  describe(hash) {
    if (hash === EMPTY_HASH) return 'empty';
    const version = this.versions.get(hash);
    if (!version) return `unknown ${hash.slice(0, 12)}`;
    return `v${version.step}(${version.writer},${version.size}B)`;
  }

  describeBytes(bytes) {
    return bytes ? this.describe(hashOf(bytes)) : 'absent';
  }

  stepsTouching(relative) {
    return this.steps.filter((s) => s.paths.includes(relative) || s.paths.some((p) => relative.startsWith(p + '/')));
  }
}
