/*
 * Checks the frame coding against fixed byte sequences: the encoders for each kind, decode's
 * handling of well-formed and malformed frames, and decodeAwareness stopping at the first bad
 * entry while keeping earlier ones. Round trips cover a payload with a multi-byte length prefix
 * and the buffer-reusing encoders.
 */
#include "sync_engine/YjsMessageCoding.h"

#include <gtest/gtest.h>

using namespace velkari;

namespace {

TEST(YjsMessageCoding, EncodesSyncAndAwarenessMessages)
{
    // Example: step 1 with payload {0x00} is type 0, subtype 0, length 1 and then the byte; an
    // empty payload keeps only a zero length.
    EXPECT_EQ(YjsMessageCoding::encodeSyncStep1(Data{0x00}), (Data{0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(YjsMessageCoding::encodeSyncStep1(Data{}), (Data{0x00, 0x00, 0x00}));
    EXPECT_EQ(YjsMessageCoding::encodeSyncStep2(Data{0x00, 0x00}), (Data{0x00, 0x01, 0x02, 0x00, 0x00}));
    // Subtype 2 marks an update; the three payload bytes follow their length 3.
    EXPECT_EQ(YjsMessageCoding::encodeUpdate(Data{1, 2, 3}), (Data{0x00, 0x02, 0x03, 0x01, 0x02, 0x03}));
    EXPECT_EQ(YjsMessageCoding::encodeAwareness(1, 2, "null"),
              (Data{0x01, 0x08, 0x01, 0x01, 0x02, 0x04, 0x6E, 0x75, 0x6C, 0x6C}));
}

TEST(YjsMessageCoding, DecodesMessages)
{
    struct Case {
        const char *name;
        Data bytes;
        IncomingMessage expected;
    };
    // Bytes after a complete payload are ignored. A length prefix larger than what follows, an
    // unknown type or subtype, or an unterminated varint all decode as unknown.
    const std::vector<Case> cases = {
        {"empty step 1", {0x00, 0x00, 0x00}, IncomingMessage::syncStep1({})},
        {"step 2", {0x00, 0x01, 0x02, 0x00, 0x00}, IncomingMessage::syncStep2({0x00, 0x00})},
        {"update, trailing bytes ignored", {0x00, 0x02, 0x01, 0x07, 0x99}, IncomingMessage::syncUpdate({0x07})},
        {"awareness", {0x01, 0x02, 0x00, 0x00}, IncomingMessage::awareness({0x00, 0x00})},
        {"sync subtype 3", {0x00, 0x03, 0x00}, IncomingMessage::unknown()},
        {"auth", {0x02, 0x00}, IncomingMessage::unknown()},
        {"query awareness", {0x03}, IncomingMessage::unknown()},
        {"empty", {}, IncomingMessage::unknown()},
        {"short awareness payload", {0x01, 0x05, 0x01, 0x02}, IncomingMessage::unknown()},
        {"short sync payload", {0x00, 0x02, 0x03, 0x01}, IncomingMessage::unknown()},
        {"sync without subtype", {0x00}, IncomingMessage::unknown()},
        {"unterminated type", {0x80}, IncomingMessage::unknown()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(YjsMessageCoding::decode(c.bytes), c.expected) << c.name;
}

TEST(YjsMessageCoding, DecodesAwarenessEntriesUpToTheFirstMalformedOne)
{
    struct Case {
        const char *name;
        Data payload;
        std::vector<AwarenessEntry> expected;
    };
    // Example: in the clock case, the first entry (1, 0, "") is read, then client 2's clock
    // decodes to 2^32, which readUInt32 rejects, so one entry survives. In the UTF-8 case, (7, 1,
    // "a") is kept and client 8's state 0xFF ends decoding.
    const std::vector<Case> cases = {
        {"empty payload", {}, {}},
        {"zero entries", {0x00}, {}},
        {"second entry missing", {0x02, 0x01, 0x02, 0x00}, {{1, 2, ""}}},
        {"largest 32-bit client id",
         {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00, 0x02, 0x7B, 0x7D},
         {{4294967295u, 0, "{}"}}},
        {"client id beyond 32 bits", {0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00, 0x00}, {}},
        {"clock beyond 32 bits", {0x02, 0x01, 0x00, 0x00, 0x02, 0x80, 0x80, 0x80, 0x80, 0x10, 0x00}, {{1, 0, ""}}},
        {"truncated state", {0x02, 0x01, 0x01, 0x00, 0x02, 0x01, 0x05, 0x61}, {{1, 1, ""}}},
        {"invalid UTF-8 state", {0x02, 0x07, 0x01, 0x01, 0x61, 0x08, 0x01, 0x01, 0xFF}, {{7, 1, "a"}}},
        {"varint over six bytes", {0x01, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, {}},
    };
    // Each payload is decoded alone, so a failure in one row cannot shift the offset of another.
    for (const auto &c : cases)
        EXPECT_EQ(YjsMessageCoding::decodeAwareness(c.payload), c.expected) << c.name;
}

TEST(YjsMessageCoding, RoundTripsEveryMessageKind)
{
    const Data payload = {0x01, 0x9A, 0x05, 0x00, 0x00, 0xFF};
    Data large(70000, 0x42); // a three-byte length prefix
    EXPECT_EQ(YjsMessageCoding::decode(YjsMessageCoding::encodeSyncStep1(payload)),
              IncomingMessage::syncStep1(payload));
    EXPECT_EQ(YjsMessageCoding::decode(YjsMessageCoding::encodeSyncStep2(payload)),
              IncomingMessage::syncStep2(payload));
    EXPECT_EQ(YjsMessageCoding::decode(YjsMessageCoding::encodeUpdate(large)), IncomingMessage::syncUpdate(large));
    // Made in the update's own buffer, the same bytes as from a copy.
    EXPECT_EQ(YjsMessageCoding::encodeUpdate(Data(large)), YjsMessageCoding::encodeUpdate(std::span(large)));
    EXPECT_EQ(YjsMessageCoding::encodeSyncStep2(Data(large)), YjsMessageCoding::encodeSyncStep2(std::span(large)));

    // A client id above 2^31 and a state holding multi-byte UTF-8 exercise the full 32-bit range
    // and byte-counted string prefixes.
    const AwarenessEntry entry{3141592653u, 77, R"({"user":{"name":"Zoë 😀"},"lastEditAt":1700000000})"};
    const IncomingMessage message =
        YjsMessageCoding::decode(YjsMessageCoding::encodeAwareness(entry.clientID, entry.clock, entry.stateJSON));
    // The awareness payload comes back from decode undecoded, so decodeAwareness must parse it to
    // recover the entry.
    ASSERT_EQ(message.kind, IncomingMessage::Kind::awareness);
    EXPECT_EQ(YjsMessageCoding::decodeAwareness(message.payload), std::vector<AwarenessEntry>{entry});
    EXPECT_TRUE((AwarenessEntry{1, 1, "null"}.isNull()));
    EXPECT_FALSE((AwarenessEntry{1, 1, "{}"}.isNull()));
}

} // namespace
