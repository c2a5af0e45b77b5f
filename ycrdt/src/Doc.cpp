// The document: struct store, YATA integration, delete sets, garbage collection, pending structs and the v1
// update coding. The algorithms follow yjs 13.6 step by step so that every peer converges on the same document
// and writes the same bytes.
#include "Internal.h"

#include <random>
#include <set>

namespace ycrdt {
namespace detail {

namespace {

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
    switch (c.ref) {
    case kGC:
    case kSkip:
    case kDeleted:
        return deletedLen;
    case kJSON:
    case kAny:
        return c.offs.size();
    case kString:
        return utf16Length(c.a);
    default:
        return 1;
    }
}

bool contentCountable(uint8_t ref)
{
    return ref != kDeleted && ref != kFormat && ref != kGC && ref != kSkip;
}

void splitElements(Content &left, Content &right, uint64_t offset)
{
    uint32_t at = left.offs[offset];
    right.a = left.a.substr(at);
    left.a.resize(at);
    right.offs.assign(left.offs.begin() + long(offset), left.offs.end());
    for (uint32_t &o : right.offs)
        o -= at;
    left.offs.resize(offset);
}

// Splits a content at offset (content units) into left (kept) and the returned right part.
Content spliceContent(Content &c, uint64_t offset)
{
    Content r;
    r.ref = c.ref;
    switch (c.ref) {
    case kJSON:
    case kAny:
        splitElements(c, r, offset);
        break;
    case kString: {
        bool broken = false;
        size_t at = utf8OffsetOfUtf16(c.a, offset, broken);
        if (broken) {
            // A surrogate pair cannot be split: like yjs, both halves become U+FFFD.
            r.a = "\xEF\xBF\xBD" + c.a.substr(at + 4);
            c.a = c.a.substr(0, at) + "\xEF\xBF\xBD";
        } else {
            r.a = c.a.substr(at);
            c.a.resize(at);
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
    switch (l.ref) {
    case kDeleted:
        return true;
    case kString:
        l.a += r.a;
        return true;
    case kJSON:
    case kAny: {
        uint32_t base = uint32_t(l.a.size());
        l.a += r.a;
        for (uint32_t o : r.offs)
            l.offs.push_back(o + base);
        return true;
    }
    default:
        return false;
    }
}

void addToDeleteSet(DeleteSet &ds, ClientID client, uint64_t clock, uint64_t len)
{
    ds[client].emplace_back(clock, len);
}

void sortAndMerge(DeleteSet &ds)
{
    for (auto &[client, dels] : ds) {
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
        if (!dels.empty())
            dels.resize(j);
    }
}

void writeDeleteSet(Encoder &e, const DeleteSet &ds)
{
    size_t n = 0;
    for (auto &[c, r] : ds)
        n += r.empty() ? 0 : 1;
    e.varUint(n);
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
                if (len > kMaxSafeInteger - clock)
                    Decoder::fail("delete range out of range");
                // An empty range deletes nothing; kept waiting and relayed it would make yjs peers fail.
                if (len > 0)
                    ranges.emplace_back(clock, len);
            }
            if (ranges.empty())
                ds.erase(client);
        }
    }
    return ds;
}

} // namespace

struct ParsedClient {
    size_t i = 0;
    std::vector<std::unique_ptr<Item>> refs;
};

struct DocImpl {
    Doc *doc;
    ClientID client;
    std::unordered_map<ClientID, std::vector<Item *>> clients;
    std::map<std::string, std::unique_ptr<YType>, std::less<>> roots;
    std::vector<std::unique_ptr<YType>> types; // nested types live as long as the document, so handles stay valid
    std::map<ClientID, std::vector<std::unique_ptr<Item>>> pending;
    std::map<ClientID, uint64_t> pendingMissing;
    DeleteSet pendingDs;
    std::unique_ptr<TxnState> txn;
    std::function<void(const TransactionChanges &)> observer;

    DocImpl(Doc *d, ClientID c) : doc(d), client(c) {}
    static DocImpl &of(Transaction &t) { return *t.doc().impl_; }
    template <class H> static H handle(YType *t) { return H(t); }
    ~DocImpl()
    {
        for (auto &[c, structs] : clients)
            for (Item *i : structs)
                delete i;
    }

    // ---- struct store ----

    uint64_t getState(ClientID c) const
    {
        auto it = clients.find(c);
        if (it == clients.end() || it->second.empty())
            return 0;
        Item *last = it->second.back();
        return last->id.clock + last->length;
    }

    static size_t findIndexSS(const std::vector<Item *> &structs, uint64_t clock)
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

    Item *getItem(const ID &id)
    {
        auto &structs = clients.at(id.client);
        return structs[findIndexSS(structs, id.clock)];
    }

    uint64_t beforeState(ClientID c) const
    {
        auto it = txn->before.find(c);
        return it != txn->before.end() ? it->second : getState(c);
    }

    void addStruct(Item *item)
    {
        auto &structs = clients[item->id.client];
        uint64_t state = structs.empty() ? 0 : structs.back()->id.clock + structs.back()->length;
        if (state != item->id.clock)
            throw std::logic_error("ycrdt: struct added out of order");
        txn->before.try_emplace(item->id.client, state);
        structs.push_back(item);
    }

    Item *splitItem(Item *left, uint64_t diff)
    {
        auto *right = new Item();
        right->id = ID{left->id.client, left->id.clock + diff};
        right->left = left;
        right->hasOrigin = true;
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
        txn->mergeStructs.push_back(right->id);
        if (right->hasParentSub && right->right == nullptr)
            right->parent->map[right->parentSub] = right;
        left->length = diff;
        return right;
    }

    size_t findIndexCleanStart(std::vector<Item *> &structs, uint64_t clock)
    {
        size_t index = findIndexSS(structs, clock);
        Item *s = structs[index];
        if (s->id.clock < clock && !s->isGC()) {
            structs.insert(structs.begin() + long(index) + 1, splitItem(s, clock - s->id.clock));
            return index + 1;
        }
        return index;
    }

    Item *getItemCleanStart(const ID &id)
    {
        auto &structs = clients.at(id.client);
        return structs[findIndexCleanStart(structs, id.clock)];
    }

    Item *getItemCleanEnd(const ID &id)
    {
        auto &structs = clients.at(id.client);
        size_t index = findIndexSS(structs, id.clock);
        Item *s = structs[index];
        if (id.clock != s->id.clock + s->length - 1 && !s->isGC())
            structs.insert(structs.begin() + long(index) + 1, splitItem(s, id.clock - s->id.clock + 1));
        return s;
    }

