// Writes the seed corpus of fuzz_sync_protocol: real y-protocols messages, alone and as runs of length-prefixed
// messages. Run with node from the repository root when the message kinds change.
import { mkdirSync, writeFileSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as encoding from 'lib0/encoding'

const out = join(dirname(fileURLToPath(import.meta.url)), 'corpus', 'fuzz_sync_protocol')
mkdirSync(out, { recursive: true })

const message = (type, write) => {
  const encoder = encoding.createEncoder()
  encoding.writeVarUint(encoder, type)
  write(encoder)
  return encoding.toUint8Array(encoder)
}
const run = (...messages) => {
  const encoder = encoding.createEncoder()
  for (const m of messages) encoding.writeVarUint8Array(encoder, m)
  return encoding.toUint8Array(encoder)
}

const a = new Y.Doc()
a.clientID = 1001
const b = new Y.Doc()
b.clientID = 2002
a.getMap('meta').set('a.txt', '{"relativePath":"a.txt","size":3}')
a.getMap('content').set('a.txt', 'abc')
const svA = Y.encodeStateVector(a)
a.getMap('content').set('a.txt', 'abcd')
a.getMap('meta').delete('a.txt')
const laterA = Y.encodeStateAsUpdate(a, svA)
b.getMap('content').set('a.txt', 'from b')
b.getText('notes').insert(0, 'h😀llo')
b.getArray('list').push([1, 'two', { three: 3 }, new Uint8Array([4])])
const nested = new Y.Map()
b.getMap('meta').set('nested', nested)
nested.set('k', 'v')

const awareness = new awarenessProtocol.Awareness(b)
awareness.setLocalState({ user: { id: 'user_1', name: 'Ada', initials: 'A' }, lastEditAt: 1700000000 })
const awarenessMessage = message(1, (e) => encoding.writeVarUint8Array(e, awarenessProtocol.encodeAwarenessUpdate(awareness, [b.clientID])))
awareness.destroy()

const seeds = {
  step1: message(0, (e) => syncProtocol.writeSyncStep1(e, a)),
  'step1-empty': message(0, (e) => syncProtocol.writeSyncStep1(e, new Y.Doc())),
  step2: message(0, (e) => syncProtocol.writeSyncStep2(e, b, new Uint8Array([0]))),
  update: message(0, (e) => syncProtocol.writeUpdate(e, laterA)),
  awareness: awarenessMessage,
  'run-late-dependency': run(
    message(0, (e) => syncProtocol.writeUpdate(e, laterA)),
    message(0, (e) => syncProtocol.writeSyncStep2(e, a, new Uint8Array([0]))),
    message(0, (e) => syncProtocol.writeSyncStep1(e, new Y.Doc()))
  ),
  'run-two-clients': run(
    message(0, (e) => syncProtocol.writeSyncStep2(e, b, new Uint8Array([0]))),
    awarenessMessage,
    message(0, (e) => syncProtocol.writeUpdate(e, Y.encodeStateAsUpdate(a))),
    message(0, (e) => syncProtocol.writeSyncStep1(e, b))
  )
}
for (const [name, bytes] of Object.entries(seeds)) writeFileSync(join(out, name), bytes)
