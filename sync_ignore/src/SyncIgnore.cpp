/*
 * Builds sync-ignore rules from text and applies them to paths. Lines are split, trimmed and
 * parsed into rules made of literal and wildcard segments. Each rule's segments are compiled once:
 * literals become NFC UTF-16 units, measured in grapheme clusters. Paths are converted the same
 * way by matchText and cut at "/" into components. Each rule is then tried against the whole path,
 * against its tails, or, for directory-only rules on files, against its parent prefixes. rules_
 * and compiled_ stay index for index, so rule r is always matched with compiled_[r].
 */
#include "sync_ignore/SyncIgnore.h"

#include <utf8/Utf8.h>

#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace velkari {

namespace {

// UTF-16 text cut into grapheme clusters: cluster i spans units [bounds[i], bounds[i + 1]).
struct ClusterText {
    // UTF-16 is the form ICU's break iterator and normalizer take; bounds starts as {0}, so an
    // empty text has count() 0.
    std::u16string units;
    std::vector<std::uint32_t> bounds{0};

    std::size_t count() const { return bounds.size() - 1; }
    // A "/" counts only when it is a cluster by itself; a slash followed by a combining mark is
    // one longer cluster and is treated as ordinary text.
    bool isSlash(std::size_t i) const { return bounds[i + 1] - bounds[i] == 1 && units[bounds[i]] == u'/'; }
    bool isChar(std::size_t i, char16_t c) const { return bounds[i + 1] - bounds[i] == 1 && units[bounds[i]] == c; }
    std::u16string_view cluster(std::size_t i) const
    {
        return std::u16string_view(units).substr(bounds[i], bounds[i + 1] - bounds[i]);
    }
    // Gives clusters [from, to) as one view of units, so a literal is compared against the text in
    // a single step.
    std::u16string_view range(std::size_t from, std::size_t to) const
    {
        return std::u16string_view(units).substr(bounds[from], bounds[to] - bounds[from]);
    }
};

struct BreakIteratorCloser {
    void operator()(UBreakIterator *it) const { ubrk_close(it); }
};

// Opening a break iterator is costly and an iterator is not thread-safe, so each thread keeps one.
UBreakIterator *characterBreaks()
{
    // A failed open leaves a null pointer, which segment() treats as missing ICU data and answers
    // by falling back to code points.
    thread_local std::unique_ptr<UBreakIterator, BreakIteratorCloser> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        UBreakIterator *it = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
        return std::unique_ptr<UBreakIterator, BreakIteratorCloser>(U_SUCCESS(status) ? it : nullptr);
    }();
    return iterator.get();
}

const UNormalizer2 *nfc()
{
    // The instance belongs to ICU and is never freed here; on failure it is null and normalized()
    // returns its input unchanged.
    static const UNormalizer2 *instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        const UNormalizer2 *n = unorm2_getNFCInstance(&status);
        return U_SUCCESS(status) ? n : nullptr;
    }();
    return instance;
}

