#include <SavedClientID.h>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace velkari;
using ClientIDDecision::Reason;

namespace {

ClientIDDecision::Inputs takenUpInputs()
{
    ClientIDDecision::Inputs inputs;
    const SavedPlace place{"machine-a", "boot-a", 1, 2, 1700000000, 5};
    inputs.file.saved = SavedClientID{42, 10, false, false, place};
    inputs.file.here = place;
    inputs.roomNextClock = 10;
    return inputs;
}

} // namespace

// The id is taken up only where nobody else can be writing with it and the room holds exactly what this computer
// wrote with it; every other case gets a fresh id, and says why.
TEST(ClientIDDecision, TakesUpTheSavedIdOnlyWhenItsPlaceSessionAndRoomAllAgree)
{
    struct Case {
        const char *name;
        std::function<void(ClientIDDecision::Inputs &)> change;
        ClientIDDecision::Decision expected;
    };
    const std::vector<Case> cases = {
        {"all agree", [](auto &) {}, {true, Reason::takenUp}},
        {"never wrote, in a room without it",
         [](auto &in) { in.file.saved->nextClock = in.roomNextClock = 0; },
         {true, Reason::takenUp}},
        {"nothing saved", [](auto &in) { in.file.saved.reset(); }, {false, Reason::nothingSaved}},
        {"damaged file",
         [](auto &in) {
             in.file.saved.reset();
             in.file.unreadable = true;
         },
         {false, Reason::unreadable}},
        {"another machine", [](auto &in) { in.file.here.machine = "machine-b"; }, {false, Reason::otherMachine}},
        // The disk cloned whole and started on another computer, or this one started again.
        {"another boot", [](auto &in) { in.file.here.boot = "boot-b"; }, {false, Reason::otherBoot}},
        {"saved before boots were kept",
         [](auto &in) { in.file.saved->place.boot.clear(); },
         {false, Reason::otherBoot}},
        {"another file", [](auto &in) { in.file.here.inode = 3; }, {false, Reason::otherPlace}},
        {"another disk", [](auto &in) { in.file.here.device = 9; }, {false, Reason::otherPlace}},
        {"a new file on a freed inode",
         [](auto &in) { in.file.here.birthNanoseconds = 6; },
         {false, Reason::otherPlace}},
        {"still in use", [](auto &in) { in.file.saved->inUse = true; }, {false, Reason::notStoppedCleanly}},
        {"refused by the server", [](auto &in) { in.file.saved->refused = true; }, {false, Reason::refused}},
        {"document wrote", [](auto &in) { in.documentWrote = true; }, {false, Reason::documentWrote}},
        {"room waits", [](auto &in) { in.roomWaits = true; }, {false, Reason::roomWaits}},
        {"room ahead", [](auto &in) { in.roomNextClock = 11; }, {false, Reason::roomAhead}},
        {"room behind", [](auto &in) { in.roomNextClock = 9; }, {false, Reason::roomBehind}},
        {"room lost all of it", [](auto &in) { in.roomNextClock = 0; }, {false, Reason::roomBehind}},
    };
    for (const Case &c : cases) {
        ClientIDDecision::Inputs inputs = takenUpInputs();
        c.change(inputs);
        const ClientIDDecision::Decision decision = ClientIDDecision::decide(inputs);
        EXPECT_EQ(decision, c.expected) << c.name;
        EXPECT_FALSE(ClientIDDecision::describe(decision, inputs).isEmpty()) << c.name;
    }
}

// The file names where it was written: read back in place (or with its folder moved) it is there; a copy, a file
// put back, or another machine's reading is elsewhere. A damaged file reads as unreadable, a failed write keeps the
// earlier file.
TEST(SavedClientIDFile, RecordsWhereItWasWrittenAndTellsACopyFromTheOriginal)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const std::filesystem::path base = root.path().toStdString();
    const std::filesystem::path path = base / "data" / "journals" / "p.clientid.json";
    const SavedClientIDFile file(path, "machine-a");
    EXPECT_FALSE(file.read().saved);
    EXPECT_FALSE(file.read().unreadable);

    QString error;
    ASSERT_TRUE(file.write(4242, 17, true, &error)) << error.toStdString();
    SavedClientIDFile::Read read = file.read();
    ASSERT_TRUE(read.saved);
    EXPECT_EQ(read.saved->clientID, 4242u);
    EXPECT_EQ(read.saved->nextClock, 17u);
    EXPECT_TRUE(read.saved->inUse);
    EXPECT_EQ(read.saved->place, read.here);
    ASSERT_TRUE(file.write(4242, 18, false, &error));
    EXPECT_EQ(file.read().saved->nextClock, 18u);
    EXPECT_EQ(file.read().saved->place, file.read().here);

    const auto whereItIs = [](const SavedClientIDFile::Read &r) {
        ClientIDDecision::Inputs inputs;
        inputs.file = r;
        inputs.roomNextClock = r.saved ? r.saved->nextClock : 0;
        return ClientIDDecision::decide(inputs).reason;
    };
    // The data folder moved as a whole is still the one copy.
    std::filesystem::rename(base / "data", base / "moved");
    const std::filesystem::path moved = base / "moved" / "journals" / "p.clientid.json";
    EXPECT_EQ(whereItIs(SavedClientIDFile(moved, "machine-a").read()), Reason::takenUp);
    EXPECT_EQ(whereItIs(SavedClientIDFile(moved, "machine-a", SavedClientIDFile::bootIdentity()).read()),
              Reason::takenUp);
    EXPECT_EQ(whereItIs(SavedClientIDFile(moved, "machine-b").read()), Reason::otherMachine);
    // A clone of the whole disk has the same machine id and the same file, device, inode and birth time.
    EXPECT_EQ(whereItIs(SavedClientIDFile(moved, "machine-a", "a clone's boot").read()), Reason::otherBoot);
    std::filesystem::create_directories(base / "copy");
    std::filesystem::copy_file(moved, base / "copy" / "p.clientid.json");
    EXPECT_EQ(whereItIs(SavedClientIDFile(base / "copy" / "p.clientid.json", "machine-a").read()), Reason::otherPlace);
    const std::filesystem::path putBack = base / "copy" / "put-back.json";
    std::filesystem::copy_file(moved, putBack);
    std::filesystem::rename(putBack, moved);
    EXPECT_EQ(whereItIs(SavedClientIDFile(moved, "machine-a").read()), Reason::otherPlace);

    for (const char *damaged : {"", "{", "[]", R"({"version":1,"clientID":-1})", R"({"version":2})"}) {
        std::ofstream(moved, std::ios::trunc) << damaged;
        EXPECT_TRUE(SavedClientIDFile(moved, "machine-a").read().unreadable) << damaged;
        EXPECT_FALSE(SavedClientIDFile(moved, "machine-a").read().saved) << damaged;
    }

    const SavedClientIDFile written(moved, "machine-a");
    // A refused id is offered to nobody, whatever else says it could be.
    ASSERT_TRUE(written.write(7, 3, false, &error));
    ASSERT_TRUE(written.markRefused(7, &error));
    ASSERT_TRUE(written.read().saved);
    EXPECT_TRUE(written.read().saved->refused);
    EXPECT_EQ(whereItIs(written.read()), Reason::refused);
    ASSERT_TRUE(written.write(7, 3, false, &error));
    EXPECT_EQ(whereItIs(written.read()), Reason::takenUp);
    std::filesystem::create_directory(moved.string() + ".tmp");
    std::ofstream(moved.string() + ".tmp/blocker") << "x";
    EXPECT_FALSE(written.write(8, 4, false, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(written.read().saved->clientID, 7u);
}
