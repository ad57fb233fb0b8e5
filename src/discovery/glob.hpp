// Glob patterns: `*`, `?`, `[...]` classes with ranges and `!`/`^` negation, `{a,b}`
// alternatives, `**` as a whole path component, backslash escapes. Compiled once into a small
// matcher; matching is case-sensitive and allocation-free.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vornale::discovery::glob {

struct GlobError {
    std::string glob;
    std::string reason;
    // "error parsing glob '{}': {}"
    std::string text() const;
};

struct Options {
    // When set, `*`, `?` and classes never match '/', and `**` is the only way to cross it.
    bool literal_separator = false;
};

class Glob {
public:
    static std::expected<Glob, GlobError> compile(std::string_view pattern, Options options = {});

    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
    std::shared_ptr<const re2::RE2> re_;
};

// Several patterns; a text matches when any pattern matches.
class GlobSet {
public:
    static std::expected<GlobSet, GlobError> build(const std::vector<std::string>& patterns, Options options = {});
    bool matches(std::string_view text) const;
    bool empty() const { return globs_.empty(); }

private:
    std::vector<Glob> globs_;
};

}  // namespace vornale::discovery::glob
