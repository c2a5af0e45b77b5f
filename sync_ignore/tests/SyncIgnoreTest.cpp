/*
 * Tests SyncIgnore through its public interface: the built-in rules, parsing single lines,
 * splitting text at line breaks, matching with default and user rules, NFC and grapheme-cluster
 * comparison, and loading from files. The table matcher is checked against a plain backtracking
 * matcher on random patterns. Wildcard-heavy patterns check that it answers quickly. File tests
 * write into a fresh temporary directory that is removed after each test.
 */
#include "sync_ignore/SyncIgnore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <unistd.h>

namespace velkari {
namespace {

using Segment = SyncIgnore::Rule::Segment;

TEST(SyncIgnoreDefaults, TwentyNineLinesGiveSixteenRules)
{
    EXPECT_EQ(SyncIgnore::defaultPatterns().size(), 29u);
    const SyncIgnore ignore;
    ASSERT_EQ(ignore.rules().size(), 16u);
    EXPECT_EQ(ignore.rules().front().pattern, ".git/");
    EXPECT_EQ(ignore.rules().back().pattern, ".drennavik/");
    // Only "a" and "b" of the four lines are rules, so 16 + 2 = 18.
    EXPECT_EQ(SyncIgnore(std::vector<std::string>{"a", "# c", "", "b"}).rules().size(), 18u);
}

struct ParseCase {
    const char *line;
    bool isNegation, isDirectoryOnly, isAnchored;
    std::vector<Segment> segments;
};

TEST(SyncIgnoreParsing, CompilesLinesIntoRules)
{
    // Each case lists the expected flags and segments. A trailing "/" is removed before the anchor
    // test, "**" swallows the "/" after it, and "//" comes out both directory-only and anchored
    // with no segments.
    const ParseCase cases[] = {
        {"*.log", false, false, false, {Segment::singleWildcard(), Segment::literal(".log")}},
        {"docs/*.md",
         false,
         false,
         true,
         {Segment::literal("docs/"), Segment::singleWildcard(), Segment::literal(".md")}},
        {"**/tmp", false, false, true, {Segment::doubleWildcard(), Segment::literal("tmp")}},
        {"a/**/b", false, false, true, {Segment::literal("a/"), Segment::doubleWildcard(), Segment::literal("b")}},
        {"!/build/", true, true, true, {Segment::literal("build")}},
        {"***", false, false, false, {Segment::doubleWildcard(), Segment::singleWildcard()}},
        {"a?c", false, false, false, {Segment::literal("a"), Segment::singleChar(), Segment::literal("c")}},
        {"foo/**", false, false, true, {Segment::literal("foo/"), Segment::doubleWildcard()}},
        {"!#note", true, false, false, {Segment::literal("#note")}},
        {"foo   ", false, false, false, {Segment::literal("foo")}},
        {"\t\xE3\x80\x80 x \xC2\xA0", false, false, false, {Segment::literal("x")}}, // ideographic space, NBSP
        {"a\\[b]{c}#!", false, false, false, {Segment::literal("a\\[b]{c}#!")}},
        {"!", true, false, false, {}},
        {"/", false, true, false, {}},
        {"//", false, true, true, {}},
        {"!!x", true, false, false, {Segment::literal("!x")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const auto rule = SyncIgnore::parseLine(c.line);
        ASSERT_TRUE(rule);
        EXPECT_EQ(rule->pattern, c.line);
        EXPECT_EQ(rule->isNegation, c.isNegation);
        EXPECT_EQ(rule->isDirectoryOnly, c.isDirectoryOnly);
        EXPECT_EQ(rule->isAnchored, c.isAnchored);
        EXPECT_EQ(rule->segments, c.segments);
    }
    // Lines that are empty, blank or begin with "#" after trimming give no rule.
    for (const char *comment : {"", "   ", "\t", "# x", "  # note", "#"})
        EXPECT_FALSE(SyncIgnore::parseLine(comment)) << '"' << comment << '"';
}

TEST(SyncIgnoreParsing, SplitsAtEveryLineBreak)
{
    const auto patterns = [](const SyncIgnore &ignore) {
        std::vector<std::string> out;
        // Rules from index 16 on come from the text; the 16 before them are the defaults.
        for (std::size_t i = 16; i < ignore.rules().size(); ++i)
            out.push_back(ignore.rules()[i].pattern);
        return out;
    };
    const std::vector<std::string> expected = {"a", "b", "c", "d", "e", "f", "g", "h"};
    EXPECT_EQ(patterns(SyncIgnore::fromText("a\nb\nc\nd\ne\nf\ng\nh\n")), expected);
    // Each CR LF leaves an empty line that gives no rule, and the final "h" needs no break, so the
    // same eight rules come out.
    EXPECT_EQ(patterns(SyncIgnore::fromText("a\r\nb\r\nc\r\nd\r\ne\r\nf\r\ng\r\nh")), expected);
    // The literal is split because a hex escape takes every following hex digit, so "\x85e" would
    // be read as one escape.
    EXPECT_EQ(patterns(SyncIgnore::fromText("a\vb\fc\rd\xC2\x85"
                                            "e\xE2\x80\xA8"
                                            "f\xE2\x80\xA9g\nh")),
              expected);
}

struct PathCase {
    const char *path;
    bool isDirectory;
    bool ignored;
};

void expectPaths(const SyncIgnore &ignore, std::initializer_list<PathCase> cases)
{
    for (const auto &c : cases)
        EXPECT_EQ(ignore.isIgnored(c.path, c.isDirectory), c.ignored)
            << c.path << (c.isDirectory ? " (directory)" : " (file)");
}

TEST(SyncIgnoreMatching, DefaultRules)
{
    // Directory-only defaults match the directory itself or a file below it, but not a file of the
    // same name. Comparison is case-sensitive, so "thumbs.db" is kept.
    expectPaths(SyncIgnore(), {
                                  {"node_modules", true, true},
                                  {"node_modules", false, false},
                                  {"app/build", true, true},
                                  {"build", false, false},
                                  {"build/out.o", false, true},
                                  {"src/app/build/x.o", false, true},
                                  {"node_modules/pkg", true, false}, // not asked by walks: they never enter
                                  {"a/b/.DS_Store", false, true},
                                  {"thumbs.db", false, false},
                                  {"Thumbs.db", false, true},
                                  {"x/.env", false, true},
                                  {".envrc", false, false},
                                  {".env.local", false, true},
                                  {"App.xcodeproj/xcuserdata/me.xcuserdatad/state.plist", false, true},
                                  {"me.xcuserdatad", true, true},
                                  {".git/index", false, true},
                                  {".drennavik/state", false, true},
                                  {"src/main.c", false, false},
                                  {".syncignore", false, false},
                              });
}

struct RuleCase {
    std::vector<std::string> patterns;
    std::initializer_list<PathCase> paths;
};

TEST(SyncIgnoreMatching, UserRules)
{
    const RuleCase cases[] = {
        {{"*"}, {{".syncignore", false, false}, {"sub/.syncignore", false, true}, {"anything", false, true}}},
        {{"*.log"}, {{"logs/a.log", false, true}, {"a.log", false, true}, {"a.log.txt", false, false}}},
        {{"docs/*.md"}, {{"docs/a.md", false, true}, {"docs/sub/a.md", false, false}, {"x/docs/a.md", false, false}}},
        {{"/out/"}, {{"out/x", false, true}, {"app/out/x", false, false}, {"out", true, true}, {"out", false, false}}},
        {{"**/tmp"},
         {{"tmp", false, true},
          {"a/tmp", false, true},
          {"a/b/tmp", false, true},
          {"atmp", false, true},
          {"tmp/x", false, false}}},
        {{"foo/**"}, {{"foo/a", false, true}, {"foo/a/b", false, true}, {"foo", false, false}, {"foo", true, false}}},
        {{"a/**/b"}, {{"a/b", false, true}, {"a/x/y/b", false, true}, {"a/xb", false, true}, {"b/a/b", false, false}}},
        {{"*.txt", "!keep.txt"},
         {{"keep.txt", false, false}, {"a/keep.txt", false, false}, {"other.txt", false, true}}},
        {{"!keep.txt", "*.txt"}, {{"keep.txt", false, true}}},
        {{"!#note"}, {{"#note", false, false}}},
        {{"#note", "  # note", "foo   "}, {{"#note", false, false}, {"foo", false, true}, {"x/foo", false, true}}},
        {{"a?c"}, {{"abc", false, true}, {"a/c", false, false}, {"ac", false, false}, {"x/abc", false, true}}},
        {{"!", "/"}, {{"", false, false}, {"x", false, false}}},
        {{"cache/"}, {{"cache", false, false}, {"a/cache/b/c", false, true}, {"cache", true, true}}},
        // Only the root's own ignore file is spared; "a//b" keeps its doubled slash as a whole but not in tails.
        {{"a/b"}, {{"a//b", false, false}, {"a/b", false, true}}},
        {{"b"}, {{"a//b", false, true}, {"/b", false, false}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.patterns));
        expectPaths(SyncIgnore(c.patterns), c.paths);
    }
}

TEST(SyncIgnoreMatching, CharactersAreCanonicalGraphemeClusters)
{
    const std::string precomposed = "caf\xC3\xA9";                             // café, é as one code point
    const std::string decomposed = "cafe\xCC\x81";                             // café, e + combining acute
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";               // two regional indicators, one character
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // woman ZWJ girl
    // Pattern and path are compared after NFC and by grapheme cluster. So "?" takes a whole flag
    // or ZWJ sequence, and "cafe" is not a prefix of NFC "café".
    struct Case {
        std::string pattern, path;
        bool ignored;
    } cases[] = {
        {precomposed, decomposed, true},
        {decomposed, precomposed, true},
        {"caf?", decomposed, true},
        {"cafe?", decomposed, false}, // "e" is not a prefix of the character "é"
        {"cafe*", decomposed, false},
        {"?", flag, true},
        {"??", flag, false},
        {"?", family, true},
        {"x?y", "x\r\ny", true},   // CR LF is one character
        {"q", "q\xCC\x81", false}, // q with an accent that has no precomposed form
        {"*" + precomposed, "le-" + decomposed, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SyncIgnore({c.pattern}).isIgnored(c.path, false), c.ignored) << c.pattern << " vs " << c.path;
}

TEST(SyncIgnoreMatching, SegmentsCoverTheWholeText)
{
    struct Case {
        std::vector<Segment> segments;
        const char *text;
        bool matches;
    } cases[] = {
        {{}, "", true},
        {{}, "a", false},
        {{Segment::literal("ab")}, "ab", true},
        {{Segment::literal("ab")}, "abc", false},
        {{Segment::singleWildcard()}, "", true},
        {{Segment::singleWildcard()}, "a/b", false},
        {{Segment::doubleWildcard()}, "a/b", true},
        {{Segment::singleChar()}, "/", false},
        {{Segment::singleWildcard(), Segment::literal("/x")}, "a/x", true},
        {{Segment::doubleWildcard(), Segment::singleWildcard()}, "a/b", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(SyncIgnore::matchSegments(c.segments, c.text), c.matches) << c.text;
}

// The matcher as the rules are usually written: try every length for a wildcard, depth first. Exponential, so only
// for short texts; the real matcher must give the same answers.
bool backtrackingMatch(const std::vector<Segment> &segments, std::size_t i, std::string_view text)
{
    if (i == segments.size())
        return text.empty();
    const Segment &segment = segments[i];
    switch (segment.kind) {
    case Segment::Kind::literal:
        return text.starts_with(segment.text) && backtrackingMatch(segments, i + 1, text.substr(segment.text.size()));
    case Segment::Kind::singleChar:
        return !text.empty() && text[0] != '/' && backtrackingMatch(segments, i + 1, text.substr(1));
    case Segment::Kind::singleWildcard:
        // Tries lengths 0, 1, 2, and so on, and gives up once the next byte is "/" or the text is
        // used up, since "*" never takes a slash.
        for (std::size_t k = 0;; ++k) {
            if (backtrackingMatch(segments, i + 1, text.substr(k)))
                return true;
            if (k == text.size() || text[k] == '/')
                return false;
        }
    case Segment::Kind::doubleWildcard:
        for (std::size_t k = 0; k <= text.size(); ++k)
            if (backtrackingMatch(segments, i + 1, text.substr(k)))
                return true;
        return false;
    }
    return false;
}

TEST(SyncIgnoreMatching, AgreesWithBacktrackingOnRandomPatterns)
{
    // A fixed seed makes every failure repeatable.
    std::mt19937 random(1234);
    const auto randomText = [&](const char *alphabet, std::size_t maxLength) {
        std::string text(random() % (maxLength + 1), ' ');
        for (auto &c : text)
            c = alphabet[random() % std::strlen(alphabet)];
        return text;
    };
    for (int round = 0; round < 3000; ++round) {
        // The leading "x" keeps the line non-empty and free of "!", "#" and a leading "/", so
        // parseLine always gives a rule. The text alphabet has no "*" or "?", so these appear only
        // as wildcards.
        const auto rule = SyncIgnore::parseLine("x" + randomText("ab/*?", 8));
        ASSERT_TRUE(rule);
        for (int t = 0; t < 8; ++t) {
            const std::string text = randomText("xab/", 9);
            ASSERT_EQ(SyncIgnore::matchSegments(rule->segments, text), backtrackingMatch(rule->segments, 0, text))
                << rule->pattern << " vs " << text;
        }
    }
}

// Backtracking would need on the order of length^wildcards steps here; the matcher must answer at once.
TEST(SyncIgnoreMatching, ManyWildcardsDoNotBacktrackWithoutBound)
{
    // Twelve "*a" and a final "*b" against 400 "a"s gives backtracking a huge number of splits to
    // try; the table costs 25 steps × 401 positions.
    std::string pattern;
    for (int i = 0; i < 12; ++i)
        pattern += "*a";
    pattern += "*b";
    const std::string path(400, 'a');
    EXPECT_FALSE(SyncIgnore({pattern}).isIgnored(path, false));
    EXPECT_TRUE(SyncIgnore({pattern}).isIgnored(path + "b", false));

    std::string deep;
    for (int i = 0; i < 12; ++i)
        deep += "**a";
    std::string longPath;
    for (int i = 0; i < 60; ++i)
        longPath += "aaa/";
    longPath += "c";
    // The rule is directory-only and the path is a file, so every parent prefix and its tails are
    // tried. None contains a "b", so the answer is false.
    EXPECT_FALSE(SyncIgnore({deep + "b/"}).isIgnored(longPath, false));
    // A prefix such as "aaa/aaa/aaa/aaa" already holds twelve "a"s, so a parent directory matches.
    EXPECT_TRUE(SyncIgnore({deep + "/"}).isIgnored(longPath, false));
}

class SyncIgnoreFile : public testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place and creates the directory, so each test gets its own.
        char name[] = "/tmp/syncignore-XXXXXX";
        ASSERT_TRUE(::mkdtemp(name));
        dir_ = name;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path write(const std::string &name, const std::string &content)
    {
        std::ofstream(dir_ / name, std::ios::binary) << content;
        return dir_ / name;
    }
    std::filesystem::path dir_;
};

TEST_F(SyncIgnoreFile, UnreadableFilesGiveTheDefaultsAlone)
{
    // The cases are an absent path, a missing file, a directory, and a file whose bytes are not
    // valid UTF-8.
    for (const std::optional<std::filesystem::path> &file :
         {std::optional<std::filesystem::path>(), std::optional(dir_ / "missing"), std::optional(dir_),
          std::optional(write("bad", "ok\n\xFF\xFEnot utf8\n"))}) {
        const auto ignore = SyncIgnore::fromFile(file);
        EXPECT_EQ(ignore.rules(), SyncIgnore().rules()) << (file ? file->native() : "absent");
    }
}

TEST_F(SyncIgnoreFile, ReadsLinesAfterTheDefaults)
{
    const auto unix = SyncIgnore::fromFile(write("unix", "# mine\n*.log\n!keep.log\n"));
    // A byte order mark and CR LF endings must give the same rules as the plain file; 18 because
    // the comment line adds none.
    const auto windows = SyncIgnore::fromFile(write("windows", "\xEF\xBB\xBF# mine\r\n*.log\r\n!keep.log\r\n"));
    ASSERT_EQ(unix.rules().size(), 18u);
    EXPECT_EQ(unix.rules(), windows.rules());
    EXPECT_TRUE(unix.isIgnored("a.log", false));
    EXPECT_FALSE(unix.isIgnored("keep.log", false));
}

} // namespace
} // namespace velkari
