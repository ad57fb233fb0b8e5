// Following a re-exported or aliased name across modules to the definition whose docstring
// documents it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "collect/doctest/subjects.hpp"

namespace vornale::collect::doctest {

struct ModuleRoot {
    std::string root;
    bool use_gitignore = true;

    // dir/a/b/__init__.py, else dir/a/b.py, for "a.b".
    static std::optional<std::filesystem::path> try_resolve_under(const std::filesystem::path& dir,
                                                                  std::string_view dotted);
    // Under the root, else under its depth-1 source roots (directories without `__init__.py`).
    std::optional<std::filesystem::path> resolve(std::string_view dotted) const;
};

struct ResolvedAlias {
    std::string path;
    std::optional<std::string> docstring;
    std::uint32_t line = 0;  // 0 when only stubs carry the name
};

namespace alias_error {
struct Cycle { std::vector<std::string> chain; };
struct UnknownShape { std::string at; };
struct ParseFailed { std::string path; };
struct NotDefined { std::string module, name; };
struct ModuleNotFound { std::string module; };
}  // namespace alias_error
using AliasError = std::variant<alias_error::Cycle, alias_error::UnknownShape, alias_error::ParseFailed,
                                alias_error::NotDefined, alias_error::ModuleNotFound>;

std::expected<ResolvedAlias, AliasError> resolve_alias(const ModuleRoot& root, const SubjectSource& source,
                                                       std::string_view module);

}  // namespace vornale::collect::doctest
