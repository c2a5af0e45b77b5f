/*
 * Implements the lib0 value coding declared alongside it. readAny, skipAny and writeAny map each
 * tagged "any" value (tags 116 to 127) to and from Value, and writeNumber picks the narrowest
 * numeric tag. String handling is built on utf8SequenceLength, which validUtf8 and sanitizeUtf8
 * use to accept or replace malformed bytes; writeAny passes strings and object keys through that
 * check, so the strings it writes pass the Decoder's own UTF-8 test. utf16Length and
 * utf8OffsetOfUtf16 translate between UTF-8 bytes and UTF-16 units for valid text. parseJson runs
 * a single-pass recursive JsonParser, and both that parser and the binary readers stop at
 * kMaxNesting levels.
 */
#include "Coding.h"

#include <charconv>

namespace ycrdt::detail {

namespace {

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid (shortest, non-surrogate) one.
size_t utf8SequenceLength(std::string_view s, size_t i)
{
    // Precondition: i < s.size(). b(k) for k above 0 is only reached after cont(k) has confirmed k
    // < n, so no branch reads past the end.
    auto b = [&](size_t k) { return uint8_t(s[i + k]); };
    uint8_t c = b(0);
    if (c < 0x80)
        return 1;
    size_t n = s.size() - i;
    auto cont = [&](size_t k) { return k < n && (b(k) & 0xc0) == 0x80; };
    // Leads 0xC0 and 0xC1 could only start overlong two-byte forms of ASCII, so valid two-byte
    // leads begin at 0xC2.
    if (c >= 0xc2 && c <= 0xdf)
        return cont(1) ? 2 : 0;
    // The three-byte form covers U+0800..U+FFFF. The second-byte checks below reject E0 followed
    // by 80..9F, which is a value below U+0800, and ED followed by A0..BF, which is
    // U+D800..U+DFFF.
    if (c >= 0xe0 && c <= 0xef) {
        if (!cont(1) || !cont(2))
            return 0;
        if (c == 0xe0 && b(1) < 0xa0)
            return 0; // overlong
        if (c == 0xed && b(1) >= 0xa0)
            return 0; // surrogate
        return 3;
    }
    // For the four-byte form, F0 needs a second byte of at least 0x90 so the value is at least
    // U+10000, and F4 needs one below 0x90 so nothing passes U+10FFFF.
    if (c >= 0xf0 && c <= 0xf4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        if (c == 0xf0 && b(1) < 0x90)
            return 0;
        if (c == 0xf4 && b(1) >= 0x90)
            return 0;
        return 4;
    }
    // Lone continuation bytes 0x80..0xBF, and the leads 0xC0, 0xC1 and 0xF5..0xFF, all end here.
    return 0;
}

// Picks the narrowest lib0 tag. Integers whose magnitude fits in 31 bits get tag 125, a varint.
// Values that survive a float round trip get 124, float32. Everything else gets 123, float64. For
// example, 3.0 gives tag 125 with magnitude 3, 0.5 gives float32, and 0.1 needs float64 because
// float(0.1) differs from 0.1.
void writeNumber(Encoder &e, double d)
{
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) <= 2147483647.0) {
        e.byte(125);
        // The sign is passed separately, so -0.0 (whole-valued, with signbit set) is written as
        // magnitude 0 with the sign bit, which readAny turns back into -0.0.
        e.varInt(uint64_t(std::fabs(d)), std::signbit(d));
    } else if (std::isnan(d) ? false : double(float(d)) == d) {
        e.byte(124);
        e.float32(float(d));
    } else {
        e.byte(123);
        e.float64(d);
    }
}

