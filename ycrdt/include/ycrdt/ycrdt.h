// A Yjs-compatible CRDT document: shared maps, texts and arrays, exchanged as Yjs version 1 updates.
//
// Semantics follow yjs 13.6 (Y.Doc, Y.encodeStateVector, Y.encodeStateAsUpdate, Y.applyUpdate) so that any Yjs
// peer reads what we write and we read what it writes, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ycrdt {

using Bytes = std::vector<uint8_t>;
using ClientID = uint64_t; // Yjs client ids are < 2^53

// Thrown for bytes that are not a well-formed update or state vector; the document is left as it was.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Doc;
class Map;
class Text;
class Array;
class Transaction;
struct Value;

// Where a struct sits in the document: the client that wrote it and a clock of it. Stable across peers and restarts.
struct ItemID {
    ClientID client = 0;
    uint64_t clock = 0;
    friend bool operator==(const ItemID &, const ItemID &) = default;
};

namespace detail {
struct DocImpl;
struct YType;
struct DiffCursor;
} // namespace detail

// Handles to shared types are cheap to copy and valid as long as their Doc lives. A nested type that was deleted
// and garbage-collected reads as empty and ignores writes.

// Y.Map.
class Map
{
public:
    Map() = default;
    std::optional<Value> get(Transaction &, std::string_view key) const; // absent key -> nullopt
    // Hands the key's value to `visit` when it is a string, as get would give it; a string stored the way Map.set
    // stores one is not copied (the view lives only during the call). False, without calling `visit`, when the key
    // is absent or its value is not a string.
    bool readString(Transaction &, std::string_view key, const std::function<void(std::string_view)> &visit) const;
    // Calls `visit` with every key whose value is a string and that value, read as readString reads it, in no
    // particular order.
    void forEachString(Transaction &,
                       const std::function<void(std::string_view key, std::string_view value)> &visit) const;
    // Calls `visit` with every key that has a value (of any kind), in no particular order; reads no value.
    void forEachKey(Transaction &, const std::function<void(std::string_view key)> &visit) const;
    // A string is stored as yjs stores Y.Map.set(key, "text"): ContentAny holding the string; Bytes become
    // ContentBinary, like a Uint8Array.
    void set(Transaction &, std::string_view key, Value value);
    void remove(Transaction &, std::string_view key); // absent key: no change
    bool has(Transaction &, std::string_view key) const;
    // The key had an entry and it has been removed since (yjs keeps the removed entry's item in the map).
    bool wasRemoved(Transaction &, std::string_view key) const;
    std::vector<std::pair<std::string, Value>> entries(Transaction &) const; // sorted by key
    size_t size(Transaction &) const;
    // Makes room for this many keys more than the map has seen, so that adding them never rebuilds its table
    // midway (which costs time in proportion to the keys already there).
    void reserveKeys(Transaction &, size_t more);
    // Rebuilds the map's table now, with room for as many keys again as it has seen, when fewer than a quarter of
    // that many more fit in it; true when it did. Lets a caller choose when a large map is rebuilt (which costs time
    // in proportion to its keys) rather than have the write that fills it pay.
    bool growAhead(Transaction &);
    // The item that holds the key's value, or held it last when the key was removed; nullopt for a key never set.
    std::optional<ItemID> entryID(Transaction &, std::string_view key) const;
    // Whether the key's current item was written by someone who had seen `known`: `known` is that item or lies on
    // its chain of origins (each set names the entry it replaced). False for a write made without knowing it, and
    // for an item this document does not hold.
    bool entryKnows(Transaction &, std::string_view key, ItemID known) const;
    // Sets the key as a writer would who had seen its history only up to `known` (nullopt: none of it), which makes
    // the write concurrent with every later one. Which of them holds the key is then decided the way yjs decides
    // concurrent sets, the same on every peer: among writes that knew the same entry, the higher client id. With
    // `writer` (see Doc::outrankingClientID) the item is written under that client id instead of the document's.
    // A `known` that is not an item of this key counts as none.
    void setConcurrent(Transaction &, std::string_view key, Value value, std::optional<ItemID> known,
                       std::optional<ClientID> writer = std::nullopt);
    // Nested shared types, created under the key (like map.set(key, new Y.Map())).
    Map setMap(Transaction &, std::string_view key);
    Text setText(Transaction &, std::string_view key);
    Array setArray(Transaction &, std::string_view key);

