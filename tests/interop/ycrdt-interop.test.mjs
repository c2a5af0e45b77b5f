// ycrdt against the yjs npm package: documents written by several yjs clients are delivered to ycrdt in shuffled
// orders (so structs arrive before what they depend on) and must read exactly as yjs reads them; edits made by
// ycrdt must be applied by yjs with the same result and be the very structs yjs writes for the same edits.
//
// Usage: node ycrdt-interop.test.mjs PATH_TO_ycrdt_driver
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { createRequire } from 'node:module'

const require = createRequire(join(process.cwd(), 'package.json'))
const Y = require('yjs')

const driver = process.argv[2]
if (!driver) throw new Error('usage: node ycrdt-interop.test.mjs PATH_TO_ycrdt_driver')

const dir = mkdtempSync(join(tmpdir(), 'ycrdt-interop-'))
process.on('exit', () => rmSync(dir, { recursive: true, force: true }))
let fileCounter = 0
const writeTemp = (bytes) => {
  const path = join(dir, `u${fileCounter++}.bin`)
  writeFileSync(path, bytes)
  return path
}
const run = (args, env = {}) =>
  execFileSync(driver, args, { env: { ...process.env, ...env }, encoding: 'utf8', maxBuffer: 1 << 28 })

// Deterministic pseudo-random numbers so a failure can be replayed.
const rng = (seed) => () => {
  seed = (seed * 1103515245 + 12345) & 0x7fffffff
  return seed / 0x80000000
}
const shuffled = (arr, rand) => {
  const a = arr.slice()
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.floor(rand() * (i + 1))
    ;[a[i], a[j]] = [a[j], a[i]]
  }
  return a
}

const hex = (u8) => Buffer.from(u8).toString('hex')
const norm = (v) => {
  if (v === undefined) return { $undefined: true }
  if (v === null) return null
  if (v instanceof Uint8Array) return { $bytes: hex(v) }
  if (typeof v === 'bigint') return { $bigint: v.toString() }
  if (v instanceof Y.Map) {
    const o = {}
    for (const [k, x] of v.entries()) o[k] = norm(x)
    return o
  }
  if (v instanceof Y.Array) return v.toArray().map(norm)
  if (v instanceof Y.Text) return v.toString()
  if (Array.isArray(v)) return v.map(norm)
  if (typeof v === 'object') {
    const o = {}
    for (const k of Object.keys(v)) o[k] = norm(v[k])
    return o
  }
  return v
}
// The document as the driver prints it: each named root with its kind.
const docJson = (doc, roots) => {
  const out = {}
  for (const [name, kind] of Object.entries(roots)) {
    const t = kind === 'map' ? doc.getMap(name) : kind === 'text' ? doc.getText(name) : doc.getArray(name)
    out[name] = norm(t)
  }
  return out
}
const ourJson = (files, roots) => {
  const all = JSON.parse(run(['json', ...files]))
  const out = {}
  for (const [name, kind] of Object.entries(roots)) {
    out[name] = all[name] ?? (kind === 'map' ? {} : kind === 'text' ? '' : [])
  }
  return out
}
const svJson = (doc) => {
  const o = {}
  for (const [c, clock] of Y.decodeStateVector(Y.encodeStateVector(doc))) o[String(c)] = clock
  return o
}

// Records the updates a set of yjs clients emits: every one (received ones too, so deliveries repeat), or only
// those of local edits.
const clients = (ids, localOnly = false) => {
  const log = []
  const docs = ids.map((id) => {
    const d = new Y.Doc()
    d.clientID = id
    d.on('update', (u, _origin, _doc, tr) => (!localOnly || tr.local) && log.push(u))
    return d
  })
  return { docs, log }
}
const sync = (a, b) => {
  Y.applyUpdate(b, Y.encodeStateAsUpdate(a, Y.encodeStateVector(b)))
  Y.applyUpdate(a, Y.encodeStateAsUpdate(b, Y.encodeStateVector(a)))
}

