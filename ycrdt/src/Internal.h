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

enum ContentRef : uint8_t {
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
    uint8_t ref = kGC;
    std::string a;              // String: UTF-8; Binary: bytes; Embed: JSON; Format: key; Doc: guid; Any/JSON: elements
    std::string b;              // Format: JSON value; Doc: encoded options
    std::vector<uint32_t> offs; // Any/JSON: start of each element in `a`
    YType *type = nullptr;      // Type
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
    // Before integration: how the parent was named on the wire (0 by neighbours, 1 root name, 2 parent item id).
    uint8_t parentKind = 0;
    ID parentId;
    std::string parentName;
    YType *parent = nullptr;
    std::string parentSub;
    Content content;
    std::unique_ptr<YType> ownedType; // a decoded type, handed to the document when the item integrates

    bool isGC() const { return content.ref == kGC; }
    bool isSkip() const { return content.ref == kSkip; }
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

} // namespace ycrdt::detail