    bool valid() const { return type_ != nullptr; }
    friend bool operator==(const Map &a, const Map &b) { return a.type_ == b.type_; }

private:
    friend struct detail::DocImpl;
    friend class Doc;
    explicit Map(detail::YType *t) : type_(t) {}
    detail::YType *type_ = nullptr;
};

// Y.Text; indices and lengths in UTF-16 code units, strings passed as UTF-8. Plain text only: formatting marks and
// embeds written by other peers are kept and relayed, and an insert inherits the formatting around it, as in yjs.
class Text
{
public:
    Text() = default;
    std::string toString(Transaction &) const;
    size_t length(Transaction &) const; // UTF-16 units
    // Invalid UTF-8 is stored as U+FFFD; an index past the end appends (as yjs does).
    void insert(Transaction &, size_t index, std::string_view utf8);
    // A range past the end removes what there is.
    void remove(Transaction &, size_t index, size_t length);

    bool valid() const { return type_ != nullptr; }
    friend bool operator==(const Text &a, const Text &b) { return a.type_ == b.type_; }

private:
    friend struct detail::DocImpl;
    friend class Doc;
    explicit Text(detail::YType *t) : type_(t) {}
    detail::YType *type_ = nullptr;
};

// Y.Array.
class Array
{
public:
    Array() = default;
    size_t length(Transaction &) const;
    std::vector<Value> values(Transaction &) const;
    std::optional<Value> get(Transaction &, size_t index) const;
    // Consecutive plain values become one ContentAny item, Bytes a ContentBinary one, as in yjs.
    // An index or range past the end throws std::out_of_range and changes nothing.
    void insert(Transaction &, size_t index, std::vector<Value> values);
    void push(Transaction &, std::vector<Value> values);
    void remove(Transaction &, size_t index, size_t length);
    // Nested shared types inserted at index.
    Map insertMap(Transaction &, size_t index);
    Text insertText(Transaction &, size_t index);
    Array insertArray(Transaction &, size_t index);

    bool valid() const { return type_ != nullptr; }
    friend bool operator==(const Array &a, const Array &b) { return a.type_ == b.type_; }

private:
    friend struct detail::DocImpl;
    friend class Doc;
    explicit Array(detail::YType *t) : type_(t) {}
    detail::YType *type_ = nullptr;
};

struct Undefined {
    friend bool operator==(Undefined, Undefined) { return true; }
};
// A JavaScript BigInt (lib0 tag 122), kept apart from numbers so it re-encodes as one.
struct BigInt {
    int64_t value = 0;
    friend bool operator==(BigInt, BigInt) = default;
};
// A shared type yjs has but this library only carries (XML types); kept so later structs that point into it
// resolve.
struct OtherType {
    int typeRef = 0; // 3 XmlElement, 4 XmlFragment, 5 XmlHook, 6 XmlText
    friend bool operator==(const OtherType &, const OtherType &) = default;
};
// A sub-document (ContentDoc): its guid; its content is not loaded.
struct SubDoc {
    std::string guid;
    friend bool operator==(const SubDoc &, const SubDoc &) = default;
};

// A JSON-like value as Yjs "Any"/JSON content holds it, plus nested shared types when reading maps and arrays.
// Integers of Yjs's varint form read as int64; other numbers as double. Writing follows lib0's writeAny: an
// integral number with |x| <= 2^31-1 is a varint, one that survives float32 a float32, else a float64.
struct Value {
    using List = std::vector<Value>;
    using Object = std::map<std::string, Value, std::less<>>;
    using Variant = std::variant<Undefined, std::nullptr_t, bool, int64_t, double, std::string, Bytes, List, Object,
                                 BigInt, Map, Text, Array, OtherType, SubDoc>;
    Variant v;