// Checks ycrdt against a yjs document holding every update, for several delivery orders.
const checkDelivery = (log, roots, seeds = [1, 2, 3, 4, 5]) => {
  const reference = new Y.Doc()
  log.forEach((u) => Y.applyUpdate(reference, u))
  const expected = docJson(reference, roots)
  const files = log.map(writeTemp)
  // In order: same content, same state vector and byte for byte the same encoded document.
  assert.deepEqual(ourJson(files, roots), expected, 'in order')
  assert.deepEqual(JSON.parse(run(['sv', ...files])), svJson(reference))
  const out = join(dir, 'enc.bin')
  run(['encode', out, '-', ...files])
  assert.equal(hex(readFileSync(out)), hex(Y.encodeStateAsUpdate(reference)), 'encoded document')
  for (const seed of seeds) {
    const order = shuffled(files, rng(seed))
    assert.deepEqual(ourJson(order, roots), expected, `shuffled, seed ${seed}`)
    assert.deepEqual(JSON.parse(run(['sv', ...order])), svJson(reference), `state vector, seed ${seed}`)
    // What we encode after a shuffled delivery rebuilds the same document in yjs.
    run(['encode', out, '-', ...order])
    const again = new Y.Doc()
    Y.applyUpdate(again, readFileSync(out))
    assert.deepEqual(docJson(again, roots), expected, `re-encoded, seed ${seed}`)
  }
  // yjs's own encoding of the whole document (deleted content already collected) mixed with the single updates.
  const whole = writeTemp(Y.encodeStateAsUpdate(reference))
  const half = shuffled(files, rng(99)).slice(0, files.length >> 1)
  assert.deepEqual(ourJson([...half, whole], roots), expected, 'some updates, then the whole document')
  assert.deepEqual(ourJson([whole, ...shuffled(files, rng(98))], roots), expected, 'whole document, then all updates')
  return files
}

test('concurrent sets of one map key, removals and overwrites', () => {
  const { docs, log } = clients([11, 7, 300, 2 ** 31 + 5])
  const [a, b, c, d] = docs
  a.getMap('meta').set('k', 'from a')
  b.getMap('meta').set('k', 'from b')
  c.getMap('meta').set('k', 'from c')
  d.getMap('meta').set('other', 'd')
  sync(a, b)
  a.getMap('meta').set('k', 'a after seeing b')
  c.getMap('meta').set('gone', 'soon')
  sync(b, c)
  c.getMap('meta').delete('gone')
  d.getMap('content').set('file', 'v1')
  d.getMap('content').set('file', 'v2')
  d.getMap('content').set('file', 'v3')
  sync(c, d)
  b.getMap('content').delete('file')
  a.getMap('content').set('file', 'a concurrent')
  sync(a, d)
  sync(b, d)
  a.transact(() => {
    a.getMap('meta').set('batch1', '1')
    a.getMap('meta').set('batch2', '2')
    a.getMap('meta').delete('batch1')
  })
  checkDelivery(log, { meta: 'map', content: 'map' })
})

test('map values of every kind, nested maps and binary values', () => {
  const { docs, log } = clients([5, 9])
  const [a, b] = docs
  const m = a.getMap('m')
  m.set('int', 42)
  m.set('neg', -7)
  m.set('big', 2 ** 40)
  m.set('float', 1.5)
  m.set('double', 0.1)
  m.set('bool', true)
  m.set('null', null)
  m.set('obj', { x: 1, y: ['a', { z: null }], 'é': 'ü' })
  m.set('list', [1, 'two', false])
  m.set('bin', new Uint8Array([0, 1, 2, 255]))
  m.set('big int', 12345678901234n)
  const nested = new Y.Map()
  m.set('nested', nested)
  nested.set('inner', 'value')
  const deeper = new Y.Map()
  nested.set('deeper', deeper)
  deeper.set('leaf', new Uint8Array([9]))
  sync(a, b)
  // b writes into the nested map while a replaces it: b's writes land in a deleted type.
  b.getMap('m').get('nested').set('late', 'lost')
  m.set('nested', 'replaced')
  const t = new Y.Text()
  b.getMap('m').set('text', t)
  t.insert(0, 'nested text')
  const arr = new Y.Array()
  b.getMap('m').set('arr', arr)
  arr.push([1, new Uint8Array([1])])
  checkDelivery(log, { m: 'map' })
})

