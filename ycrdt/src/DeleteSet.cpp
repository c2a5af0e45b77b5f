// Delete sets: ranges of removed clocks per client, and their v1 coding.
#include "Internal.h"

namespace ycrdt::detail {

// Ranges are appended unsorted and may overlap or repeat; sortAndMerge normalizes them.
void addToDeleteSet(DeleteSet &ds, ClientID client, uint64_t clock, uint64_t len)
{
    ds[client].emplace_back(clock, len);
}

// Sorts by start clock and merges overlapping or touching ranges in place, with j counting the
// ranges kept. For example, (0,3),(2,4),(7,1) becomes (0,6),(7,1): since 0+3 >= 2, the first range
// grows to 2+4-0 = 6, and 7 > 0+6 starts a new range.
void sortAndMerge(DeleteRanges &dels)
{
    std::sort(dels.begin(), dels.end(), [](auto &a, auto &b) { return a.first < b.first; });
    size_t j = 1;
    for (size_t i = 1; i < dels.size(); ++i) {
        auto &left = dels[j - 1];
        auto &right = dels[i];
        if (left.first + left.second >= right.first) {
            left.second = std::max(left.second, right.first + right.second - left.first);
        } else {
            if (j < i)
                dels[j] = right;
            ++j;
        }
    }
    // The guard matters because j starts at 1, and resizing an empty vector would add an element.
    if (!dels.empty())
        dels.resize(j);
}

void sortAndMerge(DeleteSet &ds)
{
    for (auto &[client, dels] : ds)
        sortAndMerge(dels);
}

void writeDeleteSet(Encoder &e, const DeleteSet &ds)
{
    size_t n = 0;
    for (auto &[c, r] : ds)
        n += r.empty() ? 0 : 1;
    e.varUint(n);
    // Clients are written in the reverse of the map's iteration order. Clients with no ranges are
    // left out of both the count and the body.
    for (auto it = ds.rbegin(); it != ds.rend(); ++it) {
        if (it->second.empty())
            continue;
        e.varUint(it->first);
        e.varUint(it->second.size());
        for (auto &[clock, len] : it->second) {
            e.varUint(clock);
            e.varUint(len);
        }
    }
}

DeleteSet readDeleteSet(Decoder &d)
{
    DeleteSet ds;
    uint64_t n = d.varUint();
    for (uint64_t i = 0; i < n; ++i) {
        ClientID client = d.varUint();
        uint64_t count = d.varUint();
        if (count > 0) {
            auto &ranges = ds[client];
            for (uint64_t k = 0; k < count; ++k) {
                uint64_t clock = d.varUint();
                uint64_t len = d.varUint();
                // Rejects ranges whose end would pass 2^53-1. varUint already caps clock at that
                // value, so the subtraction cannot underflow.
                if (len > kMaxSafeInteger - clock)
                    Decoder::fail("delete range out of range");
                // An empty range deletes nothing; kept waiting and relayed it would make yjs peers fail.
                if (len > 0)
                    ranges.emplace_back(clock, len);
            }
            // A client whose ranges were all empty is removed instead of kept as an empty entry.
            if (ranges.empty())
                ds.erase(client);
        }
    }
    return ds;
}

} // namespace ycrdt::detail
