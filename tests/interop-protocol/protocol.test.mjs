// Our sync and awareness messages, judged by y-protocols and yjs: each side decodes what the other encodes, and
// our SyncProtocol over our SyncDocument runs the sync handshake with a yjs document until both hold the same.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import * as Y from 'yjs'
import * as syncProtocol from 'y-protocols/sync'
import * as awarenessProtocol from 'y-protocols/awareness'
import * as encoding from 'lib0/encoding'
import * as decoding from 'lib0/decoding'

const peerPath = process.env.PROTOCOL_PEER
if (!peerPath) throw new Error('PROTOCOL_PEER must name the interop_protocol_peer executable')

const hex = (bytes) => Buffer.from(bytes).toString('hex')
const bytes = (h) => new Uint8Array(Buffer.from(h, 'hex'))

// Our protocol in a child process, one JSON request and reply per line.
class Peer {
  constructor () {
    this.child = spawn(peerPath, [], { stdio: ['pipe', 'pipe', 'inherit'] })
    this.replies = createInterface({ input: this.child.stdout })[Symbol.asyncIterator]()
  }

  async call (request) {
    this.child.stdin.write(JSON.stringify(request) + '\n')
    const { value, done } = await this.replies.next()
    assert.ok(!done, 'peer exited')
    const reply = JSON.parse(value)
    if (reply.error) throw new Error(`peer: ${reply.error}`)
    return reply
  }

  close () {
    this.child.stdin.end()
  }
}

const withPeer = async (body) => {
  const peer = new Peer()
  try {
    await body(peer)
  } finally {
    peer.close()
  }
}

// A yjs room peer: y-protocols handles what it receives, and its replies and local updates are collected.
class YPeer {
  constructor (clientID) {
    this.doc = new Y.Doc()
    if (clientID !== undefined) this.doc.clientID = clientID
    this.outbox = []
    this.doc.on('update', (update, origin) => {
      if (origin === 'remote') return
      const encoder = encoding.createEncoder()
      encoding.writeVarUint(encoder, 0)
      syncProtocol.writeUpdate(encoder, update)
      this.outbox.push(encoding.toUint8Array(encoder))
    })
  }

  step1 () {
    const encoder = encoding.createEncoder()
    encoding.writeVarUint(encoder, 0)
    syncProtocol.writeSyncStep1(encoder, this.doc)
    this.outbox.push(encoding.toUint8Array(encoder))
  }

  receive (message) {
    const decoder = decoding.createDecoder(message)
    assert.equal(decoding.readVarUint(decoder), 0, 'a sync message')
    const encoder = encoding.createEncoder()
    encoding.writeVarUint(encoder, 0)
    const subtype = syncProtocol.readSyncMessage(decoder, encoder, this.doc, 'remote')
    if (encoding.length(encoder) > 1) this.outbox.push(encoding.toUint8Array(encoder))
    return subtype
  }

  take () {
    const out = this.outbox
    this.outbox = []
    return out
  }
}

// Delivers messages both ways until neither side has anything more to say.
const exchange = async (peer, ypeer, fromPeer) => {
  let pending = fromPeer
  for (let round = 0; round < 10; round++) {
    const toPeer = ypeer.take()
    for (const message of pending) ypeer.receive(bytes(message))
    pending = []
    for (const message of [...toPeer, ...ypeer.take()]) {
      pending.push(...(await peer.call({ op: 'recv', msg: hex(message) })).sent)
    }
    if (pending.length === 0 && ypeer.outbox.length === 0) return
  }
  assert.fail('the handshake did not settle')
}

const mapOf = (ydoc, name) => ydoc.getMap(name).toJSON()
const stateVectorOf = (update) => Object.fromEntries(Y.decodeStateVector(update))

