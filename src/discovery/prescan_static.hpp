// Whether a test file is static: whether its pre-scan is proven to list exactly the tests an import
// of the file would collect.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/syntax_tree.hpp"

namespace vornale::discovery {

// The pre-scan's view of a file (its tests, cases, marks) may stand in for importing it (to leave
// the file out, to narrow a selection before import, to reuse the items of an earlier import) only
// when it is proven. A file proves it by its text alone when it is static, by construction: the
// code that runs at its import (module level, class bodies, decorators, default values,
// annotations, comprehensions, and the file's own functions and classes that such code reaches,
// read under the same rule) is only what the pre-scan reads exactly:
//   - imports, `def`/`async def`/`class`, and assignments to names that are not tests (a test name
//     may only be bound to a literal, which is never collected);
//   - tests defined directly in the module or in a `Test*` class without bases or keywords, whose
//     decorators are vornale marks and parametrize; fixture decorators on other functions;
//   - control flow (`if`, `for`, `while`, `try`, `with`) around such statements;
//   - calls into the builtins, the file's own functions and the part of the standard library
//     listed as harmless (prescan_static_names): no frame, namespace or code execution (`globals`,
//     `setattr`, `exec` are not), no attribute read or module imported by a name it is handed
//     (`operator.attrgetter`, `pydoc.locate`, `logging.config` are not), no dunder attribute beyond
//     the few everyday code reads, no metaclass, no `__set_name__` or `__init_subclass__`;
//   - imports of modules that are what they seem: a project file named like a standard-library
//     module, or a module of the test tree that is not static itself, is not static either (read
//     across files by `settle_imports`, prescan_imports).
// Values of the project or a third-party package may be read as data at module level; calling
// one, handing one to a call or entering one as a context manager is not static, nor is any use of
// them in the file's functions that import-time code calls, nor passing `__name__` to a call
// (`logging.getLogger(__name__)` aside). A mark applied by a call, or a mark namespace bound to
// anything but vornale, is not static either. Any other file is imported, and selection happens
// after its import.
//
struct StaticReading {
    // The first reason the file is not static, for the debug log; none for a static file.
    std::optional<std::string_view> reason;
    // For a static file, what its import-time code imports, each once: "LEVEL:dotted" (the number
    // of leading dots, then the module), and for `from m import name` also "LEVEL:m.name".
    std::vector<std::string> imports;
};

StaticReading read_static(syntax::Body statements, std::string_view source);

std::optional<std::string_view> not_static_reason(syntax::Body statements, std::string_view source);

}  // namespace vornale::discovery
