// What the avatars, the badge and the health labels show, decided without widgets.
#include "NotSyncedNotice.h"
#include "PresenceDisplay.h"
#include "Theme.h"

#include <gtest/gtest.h>

using namespace velkari;

namespace {

// A fixed instant keeps every age in these tests exact; all edit times are placed relative to it.
const QDateTime now = QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC);

// Uses the initials as the display name too. A negative editedSecondsAgo places the edit after
// now, and no value leaves lastEditAt unset, meaning never edited.
PresencePeer peer(quint32 id, const QString &initials, std::optional<qint64> editedSecondsAgo = std::nullopt)
{
    PresencePeer result;
    result.clientID = id;
    result.displayName = initials;
    result.initials = initials;
    if (editedSecondsAgo)
        result.lastEditAt = now.addSecs(-*editedSecondsAgo);
    return result;
}

// Gives ids from 100 and two-letter initials: peers(3) gives AZ, BZ and CZ with ids 100, 101 and
// 102.
QList<PresencePeer> peers(int count)
{
    QList<PresencePeer> result;
    for (int i = 0; i < count; ++i)
        result.append(peer(quint32(100 + i), QString(QChar(u'A' + i)) + QChar(u'Z')));
    return result;
}

} // namespace

// The layout shows at most maxVisible peers, in input order. hiddenCount is empty, not 0, when
// nothing is hidden; for example 5 peers with 3 slots give 3 avatars and a count of 2.
TEST(AvatarStack, ShowsTheFirstPeersInOrderAndCountsTheRest)
{
    struct Case {
        int peers;
        int maxVisible;
        int avatars;
        std::optional<int> hidden;
    };
    const Case cases[] = {
        {0, 3, 0, std::nullopt}, // nothing at all
        {3, 0, 0, 3},            // only the count
        {3, 3, 3, std::nullopt}, // exactly full: no count
        {5, 3, 3, 2},
        {2, 5, 2, std::nullopt},
        {40, 2, 2, 38}, // the count is not capped
        {2, -1, 0, 2},  // a negative limit shows no avatar
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.peers << " peers, at most " << c.maxVisible);
        const AvatarStackLayout layout = avatarStackLayout(peers(c.peers), c.maxVisible, now);
        ASSERT_EQ(layout.avatars.size(), c.avatars);
        EXPECT_EQ(layout.hiddenCount, c.hidden);
        // Avatars keep the input order, so the i-th one has id 100 + i.
        for (int i = 0; i < c.avatars; ++i)
            EXPECT_EQ(layout.avatars[i].clientID, quint32(100 + i));
    }
    // The overflow count is shown with a leading plus sign.
    EXPECT_EQ(overflowText(2), QStringLiteral("+2"));
}

// A peer is Active while its last edit is under 900 seconds old: 899 is Active, while 900 and 901
// are Connected. An edit stamped after now also counts as Active.
TEST(AvatarStack, PresenceTurnsIdleAtNineHundredSecondsExactly)
{
    struct Case {
        std::optional<qint64> editedSecondsAgo;
        Presence expected;
    };
    const Case cases[] = {
        {std::nullopt, Presence::connected}, // never edited
        {10, Presence::active},
        {899, Presence::active},
        {900, Presence::connected},
        {901, Presence::connected},
        {-30, Presence::active}, // a peer's clock ahead of ours
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.editedSecondsAgo.value_or(-1));
        EXPECT_EQ(peerPresence(peer(1, QStringLiteral("AB"), c.editedSecondsAgo), now), c.expected);
        // The stack layout applies the same presence rule as peerPresence to each avatar.
        EXPECT_EQ(avatarStackLayout({peer(1, QStringLiteral("AB"), c.editedSecondsAgo)}, 1, now).avatars[0].presence,
                  c.expected);
    }
    PresencePeer almost = peer(1, QStringLiteral("AB"));
    // 899.999 seconds must still be Active, so the age is not rounded up to 900 before the
    // comparison.
    almost.lastEditAt = now.addMSecs(-899'999);
    EXPECT_EQ(peerPresence(almost, now), Presence::active);
}

// Initials are cut to two user-perceived characters, not two UTF-16 units: a letter with a
// combining accent counts as one, so does a character stored as two units, and empty stays empty.
TEST(AvatarStack, InitialsFromPeersAreCutToTwoUserPerceivedCharacters)
{
    const QString eAcute = QStringLiteral("e\u0301");
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    struct Case {
        QString given;
        QString shown;
    };
    const Case cases[] = {
        {QStringLiteral("AB"), QStringLiteral("AB")},
        {QStringLiteral("A"), QStringLiteral("A")},
        {QString(), QString()},
        {QStringLiteral("ABCDEFGHIJ"), QStringLiteral("AB")},
        {eAcute + eAcute + eAcute, eAcute + eAcute},
        {smile + smile + smile, smile + smile},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(displayInitials(c.given), c.shown) << c.given.toStdString();
        // The stack layout cuts a peer's initials by the same rule as displayInitials.
        EXPECT_EQ(avatarStackLayout({peer(7, c.given)}, 1, now).avatars[0].initials, c.shown);
    }
}

