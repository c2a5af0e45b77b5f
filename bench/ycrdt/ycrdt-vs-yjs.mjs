// Runs the CRDT workloads through yjs and through ycrdt (the ycrdt_bench executable) on the same inputs and
// prints the times, the ratios and the encoded sizes.
//   (1) 6,000 sets of string values into one map by 1,549 clients, applied one update at a time
//   (2) applying one update of 10,000 map entries with 4 KiB values
//   (3) encodeStateAsUpdate of that document
//   (4) appending 6,000 characters to a text one at a time
// ywasm (the Rust implementation compiled to WebAssembly) joins the comparison when it can be loaded (it is not
// among the project's packages: `npm install --no-save ywasm`, or a NODE_PATH that holds it).
// Usage: node bench/ycrdt/ycrdt-vs-yjs.mjs PATH_TO_ycrdt_bench
import { execFileSync } from 'node:child_process'
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { performance } from 'node:perf_hooks'
import { createRequire } from 'node:module'
import * as Y from 'yjs'

let ywasm = null
try {
  ywasm = createRequire(join(process.cwd(), 'package.json'))('ywasm')
} catch {
  console.log('ywasm not found: comparing with yjs only')
}

const bench = process.argv[2]
if (!bench) throw new Error('usage: node ycrdt-vs-yjs.mjs PATH_TO_ycrdt_bench')
const dir = mkdtempSync(join(tmpdir(), 'ycrdt-bench-'))
const runs = 5

// Inputs, written by yjs itself.
const w1Updates = []
{
  const doc = new Y.Doc()
  doc.on('update', (u) => w1Updates.push(u))
  const map = doc.getMap('meta')
  for (let i = 0; i < 6000; i++) {
    doc.clientID = 100000 + (i % 1549)
    map.set(`file-${i % 2500}.txt`, `{"hash":"${i.toString(16).padStart(64, '0')}","size":${i}}`)
  }
}
let w2Update
{
  const doc = new Y.Doc()
  doc.clientID = 42
  const map = doc.getMap('content')
  const value = 'v'.repeat(4096)
  doc.transact(() => {
    for (let i = 0; i < 10000; i++) map.set(`file-${i}.bin`, value.slice(0, 4090) + String(i).padStart(6, '0'))
  })
  w2Update = Y.encodeStateAsUpdate(doc)
}
const framed = Buffer.concat(
  w1Updates.flatMap((u) => {
    const len = Buffer.alloc(4)
    len.writeUInt32LE(u.length)
    return [len, Buffer.from(u)]
  })
)
writeFileSync(join(dir, 'w1-updates.bin'), framed)
writeFileSync(join(dir, 'w2-update.bin'), w2Update)

const best = (setup, body) => {
  let ms = Infinity
  for (let r = 0; r < runs; r++) {
    const ctx = setup()
    const t0 = performance.now()
    body(ctx)
    ms = Math.min(ms, performance.now() - t0)
  }
  return ms
}
const yjs = {}
let doc
yjs.w1 = best(() => (doc = new Y.Doc()), (d) => w1Updates.forEach((u) => Y.applyUpdate(d, u)))
yjs.w1Size = Y.encodeStateAsUpdate(doc).length
yjs.w2 = best(() => (doc = new Y.Doc()), (d) => Y.applyUpdate(d, w2Update))
yjs.w3 = best(() => doc, (d) => { yjs.w2Size = Y.encodeStateAsUpdate(d).length })
yjs.w4 = best(
  () => {
    doc = new Y.Doc()
    doc.clientID = 1 // as ycrdt_bench, so the encoded sizes compare
    return doc
  },
  (d) => {
    const t = d.getText('t')
    for (let i = 0; i < 6000; i++) t.insert(i, 'x')
  }
)
yjs.w4Size = Y.encodeStateAsUpdate(doc).length

let wasm = null
if (ywasm) {
  wasm = {}
  let wdoc = null
  const freshWasm = (id) => {
    if (wdoc) wdoc.free()
    wdoc = new ywasm.YDoc(id ? { clientID: id } : {})
    return wdoc
  }
  wasm.w1 = best(() => freshWasm(), (d) => w1Updates.forEach((u) => ywasm.applyUpdate(d, u, null)))
  wasm.w1Size = ywasm.encodeStateAsUpdate(wdoc).length
  wasm.w2 = best(() => freshWasm(), (d) => ywasm.applyUpdate(d, w2Update, null))
  wasm.w3 = best(() => wdoc, (d) => { wasm.w2Size = ywasm.encodeStateAsUpdate(d).length })
  wasm.w4 = best(
    () => freshWasm(1),
    (d) => {
      const t = d.getText('t')
      for (let i = 0; i < 6000; i++) t.insert(i, 'x', undefined, undefined)
    }
  )
  wasm.w4Size = ywasm.encodeStateAsUpdate(wdoc).length
  wdoc.free()
}

const ours = JSON.parse(execFileSync(bench, [dir], { encoding: 'utf8' }))
rmSync(dir, { recursive: true, force: true })

const rows = [
  ['w1', '6,000 map sets by 1,549 clients, one update at a time', 'w1Size'],
  ['w2', 'apply one update of 10,000 entries of 4 KiB', 'w2Size'],
  ['w3', 'encodeStateAsUpdate of that document', 'w2Size'],
  ['w4', 'append 6,000 characters one at a time', 'w4Size']
]
console.log('workload'.padEnd(58) + 'yjs ms'.padStart(10) + 'ycrdt ms'.padStart(10) + 'speed-up'.padStart(10) +
  '   encoded size yjs / ycrdt')
let slow = 0
let sizeDiff = 0
for (const [k, label, size] of rows) {
  const ratio = yjs[k] / ours[k]
  if (ratio < 5) slow++
  if (yjs[size] !== ours[size]) sizeDiff++
  console.log(`${k} ${label}`.padEnd(58) + yjs[k].toFixed(2).padStart(10) + ours[k].toFixed(2).padStart(10) +
    `${ratio.toFixed(1)}x`.padStart(10) + `   ${yjs[size]} / ${ours[size]}`)
}
if (wasm) {
  console.log('\nywasm'.padEnd(59) + 'ywasm ms'.padStart(10) + 'ycrdt ms'.padStart(10) + 'speed-up'.padStart(10) +
    '   encoded size ywasm / ycrdt')
  for (const [k, label, size] of rows) {
    console.log(`${k} ${label}`.padEnd(58) + wasm[k].toFixed(2).padStart(10) + ours[k].toFixed(2).padStart(10) +
      `${(wasm[k] / ours[k]).toFixed(1)}x`.padStart(10) + `   ${wasm[size]} / ${ours[size]}`)
  }
}
console.log(`goal against yjs (at least 5x faster, equal size): ${slow === 0 && sizeDiff === 0 ? 'met' : `${slow} slower, ${sizeDiff} size differences`}`)