// Recursive-descent JSON reader over a string_view. i_ is its only state: each helper starts at
// i_, leaves it just past what it consumed, and returns nullopt on malformed input.
class JsonParser
{
public:
    explicit JsonParser(std::string_view s) : s_(s) {}
    std::optional<Value> parse()
    {
        ws();
        std::optional<Value> v = value(0);
        ws();
        // Leftover non-whitespace makes the whole text invalid, so "1 2" fails.
        if (!v || i_ != s_.size())
            return std::nullopt;
        return v;
    }

private:
    std::string_view s_;
    size_t i_ = 0;

    void ws()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    // Consumes w only on an exact match at i_. substr clamps at the end, so a short remainder
    // simply does not match.
    bool lit(std::string_view w)
    {
        if (s_.substr(i_, w.size()) == w) {
            i_ += w.size();
            return true;
        }
        return false;
    }
    std::optional<Value> value(int depth)
    {
        // Refuses input nested deeper than kMaxNesting containers before recursing, and also
        // refuses an empty remainder.
        if (depth > kMaxNesting || i_ >= s_.size())
            return std::nullopt;
        char c = s_[i_];
        if (c == '{') {
            ++i_;
            Value::Object o;
            ws();
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return Value(std::move(o));
            }
            for (;;) {
                ws();
                // Keys must be strings. str fails unless i_ is at a quote, which also rejects a
                // trailing comma such as {"a":1,}.
                auto k = str();
                if (!k)
                    return std::nullopt;
                ws();
                if (i_ >= s_.size() || s_[i_] != ':')
                    return std::nullopt;
                ++i_;
                ws();
                auto v = value(depth + 1);
                if (!v)
                    return std::nullopt;
                // A repeated key keeps the last value parsed.
                o.insert_or_assign(std::move(*k), std::move(*v));
                ws();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == '}') {
                    ++i_;
                    return Value(std::move(o));
                }
                return std::nullopt;
            }
        }
        if (c == '[') {
            ++i_;
            Value::List l;
            ws();
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return Value(std::move(l));
            }
            for (;;) {
                ws();
                auto v = value(depth + 1);
                if (!v)
                    return std::nullopt;
                l.push_back(std::move(*v));
                ws();
                if (i_ < s_.size() && s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (i_ < s_.size() && s_[i_] == ']') {
                    ++i_;
                    return Value(std::move(l));
                }
                // Anything other than a comma or closing bracket after an element, including end
                // of input, fails.
                return std::nullopt;
            }
        }
        if (c == '"') {
            auto s = str();
            if (!s)
                return std::nullopt;
            return Value(std::move(*s));
        }
        // Literals are tried only after containers and strings. Anything still unmatched goes to
        // number, which rejects it if it is not a number.
        if (lit("true"))
            return Value(true);
        if (lit("false"))
            return Value(false);
        if (lit("null"))
            return Value(nullptr);
        return number();
    }
    // Scans the JSON number grammar: an optional minus, then either a single 0 or digits without a
    // leading zero, then an optional fraction and exponent that each need at least one digit. So
    // "01" stops after the 0, and parse then fails on the leftover 1; "1." fails here.
    std::optional<Value> number()
    {
        size_t start = i_;
        if (i_ < s_.size() && s_[i_] == '-')
            ++i_;
        if (i_ >= s_.size() || !isdigit(uint8_t(s_[i_])))
            return std::nullopt;
        if (s_[i_] == '0')
            ++i_;
        else
            while (i_ < s_.size() && isdigit(uint8_t(s_[i_])))
                ++i_;
        bool integral = true;
        if (i_ < s_.size() && s_[i_] == '.') {
            integral = false;
            ++i_;
            if (i_ >= s_.size() || !isdigit(uint8_t(s_[i_])))
                return std::nullopt;
            while (i_ < s_.size() && isdigit(uint8_t(s_[i_])))
                ++i_;
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            integral = false;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-'))
                ++i_;
            if (i_ >= s_.size() || !isdigit(uint8_t(s_[i_])))
                return std::nullopt;
            while (i_ < s_.size() && isdigit(uint8_t(s_[i_])))
                ++i_;
        }
        std::string_view t = s_.substr(start, i_ - start);
        // Integers of at most 16 characters become int64, well inside its range. Longer integers,
        // fractions and exponents become double. "-0" is left to the double path so its sign
        // survives as -0.0.
        if (integral && t.size() <= 16) {
            int64_t v = 0;
            if (std::from_chars(t.data(), t.data() + t.size(), v).ec == std::errc() && t != "-0")
                return Value(v);
        }
        double d = 0;
        std::from_chars(t.data(), t.data() + t.size(), d);
        return Value(d);
    }
    // Encodes a code point up to U+10FFFF as 1 to 4 bytes. For example, U+00E9 gives 0xC3 0xA9,
    // from 0xC0|3 and 0x80|0x29.
    static void appendUtf8(std::string &out, uint32_t cp)
    {
        if (cp < 0x80) {
            out.push_back(char(cp));
        } else if (cp < 0x800) {
            out.push_back(char(0xc0 | (cp >> 6)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        } else if (cp < 0x10000) {
            out.push_back(char(0xe0 | (cp >> 12)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        } else {
            out.push_back(char(0xf0 | (cp >> 18)));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3f)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3f)));
            out.push_back(char(0x80 | (cp & 0x3f)));
        }
    }
    // Reads exactly four hex digits of either case into a 16-bit value, advancing i_ as it goes.
    // It fails if fewer than four characters remain or any of them is not a hex digit.
    std::optional<uint32_t> hex4()
    {
        if (i_ + 4 > s_.size())
            return std::nullopt;
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            char c = s_[i_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= uint32_t(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= uint32_t(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= uint32_t(c - 'A' + 10);
            else
                return std::nullopt;
        }
        return v;
    }
    // Reads a quoted string from its opening quote and decodes escapes into UTF-8. Raw control
    // bytes below 0x20 and unknown escapes fail, and so does running out of input before the
    // closing quote. Unescaped bytes are copied as they are.
    std::optional<std::string> str()
    {
        if (i_ >= s_.size() || s_[i_] != '"')
            return std::nullopt;
        ++i_;
        std::string out;
        while (i_ < s_.size()) {
            char c = s_[i_++];
            if (c == '"')
                return out;
            if (uint8_t(c) < 0x20)
                return std::nullopt;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (i_ >= s_.size())
                return std::nullopt;
            char e = s_[i_++];
            switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                auto u = hex4();
                if (!u)
                    return std::nullopt;
                uint32_t cp = *u;
                if (cp >= 0xd800 && cp <= 0xdbff && s_.substr(i_, 2) == "\\u") {
                    // If the second escape is not a low surrogate, i_ rewinds so that escape is
                    // parsed on its own on the next pass of the loop.
                    size_t save = i_;
                    i_ += 2;
                    auto lo = hex4();
                    if (lo && *lo >= 0xdc00 && *lo <= 0xdfff)
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (*lo - 0xdc00);
                    else
                        i_ = save;
                }
                if (cp >= 0xd800 && cp <= 0xdfff)
                    cp = 0xfffd; // a lone surrogate has no UTF-8 form
                appendUtf8(out, cp);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }
};

} // namespace

// Scans the whole string, skipping ASCII eight bytes at a time: a word with no high bit set in any
// byte is all ASCII. Otherwise utf8SequenceLength judges one sequence, and the loop then returns
// to the fast path. An empty string is valid.
bool Decoder::validUtf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        // ASCII runs, the common case, eight bytes at a time
        while (i + 8 <= s.size()) {
            uint64_t w;
            // memcpy avoids an unaligned load, and the high-bit mask test gives the same answer in
            // either byte order.
            std::memcpy(&w, s.data() + i, 8);
            if (w & 0x8080808080808080ull)
                break;
            i += 8;
        }
        if (i >= s.size())
            break;
        size_t n = utf8SequenceLength(s, i);
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

// Valid input is copied unchanged. Otherwise, each byte that cannot start a valid sequence becomes
// U+FFFD and scanning resumes at the next byte, so a lead 0xC3 followed by "(" becomes U+FFFD then
// "(".
std::string sanitizeUtf8(std::string_view s)
{
    if (Decoder::validUtf8(s))
        return std::string(s);
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8SequenceLength(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Counts code points by skipping continuation bytes, counting two units for a four-byte lead
// (outside the BMP) and one for any other lead. For example, "a" followed by one four-byte
// character gives 3.
size_t utf16Length(std::string_view s)
{
    size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xc0) != 0x80)
            n += c >= 0xf0 ? 2 : 1;
    }
    return n;
}

