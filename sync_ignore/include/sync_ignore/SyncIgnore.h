#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkari {

// Which paths of a project folder stay out of syncing: the built-in rules, then the lines of the folder's
// ".syncignore". Immutable once built, so one object may be shared between threads; a changed ignore file means
// a new object.
//
// Paths are relative to the project folder with "/" as separator. Characters are user-perceived characters
// (grapheme clusters), compared case-sensitively with canonically equivalent characters equal; Unicode handling
// is done with ICU.
class SyncIgnore final
{
public:
    struct Rule {
        struct Segment {
            enum class Kind { literal, singleWildcard, doubleWildcard, singleChar };

            Kind kind = Kind::literal;
            std::string text; // payload of a literal, empty otherwise

            static Segment literal(std::string text) { return {Kind::literal, std::move(text)}; }
            static Segment singleWildcard() { return {Kind::singleWildcard, {}}; }
            static Segment doubleWildcard() { return {Kind::doubleWildcard, {}}; }
            static Segment singleChar() { return {Kind::singleChar, {}}; }

            bool operator==(const Segment &) const = default;
        };

        std::string pattern; // the line as written, untrimmed; for display only
        bool isNegation = false;
        bool isDirectoryOnly = false;
        bool isAnchored = false;
        std::vector<Segment> segments;

        bool operator==(const Rule &) const = default;
    };

    // The default rules followed by the rules of `patterns`, in order. An empty list gives the defaults alone.
    explicit SyncIgnore(const std::vector<std::string> &patterns = {});
    ~SyncIgnore();
    SyncIgnore(const SyncIgnore &);
    SyncIgnore(SyncIgnore &&) noexcept;
    SyncIgnore &operator=(const SyncIgnore &);
    SyncIgnore &operator=(SyncIgnore &&) noexcept;

    // Splits UTF-8 text at every line break (LF, VT, FF, CR, NEL, LS, PS), then as from lines.
    static SyncIgnore fromText(std::string_view content);
    // Reads an ignore file. A missing file, an unreadable one or one that is not valid UTF-8 gives the defaults
    // alone, as does an absent path; never fails.
    static SyncIgnore fromFile(const std::optional<std::filesystem::path> &file);

    // Parses one line; nullopt for a comment or an empty line.
    static std::optional<Rule> parseLine(std::string_view line);

    // Whether the segments cover the whole text. Runs in time bounded by segments x characters.
    static bool matchSegments(const std::vector<Rule::Segment> &segments, std::string_view text);

    // True when the path is to be left out of syncing: the last matching rule decides. The root ".syncignore"
    // itself is never ignored.
    bool isIgnored(std::string_view relativePath, bool isDirectory) const;

    const std::vector<Rule> &rules() const { return rules_; }

    // The 29 built-in lines (comments and blank lines included), which give 16 rules.
    static const std::vector<std::string> &defaultPatterns();

private:
    struct Compiled;

    std::vector<Rule> rules_;
    std::vector<Compiled> compiled_; // one per rule, in the matcher's own form
};

} // namespace velkari
