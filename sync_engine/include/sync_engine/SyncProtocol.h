#pragma once

#include "sync_engine/YjsMessageCoding.h"

#include <document_bridge/SyncDocument.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velkari {

/// Runs the Yjs sync protocol for one shared document. It knows no socket: the owner feeds it every received
/// binary frame and sends whatever it hands to `onSendMessage`. Callbacks run synchronously inside the call that
/// causes them; an unset callback is skipped. Nothing throws and nothing unreadable is reported.
class SyncProtocol final
{
public:
    explicit SyncProtocol(std::unique_ptr<SyncDocument> document, size_t pieceBytes = SyncDocument::defaultPieceBytes);
    SyncProtocol(const SyncProtocol &) = delete;
    SyncProtocol &operator=(const SyncProtocol &) = delete;

    SyncDocument &document() { return *document_; }
    const SyncDocument &document() const { return *document_; }

    std::function<void(const Data &)> onSendMessage;
    /// After a received step 2 or update went to the document, also when the document dropped it.
    std::function<void()> onDocumentUpdated;
    /// Only with at least one entry.
    std::function<void(const std::vector<AwarenessEntry> &)> onAwarenessReceived;
    /// Asked before each piece of a catch-up: while it says no, the rest waits for continueCatchUp(). Unset: yes.
    std::function<bool()> canSendMore;
    /// Once the last piece of a catch-up (its step 2) has been handed over.
    std::function<void()> onCatchUpSent;

    /// Answers a step 1 with a catch-up (see continueCatchUp), merges a step 2 or an update, hands awareness states
    /// on; ignores everything else, including auth and query-awareness messages.
    void handleMessage(std::span<const uint8_t> message);
    /// A catch-up answers a step 1 with what the document has that the peer lacks, in pieces of about the piece
    /// size made one at a time: every piece but the last as an update, the last (which carries the removals) as a
    /// step 2, so that the peer takes the picture for whole only once it is. An empty difference is one step 2.
    /// Pieces go while canSendMore() holds; the owner calls this when it may hold again. A new step 1 starts over.
    void continueCatchUp();
    /// Drops the catch-up under way, when the connection it answered has ended, and the local updates that waited
    /// for it.
    void abandonCatchUp();
    bool isCatchingUp() const { return catchUp_.has_value(); }
    /// Sends what changed since the given state vector as one update message; nothing when the state vector was
    /// rejected.
    void sendUpdate(std::span<const uint8_t> stateVectorBefore);
    /// Sends an update the document gave for a change of its own (SyncDocument::applyBatch) as one update message;
    /// nothing for an empty one. While a catch-up goes out, the update waits and follows its last piece.
    void sendLocalUpdate(Data update);

    void sendSyncStep1();
    Data stateVector() const;
    void sendAwareness(uint32_t clientID, uint32_t clock, std::string_view stateJSON);

private:
    void send(const Data &message);
    void sendHeldLocalUpdates();

    std::unique_ptr<SyncDocument> document_;
    const size_t pieceBytes_;
    std::optional<SyncDocument::DiffPieces> catchUp_;
    // Sending may report back into continueCatchUp (a drained socket); the running loop goes on by itself.
    bool continuingCatchUp_ = false;
    std::vector<Data> heldLocalUpdates_;
};

} // namespace velkari
