#include <ycrdt/ycrdt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace ycrdt;

namespace {

std::optional<std::string> getString(Doc &doc, const std::string &map, const std::string &key)
{
    return doc.transact([&](Transaction &t) -> std::optional<std::string> {
        auto v = doc.getMap(map).get(t, key);
        if (!v || !v->is<std::string>())
            return std::nullopt;
        return v->as<std::string>();
    });
}

void setString(Doc &doc, const std::string &map, const std::string &key, const std::string &value)
{
    doc.transact([&](Transaction &t) { doc.getMap(map).set(t, key, value); });
}

void syncBoth(Doc &a, Doc &b)
{
    b.applyUpdate(a.encodeStateAsUpdate(b.encodeStateVector()));
    a.applyUpdate(b.encodeStateAsUpdate(a.encodeStateVector()));
}

Bytes fromHex(std::string_view hex)
{
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

bool contains(const Bytes &hay, const std::string &needle)
{
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

} // namespace

TEST(DocTest, EmptyDocumentEncodesAsYjsDoes)
{
    Doc doc(1);
    EXPECT_EQ(doc.encodeStateVector(), Bytes{0});
    EXPECT_EQ(doc.encodeStateAsUpdate(), (Bytes{0, 0}));
    EXPECT_EQ(doc.encodeStateAsUpdate(Bytes{0}), (Bytes{0, 0}));
    EXPECT_FALSE(getString(doc, "m", "k"));
}

TEST(DocTest, MapSetWritesTheStructYjsWrites)
{
    Doc doc(1);
    setString(doc, "m", "k", "v");
    // one client, one struct, client 1 clock 0, info 0x28 (Any + parentSub), root "m", key "k", Any ["v"],
    // empty delete set
    Bytes expected{1, 1, 1, 0, 0x28, 1, 1, 'm', 1, 'k', 1, 119, 1, 'v', 0};
    EXPECT_EQ(doc.encodeStateAsUpdate(), expected);
    EXPECT_EQ(doc.encodeStateVector(), (Bytes{1, 1, 1}));
}

TEST(DocTest, AMapIsGrownAheadOnlyWhenNearlyFullAndKeepsEveryEntry)
{
    Doc doc(1);
    Map map = doc.getMap("m");
    bool grown = false;
    size_t grownAt = 0;
    for (size_t i = 0; i < 5000; ++i) {
        doc.transact([&](Transaction &txn) {
            map.set(txn, "k" + std::to_string(i), Value(std::to_string(i)));
            // Grown ahead at some point, and right after that not again.
            if (map.growAhead(txn)) {
                EXPECT_FALSE(map.growAhead(txn)) << "grown twice at " << i;
                grown = true;
                grownAt = i;
            }
        });
    }
    EXPECT_TRUE(grown);
    EXPECT_GT(grownAt, 1000u) << "the last growth comes with the map's size";
    for (size_t i = 0; i < 5000; i += 499)
        EXPECT_EQ(getString(doc, "m", "k" + std::to_string(i)), std::to_string(i));
}

TEST(DocTest, TwoDocumentsConvergeAndTheHigherClientWinsConcurrentSets)
{
    Doc a(10), b(20);
    setString(a, "m", "k", "from a");
    setString(b, "m", "k", "from b");
    setString(a, "m", "only-a", "x");
    syncBoth(a, b);
    EXPECT_EQ(getString(a, "m", "k"), "from b");
    EXPECT_EQ(getString(b, "m", "k"), "from b");
    EXPECT_EQ(getString(b, "m", "only-a"), "x");
    // A set made after seeing the other one wins whatever the client ids.
    setString(a, "m", "k", "a again");
    syncBoth(a, b);
    EXPECT_EQ(getString(b, "m", "k"), "a again");
    EXPECT_EQ(a.encodeStateAsUpdate(), b.encodeStateAsUpdate());
}

// Whether a map entry was written by someone who had seen an earlier one is read from its chain of origins: this
// tells a newer version from a concurrent one without clocks.
TEST(DocTest, AnEntryKnowsWhatItsWriterHadSeenAndAConcurrentSetIsJudgedLikeYjs)
{
    auto entry = [](Doc &d) { return d.transact([&](Transaction &t) { return *d.getMap("m").entryID(t, "k"); }); };
    auto knows = [](Doc &d, ItemID id) {
        return d.transact([&](Transaction &t) { return d.getMap("m").entryKnows(t, "k", id); });
    };
    Doc a(10), b(20);
    setString(a, "m", "k", "base");
    syncBoth(a, b);
    const ItemID base = entry(a);
    setString(a, "m", "k", "a1");
    const ItemID a1 = entry(a);
    setString(b, "m", "k", "b1");
    const ItemID b1 = entry(b);
    syncBoth(a, b);
    ASSERT_EQ(entry(a), b1);
    EXPECT_TRUE(knows(a, base));
    EXPECT_TRUE(knows(a, b1));
    EXPECT_FALSE(knows(a, a1)) << "b1 was written without seeing a1";
    setString(a, "m", "k", "a2");
    syncBoth(a, b);
    EXPECT_TRUE(knows(b, b1));
    EXPECT_FALSE(knows(b, ItemID{99, 0})) << "an item the document does not hold";
    EXPECT_FALSE(Doc(1).transact([](Transaction &t) { return t.doc().getMap("m").entryID(t, "k"); }));

    // A write made as if only `known` had been seen: concurrent with a1, b1 and a2; yjs puts the higher client last.
    struct Case {
        ClientID client;
        std::optional<ItemID> known;
        bool wins;
    } cases[] = {{30, base, true},
                 {5, base, false},
                 {30, std::nullopt, true},
                 {5, std::nullopt, false},
                 {30, ItemID{99, 0}, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.client << (c.known ? "" : " knowing nothing"));
        Doc writer(c.client), reader(40);
        writer.applyUpdate(a.encodeStateAsUpdate());
        writer.transact([&](Transaction &t) { writer.getMap("m").setConcurrent(t, "k", "late", c.known); });
        reader.applyUpdate(writer.encodeStateAsUpdate());
        for (Doc *d : {&writer, &reader}) {
            EXPECT_EQ(getString(*d, "m", "k"), c.wins ? "late" : "a2");
            EXPECT_EQ(entry(*d).client == c.client, c.wins);
        }
        if (c.wins)
            EXPECT_FALSE(knows(reader, entry(a))) << "the late write did not know a2";
        EXPECT_EQ(writer.encodeStateAsUpdate(), reader.encodeStateAsUpdate());
    }
}

// Two computers that resolve a conflict at once hold the same document, so the same highest id: the ids they write
// the winning versions under must still differ, or one's structs are lost for the other's at the same clocks.
TEST(DocTest, DocumentsResolvingAtOnceNeverDrawTheSameOutrankingId)
{
    Doc room(10);
    setString(room, "m", "k", "base");
    const auto known = room.transact([&](Transaction &t) { return room.getMap("m").entryID(t, "k"); });
    // A conflict resolved earlier left a writer above every 32-bit id in the room.
    Doc earlier(11);
    earlier.applyUpdate(room.encodeStateAsUpdate());
    earlier.transact([&](Transaction &t) {
        earlier.getMap("m").setConcurrent(t, "k", "earlier", known, earlier.outrankingClientID());
    });
    room.applyUpdate(earlier.encodeStateAsUpdate());
    const Bytes state = room.encodeStateAsUpdate();
    ClientID highest = 0;
    for (const auto &[client, clock] : room.stateVector())
        highest = std::max(highest, client);
    ASSERT_GT(highest, (ClientID(1) << 32) - 1);

    std::mt19937 ids(7);
    std::set<ClientID> clients, drawn;
    while (clients.size() < 8000)
        if (const ClientID id = ids(); id > 11)
            clients.insert(id);
    for (const ClientID client : clients) {
        Doc peer(client);
        peer.applyUpdate(state);
        const ClientID writer = peer.outrankingClientID();
        EXPECT_GT(writer, highest);
        EXPECT_LT(writer, ClientID(1) << 53);
        EXPECT_TRUE(drawn.insert(writer).second) << "drawn twice: " << writer;
    }

    // Both winners' structs stay, the higher writer's version is everyone's, and the next draw outranks both.
    Doc a(*clients.begin()), b(*clients.rbegin());
    ClientID writerA = 0, writerB = 0;
    for (auto [d, writer] : {std::pair{&a, &writerA}, std::pair{&b, &writerB}}) {
        d->applyUpdate(state);
        *writer = d->outrankingClientID();
        d->transact([&](Transaction &t) {
            d->getMap("m").setConcurrent(t, "k", std::to_string(d->clientID()), known, *writer);
        });
    }
    syncBoth(a, b);
    EXPECT_EQ(a.stateVector(), b.stateVector());
    EXPECT_EQ(a.nextClock(writerA), 1u);
    EXPECT_EQ(a.nextClock(writerB), 1u);
    EXPECT_EQ(getString(a, "m", "k"), std::to_string(b.clientID()));
    EXPECT_EQ(getString(b, "m", "k"), std::to_string(b.clientID()));
    EXPECT_GT(a.outrankingClientID(), std::max(writerA, writerB));

    // Near the top of what yjs reads exactly, the draw stays below it.
    Doc top((ClientID(1) << 53) - 5);
    setString(top, "m", "k", "top");
    EXPECT_LT(top.outrankingClientID(), ClientID(1) << 53);
}

TEST(DocTest, OverwrittenAndRemovedValuesAreGarbageCollected)
{
    Doc doc(1);
    std::string big(4096, 'Q');
    setString(doc, "content", "file", big);
    setString(doc, "content", "file", "small");
    setString(doc, "content", "other", big + "R");
    doc.transact([&](Transaction &t) { doc.getMap("content").remove(t, "other"); });
    Bytes update = doc.encodeStateAsUpdate();
    EXPECT_FALSE(contains(update, std::string(64, 'Q')));
    EXPECT_LT(update.size(), 100u);

    Doc peer(2);
    peer.applyUpdate(update);
    EXPECT_EQ(getString(peer, "content", "file"), "small");
    EXPECT_FALSE(getString(peer, "content", "other"));
}

TEST(DocTest, DiffCarriesTheWholeDeleteSet)
{
    Doc a(1), b(2);
    setString(a, "m", "k", "v");
    b.applyUpdate(a.encodeStateAsUpdate());
    Bytes sv = a.encodeStateVector();
    // A removal moves no clock, so the peer's state vector equals ours; the delete must travel anyway.
    a.transact([&](Transaction &t) { a.getMap("m").remove(t, "k"); });
    EXPECT_EQ(a.encodeStateVector(), sv);
    b.applyUpdate(a.encodeStateAsUpdate(b.encodeStateVector()));
    EXPECT_FALSE(getString(b, "m", "k"));
}

// A transaction's own update, as yjs hands it to its 'update' observers: its structs and its deletions only.
TEST(DocTest, ATransactionsUpdateCarriesWhatItChangedAndNothingElse)
{
    Doc a(1), b(2);
    Map m = a.getMap("m");
    const Bytes before = a.encodeStateVector();
    const Bytes first = a.transactUpdate([&](Transaction &t) {
        m.set(t, "x", Value("one"));
        m.set(t, "y", Value(std::string(100000, 'z')));
    });
    // Nothing deleted yet: the same bytes as the difference since the state before.
    EXPECT_EQ(first, a.encodeStateAsUpdate(before));
    b.applyUpdate(first);

    const Bytes second = a.transactUpdate([&](Transaction &t) {
        m.set(t, "x", Value("two"));
        m.remove(t, "y");
    });
    const Bytes third = a.transactUpdate([&](Transaction &t) { m.set(t, "z", Value("three")); });
    // The third carries no deletion of the second: each is smaller than the difference since its start.
    EXPECT_LT(third.size(), a.encodeStateAsUpdate(b.encodeStateVector()).size());
    b.applyUpdate(third);
    b.applyUpdate(second);
    EXPECT_EQ(b.encodeStateAsUpdate(), a.encodeStateAsUpdate());
    EXPECT_EQ(getString(b, "m", "x"), "two");
    EXPECT_FALSE(getString(b, "m", "y"));

    EXPECT_TRUE(a.transactUpdate([](Transaction &) {}).empty());
    a.transact([&](Transaction &) { EXPECT_THROW(a.transactUpdate([](Transaction &) {}), std::logic_error); });
}

TEST(DocTest, UpdatesWaitForWhatTheyDependOn)
{
    Doc a(1), b(2), c(3);
    setString(a, "m", "k", "first");
    Bytes u1 = a.encodeStateAsUpdate();
    b.applyUpdate(u1);
    Bytes svB = b.encodeStateVector();
    setString(b, "m", "k", "second");
    Bytes u2 = b.encodeStateAsUpdate(svB);
    Bytes svB2 = b.encodeStateVector();
    b.transact([&](Transaction &t) { b.getMap("m").remove(t, "k"); });
    setString(b, "m", "z", "zz");
    Bytes u3 = b.encodeStateAsUpdate(svB2);

    c.applyUpdate(u3);
    c.applyUpdate(u2);
    EXPECT_TRUE(c.hasPending());
    EXPECT_EQ(c.encodeStateVector(), Bytes{0});
    EXPECT_FALSE(getString(c, "m", "z"));
    c.applyUpdate(u1);
    EXPECT_FALSE(c.hasPending());
    EXPECT_FALSE(getString(c, "m", "k"));
    EXPECT_EQ(getString(c, "m", "z"), "zz");
    EXPECT_EQ(c.encodeStateVector(), b.encodeStateVector());
}

TEST(DocTest, PendingStructsTravelOnInTheEncodedState)
{
    Doc a(1), b(2), relay(3), late(4);
    setString(a, "m", "k", "base");
    Bytes base = a.encodeStateAsUpdate();
    b.applyUpdate(base);
    Bytes sv = b.encodeStateVector();
    setString(b, "m", "k", "dependent");
    relay.applyUpdate(b.encodeStateAsUpdate(sv));
    late.applyUpdate(relay.encodeStateAsUpdate());
    late.applyUpdate(base);
    EXPECT_EQ(getString(late, "m", "k"), "dependent");
}

TEST(DocTest, MalformedUpdatesLeaveTheDocumentUntouched)
{
    struct Case {
        const char *name;
        Bytes update;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"truncated struct", {1, 1, 5, 0, 0x28, 1, 1, 'm'}},
        {"truncated delete set", {0, 1, 5, 1}},
        {"unknown content ref", {1, 1, 5, 0, 0x0b, 1, 1, 'm'}},
        {"unknown value tag", {1, 1, 5, 0, 0x28, 1, 1, 'm', 1, 'k', 1, 99, 0}},
        {"invalid UTF-8 key", {1, 1, 5, 0, 0x28, 1, 1, 'm', 1, 0xff, 1, 119, 1, 'v', 0}},
        {"malformed JSON content", {1, 1, 5, 0, 0x22, 1, 1, 'm', 1, 'k', 1, 2, '{', 'x', 0}},
        {"origin in its own future", {1, 1, 5, 0, 0x88, 5, 0, 1, 126, 0}},
        {"empty string struct", {1, 1, 5, 0, 0x04, 1, 1, 't', 0, 0}},
        {"unknown type ref", {1, 1, 5, 0, 0x07, 1, 1, 'm', 9, 0}},
        {"clock out of range", {1, 1, 5, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f, 0, 1, 0}},
        {"delete range past 2^53", {0, 1, 5, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 2}},
    };
    Doc doc(1);
    setString(doc, "m", "k", "kept");
    Bytes before = doc.encodeStateAsUpdate();
    for (const Case &c : cases) {
        EXPECT_THROW(doc.applyUpdate(c.update), DecodeError) << c.name;
        EXPECT_EQ(doc.encodeStateAsUpdate(), before) << c.name;
        EXPECT_FALSE(doc.hasPending()) << c.name;
    }
    EXPECT_THROW(doc.encodeStateAsUpdate(Bytes{0x80}), DecodeError);
    EXPECT_THROW(decodeStateVector(Bytes{}), DecodeError);
}

TEST(DocTest, RemoteUseOfOurClientIdGivesUsANewOne)
{
    // Only a remote update that moves our own clock shows the clash, as in yjs.
    Doc a(7), b(7);
    setString(a, "m", "x", "1");
    setString(a, "m", "x2", "1");
    setString(b, "m", "y", "2");
    b.applyUpdate(a.encodeStateAsUpdate());
    EXPECT_NE(b.clientID(), 7u);
    setString(b, "m", "z", "3");
    a.applyUpdate(b.encodeStateAsUpdate(a.encodeStateVector()));
    EXPECT_EQ(getString(a, "m", "z"), "3");
}

// A writer that comes back takes up its id where its structs end; a document that has written anything keeps its id.
TEST(DocTest, AClientIdIsTakenUpOnlyBeforeTheDocumentWritesAndGoesOnFromItsLastClock)
{
    Doc earlier(7);
    setString(earlier, "m", "a", "1");
    setString(earlier, "m", "b", "2");
    Doc room(1);
    room.applyUpdate(earlier.encodeStateAsUpdate());

    Doc resumed(99);
    resumed.applyUpdate(room.encodeStateAsUpdate());
    EXPECT_EQ(resumed.nextClock(7), 2u);
    EXPECT_EQ(resumed.nextClock(8), 0u);
    EXPECT_FALSE(resumed.hasWrittenLocally());
    ASSERT_TRUE(resumed.setClientID(7));
    const Bytes sv = room.encodeStateVector();
    setString(resumed, "m", "c", "3");
    EXPECT_EQ(resumed.nextClock(7), 3u);
    room.applyUpdate(resumed.encodeStateAsUpdate(sv));
    EXPECT_FALSE(room.hasPending());
    EXPECT_EQ(room.stateVector(), (std::map<ClientID, uint64_t>{{7, 3}}));
    EXPECT_EQ(getString(room, "m", "c"), "3");

    // Once written, the id stays, whatever the write was.
    EXPECT_TRUE(resumed.hasWrittenLocally());
    EXPECT_FALSE(resumed.setClientID(8));
    EXPECT_EQ(resumed.clientID(), 7u);
    Doc deleter(5);
    deleter.applyUpdate(room.encodeStateAsUpdate());
    deleter.transact([&](Transaction &t) { deleter.getMap("m").remove(t, "a"); });
    EXPECT_FALSE(deleter.setClientID(6));
    EXPECT_EQ(deleter.clientID(), 5u);

    // Reading is not writing; an id yjs cannot hold exactly, or a change inside a transaction, is refused.
    Doc reader(5);
    reader.applyUpdate(room.encodeStateAsUpdate());
    EXPECT_EQ(getString(reader, "m", "c"), "3");
    EXPECT_FALSE(reader.setClientID(ClientID(1) << 53));
    reader.transact([&](Transaction &) { EXPECT_FALSE(reader.setClientID(6)); });
    EXPECT_TRUE(reader.setClientID((ClientID(1) << 53) - 1));
}

TEST(DocTest, PendingStructsAndDeletionsAreToldPerClient)
{
    Doc a(1), b(2);
    setString(a, "m", "k", "first");
    const Bytes base = a.encodeStateAsUpdate();
    b.applyUpdate(base);
    const Bytes sv = b.encodeStateVector();
    setString(b, "m", "k", "second");

    // Client 2's struct builds on client 1's, which a document without it lacks.
    Doc structsWait(3);
    structsWait.applyUpdate(b.encodeStateAsUpdate(sv));
    EXPECT_TRUE(structsWait.hasPendingFrom(2));
    EXPECT_EQ(structsWait.nextClock(2), 0u);
    EXPECT_FALSE(structsWait.hasPendingFrom(9));
    structsWait.applyUpdate(base);
    EXPECT_FALSE(structsWait.hasPendingFrom(2));
    EXPECT_EQ(structsWait.nextClock(2), 1u);

    // A deletion of client 1's struct alone waits for that struct.
    Doc deleter(4);
    deleter.applyUpdate(base);
    deleter.transact([&](Transaction &t) { deleter.getMap("m").remove(t, "k"); });
    Doc deletionWaits(3);
    deletionWaits.applyUpdate(deleter.encodeStateAsUpdate(a.encodeStateVector()));
    EXPECT_TRUE(deletionWaits.hasPendingFrom(1));
    EXPECT_FALSE(deletionWaits.hasPendingFrom(4));
    deletionWaits.applyUpdate(base);
    EXPECT_FALSE(deletionWaits.hasPendingFrom(1));
}

TEST(DocTest, ValuesRoundTripThroughEveryAnyKind)
{
    Doc a(1), b(2);
    const std::vector<std::pair<std::string, Value>> values = {
        {"int", Value(int64_t(-42))},
        {"big", Value(int64_t(1) << 40)},
        {"float", Value(1.5)},
        {"double", Value(0.1)},
        {"bool", Value(true)},
        {"null", Value(nullptr)},
        {"undefined", Value(Undefined{})},
        {"bigint", Value(BigInt{-5})},
        {"list", Value(Value::List{Value(1), Value("two"), Value(Bytes{1, 2})})},
        {"object", Value(Value::Object{{"a", Value(1)}, {"b", Value(Value::List{})}})},
        {"binary", Value(Bytes{0, 255})},
    };
    a.transact([&](Transaction &t) {
        for (auto &[k, v] : values)
            a.getMap("m").set(t, k, v);
    });
    b.applyUpdate(a.encodeStateAsUpdate());
    b.transact([&](Transaction &t) {
        for (auto &[k, v] : values) {
            auto got = b.getMap("m").get(t, k);
            ASSERT_TRUE(got) << k;
            if (k == "big") // 2^40 travels as a JS number: a float
                EXPECT_EQ(got->as<double>(), double(int64_t(1) << 40));
            else
                EXPECT_EQ(*got, v) << k;
        }
        EXPECT_EQ(b.getMap("m").size(t), values.size());
    });
}

TEST(DocTest, NestedTypesResolveAndDieWithTheirParent)
{
    Doc a(1), b(2);
    a.transact([&](Transaction &t) {
        Map inner = a.getMap("root").setMap(t, "inner");
        inner.set(t, "k", "v");
        Text text = inner.setText(t, "text");
        text.insert(t, 0, "hi");
    });
    b.applyUpdate(a.encodeStateAsUpdate());
    b.transact([&](Transaction &t) {
        auto inner = b.getMap("root").get(t, "inner");
        ASSERT_TRUE(inner && inner->is<Map>());
        EXPECT_EQ(inner->as<Map>().get(t, "k")->as<std::string>(), "v");
        EXPECT_EQ(inner->as<Map>().get(t, "text")->as<Text>().toString(t), "hi");
    });
    Map stale = b.transact([&](Transaction &t) { return b.getMap("root").get(t, "inner")->as<Map>(); });
    setString(a, "root", "inner", "replaced");
    b.applyUpdate(a.encodeStateAsUpdate(b.encodeStateVector()));
    b.transact([&](Transaction &t) {
        EXPECT_EQ(stale.size(t), 0u);
        stale.set(t, "ignored", "x"); // writing into a collected type changes nothing
        EXPECT_EQ(b.getMap("root").get(t, "inner")->as<std::string>(), "replaced");
    });
    EXPECT_EQ(a.encodeStateAsUpdate(), b.encodeStateAsUpdate());
}

TEST(DocTest, TextCountsUtf16AndNeverSplitsASurrogatePairIntoInvalidText)
{
    Doc doc(1);
    Text text = doc.getText("t");
    doc.transact([&](Transaction &t) {
        text.insert(t, 0, "a😀b");
        EXPECT_EQ(text.length(t), 4u);
        text.insert(t, 2, "X"); // inside the pair
        EXPECT_EQ(text.toString(t), "a\xEF\xBF\xBDX\xEF\xBF\xBD"
                                    "b");
        text.remove(t, 0, 1);
        text.insert(t, 100, "!"); // past the end appends, as yjs does
        EXPECT_EQ(text.length(t), 5u);
    });
    Doc peer(2);
    peer.applyUpdate(doc.encodeStateAsUpdate());
    peer.transact([&](Transaction &t) { EXPECT_EQ(peer.getText("t").toString(t), text.toString(t)); });
}

TEST(DocTest, ArraysInsertRemoveAndRejectOutOfRange)
{
    Doc doc(1);
    Array arr = doc.getArray("a");
    doc.transact([&](Transaction &t) {
        arr.push(t, {Value("a"), Value(Bytes{1}), Value(2)});
        arr.insert(t, 1, {Value(true)});
        arr.remove(t, 0, 1);
        EXPECT_EQ(arr.values(t), (std::vector<Value>{Value(true), Value(Bytes{1}), Value(2)}));
        EXPECT_THROW(arr.insert(t, 9, {Value(1)}), std::out_of_range);
        EXPECT_THROW(arr.remove(t, 2, 2), std::out_of_range);
        EXPECT_EQ(arr.get(t, 2), Value(2));
    });
    EXPECT_THROW(doc.getMap("a"), std::logic_error);
}

TEST(DocTest, ConcurrentTransactionsFromThreadsAreSerialised)
{
    Doc doc(1);
    auto writer = [&](int id) {
        for (int i = 0; i < 200; ++i)
            setString(doc, "m", "t" + std::to_string(id) + "-" + std::to_string(i), "v");
    };
    std::thread t1(writer, 1), t2(writer, 2);
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i)
            doc.encodeStateAsUpdate();
    });
    t1.join();
    t2.join();
    reader.join();
    doc.transact([&](Transaction &t) { EXPECT_EQ(doc.getMap("m").size(t), 400u); });
}

