// The document's inner model, a port of yjs's struct store, items and YATA integration.
#pragma once

#include "Coding.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace ycrdt::detail {

struct ID {
    ClientID client = 0;
    uint64_t clock = 0;
    friend bool operator==(const ID &, const ID &) = default;
};

// What an item holds; the number is the content ref written in the low bits of a struct's info byte.
enum ContentKind : uint8_t {
    kGC = 0,
    kDeleted = 1,
    kJSON = 2,
    kBinary = 3,
    kString = 4,
    kEmbed = 5,
    kFormat = 6,
    kType = 7,
    kAny = 8,
    kDoc = 9,
    kSkip = 10,
};

struct YType;

// Content kept in its encoded form where yjs would re-encode it unchanged, so relayed structs stay byte-faithful
// and encoding is a copy.
struct Content {
    ContentKind kind = kGC;
    std::string payload;        // String: UTF-8; Binary: bytes; Embed: JSON; Format: key; Doc: guid; Any/JSON: elements
    std::string attribute;      // Format: JSON value; Doc: encoded options
    std::vector<uint32_t> offs; // Any/JSON: start of each element in `payload`
    YType *type = nullptr;      // Type
};

// A struct's info byte: the content kind in the low bits, then which of the optional fields follow. A struct with
// neither origin names its parent instead, by root name or by the id of the parent's item.
constexpr uint8_t kInfoContentKind = 0x1f;
constexpr uint8_t kInfoHasOrigin = 0x80;
constexpr uint8_t kInfoHasRightOrigin = 0x40;
constexpr uint8_t kInfoHasParentSub = 0x20;
constexpr uint64_t kParentIsItem = 0;
constexpr uint64_t kParentIsRootName = 1;

// Wire type refs of shared types (ContentType); XmlElement and XmlHook carry a node name.
enum TypeRef : int {
    kArrayRef = 0,
    kMapRef = 1,
    kTextRef = 2,
    kXmlElementRef = 3,
    kXmlFragmentRef = 4,
    kXmlHookRef = 5,
    kXmlTextRef = 6,
};
constexpr bool typeRefHasNodeName(uint64_t ref)
{
    return ref == kXmlElementRef || ref == kXmlHookRef;
}

// How a decoded struct named its parent, until integration resolves it.
enum class ParentRef : uint8_t {
    neighbours, // through its origins: the parent of its left or right neighbour
    rootName,
    parentItem,
};

enum ItemFlags : uint8_t {
    kDeletedFlag = 1,
    kCountable = 2,
};

struct Item {
    ID id;
    uint64_t length = 0;
    Item *left = nullptr;
    Item *right = nullptr;
    ID origin;
    ID rightOrigin;
    bool hasOrigin = false;
    bool hasRightOrigin = false;
    bool hasParentSub = false;
    uint8_t flags = 0;
    ParentRef parentRef = ParentRef::neighbours; // before integration: how the parent was named
    ID parentId;
    std::string parentName;
    YType *parent = nullptr;
    std::string parentSub;
    Content content;
    std::unique_ptr<YType> ownedType; // a decoded type, handed to the document when the item integrates

    bool isGC() const { return content.kind == kGC; }
    bool isSkip() const { return content.kind == kSkip; }
    bool deleted() const { return isGC() || (flags & kDeletedFlag); }
    bool countable() const { return flags & kCountable; }
    ID lastId() const { return ID{id.client, id.clock + length - 1}; }
};

struct StrHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct YType {
    TypeKind kind = TypeKind::Unknown;
    int typeRef = -1; // wire type ref; -1 for a root whose kind is not known yet
    std::string nodeName;
    std::string rootName;
    bool isRoot = false;
    bool dead = false; // its item was garbage-collected: nothing lives in it any more
    Item *item = nullptr;
    ID itemId;
    Item *start = nullptr;
    std::unordered_map<std::string, Item *, StrHash, std::equal_to<>> map;
    uint64_t length = 0;
};

using DeleteRanges = std::vector<std::pair<uint64_t, uint64_t>>; // (clock, length)
using DeleteSet = std::map<ClientID, DeleteRanges>;