test('texts with surrogate pairs, concurrent inserts and deletions', () => {
  const { docs, log } = clients([21, 4, 1000])
  const [a, b, c] = docs
  a.getText('t').insert(0, 'héllo 😀 wörld 🎉!')
  sync(a, b)
  sync(a, c)
  b.getText('t').insert(6, '👍🏽 ')
  c.getText('t').insert(6, 'ça ')
  a.getText('t').delete(0, 1)
  c.getText('t').insert(0, '𝄞')
  sync(a, b)
  b.getText('t').delete(3, 6)
  sync(b, c)
  // Deleting half of a surrogate pair: yjs keeps the other half as U+FFFD.
  a.getText('t').insert(a.getText('t').length, ' end 🐍')
  const len = a.getText('t').length
  a.getText('t').delete(len - 1, 1)
  sync(a, c)
  for (let i = 0; i < 30; i++) {
    const d = docs[i % 3]
    const tx = d.getText('t')
    if (i % 4 === 3 && tx.length > 2) tx.delete(i % tx.length === tx.length - 1 ? 0 : i % tx.length, 1)
    else tx.insert(i % (tx.length + 1), i % 2 ? 'x' : '🙂')
    if (i % 5 === 0) sync(docs[i % 3], docs[(i + 1) % 3])
  }
  checkDelivery(log, { t: 'text' })
})

test('arrays of mixed values with concurrent inserts and deletions', () => {
  const { docs, log } = clients([3, 8, 77])
  const [a, b, c] = docs
  a.getArray('a').push([1, 'two', true, null, { k: 'v' }, [1, 2], new Uint8Array([7, 7]), 2.5, -0, 2 ** 33])
  sync(a, b)
  b.getArray('a').insert(2, ['b1', 'b2'])
  c.getArray('a').push(['c only'])
  a.getArray('a').delete(1, 3)
  sync(a, c)
  c.getArray('a').insert(0, [new Uint8Array([1]), 'after bin'])
  sync(b, c)
  b.getArray('a').delete(0, 2)
  const inner = new Y.Array()
  a.getArray('a').insert(1, [inner])
  inner.push(['x', 'y'])
  sync(a, b)
  b.getArray('a').get(1).delete(0, 1)
  for (let i = 0; i < 20; i++) {
    const arr = docs[i % 3].getArray('a')
    if (i % 3 === 2 && arr.length > 1) arr.delete(i % arr.length, 1)
    else arr.insert(i % (arr.length + 1), [i, `s${i}`])
    if (i % 4 === 0) sync(docs[i % 3], docs[(i + 2) % 3])
  }
  checkDelivery(log, { a: 'array' })
})

test('an update that needs another one waits, is counted nowhere, then applies', () => {
  const { docs, log } = clients([1, 2], true)
  const [a, b] = docs
  a.getMap('m').set('x', 'a')
  sync(a, b)
  b.getMap('m').set('x', 'b')
  b.getMap('m').delete('x')
  const files = log.map(writeTemp)
  // Only the dependent update: nothing shows, the state vector stays empty.
  assert.deepEqual(ourJson([files[1]], { m: 'map' }), { m: {} })
  assert.deepEqual(JSON.parse(run(['sv', files[1], files[2]])), {})
  // Re-encoding keeps what waits, so a peer that gets it later still has everything.
  const out = join(dir, 'pending.bin')
  run(['encode', out, '-', files[1], files[2]])
  const peer = new Y.Doc()
  Y.applyUpdate(peer, log[0])
  Y.applyUpdate(peer, readFileSync(out))
  assert.deepEqual(peer.getMap('m').toJSON(), {})
  assert.deepEqual(ourJson([files[2], files[1], files[0]], { m: 'map' }), { m: {} })
})