TEST(DocTest, MergeUpdatesGivesOneEquivalentUpdate)
{
    Doc a(1), b(2);
    setString(a, "m", "x", "1");
    Bytes u1 = a.encodeStateAsUpdate();
    Bytes sv = a.encodeStateVector();
    setString(a, "m", "y", "2");
    Bytes u2 = a.encodeStateAsUpdate(sv);
    b.applyUpdate(mergeUpdates({u2, u1}));
    EXPECT_EQ(b.encodeStateAsUpdate(), a.encodeStateAsUpdate());
}

TEST(DocTest, LegacyJsonContentIsReadAndRelayedUnchanged)
{
    // Array "a" holding ContentJSON ["x", undefined, {"n":1}] from client 5, as old yjs versions wrote it.
    Bytes update{1,   1,   5,   0,   0x02, 1,   1,   'a', 3,   3,   '"', 'x', '"', 9,   'u', 'n',
                 'd', 'e', 'f', 'i', 'n',  'e', 'd', 7,   '{', '"', 'n', '"', ':', '1', '}', 0};
    Doc doc(1);
    doc.applyUpdate(update);
    doc.transact([&](Transaction &t) {
        EXPECT_EQ(doc.getArray("a").values(t),
                  (std::vector<Value>{Value("x"), Value(Undefined{}), Value(Value::Object{{"n", Value(1)}})}));
    });
    EXPECT_EQ(doc.encodeStateAsUpdate(), update);
    // A slice from the middle keeps the remaining elements' text as it came.
    Bytes tail = doc.encodeStateAsUpdate(Bytes{1, 5, 1});
    Bytes expected{1,   1,   5,   1,   0x82, 5,   0,   2,   9,   'u', 'n', 'd', 'e', 'f',
                   'i', 'n', 'e', 'd', 7,    '{', '"', 'n', '"', ':', '1', '}', 0};
    EXPECT_EQ(tail, expected);
}

