#include "sync_engine/Lib0.h"

#include <gtest/gtest.h>

#include <limits>

using namespace velkari;

namespace {

struct VarUIntCase {
    uint64_t value;
    Data bytes;
};

TEST(Lib0, WritesVarUIntsInLeb128)
{
    const std::vector<VarUIntCase> cases = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {16383, {0xFF, 0x7F}},
        {16384, {0x80, 0x80, 0x01}},
        {std::numeric_limits<uint32_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {std::numeric_limits<uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Lib0::writeVarUInt(c.value), c.bytes) << c.value;
        if (c.bytes.size() <= 6) {
            size_t offset = 0;
            EXPECT_EQ(Lib0::readVarUInt(c.bytes, offset), c.value);
            EXPECT_EQ(offset, c.bytes.size());
        }
    }
}

TEST(Lib0, ReadsAtMostSixVarUIntBytes)
{
    const Data largest = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    size_t offset = 0;
    EXPECT_EQ(Lib0::readVarUInt(largest, offset), 4398046511103u);
    EXPECT_EQ(offset, 6u);

    const Data tooLong = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
    offset = 0;
    EXPECT_EQ(Lib0::readVarUInt(tooLong, offset), std::nullopt);
    EXPECT_EQ(offset, 6u);

    // What a writer produces for 2^42 cannot be read back.
    const Data written = Lib0::writeVarUInt(uint64_t{1} << 42);
    offset = 0;
    EXPECT_EQ(Lib0::readVarUInt(written, offset), std::nullopt);
}

// A failed read consumes what it looked at: nothing when there was nothing to read, else every byte up to the end
// of the buffer, so a caller never reads the rest of a broken number as a new value.
TEST(Lib0, AFailedVarUIntReadStopsAtTheEndOfTheBuffer)
{
    struct Case {
        Data bytes;
        size_t startOffset;
        size_t offsetAfter;
    };
    const std::vector<Case> cases = {
        {{}, 0, 0},     // empty buffer: offset untouched
        {{0x05}, 1, 1}, // offset at the end: untouched
        {{0x80}, 0, 1}, // truncated: offset at the end
        {{0x01, 0x80, 0x80}, 1, 3},
    };
    for (const auto &c : cases) {
        size_t offset = c.startOffset;
        EXPECT_EQ(Lib0::readVarUInt(c.bytes, offset), std::nullopt);
        EXPECT_EQ(offset, c.offsetAfter);
    }
}

TEST(Lib0, ReadsAndWritesByteArrays)
{
    EXPECT_EQ(Lib0::writeVarUint8Array(Data{1, 2, 3}), (Data{3, 1, 2, 3}));

    size_t offset = 0;
    EXPECT_EQ(Lib0::readVarUint8Array(Data{0x00, 0x07}, offset), Data{});
    EXPECT_EQ(offset, 1u);

    offset = 0;
    EXPECT_EQ(Lib0::readVarUint8Array(Data{0x04, 1, 2, 3}, offset), std::nullopt);

    // A count near 2^42 must not overflow the bounds check.
    offset = 0;
    EXPECT_EQ(Lib0::readVarUint8Array(Data{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 1}, offset), std::nullopt);

    offset = 1;
    EXPECT_EQ(Lib0::readVarUint8Array(Data{0x09, 0x02, 0xAA, 0xBB, 0xCC}, offset), (Data{0xAA, 0xBB}));
    EXPECT_EQ(offset, 4u);
}

TEST(Lib0, ReadsAndWritesStrings)
{
    size_t offset = 0;
    EXPECT_EQ(Lib0::readVarString(Data{0x03, 0x61, 0x62, 0x63}, offset), "abc");
    EXPECT_EQ(offset, 4u);
    EXPECT_EQ(Lib0::writeVarString(""), Data{0x00});

    const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80";
    const Data written = Lib0::writeVarString(text);
    EXPECT_EQ(written.front(), text.size()); // byte count, not characters
    offset = 0;
    EXPECT_EQ(Lib0::readVarString(written, offset), text);
}

TEST(Lib0, RejectsMalformedUtf8)
{
    const std::vector<Data> invalid = {
        {0x80},                   // stray continuation byte
        {0xC3},                   // truncated two-byte form
        {0xC0, 0xAF},             // overlong "/"
        {0xED, 0xA0, 0x80},       // UTF-16 surrogate
        {0xF4, 0x90, 0x80, 0x80}, // above U+10FFFF
        {0xFF},
    };
    for (const auto &bytes : invalid) {
        const Data encoded = Lib0::writeVarUint8Array(bytes);
        size_t offset = 0;
        EXPECT_EQ(Lib0::readVarString(encoded, offset), std::nullopt);
        EXPECT_EQ(offset, encoded.size()); // moved past the bad bytes all the same
    }
}

TEST(Lib0, SlicesReadLikeWholeBuffers)
{
    const Data whole = {0xEE, 0xAC, 0x02, 0x02, 0x68, 0x69, 0xEE};
    const std::span<const uint8_t> slice = std::span<const uint8_t>(whole).subspan(1, 5);
    const Data copy(slice.begin(), slice.end());

    size_t sliceOffset = 0;
    size_t copyOffset = 0;
    EXPECT_EQ(Lib0::readVarUInt(slice, sliceOffset), 300u);
    EXPECT_EQ(Lib0::readVarUInt(copy, copyOffset), 300u);
    EXPECT_EQ(sliceOffset, copyOffset);
    EXPECT_EQ(Lib0::readVarString(slice, sliceOffset), "hi");
    EXPECT_EQ(Lib0::readVarString(copy, copyOffset), "hi");
    EXPECT_EQ(sliceOffset, 5u);
    EXPECT_EQ(copyOffset, 5u);
    EXPECT_EQ(Lib0::readVarUInt(slice, sliceOffset), std::nullopt); // the byte after the slice is not read
}

} // namespace
