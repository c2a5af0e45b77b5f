/*
 * Wraps one ycrdt::Doc behind mutex_: most operations take that lock, look up the named root, run
 * one transaction and turn any library exception into a neutral result (nullopt, false, empty or a
 * fixed fallback). The constructor installs a transaction observer that, under changesMutex_,
 * records the keys that remote transactions touched (for takeRemoteChanges and hasRemoteChange)
 * and the roots whose keys changed. applyUpdate then hands those roots to growOneMapAhead. It also
 * passes every root's keys, local or remote, to the listener set by observeMapKeys. DiffPieces
 * keeps a pointer to its document and takes that document's mutex_ again for each piece, so the
 * document may change between pieces.
 */
#include "document_bridge/SyncDocument.h"

#include <exception>
#include <utility>

namespace velkari {

namespace {

// Absent values and values of any kind other than a string both give nullopt; a string is copied
// out.
std::optional<std::string> stringOf(const std::optional<ycrdt::Value> &value)
{
    if (!value)
        return std::nullopt;
    if (const auto *string = value->getIf<std::string>())
        return *string;
    return std::nullopt;
}

} // namespace

// A root name that a caller once used for another kind of type makes the library throw std::logic_error; the
// facade promises never to throw, so each operation turns any library error into its neutral result.

SyncDocument::SyncDocument()
{
    // Runs inside each transaction, usually while the calling method holds mutex_, and then takes
    // changesMutex_; growOneMapAhead takes the two in the same order.
    document_.observeTransactions([this](const ycrdt::TransactionChanges &changes) {
        std::lock_guard lock(changesMutex_);
        for (const auto &type : changes.types) {
            // Only root types are recorded; types with no root name are skipped.
            if (type.rootName.empty())
                continue;
            // Even a root with no changed keys gets an entry in remoteChanges_, as an empty set,
            // but only roots with keys go into rootsUpdated_.
            if (!changes.local) {
                remoteChanges_[type.rootName].insert(type.keys.begin(), type.keys.end());
                if (!type.keys.empty())
                    rootsUpdated_.insert(type.rootName);
            }
            // Called with changesMutex_ held, so the listener must not call observeMapKeys,
            // takeRemoteChanges or hasRemoteChange, which would lock it again.
            if (keysObserver_)
                keysObserver_(type.rootName, type.keys);
        }
    });
}

void SyncDocument::observeMapKeys(
    std::function<void(std::string_view mapName, const std::set<std::string> &keys)> observer)
{
    // Taken under changesMutex_ so the listener is never swapped while the observer is calling it.
    std::lock_guard lock(changesMutex_);
    keysObserver_ = std::move(observer);
}

std::map<std::string, std::set<std::string>> SyncDocument::takeRemoteChanges()
{
    std::lock_guard lock(changesMutex_);
    // Hands back everything gathered so far and leaves the record empty, so each change is
    // reported once.
    return std::exchange(remoteChanges_, {});
}

bool SyncDocument::hasRemoteChange(std::string_view mapName, const std::string &key) const
{
    std::lock_guard lock(changesMutex_);
    // The map's key type is std::string, so the name is copied into one for the lookup.
    const auto keys = remoteChanges_.find(std::string(mapName));
    return keys != remoteChanges_.end() && keys->second.contains(key);
}

std::optional<std::string> SyncDocument::mapValue(std::string_view mapName, std::string_view key) const
{
    std::optional<std::string> result;
    // The view is copied while the lock is still held; result stays nullopt when readMapValue
    // finds nothing.
    readMapValue(mapName, key, [&result](std::string_view value) { result.emplace(value); });
    return result;
}

bool SyncDocument::readMapValue(std::string_view mapName, std::string_view key,
                                const std::function<void(std::string_view)> &visit) const
{
    std::lock_guard lock(mutex_);
    bool found = false;
    try {
        ycrdt::Map map = document_.getMap(mapName);
        document_.transact([&](ycrdt::Transaction &txn) {
            map.readString(txn, key, [&](std::string_view value) {
                // Set before the visitor runs, so the catch below can tell a visitor's exception
                // (rethrown) from a library failure (no value).
                found = true;
                visit(value);
            });
        });
    } catch (const std::exception &) {
        // An exception of the visitor's own passes through; one of the library means there is no value.
        if (found)
            throw;
        return false;
    }
    return found;
}

bool SyncDocument::mapKeyWasRemoved(std::string_view mapName, std::string_view key) const
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Map map = document_.getMap(mapName);
        return document_.transact([&](ycrdt::Transaction &txn) { return map.wasRemoved(txn, key); });
    } catch (const std::exception &) {
        // A map name taken by another kind reads as "never removed".
        return false;
    }
}