TEST(DocTest, StringsReadInPlaceAreWhatGetGives)
{
    Doc doc(1);
    // "legacy" as old yjs versions wrote a map entry: ContentJSON ["x"] from client 5.
    doc.applyUpdate(Bytes{1, 1, 5, 0, 0x22, 1, 1, 'm', 6, 'l', 'e', 'g', 'a', 'c', 'y', 1, 3, '"', 'x', '"', 0});
    doc.transact([&](Transaction &t) {
        Map m = doc.getMap("m");
        m.set(t, "text", "caf\xC3\xA9");
        m.set(t, "empty", "");
        m.set(t, "large", std::string(1 << 20, 'z'));
        m.set(t, "overwritten", "first");
        m.set(t, "overwritten", "second");
        m.set(t, "number", 7);
        m.set(t, "removed", "gone");
        m.remove(t, "removed");
        m.setMap(t, "nested");
    });
    std::map<std::string, std::string> strings;
    doc.transact([&](Transaction &t) {
        doc.getMap("m").forEachString(
            t, [&](std::string_view key, std::string_view value) { strings.emplace(key, value); });
    });
    for (const char *key :
         {"legacy", "text", "empty", "large", "overwritten", "number", "removed", "nested", "absent"}) {
        std::optional<std::string> read;
        const bool found = doc.transact([&](Transaction &t) {
            return doc.getMap("m").readString(t, key, [&](std::string_view value) { read.emplace(value); });
        });
        EXPECT_EQ(found, read.has_value()) << key;
        EXPECT_EQ(read, getString(doc, "m", key)) << key;
        const auto listed = strings.find(key);
        EXPECT_EQ(listed == strings.end() ? std::nullopt : std::optional(listed->second), read) << key;
    }
    EXPECT_EQ(strings.size(), 5u);
    EXPECT_EQ(getString(doc, "m", "legacy"), "x");
    EXPECT_EQ(getString(doc, "m", "overwritten"), "second");

    // The keys alone: every one with a value of any kind, the removed one left out.
    std::set<std::string> keys;
    doc.transact(
        [&](Transaction &t) { doc.getMap("m").forEachKey(t, [&](std::string_view key) { keys.emplace(key); }); });
    EXPECT_EQ(keys, (std::set<std::string>{"legacy", "text", "empty", "large", "overwritten", "number", "nested"}));
}

