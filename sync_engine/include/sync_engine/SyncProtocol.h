#pragma once

#include "sync_engine/YjsMessageCoding.h"

#include <document_bridge/SyncDocument.h>

#include <functional>
#include <memory>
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
    explicit SyncProtocol(std::unique_ptr<SyncDocument> document);
    SyncProtocol(const SyncProtocol &) = delete;
    SyncProtocol &operator=(const SyncProtocol &) = delete;

    SyncDocument &document() { return *document_; }
    const SyncDocument &document() const { return *document_; }

    std::function<void(const Data &)> onSendMessage;
    /// After a received step 2 or update went to the document, also when the document dropped it.
    std::function<void()> onDocumentUpdated;
    /// Only with at least one entry.
    std::function<void(const std::vector<AwarenessEntry> &)> onAwarenessReceived;

    /// Answers a step 1 with a step 2 (always, even an empty one), merges a step 2 or an update, hands awareness
    /// states on; ignores everything else, including auth and query-awareness messages.
    void handleMessage(std::span<const uint8_t> message);
    /// Sends what changed since the given state vector as one update message; nothing when the state vector was
    /// rejected.
    void sendUpdate(std::span<const uint8_t> stateVectorBefore);
    /// Sends an update the document gave for a change of its own (SyncDocument::applyBatch) as one update message;
    /// nothing for an empty one.
    void sendLocalUpdate(Data update);

    void sendSyncStep1();
    Data stateVector() const;
    void sendAwareness(uint32_t clientID, uint32_t clock, std::string_view stateJSON);

private:
    void send(const Data &message);

    std::unique_ptr<SyncDocument> document_;
};

} // namespace velkari