// Each case: base edits made by yjs, then the same edits made by ycrdt (driver "edit") and by yjs with the same
// client id; the updates must be identical and yjs must read ours as its own.
const editCases = [
  {
    name: 'map batch of sets and removals',
    roots: { meta: 'map', content: 'map' },
    base: (d) => {
      d.getMap('meta').set('old', 'x')
      d.getMap('content').set('old', 'y')
    },
    ops: [
      ['mapSet', 'meta', 'a.txt', 'hash-a'],
      ['mapSet', 'content', 'a.txt', 'QUJD'],
      ['mapSet', 'meta', 'a.txt', 'hash-a2'],
      ['mapRemove', 'meta', 'old'],
      ['mapRemove', 'content', 'old'],
      ['mapRemove', 'content', 'absent'],
      ['mapSet', 'meta', 'ключ', { n: 1, f: 0.25, l: [true, null] }],
      ['mapSet', 'meta', 'bin', { $bytes: '00ff' }],
      ['mapSetMap', 'meta', 'nested', { inner: 'v' }]
    ],
    yjs: (d) => {
      d.getMap('meta').set('a.txt', 'hash-a')
      d.getMap('content').set('a.txt', 'QUJD')
      d.getMap('meta').set('a.txt', 'hash-a2')
      d.getMap('meta').delete('old')
      d.getMap('content').delete('old')
      d.getMap('content').delete('absent')
      d.getMap('meta').set('ключ', { f: 0.25, l: [true, null], n: 1 })
      d.getMap('meta').set('bin', new Uint8Array([0, 255]))
      const n = new Y.Map()
      d.getMap('meta').set('nested', n)
      n.set('inner', 'v')
    }
  },
  {
    name: 'removals only',
    roots: { meta: 'map' },
    base: (d) => {
      d.getMap('meta').set('a', '1')
      d.getMap('meta').set('b', '2')
    },
    ops: [
      ['mapRemove', 'meta', 'a'],
      ['mapRemove', 'meta', 'b']
    ],
    yjs: (d) => {
      d.getMap('meta').delete('a')
      d.getMap('meta').delete('b')
    }
  },
  {
    name: 'text edits around surrogate pairs and deleted runs',
    roots: { t: 'text' },
    base: (d) => {
      d.getText('t').insert(0, 'abc 😀 def')
      d.getText('t').delete(1, 2)
    },
    ops: [
      ['textInsert', 't', 1, 'XY'],
      ['textInsert', 't', 0, '🎉'],
      ['textDelete', 't', 5, 3],
      ['textInsert', 't', 13, ' tail'],
      ['textDelete', 't', 6, 1]
    ],
    yjs: (d) => {
      const t = d.getText('t')
      t.insert(1, 'XY')
      t.insert(0, '🎉')
      t.delete(5, 3)
      t.insert(13, ' tail')
      t.delete(6, 1)
    }
  },
  {
    name: 'array inserts of mixed values and deletions',
    roots: { a: 'array' },
    base: (d) => {
      d.getArray('a').push(['x', 'y', 'z'])
      d.getArray('a').delete(1, 1)
    },
    ops: [
      ['arrayInsert', 'a', 1, [1, 'one', { $bytes: '01' }, 2.5, [3]]],
      ['arrayDelete', 'a', 0, 2],
      ['arrayInsert', 'a', 0, [null, false]]
    ],
    yjs: (d) => {
      const a = d.getArray('a')
      a.insert(1, [1, 'one', new Uint8Array([1]), 2.5, [3]])
      a.delete(0, 2)
      a.insert(0, [null, false])
    }
  }
]

