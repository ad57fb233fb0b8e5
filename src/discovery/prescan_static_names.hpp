// The names a static file's import-time code may and may not use: the interpreter's builtins, and
// the functions of the standard library that reach a frame, a namespace or run code.
#pragma once

#include <string_view>

namespace vornale::discovery::static_names {

// Whether `name` is one of the interpreter's builtins (any of them, allowed or not).
bool is_builtin(std::string_view name);

// A builtin that reaches a namespace or runs code: `globals`, `setattr`, `exec` and the like.
bool is_forbidden_builtin(std::string_view name);

// An attribute that reaches a frame, a namespace or code whatever object it is read from:
// `f_globals`, `__dict__`, `_getframe`, `modules` and the like.
bool is_forbidden_attribute(std::string_view name);

// A dotted standard-library path (`sys._getframe`, `importlib.import_module`, `unittest.mock.patch`)
// that reaches a frame or namespace or runs code, itself or below a module that does.
bool is_forbidden_stdlib_path(std::string_view dotted);

// The same, or a module that holds such a function (`sys`, `inspect`): handing it on hands them on.
bool holds_forbidden_stdlib_path(std::string_view dotted);

// Data attributes of any module or object that no call stands behind (`__file__`, `__version__`).
bool is_plain_dunder_data(std::string_view name);

}  // namespace vornale::discovery::static_names
