#include "SyncDecision.h"

#include <gtest/gtest.h>

using namespace velkari;
using namespace velkari::SyncDecision;

namespace {

using LocalKind = Local::Kind;
using RoomKind = Room::Kind;

// Versions by name: "A" is the one both sides agreed on, "L" one only the folder has, "R" one only the room has.
FileMetadata::Time at(int seconds)
{
    return FileMetadata::Time(std::chrono::seconds(seconds));
}

struct Row {
    const char *agreed; // nullptr: never agreed
    LocalKind local;
    const char *localHash;
    RoomKind room;
    const char *roomHash;
    bool knewAgreed;
    Action action;
    bool conflict = false;
};

Inputs inputsOf(const Row &row)
{
    Inputs in;
    if (row.agreed)
        in.agreed = row.agreed;
    in.local = {row.local, row.localHash ? row.localHash : "", at(10)};
    in.room = {row.room, row.roomHash ? row.roomHash : "", at(10), row.knewAgreed};
    return in;
}

} // namespace

// Every combination of the local file, the room's entry and the journal, as a change arriving from the room meets
// it (both changed: the room wins and the local version is kept).
TEST(SyncDecision, EveryStateHasOneAction)
{
    constexpr auto absent = LocalKind::absent, present = LocalKind::present, unreadable = LocalKind::unreadable;
    constexpr auto none = RoomKind::absent, removed = RoomKind::removed, inRoom = RoomKind::present;
    const Row rows[] = {
        // agreed, local, room, knew the agreed entry -> action
        {"A", absent, nullptr, none, nullptr, true, Action::nothing},
        {"A", absent, nullptr, removed, nullptr, true, Action::nothing},
        {"A", absent, nullptr, inRoom, "A", true, Action::deleteInRoom},
        {"A", absent, nullptr, inRoom, "R", true, Action::download},
        {"A", absent, nullptr, inRoom, "R", false, Action::download},
        {"A", present, "A", none, nullptr, true, Action::upload}, // sent once, never arrived
        {"A", present, "A", removed, nullptr, true, Action::deleteLocally},
        {"A", present, "A", inRoom, "A", true, Action::nothing},
        {"A", present, "A", inRoom, "R", true, Action::download},
        {"A", present, "A", inRoom, "R", false, Action::trashThenDownload, true},
        {"A", present, "L", none, nullptr, true, Action::upload},
        {"A", present, "L", removed, nullptr, true, Action::upload},
        {"A", present, "L", inRoom, "A", true, Action::upload},
        {"A", present, "L", inRoom, "A", false, Action::upload},
        {"A", present, "L", inRoom, "R", true, Action::trashThenDownload, true},
        {"A", present, "L", inRoom, "R", false, Action::trashThenDownload, true},
        {"A", present, "R", inRoom, "R", true, Action::nothing},
        {"A", present, "R", inRoom, "R", false, Action::nothing},
        {"A", unreadable, nullptr, none, nullptr, true, Action::nothing},
        {"A", unreadable, nullptr, removed, nullptr, true, Action::nothing},
        {"A", unreadable, nullptr, inRoom, "R", true, Action::nothing},
        {nullptr, absent, nullptr, none, nullptr, true, Action::nothing},
        {nullptr, absent, nullptr, removed, nullptr, true, Action::nothing},
        {nullptr, absent, nullptr, inRoom, "R", true, Action::download},
        {nullptr, present, "L", none, nullptr, true, Action::upload},
        {nullptr, present, "L", removed, nullptr, true, Action::upload},
        {nullptr, present, "L", inRoom, "R", true, Action::trashThenDownload, true},
        {nullptr, present, "R", inRoom, "R", true, Action::nothing},
        {nullptr, unreadable, nullptr, inRoom, "R", true, Action::nothing},
    };
    for (const Row &row : rows) {
        const Decision decision = decide(inputsOf(row));
        SCOPED_TRACE(testing::Message() << "agreed " << (row.agreed ? row.agreed : "-") << ", local " << int(row.local)
                                        << (row.localHash ? row.localHash : "") << ", room " << int(row.room)
                                        << (row.roomHash ? row.roomHash : "")
                                        << (row.knewAgreed ? " knew" : " concurrent"));
        EXPECT_STREQ(name(decision.action), name(row.action));
        EXPECT_EQ(decision.conflict, row.conflict);
    }
}

// When a folder meets its room and both changed the file, the later modification wins; the loser is kept either
// way, and the same instant leaves both alone.
TEST(SyncDecision, WhenBothChangedTheLaterModificationWinsAtTheFirstMeeting)
{
    struct Case {
        const char *agreed;
        int localSeconds;
        int roomSeconds;
        Decision expected;
    } cases[] = {
        {"A", 20, 10, {Action::keepRoomThenUpload, true}},
        {"A", 10, 20, {Action::trashThenDownload, true}},
        {"A", 10, 10, {Action::nothing, false}},
        {nullptr, 20, 10, {Action::keepRoomThenUpload, true}},
        {nullptr, 10, 20, {Action::trashThenDownload, true}},
    };
    for (const Case &c : cases) {
        Inputs in;
        if (c.agreed)
            in.agreed = c.agreed;
        in.local = {LocalKind::present, "L", at(c.localSeconds)};
        in.room = {RoomKind::present, "R", at(c.roomSeconds), true};
        in.laterModificationWins = true;
        EXPECT_EQ(decide(in), c.expected) << c.localSeconds << " vs " << c.roomSeconds;
        // Only one side changed: times play no part.
        in.local.hash = "A";
        if (c.agreed)
            EXPECT_EQ(decide(in), (Decision{Action::download, false}));
    }
}