test('ycrdt edits are the structs yjs writes and yjs applies them', async (t) => {
  for (const c of editCases) {
    await t.test(c.name, () => {
      const base = new Y.Doc()
      base.clientID = 500
      c.base(base)
      const baseUpdate = Y.encodeStateAsUpdate(base)
      const baseFile = writeTemp(baseUpdate)
      const opsFile = join(dir, 'ops.json')
      writeFileSync(opsFile, JSON.stringify(c.ops))
      const out = join(dir, 'edit.bin')
      run(['edit', out, opsFile, baseFile], { YCRDT_DRIVER_CLIENT: '900' })
      const ours = readFileSync(out)

      const theirs = new Y.Doc()
      theirs.clientID = 900
      Y.applyUpdate(theirs, baseUpdate)
      const before = Y.encodeStateVector(theirs)
      theirs.transact(() => c.yjs(theirs))
      assert.equal(hex(ours), hex(Y.encodeStateAsUpdate(theirs, before)))

      const peer = new Y.Doc()
      Y.applyUpdate(peer, baseUpdate)
      Y.applyUpdate(peer, ours)
      assert.deepEqual(docJson(peer, c.roots), docJson(theirs, c.roots))
      assert.deepEqual(ourJson([baseFile, out], c.roots), docJson(theirs, c.roots))
    })
  }
})

// A set written as if only an earlier entry had been seen is the struct a yjs writer that had seen only that entry
// writes, and yjs orders it against the later set the same way we do.
test('a concurrent map set is the struct yjs writes and yjs picks the same winner', async (t) => {
  const base = new Y.Doc()
  base.clientID = 500
  base.getMap('meta').set('k', 'base')
  const baseUpdate = Y.encodeStateAsUpdate(base)
  const later = new Y.Doc()
  later.clientID = 600
  Y.applyUpdate(later, baseUpdate)
  later.getMap('meta').set('k', 'later')
  const laterUpdate = Y.encodeStateAsUpdate(later, Y.encodeStateVector(base))
  const baseFile = writeTemp(baseUpdate)
  const laterFile = writeTemp(laterUpdate)
  for (const [client, winner] of [[900, 'late'], [550, 'later']]) {
    await t.test(`client ${client}`, () => {
      const opsFile = join(dir, 'ops.json')
      writeFileSync(opsFile, JSON.stringify([['mapSetConcurrent', 'meta', 'k', 'late', [500, 0]]]))
      const out = join(dir, 'edit.bin')
      run(['edit', out, opsFile, baseFile, laterFile], { YCRDT_DRIVER_CLIENT: String(client) })
      const ours = readFileSync(out)

      // Our update also carries the deletions the document already had; a peer that applies either ends the same.
      const theirs = new Y.Doc()
      theirs.clientID = client
      Y.applyUpdate(theirs, baseUpdate)
      const before = Y.encodeStateVector(theirs)
      theirs.getMap('meta').set('k', 'late')
      const peers = [ours, Y.encodeStateAsUpdate(theirs, before)].map((update) => {
        const peer = new Y.Doc()
        Y.applyUpdate(peer, baseUpdate)
        Y.applyUpdate(peer, laterUpdate)
        Y.applyUpdate(peer, update)
        return peer
      })
      assert.equal(hex(Y.encodeStateAsUpdate(peers[0])), hex(Y.encodeStateAsUpdate(peers[1])))
      assert.equal(peers[0].getMap('meta').get('k'), winner)
      assert.deepEqual(ourJson([baseFile, laterFile, out], { meta: 'map' }), { meta: { k: winner } })
    })
  }
})

