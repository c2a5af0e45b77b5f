/*
 * Drives one sync connection over a SyncDocument. handleMessage passes awareness entries to a
 * callback and applies step 2s and updates to the document. It answers a step 1 by starting a
 * catch-up, which sends the diff as update pieces followed by a closing step 2, but only while
 * canSendMore allows. continueCatchUp resumes the catch-up once the sender has room. Local changes
 * made while a catch-up is pending wait in heldLocalUpdates_ and follow its last piece. Every
 * outgoing frame goes through send to onSendMessage.
 */
#include "sync_engine/SyncProtocol.h"

namespace velkari {

SyncProtocol::SyncProtocol(std::unique_ptr<SyncDocument> document, size_t pieceBytes)
    : document_(std::move(document)), pieceBytes_(pieceBytes)
{
    // A null document is replaced by an empty one, so document_ is never null after construction.
    if (!document_)
        document_ = std::make_unique<SyncDocument>();
}

void SyncProtocol::handleMessage(std::span<const uint8_t> message)
{
    size_t offset = 0;
    const auto type = Lib0::readVarUInt(message, offset);
    if (!type)
        return;

    if (*type == static_cast<uint64_t>(MessageType::awareness)) {
        const auto payload = Lib0::readVarUint8ArrayView(message, offset);
        if (!payload)
            return;
        // Entries decoded before a malformed one are still delivered; a payload yielding no
        // entries fires no callback.
        const std::vector<AwarenessEntry> entries = YjsMessageCoding::decodeAwareness(*payload);
        if (!entries.empty() && onAwarenessReceived)
            onAwarenessReceived(entries);
        return;
    }
    if (*type != static_cast<uint64_t>(MessageType::sync))
        return;

    const auto subtype = Lib0::readVarUInt(message, offset);
    if (!subtype)
        return;
    const auto payload = Lib0::readVarUint8ArrayView(message, offset);
    if (!payload)
        return;
    switch (*subtype) {
    case static_cast<uint64_t>(SyncSubtype::step1):
        // emplace destroys any catch-up still in progress, so a new step 1 restarts from its own
        // state vector.
        catchUp_.emplace(document_->encodeDiffPieces(*payload, pieceBytes_));
        continueCatchUp();
        break;
    case static_cast<uint64_t>(SyncSubtype::step2):
    case static_cast<uint64_t>(SyncSubtype::update):
        document_->applyUpdate(*payload);
        if (onDocumentUpdated)
            onDocumentUpdated();
        break;
    default:
        break;
    }
}

void SyncProtocol::continueCatchUp()
{
    // onSendMessage may call back into continueCatchUp from inside send; the nested call returns
    // at once and the outer loop keeps taking pieces, so none is sent twice or out of order.
    if (continuingCatchUp_)
        return;
    continuingCatchUp_ = true;
    // With no canSendMore set, the whole catch-up goes out in this one call.
    while (catchUp_ && (!canSendMore || canSendMore())) {
        std::optional<Data> piece = catchUp_->next();
        if (!piece) {
            catchUp_.reset();
            sendHeldLocalUpdates();
            break;
        }
        // The last piece goes as a step 2 after every earlier one went as an update. catchUp_ is
        // reset first, so held updates and onCatchUpSent see the catch-up as finished.
        if (catchUp_->done()) {
            catchUp_.reset();
            send(YjsMessageCoding::encodeSyncStep2(std::move(*piece)));
            sendHeldLocalUpdates();
            if (onCatchUpSent)
                onCatchUpSent();
        } else {
            send(YjsMessageCoding::encodeUpdate(std::move(*piece)));
        }
    }
    continuingCatchUp_ = false;
}

void SyncProtocol::abandonCatchUp()
{
    catchUp_.reset();
    // They are in the document: the next connection's catch-up carries them.
    heldLocalUpdates_.clear();
}

void SyncProtocol::sendUpdate(std::span<const uint8_t> stateVectorBefore)
{
    sendLocalUpdate(document_->encodeDiff(stateVectorBefore));
}

void SyncProtocol::sendLocalUpdate(Data update)
{
    if (update.empty())
        return;
    // A change made while a catch-up goes out may build on what its later pieces carry: sent now, the server would
    // hold it aside while the removals it makes took effect at once, and the other peers would see a replaced file
    // gone before its new version. It follows the catch-up.
    if (catchUp_) {
        heldLocalUpdates_.push_back(std::move(update));
        return;
    }
    send(YjsMessageCoding::encodeUpdate(std::move(update)));
}

void SyncProtocol::sendHeldLocalUpdates()
{
    // The held updates are moved out and the member is cleared, since a moved-from vector's
    // contents are unspecified. They go out in the order they were made.
    std::vector<Data> held = std::move(heldLocalUpdates_);
    heldLocalUpdates_.clear();
    for (Data &update : held)
        send(YjsMessageCoding::encodeUpdate(std::move(update)));
}

void SyncProtocol::sendSyncStep1()
{
    send(YjsMessageCoding::encodeSyncStep1(document_->encodeStateVector()));
}

Data SyncProtocol::stateVector() const
{
    return document_->encodeStateVector();
}

void SyncProtocol::sendAwareness(uint32_t clientID, uint32_t clock, std::string_view stateJSON)
{
    send(YjsMessageCoding::encodeAwareness(clientID, clock, stateJSON));
}

void SyncProtocol::send(const Data &message)
{
    // With no onSendMessage, every outgoing frame is dropped.
    if (onSendMessage)
        onSendMessage(message);
}

} // namespace velkari
