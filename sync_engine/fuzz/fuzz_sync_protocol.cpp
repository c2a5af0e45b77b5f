// Hostile room traffic: the input is read both as one message and as a run of length-prefixed messages fed to a
// protocol over a real document, so that sequences (an update, then a step 1 asking for it back, ...) get
// exercised, and the maps are read back after each message.
#include <sync_engine/SyncProtocol.h>

#include <cstdlib>

using namespace velkari;

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void readBack(SyncDocument &document)
{
    for (const char *name : {"meta", "content"}) {
        for (const auto &[key, value] : document.mapEntries(name))
            require(document.mapValue(name, key) == value);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::span<const uint8_t> input(data, size);

    const IncomingMessage message = YjsMessageCoding::decode(input);
    if (message.kind == IncomingMessage::Kind::awareness)
        (void)YjsMessageCoding::decodeAwareness(message.payload);
    (void)YjsMessageCoding::decodeAwareness(input);

    SyncProtocol protocol(std::make_unique<SyncDocument>());
    protocol.onSendMessage = [](const Data &reply) {
        // The only thing a received message can make us send is a step 2.
        require(YjsMessageCoding::decode(reply).kind == IncomingMessage::Kind::syncStep2);
    };
    protocol.onAwarenessReceived = [](const std::vector<AwarenessEntry> &entries) { require(!entries.empty()); };

    size_t offset = 0;
    while (offset < input.size()) {
        const auto next = Lib0::readVarUint8Array(input, offset);
        if (!next)
            break;
        protocol.handleMessage(*next);
        readBack(protocol.document());
    }
    protocol.handleMessage(input);
    readBack(protocol.document());

    // Whatever the document took in, a peer at the empty state must be able to take over all of it.
    SyncDocument peer;
    peer.applyUpdate(protocol.document().encodeDiff(Data{0x00}));
    require(peer.mapEntries("meta") == protocol.document().mapEntries("meta"));
    return 0;
}