test('our sync messages decode with y-protocols', async () => {
  await withPeer(async (peer) => {
    await peer.call({ op: 'batch', first: 'meta', second: 'content', upserts: [['a.txt', '{"size":1}', 'A'], ['b.txt', 'mb', null]], removals: [] })
    const { sv } = await peer.call({ op: 'sv' })

    // Step 1: y-protocols reads our state vector and answers with what we lack (nothing).
    const ypeer = new YPeer()
    ypeer.doc.getMap('meta').set('y.txt', 'from yjs')
    ypeer.take()
    const { sent: [ourStep1] } = await peer.call({ op: 'step1' })
    assert.equal(ourStep1, (await peer.call({ op: 'encode', kind: 'step1', payload: sv })).msg)
    assert.equal(ypeer.receive(bytes(ourStep1)), syncProtocol.messageYjsSyncStep1)
    const [answer] = ypeer.take()
    assert.ok(answer, 'y-protocols answers step 1')
    const reply = await peer.call({ op: 'decode', msg: hex(answer) })
    assert.equal(reply.kind, 'syncStep2')
    assert.equal(reply.payload, hex(Y.encodeStateAsUpdate(ypeer.doc, bytes(sv))))

    // Step 2 in answer to a yjs step 1, and updates from sendUpdate, apply in yjs.
    ypeer.step1()
    const [yStep1] = ypeer.take()
    const { sent: [ourStep2] } = await peer.call({ op: 'recv', msg: hex(yStep1) })
    assert.equal(ypeer.receive(bytes(ourStep2)), syncProtocol.messageYjsSyncStep2)
    assert.deepEqual(mapOf(ypeer.doc, 'meta'), { 'a.txt': '{"size":1}', 'b.txt': 'mb', 'y.txt': 'from yjs' })
    assert.deepEqual(mapOf(ypeer.doc, 'content'), { 'a.txt': 'A' })

    const { sv: before } = await peer.call({ op: 'sv' })
    await peer.call({ op: 'batch', first: 'meta', second: 'content', upserts: [['c.txt', 'mc', 'C']], removals: ['a.txt'] })
    const { sent: [ourUpdate] } = await peer.call({ op: 'sendUpdate', sv: before })
    assert.equal(ypeer.receive(bytes(ourUpdate)), syncProtocol.messageYjsUpdate)
    assert.deepEqual(mapOf(ypeer.doc, 'meta'), { 'b.txt': 'mb', 'c.txt': 'mc', 'y.txt': 'from yjs' })
    assert.deepEqual(mapOf(ypeer.doc, 'content'), { 'c.txt': 'C' })
  })
})

test('y-protocols sync messages decode with ours', async () => {
  await withPeer(async (peer) => {
    const ydoc = new Y.Doc()
    ydoc.getMap('meta').set('k', 'v')
    const sv = Y.encodeStateVector(ydoc)
    const update = Y.encodeStateAsUpdate(ydoc)
    const frame = (write) => {
      const encoder = encoding.createEncoder()
      encoding.writeVarUint(encoder, 0)
      write(encoder)
      return encoding.toUint8Array(encoder)
    }
    const cases = [
      { name: 'step 1', msg: frame((e) => syncProtocol.writeSyncStep1(e, ydoc)), kind: 'syncStep1', payload: sv },
      { name: 'step 1 of an empty document', msg: frame((e) => syncProtocol.writeSyncStep1(e, new Y.Doc())), kind: 'syncStep1', payload: [0] },
      { name: 'step 2', msg: frame((e) => syncProtocol.writeSyncStep2(e, ydoc, new Uint8Array([0]))), kind: 'syncStep2', payload: update },
      { name: 'update', msg: frame((e) => syncProtocol.writeUpdate(e, update)), kind: 'syncUpdate', payload: update }
    ]
    for (const c of cases) {
      const reply = await peer.call({ op: 'decode', msg: hex(c.msg) })
      assert.equal(reply.kind, c.kind, c.name)
      assert.equal(reply.payload, hex(c.payload), c.name)
      const encoded = await peer.call({ op: 'encode', kind: { syncStep1: 'step1', syncStep2: 'step2', syncUpdate: 'update' }[c.kind], payload: hex(c.payload) })
      assert.equal(encoded.msg, hex(c.msg), `${c.name}: byte for byte`)
    }

    // A y-protocols update received by our protocol lands in our document.
    const received = await peer.call({ op: 'recv', msg: hex(cases[3].msg) })
    assert.equal(received.updated, 1)
    assert.deepEqual((await peer.call({ op: 'entries', map: 'meta' })).entries, { k: 'v' })
  })
})