TEST(DocTest, DeeplyNestedTypesAreDeletedAndCollectedWithoutRecursion)
{
    // Deeper than the call stack could follow one frame per level.
    constexpr int depth = 100000;
    Doc a(1), b(2);
    a.transact([&](Transaction &t) {
        Map m = a.getMap("root").setMap(t, "nested");
        for (int i = 0; i < depth; ++i)
            m = m.setMap(t, "nested");
        m.set(t, "leaf", "deep");
    });
    b.applyUpdate(a.encodeStateAsUpdate());
    EXPECT_EQ(b.stateVector(), a.stateVector());
    setString(b, "root", "nested", "flat");
    a.applyUpdate(b.encodeStateAsUpdate(a.encodeStateVector()));
    EXPECT_EQ(getString(a, "root", "nested"), "flat");
    EXPECT_LT(a.encodeStateAsUpdate().size(), 100u); // the whole tree collapsed into GC ranges
}

TEST(DocTest, EmptyDeleteRangesAreDropped)
{
    // A delete set naming client 9 (unknown here) with an empty range at clock 4.
    Doc doc(1);
    doc.applyUpdate(Bytes{0, 1, 9, 1, 4, 0});
    EXPECT_FALSE(doc.hasPending());
    EXPECT_EQ(doc.encodeStateAsUpdate(), (Bytes{0, 0}));
}

