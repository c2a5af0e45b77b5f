// The public document and its shared types; the model behind them is DocImpl (Internal.h). The algorithms follow
// yjs 13.6 step by step so that every peer converges on the same document and writes the same bytes.
#include "Internal.h"

#include <exception>
#include <random>

namespace ycrdt {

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

// Refuses the change once this document has written locally, while a transaction is open, or for
// ids of 2^53 and above, which are not exact JavaScript numbers.
bool Doc::setClientID(ClientID id)
{
    std::lock_guard lock(mutex_);
    constexpr ClientID limit = ClientID(1) << 53;
    if (impl_->wroteLocally || impl_->txn || id >= limit)
        return false;
    impl_->client = id;
    return true;
}

bool Doc::hasWrittenLocally() const
{
    std::lock_guard lock(mutex_);
    return impl_->wroteLocally;
}

uint64_t Doc::nextClock(ClientID id) const
{
    std::lock_guard lock(mutex_);
    return impl_->getState(id);
}

// Counts a client only when its queue of structs or of deletions is non-empty; an empty queue
// entry counts as nothing.
bool Doc::hasPendingFrom(ClientID id) const
{
    std::lock_guard lock(mutex_);
    const auto structs = impl_->pending.find(id);
    const auto deletions = impl_->pendingDs.find(id);
    return (structs != impl_->pending.end() && !structs->second.empty()) ||
           (deletions != impl_->pendingDs.end() && !deletions->second.empty());
}

ClientID Doc::outrankingClientID() const
{
    std::lock_guard lock(mutex_);
    // yjs draws 32-bit ids; ids stay below 2^53 so that every yjs peer reads them as exact numbers.
    constexpr ClientID limit = (ClientID(1) << 53) - 1;
    constexpr ClientID block = ClientID(1) << 32;
    // Starting at 2^32-1 means that while all ids stay within the first block, the result lands in
    // the second block.
    ClientID highest = block - 1;
    for (const auto &entry : impl_->clients)
        highest = std::max(highest, entry.first);
    highest = std::max(highest, impl_->client);
    // The next block of 2^32 above the highest id, at this document's own id within it: two documents that resolve at
    // once see the same highest id but write under different ids of their own, so they never draw the same one (two
    // writers of one id lose one's structs), and the higher writer wins among them as it would have without this.
    // Each draw seen by the next moves one block up: 2^21 of them fit, far more than the clients a room admits.
    const ClientID base = (highest / block + 1) * block;
    const ClientID own = impl_->client % block;
    // Near the top of the range the result is clamped to 2^53-1 instead of going past it.
    if (base > limit - own)
        return limit;
    return base + own;
}

Map Doc::getMap(std::string_view name)
{
    std::lock_guard lock(mutex_);
    return Map(impl_->rootOfKind(name, TypeKind::Map, detail::kMapRef));
}
Text Doc::getText(std::string_view name)
{
    std::lock_guard lock(mutex_);
    return Text(impl_->rootOfKind(name, TypeKind::Text, detail::kTextRef));
}
Array Doc::getArray(std::string_view name)
{
    std::lock_guard lock(mutex_);
    return Array(impl_->rootOfKind(name, TypeKind::Array, detail::kArrayRef));
}

std::vector<std::pair<std::string, TypeKind>> Doc::roots() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, TypeKind>> out;
    for (auto &[name, t] : impl_->roots)
        out.emplace_back(name, t->kind);
    return out;
}

// Returns the declared kind when it is known. Otherwise, any map entry means Map; any string,
// embed or format item means Text; a live countable item means Array. An empty or fully deleted
// list stays Unknown.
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
        uint8_t ref = i->content.kind;
        if (ref == detail::kString || ref == detail::kEmbed || ref == detail::kFormat)
            return TypeKind::Text;
        countable = countable || (!i->deleted() && i->countable());
    }
    return countable ? TypeKind::Array : TypeKind::Unknown;
}

// Allows one transaction at a time. A nested call returns false, which applyUpdate uses to commit
// only a transaction it opened itself.
bool Doc::begin()
{
    if (impl_->txn)
        return false;
    impl_->txn = std::make_unique<detail::TxnState>();
    return true;
}

