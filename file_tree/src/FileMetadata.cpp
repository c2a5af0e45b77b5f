#include "file_tree/FileMetadata.h"

#include <utf8/Utf8.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <limits>

namespace velkari {

namespace {

// The standard escapes plus the solidus, which the shared document's other peers write as "\/"; everything else
// outside ASCII stays raw UTF-8.
void appendString(std::string &out, std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

// Whole milliseconds and the rest are converted apart, so a time on a whole millisecond gives a whole number and
// the value is rounded once; the plain seconds-times-1000 product would read 123 ms as 123.0002.
double millisecondsSince1970(FileMetadata::Time time)
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    const std::int64_t whole = ns / 1000000;
    const std::int64_t rest = ns % 1000000;
    return static_cast<double>(whole) + static_cast<double>(rest) / 1e6;
}

std::optional<FileMetadata::Time> timeFromMilliseconds(double milliseconds)
{
    if (!std::isfinite(milliseconds))
        return std::nullopt;
    // Nanoseconds in 64 bits reach about 292 years either side of 1970. A peer may write any time, and every time we
    // write must read back, so one beyond that range reads as the nearest time held rather than as no value.
    constexpr std::int64_t nanosecondsPerMillisecond = 1000000;
    constexpr double limit =
        static_cast<double>(std::numeric_limits<std::int64_t>::max() / nanosecondsPerMillisecond); // whole ms
    using std::chrono::nanoseconds;
    if (milliseconds >= limit)
        return FileMetadata::Time(std::chrono::duration_cast<FileMetadata::Time::duration>(nanoseconds::max()));
    if (milliseconds <= -limit)
        return FileMetadata::Time(std::chrono::duration_cast<FileMetadata::Time::duration>(nanoseconds::min()));
    const double whole = std::floor(milliseconds);
    const auto ns = static_cast<std::int64_t>(whole) * 1000000 + std::llround((milliseconds - whole) * 1e6);
    return FileMetadata::Time(std::chrono::duration_cast<FileMetadata::Time::duration>(std::chrono::nanoseconds(ns)));
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json &value)
{
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // 12.0 or 1e3 still name a whole number; 12.5 does not.
        const double d = value.get<double>();
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

} // namespace

const char *codingKeyName(FileMetadata::CodingKeys key)
{
    switch (key) {
    case FileMetadata::CodingKeys::relativePath:
        return "relativePath";
    case FileMetadata::CodingKeys::contentHash:
        return "contentHash";
    case FileMetadata::CodingKeys::size:
        return "size";
    case FileMetadata::CodingKeys::modifiedDate:
        return "modifiedDate";
    case FileMetadata::CodingKeys::isDirectory:
        return "isDirectory";
    }
    return "";
}

std::string FileMetadata::toJSON() const
{
    const double milliseconds = millisecondsSince1970(modifiedDate);
    if (!std::isfinite(milliseconds) || !utf8::isValid(relativePath) || !utf8::isValid(contentHash))
        return "{}";
    // Fixed notation, shortest form that reads back as the same double: no exponent, no fraction when whole.
    char number[512];
    const auto written = std::to_chars(number, number + sizeof number, milliseconds, std::chars_format::fixed);
    if (written.ec != std::errc())
        return "{}";

    std::string out;
    out.reserve(160 + relativePath.size());
    out += "{\"contentHash\":";
    appendString(out, contentHash);
    out += ",\"isDirectory\":";
    out += isDirectory ? "true" : "false";
    out += ",\"modifiedDate\":";
    out.append(number, written.ptr);
    out += ",\"relativePath\":";
    appendString(out, relativePath);
    out += ",\"size\":";
    out += std::to_string(size);
    out += '}';
    return out;
}

std::optional<FileMetadata> FileMetadata::fromJSON(std::string_view json)
{
    const auto value = nlohmann::json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded() || !value.is_object())
        return std::nullopt;
    const auto member = [&](const char *name) -> const nlohmann::json * {
        const auto it = value.find(name);
        return it == value.end() ? nullptr : &*it;
    };
    const auto *path = member("relativePath");
    const auto *hash = member("contentHash");
    const auto *size = member("size");
    const auto *modified = member("modifiedDate");
    const auto *directory = member("isDirectory");
    if (!path || !path->is_string() || !hash || !hash->is_string() || !size || !modified || !modified->is_number() ||
        !directory || !directory->is_boolean())
        return std::nullopt;
    const auto sizeValue = wholeNumber(*size);
    const auto time = timeFromMilliseconds(modified->get<double>());
    if (!sizeValue || !time)
        return std::nullopt;
    return FileMetadata{path->get<std::string>(), hash->get<std::string>(), *sizeValue, *time, directory->get<bool>()};
}

} // namespace velkari
