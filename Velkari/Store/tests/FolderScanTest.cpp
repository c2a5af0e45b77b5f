/*
 * Checks the scan that decides whether a folder is large. The file and byte thresholds are strict,
 * and only files kept by the built-in ignore rules count. Files over an optional per-file sync
 * limit and names that cannot sync are listed apart. Cancellation gives partial counts and an
 * unreadable folder gives zero. Most tests go through scan, which blocks on the asynchronous
 * future; walkFolder is called directly where a cancel callback or the enumerated flag is checked.
 */
#include "ProjectManager.h"
#include "StoreTestSupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velkari;
using velkari::testing::writeFile;

namespace {

// Runs scanFolder on a file URL and waits for its result; with no sync limit passed, tooLarge
// stays empty, as the unlimited scan further down shows.
ProjectManager::FolderScanResult scan(const QString &path, ScanCancellation cancellation = {})
{
    QFuture<ProjectManager::FolderScanResult> future =
        ProjectManager::scanFolder(QUrl::fromLocalFile(path), std::move(cancellation));
    future.waitForFinished();
    return future.result();
}

// Creates zero-byte files named f<from> to f<to-1>, so a later call with the next range adds files
// without clashing names.
void createEmptyFiles(const QString &dir, int from, int to)
{
    QDir().mkpath(dir);
    for (int i = from; i < to; ++i) {
        const QByteArray path = QFile::encodeName(dir + QStringLiteral("/f%1").arg(i));
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
}

// A file of the given logical size that takes (almost) no disk space.
void createSparseFile(const QString &path, qint64 size)
{
    // Resizing an empty file sets its logical size, and that logical size is what the scan adds
    // up.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_TRUE(file.resize(size));
}

} // namespace

TEST(FolderScan, FileCountThresholdIsStrict)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Big"));
    // 6000 plus 4000 files in two nested folders make exactly 10000, which is not large; one more
    // file at the root tips it over.
    createEmptyFiles(root + QStringLiteral("/a"), 0, 6000);
    createEmptyFiles(root + QStringLiteral("/b/c"), 6000, 10000);

    auto result = scan(root);
    EXPECT_EQ(result.fileCount, 10000);
    EXPECT_EQ(result.totalSizeBytes, 0);
    EXPECT_FALSE(result.isLarge);

    createEmptyFiles(root, 10000, 10001);
    result = scan(root);
    EXPECT_EQ(result.fileCount, 10001);
    EXPECT_TRUE(result.isLarge);
}

TEST(FolderScan, ByteThresholdIsStrict)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Media"));
    QDir().mkpath(root);
    // 1073741814 plus 10 bytes make exactly 1073741824, which is not large; the one-byte file
    // added later makes 1073741825, which is.
    createSparseFile(root + QStringLiteral("/video.mov"), 1073741824 - 10);
    createSparseFile(root + QStringLiteral("/notes.txt"), 10);

    auto result = scan(root);
    EXPECT_EQ(result.totalSizeBytes, 1073741824);
    EXPECT_EQ(result.fileCount, 2);
    EXPECT_FALSE(result.isLarge);

    createSparseFile(root + QStringLiteral("/one-more"), 1);
    result = scan(root);
    EXPECT_EQ(result.totalSizeBytes, 1073741825);
    EXPECT_TRUE(result.isLarge);
}

// Files over the sync's size limit are named apart, in path order, and a folder is large only by what will sync;
// the folder's own figures still count every file.
TEST(FolderScan, FilesOverTheSyncLimitAreNamedApart)
{
    constexpr qint64 limit = 1000;
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("Mixed"));
    QDir().mkpath(root + QStringLiteral("/sub"));
    QDir().mkpath(root + QStringLiteral("/node_modules"));
    // over.bin (1001 bytes) exceeds the limit, but at-the-limit.bin (1000 bytes) does not, so the
    // limit is strict; the hidden file and the one under node_modules are neither counted nor
    // listed.
    createSparseFile(root + QStringLiteral("/sub/over.bin"), limit + 1);
    createSparseFile(root + QStringLiteral("/at-the-limit.bin"), limit);
    createSparseFile(root + QStringLiteral("/movie.mov"), ProjectManager::largeTotalSizeBytes + 1);
    createSparseFile(root + QStringLiteral("/.hidden.bin"), limit + 1);
    createSparseFile(root + QStringLiteral("/node_modules/ignored.bin"), limit + 1);
    // Names the room cannot carry: not counted, and named apart, a folder once with what it holds.
    createSparseFile(root + QStringLiteral("/back\\slash.txt"), 10);
    const QByteArray badFolder = QFile::encodeName(root) + "/bad\xff";
    ASSERT_EQ(::mkdir(badFolder.constData(), 0700), 0);
    const QByteArray badFile = badFolder + "/in.txt";
    const int fd = ::open(badFile.constData(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);

    QFuture<ProjectManager::FolderScanResult> future = ProjectManager::scanFolder(QUrl::fromLocalFile(root), {}, limit);
    future.waitForFinished();
    const auto result = future.result();
    // The counts include the over-limit files: 1000 + 1001 + (largeTotalSizeBytes + 1); isLarge is
    // judged only on the 1000 bytes that will sync.
    EXPECT_EQ(result.fileCount, 3);
    EXPECT_EQ(result.totalSizeBytes, limit + limit + 1 + ProjectManager::largeTotalSizeBytes + 1);
    EXPECT_EQ(result.tooLarge,
              (NotSyncedFiles{{QStringLiteral("movie.mov"), ProjectManager::largeTotalSizeBytes + 1,
                               NotSyncedFile::Reason::tooLarge},
                              {QStringLiteral("sub/over.bin"), limit + 1, NotSyncedFile::Reason::tooLarge}}));
    // The backslash file is not among the three counted. The bad folder appears once, with a
    // trailing slash and its invalid byte shown as U+FFFD, and its in.txt is not listed
    // separately.
    EXPECT_EQ(result.unsupportedNames,
              (NotSyncedFiles{{QStringLiteral("back\\slash.txt"), 0, NotSyncedFile::Reason::unsupportedName},
                              {QStringLiteral("bad\uFFFD/"), 0, NotSyncedFile::Reason::unsupportedName}}));
    EXPECT_FALSE(result.isLarge) << "what will sync is small";
    // QTemporaryDir cannot remove a name that is not UTF-8.
    ::unlink(badFile.constData());
    ::rmdir(badFolder.constData());

    // Without a limit, movie.mov is one of the files that will sync, so it alone pushes the folder
    // over the byte threshold.
    const auto unlimited = scan(root);
    EXPECT_EQ(unlimited.fileCount, 3);
    EXPECT_TRUE(unlimited.tooLarge.isEmpty());
    EXPECT_TRUE(unlimited.isLarge);
}

