// The fault test's judgement: which versions must still exist at the end, and how it reads the room.

import assert from 'node:assert/strict';
import test from 'node:test';
import * as Y from 'yjs';
import { EMPTY_HASH, Ledger, decodeContent, encodeContent, filesOfDoc, hashOf, metadataJSON } from './ledger.mjs';

const bytes = (text) => Buffer.from(text);
const clock = () => '0.000';

test('a version must survive unless its writer wrote again or somebody who saw it replaced or deleted it', () => {
  const cases = [
    {
      name: 'a writer last version, untouched',
      run: (l) => l.wrote(l.step('ann', 'create', []), 'ann', 'a.txt', bytes('ann 1'), null),
      required: ['ann 1'],
    },
    {
      name: 'only the last of one writer versions',
      run: (l) => {
        l.wrote(l.step('ann', 'create', []), 'ann', 'a.txt', bytes('ann 1'), null);
        l.wrote(l.step('ann', 'overwrite', []), 'ann', 'a.txt', bytes('ann 2'), hashOf(bytes('ann 1')));
      },
      required: ['ann 2'],
    },
    {
      name: 'two writers who did not see each other',
      run: (l) => {
        l.wrote(l.step('ann', 'create', []), 'ann', 'a.txt', bytes('ann 1'), null);
        l.wrote(l.step('ben', 'create', []), 'ben', 'a.txt', bytes('ben 1'), null);
      },
      required: ['ann 1', 'ben 1'],
    },
    {
      name: 'a later writer who saw the version',
      run: (l) => {
        l.wrote(l.step('ann', 'create', []), 'ann', 'a.txt', bytes('ann 1'), null);
        l.wrote(l.step('ben', 'overwrite', []), 'ben', 'a.txt', bytes('ben 1'), hashOf(bytes('ann 1')));
      },
      required: ['ben 1'],
    },
    {
      name: 'a deletion by somebody who saw it',
      run: (l) => {
        l.wrote(l.step('ann', 'create', []), 'ann', 'a.txt', bytes('ann 1'), null);
        l.removed(l.step('web', 'delete', []), 'a.txt', hashOf(bytes('ann 1')));
      },
      required: [],
    },
    {
      name: 'a move keeps the version, at its new path',
      run: (l) => {
        l.wrote(l.step('ann', 'create', []), 'ann', 'a.txt', bytes('ann 1'), null);
        const step = l.step('ben', 'move', []);
        l.removed(step, 'a.txt', hashOf(bytes('ann 1')), true);
        l.wrote(step, 'ben', 'b/a.txt', bytes('ann 1'), null);
      },
      required: ['ann 1'],
    },
    {
      name: 'an empty file names nobody work',
      run: (l) => l.wrote(l.step('ann', 'create', []), 'ann', 'e.dat', Buffer.alloc(0), null),
      required: [],
    },
  ];
  for (const { name, run, required } of cases) {
    const ledger = new Ledger(clock);
    run(ledger);
    assert.deepEqual([...ledger.mustSurvive().keys()].sort(), required.map((t) => hashOf(bytes(t))).sort(), name);
  }
  assert.equal(hashOf(Buffer.alloc(0)), EMPTY_HASH);

  // Only writers with a disk keep a losing version; a document-only client's concurrent loser is not asked for.
  const ledger = new Ledger(clock);
  ledger.wrote(ledger.step('ann', 'create', []), 'ann', 'r.txt', bytes('ann'), null);
  ledger.wrote(ledger.step('web', 'create', []), 'web', 'r.txt', bytes('web'), null);
  assert.deepEqual([...ledger.mustSurvive(['ann', 'ben']).keys()], [hashOf(bytes('ann'))]);
});

test('room values are text when the bytes are UTF-8 and base64 otherwise; broken base64 gives no bytes', () => {
  const cases = [
    [bytes('abc'), 'abc'],
    [Buffer.alloc(0), ''],
    [Buffer.from([0xff, 0xfe]), 'base64://4='],
    [bytes('naïve 日本'), 'naïve 日本'],
  ];
  for (const [raw, value] of cases) {
    assert.equal(encodeContent(raw), value);
    assert.deepEqual(decodeContent(value), raw);
  }
  for (const broken of ['base64:@@', 'base64:abc', 'base64:YW Jj', 'base64:YWJj\n']) assert.equal(decodeContent(broken), null, broken);
});

test('the room reading reports entries that do not hold together', () => {
  const doc = new Y.Doc();
  doc.transact(() => {
    doc.getMap('meta').set('ok.txt', metadataJSON('ok.txt', bytes('fine')));
    doc.getMap('content').set('ok.txt', 'fine');
    doc.getMap('meta').set('no-content.txt', metadataJSON('no-content.txt', bytes('x')));
    doc.getMap('content').set('no-meta.txt', 'orphan');
    doc.getMap('meta').set('wrong-hash.txt', metadataJSON('wrong-hash.txt', bytes('one')));
    doc.getMap('content').set('wrong-hash.txt', 'two');
  });
  const { files, problems } = filesOfDoc(doc);
  assert.deepEqual([...files.keys()].sort(), ['ok.txt', 'wrong-hash.txt']);
  assert.deepEqual(problems.map((p) => p.path).sort(), ['no-content.txt', 'no-meta.txt', 'wrong-hash.txt']);
});