test('awareness messages travel both ways', async (t) => {
  await withPeer(async (peer) => {
    // Ours into y-protocols.
    const ydoc = new Y.Doc()
    // Awareness keeps an interval timer until destroyed; a failed assertion must not leave the test hanging.
    const awareness = new awarenessProtocol.Awareness(ydoc)
    const other = new awarenessProtocol.Awareness(new Y.Doc())
    t.after(() => { awareness.destroy(); other.destroy() })
    const apply = async (clientID, clock, state) => {
      const { msg } = await peer.call({ op: 'encodeAwareness', clientID, clock, state })
      const decoder = decoding.createDecoder(bytes(msg))
      assert.equal(decoding.readVarUint(decoder), 1, 'an awareness message')
      awarenessProtocol.applyAwarenessUpdate(awareness, decoding.readVarUint8Array(decoder), 'remote')
      assert.equal(decoder.pos, decoder.arr.length)
    }
    const state = { user: { id: 'user_2abc', name: 'Zoë Ø', initials: 'ZØ' }, lastEditAt: 1700000000 }
    await apply(4294967294, 3, JSON.stringify(state))
    assert.deepEqual(awareness.getStates().get(4294967294), state)
    assert.equal(awareness.meta.get(4294967294).clock, 3)
    await apply(4294967294, 4, 'null')
    assert.equal(awareness.getStates().has(4294967294), false)

    // y-protocols into ours, several clients in one message, one of them gone.
    other.setLocalState({ user: { name: 'emoji 😀' } })
    other.setLocalState({ user: { name: 'emoji 😀', n: 2 } })
    const goneID = 77
    other.states.set(goneID, { old: true })
    other.meta.set(goneID, { clock: 9, lastUpdated: 0 })
    other.states.delete(goneID)
    const payload = awarenessProtocol.encodeAwarenessUpdate(other, [other.clientID, goneID])
    const encoder = encoding.createEncoder()
    encoding.writeVarUint(encoder, 1)
    encoding.writeVarUint8Array(encoder, payload)
    const message = encoding.toUint8Array(encoder)

    const decoded = await peer.call({ op: 'decode', msg: hex(message) })
    assert.equal(decoded.kind, 'awareness')
    assert.deepEqual(decoded.entries.map((e) => ({ ...e, state: JSON.parse(e.state) })), [
      { clientID: other.clientID, clock: other.meta.get(other.clientID).clock, state: { user: { name: 'emoji 😀', n: 2 } } },
      { clientID: goneID, clock: 9, state: null }
    ])
    const received = await peer.call({ op: 'recv', msg: hex(message) })
    assert.deepEqual(received.awareness, [decoded.entries])
    assert.deepEqual(received.sent, [])
  })
})

test('sync protocol edge cases against a yjs peer', async () => {
  await withPeer(async (peer) => {
    await peer.call({ op: 'batch', first: 'meta', second: 'content', upserts: [['a.txt', 'm', 'c']], removals: [] })
    const { update: whole } = await peer.call({ op: 'state' })
    const { msg: wholeStep2 } = await peer.call({ op: 'encode', kind: 'step2', payload: whole })
    const cases = [
      // A step 1 with an empty state vector gets the whole document.
      { name: 'empty state vector', msg: '00000100', sent: [wholeStep2], updated: 0 },
      // One that cannot be decoded gets a step 2 with an empty update.
      { name: 'undecodable state vector', msg: '000000', sent: ['000100'], updated: 0 },
      { name: 'update that is not an update', msg: '0002030a0b0c', sent: [], updated: 1 },
      { name: 'auth', msg: '020000', sent: [], updated: 0 },
      { name: 'query awareness', msg: '03', sent: [], updated: 0 },
      { name: 'sync subtype 3', msg: '0003020000', sent: [], updated: 0 },
      { name: 'payload shorter than announced', msg: '000205000000', sent: [], updated: 0 },
      { name: 'awareness with a malformed first entry', msg: '0103018080', sent: [], updated: 0 }
    ]
    for (const c of cases) {
      const reply = await peer.call({ op: 'recv', msg: c.msg })
      assert.deepEqual(reply.sent, c.sent, c.name)
      assert.equal(reply.updated, c.updated, c.name)
      assert.deepEqual(reply.awareness, [], c.name)
      assert.equal((await peer.call({ op: 'state' })).update, whole, `${c.name}: document unchanged`)
    }

    // The whole-document step 2 is what yjs itself would send from the same state.
    const ydoc = new Y.Doc()
    Y.applyUpdate(ydoc, bytes(whole))
    assert.deepEqual(mapOf(ydoc, 'meta'), { 'a.txt': 'm' })
    assert.equal(hex(Y.encodeStateAsUpdate(ydoc)), whole)
  })
})

