// Writing the document, or what a peer lacks of it, as a v1 update.
#include "Internal.h"

#include <set>

namespace ycrdt::detail {

void DocImpl::writeItem(Encoder &e, const Item *item, uint64_t offset)
{
    if (item->isGC() || item->isSkip()) {
        e.byte(item->content.kind);
        e.varUint(item->length - offset);
        return;
    }
    bool hasOrigin = offset > 0 || item->hasOrigin;
    ID origin = offset > 0 ? ID{item->id.client, item->id.clock + offset - 1} : item->origin;
    uint8_t info =
        uint8_t((item->content.kind & kInfoContentKind) | (hasOrigin ? kInfoHasOrigin : 0) |
                (item->hasRightOrigin ? kInfoHasRightOrigin : 0) | (item->hasParentSub ? kInfoHasParentSub : 0));
    e.byte(info);
    if (hasOrigin) {
        e.varUint(origin.client);
        e.varUint(origin.clock);
    }
    if (item->hasRightOrigin) {
        e.varUint(item->rightOrigin.client);
        e.varUint(item->rightOrigin.clock);
    }
    if (!hasOrigin && !item->hasRightOrigin) {
        const YType *p = item->parent;
        if (p ? p->isRoot : item->parentRef == ParentRef::rootName) {
            e.varUint(kParentIsRootName);
            e.string(p ? p->rootName : item->parentName);
        } else {
            ID pid = p ? p->itemId : item->parentId;
            e.varUint(kParentIsItem);
            e.varUint(pid.client);
            e.varUint(pid.clock);
        }
        if (item->hasParentSub)
            e.string(item->parentSub);
    }
    const Content &c = item->content;
    switch (c.kind) {
    case kDeleted:
        e.varUint(item->length - offset);
        break;
    case kJSON:
    case kAny: {
        e.varUint(c.offs.size() - offset);
        if (c.kind == kAny) {
            e.raw(std::string_view(c.payload).substr(c.offs[offset]));
        } else {
            for (size_t k = offset; k < c.offs.size(); ++k) {
                size_t end = k + 1 < c.offs.size() ? c.offs[k + 1] : c.payload.size();
                e.string(std::string_view(c.payload).substr(c.offs[k], end - c.offs[k]));
            }
        }
        break;
    }
    case kBinary:
        e.string(c.payload);
        break;
    case kString: {
        if (offset == 0) {
            e.string(c.payload);
        } else {
            bool broken = false;
            size_t at = utf8OffsetOfUtf16(c.payload, offset, broken);
            if (broken) {
                std::string s = "\xEF\xBF\xBD" + c.payload.substr(at + 4);
                e.string(s);
            } else {
                e.string(std::string_view(c.payload).substr(at));
            }
        }
        break;
    }
    case kEmbed:
        e.string(c.payload);
        break;
    case kFormat:
        e.string(c.payload);
        e.string(c.attribute);
        break;
    case kType:
        e.varUint(uint64_t(c.type->typeRef));
        if (typeRefHasNodeName(uint64_t(c.type->typeRef)))
            e.string(c.type->nodeName);
        break;
    case kDoc:
        e.string(c.payload);
        e.raw(c.attribute);
        break;
    default:
        break;
    }
}

void DocImpl::writeStructs(Encoder &e, const std::map<ClientID, uint64_t> &sm,
                           const std::map<ClientID, uint64_t> &pendingFrom)
{
    std::set<ClientID> all;
    for (auto &[c, x] : sm)
        all.insert(c);
    for (auto &[c, x] : pendingFrom)
        all.insert(c);
    // Sized from the structs written only: an update of the last few writes to a large document stays small.
    size_t estimate = 16;
    for (auto &[c, clock] : sm) {
        const std::vector<Item *> &structs = clients[c];
        for (size_t k = findIndexSS(structs, std::max(clock, structs[0]->id.clock)); k < structs.size(); ++k) {
            const Item *i = structs[k];
            estimate += 32 + i->parentSub.size() + i->content.payload.size() + i->content.attribute.size();
        }
    }
    for (auto &[c, from] : pendingFrom)
        for (auto &item : pending[c])
            estimate += 32 + item->parentSub.size() + item->content.payload.size() + item->content.attribute.size();
    e.buf.reserve(e.buf.size() + estimate);
    e.varUint(all.size());
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        ClientID c = *it;
        // Collect (item, offset) pairs, with Skip structs over gaps, then write them.
        struct Part {
            const Item *item;
            uint64_t offset;
            uint64_t skip; // >0: a Skip of this length instead of an item
        };
        std::vector<Part> parts;
        uint64_t firstClock = 0;
        uint64_t next = 0;
        auto smIt = sm.find(c);
        if (smIt != sm.end()) {
            auto &structs = clients[c];
            uint64_t clock = std::max(smIt->second, structs[0]->id.clock);
            size_t start = findIndexSS(structs, clock);
            firstClock = clock;
            parts.push_back({structs[start], clock - structs[start]->id.clock, 0});
            for (size_t k = start + 1; k < structs.size(); ++k)
                parts.push_back({structs[k], 0, 0});
            next = getState(c);
        }
        auto pIt = pendingFrom.find(c);
        if (pIt != pendingFrom.end()) {
            bool haveStart = smIt != sm.end();
            uint64_t from = pIt->second;
            for (auto &item : pending[c]) {
                uint64_t end = item->id.clock + item->length;
                if (end <= from || (haveStart && end <= next))
                    continue;
                uint64_t begin = std::max({item->id.clock, from, haveStart ? next : 0});
                if (!haveStart) {
                    firstClock = begin;
                    haveStart = true;
                } else if (begin > next) {
                    parts.push_back({nullptr, 0, begin - next});
                }
                parts.push_back({item.get(), begin - item->id.clock, 0});
                next = end;
            }
        }
        e.varUint(parts.size());
        e.varUint(c);
        e.varUint(firstClock);
        for (auto &part : parts) {
            if (part.item) {
                writeItem(e, part.item, part.offset);
            } else {
                e.byte(kSkip);
                e.varUint(part.skip);
            }
        }
    }
}

