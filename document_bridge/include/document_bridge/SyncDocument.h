#pragma once

#include <ycrdt/ycrdt.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkari {

/// One project's document, reduced to what the room client and the file bridge use: string maps by name, and the
/// state vectors and updates (Yjs version 1 bytes) that the sync handshake trades. Each call runs as a single
/// transaction under a lock and is finished when it returns, so callers on any thread see whole operations only.
/// Bad input never throws: an unreadable state vector yields an empty difference, and an update that does not
/// parse is dropped before it touches the document.
class SyncDocument final
{
public:
    using Data = std::vector<uint8_t>;

    /// One key of a two-map batch with an optional value for each map. A concurrent upsert is written as if its
    /// writer had seen each map's entry only up to the given item (none when absent): see ycrdt::Map::setConcurrent.
    struct Upsert {
        std::string key;
        std::optional<std::string> firstValue;
        std::optional<std::string> secondValue;
        bool concurrent = false;
        std::optional<ycrdt::ItemID> firstKnown{};
        std::optional<ycrdt::ItemID> secondKnown{};
    };

    /// The size of a piece of a difference: a room message stays far below what either side of a room accepts.
    static constexpr size_t defaultPieceBytes = size_t(4) * 1024 * 1024;

    /// A difference in pieces, made one at a time as the caller asks for them (encodeDiffPieces). Each piece is an
    /// update of its own; the last one, which also carries every removal, is the one after which done() holds.
    /// Each piece needs only what the ones before it carried, so a peer that lacks the document integrates them as
    /// they come (see ycrdt::DiffPieces). Bound to its document, which must outlive it; the document may change between
    /// pieces.
    class DiffPieces
    {
    public:
        DiffPieces(DiffPieces &&) noexcept = default;
        DiffPieces &operator=(DiffPieces &&) noexcept = default;

        /// The next piece; nullopt once the last one has been given.
        std::optional<Data> next();
        bool done() const;

    private:
        friend class SyncDocument;
        DiffPieces(const SyncDocument &document, std::optional<ycrdt::DiffPieces> pieces);
        const SyncDocument *document_;
        std::optional<ycrdt::DiffPieces> pieces_;
        // Without pieces (a state vector that could not be read) there is one: the empty difference.
        bool gaveEmpty_ = false;
    };

    SyncDocument();
    SyncDocument(const SyncDocument &) = delete;
    SyncDocument &operator=(const SyncDocument &) = delete;

    /// A value that is not a string (a peer may store anything) reads as absent.
    std::optional<std::string> mapValue(std::string_view mapName, std::string_view key) const;
    /// Hands the value mapValue would give to `visit` without copying it out of the document: the view lives only
    /// during the call, which holds the document's lock. False, without calling `visit`, where mapValue gives
    /// nullopt.
    bool readMapValue(std::string_view mapName, std::string_view key,
                      const std::function<void(std::string_view)> &visit) const;
    /// Keys whose value is not a string are left out.
    std::map<std::string, std::string> mapEntries(std::string_view mapName) const;
    /// Calls `visit` with each entry mapEntries would give, in no particular order and without copying them: the
    /// views live only during the call, which holds the document's lock.
    void visitMapEntries(std::string_view mapName,
                         const std::function<void(std::string_view key, std::string_view value)> &visit) const;
    /// Makes room for this many more keys in the map (see ycrdt::Map::reserveKeys); before writing many new ones.
    void reserveMapKeys(std::string_view mapName, size_t more);
    /// Calls `visit` with each key that has a value (of any kind), in no particular order, without reading the values.
    void visitMapKeys(std::string_view mapName, const std::function<void(std::string_view key)> &visit) const;
    /// True when the key had an entry that has been removed since, as opposed to a key the map never had.
    bool mapKeyWasRemoved(std::string_view mapName, std::string_view key) const;
    /// The item holding the key's value (or holding it last, when removed); nullopt for a key never set.
    std::optional<ycrdt::ItemID> mapEntryID(std::string_view mapName, std::string_view key) const;
    /// Whether the key's current item was written knowing `known` (ycrdt::Map::entryKnows).
    bool mapEntryKnows(std::string_view mapName, std::string_view key, ycrdt::ItemID known) const;
    /// One change of the document: the upserts in order (first map, then second map per key), then every removal
    /// from the first map and then from the second, so a key both upserted and removed ends up absent. Gives the
    /// change as the update to send (only what this change wrote and removed, as a yjs client sends a
    /// transaction), empty when nothing changed. The values are moved into the document.
    Data applyBatch(std::string_view firstMapName, std::string_view secondMapName, std::vector<Upsert> upserts,
                    const std::vector<std::string> &removals);

