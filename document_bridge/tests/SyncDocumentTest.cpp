/*
 * Tests SyncDocument, which holds a ycrdt::Doc with named root maps, texts and arrays, and moves
 * changes between peers as state vectors and updates. Most tests keep file data in two maps,
 * "meta" and "content", keyed by path, and edit both with applyBatch. The syncInto helper follows
 * the peer exchange: the receiver encodes its state vector, the sender encodes only what that
 * vector lacks, and the receiver applies it. Other tests cover client id reuse, remote change
 * tracking, malformed input, diffs split into pieces, values that are not strings and calls from
 * several threads.
 */
#include "document_bridge/SyncDocument.h"

#include <gtest/gtest.h>

#include <thread>

using namespace velkari;
using Data = SyncDocument::Data;
using Entries = std::map<std::string, std::string>;

namespace {

// Brings `to` up to date with `from` the way two room peers do.
void syncInto(SyncDocument &to, const SyncDocument &from)
{
    // The state vector must come from `to` before the diff is taken, since the diff holds only
    // what that vector does not already cover.
    to.applyUpdate(from.encodeDiff(to.encodeStateVector()));
}

TEST(SyncDocument, StartsEmpty)
{
    SyncDocument document;
    EXPECT_EQ(document.mapValue("meta", "a.txt"), std::nullopt);
    EXPECT_TRUE(document.mapEntries("meta").empty());
    // An empty state vector is a single zero count of clients; an empty update is a zero count of
    // structs followed by an empty delete set.
    EXPECT_EQ(document.encodeStateVector(), Data{0x00});
    EXPECT_EQ(document.encodeDiff(Data{0x00}), (Data{0x00, 0x00}));
    EXPECT_EQ(document.encodeStateAsUpdate(), (Data{0x00, 0x00}));
    // Reading a map creates it but writes nothing.
    EXPECT_EQ(document.encodeStateVector(), Data{0x00});
}

TEST(SyncDocument, AppliesBatchesUpsertsFirstThenRemovals)
{
    SyncDocument document;
    // Upserts run in order, so the second a.txt replaces only meta and leaves content-a; a nullopt
    // side writes nothing to that map. Removals follow, deleting gone.txt from both maps, while
    // never-existed.txt changes nothing.
    document.applyBatch("meta", "content",
                        {{"a.txt", "meta-a", "content-a"},
                         {"b.txt", "meta-b", std::nullopt},
                         {"c.txt", std::nullopt, "content-c"},
                         {"gone.txt", "meta-gone", "content-gone"},
                         {"a.txt", "meta-a2", std::nullopt}},
                        {"gone.txt", "never-existed.txt"});
    EXPECT_EQ(document.mapEntries("meta"), (Entries{{"a.txt", "meta-a2"}, {"b.txt", "meta-b"}}));
    EXPECT_EQ(document.mapEntries("content"), (Entries{{"a.txt", "content-a"}, {"c.txt", "content-c"}}));

    // One removal key clears that key from both maps.
    document.applyBatch("meta", "content", {}, {"a.txt"});
    EXPECT_EQ(document.mapValue("meta", "a.txt"), std::nullopt);
    EXPECT_EQ(document.mapValue("content", "a.txt"), std::nullopt);
    EXPECT_EQ(document.mapValue("meta", "b.txt"), "meta-b");
}

TEST(SyncDocument, DiffSinceAStateVectorCarriesTheWholeBatch)
{
    SyncDocument local;
    SyncDocument remote;
    local.applyBatch("meta", "content", {{"old.txt", "m0", "c0"}}, {});
    syncInto(remote, local);

    // Captured after the first sync, so the diff below spans both later batches, including new.txt
    // being added and then removed.
    const Data before = local.encodeStateVector();
    local.applyBatch("meta", "content", {{"new.txt", "m1", "c1"}, {"old.txt", "m0'", std::nullopt}}, {});
    local.applyBatch("meta", "content", {}, {"new.txt"});
    const Data diff = local.encodeDiff(before);
    ASSERT_FALSE(diff.empty());

    remote.applyUpdate(diff);
    EXPECT_EQ(remote.mapEntries("meta"), local.mapEntries("meta"));
    EXPECT_EQ(remote.mapEntries("content"), local.mapEntries("content"));
    EXPECT_EQ(remote.mapEntries("meta"), (Entries{{"old.txt", "m0'"}}));
    // Equal state vectors show the remote now holds every struct the local has written.
    EXPECT_EQ(remote.encodeStateVector(), local.encodeStateVector());

    // A removal alone moves no clock; the diff still carries it through the delete set.
    const Data beforeRemoval = local.encodeStateVector();
    local.applyBatch("meta", "content", {}, {"old.txt"});
    EXPECT_EQ(local.encodeStateVector(), beforeRemoval);
    remote.applyUpdate(local.encodeDiff(beforeRemoval));
    EXPECT_TRUE(remote.mapEntries("meta").empty());
    EXPECT_TRUE(remote.mapEntries("content").empty());
}

TEST(SyncDocument, ConvergesWhenTwoDocumentsExchangeStateVectorsAndDiffs)
{
    SyncDocument a;
    SyncDocument b;
    // Both documents write shared.txt concurrently; after the exchange each must pick the same
    // value, and the three distinct keys give three entries.
    a.applyBatch("meta", "content", {{"shared.txt", "from-a", "A"}, {"a-only.txt", "ma", "ca"}}, {});
    b.applyBatch("meta", "content", {{"shared.txt", "from-b", "B"}, {"b-only.txt", "mb", "cb"}}, {});

    const Data diffForB = a.encodeDiff(b.encodeStateVector());
    const Data diffForA = b.encodeDiff(a.encodeStateVector());
    a.applyUpdate(diffForA);
    b.applyUpdate(diffForB);

    EXPECT_EQ(a.mapEntries("meta"), b.mapEntries("meta"));
    EXPECT_EQ(a.mapEntries("content"), b.mapEntries("content"));
    EXPECT_EQ(a.mapEntries("meta").size(), 3u);
    EXPECT_EQ(a.encodeStateVector(), b.encodeStateVector());
}

// The keys a remote pass has to look at: what applied updates set or removed, per map, each told once; the
// document's own edits are not among them.
// A session that takes up its project's earlier id goes on from that id's last clock in the room, and a document that
// has written keeps the id it wrote under.
TEST(SyncDocument, TakesUpAnEarlierClientIdOnlyBeforeWriting)
{
    SyncDocument earlier;
    earlier.applyBatch("meta", "content", {{"a.txt", "meta-a", "content-a"}}, {});
    const ycrdt::ClientID id = earlier.clientID();
    // The clock the next write under this id would use, which `later` must learn from the room
    // before taking the id.
    const std::uint64_t clock = earlier.nextClock(id);
    SyncDocument room;
    syncInto(room, earlier);

    SyncDocument later;
    syncInto(later, room);
    EXPECT_EQ(later.nextClock(id), clock);
    // Nothing from this id is waiting on missing earlier structs, so taking it up cannot collide
    // with a queued update.
    EXPECT_FALSE(later.hasPendingFrom(id));
    ASSERT_TRUE(later.setClientID(id));
    // The returned bytes are the update this batch produced, which is applied to the room as a
    // peer would receive it.
    const Data update = later.applyBatch("meta", "content", {{"b.txt", "meta-b", "content-b"}}, {});
    room.applyUpdate(update);
    EXPECT_EQ(room.nextClock(id), later.nextClock(id));
    // The adopted id continued from the learned clock instead of restarting, so the room accepted
    // the new structs.
    EXPECT_GT(room.nextClock(id), clock);
    EXPECT_EQ(room.mapValue("content", "b.txt"), "content-b");

    EXPECT_TRUE(later.hasWrittenLocally());
    // Once the document has written, a new id is refused and the old one kept.
    EXPECT_FALSE(later.setClientID(id + 1));
    EXPECT_EQ(later.clientID(), id);
}

TEST(SyncDocument, TellsWhichKeysAppliedUpdatesChanged)
{
    SyncDocument writer;
    SyncDocument reader;
    using Changes = std::map<std::string, std::set<std::string>>;
    writer.applyBatch("meta", "content", {{"a.txt", "m", "c"}, {"b.txt", "m", std::nullopt}}, {});
    syncInto(reader, writer);
    // takeRemoteChanges hands over the keys and clears them; content has no b.txt because its
    // content side was nullopt.
    EXPECT_EQ(reader.takeRemoteChanges(), (Changes{{"meta", {"a.txt", "b.txt"}}, {"content", {"a.txt"}}}));
    EXPECT_EQ(reader.takeRemoteChanges(), Changes{});

    // The reader's own edit is not a remote change, so own.txt never shows up below.
    reader.setMapValue("meta", "own.txt", "mine");
    writer.removeMapValue("meta", "b.txt");
    writer.setMapValue("content", "a.txt", "c2");
    syncInto(reader, writer);
    // The same update again changes nothing.
    syncInto(reader, writer);
    EXPECT_EQ(reader.takeRemoteChanges(), (Changes{{"meta", {"b.txt"}}, {"content", {"a.txt"}}}));

    // Updates applied to the library's document directly count too.
    writer.setMapValue("meta", "c.txt", "m");
    // Going around the wrapper's applyUpdate still records the keys, so tracking sits on the
    // underlying document.
    reader.document().applyUpdate(writer.encodeDiff(reader.encodeStateVector()));
    EXPECT_EQ(reader.takeRemoteChanges(), (Changes{{"meta", {"c.txt"}}}));
}

TEST(SyncDocument, RejectedInputChangesNothingAndNeverThrows)
{
    SyncDocument document;
    document.applyBatch("meta", "content", {{"a.txt", "m", "c"}}, {});
    const Data stateVector = document.encodeStateVector();
    const Data whole = document.encodeStateAsUpdate();

    SyncDocument peer;
    peer.setMapValue("meta", "b.txt", "peer");
    Data truncated = peer.encodeStateAsUpdate();
    // Cutting the last three bytes leaves an update that ends part-way through.
    truncated.resize(truncated.size() - 3);

    const std::vector<std::pair<const char *, Data>> notUpdates = {
        {"empty", {}},
        {"lone byte", {0xFF}},
        {"text", {'h', 'e', 'l', 'l', 'o'}},
        {"truncated update", truncated},
        {"absurd struct count", {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x05, 0x00}},
    };
    for (const auto &[name, bytes] : notUpdates) {
        document.applyUpdate(bytes);
        EXPECT_EQ(document.encodeStateVector(), stateVector) << name;
        EXPECT_EQ(document.encodeStateAsUpdate(), whole) << name;
    }

    EXPECT_EQ(document.encodeDiff(Data{}), Data{});           // zero bytes: not a state vector
    EXPECT_EQ(document.encodeDiff(Data{0x05, 0x01}), Data{}); // pairs missing
    EXPECT_EQ(document.encodeDiff(Data{0x80}), Data{});       // unterminated varint
    EXPECT_EQ(document.encodeDiff(Data{0x00}), whole);        // the empty state vector: everything
    // A diff against its own state vector carries no structs, only the delete set, so it is
    // smaller than the whole update.
    EXPECT_EQ(document.encodeDiff(stateVector).size() < whole.size(), true);
}

// The difference in pieces is the same difference: a peer that applies them ends where the single update would
// have left it; a state vector that cannot be read gives the one empty piece, like the empty difference.
TEST(SyncDocument, ADiffInPiecesCarriesTheSameDifference)
{
    SyncDocument local;
    SyncDocument peer;
    local.applyBatch("meta", "content", {{"old.txt", "m0", "c0"}}, {});
    syncInto(peer, local);
    std::vector<SyncDocument::Upsert> upserts;
    for (int k = 0; k < 40; ++k)
        upserts.push_back({"f" + std::to_string(k), "{}", std::string(500, char('a' + k % 26))});
    local.applyBatch("meta", "content", std::move(upserts), {"old.txt"});

    // 4096 is the target size; the test allows up to 1024 bytes beyond it per piece.
    SyncDocument::DiffPieces pieces = local.encodeDiffPieces(peer.encodeStateVector(), 4096);
    size_t count = 0;
    // next() gives nullopt once every piece has been handed out.
    while (std::optional<Data> piece = pieces.next()) {
        EXPECT_LT(piece->size(), 4096u + 1024u);
        peer.applyUpdate(*piece);
        ++count;
    }
    EXPECT_TRUE(pieces.done());
    EXPECT_GT(count, 3u);
    // Equal full updates show the pieces together carried the same structs and deletions as a
    // single diff.
    EXPECT_EQ(peer.encodeStateAsUpdate(), local.encodeStateAsUpdate());

    for (const Data &unreadable : {Data{}, Data{0x05, 0x01}, Data{0x80}}) {
        SyncDocument::DiffPieces none = local.encodeDiffPieces(unreadable);
        EXPECT_FALSE(none.done());
        // An unreadable state vector yields one empty piece before finishing, so done() is false
        // until it has been taken.
        EXPECT_EQ(none.next(), std::optional<Data>(Data{}));
        EXPECT_TRUE(none.done());
        EXPECT_EQ(none.next(), std::nullopt);
    }
}

TEST(SyncDocument, ValuesThatAreNotStringsReadAsAbsent)
{
    // A peer that writes other kinds of values into the maps.
    ycrdt::Doc peer(4242);
    ycrdt::Map meta = peer.getMap("meta");
    peer.transact([&](ycrdt::Transaction &txn) {
        meta.set(txn, "number", ycrdt::Value(42));
        meta.set(txn, "binary", ycrdt::Value(ycrdt::Bytes{1, 2, 3}));
        meta.set(txn, "null", ycrdt::Value(nullptr));
        meta.set(txn, "object", ycrdt::Value(ycrdt::Value::Object{{"k", ycrdt::Value("v")}}));
        meta.setMap(txn, "nested");
        meta.setText(txn, "text");
        meta.set(txn, "string", ycrdt::Value("plain"));
    });

    SyncDocument document;
    document.applyUpdate(peer.encodeStateAsUpdate());
    for (const char *key : {"number", "binary", "null", "object", "nested", "text"})
        EXPECT_EQ(document.mapValue("meta", key), std::nullopt) << key;
    EXPECT_EQ(document.mapValue("meta", "string"), "plain");
    EXPECT_EQ(document.mapEntries("meta"), (Entries{{"string", "plain"}}));

    // Removing such a value still removes it, it just has no string to give back.
    EXPECT_EQ(document.removeMapValue("meta", "number"), std::nullopt);
    EXPECT_EQ(document.removeMapValue("meta", "string"), "plain");
    ycrdt::Map map = document.map("meta");
    // A transaction on the raw document checks that both removed keys are gone and that the other
    // values are untouched.
    document.document().transact([&](ycrdt::Transaction &txn) {
        EXPECT_FALSE(map.has(txn, "number"));
        EXPECT_FALSE(map.has(txn, "string"));
        EXPECT_TRUE(map.has(txn, "binary"));
    });
}

TEST(SyncDocument, ARootOfAnotherKindReadsAsEmpty)
{
    SyncDocument document;
    // The root named "meta" now exists as text, so map reads see no map.
    document.setText("meta", "not a map");
    EXPECT_EQ(document.mapValue("meta", "a"), std::nullopt);
    EXPECT_TRUE(document.mapEntries("meta").empty());
    document.applyBatch("meta", "content", {{"a", "1", "2"}}, {});
    // The batch leaves the text as it was, and reading the same root as an array gives nothing.
    EXPECT_EQ(document.getText("meta"), "not a map");
    EXPECT_TRUE(document.arrayValues("meta").empty());
}

TEST(SyncDocument, TextArrayAndSingleKeyOperations)
{
    SyncDocument document;
    document.setMapValue("m", "k", "v1");
    // A second set replaces the value; the first removal returns it and the second finds nothing.
    document.setMapValue("m", "k", "v2");
    EXPECT_EQ(document.mapValue("m", "k"), "v2");
    EXPECT_EQ(document.removeMapValue("m", "k"), "v2");
    EXPECT_EQ(document.removeMapValue("m", "k"), std::nullopt);

    // Lengths are UTF-16 units: the emoji counts two, and replacing must remove all of it.
    document.setText("notes", "a\xF0\x9F\x98\x80"
                              "b");
    document.appendText("notes", "\xC3\xA9");
    EXPECT_EQ(document.getText("notes"), "a\xF0\x9F\x98\x80"
                                         "b\xC3\xA9");
    // Replacing removes the full old length in UTF-16 units before inserting, so no part of the
    // emoji remains.
    document.setText("notes", "fresh");
    EXPECT_EQ(document.getText("notes"), "fresh");
    document.setText("notes", "");
    EXPECT_EQ(document.getText("notes"), "");

    document.appendToArray("log", "one");
    document.appendToArray("log", "two");
    EXPECT_EQ(document.arrayValues("log"), (std::vector<std::string>{"one", "two"}));

    SyncDocument copy;
    copy.applyUpdate(document.encodeStateAsUpdate());
    // The copy is built only from the encoded update, so it sees the final states: the empty text
    // and the removed key.
    EXPECT_EQ(copy.getText("notes"), "");
    EXPECT_EQ(copy.arrayValues("log"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(copy.mapValue("m", "k"), std::nullopt);
    EXPECT_EQ(copy.encodeStateVector(), document.encodeStateVector());
}

TEST(SyncDocument, SerialisesCallsFromSeveralThreads)
{
    SyncDocument document;
    SyncDocument peer;
    peer.applyBatch("meta", "content", {{"peer.txt", "m", "c"}}, {});
    const Data peerUpdate = peer.encodeStateAsUpdate();

    constexpr int threads = 4;
    constexpr int perThread = 100;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::string key = std::to_string(t) + "-" + std::to_string(i);
                // Each worker writes its own keys, so no write overwrites another and every key
                // must survive.
                document.applyBatch("meta", "content", {{key, "m", "c"}}, {});
                (void)document.mapEntries("meta");
                (void)document.encodeDiff(Data{0x00});
                // Applying the same peer update again and again adds nothing after the first time.
                if (i % 10 == 0)
                    document.applyUpdate(peerUpdate);
            }
        });
    }
    for (auto &worker : workers)
        worker.join();
    // 4 threads of 100 keys each, plus peer.txt from the peer, give 401 entries in each map.
    EXPECT_EQ(document.mapEntries("meta").size(), threads * perThread + 1u);
    EXPECT_EQ(document.mapEntries("content").size(), threads * perThread + 1u);
}

} // namespace
