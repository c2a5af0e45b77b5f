/*
 * Tests SyncProtocol with real SyncDocuments. A Harness records every callback, and a table of
 * frames drives handleMessage through each kind of message. Further tests cover step 1 replies,
 * paced catch-ups that pause and resume with the sender's room, local changes held behind a
 * catch-up, unset callbacks, and a two-sided handshake that must converge.
 */
#include "sync_engine/SyncProtocol.h"

#include <gtest/gtest.h>

#include <optional>

using namespace velkari;

namespace {

// A protocol with every callback recorded.
struct Harness {
    // Constructed with a document only, so the constructor's default piece size applies.
    SyncProtocol protocol{std::make_unique<SyncDocument>()};
    std::vector<Data> sent;
    int documentUpdates = 0;
    // What the owner reads when told of an update: the update must already be in the document.
    std::optional<std::string> peerValueSeenOnUpdate;
    std::vector<std::vector<AwarenessEntry>> awareness;

    Harness()
    {
        protocol.onSendMessage = [this](const Data &message) { sent.push_back(message); };
        protocol.onDocumentUpdated = [this] {
            ++documentUpdates;
            // Read inside the callback to prove applyUpdate finished before onDocumentUpdated
            // fired.
            peerValueSeenOnUpdate = document().mapValue("meta", "peer.txt");
        };
        protocol.onAwarenessReceived = [this](const std::vector<AwarenessEntry> &entries) {
            awareness.push_back(entries);
        };
    }
    SyncDocument &document() { return protocol.document(); }
};

// a is taken by value, so the result is a new buffer holding a followed by b.
Data concat(Data a, const Data &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(SyncProtocol, HandlesEachKindOfMessage)
{
    SyncDocument peer;
    peer.setMapValue("meta", "peer.txt", "hello");
    // A full-state update from a separate document serves as the payload for the step 2 and update
    // cases.
    const Data peerUpdate = peer.encodeStateAsUpdate();

    struct Case {
        const char *name;
        Data message;
        std::vector<Data> sent; // std::nullopt-like: empty means nothing sent
        int documentUpdates;
        std::vector<std::vector<AwarenessEntry>> awareness;
        std::optional<std::string> peerValueAfter;
    };
    // Example: {0x00, 0x00, 0x00} is sync, step 1 with an empty state vector, and the empty
    // document answers with the empty step 2 {0x00, 0x01, 0x00}. In the malformed second entry
    // case, the payload of 8 bytes announces 2 entries and holds (5, 1, "a"), then client 6, clock
    // 1 and a state length of 9 with no bytes after it, so only the first entry arrives. A payload
    // that is not an update still counts as one document update but leaves the document empty.
    const std::vector<Case> cases = {
        {"step 1 that cannot be decoded", {0x00, 0x00, 0x00}, {{0x00, 0x01, 0x00}}, 0, {}, std::nullopt},
        {"step 2", YjsMessageCoding::encodeSyncStep2(peerUpdate), {}, 1, {}, "hello"},
        {"update", YjsMessageCoding::encodeUpdate(peerUpdate), {}, 1, {}, "hello"},
        {"update, trailing bytes ignored",
         concat(YjsMessageCoding::encodeUpdate(peerUpdate), {0xFF, 0xFF}),
         {},
         1,
         {},
         "hello"},
        {"update that is not an update",
         YjsMessageCoding::encodeUpdate(Data{0x07, 0x07, 0x07}),
         {},
         1,
         {},
         std::nullopt},
        {"awareness",
         YjsMessageCoding::encodeAwareness(7, 3, R"({"user":{}})"),
         {},
         0,
         {{{7, 3, R"({"user":{}})"}}},
         std::nullopt},
        {"awareness, malformed first entry", {0x01, 0x03, 0x01, 0x80, 0x80}, {}, 0, {}, std::nullopt},
        {"awareness, malformed second entry",
         {0x01, 0x08, 0x02, 0x05, 0x01, 0x01, 0x61, 0x06, 0x01, 0x09},
         {},
         0,
         {{{5, 1, "a"}}},
         std::nullopt},
        {"awareness without entries", {0x01, 0x01, 0x00}, {}, 0, {}, std::nullopt},
        {"auth", {0x02, 0x00, 0x00}, {}, 0, {}, std::nullopt},
        {"query awareness", {0x03}, {}, 0, {}, std::nullopt},
        {"sync subtype 3", {0x00, 0x03, 0x02, 0x00, 0x00}, {}, 0, {}, std::nullopt},
        {"payload shorter than announced", {0x00, 0x02, 0x09, 0x00, 0x00}, {}, 0, {}, std::nullopt},
        {"sync without a subtype", {0x00}, {}, 0, {}, std::nullopt},
        {"empty", {}, {}, 0, {}, std::nullopt},
        {"unterminated type", {0xFF}, {}, 0, {}, std::nullopt},
    };
    for (const auto &c : cases) {
        // A fresh Harness per case keeps counts and document state from leaking between rows.
        Harness h;
        h.protocol.handleMessage(c.message);
        EXPECT_EQ(h.sent, c.sent) << c.name;
        EXPECT_EQ(h.documentUpdates, c.documentUpdates) << c.name;
        EXPECT_EQ(h.awareness, c.awareness) << c.name;
        EXPECT_EQ(h.document().mapValue("meta", "peer.txt"), c.peerValueAfter) << c.name;
        // Whenever the callback fired, the value it saw must equal the final one.
        EXPECT_EQ(h.peerValueSeenOnUpdate, c.documentUpdates ? c.peerValueAfter : std::nullopt) << c.name;
        // Where nothing reached the document, its state vector stays {0x00}, the same as a fresh
        // document's.
        if (!c.peerValueAfter) {
            EXPECT_EQ(h.document().encodeStateVector(), Data{0x00}) << c.name;
        }
    }
}

TEST(SyncProtocol, AnswersEveryStep1WithTheDifference)
{
    Harness h;
    h.document().applyBatch("meta", "content", {{"a.txt", "m", "c"}}, {});
    const Data whole = h.document().encodeStateAsUpdate();

    h.protocol.handleMessage(Data{0x00, 0x00, 0x01, 0x00}); // empty state vector
    // The small document goes out as a single step 2 carrying its whole state.
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(h.sent[0], YjsMessageCoding::encodeSyncStep2(whole));

    // A peer that already has everything still gets a step 2.
    h.protocol.handleMessage(YjsMessageCoding::encodeSyncStep1(h.document().encodeStateVector()));
    ASSERT_EQ(h.sent.size(), 2u);
    const IncomingMessage reply = YjsMessageCoding::decode(h.sent[1]);
    EXPECT_EQ(reply.kind, IncomingMessage::Kind::syncStep2);
    // Applying the reply to a document that already has everything must change nothing, so the
    // step 2 carries no new data.
    SyncDocument upToDate;
    upToDate.applyUpdate(whole);
    const Data before = upToDate.encodeStateAsUpdate();
    upToDate.applyUpdate(reply.payload);
    EXPECT_EQ(upToDate.encodeStateAsUpdate(), before);
    // Answering step 1 never applies anything locally or fires onDocumentUpdated.
    EXPECT_EQ(h.documentUpdates, 0);
}

// A catch-up goes as bounded pieces, updates first and the step 2 last, and only while the sender has room: a full
// sender pauses it until told to go on, and a sender that reports "drained" from inside a send gets no piece twice.
TEST(SyncProtocol, ACatchUpGoesInBoundedPiecesWithStep2LastAndOnlyWhileTheSenderHasRoom)
{
    // Sixty 500-byte entries and one value five pieces long, with f7 removed in the same batch,
    // force many pieces and one oversized one.
    const size_t pieceBytes = 4096;
    SyncProtocol protocol(std::make_unique<SyncDocument>(), pieceBytes);
    std::vector<SyncDocument::Upsert> upserts;
    for (int k = 0; k < 60; ++k)
        upserts.push_back({"f" + std::to_string(k), "{}", std::string(500, char('a' + k % 26))});
    const std::string large(5 * pieceBytes, 'L');
    upserts.push_back({"large.bin", "{}", large});
    protocol.document().applyBatch("meta", "content", std::move(upserts), {"f7"});

    std::vector<Data> sent;
    size_t room = 2;
    // Calls continueCatchUp from inside send, the reentrant path that the guard flag in
    // continueCatchUp covers.
    protocol.onSendMessage = [&](const Data &message) {
        sent.push_back(message);
        protocol.continueCatchUp();
    };
    // room caps the total number of messages ever sent, so raising it lets a paused catch-up move
    // on.
    protocol.canSendMore = [&] { return sent.size() < room; };
    protocol.handleMessage(YjsMessageCoding::encodeSyncStep1(Data{0x00}));
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(protocol.isCatchingUp());
    // Still full, so resuming sends nothing and the catch-up stays pending.
    protocol.continueCatchUp();
    EXPECT_EQ(sent.size(), 2u) << "still full";
    room = 4;
    protocol.continueCatchUp();
    EXPECT_EQ(sent.size(), 4u);
    room = 1000;
    protocol.continueCatchUp();
    EXPECT_FALSE(protocol.isCatchingUp());
    // With no catch-up pending, this call sends nothing.
    protocol.continueCatchUp();

    SyncDocument peer;
    size_t largeAlone = 0;
    // Every message but the last must be an update and the last a step 2. Payloads stay under
    // pieceBytes + 1024, except exactly one that holds the large value alone with under 128 bytes
    // of overhead.
    for (size_t i = 0; i < sent.size(); ++i) {
        const IncomingMessage message = YjsMessageCoding::decode(sent[i]);
        EXPECT_EQ(message.kind,
                  i + 1 < sent.size() ? IncomingMessage::Kind::syncUpdate : IncomingMessage::Kind::syncStep2)
            << "message " << i;
        if (message.payload.size() > pieceBytes + 1024)
            largeAlone += message.payload.size() < large.size() + 128;
        else
            EXPECT_LT(message.payload.size(), pieceBytes + 1024);
        peer.applyUpdate(message.payload);
    }
    EXPECT_GT(sent.size(), 6u);
    EXPECT_EQ(largeAlone, 1u);
    // Replaying the pieces in order must rebuild the full document.
    EXPECT_EQ(peer.encodeStateAsUpdate(), protocol.document().encodeStateAsUpdate());

    // A peer that has it all gets one step 2; an abandoned catch-up sends nothing more.
    sent.clear();
    protocol.handleMessage(YjsMessageCoding::encodeSyncStep1(peer.encodeStateVector()));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(YjsMessageCoding::decode(sent[0]).kind, IncomingMessage::Kind::syncStep2);
    sent.clear();
    // With room for one message, the new catch-up sends one piece; after abandonCatchUp, nothing
    // more goes out even once room returns.
    room = 1;
    protocol.handleMessage(YjsMessageCoding::encodeSyncStep1(Data{0x00}));
    protocol.abandonCatchUp();
    room = 1000;
    protocol.continueCatchUp();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_FALSE(protocol.isCatchingUp());
}

TEST(SyncProtocol, AChangeMadeWhileACatchUpGoesOutFollowsItsLastPiece)
{
    // Twenty 500-byte entries against 1024-byte pieces give several pieces; room 1 stops the
    // catch-up after its first.
    const size_t pieceBytes = 1024;
    SyncProtocol protocol(std::make_unique<SyncDocument>(), pieceBytes);
    std::vector<SyncDocument::Upsert> upserts;
    for (int k = 0; k < 20; ++k)
        upserts.push_back({"f" + std::to_string(k), "{}", std::string(500, char('a' + k))});
    protocol.document().applyBatch("meta", "content", std::move(upserts), {});
    std::vector<Data> sent;
    size_t room = 1;
    protocol.onSendMessage = [&](const Data &message) { sent.push_back(message); };
    protocol.canSendMore = [&] { return sent.size() < room; };

    // The peer has nothing; the catch-up stops after its first piece. Meanwhile f19, whose entry a later piece
    // carries, is replaced.
    protocol.handleMessage(YjsMessageCoding::encodeSyncStep1(Data{0x00}));
    ASSERT_TRUE(protocol.isCatchingUp());
    const Data before = protocol.stateVector();
    // The diff taken from before carries only the replacement of f19, and sendLocalUpdate holds it
    // because a catch-up is pending.
    protocol.document().applyBatch("meta", "content", {{"f19", "{}", "new"}}, {});
    protocol.sendUpdate(before);
    EXPECT_EQ(sent.size(), 1u) << "the change waits for the catch-up";

    room = 1000;
    // Once resumed, the step 2 goes second to last and the held update last.
    protocol.continueCatchUp();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(YjsMessageCoding::decode(sent[sent.size() - 2]).kind, IncomingMessage::Kind::syncStep2);
    EXPECT_EQ(YjsMessageCoding::decode(sent.back()).kind, IncomingMessage::Kind::syncUpdate);
    SyncDocument peer;
    // Applied in sending order, the peer ends with f19's new value and the full state.
    for (const Data &message : sent)
        peer.applyUpdate(YjsMessageCoding::decode(message).payload);
    EXPECT_EQ(peer.mapValue("content", "f19"), "new");
    EXPECT_EQ(peer.encodeStateAsUpdate(), protocol.document().encodeStateAsUpdate());

    // Outside a catch-up a change goes at once; one made during a catch-up whose connection ended is dropped with
    // it (the next connection's catch-up carries it).
    sent.clear();
    const Data now = protocol.stateVector();
    protocol.document().applyBatch("meta", "content", {{"g", "{}", "x"}}, {});
    // No catch-up is pending, so the update goes out at once as one message.
    protocol.sendUpdate(now);
    EXPECT_EQ(sent.size(), 1u);
    sent.clear();
    room = 1;
    protocol.handleMessage(YjsMessageCoding::encodeSyncStep1(Data{0x00}));
    const Data during = protocol.stateVector();
    protocol.document().applyBatch("meta", "content", {{"h", "{}", "y"}}, {});
    // The change to h is held behind the new catch-up; abandonCatchUp discards it, so only the
    // catch-up's first piece was sent.
    protocol.sendUpdate(during);
    protocol.abandonCatchUp();
    room = 1000;
    protocol.continueCatchUp();
    EXPECT_EQ(sent.size(), 1u);
}

TEST(SyncProtocol, CallbacksThatAreNotSetAreSkipped)
{
    // No callback is assigned; each call site checks its callback first, so every path runs
    // without invoking an empty std::function, and the update still lands in the document.
    SyncProtocol protocol(std::make_unique<SyncDocument>());
    SyncDocument peer;
    peer.setMapValue("meta", "x", "y");
    protocol.handleMessage(YjsMessageCoding::encodeSyncStep1(Data{0x00}));
    protocol.handleMessage(YjsMessageCoding::encodeUpdate(peer.encodeStateAsUpdate()));
    protocol.handleMessage(YjsMessageCoding::encodeAwareness(1, 1, "null"));
    protocol.sendUpdate(Data{0x00});
    EXPECT_EQ(protocol.document().mapValue("meta", "x"), "y");
}

TEST(SyncProtocol, SendUpdateCarriesABatchToAPeerThatHadTheStateBefore)
{
    Harness local;
    SyncDocument remote;
    local.document().applyBatch("meta", "content", {{"old.txt", "m0", "c0"}}, {});
    remote.applyUpdate(local.document().encodeStateAsUpdate());

    const Data before = local.protocol.stateVector();
    // The batch adds new.txt and removes old.txt; the diff from before must carry both to a peer
    // that has the old state.
    local.document().applyBatch("meta", "content", {{"new.txt", "m1", "c1"}}, {"old.txt"});
    local.protocol.sendUpdate(before);
    ASSERT_EQ(local.sent.size(), 1u);

    const IncomingMessage message = YjsMessageCoding::decode(local.sent[0]);
    ASSERT_EQ(message.kind, IncomingMessage::Kind::syncUpdate);
    remote.applyUpdate(message.payload);
    EXPECT_EQ(remote.mapEntries("meta"), (std::map<std::string, std::string>{{"new.txt", "m1"}}));
    EXPECT_EQ(remote.mapEntries("content"), (std::map<std::string, std::string>{{"new.txt", "c1"}}));

    // Nothing changed: still one (empty) update; a rejected state vector: nothing at all.
    local.protocol.sendUpdate(local.protocol.stateVector());
    EXPECT_EQ(local.sent.size(), 2u);
    // The count stays at 2, so encodeDiff returned empty Data for these two state vectors and
    // sendLocalUpdate dropped it.
    local.protocol.sendUpdate(Data{});
    local.protocol.sendUpdate(Data{0x03});
    EXPECT_EQ(local.sent.size(), 2u);
}

TEST(SyncProtocol, SendsStep1AndAwarenessOnRequest)
{
    Harness h;
    h.protocol.sendSyncStep1();
    h.protocol.sendAwareness(1, 2, "null");
    // The step 1 carries the empty document's one-byte state vector; the awareness frame is the
    // one for client 1, clock 2 and state "null".
    EXPECT_EQ(h.sent, (std::vector<Data>{{0x00, 0x00, 0x01, 0x00},
                                         {0x01, 0x08, 0x01, 0x01, 0x02, 0x04, 0x6E, 0x75, 0x6C, 0x6C}}));
}

TEST(SyncProtocol, HandshakeBetweenTwoProtocolsConverges)
{
    Harness a;
    Harness b;
    a.document().applyBatch("meta", "content", {{"a.txt", "ma", "ca"}, {"both.txt", "from a", "A"}}, {});
    b.document().applyBatch("meta", "content", {{"b.txt", "mb", "cb"}, {"both.txt", "from b", "B"}}, {});

    // Each side opens with step 1, as a room connection does; replies are delivered until both go quiet.
    a.protocol.sendSyncStep1();
    b.protocol.sendSyncStep1();
    // Both outboxes are swapped out before delivery, so replies go in the next round. Round one
    // trades step 1s for step 2s, round two applies them and sends nothing, and the loop then
    // ends.
    for (int round = 0; round < 4 && !(a.sent.empty() && b.sent.empty()); ++round) {
        auto fromA = std::exchange(a.sent, {});
        auto fromB = std::exchange(b.sent, {});
        for (const Data &message : fromA)
            b.protocol.handleMessage(message);
        for (const Data &message : fromB)
            a.protocol.handleMessage(message);
    }
    EXPECT_TRUE(a.sent.empty() && b.sent.empty()) << "step 2 and updates are never answered";
    EXPECT_EQ(a.document().mapEntries("meta"), b.document().mapEntries("meta"));
    EXPECT_EQ(a.document().mapEntries("content"), b.document().mapEntries("content"));
    // both.txt is one key on both sides, so the merged map holds three names.
    EXPECT_EQ(a.document().mapEntries("meta").size(), 3u);
    // Each side applied exactly one step 2 and no other update.
    EXPECT_EQ(a.documentUpdates, 1);
    EXPECT_EQ(b.documentUpdates, 1);
}

} // namespace
