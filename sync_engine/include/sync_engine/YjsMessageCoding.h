#pragma once

#include "sync_engine/Lib0.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace velkari {

/// The first varUint of every room message.
enum class MessageType : uint64_t { sync = 0, awareness = 1, auth = 2, queryAwareness = 3 };

/// The second varUint of a sync message.
enum class SyncSubtype : uint64_t { step1 = 0, step2 = 1, update = 2 };

/// One received room message, decoded. The payload holds the state vector of a step 1, the update of a step 2 or
/// an update, and the still encoded awareness payload of an awareness message.
struct IncomingMessage {
    enum class Kind { syncStep1, syncStep2, syncUpdate, awareness, unknown };

    Kind kind = Kind::unknown;
    Data payload;

    static IncomingMessage syncStep1(Data stateVector) { return {Kind::syncStep1, std::move(stateVector)}; }
    static IncomingMessage syncStep2(Data update) { return {Kind::syncStep2, std::move(update)}; }
    static IncomingMessage syncUpdate(Data update) { return {Kind::syncUpdate, std::move(update)}; }
    static IncomingMessage awareness(Data data) { return {Kind::awareness, std::move(data)}; }
    static IncomingMessage unknown() { return {}; }

    bool operator==(const IncomingMessage &) const = default;
};

/// One awareness state of a room peer.
struct AwarenessEntry {
    uint32_t clientID = 0;
    uint32_t clock = 0;
    std::string stateJSON;

    /// A peer that left announces the state "null".
    bool isNull() const { return stateJSON == "null"; }

    bool operator==(const AwarenessEntry &) const = default;
};

/// Encoders and decoders of the Yjs sync and awareness messages (y-protocols). Decoders never throw: an unreadable
/// message is `unknown`, an awareness payload yields the entries before its first malformed one.
namespace YjsMessageCoding {

Data encodeSyncStep1(std::span<const uint8_t> stateVector);
Data encodeSyncStep2(std::span<const uint8_t> update);
Data encodeUpdate(std::span<const uint8_t> update);
/// The same messages made in the update's own buffer: the few header bytes go in front of it, so an update of
/// megabytes is not copied whole once more (with spare capacity, not reallocated either).
Data encodeSyncStep2(Data &&update);
Data encodeUpdate(Data &&update);
Data encodeAwareness(uint32_t clientID, uint32_t clock, std::string_view stateJSON);

IncomingMessage decode(std::span<const uint8_t> message);
std::vector<AwarenessEntry> decodeAwareness(std::span<const uint8_t> payload);

} // namespace YjsMessageCoding
} // namespace velkari
