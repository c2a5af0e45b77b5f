/*
 * Checks the store's model types one by one: Project defaults, room IDs, role checks and change
 * signals; Collaborator initials, its two-sided link to a Project and its matching of presence
 * peers; peer idleness and the order of Presence values; SidebarItem identity; and the
 * SidebarSelectionKey registry that gives commands the focused window's selection. Each test
 * builds its own objects. The only state shared between tests is the global focused-window
 * provider and the published selections, and the selection test installs an empty provider before
 * it ends.
 */
#include "Collaborator.h"
#include "Presence.h"
#include "Project.h"
#include "SidebarItem.h"
#include "SidebarSelection.h"
#include "StoreTestSupport.h"

#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>

using namespace velkari;

TEST(Project, NewProjectDefaultsAndGeneratedRoomIDs)
{
    // No room ID is passed, so the constructor has to generate one. The defaults checked below
    // must hold whatever name and folder are given.
    Project project(QStringLiteral("Thesis"), QStringLiteral("/tmp/Thesis"), QByteArray("bm"),
                    QStringLiteral("ws://127.0.0.1:8787"));
    EXPECT_FALSE(project.id().isNull());
    EXPECT_TRUE(project.autoSyncEnabled());
    EXPECT_FALSE(project.isPinned());
    EXPECT_EQ(project.fileCount(), 0);
    EXPECT_EQ(project.totalSizeBytes(), 0);
    EXPECT_FALSE(project.userId().has_value());
    EXPECT_FALSE(project.role().has_value());
    EXPECT_FALSE(project.lastSyncedAt().has_value());
    EXPECT_FALSE(project.lastLocalEditAt().has_value());
    EXPECT_TRUE(project.collaborators().isEmpty());
    // Both stamps are taken at construction, so equal values pass. Only an updatedAt earlier than
    // createdAt fails.
    EXPECT_LE(project.createdAt(), project.updatedAt());

    // A generated ID is "project-" followed by exactly eight lowercase hex digits, for example
    // "project-1a2b3c4d".
    const QRegularExpression roomPattern(QStringLiteral("^project-[0-9a-f]{8}$"));
    EXPECT_TRUE(roomPattern.match(project.roomID()).hasMatch()) << project.roomID().toStdString();
    // Never derived from the record's id.
    EXPECT_NE(project.roomID().mid(8), project.id().toString(QUuid::WithoutBraces).left(8).toLower());

    QSet<QString> rooms;
    // Eight hex digits allow about four billion values, so 200 draws should rarely collide. The
    // bound still tolerates up to four duplicates rather than demanding 200 distinct IDs.
    for (int i = 0; i < 200; ++i)
        rooms.insert(Project::generateRoomID());
    EXPECT_GT(rooms.size(), 195);

    // A room ID passed as the fifth argument is kept verbatim, spaces and capitals included, and
    // is not checked against the generated pattern.
    Project given(QStringLiteral("x"), QStringLiteral("/x"), std::nullopt, QString(), QStringLiteral("My Room"));
    EXPECT_EQ(given.roomID(), QStringLiteral("My Room"));
}

TEST(Project, IsOwnerAndFormattedSize)
{
    Project project(QStringLiteral("p"), QStringLiteral("/p"), std::nullopt, QString());
    // Each row pairs a role with the expected isOwner answer. An absent role counts as owner. The
    // match is case-sensitive, so "Owner" is not owner, and an empty string is a present role that
    // is not owner either.
    const struct {
        std::optional<QString> role;
        bool isOwner;
    } roles[] = {{std::nullopt, true},
                 {QStringLiteral("owner"), true},
                 {QStringLiteral("member"), false},
                 {QStringLiteral("Owner"), false},
                 {QString(), false}};
    for (const auto &c : roles) {
        project.setRole(c.role);
        EXPECT_EQ(project.isOwner(), c.isOwner) << c.role.value_or(QStringLiteral("<absent>")).toStdString();
    }

    // formattedSize must agree with the shared formattedByteCount helper, and 1,500,000 bytes has
    // to come out in megabytes whatever the exact rounding.
    project.setTotalSizeBytes(1500000);
    EXPECT_EQ(project.formattedSize(), formattedByteCount(1500000));
    EXPECT_TRUE(project.formattedSize().contains(QStringLiteral("MB"))) << project.formattedSize().toStdString();
}

