'use strict';

// What of an update at positions a document holds is compared with it, however Yjs has cut, joined or collected the
// document's structs since.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const Y = require('yjs');
const { contradictedClient, structsWithin } = require('../src/held-content');

const ID = 4242;

// A writer as client `ID` and the updates it makes, one per edit.
function writer(edits) {
  const doc = new Y.Doc();
  doc.clientID = ID;
  const updates = [];
  doc.on('update', (update) => updates.push(update));
  for (const edit of edits) edit(doc);
  return updates;
}

// A room (a document that collects what is deleted, as the server's do) given `updates`, then `others`' edits as
// client 5.
function room(updates, others = () => {}) {
  const doc = new Y.Doc({ gc: true });
  for (const update of updates) Y.applyUpdate(doc, update);
  const other = new Y.Doc();
  other.clientID = 5;
  Y.applyUpdate(other, Y.encodeStateAsUpdate(doc));
  others(other);
  Y.applyUpdate(doc, Y.encodeStateAsUpdate(other, Y.encodeStateVector(doc)));
  return doc;
}

const contradicted = (doc, update) => contradictedClient(update, (client, start, end) => structsWithin(doc.store.clients.get(client), start, end));

test('content at held positions is compared position by position, whatever Yjs made of the structs that hold it', () => {
  const text = (at, s) => (doc) => doc.getText('t').insert(at, s);
  const set = (key, value) => (doc) => doc.getMap('m').set(key, value);
  const [typed, more] = writer([text(0, 'abc'), text(3, 'def')]);
  const [pair] = writer([text(0, 'a\u{1F600}b')]);
  const [bytes] = writer([set('b', new Uint8Array([1, 2, 3]))]);
  const [value] = writer([set('v', { a: 1, b: [2, 'three'] })]);
  const [nested] = writer([(doc) => {
    const folder = new Y.Map();
    doc.getMap('m').set('folder', folder);
    folder.set('f', 'file');
  }]);
  const cases = [
    { what: 'one edit of two the room joined into one struct', held: [typed, more], update: more, same: true },
    { what: 'the joined edits, sent as one', held: [typed, more], update: Y.mergeUpdates([typed, more]), same: true },
    { what: 'other text at the second edit', held: [typed, more], update: writer([text(0, 'abc'), text(3, 'dXf')])[1], same: false },
    { what: 'text the room cut in two, through a character of two units', held: [pair], others: text(2, 'X'), update: pair, same: true },
    { what: 'other text in a struct the room cut in two', held: [pair], others: text(2, 'X'), update: writer([text(0, 'a\u{1F600}c')])[0], same: false },
    { what: 'the same bytes', held: [bytes], update: bytes, same: true },
    { what: 'other bytes', held: [bytes], update: writer([set('b', new Uint8Array([1, 2, 4]))])[0], same: false },
    { what: 'the same values, their keys in another order', held: [value], update: writer([set('v', { b: [2, 'three'], a: 1 })])[0], same: true },
    { what: 'other values', held: [value], update: writer([set('v', { a: 1, b: [2, 'four'] })])[0], same: false },
    // What was deleted is kept only as a length, or as a collected struct: nothing is left to compare it with.
    { what: 'text deleted since, sent again', held: [typed], others: (doc) => doc.getText('t').delete(0, 3), update: typed, same: true },
    { what: 'other text where the room keeps only a deleted length', held: [typed], others: (doc) => doc.getText('t').delete(0, 3), update: writer([text(0, 'XYZ')])[0], same: true },
    { what: 'other content in a folder collected since', held: [nested], others: (doc) => doc.getMap('m').delete('folder'), update: writer([(doc) => {
      const folder = new Y.Map();
      doc.getMap('m').set('folder', folder);
      folder.set('f', 'other');
    }])[0], same: true },
  ];
  for (const { what, held, others, update, same } of cases) {
    assert.equal(contradicted(room(held, others), update), same ? null : ID, what);
  }
});
