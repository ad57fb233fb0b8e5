// The names a static file's import-time code may and may not use: the interpreter's builtins, the
// part of the standard library known harmless, and the attributes that reach a frame or namespace.
#pragma once

#include <string_view>

namespace vornale::discovery::static_names {

// Whether `name` is one of the interpreter's builtins (any of them, allowed or not).
bool is_builtin(std::string_view name);

// A builtin that reaches a namespace or runs code: `globals`, `setattr`, `exec` and the like.
bool is_forbidden_builtin(std::string_view name);

// A builtin that reads by a name it is handed (`getattr`): followed only when called directly.
bool is_by_name_builtin(std::string_view name);

// An attribute that may reach a frame, a namespace or code whatever object it is read from:
// `f_globals`, `tb_frame`, `_getframe`, `modules`, and every dunder attribute but the few everyday
// code reads harmlessly (`__name__`, `__init__`, `__class__`, ...).
bool is_forbidden_attribute(std::string_view name);

// Whether a string names such an attribute, alone or as a part of a dotted chain
// (`"__globals__"`, `"tb_frame.f_globals"`): a name handed to whatever reads attributes by name.
bool names_forbidden_attribute(std::string_view text);

// Whether a dotted standard-library path (`os.path.join`, `re.compile`, `sys.version_info.major`)
// is one import-time code may use: the module or name, or one it lies below, is on the one list of
// what reaches no namespace, calls nothing handed to it by name and imports nothing named by a
// string. Everything else of the standard library is not.
bool is_harmless_stdlib_path(std::string_view dotted);

// A name a module or class body may bind by an assignment or an import: any but a dunder name
// other than a few plain ones (`__all__`, `__slots__`, `__version__`): `__name__`, `__module__` or
// `__qualname__` bound by hand decide what collection takes as the module's own.
bool is_harmless_binding(std::string_view name);

// An attribute import-time code may store into: any but a dunder attribute other than `__doc__`
// (`__module__`, `__bases__`, `__class__` change what a test or class is).
bool is_harmless_attribute_store(std::string_view name);

// Data attributes of any module or object that no call stands behind (`__file__`, `__version__`).
bool is_plain_dunder_data(std::string_view name);

// The lists are searched by halves: a check for the unit tests that each is in byte order.
bool lists_are_sorted();

}  // namespace vornale::discovery::static_names