bool isAscii(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::u16string toUtf16(std::string_view utf8)
{
    // One UTF-8 byte never yields more than one UTF-16 unit, so utf8.size() units always suffice;
    // on failure the result is empty, not partial.
    std::u16string out(utf8.size(), u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    // Swift-style strings cannot hold broken UTF-8; stand in the replacement character rather than fail.
    u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &status);
    out.resize(U_SUCCESS(status) ? length : 0);
    return out;
}

std::string toUtf8(std::u16string_view utf16)
{
    // Each UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair, two units, needs four),
    // so size × 3 always suffices.
    std::string out(utf16.size() * 3, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, utf16.data(),
                       static_cast<int32_t>(utf16.size()), 0xFFFD, nullptr, &status);
    out.resize(U_SUCCESS(status) ? length : 0);
    return out;
}

std::u16string normalized(std::u16string text)
{
    const UNormalizer2 *n = nfc();
    if (!n || text.empty())
        return text;
    UErrorCode status = U_ZERO_ERROR;
    // Most text is already NFC, and then it is returned without a copy.
    if (unorm2_isNormalized(n, text.data(), static_cast<int32_t>(text.size()), &status) && U_SUCCESS(status))
        return text;
    status = U_ZERO_ERROR;
    // A preflight with no buffer: ICU reports the needed length together with
    // U_BUFFER_OVERFLOW_ERROR, which is expected here and is not a failure.
    int32_t length = unorm2_normalize(n, text.data(), static_cast<int32_t>(text.size()), nullptr, 0, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
        return text;
    std::u16string out(static_cast<std::size_t>(length), u'\0');
    status = U_ZERO_ERROR;
    unorm2_normalize(n, text.data(), static_cast<int32_t>(text.size()), out.data(), length, &status);
    // On failure the unnormalised text is kept, so matching falls back to exact comparison instead
    // of failing.
    return U_SUCCESS(status) ? out : text;
}

void segment(ClusterText &text)
{
    // Resetting bounds means segmenting the same text twice gives the same result, not extra
    // boundaries.
    text.bounds.assign(1, 0);
    if (text.units.empty())
        return;
    UBreakIterator *it = characterBreaks();
    UErrorCode status = U_ZERO_ERROR;
    if (it)
        ubrk_setText(it, text.units.data(), static_cast<int32_t>(text.units.size()), &status);
    if (!it || U_FAILURE(status)) {
        // Without ICU's data each code point stands alone, which still matches every plain path.
        for (std::size_t i = 0; i < text.units.size();) {
            // A lead surrogate followed by a trail is one code point and stays together; a lone
            // surrogate becomes a cluster of one unit.
            i += U16_IS_LEAD(text.units[i]) && i + 1 < text.units.size() && U16_IS_TRAIL(text.units[i + 1]) ? 2 : 1;
            text.bounds.push_back(static_cast<std::uint32_t>(i));
        }
        return;
    }
    // ubrk_setText starts at 0, so the first ubrk_next gives the end of cluster 0, and the last
    // boundary is units.size().
    for (int32_t pos = ubrk_next(it); pos != UBRK_DONE; pos = ubrk_next(it))
        text.bounds.push_back(static_cast<std::uint32_t>(pos));
    // Detaches the per-thread iterator from units, whose storage may move or be freed once this
    // returns.
    ubrk_setText(it, nullptr, 0, &status);
}

// ASCII needs no normalisation and every byte is a cluster of its own, except CR LF which forms one.
void segmentAscii(std::string_view ascii, ClusterText &text)
{
    // Example: "a\r\nb" gives bounds 0, 1, 3, 4, which is three clusters with CR LF as the middle
    // one.
    text.units.assign(ascii.begin(), ascii.end());
    text.bounds.assign(1, 0);
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        if (ascii[i] == '\r' && i + 1 < ascii.size() && ascii[i + 1] == '\n')
            ++i;
        text.bounds.push_back(static_cast<std::uint32_t>(i + 1));
    }
}

// Text in the form the matcher compares: NFC, cut into clusters.
ClusterText matchText(std::string_view utf8)
{
    ClusterText text;
    if (isAscii(utf8)) {
        segmentAscii(utf8, text);
    } else {
        // NFC first, so precomposed and decomposed spellings give equal units and equal clusters;
        // invalid UTF-8 bytes come through as U+FFFD.
        text.units = normalized(toUtf16(utf8));
        segment(text);
    }
    return text;
}

// Text as written, cut into clusters, for parsing a line.
ClusterText rawText(std::u16string units)
{
    // No NFC here, because the parser only looks at single-unit clusters such as "*", "?", "!",
    // "#" and "/". Literals are normalised later, when Compiled is built.
    ClusterText text;
    text.units = std::move(units);
    segment(text);
    return text;
}

bool isTrimmed(UChar32 c)
{
    // Tab plus every space separator (category Zs) is trimmed, so plain space, no-break space and
    // ideographic space go; other control characters stay.
    return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR;
}

std::u16string_view trimmed(std::u16string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t next = start;
        UChar32 c;
        // U16_NEXT and U16_PREV step over whole surrogate pairs, so trimming never splits a code
        // point.
        U16_NEXT(text.data(), next, text.size(), c);
        if (!isTrimmed(c))
            break;
        start = next;
    }
    std::size_t end = text.size();
    while (end > start) {
        std::size_t previous = end;
        UChar32 c;
        U16_PREV(text.data(), start, previous, c);
        if (!isTrimmed(c))
            break;
        end = previous;
    }
    return text.substr(start, end - start);
}

// length is meaningful only when this returns true: 1 for LF, VT, FF and CR, 2 for NEL, 3 for LS
// and PS.
bool isLineBreak(std::string_view text, std::size_t i, std::size_t &length)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    switch (byte(i)) {
    case '\n':
    case '\v':
    case '\f':
    case '\r':
        length = 1;
        return true;
    case 0xC2:
        length = 2;
        return i + 1 < text.size() && byte(i + 1) == 0x85;
    case 0xE2:
        length = 3;
        return i + 2 < text.size() && byte(i + 1) == 0x80 && (byte(i + 2) == 0xA8 || byte(i + 2) == 0xA9);
    default:
        return false;
    }
}