    /// The client id this document writes under. setClientID takes up another one (going on from the structs of it
    /// the document holds) only before the document has written anything of its own: false, with nothing changed,
    /// after that (see ycrdt::Doc::setClientID).
    ycrdt::ClientID clientID() const;
    bool setClientID(ycrdt::ClientID id);
    bool hasWrittenLocally() const;
    /// How much of a client the document holds (its next clock), and whether more of it waits for what it needs.
    std::uint64_t nextClock(ycrdt::ClientID id) const;
    bool hasPendingFrom(ycrdt::ClientID id) const;

    Data encodeStateVector() const;
    /// Client -> next clock, as the state vector says it, without encoding it.
    std::map<ycrdt::ClientID, std::uint64_t> stateVector() const;
    /// Everything this document has that a peer at the given state vector lacks; empty when the state vector
    /// cannot be decoded.
    Data encodeDiff(std::span<const uint8_t> remoteStateVector) const;
    /// The same difference as pieces of about pieceBytes each, a single struct larger than that alone in its own;
    /// one empty piece when the state vector cannot be decoded.
    DiffPieces encodeDiffPieces(std::span<const uint8_t> remoteStateVector,
                                size_t pieceBytes = defaultPieceBytes) const;
    void applyUpdate(std::span<const uint8_t> update);
    /// The keys of each root map (by name) that applied updates have set or removed since the last call, which
    /// forgets them. A key may be listed whose value reads the same, never one left out; the document's own edits
    /// are not listed.
    std::map<std::string, std::set<std::string>> takeRemoteChanges();
    /// Whether an applied update has set or removed this key since the last takeRemoteChanges().
    bool hasRemoteChange(std::string_view mapName, const std::string &key) const;
    /// Also tells `observer` of the keys of a root map that each transaction set or removed, the document's own edits
    /// included: for a listener that keeps something up to date without reading the whole map again. It runs inside
    /// the transaction and must not use the document. An empty function stops it.
    void observeMapKeys(std::function<void(std::string_view mapName, const std::set<std::string> &keys)> observer);

    void setMapValue(std::string_view mapName, std::string_view key, std::string_view value);
    /// Gives back the removed value when it was a string.
    std::optional<std::string> removeMapValue(std::string_view mapName, std::string_view key);
    Data encodeStateAsUpdate() const;
    std::string getText(std::string_view name) const;
    void setText(std::string_view name, std::string_view text);
    void appendText(std::string_view name, std::string_view text);
    void appendToArray(std::string_view name, std::string_view value);
    /// Elements that are not strings are left out.
    std::vector<std::string> arrayValues(std::string_view name) const;

    /// The library's own handles, for callers that run their own transactions through `document()`. These are the
    /// exception to "nothing throws": a name already used for a root of another kind throws std::logic_error.
    ycrdt::Text text(std::string_view name);
    ycrdt::Map map(std::string_view name);
    ycrdt::Array array(std::string_view name);
    ycrdt::Doc &document() { return document_; }

private:
    // Runs `body` with the named map in a transaction under the lock; nothing when the name is taken by another kind.
    template <class Body> void withMap(std::string_view mapName, Body &&body) const;
    // Rebuilds, ahead of time, the table of at most one map the last remote update added keys to (under the lock).
    void growOneMapAhead();

    // Root-type lookup may create the type, so it is serialised together with the transaction that uses it.
    mutable std::mutex mutex_;
    mutable ycrdt::Doc document_;
    // Filled by the document's observer, which also runs for updates applied through `document()`: kept under a
    // lock of its own.
    mutable std::mutex changesMutex_;
    std::map<std::string, std::set<std::string>> remoteChanges_;
    // The roots the update being applied changed (see growOneMapAhead).
    std::set<std::string> rootsUpdated_;
    std::function<void(std::string_view, const std::set<std::string> &)> keysObserver_;
};

/// Reads and writes whole files of update bytes; failures throw std::system_error with the file system's error.
namespace BinaryCompat {
void writeFile(const std::string &path, std::span<const uint8_t> bytes);
std::vector<uint8_t> readFile(const std::string &path);
} // namespace BinaryCompat

} // namespace velkari
