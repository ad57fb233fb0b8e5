// The Python-side data of the query command and the inspector: fixture and plugin records, the
// fixtures each test uses, and the fixture tree. Every call needs the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/py/error.hpp"
#include "query/resource.hpp"
#include "query/session_reads.hpp"

struct _object;
using PyObject = _object;

namespace vornale::bridge::query_data {

// One record: a dict of str to str, in the returned order. Fixture and plugin records are query
// entries as they are.
using Record = query::QueryEntry;

// query_bridge.fixture_entries(session._registry)
py::Result<std::vector<Record>> fixture_entries(PyObject* session);
// query_bridge.plugin_entries(session._plugin_registry)
py::Result<std::vector<Record>> plugin_entries(PyObject* session);
// query_bridge.test_fixture_deps([paths], session)
py::Result<std::vector<Record>> test_fixture_deps(PyObject* session, const std::vector<std::string>& test_files);
// query_bridge.test_fixture_links([paths], session): the fixtures each test uses, a record per run
// of tests of one file that use the same ones ({"source", "tests", "fixture_names"}): at 50,000
// tests one record per test cost more than the imports themselves.
py::Result<std::vector<Record>> test_fixture_links(PyObject* session, const std::vector<std::string>& test_files);
// query_bridge.load_errors(session): the files the session failed to import, each once, {"path",
// "error", "message"}: the error as "TypeName: text", and the collection error a run reports for it.
py::Result<std::vector<Record>> load_errors(PyObject* session);
// conftest_loader.create_session(paths, rootdir=, keep_going=True): a session whose failing conftest
// files are left out and noted; a new reference.
py::Result<PyObject*> create_lenient_session(const std::vector<std::string>& conftest_paths, const std::string& rootdir);
// query_bridge.register_test_modules([paths], session): the fixture homes and the test modules' own
// fixtures, so that fixture listings see every fixture a run sees.
py::Result<void> register_test_modules(PyObject* session, const std::vector<std::string>& test_files);
// fixture_lister.tree_fixtures_from_registry(session._registry, verbosity=, pattern=, use_color=)
py::Result<std::string> tree_fixtures(PyObject* session, std::uint32_t verbosity, const std::optional<std::string>& pattern,
                                      bool color);

// A sequence (not a str) of dicts whose keys and values are all str.
py::Result<std::vector<Record>> records(PyObject* obj);

// The query command's questions answered from `session` (borrowed: it must outlive the answers),
// a failure as the display text of its Python error.
query::SessionReads session_reads(PyObject* session);

}  // namespace vornale::bridge::query_data
