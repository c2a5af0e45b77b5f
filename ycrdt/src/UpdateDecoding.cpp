// Reading v1 updates and applying them: structs wait for what they depend on, as in yjs.
#include "Internal.h"

namespace ycrdt::detail {

// Refs above kXmlTextRef are rejected. A node name follows only for the refs that carry one.
std::unique_ptr<YType> DocImpl::readType(Decoder &d)
{
    uint64_t ref = d.varUint();
    if (ref > kXmlTextRef)
        Decoder::fail("unknown type ref");
    auto t = std::make_unique<YType>();
    t->typeRef = int(ref);
    t->kind = kindOfRef(int(ref));
    if (typeRefHasNodeName(ref))
        t->nodeName = std::string(d.string());
    return t;
}

// Fills `item.content` and `item.length` from the encoded form of `kind`. Deleted content stores
// only its length. JSON and any content keep their elements back to back, with a start offset for
// each, and their length is the element count. Every other kind gets its length from
// contentLength.
void DocImpl::readContent(Decoder &d, Item &item, ContentKind kind)
{
    Content &c = item.content;
    c.kind = kind;
    switch (kind) {
    case kDeleted:
        item.length = d.varUint();
        return;
    case kJSON: {
        uint64_t n = d.varUint();
        for (uint64_t k = 0; k < n; ++k) {
            std::string_view s = d.string();
            // Each JSON string must parse. The strings are then stored unchanged.
            if (!parseJson(s))
                Decoder::fail("malformed JSON content");
            c.offs.push_back(uint32_t(c.payload.size()));
            c.payload.append(s);
        }
        item.length = n;
        return;
    }
    case kBinary:
        c.payload = std::string(d.varBytes());
        break;
    case kString:
        c.payload = std::string(d.string());
        break;
    case kEmbed:
        c.payload = std::string(d.string());
        if (!parseJson(c.payload) || c.payload == "undefined")
            Decoder::fail("malformed embed");
        break;
    case kFormat:
        c.payload = std::string(d.string());
        c.attribute = std::string(d.string());
        // Like an embed, a format value must parse as JSON and must not be the text undefined.
        if (!parseJson(c.attribute) || c.attribute == "undefined")
            Decoder::fail("malformed format value");
        break;
    case kType:
        item.ownedType = readType(d);
        c.type = item.ownedType.get();
        break;
    case kAny: {
        uint64_t n = d.varUint();
        // skipAny walks past each value without building it. The payload keeps the encoded bytes,
        // with the same layout anyContent produces, so elementValue and itemString read both the
        // same way.
        const uint8_t *start = d.cursor();
        for (uint64_t k = 0; k < n; ++k) {
            c.offs.push_back(uint32_t(d.cursor() - start));
            skipAny(d);
        }
        c.payload.assign(reinterpret_cast<const char *>(start), size_t(d.cursor() - start));
        item.length = n;
        return;
    }
    case kDoc: {
        c.payload = std::string(d.string());
        // The document options are kept in their encoded any form, not decoded.
        const uint8_t *start = d.cursor();
        skipAny(d);
        c.attribute.assign(reinterpret_cast<const char *>(start), size_t(d.cursor() - start));
        break;
    }
    default:
        Decoder::fail("unknown content ref");
    }
    item.length = contentLength(c, 0);
}

// Reads a v1 update. First come the number of client blocks. Each block has its struct count,
// client, start clock and structs. Each struct begins with an info byte: the low bits give the
// content kind and other bits flag origins and a parent key. The delete set follows the blocks.
// Structs are only parsed and checked here, never integrated.
DocImpl::Parsed DocImpl::parseUpdate(std::span<const uint8_t> update)
{
    Parsed p;
    Decoder d(update);
    uint64_t numClients = d.varUint();
    for (uint64_t ci = 0; ci < numClients; ++ci) {
        uint64_t numStructs = d.varUint();
        ClientID c = d.varUint();
        uint64_t clock = d.varUint();
        ParsedClient pc;
        for (uint64_t si = 0; si < numStructs; ++si) {
            if (d.atEnd())
                Decoder::fail("unexpected end of data");
            uint8_t info = d.byte();
            auto item = std::make_unique<Item>();
            item->id = ID{c, clock};
            const auto kind = ContentKind(info & kInfoContentKind);
            // GC and skip structs carry only a length and count as deleted.
            if (kind == kGC || kind == kSkip) {
                item->content.kind = kind;
                item->length = d.varUint();
                item->flags = kDeletedFlag;
            } else {
                if (info & kInfoHasOrigin) {
                    item->hasOrigin = true;
                    item->origin.client = d.varUint();
                    item->origin.clock = d.varUint();
                }
                if (info & kInfoHasRightOrigin) {
                    item->hasRightOrigin = true;
                    item->rightOrigin.client = d.varUint();
                    item->rightOrigin.clock = d.varUint();
                }
                // The parent is written only when neither origin is present. Otherwise it is left
                // unset here.
                if ((info & (kInfoHasOrigin | kInfoHasRightOrigin)) == 0) {
                    if (d.varUint() == kParentIsRootName) {
                        item->parentRef = ParentRef::rootName;
                        item->parentName = std::string(d.string());
                    } else {
                        item->parentRef = ParentRef::parentItem;
                        item->parentId.client = d.varUint();
                        item->parentId.clock = d.varUint();
                    }
                    if (info & kInfoHasParentSub) {
                        item->hasParentSub = true;
                        item->parentSub = std::string(d.string());
                    }
                }
                readContent(d, *item, kind);
                item->flags = contentCountable(kind) ? kCountable : 0;
                // A struct can only point at what its author had seen: at an earlier clock of its own client.
                auto selfRef = [&](bool has, const ID &id) { return has && id.client == c && id.clock >= clock; };
                if (selfRef(item->hasOrigin, item->origin) || selfRef(item->hasRightOrigin, item->rightOrigin) ||
                    selfRef(item->parentRef == ParentRef::parentItem, item->parentId))
                    Decoder::fail("struct refers to itself or its future");
            }
            // Only skip structs may have length 0.
            if (item->length == 0 && !item->isSkip())
                Decoder::fail("empty struct");
            // Written this way, the check cannot overflow. For example, clock kMaxSafeInteger - 2
            // with length 3 is rejected.
            if (item->length > kMaxSafeInteger - clock)
                Decoder::fail("clock out of range");
            clock += item->length;
            pc.refs.push_back(std::move(item));
        }
        p.clients[c] = std::move(pc); // a later block for the same client replaces the earlier one, as in yjs
    }
    p.ds = readDeleteSet(d);
    return p;
}

// yjs integrateStructs: integrates what it can, leaving structs whose dependencies are missing in `rest`.
void DocImpl::integrateStructs(std::map<ClientID, ParsedClient> &refs,
                               std::map<ClientID, std::vector<std::unique_ptr<Item>>> &rest,
                               std::map<ClientID, uint64_t> &missingSV)
{
    // Clients are taken from the back of `ids`, which is in ascending map order, so the highest
    // client ID goes first. `cur` is the client being read and `head` is the struct being tried.
    std::vector<ClientID> ids;
    for (auto &[c, pc] : refs)
        ids.push_back(c);
    if (ids.empty())
        return;
    std::vector<std::unique_ptr<Item>> stack;
    auto nextTarget = [&]() -> ParsedClient * {
        while (!ids.empty()) {
            // nextTarget drops clients whose structs are all taken.
            ParsedClient &t = refs[ids.back()];
            if (t.i < t.refs.size())
                return &t;
            ids.pop_back();
        }
        return nullptr;
    };
    ParsedClient *cur = nextTarget();
    if (!cur)
        return;
    auto updateMissing = [&](ClientID c, uint64_t clock) {
        auto it = missingSV.find(c);
        // Only the smallest waited-for clock per client is kept.
        if (it == missingSV.end() || it->second > clock)
            missingSV[c] = clock;
    };
    auto take = [](ParsedClient &pc) {
        // `lastTaken` lets addStackToRest recognize the struct last read from a client.
        pc.lastTaken = pc.refs[pc.i].get();
        return std::move(pc.refs[pc.i++]);
    };
    std::unique_ptr<Item> head = take(*cur);
    std::unordered_map<ClientID, uint64_t> state;
    // Each struct that fails is noted with the very clock it waits for, so that waiting structs are tried again
    // once that clock has arrived and not before: noting a later clock (the next struct of the client it waits
    // for, as yjs does) can leave them waiting for good when that struct depends on them in turn.
    auto noteWhatItWaitsFor = [&](const Item &item) {
        const ClientID c = item.id.client;
        const uint64_t have = getState(c);
        // A struct ahead of the local state waits for the clock just before it. For example, with
        // state 3, a struct at clock 5 waits for clock 4.
        if (have < item.id.clock) {
            updateMissing(c, item.id.clock - 1);
        } else if (std::optional<ID> dependency = item.isGC() ? std::nullopt : missingDependency(&item)) {
            updateMissing(dependency->client, dependency->clock);
        } else if (have > 0) {
            updateMissing(c, have - 1); // nothing missing any more: tried again with the next update
        }
    };
    // Moves every stacked struct, and the rest of its client's structs, into `rest`. It also
    // removes those clients from `ids`, so nothing more of them is tried in this call.
    auto addStackToRest = [&] {
        for (auto &item : stack) {
            noteWhatItWaitsFor(*item);
            ClientID c = item->id.client;
            auto it = refs.find(c);
            auto &out = rest[c];
            if (it != refs.end() && !it->second.refs.empty()) {
                ParsedClient &pc = it->second;
                // The failed struct goes first, then everything after it. Where it is the struct last taken from
                // its client (as when structs waiting are tried again), the list itself is handed over, without its
                // front that was integrated: no struct moves one by one.
                if (out.empty() && pc.i > 0 && item.get() == pc.lastTaken) {
                    pc.refs[pc.i - 1] = std::move(item);
                    pc.refs.erase(pc.refs.begin(), pc.refs.begin() + long(pc.i - 1));
                    out = std::move(pc.refs);
                } else {
                    // Appending a lower clock after a higher one marks the client, so applyParsed
                    // sorts its waiting structs later.
                    if (!out.empty() && out.back()->id.clock > item->id.clock)
                        restOutOfOrder.insert(c);
                    out.push_back(std::move(item));
                    for (size_t k = pc.i; k < pc.refs.size(); ++k)
                        out.push_back(std::move(pc.refs[k]));
                }
                pc.refs.clear();
                pc.i = 0;
            } else {
                if (!out.empty() && out.back()->id.clock > item->id.clock)
                    restOutOfOrder.insert(c);
                out.push_back(std::move(item));
            }
            ids.erase(std::remove(ids.begin(), ids.end(), c), ids.end());
        }
        stack.clear();
    };
    for (;;) {
        if (!head->isSkip()) {
            ClientID hc = head->id.client;
            auto sit = state.find(hc);
            // `state` starts from the store and then follows what this call integrates, including
            // partly present structs.
            uint64_t localClock = sit != state.end() ? sit->second : state.emplace(hc, getState(hc)).first->second;
            if (localClock < head->id.clock) {
                stack.push_back(std::move(head));
                addStackToRest();
            } else {
                uint64_t offset = localClock - head->id.clock;
                // getMissing names a client whose missing clock this struct needs; GC structs need
                // nothing.
                std::optional<ClientID> missing = head->isGC() ? std::nullopt : getMissing(head.get());
                if (missing) {
                    auto it = refs.find(*missing);
                    stack.push_back(std::move(head));
                    // If that client has nothing left in this update, the dependency cannot come
                    // from here, so the whole stack waits. Otherwise that client's next struct is
                    // tried first, depth first.
                    if (it == refs.end() || it->second.i >= it->second.refs.size()) {
                        addStackToRest();
                    } else {
                        head = take(it->second);
                        continue;
                    }
                } else if (offset < head->length) {
                    // Ownership passes to the store through integrate.
                    Item *raw = head.release();
                    state[hc] = raw->id.clock + raw->length;
                    integrate(raw, offset);
                }
            }
        }
        head.reset();
        // Structs that were waiting on a dependency that has now been integrated are tried again
        // before reading on.
        if (!stack.empty()) {
            head = std::move(stack.back());
            stack.pop_back();
        } else if (cur && cur->i < cur->refs.size()) {
            head = take(*cur);
        } else {
            cur = nextTarget();
            if (!cur)
                break;
            head = take(*cur);
        }
    }
}

// Applies delete ranges; returns those whose structs are not here yet.
DeleteSet DocImpl::applyDeleteSet(const DeleteSet &ds)
{
    // For each range, the part at or beyond the client's state goes to the result. The part
    // already present is split to fit the range, and its live structs are deleted. For example,
    // state 10 with the range 8..12 deletes 8..9 and returns 10..12.
    DeleteSet unapplied;
    for (auto &[client, ranges] : ds) {
        uint64_t state = getState(client);
        for (auto [clock, len] : ranges) {
            uint64_t clockEnd = clock + len;
            if (clock < state) {
                if (state < clockEnd)
                    addToDeleteSet(unapplied, client, state, clockEnd - state);
                auto &structs = clients[client];
                size_t index = findIndexSS(structs, clock);
                Item *s = structs[index];
                // Already deleted structs are not split at the start.
                if (!s->deleted() && s->id.clock < clock) {
                    structs.insert(structs.begin() + long(index) + 1, splitItem(s, clock - s->id.clock));
                    ++index;
                }
                while (index < structs.size()) {
                    s = structs[index++];
                    if (s->id.clock < clockEnd) {
                        if (!s->deleted()) {
                            // The tail is inserted at `index`, right after `s`. The next pass sees
                            // it start at `clockEnd` and stops.
                            if (clockEnd < s->id.clock + s->length)
                                structs.insert(structs.begin() + long(index), splitItem(s, clockEnd - s->id.clock));
                            deleteItem(s);
                        }
                    } else {
                        break;
                    }
                }
            } else {
                addToDeleteSet(unapplied, client, clock, clockEnd - clock);
            }
        }
    }
    return unapplied;
}

void DocImpl::sortPending()
{
    // A stable sort by clock, run only for clients marked as out of order.
    for (ClientID c : pendingUnsorted) {
        auto it = pending.find(c);
        if (it != pending.end())
            std::stable_sort(it->second.begin(), it->second.end(),
                             [](const auto &x, const auto &y) { return x->id.clock < y->id.clock; });
    }
    pendingUnsorted.clear();
}

void DocImpl::applyParsed(Parsed &p)
{
    // Roots named by parsed structs are created before any integration.
    for (auto &[c, pc] : p.clients)
        for (auto &i : pc.refs)
            if (i->parentRef == ParentRef::rootName)
                rootType(i->parentName);
    std::map<ClientID, std::vector<std::unique_ptr<Item>>> rest;
    std::map<ClientID, uint64_t> missing;
    restOutOfOrder.clear();
    integrateStructs(p.clients, rest, missing);
    // As in yjs, waiting structs are retried once something they were missing has arrived.
    bool retry = false;
    // Retrying is needed only if a clock that waiting structs lacked is now present. This uses the
    // needs noted before this update's own waiting structs are added.
    for (auto &[c, clock] : pendingMissing)
        retry = retry || clock < getState(c);
    // Waiting structs are kept in clock order, and only clients that got more are looked at: an update costs what
    // it brings, not what waits (a large document arriving in pieces may leave much of itself waiting a while).
    for (auto &[c, items] : rest) {
        if (items.empty())
            continue;
        auto &waiting = pending[c];
        // Waiting structs stay unsorted only if appended clocks go backwards or the integration
        // marked the client.
        const bool inOrder =
            (waiting.empty() || waiting.back()->id.clock <= items.front()->id.clock) && !restOutOfOrder.contains(c);
        if (waiting.empty()) {
            waiting = std::move(items);
        } else {
            for (auto &i : items)
                waiting.push_back(std::move(i));
        }
        if (!inOrder)
            pendingUnsorted.insert(c);
    }
    for (auto &[c, clock] : missing) {
        auto it = pendingMissing.find(c);
        if (it == pendingMissing.end() || it->second > clock)
            pendingMissing[c] = clock;
    }
    if (retry) {
        sortPending();
        // All waiting structs are run through integrateStructs again, and whatever still cannot be
        // placed becomes the new waiting set. The out-of-order marks from that run replace
        // pendingUnsorted.
        std::map<ClientID, ParsedClient> waiting;
        for (auto &[c, items] : pending)
            waiting[c].refs = std::move(items);
        pending.clear();
        pendingMissing.clear();
        restOutOfOrder.clear();
        integrateStructs(waiting, pending, pendingMissing);
        pendingUnsorted = restOutOfOrder;
    }
    std::erase_if(pending, [](const auto &entry) { return entry.second.empty(); });

    // Likewise only the waiting removals whose structs have now (at least partly) arrived are tried again; they are
    // kept in clock order, so those are the first ones of their client.
    DeleteSet dsRest = applyDeleteSet(p.ds);
    DeleteSet ready;
    for (auto &[c, ranges] : pendingDs) {
        const uint64_t state = getState(c);
        // Ranges that start below the state have at least partly arrived. With state 20 and ranges
        // starting at 5, 18 and 30, the first two are applied and the range at 30 keeps waiting.
        const auto firstWaiting = std::lower_bound(
            ranges.begin(), ranges.end(), state, [](const auto &range, uint64_t clock) { return range.first < clock; });
        if (firstWaiting == ranges.begin())
            continue;
        ready[c].assign(ranges.begin(), firstWaiting);
        ranges.erase(ranges.begin(), firstWaiting);
    }
    for (auto &[c, r] : applyDeleteSet(ready))
        for (auto &x : r)
            dsRest[c].push_back(x);
    for (auto &[c, r] : dsRest) {
        if (r.empty())
            continue;
        DeleteRanges &waiting = pendingDs[c];
        waiting.insert(waiting.end(), r.begin(), r.end());
        // Keeping waiting ranges sorted and merged is what makes the lower_bound above valid.
        sortAndMerge(waiting);
    }
    std::erase_if(pendingDs, [](const auto &entry) { return entry.second.empty(); });
}

} // namespace ycrdt::detail