// A forged struct may reuse clocks we already hold under another parent or key; its new part joins the list of
// the part we have (where the origin form it is relayed in puts it), never a second list.
TEST(DocTest, TheRestOfAStructWePartlyHaveStaysWithItsFirstPart)
{
    // Found by fuzzing: the rest lands in the list of map "content" while its key is in "meta"; merging the lists'
    // structs at the end of the transaction freed the struct the "meta" entry pointed at.
    Doc doc(1);
    doc.applyUpdate(fromHex("0103e907002101046d65746105612e74787401210107636f6e74656e7405612e74787401a8e907010177046162"
                            "636401e907010002"));
    doc.applyUpdate(fromHex("0103e907002101046d65746105612e747801e9070100021601010702a8e907010177046162637400020400"
                            "000104000001000101e9"));
    doc.transact([&](Transaction &t) {
        EXPECT_TRUE(doc.getMap("meta").entries(t).empty());
        EXPECT_TRUE(doc.getMap("content").entries(t).empty());
    });
    // The structs yjs holds after the same two updates.
    Bytes structs = fromHex("0104e907002101046d65746105612e74787401210107636f6e74656e7405612e747874e807010002160101"
                            "0002a8e9070102e9070100e907");
    Bytes encoded = doc.encodeStateAsUpdate();
    ASSERT_GT(encoded.size(), structs.size());
    EXPECT_TRUE(std::equal(structs.begin(), structs.end(), encoded.begin()));

    // A live rest: client 5 wrote m.a = "x"; a forged struct gives clocks 0-1 to n.b.
    Doc live(1);
    live.applyUpdate(Bytes{1, 1, 5, 0, 0x28, 1, 1, 'm', 1, 'a', 1, 119, 1, 'x', 0});
    live.applyUpdate(Bytes{1, 1, 5, 0, 0x28, 1, 1, 'n', 1, 'b', 2, 119, 1, 'y', 119, 1, 'z', 0});
    EXPECT_EQ(getString(live, "m", "a"), "z");
    EXPECT_FALSE(getString(live, "n", "b"));
    Doc copy(2);
    copy.applyUpdate(live.encodeStateAsUpdate());
    EXPECT_EQ(copy.encodeStateAsUpdate(), live.encodeStateAsUpdate());
    EXPECT_EQ(getString(copy, "m", "a"), "z");
}

