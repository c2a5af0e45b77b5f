/*
 * Remembers, for each exact path, the content hash and time of a write the application made
 * itself, so that the next file event for that path can be recognised as its echo and dropped
 * once. record stores or replaces the entry, shouldSuppress consumes it when it is still live and
 * matches, and prune drops expired entries. One mutex guards the map, and the clock is always read
 * before the lock is taken.
 */
#include "file_watcher/EchoDampener.h"

namespace velkari {

// A null clock falls back to the real Clock::now.
EchoDampener::EchoDampener(double ttl, ClockFunction clock)
    : m_ttl(ttl), m_clock(clock ? std::move(clock) : ClockFunction([] { return Clock::now(); }))
{
}

bool EchoDampener::isExpired(const Entry &entry, Clock::time_point now) const
{
    // An age exactly equal to the time-to-live still counts as live.
    return std::chrono::duration<double>(now - entry.timestamp).count() > m_ttl;
}

void EchoDampener::record(const std::string &path, const std::string &contentHash)
{
    const auto now = m_clock();
    std::lock_guard guard(m_lock);
    m_entries.insert_or_assign(path, Entry{contentHash, now});
}

bool EchoDampener::shouldSuppress(const std::string &path, const std::optional<std::string> &contentHash)
{
    const auto now = m_clock();
    std::lock_guard guard(m_lock);
    auto it = m_entries.find(path);
    if (it == m_entries.end())
        return false;
    if (isExpired(it->second, now)) {
        m_entries.erase(it);
        return false;
    }
    // A different hash may still be followed by the event of the write we recorded.
    if (contentHash && *contentHash != it->second.contentHash)
        return false;
    // A record answers for one event only: a second event for the same write is not suppressed.
    m_entries.erase(it);
    return true;
}

bool EchoDampener::hasRecord(const std::string &path) const
{
    std::lock_guard guard(m_lock);
    return m_entries.contains(path);
}

void EchoDampener::prune()
{
    const auto now = m_clock();
    std::lock_guard guard(m_lock);
    std::erase_if(m_entries, [&](const auto &item) { return isExpired(item.second, now); });
}

std::map<std::string, EchoDampener::Entry> EchoDampener::entries() const
{
    std::lock_guard guard(m_lock);
    return m_entries;
}

} // namespace velkari
