// Whether a test file is static: whether its pre-scan is proven to list exactly the tests an import
// of the file would collect.
#pragma once

#include <optional>
#include <string_view>

#include "discovery/syntax_tree.hpp"

namespace vornale::discovery {

// The pre-scan's view of a file (its tests, cases, marks) may stand in for importing it (to leave
// the file out, to narrow a selection before import, to say it has no tests) only when it is
// proven. A file proves it by its text alone when it is static: every statement that can bind a
// test name at module level or in a `Test*` class body is one the pre-scan reads exactly, namely
// a plain `def`/`async def` (marks and parametrize are the only decorators it reads), a class
// without bases, metaclass or keywords whose decorators are marks, imports, and assignments of
// literals. A file is not static when anything that runs at import time (module level, class
// bodies, and the module's own functions those call or decorate with)
//   - loops (`for`, `while`);
//   - names `exec`, `eval`, `setattr`, `delattr`, `globals`, `locals`, `vars`, `FunctionType`,
//     `__dict__`, `__setattr__` or `sys.modules`;
//   - binds a test name other than by such a plain definition: the result of a call, another
//     function, a lambda, an alias, `del`, `global`, `as`, an attribute (`TestK.test_x = f`), or a
//     second definition of one name;
//   - defines a test under `if`, `try`, `with`, `match` or a loop;
//   - has a test class with bases, keywords or a decorator that is not a mark; a test with a
//     decorator that is neither a mark nor parametrize; a star import; a module `__getattr__`.
// Any other file is imported, and selection happens after its import; strings and comments at
// import time that name one of the words above only ever make a file count as not static.
//
// The first reason the file is not static, for the debug log; none for a static file.
std::optional<std::string_view> not_static_reason(syntax::Body statements, std::string_view source);

}  // namespace vornale::discovery