test('handshake between our document and a yjs document converges', async () => {
  await withPeer(async (peer) => {
    const ypeer = new YPeer(1)
    const ymeta = ypeer.doc.getMap('meta')
    const ycontent = ypeer.doc.getMap('content')
    ypeer.doc.transact(() => {
      ymeta.set('shared.txt', 'meta from yjs')
      ycontent.set('shared.txt', 'content from yjs')
      ymeta.set('y.txt', 'my')
      ycontent.set('y.txt', 'cy')
      ymeta.set('gone.txt', 'mg')
    })
    ymeta.delete('gone.txt')
    ypeer.doc.getText('notes').insert(0, 'yjs 😀 notes')
    ypeer.take()

    await peer.call({ op: 'batch', first: 'meta', second: 'content', upserts: [['shared.txt', 'meta from us', 'content from us'], ['ours.txt', 'mo', 'co']], removals: [] })
    await peer.call({ op: 'appendToArray', name: 'log', value: 'first' })

    // Both open with step 1, as a room connection does.
    ypeer.step1()
    const { sent } = await peer.call({ op: 'step1' })
    await exchange(peer, ypeer, sent)

    const compare = async () => {
      assert.deepEqual((await peer.call({ op: 'entries', map: 'meta' })).entries, mapOf(ypeer.doc, 'meta'))
      assert.deepEqual((await peer.call({ op: 'entries', map: 'content' })).entries, mapOf(ypeer.doc, 'content'))
      assert.equal((await peer.call({ op: 'getText', name: 'notes' })).text, ypeer.doc.getText('notes').toString())
      assert.deepEqual((await peer.call({ op: 'arrayValues', name: 'log' })).values, ypeer.doc.getArray('log').toJSON())
      assert.deepEqual(stateVectorOf(bytes((await peer.call({ op: 'sv' })).sv)), stateVectorOf(Y.encodeStateVector(ypeer.doc)))
    }
    await compare()
    assert.equal(ymeta.get('gone.txt'), undefined)
    assert.equal(Object.keys(mapOf(ypeer.doc, 'meta')).length, 3)

    // Live traffic after the handshake: a batch, a removal alone and text edits from us; a set from yjs.
    const push = async (request) => {
      const { sv } = await peer.call({ op: 'sv' })
      await peer.call(request)
      const { sent } = await peer.call({ op: 'sendUpdate', sv })
      assert.equal(sent.length, 1)
      await exchange(peer, ypeer, sent)
    }
    await push({ op: 'batch', first: 'meta', second: 'content', upserts: [['new.txt', 'mn', 'cn'], ['y.txt', 'my2', null]], removals: [] })
    await push({ op: 'batch', first: 'meta', second: 'content', upserts: [], removals: ['shared.txt', 'ours.txt'] })
    await push({ op: 'appendText', name: 'notes', text: ' + ours 🎉' })
    await push({ op: 'setText', name: 'title', text: 'a𝄞b' })
    ymeta.set('late.txt', 'from yjs after the handshake')
    ypeer.doc.getText('notes').delete(0, 4)
    await exchange(peer, ypeer, [])
    await compare()
    assert.deepEqual(mapOf(ypeer.doc, 'meta'), { 'y.txt': 'my2', 'new.txt': 'mn', 'late.txt': 'from yjs after the handshake' })
    assert.equal(ypeer.doc.getText('notes').toString(), '😀 notes + ours 🎉')
    assert.equal(ypeer.doc.getText('title').toString(), 'a𝄞b')
  })
})

