/*
 * Tests that BinaryCompat::writeFile and readFile round-trip bytes, replace an existing file
 * without leaving a temporary file next to it, and report failures as std::system_error carrying
 * the platform's error code. Each test runs in its own fresh folder under the system temp
 * directory, made by SetUp and removed by TearDown.
 */
#include "document_bridge/SyncDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

using namespace velkari;
namespace fs = std::filesystem;

namespace {

class BinaryCompatTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id and the test name keep concurrent runs and separate tests out of each
        // other's folders; remove_all first clears what an interrupted earlier run left.
        dir = fs::temp_directory_path() / ("binary-compat-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

TEST_F(BinaryCompatTest, WritesAndReadsBytesAndReplacesAnExistingFile)
{
    const std::string path = (dir / "doc.bin").string();
    std::vector<uint8_t> bytes(200000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    BinaryCompat::writeFile(path, bytes);
    EXPECT_EQ(BinaryCompat::readFile(path), bytes);

    BinaryCompat::writeFile(path, std::vector<uint8_t>{0x00, 0x00});
    EXPECT_EQ(BinaryCompat::readFile(path), (std::vector<uint8_t>{0x00, 0x00}));
    // An empty vector gives a zero-length file, and reading it back gives an empty vector rather
    // than an error.
    BinaryCompat::writeFile(path, {});
    EXPECT_TRUE(BinaryCompat::readFile(path).empty());
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(BinaryCompatTest, ThrowsTheFileSystemError)
{
    try {
        BinaryCompat::readFile((dir / "missing").string());
        FAIL() << "no error";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    try {
        BinaryCompat::writeFile((dir / "no-such-folder" / "doc.bin").string(), std::vector<uint8_t>{1});
        FAIL() << "no error";
    } catch (const std::system_error &error) {
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
    // A failed write must not destroy what was there.
    fs::create_directories(dir / "target");
    fs::path kept = dir / "target" / "kept";
    BinaryCompat::writeFile(kept.string(), std::vector<uint8_t>{9});
    // The target path is a directory that holds a file, so the write fails; the next check shows
    // the file inside it survived.
    EXPECT_THROW(BinaryCompat::writeFile((dir / "target").string(), std::vector<uint8_t>{1}), std::system_error);
    EXPECT_EQ(BinaryCompat::readFile(kept.string()), std::vector<uint8_t>{9});
}

} // namespace
