// What the summary of a folder about to be added says about the files that will and will not sync.
#include "FolderSummary.h"

#include <gtest/gtest.h>

using namespace velkari;

// The scan's totals include the files too large to sync; the summary's figures are those totals
// less the too-large files.
TEST(FolderSummary, CountsOnlyWhatWillSyncAndNamesTheFilesTooLarge)
{
    // The 24 MB limit is passed in rather than taken from the sync, so these cases do not depend
    // on its value.
    constexpr qint64 limit = 24 * 1024 * 1024;
    auto tooLarge = [](const char *path, qint64 size) {
        return NotSyncedFile{QString::fromUtf8(path), size, NotSyncedFile::Reason::tooLarge};
    };
    // Each case gives the scan's file count, bytes and too-large files, then the expected synced
    // count, synced bytes and sentence. For example, "one file too large" has 3 files and limit +
    // 201 bytes, one of them limit + 1 bytes, which leaves 2 files and 200 bytes.
    const struct {
        const char *name;
        qint64 files;
        qint64 bytes;
        NotSyncedFiles tooLarge;
        qint64 syncedFiles;
        qint64 syncedBytes;
        const char *text;
    } cases[] = {
        {"everything syncs", 3, 300, {}, 3, 300, ""},
        {"an empty folder", 0, 0, {}, 0, 0, ""},
        {"one file too large",
         3,
         limit + 201,
         {tooLarge("big.bin", limit + 1)},
         2,
         200,
         "1 file is larger than 24 MB and will not be synced: big.bin"},
        {"nothing but a file too large",
         1,
         limit + 1,
         {tooLarge("only.bin", limit + 1)},
         0,
         0,
         "1 file is larger than 24 MB and will not be synced: only.bin"},
        {"two",
         2,
         2 * limit + 10,
         {tooLarge("a.bin", limit + 4), tooLarge("b/c.bin", limit + 6)},
         0,
         0,
         "2 files are larger than 24 MB and will not be synced: a.bin, b/c.bin"},
        {"more than are named",
         9,
         5 * limit + 105,
         {tooLarge("1.bin", limit + 1), tooLarge("2.bin", limit + 1), tooLarge("3.bin", limit + 1),
          tooLarge("4.bin", limit + 1), tooLarge("5.bin", limit + 1)},
         4,
         100,
         "5 files are larger than 24 MB and will not be synced: 1.bin, 2.bin, 3.bin and 2 more"},
    };
    // In "more than are named", five files are too large: the sentence names the first three and
    // ends "and 2 more".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ProjectManager::FolderScanResult scan;
        scan.fileCount = c.files;
        scan.totalSizeBytes = c.bytes;
        scan.tooLarge = c.tooLarge;
        const FolderSummary summary = FolderSummary::of(scan, limit);
        EXPECT_EQ(summary.fileCount, c.syncedFiles);
        EXPECT_EQ(summary.totalSizeBytes, c.syncedBytes);
        EXPECT_EQ(summary.notSyncedText, QString::fromUtf8(c.text));
    }
}
