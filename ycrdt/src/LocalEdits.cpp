// Edits made through this document: new items for maps, lists and texts, placed as yjs places them.
#include "Internal.h"

namespace ycrdt::detail {

// Builds an item whose ID is the next clock of this document's client. It is not yet linked or
// stored: the caller must pass it to integrate. The origin is the last clock of `left`, and the
// right origin is the first clock of `right`. A null neighbour leaves the matching flag unset.
Item *DocImpl::newLocalItem(YType *parent, Item *left, Item *right, Content content)
{
    auto *item = new Item();
    // getState gives the clock just after the client's last struct. For example, if the last
    // struct starts at clock 4 with length 3, the new item gets clock 7 and continues the client's
    // run without a gap.
    item->id = ID{client, getState(client)};
    item->left = left;
    if (left) {
        item->hasOrigin = true;
        // `left` may be a merged struct that spans several clocks, so its last clock is used: the
        // new item follows the end of it, not its start.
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
    item->flags = contentCountable(item->content.kind) ? kCountable : 0;
    return item;
}

// Encodes every value with writeAny into one buffer. The byte offset where each value starts goes
// into `offs`, so elementValue can decode the k-th element alone. The item's length is the number
// of values.
Content DocImpl::anyContent(const std::vector<const Value *> &values)
{
    Content c;
    c.kind = kAny;
    Encoder e;
    for (const Value *v : values) {
        // The offset is taken before writing, so it marks the start of this element. For two
        // values it gives offs {0, size of the first encoding}.
        c.offs.push_back(uint32_t(e.buf.size()));
        writeAny(e, *v);
    }
    c.payload.assign(reinterpret_cast<const char *>(e.buf.data()), e.buf.size());
    return c;
}

// A string (a file's content may take megabytes) is written straight into the content, as writeAny writes it.
Content DocImpl::stringContent(std::string_view s)
{
    Content c;
    c.kind = kAny;
    c.offs.push_back(0);
    // Valid input is not copied here; only invalid input gets a sanitized copy, and `text` refers
    // to whichever one is used.
    const bool valid = Decoder::validUtf8(s);
    const std::string sanitized = valid ? std::string() : sanitizeUtf8(s);
    const std::string_view text = valid ? s : std::string_view(sanitized);
    Encoder header;
    // Tag 119 followed by the varUint length and the raw bytes is the string form that itemString
    // looks for. The result is one any element at offset 0.
    header.byte(119);
    header.varUint(text.size());
    // Reserving the full size first means the possibly large text is appended with a single
    // allocation.
    c.payload.reserve(header.buf.size() + text.size());
    c.payload.append(reinterpret_cast<const char *>(header.buf.data()), header.buf.size());
    c.payload.append(text);
    return c;
}

// The document keeps ownership in `types`. The returned pointer stays valid as long as that vector
// keeps the object.
YType *DocImpl::newType(TypeKind kind, int ref)
{
    auto t = std::make_unique<YType>();
    t->kind = kind;
    t->typeRef = ref;
    YType *raw = t.get();
    types.push_back(std::move(t));
    return raw;
}

Content DocImpl::typeContent(YType *t)
{
    Content c;
    c.kind = kType;
    c.type = t;
    return c;
}

// Chooses the content kind for one value. Bytes become binary content, a subdocument becomes doc
// content holding its guid, and a string goes through stringContent. Existing shared types are
// refused. Any other value is encoded as a single any element.
Content DocImpl::contentForValue(const Value &v)
{
    if (auto *b = v.getIf<Bytes>()) {
        Content c;
        c.kind = kBinary;
        c.payload.assign(b->begin(), b->end());
        return c;
    }
    if (auto *d = v.getIf<SubDoc>()) {
        Content c;
        c.kind = kDoc;
        c.payload = sanitizeUtf8(d->guid);
        c.attribute = std::string("\x76\x00", 2); // writeAny({}): the options of a default document
        return c;
    }
    if (auto *s = v.getIf<std::string>())
        return stringContent(*s);
    if (v.is<Map>() || v.is<Text>() || v.is<Array>() || v.is<OtherType>())
        throw std::invalid_argument("ycrdt: an existing shared type cannot be stored again; create a new one");
    return anyContent({&v});
}

// The struct holding `id`, or null when this document has none (never received, or beyond its state).
Item *DocImpl::findItem(const ID &id)
{
    auto it = clients.find(id.client);
    // findIndexSS must not see an empty list or a clock that is not stored, since it throws for a
    // missing clock. Both cases are therefore caught here and give null.
    if (it == clients.end() || it->second.empty() || id.clock >= getState(id.client))
        return nullptr;
    return it->second[findIndexSS(it->second, id.clock)];
}

// Follows origin links leftwards from `item` and reports whether `target` falls inside any struct
// on that chain. `upTo` limits how much of each struct counts: the whole first item, but for later
// ones only the clocks up to the origin that led there.
bool DocImpl::chainReaches(Item *item, const ID &target)
{
    uint64_t upTo = item->id.clock + item->length - 1;
    // Origins always point to structs integrated earlier, so the walk ends; the bound guards forged input.
    for (size_t steps = 0; item && steps < (size_t(1) << 24); ++steps) {
        if (item->id.client == target.client && item->id.clock <= target.clock && target.clock <= upTo)
            return true;
        // A GC struct or an item without an origin ends the chain, because there is nothing
        // further left to follow.
        if (item->isGC() || !item->hasOrigin)
            return false;
        // An origin inside a merged struct stands for that clock and the ones before it, not those after.
        upTo = item->origin.clock;
        item = findItem(item->origin);
    }
    return false;
}

void DocImpl::mapSet(YType *parent, std::string_view key, Content content, bool concurrent, std::optional<ID> known,
                     std::optional<ClientID> writer)
{
    // When `writer` is given, the new item's ID is taken from that client. The Restore guard below
    // puts the document's own client back on every exit, including early returns and exceptions
    // from integrate.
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
    // Without `concurrent`, the new value is placed after the current entry for the key, so it
    // overrides what this document sees.
    Item *left = it != parent->map.end() ? it->second : nullptr;
    if (concurrent) {
        // For a concurrent write, the item is placed after `known` only if that ID is still a live
        // item of this parent and key. Otherwise it gets no left origin at all, as if no earlier
        // value had been seen.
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

// Inserts values after `ref`, or at the start when `ref` is null. Consecutive plain values are
// grouped into one any item. Bytes, subdocuments and shared types each get their own item. For
// example, [1, 2, bytes, 3] yields three items: any(1,2), binary, any(3).
void DocImpl::listInsertAfter(YType *parent, Item *ref, std::vector<Value> &values)
{
    if (parent->dead)
        return;
    Item *left = ref;
    // `right` stays the original neighbour for every item, while `left` moves forward to each
    // newly integrated item, so the values keep their given order.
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
            // Pending plain values are flushed first so they come before this special value.
            // contentForValue throws for shared types; any items integrated before that point stay
            // in place.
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

// Returns the item after which a new element at `index` goes, or null for the start. Only
// undeleted, countable items are counted. If the index falls inside an item, the item is split
// there so the returned left part ends exactly at the index. For example, with lengths 3 and 4 and
// index 5, the second item is split after 2.
Item *DocImpl::listPositionForInsert(YType *parent, uint64_t index)
{
    if (index > parent->length)
        throw std::out_of_range("ycrdt: index beyond the end of the array");
    if (index == 0)
        return nullptr;
    Item *n = parent->start;
    for (; n; n = n->right) {
        if (!n->deleted() && n->countable()) {
            // An index equal to the item's length means "right after it", so no split is needed
            // then.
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

// The first loop skips `index` visible elements, splitting the item where the range begins. It
// ends with `n` at the first item to delete. The second loop deletes items, splitting off any part
// beyond `length`.
void DocImpl::listDelete(YType *parent, uint64_t index, uint64_t length)
{
    if (length == 0 || parent->dead)
        return;
    // `parent->length` counts visible elements, so the whole range must lie within them.
    if (index + length > parent->length)
        throw std::out_of_range("ycrdt: range beyond the end");
    Item *n = parent->start;
    for (; n && index > 0; n = n->right) {
        if (!n->deleted() && n->countable()) {
            if (index < n->length)
                getItemCleanStart(ID{n->id.client, n->id.clock + index});
            // When the split happened, index drops to 0. The loop then still advances once, onto
            // the right part that was just split off, which is where deletion starts.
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
void DocImpl::textInsert(YType *parent, uint64_t index, std::string_view utf8)
{
    if (parent->dead)
        return;
    std::string s = sanitizeUtf8(utf8);
    if (s.empty())
        return;
    // `attrs` collects the formatting in effect at the insertion point, built from the live format
    // items passed on the way.
    std::map<std::string, std::string> attrs;
    auto applyFormat = [&](Item *f) {
        // A format whose value is the JSON text null ends that attribute. Any other value sets it.
        if (f->content.attribute == "null")
            attrs.erase(f->content.payload);
        else
            attrs[f->content.payload] = f->content.attribute;
    };
    Item *left = nullptr;
    Item *right = parent->start;
    uint64_t count = index;
    // Only live non-format items use up `count`. Format items are passed and applied. After a
    // split, `left` becomes the left part, so the new text goes exactly at the index.
    while (right && count > 0) {
        if (right->content.kind == kFormat) {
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
    // `wanted` freezes the formatting at the index. Live format items that follow are passed only
    // while they leave it unchanged. For example, with {bold: true} in effect, a following
    // bold=null differs and stops the walk, so the new text goes before it and stays bold.
    const std::map<std::string, std::string> wanted = attrs;
    while (right) {
        if (right->deleted()) {
        } else if (right->content.kind == kFormat) {
            auto it = wanted.find(right->content.payload);
            std::string want = it != wanted.end() ? it->second : "null";
            if (want != right->content.attribute)
                break;
            applyFormat(right);
        } else {
            break;
        }
        left = right;
        right = right->right;
    }
    Content c;
    c.kind = kString;
    c.payload = std::move(s);
    // The new item holds only plain text and carries no formatting of its own; it takes on the
    // formats around it.
    integrate(newLocalItem(parent, left, right, std::move(c)), 0);
}

// Positions like textInsert, counting only live non-format items, but without keeping a left
// neighbour. It then deletes only string, embed and type items, so format items inside the range
// stay.
void DocImpl::textDelete(YType *parent, uint64_t index, uint64_t length)
{
    if (length == 0 || parent->dead)
        return;
    Item *right = parent->start;
    uint64_t count = index;
    while (right && count > 0) {
        if (right->content.kind != kFormat && !right->deleted()) {
            if (count < right->length)
                getItemCleanStart(ID{right->id.client, right->id.clock + count});
            count -= std::min(count, right->length);
        }
        right = right->right;
    }
    while (length > 0 && right) {
        if (!right->deleted() &&
            (right->content.kind == kString || right->content.kind == kEmbed || right->content.kind == kType)) {
            if (length < right->length)
                getItemCleanStart(ID{right->id.client, right->id.clock + length});
            length -= std::min(length, right->length);
            deleteItem(right);
        }
        right = right->right;
    }
}

} // namespace ycrdt::detail