TEST(DocTest, TheKindOfARootKnownOnlyFromRemoteStructsIsGuessedFromItsContent)
{
    struct Case {
        const char *name;
        const char *yjsUpdate;
        TypeKind kind;
    };
    const std::vector<Case> cases = {
        // t.insert(0, 'hello'); t.insertEmbed(0, { image: 'x.png' })
        {"text starting with an embed", "01020700040101740568656c6c6f450700117b22696d616765223a22782e706e67227d00",
         TypeKind::Text},
        // t.insert(0, 'hi', { bold: true })
        {"text starting with a format", "010307000601017404626f6c64047472756584070002686986070204626f6c64046e756c6c00",
         TypeKind::Text},
        // a.insert(0, [1, 'x'])
        {"array holding a string", "0101070008010174027d0177017800", TypeKind::Array},
        {"map", "0101070028010174016b0177017600", TypeKind::Map},
    };
    for (const Case &c : cases) {
        Doc doc(1);
        doc.applyUpdate(fromHex(c.yjsUpdate));
        EXPECT_EQ(doc.guessKind("t"), c.kind) << c.name;
    }
    Doc doc(1);
    doc.applyUpdate(fromHex(cases[0].yjsUpdate));
    doc.transact([&](Transaction &t) { EXPECT_EQ(doc.getText("t").toString(t), "hello"); });
}