// The order matters. Cleanup runs first; the update is encoded while the transaction is still set;
// changes are taken; a local transaction with a non-empty before or ds marks the document as
// written. The transaction is then cleared, so the observer runs with no transaction open.
void Doc::commit(Bytes *update)
{
    impl_->cleanup();
    // The transaction ends even when its update cannot be encoded (out of memory); the caller learns of it after.
    std::exception_ptr failure;
    if (update) {
        try {
            *update = impl_->encodeTransactionUpdate();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    const TransactionChanges changes = impl_->takeChanges();
    if (impl_->txn->local && (!impl_->txn->before.empty() || !impl_->txn->ds.empty()))
        impl_->wroteLocally = true;
    impl_->txn.reset();
    if (impl_->observer && !changes.types.empty())
        impl_->observer(changes);
    // An encoding failure is raised only after the transaction has closed and the observer has
    // run.
    if (failure)
        std::rethrow_exception(failure);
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
    // Writes the count, then client and clock pairs, in the reverse of the map's client order.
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

// An empty state vector stands for a peer that has nothing, so the whole document is encoded. The
// vector is decoded before the lock is taken.
Bytes Doc::encodeStateAsUpdate(std::span<const uint8_t> stateVector) const
{
    std::map<ClientID, uint64_t> sv;
    if (!stateVector.empty())
        sv = decodeStateVector(stateVector);
    std::lock_guard lock(mutex_);
    return impl_->encodeStateAsUpdate(sv);
}

DiffPieces Doc::diffPieces(std::span<const uint8_t> stateVector, size_t pieceBytes) const
{
    std::map<ClientID, uint64_t> sv;
    if (!stateVector.empty())
        sv = decodeStateVector(stateVector);
    std::lock_guard lock(mutex_);
    // pieceBytes is raised to at least 1.
    return DiffPieces(*this,
                      std::make_unique<detail::DiffCursor>(impl_->diffCursor(sv, std::max<size_t>(pieceBytes, 1))));
}

DiffPieces::DiffPieces(const Doc &doc, std::unique_ptr<detail::DiffCursor> cursor)
    : doc_(&doc), cursor_(std::move(cursor))
{
}

DiffPieces::DiffPieces(DiffPieces &&) noexcept = default;
DiffPieces &DiffPieces::operator=(DiffPieces &&) noexcept = default;
DiffPieces::~DiffPieces() = default;

// Each call holds the document's lock for one piece only, so other calls can run between pieces.
// The cursor carries progress and the done flag.
std::optional<Bytes> DiffPieces::next()
{
    if (!cursor_ || cursor_->done)
        return std::nullopt;
    std::lock_guard lock(doc_->mutex_);
    return doc_->impl_->encodeDiffPiece(*cursor_);
}

bool DiffPieces::done() const
{
    return !cursor_ || cursor_->done;
}

// Parsing happens before any transaction is opened, so a malformed update throws without touching
// the document. The transaction, whether new or already open, is marked not local. A transaction
// opened here is committed even when applying throws.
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

bool Map::readString(Transaction &t, std::string_view key, const std::function<void(std::string_view)> &visit) const
{
    return implOf(t).mapReadString(type_, key, visit);
}

void Map::forEachString(Transaction &t,
                        const std::function<void(std::string_view key, std::string_view value)> &visit) const
{
    DocImpl &d = implOf(t);
    // Iterates every entry, deleted ones included; itemString decides whether visit runs for an
    // entry.
    for (auto &entry : type_->map) {
        const auto &key = entry.first;
        d.itemString(entry.second, [&](std::string_view value) { visit(key, value); });
    }
}

void Map::forEachKey(Transaction &, const std::function<void(std::string_view key)> &visit) const
{
    for (auto &entry : type_->map) {
        if (!entry.second->deleted())
            visit(entry.first);
    }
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
    // Hash-map iteration order is not fixed, so the entries are sorted by key before returning.
    for (auto &[k, item] : type_->map)
        if (!item->deleted())
            out.emplace_back(k, d.lastValue(item));
    std::sort(out.begin(), out.end(), [](auto &a, auto &b) { return a.first < b.first; });
    return out;
}

void Map::reserveKeys(Transaction &, size_t more)
{
    type_->map.reserve(type_->map.size() + more);
}

// Rehashes ahead of need. When the free slots left under the load factor drop below a quarter of
// the current size, it reserves room for twice the current size. For example, 1024 buckets at load
// factor 1 with 900 keys leave 124 < 225, so it reserves 1800.
bool Map::growAhead(Transaction &txn)
{
    const auto &map = type_->map;
    const auto fits = size_t(double(map.bucket_count()) * double(map.max_load_factor()));
    const size_t room = fits > map.size() ? fits - map.size() : 0;
    if (room >= map.size() / 4)
        return false;
    reserveKeys(txn, map.size());
    return true;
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
    // A deleted entry still yields an id, since only presence in the map is checked.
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
    // known, when given, becomes the origin id passed to mapSet; writer is passed through
    // unchanged.
    if (known)
        origin = detail::ID{known->client, known->clock};
    d.mapSet(type_, key, d.contentForValue(value), true, origin, writer);
}

Map Map::setMap(Transaction &t, std::string_view key)
{
    DocImpl &d = implOf(t);
    // The nested type is created first and then attached as the key's content; the returned handle
    // refers to that new type.
    YType *n = d.newType(TypeKind::Map, detail::kMapRef);
    d.mapSet(type_, key, DocImpl::typeContent(n));
    return Map(n);
}
Text Map::setText(Transaction &t, std::string_view key)
{
    DocImpl &d = implOf(t);
    YType *n = d.newType(TypeKind::Text, detail::kTextRef);
    d.mapSet(type_, key, DocImpl::typeContent(n));
    return DocImpl::handle<Text>(n);
}
Array Map::setArray(Transaction &t, std::string_view key)
{
    DocImpl &d = implOf(t);
    YType *n = d.newType(TypeKind::Array, detail::kArrayRef);
    d.mapSet(type_, key, DocImpl::typeContent(n));
    return DocImpl::handle<Array>(n);
}

// ---- Text ----

std::string Text::toString(Transaction &) const
{
    std::string s;
    // Only live string items contribute text; embeds and formats add nothing here.
    for (detail::Item *i = type_->start; i; i = i->right)
        if (!i->deleted() && i->countable() && i->content.kind == detail::kString)
            s += i->content.payload;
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
    // Walks live countable items, subtracting each one's length until index falls inside an item.
    // For example, with items of lengths 3 and 2 and index 4, it skips the first (leaving 1) and
    // returns element 1 of the second. Any and JSON content are read directly by element; other
    // content goes through contentValues.
    for (detail::Item *i = type_->start; i; i = i->right) {
        if (i->deleted() || !i->countable())
            continue;
        if (index < i->length) {
            if (i->content.kind == detail::kAny || i->content.kind == detail::kJSON)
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
    // On a dead type, insert does nothing.
    if (type_->dead)
        return;
    detail::Item *ref = d.listPositionForInsert(type_, index);
    d.listInsertAfter(type_, ref, values);
}

void Array::push(Transaction &t, std::vector<Value> values)
{
    DocImpl &d = implOf(t);
    // Finds the last item, deleted ones included, and inserts after it. An empty array passes null
    // as the left neighbour.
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
    // On a dead parent, the new type is left unattached and an empty handle is returned.
    if (parent->dead)
        return H();
    detail::Item *left = d.listPositionForInsert(parent, index);
    // With no left neighbour, the new item goes before the current first item.
    detail::Item *right = left ? left->right : parent->start;
    d.integrate(d.newLocalItem(parent, left, right, DocImpl::typeContent(n)), 0);
    return DocImpl::handle<H>(n);
}
} // namespace

Map Array::insertMap(Transaction &t, size_t index)
{
    return insertNested<Map>(t, type_, index, TypeKind::Map, detail::kMapRef);
}
Text Array::insertText(Transaction &t, size_t index)
{
    return insertNested<Text>(t, type_, index, TypeKind::Text, detail::kTextRef);
}
Array Array::insertArray(Transaction &t, size_t index)
{
    return insertNested<Array>(t, type_, index, TypeKind::Array, detail::kArrayRef);
}

// Reads a count, then client and clock pairs. A repeated client keeps the last clock, and any
// bytes after the pairs are ignored.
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
    // Applies each update in turn to a scratch document with client id 0, then re-encodes its full
    // state, so the merge goes through ordinary integration. A malformed update throws out of this
    // call.
    Doc doc(0);
    for (const Bytes &u : updates)
        doc.applyUpdate(u);
    return doc.encodeStateAsUpdate();
}

} // namespace ycrdt
