/*
 * Tests EchoDampener against a clock moved by hand: one suppression per record within the
 * time-to-live, hash matching, exact-path keys and pruning.
 */
#include "file_watcher/EchoDampener.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using velkari::EchoDampener;

namespace {

// A dampener whose clock the test moves by hand.
struct ManualClock {
    EchoDampener::Clock::time_point now{};
    void advance(std::chrono::duration<double> by)
    {
        now += std::chrono::duration_cast<EchoDampener::Clock::duration>(by);
    }
    EchoDampener::ClockFunction function()
    {
        // Captures this, so the ManualClock must outlive the dampener that calls it; each case
        // builds both inside the loop body.
        return [this] { return now; };
    }
};

const std::string path = "/p/a.txt";

} // namespace

TEST(EchoDampener, SuppressesOneEventWithinTheTimeToLive)
{
    struct Case {
        const char *name;
        std::vector<double> recordsAt; // seconds
        double eventAt;
        bool suppressed;
    };
    // In the last case the records are at 0 and 4 and the event at 8. That is 4 s after the newer
    // record, within 5 s, so it is suppressed; measured from the first record it would be 8 s and
    // too late.
    const Case cases[] = {
        {"one second later", {0}, 1, true},
        {"after the time-to-live", {0}, 6, false},
        {"exactly at the time-to-live", {0}, 5, true},
        {"a second record restarts the time-to-live", {0, 4}, 8, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        EchoDampener dampener(5.0, clock.function());
        // Tracks the clock's current time in seconds, so advancing by the difference lands on each
        // absolute time.
        double at = 0;
        for (double recordAt : c.recordsAt) {
            clock.advance(std::chrono::duration<double>(recordAt - at));
            at = recordAt;
            dampener.record(path, "h");
        }
        clock.advance(std::chrono::duration<double>(c.eventAt - at));
        // With no hash given, any live record matches.
        EXPECT_EQ(dampener.shouldSuppress(path), c.suppressed);
        // Whatever the answer, the record is used up.
        EXPECT_TRUE(dampener.entries().empty());
        EXPECT_FALSE(dampener.shouldSuppress(path));
    }
}

TEST(EchoDampener, HashMustMatchWhenGiven)
{
    ManualClock clock;
    EchoDampener dampener(5.0, clock.function());
    dampener.record(path, "abc");
    // A mismatch returns false but leaves the record for the write that may still follow.
    EXPECT_FALSE(dampener.shouldSuppress(path, std::string("other")));
    EXPECT_EQ(dampener.entries().size(), 1u) << "a mismatching hash keeps the record";
    clock.advance(1s);
    EXPECT_TRUE(dampener.shouldSuppress(path, std::string("abc")));
    EXPECT_TRUE(dampener.entries().empty());

    // A deletion's empty hash matches the empty hash only, or no hash at all.
    dampener.record(path, "");
    EXPECT_FALSE(dampener.shouldSuppress(path, std::string("abc")));
    EXPECT_TRUE(dampener.shouldSuppress(path, std::string("")));
    dampener.record(path, "");
    EXPECT_TRUE(dampener.shouldSuppress(path));
}

TEST(EchoDampener, KeysAreExactPaths)
{
    // Uses the real clock; every call comes well within 5 s of its record.
    EchoDampener dampener(5.0);
    dampener.record("/p/./a.txt", "");
    // Keys are compared as raw bytes, so composed and decomposed forms are different paths.
    dampener.record("/p/caf\xc3\xa9", ""); // precomposed é
    EXPECT_FALSE(dampener.shouldSuppress(path));
    EXPECT_FALSE(dampener.shouldSuppress("/p/cafe\xcc\x81")); // decomposed: another file on Linux
    EXPECT_TRUE(dampener.shouldSuppress("/p/./a.txt"));
}

TEST(EchoDampener, PruneKeepsOnlyLiveRecords)
{
    ManualClock clock;
    EchoDampener dampener(5.0, clock.function());
    dampener.record("/p/old", "");
    clock.advance(9s);
    dampener.record("/p/new", "");
    clock.advance(1s);
    // At this point "/p/old" is 10 s old, past the 5 s limit, and "/p/new" is 1 s old.
    dampener.prune();
    const auto entries = dampener.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.count("/p/new"));
}