// Observers hear which keys of which maps a transaction set or removed, local or applied, as yjs reports them: a map
// the transaction made, or one it deleted, is not listed; a transaction that changes no key is not reported.
TEST(DocTest, ObserversHearTheKeysEachTransactionChanged)
{
    Doc a(1), b(2);
    // Whether the transaction was local, and its keys by root name ("" for a nested map).
    using Heard = std::pair<bool, std::map<std::string, std::set<std::string>>>;
    std::vector<Heard> heard;
    b.observeTransactions([&](const TransactionChanges &changes) {
        Heard h{changes.local, {}};
        for (auto &type : changes.types)
            h.second[type.rootName].insert(type.keys.begin(), type.keys.end());
        heard.push_back(std::move(h));
    });
    a.transact([&](Transaction &t) {
        Map inner = a.getMap("m").setMap(t, "inner");
        inner.set(t, "x", 1);
        a.getMap("m").set(t, "k", "v");
    });
    b.applyUpdate(a.encodeStateAsUpdate(b.encodeStateVector()));
    auto inner = [&](Transaction &t) { return Map(a.getMap("m").get(t, "inner")->as<Map>()); };
    a.transact([&](Transaction &t) { inner(t).set(t, "y", 2); });
    b.applyUpdate(a.encodeStateAsUpdate(b.encodeStateVector()));
    b.transact([&](Transaction &t) {
        b.getMap("m").remove(t, "k");
        b.getMap("m").set(t, "k2", "w");
    });
    b.transact([&](Transaction &t) { b.getText("text").insert(t, 0, "no keys"); });
    // The nested map goes in the transaction that writes into it: only the root's key is heard.
    a.transact([&](Transaction &t) {
        inner(t).set(t, "z", 3);
        a.getMap("m").set(t, "inner", "gone");
    });
    b.applyUpdate(a.encodeStateAsUpdate(b.encodeStateVector()));

    EXPECT_EQ(heard, (std::vector<Heard>{{false, {{"m", {"inner", "k"}}}},
                                         {false, {{"", {"y"}}}},
                                         {true, {{"m", {"k", "k2"}}}},
                                         {false, {{"m", {"inner"}}}}}));
}

namespace {

std::vector<Bytes> allPieces(DiffPieces pieces)
{
    std::vector<Bytes> out;
    while (auto piece = pieces.next())
        out.push_back(std::move(*piece));
    EXPECT_TRUE(pieces.done());
    EXPECT_FALSE(pieces.next());
    return out;
}

} // namespace

// A difference sent in pieces: every piece bounded (a struct too large for one alone in its own), and whatever the
// order they arrive in, the receiver ends with the very document the single update would have given it.
TEST(DocTest, ADiffInPiecesRebuildsTheDocumentInAnyOrder)
{
    const size_t pieceBytes = 1024;
    const std::string big(3 * pieceBytes, 'B');
    Doc a(5), b(9), c(300);
    // Values that overwrite and remove each other's across clients, so pieces depend on later ones.
    Bytes baseSV;
    Bytes base;
    for (int round = 0; round < 6; ++round) {
        for (int k = 0; k < 20; ++k) {
            Doc &writer = k % 3 == 0 ? a : k % 3 == 1 ? b : c;
            setString(writer, "m", "key" + std::to_string((k * 7 + round) % 25), std::string(100, char(0x61 + round)));
        }
        if (round == 2)
            setString(b, "files", "large", big);
        if (round == 3)
            c.transact([&](Transaction &t) { c.getMap("m").remove(t, "key3"); });
        syncBoth(a, b);
        syncBoth(b, c);
        syncBoth(a, b);
        if (round == 1) {
            baseSV = a.encodeStateVector();
            base = a.encodeStateAsUpdate();
        }
    }
    const Bytes whole = a.encodeStateAsUpdate();

    for (const bool fromBase : {false, true}) {
        SCOPED_TRACE(fromBase ? "from a peer that had part of it" : "from an empty peer");
        const std::vector<Bytes> pieces = allPieces(a.diffPieces(fromBase ? baseSV : Bytes{0}, pieceBytes));
        ASSERT_GT(pieces.size(), 3u);
        bool bigSeen = false;
        for (const Bytes &piece : pieces) {
            if (contains(piece, big)) {
                bigSeen = true;
                EXPECT_LT(piece.size(), big.size() + 64) << "the large struct shares its piece";
            } else {
                EXPECT_LT(piece.size(), pieceBytes + 256);
            }
        }
        EXPECT_TRUE(bigSeen);

        std::vector<std::vector<Bytes>> orders = {pieces, {pieces.rbegin(), pieces.rend()}};
        for (unsigned seed : {1u, 2u, 3u}) {
            std::vector<Bytes> shuffled = pieces;
            std::minstd_rand rand(seed);
            std::shuffle(shuffled.begin(), shuffled.end(), rand);
            orders.push_back(std::move(shuffled));
        }
        for (size_t o = 0; o < orders.size(); ++o) {
            Doc receiver(77);
            if (fromBase)
                receiver.applyUpdate(base);
            for (const Bytes &piece : orders[o])
                receiver.applyUpdate(piece);
            EXPECT_FALSE(receiver.hasPending()) << "order " << o;
            EXPECT_EQ(receiver.encodeStateAsUpdate(), whole) << "order " << o;
        }
    }

    // Nothing to send is one piece: no structs, and the removals (none in an empty document).
    const std::vector<Bytes> nothingNew = allPieces(a.diffPieces(a.encodeStateVector(), pieceBytes));
    ASSERT_EQ(nothingNew.size(), 1u);
    EXPECT_EQ(nothingNew[0], a.encodeStateAsUpdate(a.encodeStateVector()));
    EXPECT_EQ(allPieces(Doc(3).diffPieces(Bytes{0}, pieceBytes)), (std::vector<Bytes>{{0, 0}}));
    EXPECT_THROW(a.diffPieces(Bytes{0x05}, pieceBytes), DecodeError);
}