// The rule the table serves, checked over every combination: a version only one side has is never replaced or
// deleted without being kept, and the room's version is replaced only by a write that knew it.
TEST(SyncDecision, NoCombinationLosesAVersionOnlyOneSideHas)
{
    const std::optional<std::string> agreedValues[] = {std::nullopt, "A"};
    const std::pair<LocalKind, std::string> locals[] = {{LocalKind::absent, ""},
                                                        {LocalKind::present, "A"},
                                                        {LocalKind::present, "L"},
                                                        {LocalKind::present, "R"},
                                                        {LocalKind::unreadable, ""}};
    const std::pair<RoomKind, std::string> rooms[] = {
        {RoomKind::absent, ""}, {RoomKind::removed, ""}, {RoomKind::present, "A"}, {RoomKind::present, "R"}};
    for (const auto &agreed : agreedValues)
        for (const auto &[localKind, localHash] : locals)
            for (const auto &[roomKind, roomHash] : rooms)
                for (const bool knew : {true, false})
                    for (const bool later : {true, false})
                        for (const int localSeconds : {5, 10, 15}) {
                            Inputs in;
                            in.agreed = agreed;
                            in.local = {localKind, localHash, at(localSeconds)};
                            in.room = {roomKind, roomHash, at(10), knew};
                            in.laterModificationWins = later;
                            const Decision d = decide(in);
                            const bool localPresent = localKind == LocalKind::present;
                            const bool roomPresent = roomKind == RoomKind::present;
                            const bool localOnly =
                                localPresent && localHash != agreed && !(roomPresent && roomHash == localHash);
                            const bool roomOnly =
                                roomPresent && roomHash != agreed && !(localPresent && localHash == roomHash);
                            SCOPED_TRACE(testing::Message()
                                         << agreed.value_or("-") << " " << int(localKind) << localHash << " "
                                         << int(roomKind) << roomHash << " " << knew << later << localSeconds);
                            if (localOnly) {
                                EXPECT_NE(d.action, Action::download);
                                EXPECT_NE(d.action, Action::deleteLocally);
                            }
                            if (roomOnly) {
                                EXPECT_NE(d.action, Action::upload);
                                EXPECT_NE(d.action, Action::deleteInRoom);
                            }
                            // A version the room's writer did not know is never replaced as if it were older.
                            if (localPresent && agreed && localHash == *agreed && roomOnly && !knew)
                                EXPECT_TRUE(d.conflict);
                            if (localKind == LocalKind::unreadable)
                                EXPECT_EQ(d.action, Action::nothing);
                        }
}

// A room that went back (its server put back from an older copy) holds "O", an entry this computer had seen before
// it agreed on "A" (or deleted the file): what this computer has since replaces it, as a write that knew it, with no
// conflict and nothing kept, whichever side a meeting would let win.
TEST(SyncDecision, ARoomThatWentBackGetsTheLaterVersionOrDeletionAgain)
{
    constexpr auto absent = LocalKind::absent, present = LocalKind::present, unreadable = LocalKind::unreadable;
    constexpr auto none = RoomKind::absent, removed = RoomKind::removed, inRoom = RoomKind::present;
    const Row rows[] = {
        // agreed, local, room (its writer never knew "A") -> action
        {"A", present, "A", inRoom, "O", false, Action::upload},
        {"A", present, "L", inRoom, "O", false, Action::upload}, // edited again since
        {"A", absent, nullptr, inRoom, "O", false, Action::deleteInRoom},
        {nullptr, absent, nullptr, inRoom, "O", true, Action::deleteInRoom}, // the deletion both sides agreed on
        {nullptr, present, "L", inRoom, "O", true, Action::upload},          // made again since
        {"A", present, "O", inRoom, "O", false, Action::nothing},
        {"A", present, "A", removed, nullptr, true, Action::upload}, // the room went back to a deletion
        {"A", absent, nullptr, removed, nullptr, true, Action::nothing},
        {"A", present, "A", none, nullptr, true, Action::upload},
        {"A", unreadable, nullptr, inRoom, "O", false, Action::nothing},
    };
    for (const Row &row : rows) {
        for (const bool later : {false, true}) {
            Inputs in = inputsOf(row);
            in.laterModificationWins = later;
            in.local.modified = at(5); // older than the room's entry: a meeting would let the room win
            in.roomWentBack = true;
            SCOPED_TRACE(testing::Message()
                         << "agreed " << (row.agreed ? row.agreed : "-") << ", local " << int(row.local)
                         << (row.localHash ? row.localHash : "") << ", room " << int(row.room)
                         << (row.roomHash ? row.roomHash : "") << ", meeting " << later);
            const Decision decision = decide(in);
            EXPECT_STREQ(name(decision.action), name(row.action));
            EXPECT_FALSE(decision.conflict);
        }
    }
}