// Active and Connected share a blue fill and primary initials and differ only in the dot's colour;
// Offline is grey with secondary initials and no dot.
TEST(AvatarStyle, FillInitialsAndDotFollowPresence)
{
    struct Case {
        Presence presence;
        SemanticColor fill;
        SemanticColor initials;
        std::optional<SemanticColor> dot;
        QString label;
    };
    const Case cases[] = {
        {Presence::active, SemanticColor::blue, SemanticColor::primary, SemanticColor::green, "Active"},
        {Presence::connected, SemanticColor::blue, SemanticColor::primary, SemanticColor::blue, "Connected"},
        {Presence::offline, SemanticColor::grey, SemanticColor::secondary, std::nullopt, "Offline"},
    };
    for (const Case &c : cases) {
        const AvatarStyle style = avatarStyle(c.presence);
        EXPECT_EQ(style.fill, c.fill);
        EXPECT_EQ(style.initials, c.initials);
        EXPECT_EQ(style.dot, c.dot);
        EXPECT_EQ(presenceLabel(c.presence), c.label);
    }
}

// An error's caption is its message after an "Error: " prefix, kept even when the message is
// empty.
TEST(ConnectionBadge, ColourAndCaptionPerStatus)
{
    struct Case {
        ConnectionStatus status;
        SemanticColor color;
        QString caption;
    };
    const Case cases[] = {
        {ConnectionStatus::connected(), SemanticColor::green, "Connected"},
        {ConnectionStatus::connecting(), SemanticColor::yellow, "Connecting..."},
        {ConnectionStatus::disconnected(), SemanticColor::secondary, "Disconnected"},
        {ConnectionStatus::error("Room not found"), SemanticColor::red, "Error: Room not found"},
        {ConnectionStatus::error(""), SemanticColor::red, "Error: "},
    };
    for (const Case &c : cases) {
        const BadgeStyle style = connectionBadgeStyle(c.status);
        EXPECT_EQ(style.color, c.color) << c.caption.toStdString();
        EXPECT_EQ(style.caption, c.caption);
    }
}

// A folder that is gone is what the badge and the health say, whatever the room's state.
TEST(FolderMissing, TheBadgeAndTheHealthSayItWhateverTheRoom)
{
    // A missing folder overrides all four room states with an orange "Folder Missing"; with the
    // folder present, the project badge equals the connection badge exactly.
    for (const ConnectionStatus &status : {ConnectionStatus::connected(), ConnectionStatus::connecting(),
                                           ConnectionStatus::disconnected(), ConnectionStatus::error("refused")}) {
        const BadgeStyle missing = projectBadgeStyle(status, true);
        EXPECT_EQ(missing.caption, QStringLiteral("Folder Missing"));
        EXPECT_EQ(missing.color, SemanticColor::orange);
        const BadgeStyle present = projectBadgeStyle(status, false);
        EXPECT_EQ(present.caption, connectionBadgeStyle(status).caption);
        EXPECT_EQ(present.color, connectionBadgeStyle(status).color);
    }
    // The health table names a missing folder with the same label and colour as the badge.
    const HealthStyle health = Theme::healthStyle(SyncHealth::folderMissing);
    EXPECT_EQ(health.label, QStringLiteral("Folder Missing"));
    EXPECT_EQ(health.color, SemanticColor::orange);
}