// A random session of four yjs clients editing a map (with a nested map), a text and an array; gives the updates of
// their local edits.
const randomSession = (seed) => {
  const rand = rng(seed)
  const pick = (n) => Math.floor(rand() * n)
  const { docs, log } = clients([1, 2, 3, 4].map((i) => i * 1000 + seed), true)
  const words = ['a', 'bc', '😀', 'd😀e', 'ü', '🎉🎉', 'xyz ']
  for (let step = 0; step < 120; step++) {
    const d = docs[pick(docs.length)]
    d.transact(() => {
      const ops = 1 + pick(3)
      for (let k = 0; k < ops; k++) {
        switch (pick(7)) {
          case 0:
            d.getMap('m').set(`k${pick(5)}`, `v${step}-${k}`)
            break
          case 1:
            d.getMap('m').delete(`k${pick(5)}`)
            break
          case 2: {
            const t = d.getText('t')
            t.insert(pick(t.length + 1), words[pick(words.length)])
            break
          }
          case 3: {
            const t = d.getText('t')
            if (t.length > 0) {
              const i = pick(t.length)
              t.delete(i, Math.min(1 + pick(4), t.length - i))
            }
            break
          }
          case 4: {
            const a = d.getArray('a')
            a.insert(pick(a.length + 1), [step, `s${k}`, { n: k }].slice(0, 1 + pick(3)))
            break
          }
          case 5: {
            const a = d.getArray('a')
            if (a.length > 0) {
              const i = pick(a.length)
              a.delete(i, Math.min(1 + pick(3), a.length - i))
            }
            break
          }
          case 6: {
            const nested = d.getMap('m').get('nested')
            if (nested instanceof Y.Map && pick(3) > 0) nested.set(`n${pick(3)}`, step)
            else d.getMap('m').set('nested', new Y.Map())
            break
          }
        }
      }
    })
    if (pick(4) === 0) sync(docs[pick(docs.length)], docs[pick(docs.length)])
  }
  return log
}

// Random edits by several clients with partial syncs in between: the broadest check of integration order,
// splitting, merging and garbage collection.
test('random concurrent editing sessions', () => {
  for (const seed of [101, 202, 303, 404]) {
    checkDelivery(randomSession(seed), { m: 'map', t: 'text', a: 'array' }, [seed, seed + 1, seed + 2])
  }
})

// The keys each applied update changed, per map, as yjs's transaction.changed gives them to observers (types the
// update made or deleted left out).
const yjsChangedKeys = (updates) => {
  const doc = new Y.Doc()
  doc.getMap('m')
  const rootName = (type) => [...doc.share].find(([, t]) => t === type)?.[0]
  let current
  doc.on('afterTransaction', (tr) => {
    tr.changed.forEach((subs, type) => {
      if (type._item !== null && type._item.deleted) return
      const keys = [...subs].filter((k) => k !== null)
      if (keys.length === 0) return
      const name = type._item === null ? rootName(type) : `${rootName(type._item.parent)}.${type._item.parentSub}`
      current[name] = [...new Set([...(current[name] ?? []), ...keys])].sort()
    })
  })
  return updates.map((u) => {
    current = {}
    Y.applyUpdate(doc, u)
    return current
  })
}

test('each update reports the map keys it changed as yjs does, also when it arrives before what it needs', () => {
  for (const seed of [101, 202, 303]) {
    const log = randomSession(seed)
    for (const order of [log, shuffled(log, rng(seed + 7))]) {
      const ours = run(['changes', ...order.map(writeTemp)]).trim().split('\n').map((line) => JSON.parse(line))
      assert.deepEqual(ours, yjsChangedKeys(order), `seed ${seed}`)
    }
  }
})

