/*
 * Encodes and decodes variable-length unsigned integers (seven bits per byte, low group first,
 * high bit set while more bytes follow), and length-prefixed byte arrays and strings built on
 * them. Writers append to a Data. Readers take a span and an offset that they advance, so callers
 * can chain several reads through one offset. A reader returns nullopt on truncated, overlong or
 * invalid UTF-8 input.
 */
#include "sync_engine/Lib0.h"

#include <utf8/Utf8.h>

#include <string_view>

namespace velkari::Lib0 {

namespace {
// Six bytes hold 42 bits, so a reader rejects any value at or above 2^42, even though
// appendVarUInt writes up to ten bytes.
constexpr int maxVarUIntBytes = 6;
}

void appendVarUInt(Data &out, uint64_t value)
{
    // Example: 300 emits 0xAC (its low seven bits 0x2C plus the continue bit), then 0x02 for the
    // remaining 300 >> 7.
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

void appendVarUint8Array(Data &out, std::span<const uint8_t> bytes)
{
    appendVarUInt(out, bytes.size());
    out.insert(out.end(), bytes.begin(), bytes.end());
}

Data writeVarUInt(uint64_t value)
{
    Data out;
    appendVarUInt(out, value);
    return out;
}

Data writeVarUint8Array(std::span<const uint8_t> bytes)
{
    Data out;
    out.reserve(bytes.size() + 10);
    appendVarUint8Array(out, bytes);
    return out;
}

Data writeVarString(std::string_view string)
{
    return writeVarUint8Array(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t *>(string.data()), string.size()));
}

std::optional<uint64_t> readVarUInt(std::span<const uint8_t> buffer, size_t &offset)
{
    if (offset >= buffer.size())
        return std::nullopt;
    uint64_t value = 0;
    // A failed read leaves offset past every byte it looked at, so the rest of a broken number is
    // never read as a new value.
    for (int k = 0; k < maxVarUIntBytes; ++k) {
        if (offset >= buffer.size())
            return std::nullopt;
        const uint8_t byte = buffer[offset++];
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * k);
        if (byte < 0x80)
            return value;
    }
    return std::nullopt;
}

std::optional<std::span<const uint8_t>> readVarUint8ArrayView(std::span<const uint8_t> buffer, size_t &offset)
{
    const auto count = readVarUInt(buffer, offset);
    // The count is compared with the bytes left rather than added to offset, so a count near 2^42
    // cannot wrap the sum.
    if (!count || *count > buffer.size() - offset)
        return std::nullopt;
    const std::span<const uint8_t> bytes = buffer.subspan(offset, static_cast<size_t>(*count));
    offset += *count;
    return bytes;
}

std::optional<Data> readVarUint8Array(std::span<const uint8_t> buffer, size_t &offset)
{
    const auto bytes = readVarUint8ArrayView(buffer, offset);
    if (!bytes)
        return std::nullopt;
    return Data(bytes->begin(), bytes->end());
}

std::optional<std::string> readVarString(std::span<const uint8_t> buffer, size_t &offset)
{
    const auto bytes = readVarUint8ArrayView(buffer, offset);
    if (!bytes || !utf8::isValid(std::string_view(reinterpret_cast<const char *>(bytes->data()), bytes->size())))
        return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

} // namespace velkari::Lib0