// The notice of files the room does not get: one sentence per reason, the count in words that agree with it, the
// first names and how many more.
TEST(NotSyncedNotice, SaysHowManyFilesAreLeftOutWhyAndWhich)
{
    using Reason = NotSyncedFile::Reason;
    // One maker per reason: 200,000,000 bytes marked too large, and 10-byte files marked
    // unreadable or with an unsupported name.
    const auto large = [](const char *path) {
        return NotSyncedFile{QString::fromUtf8(path), 200'000'000, Reason::tooLarge};
    };
    const auto locked = [](const char *path) { return NotSyncedFile{QString::fromUtf8(path), 10, Reason::unreadable}; };
    const auto named = [](const char *path) {
        return NotSyncedFile{QString::fromUtf8(path), 10, Reason::unsupportedName};
    };
    // Sentences come in a fixed order, too large then unreadable then names, whatever the input
    // order. Up to three names are listed and the rest counted ("and 2 more"), and a path ending
    // in a slash counts as a folder.
    const struct Case {
        const char *name;
        NotSyncedFiles files;
        QString text;
    } cases[] = {
        {"nothing left out", {}, QString()},
        {"one file too large", {large("big.bin")}, "1 file is larger than 24 MB and is not synced: big.bin"},
        {"three too large",
         {large("a.bin"), large("b.bin"), large("docs/c.bin")},
         "3 files are larger than 24 MB and are not synced: a.bin, b.bin, docs/c.bin"},
        {"five too large",
         {large("a"), large("b"), large("c"), large("d"), large("e")},
         "5 files are larger than 24 MB and are not synced: a, b, c and 2 more"},
        {"one unreadable", {locked("secret.txt")}, "1 file cannot be read and is not synced: secret.txt"},
        {"two unreadable",
         {locked("a.txt"), locked("b.txt")},
         "2 files cannot be read and are not synced: a.txt, b.txt"},
        {"both, too large first whatever the order",
         {locked("a.txt"), large("z.bin")},
         "1 file is larger than 24 MB and is not synced: z.bin\n1 file cannot be read and is not synced: a.txt"},
        {"one name that cannot be synced", {named("a\\b")}, "1 file has a name that cannot be synced: a\\b"},
        {"a folder of such a name counts as one folder",
         {named("caf\xEF\xBF\xBD/")},
         "1 folder has a name that cannot be synced: caf\uFFFD/"},
        {"files and folders",
         {named("a\\b"), named("c\\d/"), named("e\\f/"), named("g\\h")},
         "2 files and 2 folders have names that cannot be synced: a\\b, c\\d/, e\\f/ and 1 more"},
        {"every reason, in the same order whatever the order",
         {named("n\\m"), locked("a.txt"), large("z.bin")},
         "1 file is larger than 24 MB and is not synced: z.bin\n1 file cannot be read and is not synced: a.txt\n"
         "1 file has a name that cannot be synced: n\\m"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NotSyncedNotice::text(c.files), c.text);
    }
    // One name at most: the rest are counted.
    EXPECT_EQ(NotSyncedNotice::text({large("a"), large("b")}, 1),
              QStringLiteral("2 files are larger than 24 MB and are not synced: a and 1 more"));
    // The tooltip names every file in full, with its size or why it is left out.
    NotSyncedFiles many;
    // Five large files, one unreadable file and two unsupported names give the 8 tooltip lines,
    // one per file.
    for (int i = 0; i < 5; ++i)
        many << NotSyncedFile{QStringLiteral("folder/file-%1.bin").arg(i), 30'000'000, Reason::tooLarge};
    many << locked("locked.txt") << named("a\\b") << named("c\\d/");
    const QStringList lines = NotSyncedNotice::list(many).split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 8);
    // 30,000,000 bytes show as "30.0 MB", so sizes here are in units of one million bytes with one
    // decimal.
    EXPECT_EQ(lines.first(), QStringLiteral("folder/file-0.bin (30.0 MB)"));
    EXPECT_EQ(lines[5], QStringLiteral("locked.txt (cannot be read)"));
    EXPECT_EQ(lines[6], QStringLiteral("a\\b (name cannot be synced)"));
    // A folder's entry, marked by the trailing slash, adds that what it holds is not synced
    // either.
    EXPECT_EQ(lines[7], QStringLiteral("c\\d/ (name cannot be synced, nor what it holds)"));
}

TEST(HealthStyle, LabelAndColourPerHealth)
{
    struct Case {
        SyncHealth health;
        QString label;
        SemanticColor color;
        int failed = 0;
    };
    // Only the error health reads the failed count: 3 gives "3 Failed to Sync" and 0 falls back to
    // "Sync Error".
    const Case cases[] = {
        {SyncHealth::upToDate, "Up to Date", SemanticColor::green},
        {SyncHealth::syncing, "Syncing...", SemanticColor::blue},
        {SyncHealth::disconnected, "Disconnected", SemanticColor::secondary},
        {SyncHealth::connecting, "Connecting...", SemanticColor::yellow},
        {SyncHealth::waiting, "Waiting...", SemanticColor::yellow},
        {SyncHealth::error, "3 Failed to Sync", SemanticColor::red, 3},
        {SyncHealth::error, "Sync Error", SemanticColor::red, 0},
    };
    for (const Case &c : cases) {
        const HealthStyle style = Theme::healthStyle(c.health, c.failed);
        EXPECT_EQ(style.label, c.label);
        EXPECT_EQ(style.color, c.color);
        // Three full stops, never the ellipsis character.
        EXPECT_FALSE(style.label.contains(QChar(0x2026)));
    }
}

TEST(Theme, LabelLevelsAreThePrimaryColourMadeTransparent)
{
    // For a light and a dark palette, each lower label level keeps the primary colour's RGB and
    // has strictly less alpha than the level above it.
    for (const bool dark : {false, true}) {
        QPalette palette;
        palette.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(236, 236, 236));
        palette.setColor(QPalette::WindowText, dark ? QColor(Qt::white) : QColor(Qt::black));
        const QColor primary = Theme::color(SemanticColor::primary, palette);
        qreal previous = primary.alphaF();
        for (const SemanticColor level :
             {SemanticColor::secondary, SemanticColor::tertiary, SemanticColor::quaternary}) {
            const QColor color = Theme::color(level, palette);
            EXPECT_EQ(color.rgb(), primary.rgb());
            EXPECT_LT(color.alphaF(), previous);
            previous = color.alphaF();
        }
        // isDark follows the window colour set here: 30 grey counts as dark and 236 as light.
        EXPECT_EQ(Theme::isDark(palette), dark);
    }
}
