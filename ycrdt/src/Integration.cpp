// YATA integration of items, deletion, garbage collection and the merging of structs after a transaction.
#include "Internal.h"

#include <unordered_set>

namespace ycrdt::detail {

// A key of `parent` was set or removed by `item`. Like yjs, only types that were there before the transaction
// count: what happens inside a type the transaction made is part of making it.
void DocImpl::noteChanged(YType *parent, const Item *item)
{
    // Only keyed entries count as changes: list items have no key, and nothing is recorded when no
    // observer is set.
    if (!observer || !item->hasParentSub)
        return;
    if (!parent->isRoot) {
        const Item *owner = parent->item;
        // A clock at or above the owner client's state before the transaction means the owning
        // type was made in this transaction. For example, a before-state of 10 and an owner clock
        // of 12 skip the change.
        if (!owner || owner->deleted() || owner->id.clock >= beforeState(owner->id.client))
            return;
    }
    // Keys are kept in a set, so setting one key several times in a transaction reports it once.
    txn->changedKeys[parent].insert(item->parentSub);
}

// The changes to report once a transaction is over: types deleted meanwhile are left out.
TransactionChanges DocImpl::takeChanges()
{
    TransactionChanges changes;
    changes.local = txn->local;
    for (auto &[type, keys] : txn->changedKeys) {
        // Roots are always reported; nested types are dropped once deleted or collected, because a
        // handle onto them would show nothing.
        if (!type->isRoot && (type->dead || !type->item || type->item->deleted()))
            continue;
        changes.types.push_back({Map(type), type->isRoot ? type->rootName : std::string(), std::move(keys)});
    }
    // The keys were moved out above, so the map is cleared rather than left holding empty sets.
    txn->changedKeys.clear();
    return changes;
}

// Deleting a type deletes everything in it. Nested types are walked with an explicit stack: a peer can nest
// them deeper than the call stack could follow.
void DocImpl::deleteItem(Item *root)
{
    std::vector<Item *> work{root};
    std::vector<Item *> children;
    while (!work.empty()) {
        Item *item = work.back();
        work.pop_back();
        if (item->deleted())
            continue;
        YType *parent = item->parent;
        // Only list items add to the parent's length; map entries never did, so they are not
        // subtracted.
        if (item->countable() && !item->hasParentSub)
            parent->length -= item->length;
        item->flags |= kDeletedFlag;
        // Every item deleted here, nested ones included, goes into the transaction's delete set,
        // which cleanup later collects and merges from.
        addToDeleteSet(txn->ds, item->id.client, item->id.clock, item->length);
        noteChanged(parent, item);
        if (item->content.kind != kType)
            continue;
        YType *t = item->content.type;
        children.clear();
        // Live children are queued for deletion. Children already deleted before this transaction
        // are queued for merging in cleanup, since their neighbours may now be deleted too and
        // merge with them.
        auto visit = [&](Item *i) {
            if (!i->deleted())
                children.push_back(i);
            else if (i->id.clock < beforeState(i->id.client))
                txn->mergeStructs.push_back(i->id);
        };
        for (Item *i = t->start; i; i = i->right)
            visit(i);
        for (auto &[k, i] : t->map)
            visit(i);
        // Reversed so that the first child is popped first, keeping document order.
        work.insert(work.end(), children.rbegin(), children.rend());
    }
}

// A GC struct keeps only its id and length. It loses its parent and key, and its flags drop
// kCountable, so it adds to no length.
void DocImpl::makeGC(Item *item)
{
    item->content = Content{};
    item->content.kind = kGC;
    item->parent = nullptr;
    item->hasParentSub = false;
    item->parentSub.clear();
    item->flags = kDeletedFlag;
}

// Drops a deleted item's content; the content of a collected type goes entirely, as GC structs.
void DocImpl::gcItem(Item *root, bool rootParentGCd)
{
    std::vector<std::pair<Item *, bool>> work{{root, rootParentGCd}};
    while (!work.empty()) {
        auto [item, parentGCd] = work.back();
        work.pop_back();
        if (item->isGC())
            continue;
        if (item->content.kind == kType) {
            YType *t = item->content.type;
            for (Item *i = t->start; i; i = i->right)
                work.emplace_back(i, true);
            // A map slot holds the key's latest item; walking left reaches every earlier value of
            // that key too.
            for (auto &[k, last] : t->map)
                for (Item *i = last; i; i = i->left)
                    work.emplace_back(i, true);
            // The emptied type is marked dead so that integrate turns any later item aimed at it
            // into GC.
            t->start = nullptr;
            t->map.clear();
            t->length = 0;
            t->dead = true;
            t->item = nullptr;
        }
        // Items inside a collected type become GC. The root item keeps its parent and list place
        // as kDeleted content of the same length, no longer countable.
        if (parentGCd) {
            makeGC(item);
        } else {
            item->content = Content{};
            item->content.kind = kDeleted;
            item->flags &= uint8_t(~kCountable);
        }
    }
}

std::optional<ID> DocImpl::missingDependency(const Item *item) const
{
    // Only origins and parents of other clients are checked against the state; one at or past that
    // client's state is not here yet.
    if (item->hasOrigin && item->origin.client != item->id.client &&
        item->origin.clock >= getState(item->origin.client))
        return item->origin;
    if (item->hasRightOrigin && item->rightOrigin.client != item->id.client &&
        item->rightOrigin.clock >= getState(item->rightOrigin.client))
        return item->rightOrigin;
    if (item->parentRef == ParentRef::parentItem && item->id.client != item->parentId.client &&
        item->parentId.clock >= getState(item->parentId.client))
        return item->parentId;
    return std::nullopt;
}

// Resolves origins and parent; returns the client whose struct is missing, if any (yjs getMissing).
std::optional<ClientID> DocImpl::getMissing(Item *item)
{
    // Checking first leaves the item untouched when it must wait, so it can be retried later.
    if (const std::optional<ID> missing = missingDependency(item))
        return missing->client;

    if (item->hasOrigin) {
        // Splitting makes the left neighbour end exactly at the origin, so the origin becomes that
        // struct's last id.
        item->left = getItemCleanEnd(item->origin);
        item->origin = item->left->lastId();
    }
    if (item->hasRightOrigin) {
        item->right = getItemCleanStart(item->rightOrigin);
        item->rightOrigin = item->right->id;
    }
    // A collected neighbour means the item's list is gone: with no parent, integrate stores it as
    // GC.
    if ((item->left && item->left->isGC()) || (item->right && item->right->isGC())) {
        item->parent = nullptr;
    } else if (item->parentRef == ParentRef::neighbours) {
        // With neither neighbour the parent stays null and the item becomes GC.
        if (item->left) {
            item->parent = item->left->parent;
            item->hasParentSub = item->left->hasParentSub;
            item->parentSub = item->left->parentSub;
        } else if (item->right) {
            item->parent = item->right->parent;
            item->hasParentSub = item->right->hasParentSub;
            item->parentSub = item->right->parentSub;
        }
    } else if (item->parentRef == ParentRef::rootName) {
        item->parent = rootType(item->parentName);
    } else {
        Item *p = getItem(item->parentId);
        // A parent item that was collected or holds no type gives no parent, so the item becomes
        // GC.
        item->parent = (!p->isGC() && p->content.kind == kType) ? p->content.type : nullptr;
    }
    return std::nullopt;
}

void DocImpl::integrateGC(Item *item, uint64_t offset)
{
    // The first `offset` clocks are already known; only the rest is stored.
    if (offset > 0) {
        item->id.clock += offset;
        item->length -= offset;
    }
    makeGC(item);
    addStruct(item);
}

// YATA integration, as yjs Item.integrate.
void DocImpl::integrate(Item *item, uint64_t offset)
{
    if (item->isGC()) {
        integrateGC(item, offset);
        return;
    }
    // The item's first `offset` clocks exist, so its left becomes the struct ending just before
    // the rest. For example, clock 10, length 5 and offset 2 give id clock 12, left ending at 11,
    // and length 3.
    if (offset > 0) {
        item->id.clock += offset;
        item->left = getItemCleanEnd(ID{item->id.client, item->id.clock - 1});
        item->hasOrigin = true;
        item->origin = item->left->lastId();
        Content rest = spliceContent(item->content, offset);
        // spliceContent yields the remaining content; the type pointer is carried over to it.
        rest.type = item->content.type;
        item->content = std::move(rest);
        item->length -= offset;
        // The rest of a struct we partly have belongs where its first part is, as the origin form it is
        // relayed in says. A forged struct that reuses those clocks under another parent or key would
        // otherwise join two lists, and merging across them leaves a map entry on a freed struct. A struct
        // already bound for collection (its parent or a neighbour collected) stays so.
        if (item->parent && item->left->isGC()) {
            item->parent = nullptr;
        } else if (item->parent) {
            item->parent = item->left->parent;
            item->hasParentSub = item->left->hasParentSub;
            item->parentSub = item->left->parentSub;
        }
    }
    if (!item->parent || item->parent->dead) {
        integrateGC(item, 0);
        return;
    }
    YType *parent = item->parent;
    // The search runs only when the given neighbours are not adjacent: there is no left and the
    // right is not first, or the left's right is not the item's right.
    if ((!item->left && (!item->right || item->right->left != nullptr)) ||
        (item->left && item->left->right != item->right)) {
        Item *left = item->left;
        Item *o;
        if (left) {
            o = left->right;
        } else if (item->hasParentSub) {
            // For a key the scan starts at the oldest value, found by walking left from the
            // latest.
            auto it = parent->map.find(item->parentSub);
            o = it != parent->map.end() ? it->second : nullptr;
            while (o && o->left)
                o = o->left;
        } else {
            o = parent->start;
        }
        std::unordered_set<Item *> conflicting;
        std::unordered_set<Item *> beforeOrigin;
        while (o && o != item->right) {
            beforeOrigin.insert(o);
            conflicting.insert(o);
            // Same origin: the item goes after an item of a lower client, and before one of a
            // higher client that shares its right origin.
            if (compareIds(item->hasOrigin, item->origin, o->hasOrigin, o->origin)) {
                if (o->id.client < item->id.client) {
                    left = o;
                    conflicting.clear();
                } else if (compareIds(item->hasRightOrigin, item->rightOrigin, o->hasRightOrigin, o->rightOrigin)) {
                    break;
                }
            } else if (o->hasOrigin && beforeOrigin.count(getItem(o->origin))) {
                if (!conflicting.count(getItem(o->origin))) {
                    left = o;
                    conflicting.clear();
                }
            } else {
                break;
            }
            o = o->right;
        }
        item->left = left;
    }
    if (item->left) {
        item->right = item->left->right;
        item->left->right = item;
    } else {
        Item *r;
        if (item->hasParentSub) {
            auto it = parent->map.find(item->parentSub);
            r = it != parent->map.end() ? it->second : nullptr;
            while (r && r->left)
                r = r->left;
        } else {
            r = parent->start;
            // With no left in a list, the item becomes the list's start.
            parent->start = item;
        }
        item->right = r;
    }
    if (item->right) {
        item->right->left = item;
    } else if (item->hasParentSub) {
        parent->map[item->parentSub] = item;
        if (item->left)
            deleteItem(item->left);
    }
    // Only live, countable list content adds to the parent's length.
    if (!item->hasParentSub && item->countable() && !item->deleted())
        parent->length += item->length;
    addStruct(item);
    // content integration
    if (item->content.kind == kDeleted) {
        addToDeleteSet(txn->ds, item->id.client, item->id.clock, item->length);
        item->flags |= kDeletedFlag;
    } else if (item->content.kind == kType) {
        // A decoded type moves into the document's `types`, so it lives as long as the document.
        if (item->ownedType)
            types.push_back(std::move(item->ownedType));
        item->content.type->item = item;
        item->content.type->itemId = item->id;
    }
    noteChanged(parent, item);
    // An item landing in a deleted type is deleted. A keyed item with something to its right is
    // not the key's newest value, so it is deleted too.
    if ((parent->item && parent->item->deleted()) || (item->hasParentSub && item->right))
        deleteItem(item);
}

bool DocImpl::mergeWith(Item *l, Item *r)
{
    // GC structs merge only with GC, by adding lengths.
    if (l->isGC() || r->isGC()) {
        if (l->isGC() && r->isGC()) {
            l->length += r->length;
            return true;
        }
        return false;
    }
    // Items merge only when r directly continues l: same client, consecutive clocks, r right of l
    // with its origin at l's last id, equal right origins, deletion state and kind, and content
    // that mergeContent accepts.
    if (r->hasOrigin && compareIds(true, r->origin, true, l->lastId()) && l->right == r &&
        compareIds(l->hasRightOrigin, l->rightOrigin, r->hasRightOrigin, r->rightOrigin) &&
        l->id.client == r->id.client && l->id.clock + l->length == r->id.clock && l->deleted() == r->deleted() &&
        l->content.kind == r->content.kind && mergeContent(l->content, r->content)) {
        l->right = r->right;
        if (l->right)
            l->right->left = l;
        l->length += r->length;
        return true;
    }
    return false;
}

// Merges structs[pos] into its left neighbour, then that into its own left, until one fails.
// Absorbed structs are freed and erased, and their count is returned. For example, pos 5 merging
// into 4, then 4 failing with 3, returns 1.
size_t DocImpl::tryToMergeWithLefts(std::vector<Item *> &structs, size_t pos)
{
    Item *right = structs[pos];
    Item *left = structs[pos - 1];
    size_t i = pos;
    for (; i > 0; right = left, left = i >= 2 ? structs[i - 2] : nullptr, --i) {
        if (left->deleted() == right->deleted() && left->isGC() == right->isGC()) {
            if (mergeWith(left, right)) {
                // The freed right struct may be a key's newest value; the map is repointed to the
                // struct that absorbed it.
                if (!right->isGC() && right->hasParentSub) {
                    auto it = right->parent->map.find(right->parentSub);
                    if (it != right->parent->map.end() && it->second == right)
                        it->second = left;
                }
                continue;
            }
        }
        break;
    }
    size_t merged = pos - i;
    if (merged) {
        for (size_t k = pos + 1 - merged; k <= pos; ++k)
            delete structs[k];
        structs.erase(structs.begin() + long(pos + 1 - merged), structs.begin() + long(pos + 1));
    }
    return merged;
}

void DocImpl::tryGcDeleteSet(const DeleteSet &ds)
{
    for (auto &[client, dels] : ds) {
        auto it = clients.find(client);
        if (it == clients.end())
            continue;
        auto &structs = it->second;
        // Ranges that start at or past the client's state cover structs this document lacks and
        // are skipped.
        for (size_t di = dels.size(); di-- > 0;) {
            auto [clock, len] = dels[di];
            uint64_t end = clock + len;
            if (len == 0 || clock >= getState(client))
                continue;
            for (size_t si = findIndexSS(structs, clock); si < structs.size() && structs[si]->id.clock < end; ++si) {
                Item *s = structs[si];
                if (!s->isGC() && s->deleted())
                    gcItem(s, false);
            }
        }
    }
}

void DocImpl::tryMergeDeleteSet(const DeleteSet &ds)
{
    for (auto &[client, dels] : ds) {
        auto it = clients.find(client);
        if (it == clients.end())
            continue;
        auto &structs = it->second;
        for (size_t di = dels.size(); di-- > 0;) {
            auto [clock, len] = dels[di];
            if (len == 0 || clock >= getState(client))
                continue;
            // Starts one struct past the range's end, clamped to the last index, so a struct just
            // after the range can merge in as well.
            size_t most = std::min(structs.size() - 1, 1 + findIndexSS(structs, clock + len - 1));
            for (long si = long(most); si > 0 && structs[size_t(si)]->id.clock >= clock;)
                si -= 1 + long(tryToMergeWithLefts(structs, size_t(si)));
        }
    }
}

void DocImpl::cleanup()
{
    TxnState &t = *txn;
    // Deleted content is collected before merging, so emptied structs can merge with one another.
    sortAndMerge(t.ds);
    tryGcDeleteSet(t.ds);
    tryMergeDeleteSet(t.ds);
    for (auto &[client, beforeClock] : t.before) {
        auto &structs = clients[client];
        // Index 0 has no left to merge with, so the walk stops at 1 at the least.
        size_t first = std::max<size_t>(findIndexSS(structs, beforeClock), 1);
        for (size_t i = structs.size() - 1; i >= first;) {
            size_t m = tryToMergeWithLefts(structs, i);
            // The walk stops before subtracting would go below `first`, where the unsigned index
            // could wrap.
            if (i < first + 1 + m)
                break;
            i -= 1 + m;
        }
    }
    for (size_t k = t.mergeStructs.size(); k-- > 0;) {
        ID id = t.mergeStructs[k];
        auto it = clients.find(id.client);
        if (it == clients.end() || id.clock >= getState(id.client))
            continue;
        auto &structs = it->second;
        size_t pos = findIndexSS(structs, id.clock);
        // When more than one struct merged, the one at `pos` was absorbed into its left as well,
        // and `pos` no longer holds it.
        if (pos + 1 < structs.size() && tryToMergeWithLefts(structs, pos + 1) > 1)
            continue;
        if (pos > 0)
            tryToMergeWithLefts(structs, pos);
    }
    // When a remote transaction added structs under this document's own client id, a fresh random
    // id is chosen for later local writes.
    if (!t.local && t.before.count(client))
        client = randomClientId();
}

} // namespace ycrdt::detail
