/*
 * Tests the JSON form of FileMetadata and the content hashing of FileTreeSnapshot. The JSON tests
 * fix the exact text toJSON writes and the inputs fromJSON accepts or refuses. They also check
 * that a write followed by a read keeps every member, with times within rounding. The hash tests
 * check that hashData gives fixed digests and that hashFile, across chunk-size boundaries and a
 * multi-megabyte file, matches hashData on the same bytes. They also check how hashFile reports
 * paths it cannot read.
 */
#include "file_tree/FileMetadata.h"
#include "file_tree/FileTreeSnapshot.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <regex>

namespace velkari {
namespace {

using namespace std::chrono;
using testing_support::TempFolder;

// Converts whole milliseconds since the epoch to Time's own tick, so the cases can state times in
// the milliseconds the JSON carries.
FileMetadata::Time atMilliseconds(std::int64_t ms)
{
    return FileMetadata::Time(duration_cast<FileMetadata::Time::duration>(milliseconds(ms)));
}

TEST(FileMetadataJSON, WritesTheExactSharedForm)
{
    struct Case {
        FileMetadata metadata;
        std::string json;
    } cases[] = {
        {{"docs/a.md", "abc", 12, atMilliseconds(1700000000123), false},
         R"({"contentHash":"abc","isDirectory":false,"modifiedDate":1700000000123,"relativePath":"docs\/a.md","size":12})"},
        {{"x/a\"b\\c\t\n\x01\x1f\xC3\xA9", "", -1, atMilliseconds(0), true},
         R"({"contentHash":"","isDirectory":true,"modifiedDate":0,"relativePath":"x\/a\"b\\c\t\n\u0001\u001f)"
         "\xC3\xA9"
         R"(","size":-1})"},
        {{"a", "h", 9223372036854775807, atMilliseconds(-86400000), false},
         R"({"contentHash":"h","isDirectory":false,"modifiedDate":-86400000,"relativePath":"a","size":9223372036854775807})"},
        // Text that is not UTF-8 has no JSON form.
        {{"bad\xFF", "h", 1, atMilliseconds(0), false}, "{}"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.metadata.toJSON(), c.json);
}

// 1700000000123456789 ns is 1700000000123.456789 ms. The regex demands digits, a point and digits,
// so an exponent form such as 1.7e12 fails the search before stod checks the value.
TEST(FileMetadataJSON, WritesSubMillisecondTimesWithAFractionAndNoExponent)
{
    const FileMetadata metadata{"a", "h", 1, FileMetadata::Time(nanoseconds(1700000000123456789)), false};
    const std::string json = metadata.toJSON();
    std::smatch match;
    ASSERT_TRUE(std::regex_search(json, match, std::regex(R"("modifiedDate":(-?[0-9]+\.[0-9]+),)"))) << json;
    EXPECT_EQ(std::stod(match[1]), 1700000000123.456789);
}

TEST(FileMetadataJSON, ReadsStrictly)
{
    const std::string valid =
        R"({"relativePath":"docs\/a.md","size":12,"contentHash":"abc","isDirectory":false,"modifiedDate":1700000000123})";
    const auto decoded = FileMetadata::fromJSON(valid);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, (FileMetadata{"docs/a.md", "abc", 12, atMilliseconds(1700000000123), false}));

