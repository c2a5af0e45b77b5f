#include "FileContentCoding.h"

#include <utf8/Utf8.h>

#include <array>
#include <cstdint>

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

} // namespace

bool isText(std::string_view bytes)
{
    return utf8::isValid(bytes);
}

std::string base64Encode(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t n = data[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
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
    std::string value(base64Prefix);
    value += base64Encode(bytes);
    return value;
}

std::optional<std::string> decode(std::string_view value)
{
    if (value.starts_with(base64Prefix))
        return base64DecodeStrict(value.substr(base64Prefix.size()));
    return std::string(value);
}

} // namespace velkari::FileContentCoding