std::optional<ycrdt::ItemID> SyncDocument::mapEntryID(std::string_view mapName, std::string_view key) const
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Map map = document_.getMap(mapName);
        return document_.transact([&](ycrdt::Transaction &txn) { return map.entryID(txn, key); });
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

bool SyncDocument::mapEntryKnows(std::string_view mapName, std::string_view key, ycrdt::ItemID known) const
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Map map = document_.getMap(mapName);
        return document_.transact([&](ycrdt::Transaction &txn) { return map.entryKnows(txn, key, known); });
    } catch (const std::exception &) {
        return false;
    }
}

std::map<std::string, std::string> SyncDocument::mapEntries(std::string_view mapName) const
{
    std::lock_guard lock(mutex_);
    std::map<std::string, std::string> result;
    try {
        ycrdt::Map map = document_.getMap(mapName);
        document_.transact([&](ycrdt::Transaction &txn) {
            for (auto &[key, value] : map.entries(txn)) {
                if (auto *string = value.getIf<std::string>())
                    result.emplace(key, *string);
            }
        });
    } catch (const std::exception &) {
        // Entries gathered before a failure are dropped, so the caller gets all or nothing.
        result.clear();
    }
    return result;
}

// Only the lookup is guarded: an exception from inside the transaction, the visitor's included,
// reaches the caller.
template <class Body> void SyncDocument::withMap(std::string_view mapName, Body &&body) const
{
    std::lock_guard lock(mutex_);
    ycrdt::Map map;
    try {
        map = document_.getMap(mapName);
    } catch (const std::exception &) {
        // A name used for another kind of root means body is never called.
        return;
    }
    document_.transact([&](ycrdt::Transaction &txn) { body(map, txn); });
}

void SyncDocument::visitMapEntries(std::string_view mapName,
                                   const std::function<void(std::string_view key, std::string_view value)> &visit) const
{
    withMap(mapName, [&](ycrdt::Map &map, ycrdt::Transaction &txn) { map.forEachString(txn, visit); });
}

void SyncDocument::reserveMapKeys(std::string_view mapName, size_t more)
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Map map = document_.getMap(mapName);
        document_.transact([&](ycrdt::Transaction &txn) { map.reserveKeys(txn, more); });
    } catch (const std::exception &) {
    }
}

void SyncDocument::visitMapKeys(std::string_view mapName, const std::function<void(std::string_view key)> &visit) const
{
    withMap(mapName, [&](ycrdt::Map &map, ycrdt::Transaction &txn) { map.forEachKey(txn, visit); });
}

// Both maps are looked up before anything is written, so a name taken by another kind aborts the
// batch with an empty result.
SyncDocument::Data SyncDocument::applyBatch(std::string_view firstMapName, std::string_view secondMapName,
                                            std::vector<Upsert> upserts, const std::vector<std::string> &removals)
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Map first = document_.getMap(firstMapName);
        ycrdt::Map second = document_.getMap(secondMapName);
        // Concurrent upserts are written under a client id of their own that outranks every writer here, so that
        // they hold their keys against the concurrent writes already present while remaining concurrent with them.
        std::optional<ycrdt::ClientID> writer;
        // The outranking id is fetched once, only if some upsert is concurrent, and shared by
        // every concurrent upsert of the batch.
        for (const Upsert &upsert : upserts) {
            if (upsert.concurrent && !writer)
                writer = document_.outrankingClientID();
        }
        // transactUpdate returns the update that this one transaction produced.
        return document_.transactUpdate([&](ycrdt::Transaction &txn) {
            for (Upsert &upsert : upserts) {
                // A concurrent upsert writes with its own known item for each map; a plain one is
                // an ordinary set.
                if (upsert.firstValue && upsert.concurrent)
                    first.setConcurrent(txn, upsert.key, ycrdt::Value(std::move(*upsert.firstValue)), upsert.firstKnown,
                                        writer);
                else if (upsert.firstValue)
                    first.set(txn, upsert.key, ycrdt::Value(std::move(*upsert.firstValue)));
                if (upsert.secondValue && upsert.concurrent)
                    second.setConcurrent(txn, upsert.key, ycrdt::Value(std::move(*upsert.secondValue)),
                                         upsert.secondKnown, writer);
                else if (upsert.secondValue)
                    second.set(txn, upsert.key, ycrdt::Value(std::move(*upsert.secondValue)));
                // Each value lives on in the document: the caller's copy goes as soon as it is written.
                upsert.firstValue.reset();
                upsert.secondValue.reset();
            }
            // Removals run after all upserts and apply to both maps. Example: key "a" upserted and
            // listed in removals ends up absent from both.
            for (const std::string &key : removals) {
                first.remove(txn, key);
                second.remove(txn, key);
            }
        });
    } catch (const std::exception &) {
        return {};
    }
}

