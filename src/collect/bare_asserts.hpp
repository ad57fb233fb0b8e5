// Bare-assert detection for strict mode: asserts without a message inside test definitions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/types/violation.hpp"
#include "discovery/syntax_tree.hpp"

namespace vornale::collect {

// Reads and parses the file itself.
std::vector<RawViolation> collect_bare_asserts(const std::string& path);
// For a caller that already holds the parsed statements and their source text.
std::vector<RawViolation> collect_bare_asserts_from_ast(const std::string& path, std::string_view source,
                                                        discovery::syntax::Body statements);

}  // namespace vornale::collect