Bytes DocImpl::encodeStateAsUpdate(const std::map<ClientID, uint64_t> &sv)
{
    sortPending();
    // client -> first clock to write
    std::map<ClientID, uint64_t> sm;
    for (auto &[c, clock] : sv)
        if (getState(c) > clock)
            sm[c] = clock;
    for (auto &[c, structs] : clients)
        if (!structs.empty() && !sv.count(c))
            sm[c] = 0;
    std::map<ClientID, uint64_t> pendingFrom;
    for (auto &[c, items] : pending) {
        auto it = sv.find(c);
        uint64_t from = std::max(it != sv.end() ? it->second : 0, getState(c));
        uint64_t end = items.back()->id.clock + items.back()->length;
        if (end > from)
            pendingFrom[c] = from;
    }
    Encoder e;
    writeStructs(e, sm, pendingFrom);
    writeDeleteSet(e, wholeDeleteSet());
    return e.take();
}

DeleteSet DocImpl::wholeDeleteSet() const
{
    DeleteSet ds;
    for (auto &[c, structs] : clients) {
        DeleteRanges r;
        for (size_t i = 0; i < structs.size(); ++i) {
            if (!structs[i]->deleted())
                continue;
            uint64_t clock = structs[i]->id.clock;
            uint64_t len = structs[i]->length;
            while (i + 1 < structs.size() && structs[i + 1]->deleted())
                len += structs[++i]->length;
            r.emplace_back(clock, len);
        }
        if (!r.empty())
            ds[c] = std::move(r);
    }
    if (!pendingDs.empty()) {
        for (auto &[c, r] : pendingDs)
            for (auto &x : r)
                ds[c].push_back(x);
        sortAndMerge(ds);
    }
    return ds;
}