ycrdt::ClientID SyncDocument::clientID() const
{
    return document_.clientID();
}

bool SyncDocument::setClientID(ycrdt::ClientID id)
{
    // setClientID takes the lock and returns the library's answer; the read-only accessors around
    // it call the document directly.
    std::lock_guard lock(mutex_);
    return document_.setClientID(id);
}

bool SyncDocument::hasWrittenLocally() const
{
    return document_.hasWrittenLocally();
}

std::uint64_t SyncDocument::nextClock(ycrdt::ClientID id) const
{
    return document_.nextClock(id);
}

bool SyncDocument::hasPendingFrom(ycrdt::ClientID id) const
{
    return document_.hasPendingFrom(id);
}

std::map<ycrdt::ClientID, std::uint64_t> SyncDocument::stateVector() const
{
    std::lock_guard lock(mutex_);
    return document_.stateVector();
}

SyncDocument::Data SyncDocument::encodeStateVector() const
{
    std::lock_guard lock(mutex_);
    try {
        return document_.encodeStateVector();
    } catch (const std::exception &) {
        // Fixed one-byte fallback when encoding fails.
        return Data{0x00};
    }
}

SyncDocument::Data SyncDocument::encodeDiff(std::span<const uint8_t> remoteStateVector) const
{
    std::lock_guard lock(mutex_);
    // The library reads an empty span as "no state vector" and would answer with the whole document; an empty
    // byte array is not a state vector at all, so it is rejected here like any other undecodable one.
    if (remoteStateVector.empty())
        return {};
    // A non-empty but malformed state vector makes the library throw, which is answered with the
    // same empty difference.
    try {
        return document_.encodeStateAsUpdate(remoteStateVector);
    } catch (const std::exception &) {
        return {};
    }
}

SyncDocument::DiffPieces SyncDocument::encodeDiffPieces(std::span<const uint8_t> remoteStateVector,
                                                        size_t pieceBytes) const
{
    std::lock_guard lock(mutex_);
    // Gives a DiffPieces without pieces, whose single piece is empty.
    if (remoteStateVector.empty())
        return DiffPieces(*this, std::nullopt);
    try {
        // The lock covers only setting the pieces up; each later next() takes it again.
        return DiffPieces(*this, document_.diffPieces(remoteStateVector, pieceBytes));
    } catch (const std::exception &) {
        return DiffPieces(*this, std::nullopt);
    }
}

SyncDocument::DiffPieces::DiffPieces(const SyncDocument &document, std::optional<ycrdt::DiffPieces> pieces)
    : document_(&document), pieces_(std::move(pieces))
{
}

std::optional<SyncDocument::Data> SyncDocument::DiffPieces::next()
{
    // Without pieces: the first call returns an empty Data and sets gaveEmpty_, so done() is true;
    // every later call returns nullopt.
    if (!pieces_) {
        if (gaveEmpty_)
            return std::nullopt;
        gaveEmpty_ = true;
        return Data{};
    }
    // Producing a piece reads the document, so it runs under the document's lock.
    std::lock_guard lock(document_->mutex_);
    try {
        return pieces_->next();
    } catch (const std::exception &) {
        // Encoding only reads what the document holds; should it fail all the same, the difference ends here
        // with an empty last piece, so that the peer is not left waiting for one.
        pieces_.reset();
        // After a failure, done() is true and the next call returns nullopt.
        gaveEmpty_ = true;
        return Data{0x00, 0x00};
    }
}

bool SyncDocument::DiffPieces::done() const
{
    // With pieces, the library decides when the difference is finished.
    return pieces_ ? pieces_->done() : gaveEmpty_;
}

void SyncDocument::applyUpdate(std::span<const uint8_t> update)
{
    std::lock_guard lock(mutex_);
    try {
        // An update the library rejects is dropped silently.
        document_.applyUpdate(update);
    } catch (const std::exception &) {
    }
    // Runs after the update, failed or not, while mutex_ is still held, since it reads the roots
    // the observer just recorded.
    growOneMapAhead();
}

