// The detail card of one query entry: title, the resource's fields, and the definition's source.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/python_ast.hpp"
#include "query/resource.hpp"

namespace vornale::query {

// Re-reads the entry's source file for the excerpt; a file that is gone or unreadable only leaves
// the excerpt out. Never fails.
std::string format_detail(const QueryEntry& entry, ResourceKind resource, bool color);
// The line of each entry's definition in its "source" file, 0 when there is none to be found; each
// file is parsed once.
std::vector<std::uint32_t> definition_lines(const std::vector<QueryEntry>& entries);

// (first line, end line), 1-based, end exclusive: the first definition named `name` at top level
// or, recursively, in a `Test*` class, in statement order.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_function_lines(
    discovery::python_ast::Body statements, std::string_view name, const discovery::python_ast::LineIndex& lines);

// (first line, end line) of the definition at exactly `path` (class names, then the function name);
// a class of that name that does not hold the rest ends the search.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_qualified_function_lines(
    discovery::python_ast::Body statements, std::span<const std::string_view> path,
    const discovery::python_ast::LineIndex& lines);

// The line where the statement after `body[i]` begins (its first decorator's line when earlier);
// absent for the last statement.
std::optional<std::uint32_t> next_stmt_line(discovery::python_ast::Body body, std::size_t i,
                                            const discovery::python_ast::LineIndex& lines);

}  // namespace vornale::query
