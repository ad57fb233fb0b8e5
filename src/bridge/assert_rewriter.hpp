// The assert rewriter behind `_vornale.rewrite_asserts`.
#pragma once

#include <string_view>

#include "core/py/error.hpp"
#include "core/py/ref.hpp"

namespace vornale::bridge {

// Returns the 2-tuple (rewritten module tree, {function name: [lines of asserts without a message]}).
py::Result<py::Ref> rewrite_asserts(std::string_view source, std::string_view filename);

// The same rewrite of a module tree CPython's parser made (`ast.Module`), in place, in whichever
// interpreter is attached; returns the {function name: [lines]} table.
py::Result<py::Ref> rewrite_tree(PyObject* tree);

}  // namespace vornale::bridge