    // ---- types ----

    YType *rootType(std::string_view name)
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

    YType *rootOfKind(std::string_view name, TypeKind kind, int typeRef)
    {
        YType *t = rootType(name);
        if (t->kind == TypeKind::Unknown) {
            t->kind = kind;
            t->typeRef = typeRef;
        } else if (t->kind != kind) {
            throw std::logic_error("ycrdt: root type \"" + std::string(name) + "\" already exists with another kind");
        }
        return t;
    }

    static TypeKind kindOfRef(int ref)
    {
        switch (ref) {
        case 0:
            return TypeKind::Array;
        case 1:
            return TypeKind::Map;
        case 2:
            return TypeKind::Text;
        default:
            return TypeKind::Other;
        }
    }

    // ---- item life ----

    // A key of `parent` was set or removed by `item`. Like yjs, only types that were there before the transaction
    // count: what happens inside a type the transaction made is part of making it.
    void noteChanged(YType *parent, const Item *item)
    {
        if (!observer || !item->hasParentSub)
            return;
        if (!parent->isRoot) {
            const Item *owner = parent->item;
            if (!owner || owner->deleted() || owner->id.clock >= beforeState(owner->id.client))
                return;
        }
        txn->changedKeys[parent].insert(item->parentSub);
    }

    // The changes to report once a transaction is over: types deleted meanwhile are left out.
    TransactionChanges takeChanges()
    {
        TransactionChanges changes;
        changes.local = txn->local;
        for (auto &[type, keys] : txn->changedKeys) {
            if (!type->isRoot && (type->dead || !type->item || type->item->deleted()))
                continue;
            changes.types.push_back({Map(type), type->isRoot ? type->rootName : std::string(), std::move(keys)});
        }
        txn->changedKeys.clear();
        return changes;
    }

    // Deleting a type deletes everything in it. Nested types are walked with an explicit stack: a peer can nest
    // them deeper than the call stack could follow.
    void deleteItem(Item *root)
    {
        std::vector<Item *> work{root};
        std::vector<Item *> children;
        while (!work.empty()) {
            Item *item = work.back();
            work.pop_back();
            if (item->deleted())
                continue;
            YType *parent = item->parent;
            if (item->countable() && !item->hasParentSub)
                parent->length -= item->length;
            item->flags |= kDeletedFlag;
            addToDeleteSet(txn->ds, item->id.client, item->id.clock, item->length);
            noteChanged(parent, item);
            if (item->content.ref != kType)
                continue;
            YType *t = item->content.type;
            children.clear();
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
            work.insert(work.end(), children.rbegin(), children.rend());
        }
    }

    void makeGC(Item *item)
    {
        item->content = Content{};
        item->content.ref = kGC;
        item->parent = nullptr;
        item->hasParentSub = false;
        item->parentSub.clear();
        item->flags = kDeletedFlag;
    }

    // Drops a deleted item's content; the content of a collected type goes entirely, as GC structs.
    void gcItem(Item *root, bool rootParentGCd)
    {
        std::vector<std::pair<Item *, bool>> work{{root, rootParentGCd}};
        while (!work.empty()) {
            auto [item, parentGCd] = work.back();
            work.pop_back();
            if (item->isGC())
                continue;
            if (item->content.ref == kType) {
                YType *t = item->content.type;
                for (Item *i = t->start; i; i = i->right)
                    work.emplace_back(i, true);
                for (auto &[k, last] : t->map)
                    for (Item *i = last; i; i = i->left)
                        work.emplace_back(i, true);
                t->start = nullptr;
                t->map.clear();
                t->length = 0;
                t->dead = true;
                t->item = nullptr;
            }
            if (parentGCd) {
                makeGC(item);
            } else {
                item->content = Content{};
                item->content.ref = kDeleted;
                item->flags &= uint8_t(~kCountable);
            }
        }
    }

    // Resolves origins and parent; returns the client whose struct is missing, if any (yjs getMissing).
    std::optional<ClientID> getMissing(Item *item)
    {
        if (item->hasOrigin && item->origin.client != item->id.client &&
            item->origin.clock >= getState(item->origin.client))
            return item->origin.client;
        if (item->hasRightOrigin && item->rightOrigin.client != item->id.client &&
            item->rightOrigin.clock >= getState(item->rightOrigin.client))
            return item->rightOrigin.client;
        if (item->parentKind == 2 && item->id.client != item->parentId.client &&
            item->parentId.clock >= getState(item->parentId.client))
            return item->parentId.client;

        if (item->hasOrigin) {
            item->left = getItemCleanEnd(item->origin);
            item->origin = item->left->lastId();
        }
        if (item->hasRightOrigin) {
            item->right = getItemCleanStart(item->rightOrigin);
            item->rightOrigin = item->right->id;
        }
        if ((item->left && item->left->isGC()) || (item->right && item->right->isGC())) {
            item->parent = nullptr;
        } else if (item->parentKind == 0) {
            if (item->left) {
                item->parent = item->left->parent;
                item->hasParentSub = item->left->hasParentSub;
                item->parentSub = item->left->parentSub;
            } else if (item->right) {
                item->parent = item->right->parent;
                item->hasParentSub = item->right->hasParentSub;
                item->parentSub = item->right->parentSub;
            }
        } else if (item->parentKind == 1) {
            item->parent = rootType(item->parentName);
        } else {
            Item *p = getItem(item->parentId);
            item->parent = (!p->isGC() && p->content.ref == kType) ? p->content.type : nullptr;
        }
        return std::nullopt;
    }

    void integrateGC(Item *item, uint64_t offset)
    {
        if (offset > 0) {
            item->id.clock += offset;
            item->length -= offset;
        }
        makeGC(item);
        addStruct(item);
    }