TEST(Project, SignalsOnlyWhenAValueChanges)
{
    Project project(QStringLiteral("p"), QStringLiteral("/p"), std::nullopt, QString());
    QSignalSpy names(&project, &Project::nameChanged);
    QSignalSpy users(&project, &Project::userIdChanged);
    QSignalSpy synced(&project, &Project::lastSyncedAtChanged);

    // "p" equals the name given to the constructor, so only the first "q" changes anything: three
    // calls produce one signal.
    project.setName(QStringLiteral("p"));
    project.setName(QStringLiteral("q"));
    project.setName(QStringLiteral("q"));
    EXPECT_EQ(names.count(), 1);

    // Absent and empty are different values.
    project.setUserId(QString());
    // The first empty string replaced an absent value and signalled. This one repeats it and stays
    // quiet, and the reset to absent signals again, giving two.
    project.setUserId(QString());
    project.setUserId(std::nullopt);
    EXPECT_EQ(users.count(), 2);

    const QDateTime when = QDateTime::currentDateTimeUtc();
    // Setting the identical QDateTime twice counts as one change.
    project.setLastSyncedAt(when);
    project.setLastSyncedAt(when);
    EXPECT_EQ(synced.count(), 1);
}

TEST(Collaborator, NewRecordAndInitials)
{
    // The second constructor argument is what email() returns. A new record is not connected, has
    // never been seen, has no avatar and belongs to no project.
    Collaborator collaborator(QStringLiteral("ada lovelace"), QStringLiteral("user_1"));
    EXPECT_FALSE(collaborator.isConnected());
    EXPECT_FALSE(collaborator.lastSeenAt().has_value());
    EXPECT_EQ(collaborator.project(), nullptr);
    EXPECT_FALSE(collaborator.avatarURL().has_value());
    EXPECT_EQ(collaborator.email(), QStringLiteral("user_1"));

    // The rows pin down edge cases rather than the common form: repeated and leading spaces, a
    // single word (which yields its first two characters) or a single letter, the empty string, a
    // tab that does not split words, and characters made of several code points that must be kept
    // whole.
    const struct {
        const char *name;
        const char *initials;
    } cases[] = {
        {"ada lovelace", "AL"},
        {"ada  king lovelace", "AK"},
        {"ada", "AD"},
        {"a", "A"},
        {"", ""},
        {" ada", " A"},
        {"   ", "  "},
        {"ada\tlovelace", "AD"}, // only U+0020 separates words
        // User-perceived characters: a decomposed accent and an emoji family stay whole.
        {"e\xcc\x81mile zola", "E\xcc\x81Z"},
        {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 family",
         "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7"
         "F"},
        {"\xc3\xa9"
         "l\xc3\xa8ve",
         "\xc3\x89"
         "L"},
    };
    // Both sides go through fromUtf8, so the byte escapes are compared as decoded text, and a
    // failure prints the raw name.
    for (const auto &c : cases)
        EXPECT_EQ(initialsOf(QString::fromUtf8(c.name)), QString::fromUtf8(c.initials)) << c.name;
}

