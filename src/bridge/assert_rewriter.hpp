// The assert rewriter behind `_vornale.rewrite_asserts`.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/py/error.hpp"
#include "core/py/ref.hpp"

namespace vornale::bridge {

// Returns the 2-tuple (rewritten module tree, {function name: [lines of asserts without a message]}).
py::Result<py::Ref> rewrite_asserts(std::string_view source, std::string_view filename);

// (first decorator's line, `def` line) of each decorated function, in the order of the walk.
using DecoratedLines = std::vector<std::pair<long long, long long>>;

// The same rewrite of a module tree CPython's parser made (`ast.Module`), in place, in whichever
// interpreter is attached; returns the {function name: [lines]} table. With `decorated`, the
// decorated functions met on the way are added to it.
py::Result<py::Ref> rewrite_tree(PyObject* tree, DecoratedLines* decorated = nullptr);

}  // namespace vornale::bridge
