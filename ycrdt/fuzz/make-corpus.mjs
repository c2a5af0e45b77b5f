// Writes the seed corpus of fuzz_ycrdt_apply_update: real yjs updates of maps, texts, arrays, nested types,
// deletions and every content kind. Each seed starts with the byte that tells the harness where to split it into
// two updates. Run with node from the repository root when the format coverage should change.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'

const out = join(dirname(fileURLToPath(import.meta.url)), 'corpus', 'fuzz_ycrdt_apply_update')
mkdirSync(out, { recursive: true })
let n = 0
const seed = (first, second = new Uint8Array()) => {
  if (first.length > 255) {
    if (second.length > 0) return // the split byte cannot reach past it
    ;[first, second] = [new Uint8Array(), first]
  }
  const bytes = new Uint8Array(1 + first.length + second.length)
  bytes[0] = first.length
  bytes.set(first, 1)
  bytes.set(second, 1 + first.length)
  writeFileSync(join(out, `seed-${String(n++).padStart(3, '0')}`), bytes)
}

const docA = new Y.Doc()
docA.clientID = 1001
const docB = new Y.Doc()
docB.clientID = 2002
const updates = []
docA.on('update', (u) => updates.push(u))
docB.on('update', (u) => updates.push(u))

docA.getMap('meta').set('a.txt', '{"relativePath":"a.txt","size":3}')
docA.getMap('content').set('a.txt', 'YWJj')
docA.getMap('meta').set('a.txt', 'overwritten')
Y.applyUpdate(docB, Y.encodeStateAsUpdate(docA))
docB.getMap('meta').delete('a.txt')
docB.getText('t').insert(0, 'héllo 😀 world')
docB.getText('t').delete(2, 3)
docB.getText('t').format(0, 2, { bold: true })
docB.getText('t').insertEmbed(1, { image: 'x.png' })
docA.getArray('arr').push([1, 2.5, -0, 2 ** 40, 'str', true, null, { o: [1], u: undefined, b: 5n }, new Uint8Array([1, 2])])
docA.getMap('meta').set('undef', undefined)
docA.getMap('meta').set('bigint', 5n)
const nested = new Y.Map()
docA.getMap('meta').set('nested', nested)
nested.set('k', new Y.Text('inner'))
nested.set('arr', Y.Array.from([1, 2]))
docA.getArray('arr').insert(1, [new Y.Doc({ guid: 'sub' })])
docA.getArray('arr').delete(0, 2)
const xml = new Y.XmlFragment()
docA.getMap('meta').set('xml', xml)
xml.insert(0, [new Y.XmlElement('p'), new Y.XmlText('t')])
const json = new Y.Map()
docA.getMap('meta').set('json', json)

Y.applyUpdate(docA, Y.encodeStateAsUpdate(docB))
Y.applyUpdate(docB, Y.encodeStateAsUpdate(docA))
docA.getMap('meta').set('nested', 'replaced')

for (const u of updates) seed(u)
seed(Y.encodeStateAsUpdate(docA))
seed(Y.encodeStateAsUpdate(docB))
// Late dependencies: the dependent update first, what it needs second.
for (let i = 1; i < updates.length; i++) seed(updates[i], updates[i - 1])
// A document that lost its deleted content (GC structs) and a plain Skip-carrying merge.
seed(Y.mergeUpdates([updates[updates.length - 1], updates[0]]))
console.log(`wrote ${n} seeds to ${out}`)
