// Importing a test module through the Python-side importer, and registering fixture homes with
// the Python fixture registry.
#pragma once

#include <expected>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/py/error.hpp"
#include "core/py/ref.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "core/types/violation.hpp"

namespace vornale::bridge {

struct ModuleCollection {
    std::vector<TestItem> items;
    std::vector<RawViolation> violations;
};

// `importer.collect_module_rows(path, session, collect_violations=...)`. Exceptions from the import are
// classified: a type named CollectionError gives the plain "collection error: {}", anything else
// the per-file error for `path`.
std::expected<ModuleCollection, CollectError> collect_module_with_session_obj(const std::string& path,
                                                                              PyObject* session,
                                                                              bool collect_violations);

std::expected<void, CollectError> register_fixture_module_for_path(PyObject* session, const std::string& home_path,
                                                                   const std::string& anchor_dir);
std::expected<void, CollectError> register_plugin_fixture_module(PyObject* session, const std::string& home_path,
                                                                 const std::string& plugin_module,
                                                                 const std::string& ns,
                                                                 const std::vector<std::string>& autouse);

// A module's doctests as `doctest.DocTestFinder` finds them once the module is imported:
// `_doctest.collect(path)`, (name, 1-based line) each. An import failure or a malformed example is
// the per-file error for `path`.
std::expected<std::vector<std::pair<std::string, std::uint64_t>>, CollectError> collect_doctests(const std::string& path);

// Whether this process has every one of `modules` in `sys.modules` (imported, or being imported).
// True without the interpreter's lock held: nothing can be told then.
bool holds_modules(const std::vector<std::string>& modules);

// One collected item read from a Python object, for the module at `path`: a record with the fields as
// attributes (`importer.CollectedItem`), or a row, the tuple of the same fields in that order.
py::Result<TestItem> read_collected_item(PyObject* obj, const std::string& path);
// The CollectError an exception raised by `collect_module` becomes.
CollectError classify_collect_exception(const py::Error& error, const std::string& path);

}  // namespace vornale::bridge
