#include "FileContentCoding.h"

#include <utf8/Utf8.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace velkari::FileContentCoding {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodeTable()
{
    std::array<int8_t, 256> table{};
    for (auto &entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return table;
}

constexpr auto table = decodeTable();

// Every pair of output characters for a 12-bit group: two lookups per three input bytes.
constexpr std::array<char, 2 * 4096> pairTable()
{
    std::array<char, 2 * 4096> pairs{};
    for (int i = 0; i < 4096; ++i) {
        pairs[size_t(2 * i)] = alphabet[i >> 6];
        pairs[size_t(2 * i + 1)] = alphabet[i & 63];
    }
    return pairs;
}

constexpr auto pairs = pairTable();

// Appends the base64 form of the bytes, written in place (a file's content may take megabytes).
void appendBase64(std::string &out, std::string_view bytes)
{
    const size_t start = out.size();
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char *to = out.data() + start;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, to += 4) {
        const uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        std::memcpy(to, &pairs[size_t(2 * (n >> 12))], 2);
        std::memcpy(to + 2, &pairs[size_t(2 * (n & 0xFFF))], 2);
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t n = uint32_t(data[i]) << 16;
        to[0] = alphabet[(n >> 18) & 63];
        to[1] = alphabet[(n >> 12) & 63];
        to[2] = '=';
        to[3] = '=';
    } else if (rest == 2) {
        const uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
        to[0] = alphabet[(n >> 18) & 63];
        to[1] = alphabet[(n >> 12) & 63];
        to[2] = alphabet[(n >> 6) & 63];
        to[3] = '=';
    }
}

} // namespace

bool isText(std::string_view bytes)
{
    return utf8::isValid(bytes);
}

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    appendBase64(out, bytes);
    return out;
}

std::optional<std::string> base64DecodeStrict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        uint32_t n = 0;
        for (size_t j = 0; j < 4; ++j) {
            const unsigned char c = static_cast<unsigned char>(text[i + j]);
            if (last && j >= 4 - padding) {
                n <<= 6;
                continue;
            }
            const int8_t value = table[c];
            if (value < 0)
                return std::nullopt;
            n = (n << 6) | static_cast<uint32_t>(value);
        }
        out += static_cast<char>((n >> 16) & 0xFF);
        if (!(last && padding == 2))
            out += static_cast<char>((n >> 8) & 0xFF);
        if (!(last && padding >= 1))
            out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string encode(std::string_view bytes)
{
    if (isText(bytes) && !bytes.starts_with(base64Prefix))
        return std::string(bytes);
    std::string value;
    value.reserve(base64Prefix.size() + (bytes.size() + 2) / 3 * 4);
    value = base64Prefix;
    appendBase64(value, bytes);
    return value;
}

std::optional<std::string> decode(std::string_view value)
{
    if (value.starts_with(base64Prefix))
        return base64DecodeStrict(value.substr(base64Prefix.size()));
    return std::string(value);
}

} // namespace velkari::FileContentCoding
