#include "FolderBookmark.h"
#include "StoreErrors.h"
#include "StoreTestSupport.h"

#include <QDir>
#include <QTemporaryDir>

#include <cerrno>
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

    // Another folder made under the old name is not the bookmarked one.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("Projects/Thesis"))));
    const auto resolved = FolderBookmark::resolve(bookmark);
    if (resolved) { // the file system may hand out the same inode again; then it must be the same place
        EXPECT_EQ(resolved->path, path(QStringLiteral("Projects/Thesis")));
    }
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