// Random edits made through ycrdt on top of a random yjs document must be the structs yjs makes for them.
test('random ycrdt edits match yjs edits byte for byte', () => {
  for (const seed of [7, 8, 9, 10, 11, 12]) {
    const rand = rng(seed)
    const pick = (n) => Math.floor(rand() * n)
    const base = new Y.Doc()
    base.clientID = 500
    const other = new Y.Doc()
    other.clientID = 1500
    const words = ['a', 'bc', '😀', 'd😀e', 'ü ']
    for (let step = 0; step < 60; step++) {
      const d = pick(2) ? base : other
      const t = d.getText('t')
      const a = d.getArray('a')
      if (pick(3) === 0 && t.length > 0) t.delete(pick(t.length), 1)
      else t.insert(pick(t.length + 1), words[pick(words.length)])
      if (pick(3) === 0 && a.length > 0) a.delete(pick(a.length), 1)
      else a.insert(pick(a.length + 1), [step, `s${step}`])
      d.getMap('m').set(`k${pick(4)}`, step)
      if (pick(5) === 0) sync(base, other)
    }
    sync(base, other)
    const baseUpdate = Y.encodeStateAsUpdate(base)

    const theirs = new Y.Doc()
    theirs.clientID = 900
    Y.applyUpdate(theirs, baseUpdate)
    const before = Y.encodeStateVector(theirs)
    const ops = []
    theirs.transact(() => {
      for (let k = 0; k < 25; k++) {
        const t = theirs.getText('t')
        const a = theirs.getArray('a')
        switch (pick(6)) {
          case 0: {
            const i = pick(t.length + 1)
            const w = words[pick(words.length)]
            t.insert(i, w)
            ops.push(['textInsert', 't', i, w])
            break
          }
          case 1: {
            if (t.length === 0) break
            const i = pick(t.length)
            const n = Math.min(1 + pick(3), t.length - i)
            t.delete(i, n)
            ops.push(['textDelete', 't', i, n])
            break
          }
          case 2: {
            const i = pick(a.length + 1)
            const vals = [k, `v${k}`, { k }].slice(0, 1 + pick(3))
            a.insert(i, vals)
            ops.push(['arrayInsert', 'a', i, vals])
            break
          }
          case 3: {
            if (a.length === 0) break
            const i = pick(a.length)
            const n = Math.min(1 + pick(3), a.length - i)
            a.delete(i, n)
            ops.push(['arrayDelete', 'a', i, n])
            break
          }
          case 4: {
            const key = `k${pick(5)}`
            theirs.getMap('m').set(key, `x${k}`)
            ops.push(['mapSet', 'm', key, `x${k}`])
            break
          }
          case 5: {
            const key = `k${pick(5)}`
            theirs.getMap('m').delete(key)
            ops.push(['mapRemove', 'm', key])
            break
          }
        }
      }
    })
    const baseFile = writeTemp(baseUpdate)
    const opsFile = join(dir, 'ops.json')
    writeFileSync(opsFile, JSON.stringify(ops))
    const out = join(dir, 'edit.bin')
    run(['edit', out, opsFile, baseFile], { YCRDT_DRIVER_CLIENT: '900' })
    assert.equal(hex(readFileSync(out)), hex(Y.encodeStateAsUpdate(theirs, before)), `seed ${seed}`)
  }
})

// Every struct and content kind yjs writes (formats, embeds, XML types, sub-documents, GC and Skip structs) comes
// back out of ycrdt byte for byte: the generated fuzz seeds ("seed-*") are real yjs updates covering them; the
// other seeds are inputs that once crashed ycrdt and are not all valid for yjs.
test('every content kind re-encodes byte for byte', () => {
  const seeds = join(process.cwd(), 'ycrdt', 'fuzz', 'corpus', 'fuzz_ycrdt_apply_update')
  const names = readdirSync(seeds).filter((name) => name.startsWith('seed-'))
  assert.ok(names.length > 10)
  for (const name of names) {
    const bytes = readFileSync(join(seeds, name))
    const parts = [bytes.subarray(1, 1 + bytes[0]), bytes.subarray(1 + bytes[0])].filter((p) => p.length > 0)
    const reference = new Y.Doc()
    parts.forEach((p) => Y.applyUpdate(reference, p))
    const out = join(dir, 'kinds.bin')
    run(['encode', out, '-', ...parts.map(writeTemp)])
    assert.equal(hex(readFileSync(out)), hex(Y.encodeStateAsUpdate(reference)), name)
  }
})