// A map's table is rebuilt in one go, every key it holds, when it fills. A large room arrives as a long run of
// updates that add to maps growing alike (a file's metadata and its content): left alone, they fill in the same update,
// which then pays for rebuilding both. Grown ahead of that instead, one per update.
void SyncDocument::growOneMapAhead()
{
    std::set<std::string> roots;
    {
        std::lock_guard lock(changesMutex_);
        // Swapping empties rootsUpdated_. Roots not reached because an earlier one grew are
        // dropped, not kept for the next update.
        roots.swap(rootsUpdated_);
    }
    // Roots come in name order and the loop stops at the first map that grew. Example: an update
    // touching "content" and "meta" grows only "content" if it needed it, so at most one table is
    // rebuilt per update.
    for (const std::string &name : roots) {
        // A root of another kind only skips its own name.
        try {
            ycrdt::Map map = document_.getMap(name);
            bool grown = false;
            document_.transact([&](ycrdt::Transaction &txn) { grown = map.growAhead(txn); });
            if (grown)
                return;
        } catch (const std::exception &) {
        }
    }
}

void SyncDocument::setMapValue(std::string_view mapName, std::string_view key, std::string_view value)
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Map map = document_.getMap(mapName);
        // A failure leaves the map unchanged and is not reported.
        document_.transact([&](ycrdt::Transaction &txn) { map.set(txn, key, ycrdt::Value(value)); });
    } catch (const std::exception &) {
    }
}

std::optional<std::string> SyncDocument::removeMapValue(std::string_view mapName, std::string_view key)
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Map map = document_.getMap(mapName);
        return document_.transact([&](ycrdt::Transaction &txn) {
            // Read in the same transaction as the removal, so the value returned is the one
            // removed. A non-string value is still removed but gives nullopt.
            auto removed = stringOf(map.get(txn, key));
            map.remove(txn, key);
            return removed;
        });
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

SyncDocument::Data SyncDocument::encodeStateAsUpdate() const
{
    std::lock_guard lock(mutex_);
    try {
        return document_.encodeStateAsUpdate();
    } catch (const std::exception &) {
        // Same two-byte fallback that DiffPieces::next gives as its last piece on failure.
        return Data{0x00, 0x00};
    }
}

std::string SyncDocument::getText(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Text text = document_.getText(name);
        return document_.transact([&](ycrdt::Transaction &txn) { return text.toString(txn); });
    } catch (const std::exception &) {
        // A failure reads the same as an empty text.
        return {};
    }
}

void SyncDocument::setText(std::string_view name, std::string_view content)
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Text text = document_.getText(name);
        document_.transact([&](ycrdt::Transaction &txn) {
            // Clearing and inserting share one transaction, so a reader never sees the text half
            // replaced; a zero length skips the remove.
            if (const size_t length = text.length(txn); length > 0)
                text.remove(txn, 0, length);
            // Empty content just leaves the text cleared.
            if (!content.empty())
                text.insert(txn, 0, content);
        });
    } catch (const std::exception &) {
    }
}

void SyncDocument::appendText(std::string_view name, std::string_view content)
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Text text = document_.getText(name);
        // Inserts at the current length, read in the same transaction, so the content always goes
        // at the end.
        document_.transact([&](ycrdt::Transaction &txn) { text.insert(txn, text.length(txn), content); });
    } catch (const std::exception &) {
    }
}

void SyncDocument::appendToArray(std::string_view name, std::string_view value)
{
    std::lock_guard lock(mutex_);
    try {
        ycrdt::Array array = document_.getArray(name);
        // Pushes a single string element onto the end of the array.
        document_.transact([&](ycrdt::Transaction &txn) { array.push(txn, {ycrdt::Value(value)}); });
    } catch (const std::exception &) {
    }
}

std::vector<std::string> SyncDocument::arrayValues(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> result;
    try {
        ycrdt::Array array = document_.getArray(name);
        document_.transact([&](ycrdt::Transaction &txn) {
            for (auto &value : array.values(txn)) {
                if (auto *string = value.getIf<std::string>())
                    result.push_back(*string);
            }
        });
    } catch (const std::exception &) {
        // As with mapEntries, elements gathered before a failure are discarded.
        result.clear();
    }
    return result;
}

ycrdt::Text SyncDocument::text(std::string_view name)
{
    // The lock covers only the lookup: the handle is used later without it, and a name taken by
    // another kind throws to the caller.
    std::lock_guard lock(mutex_);
    return document_.getText(name);
}

ycrdt::Map SyncDocument::map(std::string_view name)
{
    std::lock_guard lock(mutex_);
    return document_.getMap(name);
}

ycrdt::Array SyncDocument::array(std::string_view name)
{
    std::lock_guard lock(mutex_);
    return document_.getArray(name);
}

} // namespace velkari