TEST(Collaborator, RelationshipStaysConsistentOnBothSides)
{
    Project first(QStringLiteral("first"), QStringLiteral("/a"), std::nullopt, QString());
    Project second(QStringLiteral("second"), QStringLiteral("/b"), std::nullopt, QString());
    // Created with new and not deleted here. Appending hands a collaborator to the project as its
    // QObject parent, as checked for ada below.
    auto *ada = new Collaborator(QStringLiteral("Ada"), std::nullopt);
    auto *bob = new Collaborator(QStringLiteral("Bob"), std::nullopt);
    QSignalSpy firstList(&first, &Project::collaboratorsChanged);

    first.appendCollaborator(ada);
    first.appendCollaborator(bob);
    // Appending ada a second time must be ignored: the list keeps a single entry and
    // collaboratorsChanged fires twice, not three times.
    first.appendCollaborator(ada);
    EXPECT_EQ(first.collaborators(), (QList<Collaborator *>{ada, bob}));
    EXPECT_EQ(ada->project(), &first);
    EXPECT_EQ(ada->parent(), &first); // owned by the project until it is stored
    EXPECT_EQ(firstList.count(), 2);

    // Setting the project from the collaborator's side must update both lists: ada leaves first
    // and joins second, while bob stays where he is.
    ada->setProject(&second);
    EXPECT_EQ(first.collaborators(), QList<Collaborator *>{bob});
    EXPECT_EQ(second.collaborators(), QList<Collaborator *>{ada});

    // Replacing the list with an empty one also clears each removed collaborator's back pointer.
    second.setCollaborators({});
    EXPECT_EQ(ada->project(), nullptr);
    EXPECT_TRUE(second.collaborators().isEmpty());

    // setCollaborators links every listed collaborator back to this project and keeps the given
    // order.
    first.setCollaborators({ada, bob});
    EXPECT_EQ(first.collaborators(), (QList<Collaborator *>{ada, bob}));
    EXPECT_EQ(ada->project(), &first);
}

TEST(Presence, IdleAfterFifteenMinutesWithoutEdits)
{
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(1800000000000, Qt::UTC);
    // The fifth field is the optional last edit time and is left absent here. A peer that has
    // never edited counts as idle, both at a given instant and now.
    PresencePeer peer{7, QStringLiteral("user_7"), QStringLiteral("Ada"), QStringLiteral("AD"), std::nullopt, now};
    EXPECT_TRUE(peer.isIdleAt(now));
    EXPECT_TRUE(peer.isIdle());

    const struct {
        qint64 secondsAgo;
        bool idle;
    } cases[] = {{900, true}, {899, false}, {3600, true}, {0, false}, {-60, false}};
    for (const auto &c : cases) {
        peer.lastEditAt = now.addSecs(-c.secondsAgo);
        EXPECT_EQ(peer.isIdleAt(now), c.idle) << c.secondsAgo;
    }
    // isIdle reads the current clock, so an edit ten seconds old must keep the peer active.
    peer.lastEditAt = QDateTime::currentDateTimeUtc().addSecs(-10);
    EXPECT_FALSE(peer.isIdle());
}

TEST(Presence, PeerEqualityAndOrdering)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    PresencePeer a{1, std::nullopt, QStringLiteral("Ada"), QStringLiteral("AD"), std::nullopt, now};
    PresencePeer b = a;
    EXPECT_EQ(a, b);
    // Changing only the update time breaks equality, yet id() stays the same, so id() does not
    // depend on that field.
    b.lastUpdatedAt = now.addMSecs(1);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.id(), b.id());
    b = a;
    // b starts again as a copy of a, so the only difference is an edit time set where a has none.
    b.lastEditAt = now;
    EXPECT_NE(a, b);

    // Presence values order as active, connected, offline. Sorting therefore puts the most present
    // peers first and keeps duplicates next to each other.
    std::vector<Presence> presences{Presence::offline, Presence::active, Presence::connected, Presence::active};
    std::sort(presences.begin(), presences.end());
    EXPECT_EQ(presences,
              (std::vector<Presence>{Presence::active, Presence::active, Presence::connected, Presence::offline}));
    EXPECT_LT(Presence::active, Presence::connected);
    EXPECT_GE(Presence::offline, Presence::connected);
}

TEST(SidebarItem, IdsEqualityAndHashing)
{
    // The expected id is the UUID in upper case, without braces, after the "project-" prefix. The
    // settings item's id is the fixed word "settings".
    const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    const SidebarItem project = SidebarItem::project(id);
    EXPECT_EQ(project.id(), QStringLiteral("project-0F8FAD5B-D9CB-469F-A165-70867728950E"));
    EXPECT_EQ(SidebarItem::settings().id(), QStringLiteral("settings"));

    EXPECT_EQ(project, SidebarItem::project(id));
    EXPECT_EQ(qHash(project), qHash(SidebarItem::project(id)));
    EXPECT_NE(project, SidebarItem::project(QUuid::createUuid()));
    EXPECT_NE(project, SidebarItem::settings());
    EXPECT_EQ(SidebarItem::settings(), SidebarItem::settings());

    // Equal items hash alike, so the two items built from the same UUID collapse into one set
    // entry: three insertions give two elements.
    QSet<SidebarItem> set{project, SidebarItem::project(id), SidebarItem::settings()};
    EXPECT_EQ(set.size(), 2);
}

