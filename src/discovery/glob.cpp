/*
 * Turns a glob into an RE2 regex and matches whole texts against it. Glob::compile runs a
 * Translator, which walks the pattern once from left to right and returns regex source or a reason
 * for refusing it; compile then hands the source to RE2 and reports a failure of either step as a
 * GlobError. Copies of a Glob share one compiled regex, which stays constant after construction.
 * GlobSet holds a list of such globs and tries them in order until one matches.
 */
#include "discovery/glob.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include <cctype>

#include "core/pass_error.hpp"
#include "core/text/utf8.hpp"

namespace vornale::discovery::glob {

std::string GlobError::text() const { return fmt::format("error parsing glob '{}': {}", glob, reason); }

namespace {

constexpr const char* kRecursive = "invalid use of **; must be one path component";
constexpr const char* kUnclosedClass = "unclosed character class; missing ']'";
constexpr const char* kUnopened = "unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)";
constexpr const char* kUnclosedAlt = "unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)";
constexpr const char* kNested = "nested alternate groups are not allowed";
constexpr const char* kDangling = "dangling '\\'";
// A negated class over the whole code point range, so it matches no character; it serves as the
// regex of a group with nothing to choose from.
constexpr const char* kNever = "[^\\x00-\\x{10FFFF}]";

// Decodes one UTF-8 character starting at `i` (the text is valid UTF-8 or treated bytewise).
std::string_view one_char(std::string_view s, std::size_t i) {
    return s.substr(i, text::decode_at(s, i).len);
}

std::uint32_t code_point(std::string_view ch) {
    if (ch.size() == 1) return static_cast<unsigned char>(ch[0]);
    return text::decode_at(ch, 0).cp;
}

void append_literal(std::string& re, std::string_view ch) {
    // Escapes ASCII punctuation so that it loses its regex meaning: `t.py` becomes `t\.py`.
    // Letters and digits must stay bare, because `\d` or `\b` would mean something else;
    // multi-byte characters need no escape.
    if (ch.size() == 1 && !std::isalnum(static_cast<unsigned char>(ch[0]))) re += '\\';
    re += ch;
}

// Inside a regex class.
void append_class_char(std::string& re, std::string_view ch) {
    // These five can have a special role inside a regex class: unescaped, `-` could form a range
    // the glob did not ask for, and `]` could end the class early.
    if (ch.size() == 1 && (ch[0] == '\\' || ch[0] == ']' || ch[0] == '[' || ch[0] == '^' || ch[0] == '-')) re += '\\';
    re += ch;
}

class Translator {
public:
    Translator(std::string_view pattern, Options options) : p_(pattern), opt_(options) {}

    std::expected<std::string, std::string> run() {
        std::string re;
        std::vector<std::string> alternatives;  // inside a {...} group
        bool in_group = false;
        // Regex text is written through `out`, which points at `re`, or at `current` while a group
        // is open, so the branches below need not tell the two apart.
        std::string* out = &re;
        std::string current;
        std::size_t i = 0;
        const std::size_t n = p_.size();
        while (i < n) {
            char c = p_[i];
            if (c == '\\') {
                if (i + 1 >= n) return std::unexpected(kDangling);
                std::string_view ch = one_char(p_, i + 1);
                append_literal(*out, ch);
                i += 1 + ch.size();
            } else if (c == '*') {
                if (i + 1 < n && p_[i + 1] == '*') {
                    char before = i == 0 ? '/' : p_[i - 1];
                    char after = i + 2 == n ? '/' : p_[i + 2];
                    bool at_start = before == '/' || (in_group && (before == '{' || before == ','));
                    bool at_end = after == '/' || (in_group && (after == ',' || after == '}'));
                    if (!at_start || !at_end) return std::unexpected(kRecursive);
                    if (i + 2 < n && p_[i + 2] == '/') {
                        // `**/`: any number of leading components, none included.
                        *out += "(?:.*/)?";
                        i += 3;
                    } else {
                        *out += ".*";
                        i += 2;
                    }
                } else {
                    *out += opt_.literal_separator ? "[^/]*" : ".*";
                    ++i;
                }
            } else if (c == '?') {
                *out += opt_.literal_separator ? "[^/]" : ".";
                ++i;
            } else if (c == '[') {
                auto cls = parse_class(i);
                if (!cls) return pass_error(cls);
                *out += *cls;
            } else if (c == '{') {
                if (in_group) return std::unexpected(kNested);
                in_group = true;
                alternatives.clear();
                current.clear();
                out = &current;
                ++i;
            } else if (c == '}') {
                if (!in_group) return std::unexpected(kUnopened);
                alternatives.push_back(current);
                in_group = false;
                out = &re;
                append_group(re, alternatives);
                ++i;
            } else if (c == ',' && in_group) {
                alternatives.push_back(current);
                current.clear();
                ++i;
            } else {
                std::string_view ch = one_char(p_, i);
                append_literal(*out, ch);
                i += ch.size();
            }
        }
        if (in_group) return std::unexpected(kUnclosedAlt);
        return re;
    }

private:
    std::string_view p_;
    Options opt_;