TEST(FolderScan, CountsOnlyWhatTheBuiltInRulesKeep)
{
    QTemporaryDir dir;
    const QString root = dir.filePath(QStringLiteral("My Site"));
    QTemporaryDir outside;
    const struct {
        const char *path;
        int size;
    } files[] = {
        {"index.html", 100},
        {"src/app.js", 20},
        {"src/app/build/x.o", 1000}, // inside an ignored folder, through its tail
        {"node_modules/pkg/index.js", 1000},
        {"build/out.bin", 1000},
        {"docs/build", 7},         // a regular file named build is kept
        {".git/config", 1000},     // hidden folder
        {".hidden", 1000},         // hidden file
        {"src/.cache/blob", 1000}, // hidden folder below the root
        {"a/b/.DS_Store", 1000},
        {"x/.env", 1000},
        {"readme.md", 3}, // the folder's own .syncignore is not read
        {".syncignore", 1000},
        {"App.xcodeproj/xcuserdata/me.xcuserdatad/state.plist", 1000},
    };
    for (const auto &f : files)
        writeFile(root + QLatin1Char('/') + QString::fromUtf8(f.path), QByteArray(f.size, 'x'));
    // Overwrites the .syncignore written above with rules that would drop readme.md and src/; both
    // are still counted.
    writeFile(root + QStringLiteral("/.syncignore"), "*.md\nsrc/\n");

    // Symbolic links are neither followed nor counted.
    writeFile(outside.filePath(QStringLiteral("elsewhere/big.bin")), QByteArray(5000, 'y'));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("elsewhere")), root + QStringLiteral("/linked-dir")));
    ASSERT_TRUE(QFile::link(outside.filePath(QStringLiteral("elsewhere/big.bin")), root + QStringLiteral("/link.bin")));
    // A link from src back into src would recurse without end if links were followed.
    ASSERT_TRUE(QFile::link(root + QStringLiteral("/src"), root + QStringLiteral("/src/loop")));

    // The trailing slash on the scanned path is dropped from folderPath and folderName but kept in
    // folderURL.
    const auto result = scan(root + QLatin1Char('/'));
    // index.html, src/app.js, docs/build and readme.md.
    EXPECT_EQ(result.fileCount, 4);
    EXPECT_EQ(result.totalSizeBytes, 100 + 20 + 7 + 3);
    EXPECT_EQ(result.folderName, QStringLiteral("My Site"));
    EXPECT_EQ(result.folderPath, root);
    EXPECT_EQ(result.folderURL, QUrl::fromLocalFile(root + QLatin1Char('/')));
    EXPECT_FALSE(result.isLarge);
}

TEST(FolderScan, CancellationGivesThePartialCounts)
{
    QTemporaryDir dir;
    createEmptyFiles(dir.path(), 0, 100);

    int asked = 0;
    // The callback asks to stop from its eleventh call on. In a folder of only files the walk ends
    // with ten counted and still reports enumerated.
    const auto counts = ProjectManager::walkFolder(dir.path(), [&] { return ++asked > 10; });
    EXPECT_TRUE(counts.enumerated);
    EXPECT_EQ(counts.fileCount, 10);

    ScanCancellation cancellation;
    cancellation.cancel();
    // Cancelled before it starts, the scan counts nothing yet still fills in folderPath.
    const auto result = scan(dir.path(), cancellation);
    EXPECT_EQ(result.fileCount, 0);
    EXPECT_FALSE(result.isLarge);
    EXPECT_EQ(result.folderPath, dir.path());
}

TEST(FolderScan, AFolderThatCannotBeReadCountsNothing)
{
    QTemporaryDir dir;
    const QString missing = dir.filePath(QStringLiteral("missing"));
    // A missing folder gives zero counts and a name taken from its path; walkFolder marks it, and
    // a regular file, as not enumerated.
    const auto result = scan(missing);
    EXPECT_EQ(result.fileCount, 0);
    EXPECT_EQ(result.totalSizeBytes, 0);
    EXPECT_FALSE(result.isLarge);
    EXPECT_EQ(result.folderName, QStringLiteral("missing"));
    EXPECT_FALSE(ProjectManager::walkFolder(missing).enumerated);

    writeFile(dir.filePath(QStringLiteral("file")));
    EXPECT_FALSE(ProjectManager::walkFolder(dir.filePath(QStringLiteral("file"))).enumerated);
}
