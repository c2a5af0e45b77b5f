// ydoc's reading of documents written by yjs must be yjs's own: the JSON it prints equals JSON.stringify of
// yjs's view of each root type, merge gives an update yjs reads back to the same document, and sv matches.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import * as Y from 'yjs'

const ydoc = process.env.YDOC
if (!ydoc) throw new Error('YDOC must name the ydoc executable')

const dir = mkdtempSync(join(tmpdir(), 'ydoc-interop-'))
test.after(() => rmSync(dir, { recursive: true, force: true }))
let counter = 0
const file = (bytes) => {
  const path = join(dir, `u${counter++}.bin`)
  writeFileSync(path, bytes)
  return path
}
const run = (...args) => JSON.parse(execFileSync(ydoc, args, { encoding: 'utf8' }))
// What yjs gives for each root, through JSON text as a tool would print it.
const yjsView = (doc, kinds) => JSON.parse(JSON.stringify(Object.fromEntries(Object.entries(kinds).map(([name, kind]) => {
  const type = kind === 'map' ? doc.getMap(name) : kind === 'text' ? doc.getText(name) : doc.getArray(name)
  return [name, kind === 'text' ? type.toString() : type.toJSON()]
}))))

// Three clients editing concurrently, with values of every kind a map or array can hold.
const makeDocuments = () => {
  const docs = [1, 2, 3].map((id) => { const d = new Y.Doc(); d.clientID = id * 1000; return d })
  const updates = []
  docs.forEach((d) => d.on('update', (u) => updates.push(u)))
  const [a, b, c] = docs
  a.getMap('meta').set('shared', 'from a')
  b.getMap('meta').set('shared', 'from b')
  c.getMap('meta').set('shared', 'from c')
  a.getMap('meta').set('values', 'x')
  const values = a.getMap('values')
  values.set('int', 42)
  values.set('negative', -7)
  values.set('float', 2.5)
  values.set('big', 2 ** 40)
  values.set('bool', false)
  values.set('null', null)
  values.set('object', { nested: [1, 'two', { three: true }] })
  values.set('binary', new Uint8Array([0, 255, 7]))
  values.set('undefined', undefined)
  const inner = new Y.Map()
  values.set('inner', inner)
  inner.set('deep', 'yes')
  const innerText = new Y.Text('inner 😀 text')
  values.set('innerText', innerText)
  b.getText('notes').insert(0, 'hello 😀 world 𝄞')
  b.getText('notes').delete(6, 2)
  c.getArray('list').push(['a', 1, 2.25, null, new Uint8Array([9]), { k: 'v' }])
  c.getArray('list').delete(1, 1)
  const nestedArray = new Y.Array()
  c.getArray('list').insert(0, [nestedArray])
  nestedArray.push(['in', 'side'])
  a.getMap('meta').delete('values')
  // Let everyone see everything, then make a last round of edits on top.
  for (const x of docs) for (const y of docs) if (x !== y) Y.applyUpdate(y, Y.encodeStateAsUpdate(x, Y.encodeStateVector(y)))
  c.getMap('meta').set('shared', 'after seeing all')
  a.getText('notes').insert(0, '> ')
  return { docs, updates }
}
const kinds = { meta: 'map', values: 'map', notes: 'text', list: 'array' }

test('json prints what yjs computes, whatever the order of the updates', () => {
  const { docs, updates } = makeDocuments()
  const merged = new Y.Doc()
  updates.forEach((u) => Y.applyUpdate(merged, u))
  const expected = yjsView(merged, kinds)
  assert.deepEqual(run('json', ...updates.map(file)), expected)
  assert.deepEqual(run('json', ...[...updates].reverse().map(file)), expected)
  assert.deepEqual(run('json', file(Y.encodeStateAsUpdate(docs[2]))), yjsView(docs[2], kinds))
})

test('merge writes an update yjs reads as the same document, and sv matches yjs', () => {
  const { updates } = makeDocuments()
  const out = join(dir, 'merged.bin')
  execFileSync(ydoc, ['merge', out, ...updates.map(file)])
  const fromMerged = new Y.Doc()
  Y.applyUpdate(fromMerged, readFileSync(out))
  const reference = new Y.Doc()
  updates.forEach((u) => Y.applyUpdate(reference, u))
  assert.deepEqual(yjsView(fromMerged, kinds), yjsView(reference, kinds))
  assert.deepEqual(Y.encodeStateVector(fromMerged), Y.encodeStateVector(reference))

  const sv = Object.fromEntries([...Y.decodeStateVector(Y.encodeStateVector(reference))].map(([k, v]) => [String(k), v]))
  assert.deepEqual(run('sv', ...updates.map(file)), sv)
})

test('bad input: a message on stderr and exit status 1', () => {
  const cases = [[], ['json'], ['json', join(dir, 'missing.bin')], ['sv', file(new Uint8Array([1, 2, 3]))]]
  for (const args of cases) {
    const result = spawnSync(ydoc, args, { encoding: 'utf8' })
    assert.equal(result.status, 1, args.join(' '))
    assert.notEqual(result.stderr.trim(), '', args.join(' '))
    assert.equal(result.stdout, '', args.join(' '))
  }
})
