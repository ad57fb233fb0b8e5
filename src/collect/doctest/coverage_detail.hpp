// The pieces of the doctest-coverage check that its tests reach directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collect/doctest/subjects.hpp"
#include "config/config.hpp"
#include "core/types/diagnostic.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::collect::doctest {

// The candidate files, relative to the root, that did and did not parse.
struct ScannedFiles {
    std::vector<std::string> parsed;
    std::vector<std::string> unparsable;
};

struct StaleContext {
    std::string rootdir;
    std::vector<std::string> testpaths;
    const ScannedFiles& files;
    Severity severity;
};

bool subject_matches(const config::ScopeEntry& entry, const Subject& subject);
std::pair<std::optional<std::string_view>, std::uint64_t> docstring_and_lineno_from(
    const std::pair<DefKind, const discovery::syntax::Stmt*>& def, const discovery::python_ast::LineIndex& index);
std::vector<DiagnosticEntry> stale_diagnostics(const std::vector<config::ScopeEntry>& entries,
                                               const std::vector<bool>& used, std::string_view word,
                                               std::string_view code, const StaleContext& ctx);

}  // namespace vornale::collect::doctest