// Walks sequences, taking 1 unit for each 1-3 byte sequence and 2 for each 4-byte one, until the
// units are used up or the input ends; an offset past the end yields s.size(). If exactly one unit
// remains at a 4-byte sequence, the offset falls between its surrogates: it returns that
// sequence's start and sets splitsPair. For example, "a" plus a 4-byte character with units 2
// returns 1 with splitsPair set.
size_t utf8OffsetOfUtf16(std::string_view s, size_t units, bool &splitsPair)
{
    splitsPair = false;
    size_t i = 0;
    while (units > 0 && i < s.size()) {
        unsigned char c = uint8_t(s[i]);
        // The length comes from the lead byte alone, relying on the input being valid.
        size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
        if (len == 4) {
            if (units == 1) {
                splitsPair = true;
                return i;
            }
            units -= 2;
        } else {
            units -= 1;
        }
        i += len;
    }
    return i;
}

// Moves past one value using the same tag layout as readAny, without building it. Strings still go
// through Decoder::string, so invalid UTF-8 throws here too, and any unknown tag throws
// DecodeError.
void skipAny(Decoder &d, int depth)
{
    if (depth > kMaxNesting)
        Decoder::fail("value nested too deeply");
    uint8_t tag = d.byte();
    switch (tag) {
    case 127:
    case 126:
    case 121:
    case 120:
        return;
    case 125:
        d.varInt();
        return;
    case 124:
        d.rawBytes(4);
        return;
    case 123:
    // Float64 and the big-integer tag both take eight raw bytes.
    case 122:
        d.rawBytes(8);
        return;
    case 119:
        d.string();
        return;
    // The count is bounded only by varUint's range, but every entry reads at least one byte for
    // its key length, so a truncated stream throws rather than looping on nothing.
    case 118: {
        uint64_t n = d.varUint();
        for (uint64_t i = 0; i < n; ++i) {
            d.string();
            skipAny(d, depth + 1);
        }
        return;
    }
    case 117: {
        uint64_t n = d.varUint();
        for (uint64_t i = 0; i < n; ++i)
            skipAny(d, depth + 1);
        return;
    }
    case 116:
        d.varBytes();
        return;
    default:
        Decoder::fail("unknown value tag");
    }
}