// Commands reach the selection of the focused window only, and only while that window publishes it.
TEST(SidebarSelection, FollowsTheFocusedWindowThatPublishesIt)
{
    namespace Key = SidebarSelectionKey;
    // Runs before any provider is installed, so it depends on no earlier test having left one
    // behind.
    EXPECT_FALSE(Key::sidebarSelection().has_value()) << "no window has focus";

    // Held in a unique_ptr so the window can be destroyed partway through.
    auto main = std::make_unique<QObject>();
    QObject other;
    std::optional<SidebarItem> selection = SidebarItem::project(QUuid::createUuid());
    // Publishes a getter and setter pair bound to the local selection, keyed by the window object.
    Key::publish(main.get(),
                 {[&] { return selection; }, [&](const std::optional<SidebarItem> &item) { selection = item; }});
    QObject *focused = &other;
    // The provider captures focused by reference, so reassigning focused switches windows without
    // installing the provider again.
    Key::setFocusedWindowProvider([&] { return focused; });
    EXPECT_FALSE(Key::sidebarSelection().has_value()) << "the focused window publishes nothing";

    focused = main.get();
    const auto binding = Key::sidebarSelection();
    ASSERT_TRUE(binding.has_value());
    // The binding reads and writes through the published pair, so set() changes the local variable
    // directly.
    EXPECT_EQ(binding->get(), selection);
    binding->set(SidebarItem::settings());
    EXPECT_EQ(selection, SidebarItem::settings());
    binding->set(std::nullopt);
    EXPECT_FALSE(selection.has_value());

    // A window that is gone publishes nothing, even when a new object gets its address.
    main.reset();
    EXPECT_FALSE(Key::sidebarSelection().has_value());
    // An empty provider restores the no-focus state for later tests.
    Key::setFocusedWindowProvider({});
}

TEST(Collaborator, MatchesAPeerByUserIdElseByName)
{
    // Builds a peer with only userID and displayName set and leaves the other fields at their
    // defaults.
    auto peer = [](std::optional<QString> userID, const QString &name) {
        PresencePeer p;
        p.userID = std::move(userID);
        p.displayName = name;
        return p;
    };
    const QString decomposed = QStringLiteral("Jose") + QChar(0x0301); // "José" with a combining accent
    // The record's email is compared with the peer's userID: a shared ID matches even when the
    // names differ, and a shared name still matches when the IDs differ. Names in different
    // Unicode compositions count as equal. A record without an email does not match a peer that
    // has an ID and a name differing only in case.
    const struct {
        const char *name;
        std::optional<QString> email;
        QString displayName;
        PresencePeer peer;
        bool matches;
    } cases[] = {
        {"same user id, other name", QStringLiteral("user_1"), QStringLiteral("Ada"),
         peer(QStringLiteral("user_1"), QStringLiteral("Augusta")), true},
        {"other user id, same name", QStringLiteral("user_1"), QStringLiteral("Ada"),
         peer(QStringLiteral("user_2"), QStringLiteral("Ada")), true},
        {"no user id, same name", std::nullopt, QStringLiteral("Ada"), peer(std::nullopt, QStringLiteral("Ada")), true},
        {"same name in another composition", std::nullopt, QString(QStringLiteral("Jos") + QChar(0x00e9)),
         peer(std::nullopt, decomposed), true},
        {"nothing in common", QStringLiteral("user_1"), QStringLiteral("Ada"),
         peer(QStringLiteral("user_2"), QStringLiteral("Bob")), false},
        {"record without e-mail, peer with id", std::nullopt, QStringLiteral("Ada"),
         peer(QStringLiteral("user_1"), QStringLiteral("ada")), false},
    };
    for (const auto &c : cases) {
        Collaborator record(c.displayName, c.email);
        EXPECT_EQ(record.matches(c.peer), c.matches) << c.name;
    }
}
