#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkari {

// How a file's bytes travel in the shared document's "content" map: valid UTF-8 as the text itself, anything else
// as "base64:" followed by standard base64.
namespace FileContentCoding {

inline constexpr std::string_view base64Prefix = "base64:";

// Text stays text, except text that itself begins with "base64:": every reader takes that prefix for base64, so
// such a file is stored in base64 form to come back unchanged.
std::string encode(std::string_view bytes);

// The bytes to write; nullopt when a "base64:" value is not strict standard base64 (no white space, "=" padding).
std::optional<std::string> decode(std::string_view value);
// The same into `bytes`, whose storage is reused (a pass decodes file after file into one buffer); false where
// decode gives nullopt, with `bytes` left unspecified.
bool decodeInto(std::string_view value, std::string &bytes);

// Strict UTF-8 (no overlong forms, surrogates or code points past U+10FFFF): what survives a round trip as text.
bool isText(std::string_view bytes);
std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64DecodeStrict(std::string_view text);
bool base64DecodeInto(std::string_view text, std::string &out);

} // namespace FileContentCoding
} // namespace velkari