// Reads a tag, then its payload. 125 is a signed varint; 124 and 123 are big-endian floats; 122 is
// a big-endian 64-bit integer; 119 is a length-prefixed UTF-8 string; 118 is an object; 117 is a
// list; 116 is a byte string. Tags 127, 126, 121 and 120 carry no payload.
Value readAny(Decoder &d, int depth)
{
    if (depth > kMaxNesting)
        Decoder::fail("value nested too deeply");
    uint8_t tag = d.byte();
    switch (tag) {
    case 127:
        return Value(Undefined{});
    case 126:
        return Value(nullptr);
    case 125: {
        auto [m, neg] = d.varInt();
        // Magnitude 0 with the sign bit is JavaScript's -0, which int64 cannot hold, so it is
        // returned as a double.
        if (neg && m == 0)
            return Value(-0.0);
        // varInt caps the magnitude at 2^53-1, so negating it as int64 cannot overflow.
        return Value(neg ? -int64_t(m) : int64_t(m));
    }
    case 124:
        return Value(double(d.float32()));
    case 123:
        return Value(d.float64());
    case 122: {
        uint64_t u = 0;
        for (int i = 0; i < 8; ++i)
            u = (u << 8) | d.byte();
        return Value(BigInt{int64_t(u)});
    }
    case 121:
        return Value(false);
    case 120:
        return Value(true);
    case 119:
        return Value(std::string(d.string()));
    case 118: {
        uint64_t n = d.varUint();
        Value::Object o;
        for (uint64_t i = 0; i < n; ++i) {
            std::string k(d.string());
            // If the stream repeats a key, the last value read wins.
            o.insert_or_assign(std::move(k), readAny(d, depth + 1));
        }
        return Value(std::move(o));
    }
    case 117: {
        uint64_t n = d.varUint();
        Value::List l;
        for (uint64_t i = 0; i < n; ++i)
            l.push_back(readAny(d, depth + 1));
        return Value(std::move(l));
    }
    case 116: {
        std::string_view b = d.varBytes();
        return Value(Bytes(b.begin(), b.end()));
    }
    default:
        Decoder::fail("unknown value tag");
    }
}