// CR LF counts as two breaks and leaves an empty line between them, which parseLine drops. Text
// after the last break always becomes a final line, so "a\n" gives "a" and "".
std::vector<std::string> splitLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = 0;
        if (isLineBreak(text, i, length)) {
            lines.emplace_back(text.substr(start, i - start));
            i += length;
            start = i;
        } else {
            ++i;
        }
    }
    lines.emplace_back(text.substr(start));
    return lines;
}

std::optional<std::string> readSmallFile(const std::filesystem::path &file)
{
    // O_NONBLOCK stops open from waiting on a FIFO; the fstat check below then rejects anything
    // that is not a regular file, directories included.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    std::string content;
    struct stat info {
    };
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    char buffer[65536];
    while (ok) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is retried; any other error throws away what was read and
        // gives nullopt.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok ? std::optional(std::move(content)) : std::nullopt;
}

} // namespace

// A segment list in the matcher's form: literals normalised and measured in clusters.
struct SyncIgnore::Compiled {
    // For a literal, the NFC units and their cluster count; for a wildcard, empty and 0.
    struct Step {
        Rule::Segment::Kind kind;
        std::u16string literal;
        std::size_t clusters = 0;
    };
    std::vector<Step> steps;

    explicit Compiled(const std::vector<Rule::Segment> &segments)
    {
        steps.reserve(segments.size());
        for (const auto &s : segments) {
            Step step{s.kind, {}, 0};
            if (s.kind == Rule::Segment::Kind::literal) {
                ClusterText text = matchText(s.text);
                step.literal = std::move(text.units);
                step.clusters = text.count();
            }
            steps.push_back(std::move(step));
        }
    }

    // Whether the steps cover clusters [from, to) of the text. Dynamic programming over (step, position), walked
    // from the last step back, so a pattern full of wildcards costs steps x characters, never an exponential search.
    bool matches(const ClusterText &text, std::size_t from, std::size_t to) const
    {
        using Kind = Rule::Segment::Kind;
        const std::size_t n = to - from;
        // Both shortcuts avoid the table: no steps match only an empty range, and a lone literal
        // is compared directly.
        if (steps.empty())
            return n == 0;
        if (steps.size() == 1 && steps[0].kind == Kind::literal)
            return steps[0].clusters == n && text.range(from, to) == steps[0].literal;

        // One buffer per thread, split into two rows of n + 1 flags. next[p] says whether the
        // steps after i cover clusters [from + p, to); current[p] says the same for the steps from
        // i on.
        thread_local std::vector<char> buffer;
        buffer.assign(2 * (n + 1), 0);
        char *next = buffer.data();
        char *current = buffer.data() + n + 1;
        next[n] = 1; // no steps left: only the empty rest matches
        // Example: steps "*" and ".log" on "a.log" (n = 5). The literal row sets only position 1.
        // The "*" row takes position 1 from it, and position 0 from position 1 because "a" is not
        // "/", so the result is true.
        for (std::size_t i = steps.size(); i-- > 0;) {
            const Step &step = steps[i];
            switch (step.kind) {
            case Kind::literal:
                // Each position compares up to the literal's length of units, and it matches only
                // if the rest of the steps also cover the text from end.
                for (std::size_t p = 0; p <= n; ++p) {
                    const std::size_t end = p + step.clusters;
                    current[p] = end <= n && next[end] && text.range(from + p, from + end) == step.literal;
                }
                break;
            case Kind::singleChar:
                // "?" takes exactly one cluster, never "/", so it cannot match at the end.
                current[n] = 0;
                for (std::size_t p = 0; p < n; ++p)
                    current[p] = next[p + 1] && !text.isSlash(from + p);
                break;
            case Kind::singleWildcard:
                // "*" either takes nothing (next[p]) or takes cluster p, if it is not "/", and
                // goes on as "*". Walking p from n down makes current[p + 1] ready in time.
                current[n] = next[n];
                for (std::size_t p = n; p-- > 0;)
                    current[p] = next[p] || (current[p + 1] && !text.isSlash(from + p));
                break;
            case Kind::doubleWildcard:
                // "**" is the same without the slash test, so it spans directories.
                current[n] = next[n];
                for (std::size_t p = n; p-- > 0;)
                    current[p] = next[p] || current[p + 1];
                break;
            }
            // After the swap, next holds step i's row; after the last step, next[0] answers for
            // the whole range.
            std::swap(next, current);
        }
        return next[0];
    }
};