struct TxnState {
    bool local = true;
    std::unordered_map<ClientID, uint64_t> before; // state of each client that got new structs, before the first
    DeleteSet ds;
    std::vector<ID> mergeStructs;
    std::unordered_map<YType *, std::set<std::string>> changedKeys;
};

// Where a DiffPieces stands: the clients it sends, highest id first, and per client the clock from which the next
// piece goes on. A client is sent with what its structs need from other clients ahead of them: the stack holds the
// clients being sent, each up to (and including) a clock, the one on top first. Clocks rather than structs, so that
// the document may change in between.
struct DiffCursor {
    std::vector<ClientID> clients;
    size_t index = 0;
    std::unordered_map<ClientID, uint64_t> next;
    std::vector<std::pair<ClientID, uint64_t>> stack;
    std::unordered_set<ClientID> onStack;
    size_t pieceBytes = 0;
    bool done = false;
};

struct ParsedClient {
    size_t i = 0;
    std::vector<std::unique_ptr<Item>> refs;
    const Item *lastTaken = nullptr; // the struct refs[i - 1] held
};

ClientID randomClientId();
bool compareIds(bool ha, const ID &a, bool hb, const ID &b);
uint64_t contentLength(const Content &c, uint64_t deletedLen);
bool contentCountable(ContentKind kind);
void splitElements(Content &left, Content &right, uint64_t offset);
Content spliceContent(Content &c, uint64_t offset);
bool mergeContent(Content &l, const Content &r);
void addToDeleteSet(DeleteSet &ds, ClientID client, uint64_t clock, uint64_t len);
void sortAndMerge(DeleteRanges &ranges);
void sortAndMerge(DeleteSet &ds);
void writeDeleteSet(Encoder &e, const DeleteSet &ds);
DeleteSet readDeleteSet(Decoder &d);

// The document's state and the operations on it; the public classes are thin handles onto it. Its functions live
// in the files named by the sections below.
struct DocImpl {
    Doc *doc;
    ClientID client;
    // Set by the first local transaction that changed something: the client id is settled from then on.
    bool wroteLocally = false;
    std::unordered_map<ClientID, std::vector<Item *>> clients;
    std::map<std::string, std::unique_ptr<YType>, std::less<>> roots;
    std::vector<std::unique_ptr<YType>> types; // nested types live as long as the document, so handles stay valid
    std::map<ClientID, std::vector<std::unique_ptr<Item>>> pending;
    std::map<ClientID, uint64_t> pendingMissing;
    // Clients whose structs integrateStructs left waiting out of clock order (it keeps that order otherwise).
    std::set<ClientID> restOutOfOrder;
    // Clients whose waiting structs are not in clock order: sorted once they are needed in order, not each time
    // more arrive (a document arriving back to front would otherwise sort all that waits at every update).
    std::set<ClientID> pendingUnsorted;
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

    // ---- struct store (StructStore.cpp) ----

    uint64_t getState(ClientID c) const;
    static size_t findIndexSS(const std::vector<Item *> &structs, uint64_t clock);
    Item *getItem(const ID &id);
    uint64_t beforeState(ClientID c) const;
    void addStruct(Item *item);
    Item *splitItem(Item *left, uint64_t diff);
    size_t findIndexCleanStart(std::vector<Item *> &structs, uint64_t clock);
    Item *getItemCleanStart(const ID &id);
    Item *getItemCleanEnd(const ID &id);

    // ---- types (StructStore.cpp) ----

    YType *rootType(std::string_view name);
    YType *rootOfKind(std::string_view name, TypeKind kind, int typeRef);
    static TypeKind kindOfRef(int ref);

    // ---- item life (Integration.cpp) ----

    void noteChanged(YType *parent, const Item *item);
    TransactionChanges takeChanges();
    void deleteItem(Item *root);
    void makeGC(Item *item);
    void gcItem(Item *root, bool rootParentGCd);
    // The first struct of another client the item needs and this document lacks.
    std::optional<ID> missingDependency(const Item *item) const;
    std::optional<ClientID> getMissing(Item *item);
    void integrateGC(Item *item, uint64_t offset);
    void integrate(Item *item, uint64_t offset);

    // ---- merging after a transaction (Integration.cpp) ----

