/*
 * Builds and parses y-protocols frames on the Lib0 primitives. A sync frame is a type, a subtype
 * and a length-prefixed payload. An awareness frame is a type and a length-prefixed payload that
 * lists, per entry, a client id, a clock and a JSON state. Span encoders copy the payload into a
 * fresh buffer, while the Data&& encoders prepend the header to the caller's buffer. decode
 * classifies a frame without reading its payload; decodeAwareness unpacks the entries and keeps
 * those read before the first malformed one.
 */
#include "sync_engine/YjsMessageCoding.h"

#include <limits>

namespace velkari::YjsMessageCoding {

namespace {

Data encodeSync(std::span<const uint8_t> payload, SyncSubtype subtype)
{
    Data message;
    // 12 bytes covers the two type bytes plus a length prefix of up to ten bytes.
    message.reserve(payload.size() + 12);
    Lib0::appendVarUInt(message, static_cast<uint64_t>(MessageType::sync));
    Lib0::appendVarUInt(message, static_cast<uint64_t>(subtype));
    Lib0::appendVarUint8Array(message, payload);
    return message;
}

// Gives the same bytes as encodeSync but starts from the payload's own buffer rather than a second
// copy. The front insert shifts the payload by the header length and may reallocate if capacity is
// short.
Data encodeSyncInPlace(Data &&payload, SyncSubtype subtype)
{
    Data header;
    Lib0::appendVarUInt(header, static_cast<uint64_t>(MessageType::sync));
    Lib0::appendVarUInt(header, static_cast<uint64_t>(subtype));
    Lib0::appendVarUInt(header, payload.size());
    Data message = std::move(payload);
    message.insert(message.begin(), header.begin(), header.end());
    return message;
}

std::optional<uint32_t> readUInt32(std::span<const uint8_t> buffer, size_t &offset)
{
    // Goes through readVarUInt, so its six-byte limit and its rules on offset after a failure
    // apply here too.
    const auto value = Lib0::readVarUInt(buffer, offset);
    // y-protocols ids and clocks are 32-bit; a larger number is as malformed as a truncated one.
    if (!value || *value > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(*value);
}

} // namespace

Data encodeSyncStep1(std::span<const uint8_t> stateVector)
{
    return encodeSync(stateVector, SyncSubtype::step1);
}

Data encodeSyncStep2(std::span<const uint8_t> update)
{
    return encodeSync(update, SyncSubtype::step2);
}

Data encodeUpdate(std::span<const uint8_t> update)
{
    return encodeSync(update, SyncSubtype::update);
}

Data encodeSyncStep2(Data &&update)
{
    return encodeSyncInPlace(std::move(update), SyncSubtype::step2);
}

Data encodeUpdate(Data &&update)
{
    return encodeSyncInPlace(std::move(update), SyncSubtype::update);
}

Data encodeAwareness(uint32_t clientID, uint32_t clock, std::string_view stateJSON)
{
    Data payload;
    // The payload always holds exactly one entry. Example: (1, 2, "null") gives 01 01 02 04 'n'
    // 'u' 'l' 'l', eight bytes, which are framed as 01 08 followed by them.
    Lib0::appendVarUInt(payload, 1);
    Lib0::appendVarUInt(payload, clientID);
    Lib0::appendVarUInt(payload, clock);
    const Data state = Lib0::writeVarString(stateJSON);
    payload.insert(payload.end(), state.begin(), state.end());

    Data message;
    Lib0::appendVarUInt(message, static_cast<uint64_t>(MessageType::awareness));
    Lib0::appendVarUint8Array(message, payload);
    return message;
}

IncomingMessage decode(std::span<const uint8_t> message)
{
    size_t offset = 0;
    const auto type = Lib0::readVarUInt(message, offset);
    if (!type)
        return IncomingMessage::unknown();
    if (*type == static_cast<uint64_t>(MessageType::awareness)) {
        // The awareness payload is copied out undecoded; decodeAwareness parses it separately.
        auto payload = Lib0::readVarUint8Array(message, offset);
        return payload ? IncomingMessage::awareness(std::move(*payload)) : IncomingMessage::unknown();
    }
    if (*type != static_cast<uint64_t>(MessageType::sync))
        return IncomingMessage::unknown();

    const auto subtype = Lib0::readVarUInt(message, offset);
    if (!subtype)
        return IncomingMessage::unknown();
    auto payload = Lib0::readVarUint8Array(message, offset);
    if (!payload)
        return IncomingMessage::unknown();
    // Any bytes after the payload are never looked at, so trailing junk does not stop a frame from
    // decoding.
    switch (*subtype) {
    case static_cast<uint64_t>(SyncSubtype::step1):
        return IncomingMessage::syncStep1(std::move(*payload));
    case static_cast<uint64_t>(SyncSubtype::step2):
        return IncomingMessage::syncStep2(std::move(*payload));
    case static_cast<uint64_t>(SyncSubtype::update):
        return IncomingMessage::syncUpdate(std::move(*payload));
    default:
        return IncomingMessage::unknown();
    }
}

std::vector<AwarenessEntry> decodeAwareness(std::span<const uint8_t> payload)
{
    std::vector<AwarenessEntry> entries;
    size_t offset = 0;
    const auto count = Lib0::readVarUInt(payload, offset);
    if (!count)
        return entries;
    // The loop also stops at the payload's end, so a count larger than the entries present yields
    // only those there. A bad field ends decoding but keeps the entries already read.
    for (uint64_t i = 0; i < *count && offset < payload.size(); ++i) {
        const auto clientID = readUInt32(payload, offset);
        if (!clientID)
            break;
        const auto clock = readUInt32(payload, offset);
        if (!clock)
            break;
        auto state = Lib0::readVarString(payload, offset);
        if (!state)
            break;
        entries.push_back({*clientID, *clock, std::move(*state)});
    }
    return entries;
}

} // namespace velkari::YjsMessageCoding