    Value() = default;
    Value(Undefined) {}
    Value(std::nullptr_t) : v(nullptr) {}
    Value(bool b) : v(b) {}
    Value(int i) : v(int64_t(i)) {}
    Value(int64_t i) : v(i) {}
    Value(double d) : v(d) {}
    Value(const char *s) : v(std::string(s)) {}
    Value(std::string s) : v(std::move(s)) {}
    Value(std::string_view s) : v(std::string(s)) {}
    Value(Bytes b) : v(std::move(b)) {}
    Value(List l) : v(std::move(l)) {}
    Value(Object o) : v(std::move(o)) {}
    Value(BigInt b) : v(b) {}
    Value(Map m) : v(m) {}
    Value(Text t) : v(t) {}
    Value(Array a) : v(a) {}
    Value(OtherType o) : v(o) {}
    Value(SubDoc d) : v(std::move(d)) {}

    template <class T> bool is() const { return std::holds_alternative<T>(v); }
    template <class T> const T &as() const { return std::get<T>(v); }
    template <class T> const T *getIf() const { return std::get_if<T>(&v); }
    friend bool operator==(const Value &a, const Value &b) { return a.v == b.v; }
};

// Passed to transact bodies; all reads and writes of shared types happen through one.
class Transaction
{
public:
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    Doc &doc() { return *doc_; }

private:
    friend class Doc;
    friend struct detail::DocImpl;
    explicit Transaction(Doc &d) : doc_(&d) {}
    Doc *doc_;
};

// What one transaction changed in keyed types (maps), as yjs tells its observers: for each type that existed before
// the transaction and still lives after it, the keys whose entry was set or removed (yjs's transaction.changed, a
// map event's keysChanged). A key may be listed although its value reads the same afterwards, for instance after a
// concurrent set that lost; a type created or deleted by the transaction is not listed.
struct TransactionChanges {
    struct KeyedType {
        Map map;
        std::string rootName; // empty for a nested type
        std::set<std::string> keys;
    };
    bool local = true; // made through this document's own calls, not applied from an update
    std::vector<KeyedType> types;
};

// What a peer at some state vector lacks, as a series of v1 updates made one at a time (Doc::diffPieces), so that
// a document of any size travels in bounded messages and is never encoded whole. Each piece is a complete update
// of its own, the last piece also carrying the whole delete set. Structs come after what they need of other
// clients' (their neighbours when inserted, their parent), so a peer that lacks all of it and applies the pieces in
// order integrates each one as it arrives, holding nothing aside. A piece is closed once it holds about the piece
// size; a single struct larger than that goes alone. Applied in any order, the pieces leave a peer where the one
// update encodeStateAsUpdate gives would have left it.
//
// Each piece reads the document as it is when made, so the document may change in between; the cursor must not
// outlive it. What was written after the cursor began, beyond the clients it set out to send, is not included.
class DiffPieces
{
public:
    DiffPieces(DiffPieces &&) noexcept;
    DiffPieces &operator=(DiffPieces &&) noexcept;
    ~DiffPieces();

    // The next piece; nullopt once the last one has been given.
    std::optional<Bytes> next();
    // True once the last piece has been given.
    bool done() const;

private:
    friend class Doc;
    DiffPieces(const Doc &doc, std::unique_ptr<detail::DiffCursor> cursor);
    const Doc *doc_;
    std::unique_ptr<detail::DiffCursor> cursor_;
};

// How a root type was created; Unknown for a root only known from remote structs and never asked for by kind.
enum class TypeKind { Unknown, Map, Text, Array, Other };

class Doc
{
public:
    Doc(); // random client id like yjs (uint32)
    explicit Doc(ClientID id);
    ~Doc();
    Doc(const Doc &) = delete;
    Doc &operator=(const Doc &) = delete;