DiffCursor DocImpl::diffCursor(const std::map<ClientID, uint64_t> &sv, size_t pieceBytes)
{
    sortPending();
    DiffCursor cursor;
    cursor.pieceBytes = pieceBytes;
    std::set<ClientID> all;
    for (auto &[c, structs] : clients) {
        auto it = sv.find(c);
        uint64_t from = it != sv.end() ? it->second : 0;
        if (!structs.empty() && getState(c) > from) {
            all.insert(c);
            cursor.next[c] = from;
        }
    }
    for (auto &[c, items] : pending) {
        auto it = sv.find(c);
        uint64_t from = std::max(it != sv.end() ? it->second : 0, getState(c));
        if (!items.empty() && items.back()->id.clock + items.back()->length > from && !all.count(c)) {
            all.insert(c);
            cursor.next[c] = it != sv.end() ? it->second : 0;
        }
    }
    cursor.clients.assign(all.rbegin(), all.rend());
    return cursor;
}

const Item *DocImpl::structFrom(ClientID c, uint64_t clock)
{
    auto it = clients.find(c);
    if (it != clients.end() && !it->second.empty() && clock < getState(c)) {
        const std::vector<Item *> &structs = it->second;
        return structs[findIndexSS(structs, std::max(clock, structs[0]->id.clock))];
    }
    auto p = pending.find(c);
    if (p == pending.end())
        return nullptr;
    // Waiting structs are kept in clock order; one may repeat another that arrived twice.
    const auto &items = p->second;
    auto after = std::upper_bound(items.begin(), items.end(), clock,
                                  [](uint64_t x, const std::unique_ptr<Item> &item) { return x < item->id.clock; });
    if (after != items.begin()) {
        const Item *holding = std::prev(after)->get();
        if (holding->id.clock + holding->length > clock)
            return holding;
    }
    return after == items.end() ? nullptr : after->get();
}

const Item *DocImpl::nextToSend(DiffCursor &cursor)
{
    for (;;) {
        if (cursor.stack.empty()) {
            while (cursor.index < cursor.clients.size() &&
                   !structFrom(cursor.clients[cursor.index], cursor.next[cursor.clients[cursor.index]]))
                ++cursor.index;
            if (cursor.index == cursor.clients.size())
                return nullptr;
            const ClientID c = cursor.clients[cursor.index];
            cursor.stack.emplace_back(c, UINT64_MAX);
            cursor.onStack.insert(c);
        }
        const auto [c, upTo] = cursor.stack.back();
        const uint64_t clock = cursor.next[c];
        if (clock <= upTo) {
            if (const Item *item = structFrom(c, clock))
                return item;
        }
        cursor.stack.pop_back();
        cursor.onStack.erase(c);
    }
}

std::optional<ID> DocImpl::unsentDependency(const DiffCursor &cursor, const Item *item, uint64_t offset) const
{
    if (item->isGC() || item->isSkip())
        return std::nullopt;
    // Whether the receiver may lack `id` when it gets `item`. Not waited for: a struct this document lacks itself
    // (the receiver gets it from elsewhere, as this document will), a client the cursor does not send (the receiver
    // has all of it), and a client already being sent further down the stack (which a document whose structs
    // arrived in causal order never asks for).
    const auto unsent = [&](const ID &id) {
        if (id.client == item->id.client || id.clock >= getState(id.client) || cursor.onStack.count(id.client))
            return false;
        const auto next = cursor.next.find(id.client);
        return next != cursor.next.end() && id.clock >= next->second;
    };
    // Past its first element a struct is written with its own previous element as origin.
    if (offset == 0 && item->hasOrigin && unsent(item->origin))
        return item->origin;
    if (item->hasRightOrigin && unsent(item->rightOrigin))
        return item->rightOrigin;
    // The parent is written, and needed, only when neither origin is.
    if (offset == 0 && !item->hasOrigin && !item->hasRightOrigin) {
        const YType *p = item->parent;
        const bool parentIsItem = p ? !p->isRoot : item->parentRef == ParentRef::parentItem;
        const ID parentId = p ? p->itemId : item->parentId;
        if (parentIsItem && unsent(parentId))
            return parentId;
    }
    return std::nullopt;
}