    // Swaps one member's value in the valid text, matching up to the next comma or closing brace,
    // so each case changes exactly one member. For example, with("size", "-3") yields
    // ..."size":-3,...
    const auto with = [&](const std::string &member, const std::string &value) {
        const std::regex pattern("\"" + member + "\":[^,}]*");
        return std::regex_replace(valid, pattern, "\"" + member + "\":" + value);
    };
    // A size must be an integral number that fits int64: 12.0 and -3 read, while 12.5, "12", 2^63
    // and 1e30 do not. modifiedDate takes fractions and out-of-range numbers. Booleans and strings
    // must have their own JSON types. All five members are required, and unknown members are
    // skipped.
    struct Case {
        std::string json;
        bool readable;
    } cases[] = {
        {"{}", false},
        {"", false},
        {"[]", false},
        {"not json", false},
        {valid + "x", false},
        {with("size", "12.5"), false},
        {with("size", "\"12\""), false},
        {with("size", "9223372036854775808"), false},
        {with("size", "1e30"), false},
        {with("size", "12.0"), true},
        {with("size", "-3"), true},
        {with("modifiedDate", "\"1\""), false},
        {with("modifiedDate", "1e300"), true},
        {with("modifiedDate", "-1e300"), true},
        {with("modifiedDate", "1700000000123.25"), true},
        {with("isDirectory", "0"), false},
        {with("isDirectory", "null"), false},
        {with("contentHash", "null"), false},
        {with("relativePath", "7"), false},
        {R"({"relativePath":"a","size":1,"contentHash":"","isDirectory":false})", false},
        {R"({"extra":[1,{"x":2}],"relativePath":"a","size":1,"contentHash":"","isDirectory":false,"modifiedDate":0})",
         true},
        {"{\"relativePath\":\"\xFF\",\"size\":1,\"contentHash\":\"\",\"isDirectory\":false,\"modifiedDate\":0}", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(FileMetadata::fromJSON(c.json).has_value(), c.readable) << c.json;
    // 1500.25 ms reads as 1500250 microseconds, so the fraction is kept rather than truncated.
    EXPECT_EQ(FileMetadata::fromJSON(with("modifiedDate", "1500.25"))->modifiedDate,
              FileMetadata::Time(microseconds(1500250)));
    // A peer's time beyond what Time holds reads as the nearest time held.
    EXPECT_EQ(FileMetadata::fromJSON(with("modifiedDate", "1e300"))->modifiedDate, FileMetadata::Time::max());
    EXPECT_EQ(FileMetadata::fromJSON(with("modifiedDate", "-1e300"))->modifiedDate, FileMetadata::Time::min());
}

TEST(FileMetadataJSON, RoundTripKeepsEverythingButTimeRounding)
{
    const FileMetadata original{"d\xC3\xA9j\xC3\xA0/vu \"x\".txt", std::string(64, 'f'), 123456789,
                                FileMetadata::Time(nanoseconds(1765000000987654321)), false};
    const auto decoded = FileMetadata::fromJSON(original.toJSON());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->relativePath, original.relativePath);
    EXPECT_EQ(decoded->contentHash, original.contentHash);
    EXPECT_EQ(decoded->size, original.size);
    EXPECT_EQ(decoded->isDirectory, original.isDirectory);
    // The time travels as fractional milliseconds, so nanoseconds below a microsecond may be lost;
    // one microsecond bounds the difference.
    EXPECT_LE(abs(decoded->modifiedDate - original.modifiedDate), microseconds(1));

    // Every time we write reads back, up to the very ends of what Time holds.
    for (const auto time : {FileMetadata::Time::max(), FileMetadata::Time::min(), atMilliseconds(9210000000000),
                            atMilliseconds(-9210000000000), FileMetadata::Time::max() - milliseconds(1)}) {
        // At the ends of Time's range the written number must still read back instead of being
        // refused as out of range. A millisecond of slack covers the precision lost at such
        // magnitudes.
        const auto again = FileMetadata::fromJSON(FileMetadata{"a", "h", 1, time, false}.toJSON());
        ASSERT_TRUE(again) << time.time_since_epoch().count();
        EXPECT_LE(abs(again->modifiedDate - time), milliseconds(1)) << time.time_since_epoch().count();
    }
}

constexpr const char *emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(ContentHash, MatchesStandardVectorsInMemoryAndOnDisk)
{
    EXPECT_EQ(FileTreeSnapshot::hashData(""), emptyDigest);
    EXPECT_EQ(FileTreeSnapshot::hashData("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    TempFolder folder;
    // Each byte depends on both its position and its 64 KiB block (i / 65536), so a chunk that is
    // skipped, repeated or hashed out of order changes the digest.
    std::string pattern(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < pattern.size(); ++i)
        pattern[i] = static_cast<char>(i * 7 + i / 65536);
    // Around the chunk size (one chunk exactly, one byte over, a short read) and a large file read ahead of hashing.
    for (std::size_t size : {std::size_t(0), std::size_t(3), std::size_t(65535), std::size_t(65536), std::size_t(65537),
                             std::size_t(65537 + 100), pattern.size()}) {
        const std::string bytes = pattern.substr(0, size);
        const std::string file = folder.write("f" + std::to_string(size), bytes);
        std::error_code error;
        // Reading from disk in chunks must give the same digest as hashing the whole string at
        // once, and must leave error clear.
        EXPECT_EQ(FileTreeSnapshot::hashFile(file, error), FileTreeSnapshot::hashData(bytes)) << size;
        EXPECT_FALSE(error);
    }
    EXPECT_EQ(FileTreeSnapshot::hashFile(folder.write("abc", "abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// hashFile on a missing path returns nothing and sets no_such_file_or_directory through the error
// overload, or throws filesystem_error without one. A directory also fails with an error set.
TEST(ContentHash, FailsForFilesThatCannotBeRead)
{
    TempFolder folder;
    std::error_code error;
    EXPECT_FALSE(FileTreeSnapshot::hashFile(folder / "vanished", error));
    EXPECT_EQ(error, std::errc::no_such_file_or_directory);
    EXPECT_THROW(FileTreeSnapshot::hashFile(folder / "vanished"), std::filesystem::filesystem_error);
    EXPECT_FALSE(FileTreeSnapshot::hashFile(folder.path(), error));
    EXPECT_TRUE(error);
}

} // namespace
} // namespace velkari