    bool mergeWith(Item *l, Item *r);
    size_t tryToMergeWithLefts(std::vector<Item *> &structs, size_t pos);
    void tryGcDeleteSet(const DeleteSet &ds);
    void tryMergeDeleteSet(const DeleteSet &ds);
    void cleanup();

    // ---- local operations (LocalEdits.cpp) ----

    Item *newLocalItem(YType *parent, Item *left, Item *right, Content content);
    static Content anyContent(const std::vector<const Value *> &values);
    static Content stringContent(std::string_view s);
    YType *newType(TypeKind kind, int ref);
    static Content typeContent(YType *t);
    Content contentForValue(const Value &v);
    Item *findItem(const ID &id);
    bool chainReaches(Item *item, const ID &target);
    void mapSet(YType *parent, std::string_view key, Content content, bool concurrent = false,
                std::optional<ID> known = std::nullopt, std::optional<ClientID> writer = std::nullopt);
    void listInsertAfter(YType *parent, Item *ref, std::vector<Value> &values);
    Item *listPositionForInsert(YType *parent, uint64_t index);
    void listDelete(YType *parent, uint64_t index, uint64_t length);
    void textInsert(YType *parent, uint64_t index, std::string_view utf8);
    void textDelete(YType *parent, uint64_t index, uint64_t length);

    // ---- reading (Reading.cpp) ----

    Value typeValue(YType *t);
    static Value elementValue(const Content &c, size_t k);
    void contentValues(const Item *item, std::vector<Value> &out);
    std::optional<Value> mapGet(YType *t, std::string_view key);
    bool mapReadString(YType *t, std::string_view key, const std::function<void(std::string_view)> &visit);
    bool itemString(Item *item, const std::function<void(std::string_view)> &visit);
    Value lastValue(Item *item);

    // ---- decoding (UpdateDecoding.cpp) ----

    std::unique_ptr<YType> readType(Decoder &d);
    void readContent(Decoder &d, Item &item, ContentKind kind);

    struct Parsed {
        std::map<ClientID, ParsedClient> clients;
        DeleteSet ds;
    };

    Parsed parseUpdate(std::span<const uint8_t> update);

    // ---- applying (UpdateDecoding.cpp) ----

    void integrateStructs(std::map<ClientID, ParsedClient> &refs,
                          std::map<ClientID, std::vector<std::unique_ptr<Item>>> &rest,
                          std::map<ClientID, uint64_t> &missingSV);
    DeleteSet applyDeleteSet(const DeleteSet &ds);
    void applyParsed(Parsed &p);

    // ---- encoding (UpdateEncoding.cpp) ----

    void writeItem(Encoder &e, const Item *item, uint64_t offset);
    // The structs of each client in `sm` from the given clock, and of each client in `pendingFrom` the pending
    // ones from the given clock, as the struct section of a v1 update.
    void writeStructs(Encoder &e, const std::map<ClientID, uint64_t> &sm,
                      const std::map<ClientID, uint64_t> &pendingFrom);
    Bytes encodeStateAsUpdate(const std::map<ClientID, uint64_t> &sv);
    // Every removal the document knows, those waiting for their structs included: a removal moves no clock, so a
    // state vector cannot tell it was seen.
    DeleteSet wholeDeleteSet() const;
    DiffCursor diffCursor(const std::map<ClientID, uint64_t> &sv, size_t pieceBytes);
    void sortPending();
    Bytes encodeDiffPiece(DiffCursor &cursor);
    // The struct the cursor sends next, with the client it belongs to on top of its stack; null when all is sent.
    const Item *nextToSend(DiffCursor &cursor);
    // The first struct of another client that `item`, written from `offset`, needs and the cursor has yet to send.
    std::optional<ID> unsentDependency(const DiffCursor &cursor, const Item *item, uint64_t offset) const;
    // The struct of client c that holds `clock`, else the first one after it: from the store while it reaches
    // that far, then from those waiting for their dependencies. Null when the client has nothing from there on.
    const Item *structFrom(ClientID c, uint64_t clock);
    // What the running transaction changed, after its cleanup: the structs it added and its delete set, as yjs
    // writes a transaction's update. Empty when it changed nothing.
    Bytes encodeTransactionUpdate();
    std::map<ClientID, uint64_t> stateVector() const;
};

} // namespace ycrdt::detail