// A document sent in pieces (a room of any size travels in bounded messages): every piece is an update yjs decodes
// on its own, bounded unless it holds one struct, with removals only in the last. Sent in order, each piece holds
// only structs whose neighbours and parents came before, so yjs integrates every piece as it arrives and never
// holds structs aside (it would merge them again with every piece that follows). Applied in reverse, yjs still ends
// with the document, and so does ycrdt in any order.
test('a difference in pieces rebuilds the document in yjs and in ycrdt', () => {
  const pieceBytes = 2048
  const { docs, log } = clients([3, 40, 2 ** 31 + 7])
  const rand = rng(7)
  const large = 'L'.repeat(3 * pieceBytes)
  let baseCount = 0
  for (let round = 0; round < 5; round++) {
    for (let k = 0; k < 60; k++) {
      const writer = docs[Math.floor(rand() * docs.length)]
      const value = `${round}:${'x'.repeat(50 + Math.floor(rand() * 100))}`
      writer.getMap('content').set(`file${Math.floor(rand() * 80)}`, value)
    }
    docs[1].getMap('meta').delete(`file${round}`)
    docs[2].getMap('meta').set(`file${round + 10}`, { size: round })
    docs[0].getText('notes').insert(0, `round ${round} 😀 `)
    if (round === 2) docs[0].getMap('content').set('large', large)
    sync(docs[0], docs[1])
    sync(docs[1], docs[2])
    sync(docs[0], docs[1])
    if (round === 1) baseCount = log.length
  }
  const roots = { content: 'map', meta: 'map', notes: 'text' }
  const reference = new Y.Doc()
  log.forEach((u) => Y.applyUpdate(reference, u))
  const expected = docJson(reference, roots)
  const files = log.map(writeTemp)
  const base = new Y.Doc()
  log.slice(0, baseCount).forEach((u) => Y.applyUpdate(base, u))

  for (const [name, sv] of [['to an empty peer', null], ['to a peer that had part of it', base]]) {
    const prefix = join(dir, `piece-${sv ? 'base' : 'empty'}-`)
    const svArg = sv ? writeTemp(Y.encodeStateVector(sv)) : '-'
    const count = Number(run(['pieces', prefix, svArg, String(pieceBytes), ...files]))
    assert.ok(count > 3, `${name}: ${count} pieces`)
    const pieceFiles = [...Array(count).keys()].map((i) => `${prefix}${i}`)
    const pieces = pieceFiles.map((f) => readFileSync(f))
    pieces.forEach((piece, i) => {
      const decoded = Y.decodeUpdate(piece)
      const bounded = piece.length < pieceBytes + 512 || decoded.structs.length === 1
      assert.ok(bounded, `${name}: piece ${i} of ${piece.length} bytes`)
      if (i < count - 1) assert.equal(decoded.ds.clients.size, 0, `${name}: removals in piece ${i}`)
    })
    const withLarge = pieces.filter((piece) => Y.decodeUpdate(piece).structs.some((s) => s.content?.arr?.[0] === large))
    assert.equal(withLarge.length, 1, `${name}: the large value is sent once`)
    assert.equal(Y.decodeUpdate(withLarge[0]).structs.length, 1, `${name}: the large value goes alone`)

    for (const [orderName, order] of [['in order', pieces], ['in reverse', pieces.slice().reverse()]]) {
      const receiver = new Y.Doc()
      if (sv) Y.applyUpdate(receiver, Y.encodeStateAsUpdate(sv))
      order.forEach((piece, i) => {
        Y.applyUpdate(receiver, piece)
        const waits = orderName === 'in order' && receiver.store.pendingStructs !== null
        assert.ok(!waits, `${name}: yjs waits after piece ${i}`)
      })
      assert.equal(receiver.store.pendingStructs, null, `${name}, ${orderName}: yjs still waits for structs`)
      assert.equal(receiver.store.pendingDs, null, `${name}, ${orderName}: yjs still waits to remove`)
      assert.deepEqual(docJson(receiver, roots), expected, `${name}, ${orderName}`)
      assert.deepEqual(svJson(receiver), svJson(reference), `${name}, ${orderName}`)
    }
    const start = sv ? [writeTemp(Y.encodeStateAsUpdate(sv))] : []
    for (const [orderName, order] of [
      ['in order', pieceFiles],
      ['in reverse', pieceFiles.slice().reverse()],
      ['shuffled', shuffled(pieceFiles, rng(5))],
    ]) {
      assert.deepEqual(ourJson([...start, ...order], roots), expected, `ycrdt ${name}, ${orderName}`)
      assert.deepEqual(JSON.parse(run(['sv', ...start, ...order])), svJson(reference), `ycrdt ${name}, ${orderName}`)
    }
  }
})
