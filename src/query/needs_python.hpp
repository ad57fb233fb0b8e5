#pragma once

#include <optional>
#include <string>

#include "query/ast.hpp"
#include "query/resource.hpp"

namespace vornale::query {

// Whether answering the query needs the Python session (fixtures, plugins, or an expression that
// refers to data only Python has). An expression that does not compile counts as needing it.
bool needs_python(ResourceKind resource, const std::optional<std::string>& expression);
// The same for a resource given by its value name ("tests", ...).
bool needs_python(const std::string& resource, const std::optional<std::string>& expression);

// Whether a predicate anywhere in the expression reads a field only the Python side fills.
bool expr_needs_python(const Expr& expr);

}  // namespace vornale::query
