/*
 * Turns a file's bytes into the string kept in the shared document and back: valid UTF-8 is stored
 * as itself, anything else as "base64:" plus standard base64. Encoding reads a precomputed table
 * of character pairs, one lookup per 12 bits, and writes into output sized once up front. Decoding
 * maps each character through a 256-entry table in which -1 marks anything outside the alphabet,
 * so a single sign test rejects bad input.
 */
#include "FileContentCoding.h"

#include <utf8/Utf8.h>

#include <array>
#include <cstdint>
#include <cstring>

namespace velkari::FileContentCoding {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte starts at -1, including '=', so any character outside the 64-letter alphabet makes a
// decoded group negative.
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
    // Entry i holds two characters: the top 6 of its 12 bits, then the low 6. For example, i =
    // 4095 gives "//".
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
    // The output grows by whole 4-character groups, rounded up: 4 input bytes give (4+2)/3*4 = 8
    // characters.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char *to = out.data() + start;
    const auto *data = reinterpret_cast<const unsigned char *>(bytes.data());
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, to += 4) {
        // The 24 bits of three bytes split into two 12-bit halves, and each half is copied as one
        // pair.
        const uint32_t n = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
        std::memcpy(to, &pairs[size_t(2 * (n >> 12))], 2);
        std::memcpy(to + 2, &pairs[size_t(2 * (n & 0xFFF))], 2);
    }
    const size_t rest = bytes.size() - i;
    // One or two leftover bytes still fill a full group, padded with '='.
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

bool base64DecodeInto(std::string_view text, std::string &out)
{
    out.clear();
    // Only whole 4-character groups are accepted; empty input decodes to empty output.
    if (text.size() % 4 != 0)
        return false;
    if (text.empty())
        return true;
    size_t padding = 0;
    if (text.back() == '=')
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    // Written in place into a buffer sized once: a file's content is decoded with every download, and appending
    // byte by byte costs several times the decoding itself.
    out.resize(text.size() / 4 * 3 - padding);
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    char *o = out.data();
    // This is the offset of the last group, the only one that may hold padding. For 8 characters,
    // the loop handles group 0 and group 4 is done below.
    const size_t whole = text.size() - 4;
    for (size_t i = 0; i < whole; i += 4) {
        const int a = table[in[i]], b = table[in[i + 1]], c = table[in[i + 2]], d = table[in[i + 3]];
        if ((a | b | c | d) < 0)
            return false;
        const uint32_t n = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[0] = static_cast<char>(n >> 16);
        o[1] = static_cast<char>(n >> 8);
        o[2] = static_cast<char>(n);
        o += 3;
    }
    uint32_t n = 0;
    for (size_t j = 0; j < 4; ++j) {
        // Padded positions add zero bits; any other position must map to a valid letter.
        const int value = j >= 4 - padding ? 0 : table[in[whole + j]];
        if (value < 0)
            return false;
        n = (n << 6) | uint32_t(value);
    }
    *o++ = static_cast<char>(n >> 16);
    // A group with two '=' gives 1 byte, with one '=' gives 2 bytes, and with none gives 3.
    if (padding < 2)
        *o++ = static_cast<char>(n >> 8);
    if (padding < 1)
        *o++ = static_cast<char>(n);
    return true;
}

std::optional<std::string> base64DecodeStrict(std::string_view text)
{
    std::string out;
    if (!base64DecodeInto(text, out))
        return std::nullopt;
    return out;
}

std::string encode(std::string_view bytes)
{
    // Text that already starts with the prefix is base64-encoded, so that decodeInto does not
    // misread it as base64.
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
    std::string bytes;
    if (!decodeInto(value, bytes))
        return std::nullopt;
    return bytes;
}

bool decodeInto(std::string_view value, std::string &bytes)
{
    // A value without the prefix is copied through unchanged, with no UTF-8 check.
    if (value.starts_with(base64Prefix))
        return base64DecodeInto(value.substr(base64Prefix.size()), bytes);
    bytes.assign(value);
    return true;
}

} // namespace velkari::FileContentCoding
