// Ignore files in gitignore syntax (`.gitignore`, `.ignore`): the rules of one file, matched
// against paths relative to the file's directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/glob.hpp"

namespace vornale::discovery::ignore {

struct Rule {
    glob::Glob glob;
    bool negated = false;
    bool dir_only = false;
};

struct IgnoreFile {
    std::string dir;  // absolute, no trailing separator (except the root "/")
    std::vector<Rule> rules;

    // The decision of the last matching rule: true ignored, false re-included, none no match.
    // `rel` is relative to `dir`, with '/' separators.
    std::optional<bool> decide(std::string_view rel, bool is_dir) const;
};

// Parses the text of an ignore file. Lines that do not compile are skipped.
IgnoreFile parse(std::string dir, std::string_view text);

// Reads and parses `dir`/`name`; none when it cannot be read.
std::optional<IgnoreFile> load(const std::string& dir, const char* name);

}  // namespace vornale::discovery::ignore
