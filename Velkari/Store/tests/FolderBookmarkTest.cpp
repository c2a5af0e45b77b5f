#include "FolderBookmark.h"
#include "StoreErrors.h"
#include "StoreTestSupport.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <gtest/gtest.h>

using namespace velkari;

namespace {

class FolderBookmarkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Inside the (temporary) home folder, where a moved folder is looked for.
        base = QDir::homePath() + QStringLiteral("/bookmarks-") + QUuid::createUuid().toString(QUuid::Id128);
        ASSERT_TRUE(QDir().mkpath(base + QStringLiteral("/Projects/Thesis")));
        velkari::testing::writeFile(base + QStringLiteral("/Projects/Thesis/chapter1.md"));
    }
    void TearDown() override { QDir(base).removeRecursively(); }

    QString path(const QString &relative) const { return base + QLatin1Char('/') + relative; }

    QString base;
};

} // namespace

TEST_F(FolderBookmarkTest, ResolvesInPlaceAndAfterAMove)
{
    const QByteArray bookmark = FolderBookmark::create(path(QStringLiteral("Projects/Thesis")));

    auto resolved = FolderBookmark::resolve(bookmark);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->path, path(QStringLiteral("Projects/Thesis")));
    EXPECT_FALSE(resolved->isStale);

    // Renamed in place.
    ASSERT_TRUE(QDir().rename(path(QStringLiteral("Projects/Thesis")), path(QStringLiteral("Projects/Thesis v2"))));
    resolved = FolderBookmark::resolve(bookmark);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->path, path(QStringLiteral("Projects/Thesis v2")));
    EXPECT_TRUE(resolved->isStale);

    // Moved into a nearby folder.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Archive/2026"))));
    ASSERT_TRUE(QDir().rename(path(QStringLiteral("Projects/Thesis v2")), path(QStringLiteral("Archive/2026/Thesis"))));
    resolved = FolderBookmark::resolve(bookmark);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(resolved->path, path(QStringLiteral("Archive/2026/Thesis")));
    EXPECT_TRUE(resolved->isStale);

    // A fresh bookmark of the new place is not stale.
    const auto renewed = FolderBookmark::resolve(FolderBookmark::create(resolved->path));
    ASSERT_TRUE(renewed.has_value());
    EXPECT_FALSE(renewed->isStale);
}

TEST_F(FolderBookmarkTest, AFolderThatIsGoneDoesNotResolve)
{
    const QByteArray bookmark = FolderBookmark::create(path(QStringLiteral("Projects/Thesis")));
    ASSERT_TRUE(QDir(path(QStringLiteral("Projects/Thesis"))).removeRecursively());
    EXPECT_FALSE(FolderBookmark::resolve(bookmark).has_value());

    // Another folder made under the old name is not the bookmarked one, even when the file system hands it the
    // same inode number again (ext4 often does; the birth time tells them apart).
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Projects/Thesis"))));
    struct statx info {
    };
    const bool recordsBirth = ::statx(AT_FDCWD, QFile::encodeName(base).constData(), 0, STATX_BTIME, &info) == 0 &&
                              (info.stx_mask & STATX_BTIME);
    if (recordsBirth) {
        EXPECT_FALSE(FolderBookmark::resolve(bookmark).has_value());
    }
}

namespace {

// Records as they are stored: version 1 has no birth time, version 2 may have one.
QByteArray bookmarkRecord(quint16 version, const QString &folder, std::optional<std::pair<qint64, quint32>> birth)
{
    struct stat st;
    EXPECT_EQ(::stat(QFile::encodeName(folder).constData(), &st), 0);
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_6_0);
    out << quint32(0x564b424d) << version << QFile::encodeName(folder) << quint64(st.st_dev) << quint64(st.st_ino)
        << quint32(st.st_mode & S_IFMT);
    if (version >= 2)
        out << bool(birth) << (birth ? birth->first : 0) << (birth ? birth->second : 0u);
    return data;
}

} // namespace

TEST_F(FolderBookmarkTest, TheBirthTimeTellsAFolderFromOneThatReusedItsInode)
{
    const QString thesis = path(QStringLiteral("Projects/Thesis"));
    struct statx info {
    };
    ASSERT_EQ(::statx(AT_FDCWD, QFile::encodeName(thesis).constData(), 0, STATX_BTIME, &info), 0);
    const std::pair<qint64, quint32> born{info.stx_btime.tv_sec, info.stx_btime.tv_nsec};

    // Stored before birth times were recorded, or on a file system without them: device and inode decide.
    EXPECT_TRUE(FolderBookmark::resolve(bookmarkRecord(1, thesis, std::nullopt)).has_value());
    EXPECT_TRUE(FolderBookmark::resolve(bookmarkRecord(2, thesis, std::nullopt)).has_value());
    if (!(info.stx_mask & STATX_BTIME))
        GTEST_SKIP() << "this file system records no birth times";
    EXPECT_TRUE(FolderBookmark::resolve(bookmarkRecord(2, thesis, born)).has_value());

    // The inode of a folder that was deleted, now held by another: neither in place nor after a move.
    const QByteArray reused = bookmarkRecord(2, thesis, std::pair{born.first - 1, born.second});
    EXPECT_FALSE(FolderBookmark::resolve(reused).has_value());
    ASSERT_TRUE(QDir().rename(thesis, path(QStringLiteral("Projects/Other"))));
    EXPECT_FALSE(FolderBookmark::resolve(reused).has_value());
}

TEST_F(FolderBookmarkTest, CreationFailsWithTheFileSystemError)
{
    try {
        FolderBookmark::create(path(QStringLiteral("Projects/Missing")));
        FAIL() << "a missing folder was bookmarked";
    } catch (const FileSystemError &error) {
        EXPECT_EQ(error.code(), ENOENT);
        EXPECT_TRUE(error.description().contains(QStringLiteral("Missing")));
    }
    EXPECT_THROW(FolderBookmark::create(QString()), FileSystemError);
}

TEST_F(FolderBookmarkTest, DamagedDataDoesNotResolve)
{
    QByteArray bookmark = FolderBookmark::create(path(QStringLiteral("Projects/Thesis")));
    const QByteArray cases[] = {QByteArray(), QByteArray("garbage"), bookmark.left(bookmark.size() / 2),
                                QByteArray(bookmark).replace(0, 4, "XXXX")};
    for (const QByteArray &data : cases)
        EXPECT_FALSE(FolderBookmark::resolve(data).has_value()) << data.toHex().toStdString();
}

TEST(PlainPath, DropsEncodingAndTrailingSlash)
{
    EXPECT_EQ(plainPath(QUrl::fromLocalFile(QStringLiteral("/tmp/My Folder/"))), QStringLiteral("/tmp/My Folder"));
    EXPECT_EQ(plainPath(QUrl(QStringLiteral("file:///tmp/caf%C3%A9"))), QString::fromUtf8("/tmp/caf\xc3\xa9"));
    EXPECT_EQ(plainPath(QUrl::fromLocalFile(QStringLiteral("/"))), QStringLiteral("/"));
}