    ClientID clientID() const;
    // Writes from now on under `id`, going on from the structs of it this document holds: the next local struct takes
    // its next clock, as a writer that carries on where it stopped. Only while the document has written nothing of
    // its own (see hasWrittenLocally): a writer's clocks must never be written twice with other content, and structs
    // already given out under one id must not be followed by more of this document's under another. False, with
    // nothing changed, once it has, inside a transaction, or for an id yjs cannot read exactly (2^53 or more).
    bool setClientID(ClientID id);
    // Whether a transaction of this document's own has written structs (under any id) or deleted anything.
    bool hasWrittenLocally() const;
    // How much of a client the document holds: its next clock, 0 for a client it never heard of.
    uint64_t nextClock(ClientID id) const;
    // Whether structs of this client, or deletions of them, wait for what they depend on: the document has heard of
    // more of it than nextClock says.
    bool hasPendingFrom(ClientID id) const;
    // A new client id above every one this document holds (and above every id yjs draws at random): a concurrent
    // set written under it comes after the concurrent sets already here that knew the same entry. Documents with
    // different client ids never draw the same one, whatever each of them holds.
    ClientID outrankingClientID() const;

    // Root types, created on first use. Asking for a name already used by another kind throws std::logic_error;
    // a root only known from remote structs takes the kind first asked for, as in yjs.
    Map getMap(std::string_view name);
    Text getText(std::string_view name);
    Array getArray(std::string_view name);
    // The root types this document knows (asked for or named by remote structs), by name.
    std::vector<std::pair<std::string, TypeKind>> roots() const;
    // Best guess of an Unknown root's kind from its content, as a tool printing the document needs: map entries
    // make a Map, text content (strings, embeds, formats) a Text, anything else in sequence an Array.
    TypeKind guessKind(std::string_view name) const;

    // Runs body as one transaction; changes commit together when it returns (also when it throws). Thread-safe:
    // transactions on one Doc are serialised by a mutex inside the Doc. A transact (or applyUpdate) called from
    // inside a body joins the running transaction instead of starting its own.
    template <class F> decltype(auto) transact(F &&body)
    {
        std::lock_guard lock(mutex_);
        Transaction txn(*this);
        if (!begin()) // already inside a transaction on this thread: join it, as yjs does
            return std::forward<F>(body)(txn);
        struct Committer {
            Doc *d;
            ~Committer() { d->commit(); }
        } committer{this};
        return std::forward<F>(body)(txn);
    }

    // Runs body as one transaction, like transact, and gives what it changed as a v1 update: the structs it added
    // and the deletions it made, which is the update yjs hands its 'update' observers. Empty when it changed
    // nothing. Unlike transact it cannot join a running transaction: called from inside one it throws
    // std::logic_error.
    template <class F> Bytes transactUpdate(F &&body)
    {
        std::lock_guard lock(mutex_);
        Transaction txn(*this);
        if (!begin())
            throw std::logic_error("ycrdt: transactUpdate inside a running transaction");
        try {
            std::forward<F>(body)(txn);
        } catch (...) {
            commit();
            throw;
        }
        Bytes update;
        commit(&update);
        return update;
    }
    Bytes encodeStateVector() const;                                            // v1
    std::map<ClientID, uint64_t> stateVector() const;                           // client -> next clock
    Bytes encodeStateAsUpdate(std::span<const uint8_t> stateVector = {}) const; // v1; DecodeError on a bad sv
    // The same difference as pieces of about pieceBytes each (see DiffPieces); DecodeError on a bad sv.
    DiffPieces diffPieces(std::span<const uint8_t> stateVector, size_t pieceBytes) const;
    void applyUpdate(std::span<const uint8_t> update); // v1; DecodeError, doc untouched
    // True while structs or delete ranges wait for what they depend on.
    bool hasPending() const;
    // Called after each transaction that changed keys of a type (an empty function stops it), on the thread that ran
    // the transaction and with the document's lock held: it may read the document, and an exception it throws ends
    // the program.
    void observeTransactions(std::function<void(const TransactionChanges &)> observer);

private:
    friend struct detail::DocImpl;
    friend class Map;
    friend class Text;
    friend class Array;
    friend class DiffPieces;
    bool begin();
    // Ends the running transaction; with `update`, what it changed is encoded there first.
    void commit(Bytes *update = nullptr);
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<detail::DocImpl> impl_;
};

// Decodes a v1 state vector; DecodeError when malformed.
std::map<ClientID, uint64_t> decodeStateVector(std::span<const uint8_t> sv);

// Merges v1 updates into one equivalent update, as Y.mergeUpdates does through a document.
Bytes mergeUpdates(const std::vector<Bytes> &updates);

} // namespace ycrdt