// Sent in order, each piece holds only structs whose neighbours and parent the receiver already has or gets in the
// same piece: it integrates every piece as it arrives instead of holding structs aside (and going over them again
// with each piece that follows) until a later piece brings what they need. The writers' ids are chosen so that the
// higher ones depend on the lower ones, which a plain order by client would send first.
TEST(DocTest, PiecesInOrderNeverLeaveTheReceiverWaiting)
{
    const std::string value(100, 'v');
    struct Case {
        const char *name;
        std::function<void(Doc &low, Doc &middle, Doc &high)> edits;
    };
    const std::vector<Case> cases = {
        {"values that overwrite another writer's (origin)",
         [&](Doc &low, Doc &middle, Doc &high) {
             for (int k = 0; k < 8; ++k)
                 setString(low, "m", "k" + std::to_string(k), value);
             syncBoth(low, high);
             for (int k = 0; k < 8; ++k)
                 setString(high, "m", "k" + std::to_string(k), value + "2");
             syncBoth(high, middle);
             for (int k = 0; k < 8; k += 2)
                 setString(middle, "m", "k" + std::to_string(k), value + "3");
         }},
        {"text typed in front of another writer's (right origin)",
         [&](Doc &low, Doc &, Doc &high) {
             for (int k = 0; k < 6; ++k) {
                 low.transact([&](Transaction &t) { low.getText("t").insert(t, 0, value); });
                 syncBoth(low, high);
                 high.transact([&](Transaction &t) { high.getText("t").insert(t, 0, value); });
                 syncBoth(low, high);
             }
         }},
        {"keys set in a map another writer made (parent)",
         [&](Doc &low, Doc &, Doc &high) {
             for (int k = 0; k < 6; ++k)
                 low.transact([&](Transaction &t) { low.getMap("m").setMap(t, "folder" + std::to_string(k)); });
             syncBoth(low, high);
             high.transact([&](Transaction &t) {
                 for (int k = 0; k < 6; ++k) {
                     Map folder = high.getMap("m").get(t, "folder" + std::to_string(k))->as<Map>();
                     for (int n = 0; n < 3; ++n)
                         folder.set(t, "n" + std::to_string(n), value);
                 }
             });
         }},
        {"one key written in turn by every writer, each knowing the last",
         [&](Doc &low, Doc &middle, Doc &high) {
             Doc *writers[] = {&high, &low, &middle};
             for (int k = 0; k < 30; ++k) {
                 Doc &writer = *writers[k % 3];
                 setString(writer, "m", "shared", value + std::to_string(k));
                 setString(writer, "m", "own" + std::to_string(k % 3), value);
                 syncBoth(writer, *writers[(k + 1) % 3]);
             }
             syncBoth(low, middle);
             syncBoth(middle, high);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Doc low(3), middle(40), high(2147483655);
        c.edits(low, middle, high);
        Doc source(77);
        for (Doc *writer : {&low, &middle, &high})
            source.applyUpdate(writer->encodeStateAsUpdate(source.encodeStateVector()));
        ASSERT_FALSE(source.hasPending());

        // Small pieces, so that what a struct needs sits in another piece.
        const std::vector<Bytes> pieces = allPieces(source.diffPieces(Bytes{0}, 150));
        ASSERT_GT(pieces.size(), 5u);
        Doc receiver(78);
        for (size_t i = 0; i < pieces.size(); ++i) {
            receiver.applyUpdate(pieces[i]);
            EXPECT_FALSE(receiver.hasPending()) << "after piece " << i;
        }
        EXPECT_EQ(receiver.encodeStateAsUpdate(), source.encodeStateAsUpdate());
    }
}

// The document goes on changing while its pieces are sent: each piece is made from the document as it is then, a
// removal made meanwhile travels in the last piece, and what the peer still lacks afterwards is only what was
// written meanwhile.
TEST(DocTest, PiecesFollowTheDocumentAsItChangesInBetween)
{
    Doc a(5), b(9);
    for (int k = 0; k < 200; ++k)
        setString(k % 2 ? a : b, "m", "key" + std::to_string(k), std::string(200, 'x'));
    syncBoth(a, b);
    DiffPieces cursor = a.diffPieces(Bytes{0}, 2048);
    std::vector<Bytes> pieces;
    pieces.push_back(*cursor.next());
    // Edits that split, merge, overwrite and remove structs the cursor has not reached yet, and some it has passed.
    a.transact([&](Transaction &t) {
        for (int k = 0; k < 200; k += 9)
            a.getMap("m").remove(t, "key" + std::to_string(k));
    });
    setString(a, "m", "key1", "changed");
    setString(a, "m", "new", "value");
    Doc other(11);
    other.applyUpdate(a.encodeStateAsUpdate());
    setString(other, "m", "key2", "from a third peer");
    a.applyUpdate(other.encodeStateAsUpdate(a.encodeStateVector()));
    while (auto piece = cursor.next())
        pieces.push_back(std::move(*piece));

    Doc receiver(77);
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it)
        receiver.applyUpdate(*it);
    EXPECT_FALSE(receiver.hasPending());
    EXPECT_FALSE(getString(receiver, "m", "key9")) << "a removal made meanwhile goes with the last piece";
    EXPECT_EQ(getString(receiver, "m", "key4"), std::string(200, 'x'));
    receiver.applyUpdate(a.encodeStateAsUpdate(receiver.encodeStateVector()));
    EXPECT_EQ(receiver.encodeStateAsUpdate(), a.encodeStateAsUpdate());
}

// Structs a document holds while they wait for their dependencies are part of what it sends, in pieces as well.
TEST(DocTest, PendingStructsTravelOnInPieces)
{
    Doc a(1), b(2), relay(3);
    setString(a, "m", "k", "base");
    const Bytes base = a.encodeStateAsUpdate();
    b.applyUpdate(base);
    const Bytes sv = b.encodeStateVector();
    for (int k = 0; k < 50; ++k)
        setString(b, "m", "k" + std::to_string(k), std::string(100, 'd'));
    setString(b, "m", "k", "dependent");
    relay.applyUpdate(b.encodeStateAsUpdate(sv));
    ASSERT_TRUE(relay.hasPending());

    const std::vector<Bytes> pieces = allPieces(relay.diffPieces(Bytes{0}, 1024));
    ASSERT_GT(pieces.size(), 2u);
    Doc late(4);
    for (const Bytes &piece : pieces)
        late.applyUpdate(piece);
    late.applyUpdate(base);
    EXPECT_FALSE(late.hasPending());
    EXPECT_EQ(late.encodeStateAsUpdate(), b.encodeStateAsUpdate());
}