// Structs go in an order in which each comes after what it depends on: a receiver that lacks all of it integrates
// every piece as it arrives. Sent by client alone, a piece of one client's changes to another's would wait at the
// receiver for a later piece, and a receiver such as yjs merges what waits again with every update that follows.
Bytes DocImpl::encodeDiffPiece(DiffCursor &cursor)
{
    sortPending();
    struct Part {
        const Item *item;
        uint64_t offset;
        uint64_t skip; // >0: a Skip of this length instead of an item
    };
    struct Section {
        ClientID client;
        uint64_t firstClock;
        std::vector<Part> parts;
    };
    // One section per client: the structs of a client within a piece follow each other in clock order.
    std::vector<Section> sections;
    std::unordered_map<ClientID, size_t> sectionOf;
    size_t size = 0;
    while (const Item *item = nextToSend(cursor)) {
        const ClientID c = cursor.stack.back().first;
        uint64_t &clock = cursor.next[c];
        const uint64_t begin = std::max(item->id.clock, clock);
        if (const std::optional<ID> needed = unsentDependency(cursor, item, begin - item->id.clock)) {
            cursor.stack.emplace_back(needed->client, needed->clock);
            cursor.onStack.insert(needed->client);
            continue;
        }
        const size_t itemSize =
            16 + item->parentSub.size() + item->content.payload.size() + item->content.attribute.size();
        // A struct that fills a piece on its own goes in one of its own.
        if (size > 0 && itemSize >= cursor.pieceBytes)
            break;
        const auto [at, added] = sectionOf.try_emplace(c, sections.size());
        if (added)
            sections.push_back({c, begin, {}});
        Section &section = sections[at->second];
        if (!added && begin > clock)
            section.parts.push_back({nullptr, 0, begin - clock});
        section.parts.push_back({item, begin - item->id.clock, 0});
        clock = item->id.clock + item->length;
        size += itemSize;
        if (size >= cursor.pieceBytes)
            break;
    }
    // The piece that holds the last structs is the last piece, which is known once nothing is left to send.
    const bool last = !nextToSend(cursor);
    std::sort(sections.begin(), sections.end(), [](const Section &a, const Section &b) { return a.client > b.client; });

    Encoder e;
    e.buf.reserve(size + 16);
    e.varUint(sections.size());
    for (const Section &section : sections) {
        e.varUint(section.parts.size());
        e.varUint(section.client);
        e.varUint(section.firstClock);
        for (const Part &part : section.parts) {
            if (part.item) {
                writeItem(e, part.item, part.offset);
            } else {
                e.byte(kSkip);
                e.varUint(part.skip);
            }
        }
    }
    if (!last) {
        e.varUint(0);
    } else {
        writeDeleteSet(e, wholeDeleteSet());
        cursor.done = true;
    }
    return e.take();
}

Bytes DocImpl::encodeTransactionUpdate()
{
    const TxnState &t = *txn;
    std::map<ClientID, uint64_t> sm;
    for (auto &[c, clock] : t.before)
        if (getState(c) > clock)
            sm[c] = clock;
    bool deletes = false;
    for (auto &[c, r] : t.ds)
        deletes = deletes || !r.empty();
    if (sm.empty() && !deletes)
        return {};
    Encoder e;
    writeStructs(e, sm, {});
    writeDeleteSet(e, t.ds);
    return e.take();
}

std::map<ClientID, uint64_t> DocImpl::stateVector() const
{
    std::map<ClientID, uint64_t> sv;
    for (auto &[c, structs] : clients)
        if (!structs.empty())
            sv[c] = getState(c);
    return sv;
}

} // namespace ycrdt::detail
