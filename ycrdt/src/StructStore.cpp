// The struct store (every client's structs in clock order) and the root types.
#include "Internal.h"

namespace ycrdt::detail {

// Returns the next clock expected from client `c`: the end of its last struct, or 0 if it has
// none. For example, a last struct at clock 10 with length 5 gives 15.
uint64_t DocImpl::getState(ClientID c) const
{
    auto it = clients.find(c);
    if (it == clients.end() || it->second.empty())
        return 0;
    Item *last = it->second.back();
    return last->id.clock + last->length;
}

// The list must be non-empty and must contain `clock`, or this throws logic_error. The last struct
// is checked first. The search then starts at a proportional guess: clock 50 of last clock 100 in
// 11 structs starts at index 5, then narrows by bisection.
size_t DocImpl::findIndexSS(const std::vector<Item *> &structs, uint64_t clock)
{
    size_t left = 0, right = structs.size() - 1;
    Item *mid = structs[right];
    if (mid->id.clock == clock)
        return right;
    // Clocks grow roughly evenly, so start where the clock would sit (the pivot yjs uses).
    uint64_t lastClock = mid->id.clock + mid->length - 1;
    size_t midindex =
        clock >= lastClock || lastClock == 0 ? right : size_t(double(clock) / double(lastClock) * double(right));
    for (;;) {
        mid = structs[midindex];
        if (mid->id.clock <= clock) {
            if (clock < mid->id.clock + mid->length)
                return midindex;
            left = midindex + 1;
        } else {
            // Stopping at index 0 keeps `right` from wrapping below zero as an unsigned value.
            if (midindex == 0)
                break;
            right = midindex - 1;
        }
        if (left > right)
            break;
        midindex = (left + right) / 2;
    }
    throw std::logic_error("ycrdt: struct store lookup of a missing clock");
}

Item *DocImpl::getItem(const ID &id)
{
    auto &structs = clients.at(id.client);
    return structs[findIndexSS(structs, id.clock)];
}

uint64_t DocImpl::beforeState(ClientID c) const
{
    // Returns the client's clock at the start of the current transaction, which addStruct records
    // the first time a client gains a struct. For clients untouched so far, it is their current
    // state.
    auto it = txn->before.find(c);
    return it != txn->before.end() ? it->second : getState(c);
}

void DocImpl::addStruct(Item *item)
{
    auto &structs = clients[item->id.client];
    uint64_t state = structs.empty() ? 0 : structs.back()->id.clock + structs.back()->length;
    // Structs must arrive without gaps or overlaps: each one starts exactly where the client's
    // last one ends.
    if (state != item->id.clock)
        throw std::logic_error("ycrdt: struct added out of order");
    txn->before.try_emplace(item->id.client, state);
    structs.push_back(item);
}

// Cuts `left` after `diff` clocks and returns the new right part, linked into the item list right
// after it. The caller must insert the result into the client's struct vector at the next index.
Item *DocImpl::splitItem(Item *left, uint64_t diff)
{
    auto *right = new Item();
    right->id = ID{left->id.client, left->id.clock + diff};
    right->left = left;
    right->hasOrigin = true;
    // The right part's origin is the last clock of the left part, so it stays attached right after
    // it.
    right->origin = ID{left->id.client, left->id.clock + diff - 1};
    right->right = left->right;
    right->hasRightOrigin = left->hasRightOrigin;
    right->rightOrigin = left->rightOrigin;
    right->parent = left->parent;
    right->hasParentSub = left->hasParentSub;
    right->parentSub = left->parentSub;
    right->content = spliceContent(left->content, diff);
    right->length = left->length - diff;
    right->flags = left->flags;
    left->right = right;
    if (right->right)
        right->right->left = right;
    // Recording the split lets the two halves be merged again later.
    txn->mergeStructs.push_back(right->id);
    // A map entry points at the last item of its key. If the split part is now last, the entry
    // must move to it.
    if (right->hasParentSub && right->right == nullptr)
        right->parent->map[right->parentSub] = right;
    left->length = diff;
    return right;
}

size_t DocImpl::findIndexCleanStart(std::vector<Item *> &structs, uint64_t clock)
{
    size_t index = findIndexSS(structs, clock);
    Item *s = structs[index];
    // GC structs are not split, so the returned struct may start before `clock`.
    if (s->id.clock < clock && !s->isGC()) {
        structs.insert(structs.begin() + long(index) + 1, splitItem(s, clock - s->id.clock));
        return index + 1;
    }
    return index;
}

Item *DocImpl::getItemCleanStart(const ID &id)
{
    auto &structs = clients.at(id.client);
    return structs[findIndexCleanStart(structs, id.clock)];
}

// Splits so the returned struct ends exactly at `id.clock`. For example, a struct at clock 10 with
// length 5 and id.clock 12 is cut after 3 clocks, leaving 10..12.
Item *DocImpl::getItemCleanEnd(const ID &id)
{
    auto &structs = clients.at(id.client);
    size_t index = findIndexSS(structs, id.clock);
    Item *s = structs[index];
    if (id.clock != s->id.clock + s->length - 1 && !s->isGC())
        structs.insert(structs.begin() + long(index) + 1, splitItem(s, id.clock - s->id.clock + 1));
    return s;
}

// Root types are created on first request under their name; rootOfKind fixes their kind.
YType *DocImpl::rootType(std::string_view name)
{
    auto it = roots.find(name);
    if (it != roots.end())
        return it->second.get();
    auto t = std::make_unique<YType>();
    t->isRoot = true;
    t->rootName = std::string(name);
    YType *raw = t.get();
    roots.emplace(std::string(name), std::move(t));
    return raw;
}

YType *DocImpl::rootOfKind(std::string_view name, TypeKind kind, int typeRef)
{
    YType *t = rootType(name);
    // The first typed request decides the kind. Later requests for another kind throw.
    if (t->kind == TypeKind::Unknown) {
        t->kind = kind;
        t->typeRef = typeRef;
    } else if (t->kind != kind) {
        throw std::logic_error("ycrdt: root type \"" + std::string(name) + "\" already exists with another kind");
    }
    return t;
}

TypeKind DocImpl::kindOfRef(int ref)
{
    switch (ref) {
    case kArrayRef:
        return TypeKind::Array;
    case kMapRef:
        return TypeKind::Map;
    case kTextRef:
        return TypeKind::Text;
    default:
        // Any ref that is not array, map or text maps to Other.
        return TypeKind::Other;
    }
}

} // namespace ycrdt::detail