    static void append_group(std::string& re, const std::vector<std::string>& alternatives) {
        // An empty alternative does not match the empty text.
        std::string group;
        for (const std::string& a : alternatives) {
            // Skipped, so `{a,}` gives `(?:a)`; when nothing is left, as in `{}`, the group
            // matches nothing.
            if (a.empty()) continue;
            if (!group.empty()) group += '|';
            group += a;
        }
        re += "(?:" + (group.empty() ? std::string(kNever) : group) + ")";
    }

    // On entry `i` is at the `[`; on success it is moved past the closing `]`, where run() goes
    // on. On failure it is left as it was.
    std::expected<std::string, std::string> parse_class(std::size_t& i) {
        std::size_t j = i + 1;
        const std::size_t n = p_.size();
        bool negated = false;
        if (j < n && (p_[j] == '!' || p_[j] == '^')) {
            negated = true;
            ++j;
        }
        std::string body;
        bool first = true;
        for (;;) {
            if (j >= n) return std::unexpected(kUnclosedClass);
            // A `]` in first place is a member, so `[]]` matches `]`; the bracket escapes for node
            // ids depend on this.
            if (p_[j] == ']' && !first) break;
            std::string_view lo = one_char(p_, j);
            j += lo.size();
            first = false;
            // A `-` just before the closing `]` is a literal, so `[a-]` matches `a` or `-`, while
            // `[a-c]` is a range.
            if (j + 1 < n && p_[j] == '-' && p_[j + 1] != ']') {
                std::string_view hi = one_char(p_, j + 1);
                if (code_point(lo) > code_point(hi))
                    return std::unexpected(fmt::format("invalid range; '{}' > '{}'", lo, hi));
                append_class_char(body, lo);
                body += '-';
                append_class_char(body, hi);
                j += 1 + hi.size();
            } else {
                append_class_char(body, lo);
            }
        }
        i = j + 1;
        // A negated class never matches a separator when separators are literal.
        if (opt_.literal_separator && negated) body += '/';
        return negated ? "[^" + body + "]" : "[" + body + "]";
    }
};

}  // namespace

std::expected<Glob, GlobError> Glob::compile(std::string_view pattern, Options options) {
    auto re = Translator(pattern, options).run();
    if (!re) return std::unexpected(GlobError{std::string(pattern), re.error()});
    RE2::Options o;
    o.set_log_errors(false);
    o.set_dot_nl(true);
    auto compiled = std::make_shared<const RE2>("(?s)" + *re, o);
    if (!compiled->ok()) return std::unexpected(GlobError{std::string(pattern), compiled->error()});
    Glob g;
    g.pattern_ = std::string(pattern);
    g.re_ = std::move(compiled);
    return g;
}

// The match must cover the whole text: the pattern `t.py` does not match `a/t.py`.
bool Glob::matches(std::string_view text) const { return RE2::FullMatch(text, *re_); }

std::expected<GlobSet, GlobError> GlobSet::build(const std::vector<std::string>& patterns, Options options) {
    GlobSet set;
    for (const std::string& p : patterns) {
        auto g = Glob::compile(p, options);
        // The first bad pattern fails the whole set, unlike build_glob_matchers, which leaves it
        // out and goes on.
        if (!g) return pass_error(g);
        set.globs_.push_back(std::move(*g));
    }
    return set;
}

bool GlobSet::matches(std::string_view text) const {
    for (const Glob& g : globs_)
        if (g.matches(text)) return true;
    return false;
}

}  // namespace vornale::discovery::glob