SyncIgnore::SyncIgnore(const std::vector<std::string> &patterns)
{
    // Comments and blank lines add nothing. The Compiled is built from the segments before the
    // rule is moved, and both vectors grow together.
    const auto add = [this](const std::string &line) {
        if (auto rule = parseLine(line)) {
            compiled_.emplace_back(rule->segments);
            rules_.push_back(std::move(*rule));
        }
    };
    // Defaults come first, so a later user line, negations included, can override them, since the
    // last matching rule decides.
    for (const auto &line : defaultPatterns())
        add(line);
    for (const auto &line : patterns)
        add(line);
}

SyncIgnore::~SyncIgnore() = default;
SyncIgnore::SyncIgnore(const SyncIgnore &) = default;
SyncIgnore::SyncIgnore(SyncIgnore &&) noexcept = default;
SyncIgnore &SyncIgnore::operator=(const SyncIgnore &) = default;
SyncIgnore &SyncIgnore::operator=(SyncIgnore &&) noexcept = default;

SyncIgnore SyncIgnore::fromText(std::string_view content)
{
    return SyncIgnore(splitLines(content));
}

SyncIgnore SyncIgnore::fromFile(const std::optional<std::filesystem::path> &file)
{
    if (!file)
        return SyncIgnore();
    auto content = readSmallFile(*file);
    if (!content || !utf8::isValid(*content))
        return SyncIgnore();
    std::string_view text = *content;
    // A UTF-8 byte order mark is removed after validation, so it cannot become part of the first
    // line.
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    return fromText(text);
}

std::optional<SyncIgnore::Rule> SyncIgnore::parseLine(std::string_view line)
{
    using Segment = Rule::Segment;
    Rule rule;
    rule.pattern = std::string(line);

    // Invalid UTF-8 turns into U+FFFD, so parsing never fails on bad bytes.
    const std::u16string whole = toUtf16(line);
    ClusterText text = rawText(std::u16string(trimmed(whole)));
    std::size_t first = 0;
    std::size_t last = text.count();
    // Only the first cluster after trimming marks a comment, so "  # note" is a comment while
    // "!#note" is a negated literal "#note".
    if (first == last || text.isChar(first, u'#'))
        return std::nullopt;
    // Only one "!" is taken, so "!!x" negates the literal "!x", and "!" alone is a negated rule
    // with no segments.
    if (text.isChar(first, u'!')) {
        rule.isNegation = true;
        ++first;
    }
    // One trailing "/" is removed before the anchor test, so "foo/" stays unanchored, while "/"
    // alone is directory-only with no segments.
    if (first < last && text.isSlash(last - 1)) {
        rule.isDirectoryOnly = true;
        --last;
    }
    if (first < last && text.isSlash(first)) {
        rule.isAnchored = true;
        ++first;
    } else {
        for (std::size_t i = first; i < last && !rule.isAnchored; ++i)
            rule.isAnchored = text.isSlash(i);
    }

    // buffer collects literal clusters until a wildcard breaks the run; flush stores the run as
    // UTF-8 and never adds an empty literal.
    std::u16string buffer;
    const auto flush = [&] {
        if (!buffer.empty())
            rule.segments.push_back(Segment::literal(toUtf8(buffer)));
        buffer.clear();
    };
    for (std::size_t i = first; i < last; ++i) {
        if (text.isChar(i, u'*')) {
            flush();
            if (i + 1 < last && text.isChar(i + 1, u'*')) {
                rule.segments.push_back(Segment::doubleWildcard());
                ++i;
                if (i + 1 < last && text.isSlash(i + 1))
                    ++i;
            } else {
                rule.segments.push_back(Segment::singleWildcard());
            }
        } else if (text.isChar(i, u'?')) {
            flush();
            rule.segments.push_back(Segment::singleChar());
        } else {
            // Every other cluster is literal, backslashes and brackets included; there is no
            // escaping.
            buffer.append(text.cluster(i));
        }
    }
    flush();
    return rule;
}

bool SyncIgnore::matchSegments(const std::vector<Rule::Segment> &segments, std::string_view text)
{
    const ClusterText clusters = matchText(text);
    // The segments are compiled again on every call, unlike the rules kept by a SyncIgnore.
    return Compiled(segments).matches(clusters, 0, clusters.count());
}