// Maps each Value alternative to its lib0 tag. Containers recurse with no depth limit on the write
// side. Alternatives not listed here, such as shared types and sub-documents, throw
// invalid_argument.
void writeAny(Encoder &e, const Value &v)
{
    std::visit(
        [&](const auto &x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Undefined>) {
                e.byte(127);
            } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
                e.byte(126);
            } else if constexpr (std::is_same_v<T, bool>) {
                e.byte(x ? 120 : 121);
            } else if constexpr (std::is_same_v<T, int64_t>) {
                // Integers within plus or minus 2^31-1 go straight to a varint. Larger ones go
                // through writeNumber as doubles, where values beyond 2^53 are rounded by the
                // conversion.
                if (x >= -2147483647 && x <= 2147483647) {
                    e.byte(125);
                    // Negating x is safe here because x is at least -2147483647.
                    e.varInt(uint64_t(x < 0 ? -x : x), x < 0);
                } else {
                    writeNumber(e, double(x));
                }
            } else if constexpr (std::is_same_v<T, double>) {
                writeNumber(e, x);
            } else if constexpr (std::is_same_v<T, std::string>) {
                e.byte(119);
                // Valid strings are written as they are; sanitizeUtf8 runs only when validation
                // fails.
                if (Decoder::validUtf8(x))
                    e.string(x);
                else
                    e.string(sanitizeUtf8(x));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                e.byte(116);
                e.varUint(x.size());
                e.raw(x.data(), x.size());
            } else if constexpr (std::is_same_v<T, Value::List>) {
                e.byte(117);
                e.varUint(x.size());
                for (const Value &i : x)
                    writeAny(e, i);
            } else if constexpr (std::is_same_v<T, Value::Object>) {
                e.byte(118);
                e.varUint(x.size());
                for (const auto &[k, i] : x) {
                    // Keys are always sanitized so that Decoder::string accepts them when read
                    // back.
                    e.string(sanitizeUtf8(k));
                    writeAny(e, i);
                }
            } else if constexpr (std::is_same_v<T, BigInt>) {
                e.byte(122);
                // Cast to unsigned and written most significant byte first, matching how readAny
                // reads tag 122.
                uint64_t u = uint64_t(x.value);
                for (int i = 7; i >= 0; --i)
                    e.byte(uint8_t(u >> (i * 8)));
            } else {
                throw std::invalid_argument("a shared type or sub-document cannot be stored inside a value");
            }
        },
        v.v);
}

std::optional<Value> parseJson(std::string_view text)
{
    // The bare word undefined becomes the Undefined value before any JSON parsing.
    if (text == "undefined")
        return Value(Undefined{});
    return JsonParser(text).parse();
}

} // namespace ycrdt::detail