    // YATA integration, as yjs Item.integrate.
    void integrate(Item *item, uint64_t offset)
    {
        if (item->isGC()) {
            integrateGC(item, offset);
            return;
        }
        if (offset > 0) {
            item->id.clock += offset;
            item->left = getItemCleanEnd(ID{item->id.client, item->id.clock - 1});
            item->hasOrigin = true;
            item->origin = item->left->lastId();
            Content rest = spliceContent(item->content, offset);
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
        if ((!item->left && (!item->right || item->right->left != nullptr)) ||
            (item->left && item->left->right != item->right)) {
            Item *left = item->left;
            Item *o;
            if (left) {
                o = left->right;
            } else if (item->hasParentSub) {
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
        if (!item->hasParentSub && item->countable() && !item->deleted())
            parent->length += item->length;
        addStruct(item);
        // content integration
        if (item->content.ref == kDeleted) {
            addToDeleteSet(txn->ds, item->id.client, item->id.clock, item->length);
            item->flags |= kDeletedFlag;
        } else if (item->content.ref == kType) {
            if (item->ownedType)
                types.push_back(std::move(item->ownedType));
            item->content.type->item = item;
            item->content.type->itemId = item->id;
        }
        noteChanged(parent, item);
        if ((parent->item && parent->item->deleted()) || (item->hasParentSub && item->right))
            deleteItem(item);
    }

    // ---- merging after a transaction ----

    bool mergeWith(Item *l, Item *r)
    {
        if (l->isGC() || r->isGC()) {
            if (l->isGC() && r->isGC()) {
                l->length += r->length;
                return true;
            }
            return false;
        }
        if (r->hasOrigin && compareIds(true, r->origin, true, l->lastId()) && l->right == r &&
            compareIds(l->hasRightOrigin, l->rightOrigin, r->hasRightOrigin, r->rightOrigin) &&
            l->id.client == r->id.client && l->id.clock + l->length == r->id.clock && l->deleted() == r->deleted() &&
            l->content.ref == r->content.ref && mergeContent(l->content, r->content)) {
            l->right = r->right;
            if (l->right)
                l->right->left = l;
            l->length += r->length;
            return true;
        }
        return false;
    }

    size_t tryToMergeWithLefts(std::vector<Item *> &structs, size_t pos)
    {
        Item *right = structs[pos];
        Item *left = structs[pos - 1];
        size_t i = pos;
        for (; i > 0; right = left, left = i >= 2 ? structs[i - 2] : nullptr, --i) {
            if (left->deleted() == right->deleted() && left->isGC() == right->isGC()) {
                if (mergeWith(left, right)) {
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

    void tryGcDeleteSet(const DeleteSet &ds)
    {
        for (auto &[client, dels] : ds) {
            auto it = clients.find(client);
            if (it == clients.end())
                continue;
            auto &structs = it->second;
            for (size_t di = dels.size(); di-- > 0;) {
                auto [clock, len] = dels[di];
                uint64_t end = clock + len;
                if (len == 0 || clock >= getState(client))
                    continue;
                for (size_t si = findIndexSS(structs, clock); si < structs.size() && structs[si]->id.clock < end;
                     ++si) {
                    Item *s = structs[si];
                    if (!s->isGC() && s->deleted())
                        gcItem(s, false);
                }
            }
        }
    }

    void tryMergeDeleteSet(const DeleteSet &ds)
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
                size_t most = std::min(structs.size() - 1, 1 + findIndexSS(structs, clock + len - 1));
                for (long si = long(most); si > 0 && structs[size_t(si)]->id.clock >= clock;)
                    si -= 1 + long(tryToMergeWithLefts(structs, size_t(si)));
            }
        }
    }

    void cleanup()
    {
        TxnState &t = *txn;
        sortAndMerge(t.ds);
        tryGcDeleteSet(t.ds);
        tryMergeDeleteSet(t.ds);
        for (auto &[client, beforeClock] : t.before) {
            auto &structs = clients[client];
            size_t first = std::max<size_t>(findIndexSS(structs, beforeClock), 1);
            for (size_t i = structs.size() - 1; i >= first;) {
                size_t m = tryToMergeWithLefts(structs, i);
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
            if (pos + 1 < structs.size() && tryToMergeWithLefts(structs, pos + 1) > 1)
                continue;
            if (pos > 0)
                tryToMergeWithLefts(structs, pos);
        }
        if (!t.local && t.before.count(client))
            client = randomClientId();
    }

    // ---- local operations ----

    Item *newLocalItem(YType *parent, Item *left, Item *right, Content content)
    {
        auto *item = new Item();
        item->id = ID{client, getState(client)};
        item->left = left;
        if (left) {
            item->hasOrigin = true;
            item->origin = left->lastId();
        }
        item->right = right;
        if (right) {
            item->hasRightOrigin = true;
            item->rightOrigin = right->id;
        }
        item->parent = parent;
        item->content = std::move(content);
        item->length = contentLength(item->content, 0);
        item->flags = contentCountable(item->content.ref) ? kCountable : 0;
        return item;
    }

    static Content anyContent(const std::vector<const Value *> &values)
    {
        Content c;
        c.ref = kAny;
        Encoder e;
        for (const Value *v : values) {
            c.offs.push_back(uint32_t(e.buf.size()));
            writeAny(e, *v);
        }
        c.a.assign(e.buf.begin(), e.buf.end());
        return c;
    }

    YType *newType(TypeKind kind, int ref)
    {
        auto t = std::make_unique<YType>();
        t->kind = kind;
        t->typeRef = ref;
        YType *raw = t.get();
        types.push_back(std::move(t));
        return raw;
    }

    static Content typeContent(YType *t)
    {
        Content c;
        c.ref = kType;
        c.type = t;
        return c;
    }

    Content contentForValue(const Value &v)
    {
        if (auto *b = v.getIf<Bytes>()) {
            Content c;
            c.ref = kBinary;
            c.a.assign(b->begin(), b->end());
            return c;
        }
        if (auto *d = v.getIf<SubDoc>()) {
            Content c;
            c.ref = kDoc;
            c.a = sanitizeUtf8(d->guid);
            c.b = std::string("\x76\x00", 2); // writeAny({}): the options of a default document
            return c;
        }
        if (v.is<Map>() || v.is<Text>() || v.is<Array>() || v.is<OtherType>())
            throw std::invalid_argument("ycrdt: an existing shared type cannot be stored again; create a new one");
        return anyContent({&v});
    }

    // The struct holding `id`, or null when this document has none (never received, or beyond its state).
    Item *findItem(const ID &id)
    {
        auto it = clients.find(id.client);
        if (it == clients.end() || it->second.empty() || id.clock >= getState(id.client))
            return nullptr;
        return it->second[findIndexSS(it->second, id.clock)];
    }

    bool chainReaches(Item *item, const ID &target)
    {
        uint64_t upTo = item->id.clock + item->length - 1;
        // Origins always point to structs integrated earlier, so the walk ends; the bound guards forged input.
        for (size_t steps = 0; item && steps < (size_t(1) << 24); ++steps) {
            if (item->id.client == target.client && item->id.clock <= target.clock && target.clock <= upTo)
                return true;
            if (item->isGC() || !item->hasOrigin)
                return false;
            // An origin inside a merged struct stands for that clock and the ones before it, not those after.
            upTo = item->origin.clock;
            item = findItem(item->origin);
        }
        return false;
    }

    void mapSet(YType *parent, std::string_view key, Content content, bool concurrent = false,
                std::optional<ID> known = std::nullopt, std::optional<ClientID> writer = std::nullopt)
    {
        const ClientID own = client;
        if (writer)
            client = *writer;
        struct Restore {
            ClientID &client;
            ClientID own;
            ~Restore() { client = own; }
        } restore{client, own};
        if (parent->dead)
            return;
        auto it = parent->map.find(key);
        Item *left = it != parent->map.end() ? it->second : nullptr;
        if (concurrent) {
            left = nullptr;
            Item *found = known ? findItem(*known) : nullptr;
            if (found && !found->isGC() && found->parent == parent && found->hasParentSub && found->parentSub == key)
                left = getItemCleanEnd(*known);
        }
        Item *item = newLocalItem(parent, left, nullptr, std::move(content));
        item->hasParentSub = true;
        item->parentSub = sanitizeUtf8(key);
        integrate(item, 0);
    }

    void listInsertAfter(YType *parent, Item *ref, std::vector<Value> &values)
    {
        if (parent->dead)
            return;
        Item *left = ref;
        Item *right = ref ? ref->right : parent->start;
        std::vector<const Value *> json;
        auto pack = [&] {
            if (json.empty())
                return;
            Item *item = newLocalItem(parent, left, right, anyContent(json));
            integrate(item, 0);
            left = item;
            json.clear();
        };
        for (const Value &v : values) {
            if (v.is<Bytes>() || v.is<SubDoc>() || v.is<Map>() || v.is<Text>() || v.is<Array>() || v.is<OtherType>()) {
                pack();
                Item *item = newLocalItem(parent, left, right, contentForValue(v));
                integrate(item, 0);
                left = item;
            } else {
                json.push_back(&v);
            }
        }
        pack();
    }

    Item *listPositionForInsert(YType *parent, uint64_t index)
    {
        if (index > parent->length)
            throw std::out_of_range("ycrdt: index beyond the end of the array");
        if (index == 0)
            return nullptr;
        Item *n = parent->start;
        for (; n; n = n->right) {
            if (!n->deleted() && n->countable()) {
                if (index <= n->length) {
                    if (index < n->length)
                        getItemCleanStart(ID{n->id.client, n->id.clock + index});
                    break;
                }
                index -= n->length;
            }
        }
        return n;
    }

    void listDelete(YType *parent, uint64_t index, uint64_t length)
    {
        if (length == 0 || parent->dead)
            return;
        if (index + length > parent->length)
            throw std::out_of_range("ycrdt: range beyond the end");
        Item *n = parent->start;
        for (; n && index > 0; n = n->right) {
            if (!n->deleted() && n->countable()) {
                if (index < n->length)
                    getItemCleanStart(ID{n->id.client, n->id.clock + index});
                index -= std::min(index, n->length);
            }
        }
        while (length > 0 && n) {
            if (!n->deleted()) {
                if (length < n->length)
                    getItemCleanStart(ID{n->id.client, n->id.clock + length});
                deleteItem(n);
                length -= std::min(length, n->length);
            }
            n = n->right;
        }
    }

    // Y.Text insert of plain text: find the position, then skip deleted items and formats that change nothing,
    // exactly as yjs's findPosition + minimizeAttributeChanges do, so the new item gets the same neighbours.
    void textInsert(YType *parent, uint64_t index, std::string_view utf8)
    {
        if (parent->dead)
            return;
        std::string s = sanitizeUtf8(utf8);
        if (s.empty())
            return;
        std::map<std::string, std::string> attrs;
        auto applyFormat = [&](Item *f) {
            if (f->content.b == "null")
                attrs.erase(f->content.a);
            else
                attrs[f->content.a] = f->content.b;
        };
        Item *left = nullptr;
        Item *right = parent->start;
        uint64_t count = index;
        while (right && count > 0) {
            if (right->content.ref == kFormat) {
                if (!right->deleted())
                    applyFormat(right);
            } else if (!right->deleted()) {
                if (count < right->length)
                    getItemCleanStart(ID{right->id.client, right->id.clock + count});
                count -= std::min(count, right->length);
            }
            left = right;
            right = right->right;
        }
        const std::map<std::string, std::string> wanted = attrs;
        while (right) {
            if (right->deleted()) {
            } else if (right->content.ref == kFormat) {
                auto it = wanted.find(right->content.a);
                std::string want = it != wanted.end() ? it->second : "null";
                if (want != right->content.b)
                    break;
                applyFormat(right);
            } else {
                break;
            }
            left = right;
            right = right->right;
        }
        Content c;
        c.ref = kString;
        c.a = std::move(s);
        integrate(newLocalItem(parent, left, right, std::move(c)), 0);
    }

    void textDelete(YType *parent, uint64_t index, uint64_t length)
    {
        if (length == 0 || parent->dead)
            return;
        Item *right = parent->start;
        uint64_t count = index;
        while (right && count > 0) {
            if (right->content.ref != kFormat && !right->deleted()) {
                if (count < right->length)
                    getItemCleanStart(ID{right->id.client, right->id.clock + count});
                count -= std::min(count, right->length);
            }
            right = right->right;
        }
        while (length > 0 && right) {
            if (!right->deleted() &&
                (right->content.ref == kString || right->content.ref == kEmbed || right->content.ref == kType)) {
                if (length < right->length)
                    getItemCleanStart(ID{right->id.client, right->id.clock + length});
                length -= std::min(length, right->length);
                deleteItem(right);
            }
            right = right->right;
        }
    }

    // ---- reading ----

    Value typeValue(YType *t)
    {
        switch (t->kind) {
        case TypeKind::Map:
            return Value(Map(t));
        case TypeKind::Text:
            return Value(Text(t));
        case TypeKind::Array:
            return Value(Array(t));
        default:
            return Value(OtherType{t->typeRef});
        }
    }

    static Value elementValue(const Content &c, size_t k)
    {
        size_t begin = c.offs[k];
        size_t end = k + 1 < c.offs.size() ? c.offs[k + 1] : c.a.size();
        std::string_view raw(c.a.data() + begin, end - begin);
        if (c.ref == kAny) {
            Decoder d(raw);
            return readAny(d);
        }
        auto v = parseJson(raw);
        return v ? std::move(*v) : Value();
    }

    // Every value of an item's content, as yjs getContent gives them.
    void contentValues(const Item *item, std::vector<Value> &out)
    {
        const Content &c = item->content;
        switch (c.ref) {
        case kAny:
        case kJSON:
            for (size_t k = 0; k < c.offs.size(); ++k)
                out.push_back(elementValue(c, k));
            break;
        case kBinary:
            out.emplace_back(Bytes(c.a.begin(), c.a.end()));
            break;
        case kString: {
            // getContent splits a string into UTF-16 units; a surrogate half has no UTF-8 form.
            for (size_t i = 0; i < c.a.size();) {
                unsigned char ch = uint8_t(c.a[i]);
                size_t len = ch < 0x80 ? 1 : ch < 0xe0 ? 2 : ch < 0xf0 ? 3 : 4;
                if (len == 4) {
                    out.emplace_back(std::string("\xEF\xBF\xBD"));
                    out.emplace_back(std::string("\xEF\xBF\xBD"));
                } else {
                    out.emplace_back(c.a.substr(i, len));
                }
                i += len;
            }
            break;
        }
        case kEmbed: {
            auto v = parseJson(c.a);
            out.push_back(v ? std::move(*v) : Value());
            break;
        }
        case kType:
            out.push_back(typeValue(c.type));
            break;
        case kDoc:
            out.emplace_back(SubDoc{c.a});
            break;
        default:
            break;
        }
    }

    std::optional<Value> mapGet(YType *t, std::string_view key)
    {
        auto it = t->map.find(key);
        if (it == t->map.end() || it->second->deleted())
            return std::nullopt;
        return lastValue(it->second);
    }

    Value lastValue(Item *item)
    {
        const Content &c = item->content;
        if (c.ref == kAny || c.ref == kJSON)
            return c.offs.empty() ? Value() : elementValue(c, c.offs.size() - 1);
        std::vector<Value> vals;
        contentValues(item, vals);
        return vals.empty() ? Value() : std::move(vals.back());
    }

    // ---- decoding ----

    std::unique_ptr<YType> readType(Decoder &d)
    {
        uint64_t ref = d.varUint();
        if (ref > 6)
            Decoder::fail("unknown type ref");
        auto t = std::make_unique<YType>();
        t->typeRef = int(ref);
        t->kind = kindOfRef(int(ref));
        if (ref == 3 || ref == 5)
            t->nodeName = std::string(d.string());
        return t;
    }

    void readContent(Decoder &d, Item &item, uint8_t ref)
    {
        Content &c = item.content;
        c.ref = ref;
        switch (ref) {
        case kDeleted:
            item.length = d.varUint();
            return;
        case kJSON: {
            uint64_t n = d.varUint();
            for (uint64_t k = 0; k < n; ++k) {
                std::string_view s = d.string();
                if (!parseJson(s))
                    Decoder::fail("malformed JSON content");
                c.offs.push_back(uint32_t(c.a.size()));
                c.a.append(s);
            }
            item.length = n;
            return;
        }
        case kBinary:
            c.a = std::string(d.varBytes());
            break;
        case kString:
            c.a = std::string(d.string());
            break;
        case kEmbed:
            c.a = std::string(d.string());
            if (!parseJson(c.a) || c.a == "undefined")
                Decoder::fail("malformed embed");
            break;
        case kFormat:
            c.a = std::string(d.string());
            c.b = std::string(d.string());
            if (!parseJson(c.b) || c.b == "undefined")
                Decoder::fail("malformed format value");
            break;
        case kType:
            item.ownedType = readType(d);
            c.type = item.ownedType.get();
            break;
        case kAny: {
            uint64_t n = d.varUint();
            const uint8_t *start = d.cursor();
            for (uint64_t k = 0; k < n; ++k) {
                c.offs.push_back(uint32_t(d.cursor() - start));
                skipAny(d);
            }
            c.a.assign(reinterpret_cast<const char *>(start), size_t(d.cursor() - start));
            item.length = n;
            return;
        }
        case kDoc: {
            c.a = std::string(d.string());
            const uint8_t *start = d.cursor();
            skipAny(d);
            c.b.assign(reinterpret_cast<const char *>(start), size_t(d.cursor() - start));
            break;
        }
        default:
            Decoder::fail("unknown content ref");
        }
        item.length = contentLength(c, 0);
    }

    struct Parsed {
        std::map<ClientID, ParsedClient> clients;
        DeleteSet ds;
    };

    Parsed parseUpdate(std::span<const uint8_t> update)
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
                uint8_t ref = info & 0x1f;
                if (ref == kGC || ref == kSkip) {
                    item->content.ref = ref;
                    item->length = d.varUint();
                    item->flags = kDeletedFlag;
                } else {
                    if (info & 0x80) {
                        item->hasOrigin = true;
                        item->origin.client = d.varUint();
                        item->origin.clock = d.varUint();
                    }
                    if (info & 0x40) {
                        item->hasRightOrigin = true;
                        item->rightOrigin.client = d.varUint();
                        item->rightOrigin.clock = d.varUint();
                    }
                    if ((info & 0xc0) == 0) {
                        if (d.varUint() == 1) {
                            item->parentKind = 1;
                            item->parentName = std::string(d.string());
                        } else {
                            item->parentKind = 2;
                            item->parentId.client = d.varUint();
                            item->parentId.clock = d.varUint();
                        }
                        if (info & 0x20) {
                            item->hasParentSub = true;
                            item->parentSub = std::string(d.string());
                        }
                    }
                    readContent(d, *item, ref);
                    item->flags = contentCountable(ref) ? kCountable : 0;
                    // A struct can only point at what its author had seen: at an earlier clock of its own client.
                    auto selfRef = [&](bool has, const ID &id) { return has && id.client == c && id.clock >= clock; };
                    if (selfRef(item->hasOrigin, item->origin) || selfRef(item->hasRightOrigin, item->rightOrigin) ||
                        selfRef(item->parentKind == 2, item->parentId))
                        Decoder::fail("struct refers to itself or its future");
                }
                if (item->length == 0 && !item->isSkip())
                    Decoder::fail("empty struct");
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

    // ---- applying ----

    // yjs integrateStructs: integrates what it can, leaving structs whose dependencies are missing in `rest`.
    void integrateStructs(std::map<ClientID, ParsedClient> &refs,
                          std::map<ClientID, std::vector<std::unique_ptr<Item>>> &rest,
                          std::map<ClientID, uint64_t> &missingSV)
    {
        std::vector<ClientID> ids;
        for (auto &[c, pc] : refs)
            ids.push_back(c);
        if (ids.empty())
            return;
        std::vector<std::unique_ptr<Item>> stack;
        auto nextTarget = [&]() -> ParsedClient * {
            while (!ids.empty()) {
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
            if (it == missingSV.end() || it->second > clock)
                missingSV[c] = clock;
        };
        std::unique_ptr<Item> head = std::move(cur->refs[cur->i++]);
        std::unordered_map<ClientID, uint64_t> state;
        auto addStackToRest = [&] {
            for (auto &item : stack) {
                ClientID c = item->id.client;
                auto it = refs.find(c);
                auto &out = rest[c];
                if (it != refs.end() && !it->second.refs.empty()) {
                    ParsedClient &pc = it->second;
                    // the failed struct goes first, then everything after it
                    out.push_back(std::move(item));
                    for (size_t k = pc.i; k < pc.refs.size(); ++k)
                        out.push_back(std::move(pc.refs[k]));
                    pc.refs.clear();
                    pc.i = 0;
                } else {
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
                uint64_t localClock = sit != state.end() ? sit->second : state.emplace(hc, getState(hc)).first->second;
                if (localClock < head->id.clock) {
                    updateMissing(hc, head->id.clock - 1);
                    stack.push_back(std::move(head));
                    addStackToRest();
                } else {
                    uint64_t offset = localClock - head->id.clock;
                    std::optional<ClientID> missing = head->isGC() ? std::nullopt : getMissing(head.get());
                    if (missing) {
                        auto it = refs.find(*missing);
                        stack.push_back(std::move(head));
                        if (it == refs.end() || it->second.i >= it->second.refs.size()) {
                            updateMissing(*missing, getState(*missing));
                            addStackToRest();
                        } else {
                            head = std::move(it->second.refs[it->second.i++]);
                            continue;
                        }
                    } else if (offset < head->length) {
                        Item *raw = head.release();
                        state[hc] = raw->id.clock + raw->length;
                        integrate(raw, offset);
                    }
                }
            }
            head.reset();
            if (!stack.empty()) {
                head = std::move(stack.back());
                stack.pop_back();
            } else if (cur && cur->i < cur->refs.size()) {
                head = std::move(cur->refs[cur->i++]);
            } else {
                cur = nextTarget();
                if (!cur)
                    break;
                head = std::move(cur->refs[cur->i++]);
            }
        }
    }

    // Applies delete ranges; returns those whose structs are not here yet.
    DeleteSet applyDeleteSet(const DeleteSet &ds)
    {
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
                    if (!s->deleted() && s->id.clock < clock) {
                        structs.insert(structs.begin() + long(index) + 1, splitItem(s, clock - s->id.clock));
                        ++index;
                    }
                    while (index < structs.size()) {
                        s = structs[index++];
                        if (s->id.clock < clockEnd) {
                            if (!s->deleted()) {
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

    void applyParsed(Parsed &p)
    {
        for (auto &[c, pc] : p.clients)
            for (auto &i : pc.refs)
                if (i->parentKind == 1)
                    rootType(i->parentName);
        std::map<ClientID, std::vector<std::unique_ptr<Item>>> rest;
        std::map<ClientID, uint64_t> missing;
        integrateStructs(p.clients, rest, missing);
        // As in yjs, waiting structs are retried once something they were missing has arrived.
        bool retry = false;
        for (auto &[c, clock] : pendingMissing)
            retry = retry || clock < getState(c);
        for (auto &[c, items] : rest)
            for (auto &i : items)
                pending[c].push_back(std::move(i));
        for (auto &[c, clock] : missing) {
            auto it = pendingMissing.find(c);
            if (it == pendingMissing.end() || it->second > clock)
                pendingMissing[c] = clock;
        }
        if (retry) {
            std::map<ClientID, ParsedClient> waiting;
            for (auto &[c, items] : pending) {
                auto &refs = waiting[c].refs;
                refs = std::move(items);
                std::stable_sort(refs.begin(), refs.end(), [](auto &a, auto &b) { return a->id.clock < b->id.clock; });
            }
            pending.clear();
            pendingMissing.clear();
            integrateStructs(waiting, pending, pendingMissing);
        }
        for (auto it = pending.begin(); it != pending.end();) {
            std::stable_sort(it->second.begin(), it->second.end(),
                             [](auto &a, auto &b) { return a->id.clock < b->id.clock; });
            it = it->second.empty() ? pending.erase(it) : std::next(it);
        }
        DeleteSet dsRest = applyDeleteSet(p.ds);
        for (auto &[c, r] : applyDeleteSet(pendingDs))
            for (auto &x : r)
                dsRest[c].push_back(x);
        sortAndMerge(dsRest);
        pendingDs = std::move(dsRest);
    }

    // ---- encoding ----

    void writeItem(Encoder &e, const Item *item, uint64_t offset)
    {
        if (item->isGC() || item->isSkip()) {
            e.byte(item->content.ref);
            e.varUint(item->length - offset);
            return;
        }
        bool hasOrigin = offset > 0 || item->hasOrigin;
        ID origin = offset > 0 ? ID{item->id.client, item->id.clock + offset - 1} : item->origin;
        uint8_t info = uint8_t((item->content.ref & 0x1f) | (hasOrigin ? 0x80 : 0) | (item->hasRightOrigin ? 0x40 : 0) |
                               (item->hasParentSub ? 0x20 : 0));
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
            if (p ? p->isRoot : item->parentKind == 1) {
                e.varUint(1);
                e.string(p ? p->rootName : item->parentName);
            } else {
                ID pid = p ? p->itemId : item->parentId;
                e.varUint(0);
                e.varUint(pid.client);
                e.varUint(pid.clock);
            }
            if (item->hasParentSub)
                e.string(item->parentSub);
        }
        const Content &c = item->content;
        switch (c.ref) {
        case kDeleted:
            e.varUint(item->length - offset);
            break;
        case kJSON:
        case kAny: {
            e.varUint(c.offs.size() - offset);
            if (c.ref == kAny) {
                e.raw(std::string_view(c.a).substr(c.offs[offset]));
            } else {
                for (size_t k = offset; k < c.offs.size(); ++k) {
                    size_t end = k + 1 < c.offs.size() ? c.offs[k + 1] : c.a.size();
                    e.string(std::string_view(c.a).substr(c.offs[k], end - c.offs[k]));
                }
            }
            break;
        }
        case kBinary:
            e.string(c.a);
            break;
        case kString: {
            if (offset == 0) {
                e.string(c.a);
            } else {
                bool broken = false;
                size_t at = utf8OffsetOfUtf16(c.a, offset, broken);
                if (broken) {
                    std::string s = "\xEF\xBF\xBD" + c.a.substr(at + 4);
                    e.string(s);
                } else {
                    e.string(std::string_view(c.a).substr(at));
                }
            }
            break;
        }
        case kEmbed:
            e.string(c.a);
            break;
        case kFormat:
            e.string(c.a);
            e.string(c.b);
            break;
        case kType:
            e.varUint(uint64_t(c.type->typeRef));
            if (c.type->typeRef == 3 || c.type->typeRef == 5)
                e.string(c.type->nodeName);
            break;
        case kDoc:
            e.string(c.a);
            e.raw(c.b);
            break;
        default:
            break;
        }
    }

    Bytes encodeStateAsUpdate(const std::map<ClientID, uint64_t> &sv)
    {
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
        std::set<ClientID> all;
        for (auto &[c, x] : sm)
            all.insert(c);
        for (auto &[c, x] : pendingFrom)
            all.insert(c);
        Encoder e;
        size_t estimate = 16;
        for (ClientID c : all) {
            auto it = clients.find(c);
            if (it != clients.end())
                for (const Item *i : it->second)
                    estimate += 32 + i->parentSub.size() + i->content.a.size() + i->content.b.size();
        }
        e.buf.reserve(estimate);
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
        // The whole delete set: a removal moves no clock, so a state vector cannot tell it was seen.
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
        writeDeleteSet(e, ds);
        return e.take();
    }

    std::map<ClientID, uint64_t> stateVector() const
    {
        std::map<ClientID, uint64_t> sv;
        for (auto &[c, structs] : clients)
            if (!structs.empty())
                sv[c] = getState(c);
        return sv;
    }
};

} // namespace detail

using detail::DocImpl;
using detail::YType;

namespace {
DocImpl &implOf(Transaction &t)
{
    return DocImpl::of(t);
}
} // namespace

Doc::Doc() : Doc(detail::randomClientId()) {}
Doc::Doc(ClientID id) : impl_(std::make_unique<DocImpl>(this, id)) {}
Doc::~Doc() = default;

ClientID Doc::clientID() const
{
    std::lock_guard lock(mutex_);
    return impl_->client;
}

ClientID Doc::outrankingClientID() const
{
    std::lock_guard lock(mutex_);
    // yjs draws 32-bit ids; ids stay below 2^53 so that every yjs peer reads them as exact numbers.
    constexpr ClientID limit = (ClientID(1) << 53) - 1;
    ClientID highest = (ClientID(1) << 32) - 1;
    for (const auto &entry : impl_->clients)
        highest = std::max(highest, entry.first);
    highest = std::max(highest, impl_->client);
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    const ClientID room = limit - highest;
    if (room <= 1)
        return limit;
    return highest + 1 + gen() % std::min<ClientID>(room - 1, ClientID(1) << 20);
}

Map Doc::getMap(std::string_view name)
{
    std::lock_guard lock(mutex_);
    return Map(impl_->rootOfKind(name, TypeKind::Map, 1));
}
Text Doc::getText(std::string_view name)
{
    std::lock_guard lock(mutex_);
    return Text(impl_->rootOfKind(name, TypeKind::Text, 2));
}
Array Doc::getArray(std::string_view name)
{
    std::lock_guard lock(mutex_);
    return Array(impl_->rootOfKind(name, TypeKind::Array, 0));
}

std::vector<std::pair<std::string, TypeKind>> Doc::roots() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, TypeKind>> out;
    for (auto &[name, t] : impl_->roots)
        out.emplace_back(name, t->kind);
    return out;
}

TypeKind Doc::guessKind(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    auto it = impl_->roots.find(name);
    if (it == impl_->roots.end())
        return TypeKind::Unknown;
    YType *t = it->second.get();
    if (t->kind != TypeKind::Unknown)
        return t->kind;
    if (!t->map.empty())
        return TypeKind::Map;
    // Strings, embeds and formats occur only in texts, so one of them (even deleted) settles it; arrays hold the
    // other contents, which a text may hold as well.
    bool countable = false;
    for (detail::Item *i = t->start; i; i = i->right) {
        uint8_t ref = i->content.ref;
        if (ref == detail::kString || ref == detail::kEmbed || ref == detail::kFormat)
            return TypeKind::Text;
        countable = countable || (!i->deleted() && i->countable());
    }
    return countable ? TypeKind::Array : TypeKind::Unknown;
}

bool Doc::begin()
{
    if (impl_->txn)
        return false;
    impl_->txn = std::make_unique<detail::TxnState>();
    return true;
}

void Doc::commit()
{
    impl_->cleanup();
    const TransactionChanges changes = impl_->takeChanges();
    impl_->txn.reset();
    if (impl_->observer && !changes.types.empty())
        impl_->observer(changes);
}

void Doc::observeTransactions(std::function<void(const TransactionChanges &)> observer)
{
    std::lock_guard lock(mutex_);
    impl_->observer = std::move(observer);
}

Bytes Doc::encodeStateVector() const
{
    std::lock_guard lock(mutex_);
    auto sv = impl_->stateVector();
    detail::Encoder e;
    e.varUint(sv.size());
    for (auto it = sv.rbegin(); it != sv.rend(); ++it) {
        e.varUint(it->first);
        e.varUint(it->second);
    }
    return e.take();
}

std::map<ClientID, uint64_t> Doc::stateVector() const
{
    std::lock_guard lock(mutex_);
    return impl_->stateVector();
}

Bytes Doc::encodeStateAsUpdate(std::span<const uint8_t> stateVector) const
{
    std::map<ClientID, uint64_t> sv;
    if (!stateVector.empty())
        sv = decodeStateVector(stateVector);
    std::lock_guard lock(mutex_);
    return impl_->encodeStateAsUpdate(sv);
}

void Doc::applyUpdate(std::span<const uint8_t> update)
{
    std::lock_guard lock(mutex_);
    DocImpl::Parsed parsed = impl_->parseUpdate(update);
    bool outer = begin();
    impl_->txn->local = false;
    try {
        impl_->applyParsed(parsed);
    } catch (...) {
        if (outer)
            commit();
        throw;
    }
    if (outer)
        commit();
}

bool Doc::hasPending() const
{
    std::lock_guard lock(mutex_);
    return !impl_->pending.empty() || !impl_->pendingDs.empty();
}

// ---- Map ----

std::optional<Value> Map::get(Transaction &t, std::string_view key) const
{
    return implOf(t).mapGet(type_, key);
}

void Map::set(Transaction &t, std::string_view key, Value value)
{
    DocImpl &d = implOf(t);
    d.mapSet(type_, key, d.contentForValue(value));
}

void Map::remove(Transaction &t, std::string_view key)
{
    auto it = type_->map.find(key);
    if (it != type_->map.end())
        implOf(t).deleteItem(it->second);
}

bool Map::has(Transaction &, std::string_view key) const
{
    auto it = type_->map.find(key);
    return it != type_->map.end() && !it->second->deleted();
}

bool Map::wasRemoved(Transaction &, std::string_view key) const
{
    auto it = type_->map.find(key);
    return it != type_->map.end() && it->second->deleted();
}

std::vector<std::pair<std::string, Value>> Map::entries(Transaction &t) const
{
    DocImpl &d = implOf(t);
    std::vector<std::pair<std::string, Value>> out;
    for (auto &[k, item] : type_->map)
        if (!item->deleted())
            out.emplace_back(k, d.lastValue(item));
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.first < b.first; });
    return out;
}

size_t Map::size(Transaction &) const
{
    size_t n = 0;
    for (auto &[k, item] : type_->map)
        n += item->deleted() ? 0 : 1;
    return n;
}

std::optional<ItemID> Map::entryID(Transaction &, std::string_view key) const
{
    auto it = type_->map.find(key);
    if (it == type_->map.end())
        return std::nullopt;
    // The last clock: a struct merged from several writes stands for the latest of them.
    const detail::ID last = it->second->lastId();
    return ItemID{last.client, last.clock};
}

bool Map::entryKnows(Transaction &t, std::string_view key, ItemID known) const
{
    auto it = type_->map.find(key);
    if (it == type_->map.end())
        return false;
    return implOf(t).chainReaches(it->second, detail::ID{known.client, known.clock});
}

void Map::setConcurrent(Transaction &t, std::string_view key, Value value, std::optional<ItemID> known,
                        std::optional<ClientID> writer)
{
    DocImpl &d = implOf(t);
    std::optional<detail::ID> origin;
    if (known)
        origin = detail::ID{known->client, known->clock};
    d.mapSet(type_, key, d.contentForValue(value), true, origin, writer);
}

Map Map::setMap(Transaction &t, std::string_view key)
{
    DocImpl &d = implOf(t);
    YType *n = d.newType(TypeKind::Map, 1);
    d.mapSet(type_, key, DocImpl::typeContent(n));
    return Map(n);
}
Text Map::setText(Transaction &t, std::string_view key)
{
    DocImpl &d = implOf(t);
    YType *n = d.newType(TypeKind::Text, 2);
    d.mapSet(type_, key, DocImpl::typeContent(n));
    return DocImpl::handle<Text>(n);
}
Array Map::setArray(Transaction &t, std::string_view key)
{
    DocImpl &d = implOf(t);
    YType *n = d.newType(TypeKind::Array, 0);
    d.mapSet(type_, key, DocImpl::typeContent(n));
    return DocImpl::handle<Array>(n);
}

// ---- Text ----

std::string Text::toString(Transaction &) const
{
    std::string s;
    for (detail::Item *i = type_->start; i; i = i->right)
        if (!i->deleted() && i->countable() && i->content.ref == detail::kString)
            s += i->content.a;
    return s;
}

size_t Text::length(Transaction &) const
{
    return size_t(type_->length);
}

void Text::insert(Transaction &t, size_t index, std::string_view utf8)
{
    implOf(t).textInsert(type_, index, utf8);
}

void Text::remove(Transaction &t, size_t index, size_t length)
{
    implOf(t).textDelete(type_, index, length);
}

// ---- Array ----

size_t Array::length(Transaction &) const
{
    return size_t(type_->length);
}

std::vector<Value> Array::values(Transaction &t) const
{
    DocImpl &d = implOf(t);
    std::vector<Value> out;
    for (detail::Item *i = type_->start; i; i = i->right)
        if (!i->deleted() && i->countable())
            d.contentValues(i, out);
    return out;
}

std::optional<Value> Array::get(Transaction &t, size_t index) const
{
    DocImpl &d = implOf(t);
    for (detail::Item *i = type_->start; i; i = i->right) {
        if (i->deleted() || !i->countable())
            continue;
        if (index < i->length) {
            if (i->content.ref == detail::kAny || i->content.ref == detail::kJSON)
                return DocImpl::elementValue(i->content, index);
            std::vector<Value> vals;
            d.contentValues(i, vals);
            return index < vals.size() ? std::optional<Value>(vals[index]) : std::nullopt;
        }
        index -= size_t(i->length);
    }
    return std::nullopt;
}

void Array::insert(Transaction &t, size_t index, std::vector<Value> values)
{
    DocImpl &d = implOf(t);
    if (type_->dead)
        return;
    detail::Item *ref = d.listPositionForInsert(type_, index);
    d.listInsertAfter(type_, ref, values);
}

void Array::push(Transaction &t, std::vector<Value> values)
{
    DocImpl &d = implOf(t);
    detail::Item *n = type_->start;
    while (n && n->right)
        n = n->right;
    d.listInsertAfter(type_, n, values);
}

void Array::remove(Transaction &t, size_t index, size_t length)
{
    implOf(t).listDelete(type_, index, length);
}

namespace {
template <class H> H insertNested(Transaction &t, YType *parent, size_t index, TypeKind kind, int ref)
{
    DocImpl &d = implOf(t);
    YType *n = d.newType(kind, ref);
    if (parent->dead)
        return H();
    detail::Item *left = d.listPositionForInsert(parent, index);
    detail::Item *right = left ? left->right : parent->start;
    d.integrate(d.newLocalItem(parent, left, right, DocImpl::typeContent(n)), 0);
    return DocImpl::handle<H>(n);
}
} // namespace

Map Array::insertMap(Transaction &t, size_t index)
{
    return insertNested<Map>(t, type_, index, TypeKind::Map, 1);
}
Text Array::insertText(Transaction &t, size_t index)
{
    return insertNested<Text>(t, type_, index, TypeKind::Text, 2);
}
Array Array::insertArray(Transaction &t, size_t index)
{
    return insertNested<Array>(t, type_, index, TypeKind::Array, 0);
}

std::map<ClientID, uint64_t> decodeStateVector(std::span<const uint8_t> sv)
{
    detail::Decoder d(sv);
    std::map<ClientID, uint64_t> out;
    uint64_t n = d.varUint();
    for (uint64_t i = 0; i < n; ++i) {
        ClientID c = d.varUint();
        uint64_t clock = d.varUint();
        out[c] = clock;
    }
    return out;
}

Bytes mergeUpdates(const std::vector<Bytes> &updates)
{
    Doc doc(0);
    for (const Bytes &u : updates)
        doc.applyUpdate(u);
    return doc.encodeStateAsUpdate();
}

} // namespace ycrdt
