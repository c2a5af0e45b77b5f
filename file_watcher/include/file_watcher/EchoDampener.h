#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velkari {

// Short-lived memory of the paths the application itself is about to write or delete, so the
// watcher can drop the one event each of those writes causes instead of syncing it back.
//
// Keys are compared byte for byte: on Linux two canonically equivalent names are two different
// files, and the writer creates the file under exactly the bytes it records.
class EchoDampener final
{
public:
    using Clock = std::chrono::steady_clock;
    // Ages are measured on a monotonic clock, so setting the wall clock never revives or kills a
    // record. Tests inject their own reading.
    using ClockFunction = std::function<Clock::time_point()>;

    struct Entry {
        std::string contentHash; // "" for a deletion
        Clock::time_point timestamp;
        bool operator==(const Entry &) const = default;
    };

    explicit EchoDampener(double ttl, ClockFunction clock = {});

    double ttl() const { return m_ttl; }

    // Call immediately before touching the file; a later record for the same path replaces it.
    void record(const std::string &path, const std::string &contentHash);

    // One-shot: a live record matching the path (and the hash, when one is given) suppresses one
    // event and is removed; an expired record is removed and suppresses nothing.
    bool shouldSuppress(const std::string &path, const std::optional<std::string> &contentHash = std::nullopt);

    // Whether any record, live or not, is kept for the path; lets the caller skip the work of finding the content
    // hash to test with.
    bool hasRecord(const std::string &path) const;

    // Drops every record older than the time-to-live.
    void prune();

    std::map<std::string, Entry> entries() const;

private:
    bool isExpired(const Entry &entry, Clock::time_point now) const;

    const double m_ttl;
    const ClockFunction m_clock;
    mutable std::mutex m_lock;
    std::map<std::string, Entry> m_entries;
};

} // namespace velkari
