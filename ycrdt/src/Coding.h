// lib0 binary coding as yjs uses it: varints, strings, and the self-describing "any" values.
#pragma once

#include <ycrdt/ycrdt.h>

#include <bit>
#include <cmath>
#include <cstring>

namespace ycrdt::detail {

constexpr uint64_t kMaxSafeInteger = (uint64_t(1) << 53) - 1;
// lib0 recurses per nesting level; we bound it so hostile input cannot exhaust the stack.
constexpr int kMaxNesting = 512;

class Encoder
{
public:
    Bytes buf;

    void byte(uint8_t b) { buf.push_back(b); }
    void varUint(uint64_t n)
    {
        while (n > 0x7f) {
            buf.push_back(uint8_t(0x80 | (n & 0x7f)));
            n >>= 7;
        }
        buf.push_back(uint8_t(n));
    }
    // lib0 writeVarInt on a JS number: magnitude plus a sign bit, so -0 keeps its sign.
    void varInt(uint64_t magnitude, bool negative)
    {
        byte(uint8_t((magnitude > 0x3f ? 0x80 : 0) | (negative ? 0x40 : 0) | (magnitude & 0x3f)));
        magnitude >>= 6;
        while (magnitude > 0) {
            byte(uint8_t((magnitude > 0x7f ? 0x80 : 0) | (magnitude & 0x7f)));
            magnitude >>= 7;
        }
    }
    void raw(std::string_view s) { raw(reinterpret_cast<const uint8_t *>(s.data()), s.size()); }
    void raw(const uint8_t *p, size_t n) { buf.insert(buf.end(), p, p + n); }
    void string(std::string_view s)
    {
        varUint(s.size());
        raw(s);
    }
    void float32(float f)
    {
        uint32_t u = std::bit_cast<uint32_t>(f);
        for (int i = 3; i >= 0; --i)
            byte(uint8_t(u >> (i * 8)));
    }
    void float64(double d)
    {
        uint64_t u = std::bit_cast<uint64_t>(d);
        for (int i = 7; i >= 0; --i)
            byte(uint8_t(u >> (i * 8)));
    }
    Bytes take() { return std::move(buf); }
};

class Decoder
{
public:
    Decoder(const uint8_t *data, size_t size) : p_(data), end_(data + size), begin_(data) {}
    explicit Decoder(std::span<const uint8_t> s) : Decoder(s.data(), s.size()) {}
    explicit Decoder(std::string_view s) : Decoder(reinterpret_cast<const uint8_t *>(s.data()), s.size()) {}

    [[noreturn]] static void fail(const char *what) { throw DecodeError(what); }
    bool atEnd() const { return p_ == end_; }
    size_t pos() const { return size_t(p_ - begin_); }
    const uint8_t *cursor() const { return p_; }

    uint8_t byte()
    {
        if (p_ == end_)
            fail("unexpected end of data");
        return *p_++;
    }
    uint64_t varUint()
    {
        uint64_t num = 0;
        int shift = 0;
        for (;;) {
            uint8_t r = byte();
            if (shift < 63)
                num |= uint64_t(r & 0x7f) << shift;
            if (r < 0x80)
                break;
            shift += 7;
            if (shift > 53 + 7 || num > kMaxSafeInteger)
                fail("integer out of range");
        }
        if (num > kMaxSafeInteger)
            fail("integer out of range");
        return num;
    }
    // Returns the magnitude and sign as lib0 reads them (a JS number, so -0 exists).
    std::pair<uint64_t, bool> varInt()
    {
        uint8_t r = byte();
        uint64_t num = r & 0x3f;
        bool negative = (r & 0x40) != 0;
        int shift = 6;
        while (r & 0x80) {
            r = byte();
            if (shift < 63)
                num |= uint64_t(r & 0x7f) << shift;
            shift += 7;
            if ((r & 0x80) && (shift > 53 + 7 || num > kMaxSafeInteger))
                fail("integer out of range");
        }
        if (num > kMaxSafeInteger)
            fail("integer out of range");
        return {num, negative};
    }
    std::string_view rawBytes(uint64_t n)
    {
        if (n > uint64_t(end_ - p_))
            fail("unexpected end of data");
        std::string_view s(reinterpret_cast<const char *>(p_), size_t(n));
        p_ += n;
        return s;
    }
    std::string_view varBytes() { return rawBytes(varUint()); }
    // lib0 decodes strings with a fatal UTF-8 decoder: invalid UTF-8 rejects the whole update.
    std::string_view string()
    {
        std::string_view s = varBytes();
        if (!validUtf8(s))
            fail("invalid UTF-8 in string");
        return s;
    }
    float float32()
    {
        uint32_t u = 0;
        for (int i = 0; i < 4; ++i)
            u = (u << 8) | byte();
        return std::bit_cast<float>(u);
    }
    double float64()
    {
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i)
            u = (u << 8) | byte();
        return std::bit_cast<double>(u);
    }

    static bool validUtf8(std::string_view s);

private:
    const uint8_t *p_;
    const uint8_t *end_;
    const uint8_t *begin_;
};

// Skips one lib0 "any" value, checking it is well formed.
void skipAny(Decoder &d, int depth = 0);
// Reads one lib0 "any" value.
Value readAny(Decoder &d, int depth = 0);
// Writes a value as lib0 writeAny would write the equivalent JS value.
void writeAny(Encoder &e, const Value &v);

// Parses JSON text (as JSON.parse does, plus "undefined" as yjs writes it); nullopt when malformed.
std::optional<Value> parseJson(std::string_view text);

// UTF-16 length of valid UTF-8.
size_t utf16Length(std::string_view s);
// Byte offset in valid UTF-8 of the given UTF-16 offset; sets splitsPair when it falls inside a surrogate pair.
size_t utf8OffsetOfUtf16(std::string_view s, size_t units, bool &splitsPair);
// Replaces invalid UTF-8 with U+FFFD, as a JS string would carry it to the encoder.
std::string sanitizeUtf8(std::string_view s);

} // namespace ycrdt::detail