test('shared document operations as yjs sees them', async (t) => {
  // Each case runs on a fresh document: batches go to yjs through sendUpdate, and a yjs document with our client
  // id that makes the same calls must end up with the very same bytes.
  const cases = [
    {
      name: 'an upsert without a second value writes only the first map',
      batches: [[[['a.txt', 'ma', null], ['b.txt', null, 'cb']], []]],
      meta: { 'a.txt': 'ma' },
      content: { 'b.txt': 'cb' }
    },
    {
      name: 'a key both upserted and removed ends up absent from both maps',
      batches: [[[['a.txt', 'ma', 'ca'], ['b.txt', 'mb', 'cb']], ['a.txt']]],
      meta: { 'b.txt': 'mb' },
      content: { 'b.txt': 'cb' }
    },
    {
      name: 'removals alone travel',
      batches: [[[['a.txt', 'ma', 'ca'], ['b.txt', 'mb', 'cb']], []], [[], ['a.txt', 'never-there.txt']]],
      meta: { 'b.txt': 'mb' },
      content: { 'b.txt': 'cb' }
    },
    {
      name: 'later values of a key replace earlier ones',
      batches: [[[['a.txt', 'v1', 'c1'], ['a.txt', 'v2', null]], []], [[['a.txt', 'v3', 'c3 😀']], []]],
      meta: { 'a.txt': 'v3' },
      content: { 'a.txt': 'c3 😀' }
    },
    { name: 'an empty batch changes nothing', batches: [[[], []]], meta: {}, content: {} }
  ]
  for (const c of cases) {
    await t.test(c.name, () => withPeer(async (peer) => {
      const ypeer = new YPeer()
      const { sv: initial } = await peer.call({ op: 'sv' })
      assert.equal(initial, '00', 'a new document has the empty state vector')
      const mirror = new Y.Doc()
      let ourClientID
      for (const [upserts, removals] of c.batches) {
        const { sv } = await peer.call({ op: 'sv' })
        await peer.call({ op: 'batch', first: 'meta', second: 'content', upserts, removals })
        const { sent } = await peer.call({ op: 'sendUpdate', sv })
        assert.equal(sent.length, 1)
        ypeer.receive(bytes(sent[0]))

        const { update } = await peer.call({ op: 'state' })
        ourClientID ??= [...Y.decodeStateVector(Y.encodeStateVector(ypeer.doc)).keys()][0]
        if (ourClientID !== undefined) mirror.clientID = ourClientID
        mirror.transact(() => {
          for (const [key, first, second] of upserts) {
            if (first !== null) mirror.getMap('meta').set(key, first)
            if (second !== null) mirror.getMap('content').set(key, second)
          }
          for (const key of removals) {
            mirror.getMap('meta').delete(key)
            mirror.getMap('content').delete(key)
          }
        })
        assert.equal(update, hex(Y.encodeStateAsUpdate(mirror)), 'the same bytes as yjs writes')
      }
      assert.deepEqual(mapOf(ypeer.doc, 'meta'), c.meta)
      assert.deepEqual(mapOf(ypeer.doc, 'content'), c.content)
      assert.deepEqual((await peer.call({ op: 'entries', map: 'meta' })).entries, c.meta)
      assert.deepEqual((await peer.call({ op: 'entries', map: 'content' })).entries, c.content)
    }))
  }
})

test('values a yjs peer stores that are not strings read as absent', async () => {
  await withPeer(async (peer) => {
    const ydoc = new Y.Doc()
    const meta = ydoc.getMap('meta')
    ydoc.transact(() => {
      meta.set('number', 42)
      meta.set('float', 0.5)
      meta.set('binary', new Uint8Array([1, 2]))
      meta.set('null', null)
      meta.set('object', { a: 'b' })
      meta.set('array', ['x'])
      meta.set('map', new Y.Map())
      meta.set('text', new Y.Text('not a plain string'))
      meta.set('string', 'kept')
    })
    const encoder = encoding.createEncoder()
    encoding.writeVarUint(encoder, 0)
    syncProtocol.writeUpdate(encoder, Y.encodeStateAsUpdate(ydoc))
    assert.equal((await peer.call({ op: 'recv', msg: hex(encoding.toUint8Array(encoder)) })).updated, 1)
    assert.deepEqual((await peer.call({ op: 'entries', map: 'meta' })).entries, { string: 'kept' })
  })
})
