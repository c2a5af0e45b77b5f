#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velkari {

/// Bytes as they travel in a WebSocket frame or a Yjs update.
using Data = std::vector<uint8_t>;

/// lib0 coding of unsigned varints, length-prefixed byte arrays and UTF-8 strings, as the Yjs sync and awareness
/// protocols use it. Readers take the caller's offset in-out and never throw: a failed read is an empty optional.
/// A span covers both a whole buffer and a slice of one; offsets count from the span's first byte.
namespace Lib0 {

Data writeVarUInt(uint64_t value);
Data writeVarUint8Array(std::span<const uint8_t> bytes);
Data writeVarString(std::string_view string);

/// Accepts at most six bytes (values below 2^42): the sync protocol never needs more, and the limit keeps a hostile
/// run of continuation bytes from being read on and on.
std::optional<uint64_t> readVarUInt(std::span<const uint8_t> buffer, size_t &offset);
std::optional<Data> readVarUint8Array(std::span<const uint8_t> buffer, size_t &offset);
/// The same array as a view into the buffer, for readers of large payloads that need no copy of their own.
std::optional<std::span<const uint8_t>> readVarUint8ArrayView(std::span<const uint8_t> buffer, size_t &offset);
/// Fails on bytes that are not valid UTF-8 (the offset has then moved past them).
std::optional<std::string> readVarString(std::span<const uint8_t> buffer, size_t &offset);

/// Appends a varUint to an existing buffer, for coders that build a message piece by piece.
void appendVarUInt(Data &out, uint64_t value);
void appendVarUint8Array(Data &out, std::span<const uint8_t> bytes);

} // namespace Lib0
} // namespace velkari
