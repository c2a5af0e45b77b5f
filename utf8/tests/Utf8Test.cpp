/*
 * Checks velkari::utf8::isValid against a table of named byte strings, each marked valid or not.
 * The valid cases sit at the edges of the ranges the function allows. Each invalid case falls just
 * outside such an edge or cuts a sequence short.
 */
#include <utf8/Utf8.h>

#include <gtest/gtest.h>

#include <string>

using velkari::utf8::isValid;

TEST(Utf8, AcceptsEveryWellFormedSequenceAndNothingElse)
{
    const struct {
        const char *name;
        std::string bytes;
        bool valid;
    } cases[] = {
        {"empty", "", true},
        {"ASCII with a NUL", std::string("a\0b", 3), true},
        {"two, three and four byte forms", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true},
        {"the first three-byte form", "\xE0\xA0\x80", true},
        {"the last form before the surrogates", "\xED\x9F\xBF", true},
        {"the last code point", "\xF4\x8F\xBF\xBF", true},
        {"stray continuation byte", "\x80", false},
        {"truncated two-byte form", "\xC3", false},
        {"truncated four-byte form", "\xF0\x9F\x98", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte form", "\xE0\x9F\xBF", false},
        {"overlong four-byte form", "\xF0\x8F\xBF\xBF", false},
        {"UTF-16 surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"never in UTF-8", "\xFF", false},
        {"a lead byte followed by ASCII", "\xE2\x82z", false},
    };
    // The case name is printed with any mismatch, so a failure points to its row.
    for (const auto &c : cases)
        EXPECT_EQ(isValid(c.bytes), c.valid) << c.name;
}
