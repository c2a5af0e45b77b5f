// Content of items: lengths, splitting and merging, as yjs's content classes do it.
#include "Internal.h"

#include <random>

namespace ycrdt::detail {

ClientID randomClientId()
{
    static thread_local std::mt19937 gen{std::random_device{}()};
    return ClientID(gen());
}

bool compareIds(bool ha, const ID &a, bool hb, const ID &b)
{
    return ha == hb && (!ha || a == b);
}

uint64_t contentLength(const Content &c, uint64_t deletedLen)
{
    switch (c.kind) {
    case kGC:
    case kSkip:
    case kDeleted:
        return deletedLen;
    case kJSON:
    case kAny:
        return c.offs.size();
    case kString:
        return utf16Length(c.payload);
    default:
        return 1;
    }
}

bool contentCountable(ContentKind kind)
{
    return kind != kDeleted && kind != kFormat && kind != kGC && kind != kSkip;
}

void splitElements(Content &left, Content &right, uint64_t offset)
{
    uint32_t at = left.offs[offset];
    right.payload = left.payload.substr(at);
    left.payload.resize(at);
    right.offs.assign(left.offs.begin() + long(offset), left.offs.end());
    for (uint32_t &o : right.offs)
        o -= at;
    left.offs.resize(offset);
}

// Splits a content at offset (content units) into left (kept) and the returned right part.
Content spliceContent(Content &c, uint64_t offset)
{
    Content r;
    r.kind = c.kind;
    switch (c.kind) {
    case kJSON:
    case kAny:
        splitElements(c, r, offset);
        break;
    case kString: {
        bool broken = false;
        size_t at = utf8OffsetOfUtf16(c.payload, offset, broken);
        if (broken) {
            // A surrogate pair cannot be split: like yjs, both halves become U+FFFD.
            r.payload = "\xEF\xBF\xBD" + c.payload.substr(at + 4);
            c.payload = c.payload.substr(0, at) + "\xEF\xBF\xBD";
        } else {
            r.payload = c.payload.substr(at);
            c.payload.resize(at);
        }
        break;
    }
    default:
        break; // Deleted / GC: the length lives on the item
    }
    return r;
}

bool mergeContent(Content &l, const Content &r)
{
    switch (l.kind) {
    case kDeleted:
        return true;
    case kString:
        l.payload += r.payload;
        return true;
    case kJSON:
    case kAny: {
        uint32_t base = uint32_t(l.payload.size());
        l.payload += r.payload;
        for (uint32_t o : r.offs)
            l.offs.push_back(o + base);
        return true;
    }
    default:
        return false;
    }
}

} // namespace ycrdt::detail