bool SyncIgnore::isIgnored(std::string_view relativePath, bool isDirectory) const
{
    const ClusterText path = matchText(relativePath);
    // The comparison is exact, after NFC, so only the top-level file is spared; "sub/.syncignore"
    // is matched like any other path.
    if (path.units == u".syncignore")
        return false;

    // Components as cluster ranges. Prefixes and tails are joined with single "/", which is the path itself unless
    // it has empty components (a leading, trailing or doubled "/"); only then is a rejoined copy built.
    struct Range {
        std::size_t from, to;
    };
    std::vector<Range> components;
    std::size_t slashes = 0;
    // Running i up to count() treats the end as one more separator; empty components are skipped.
    // Example: "a//b" gives [0,1) and [3,4) with 2 slashes.
    for (std::size_t i = 0, start = 0; i <= path.count(); ++i) {
        if (i == path.count() || path.isSlash(i)) {
            if (i > start)
                components.push_back({start, i});
            start = i + 1;
            slashes += i < path.count();
        }
    }
    ClusterText rejoined;
    const ClusterText *joined = &path;
    // n components with no empty ones have exactly n - 1 slashes. "a//b" has 2 for 2 components,
    // so "a/b" is built with components [0,1) and [2,3).
    if (!components.empty() && slashes + 1 != components.size()) {
        std::vector<Range> shifted;
        for (const auto &c : components) {
            if (!shifted.empty()) {
                rejoined.units.push_back(u'/');
                rejoined.bounds.push_back(static_cast<std::uint32_t>(rejoined.units.size()));
            }
            const std::size_t base = rejoined.count();
            for (std::size_t i = c.from; i < c.to; ++i) {
                rejoined.units.append(path.cluster(i));
                rejoined.bounds.push_back(static_cast<std::uint32_t>(rejoined.units.size()));
            }
            shifted.push_back({base, base + (c.to - c.from)});
        }
        components = std::move(shifted);
        joined = &rejoined;
    }

    // Matches the joined components [first, last] as a whole or, for an unanchored rule, through one of its tails.
    const auto matchesComponents = [&](const Compiled &compiled, bool anchored, std::size_t first, std::size_t last) {
        // first and last are component indices; their ranges index into joined, which is the
        // rebuilt copy when one exists.
        const std::size_t end = components[last].to;
        if (compiled.matches(*joined, components[first].from, end))
            return true;
        for (std::size_t i = first + 1; !anchored && i <= last; ++i)
            if (compiled.matches(*joined, components[i].from, end))
                return true;
        return false;
    };

    bool ignored = false;
    for (std::size_t r = 0; r < rules_.size(); ++r) {
        const Rule &rule = rules_[r];
        // A rule that agrees with the answer so far cannot change it.
        if (rule.isNegation != ignored)
            continue;
        const Compiled &compiled = compiled_[r];
        bool matched = false;
        // A directory-only rule can match a file only through a parent, so each proper prefix is
        // tried. "/out/" ignores "out/x" through the prefix "out", but not a file named "out".
        if (rule.isDirectoryOnly && !isDirectory) {
            for (std::size_t k = 0; k + 1 < components.size() && !matched; ++k)
                matched = matchesComponents(compiled, rule.isAnchored, 0, k);
        } else {
            // The whole path is tried as given, doubled slashes included. Parents are not tried
            // here, so "node_modules/" does not match the directory "node_modules/pkg".
            matched = compiled.matches(path, 0, path.count());
            // The tails start at the second component; matching them "whole or by tail" from there covers all.
            if (!matched && !rule.isAnchored && components.size() >= 2)
                matched = matchesComponents(compiled, false, 1, components.size() - 1);
        }
        // A match always flips the answer, because only rules that disagree with it get this far.
        if (matched)
            ignored = !rule.isNegation;
    }
    return ignored;
}

const std::vector<std::string> &SyncIgnore::defaultPatterns()
{
    // Built on first use; 16 of the 29 lines are rules, and the rest are comments or blank lines.
    static const std::vector<std::string> patterns = {
        "# Version control",
        ".git/",
        "",
        "# Dependencies",
        "node_modules/",
        ".pnpm-store/",
        "Pods/",
        "",
        "# Build outputs",
        "build/",
        "dist/",
        ".build/",
        ".next/",
        "DerivedData/",
        "",
        "# OS artifacts",
        ".DS_Store",
        "Thumbs.db",
        "",
        "# IDE",
        ".idea/",
        "*.xcuserdatad/",
        "",
        "# Environment",
        ".env",
        ".env.local",
        "",
        "# Drennavik internal",
        ".drennavik/",
    };
    return patterns;
}

} // namespace velkari
