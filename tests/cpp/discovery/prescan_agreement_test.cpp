// The static pre-scan and the Python importer must agree on what a test module holds: the same tests
// (function and Class::method names), lines, async flags, marks (module marks included), parametrize
// argument names and fixture parameters. Both run here over one sample project.
#include <Python.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/py/py.hpp"
#include "discovery/prescan.hpp"
#include "discovery/stdlib_names.hpp"

using namespace vornale;
namespace fs = std::filesystem;

namespace {

// An empty list gives an empty field, so each row keeps its six fields.
std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ",";
        out += p;
    }
    return out;
}

std::vector<std::string> static_view(const fs::path& file) {
    auto result = discovery::prescan_with_ast(file, false);
    auto* tests = std::get_if<discovery::prescan_result::Tests>(&result);
    EXPECT_NE(tests, nullptr) << file;
    if (!tests) return {};
    std::vector<std::string> rows;
    for (const auto& item : tests->items) {
        std::vector<std::string> marks;
        // The test's own marks come first and repeats are dropped: db, slow on the test and slow,
        // unit on the module give "db,slow,unit". Order counts, as rows are compared as text.
        auto add = [&](const std::string& name) {
            if (std::find(marks.begin(), marks.end(), name) == marks.end()) marks.push_back(name);
        };
        for (const auto& m : item.markers) add(m.name);
        for (const auto& m : tests->module_marks) add(m);
        std::string name = item.class_name ? *item.class_name + "::" + item.name : item.name;
        rows.push_back(name + "|" + std::to_string(item.line) + "|" + (item.is_async ? "async" : "sync") + "|" +
                       join(marks) + "|" + join(item.parametrize_names) + "|" + join(item.fixture_params));
    }
    return rows;
}

// The importer really loads the module here. Items that share a function name, as parametrized
// cases do, are reduced to the first, because the static side has one row for each function.
// Fixture parameters come from resolving that first item.
constexpr const char* kCollect = R"(
from vornale._bridge import conftest_loader, importer
session, _, _ = conftest_loader.create_session([root + "/conftest.py"], rootdir=root)
def python_view(path):
    items, _ = importer.collect_module(path, session, collect_violations=False)
    rows, seen = [], set()
    for item in items:
        if item.fn_name in seen:
            continue
        seen.add(item.fn_name)
        target = importer.resolve_test(session, path, item.fn_name, item.param_id)
        rows.append("|".join([item.fn_name, str(item.lineno), "async" if item.is_async else "sync",
                              ",".join(item.markers), ",".join(n for n, _ in item.param_values),
                              ",".join(r.param for r in target.requests)]))
    return rows
)";

std::vector<std::string> python_view(PyObject* globals, const fs::path& file) {
    py::Ref fn = py::Ref::borrow(PyDict_GetItemString(globals, "python_view"));
    py::Ref arg = py::Ref::steal(PyUnicode_FromString(file.c_str()));
    py::Ref rows = py::Ref::steal(PyObject_CallOneArg(fn.get(), arg.get()));
    // Printing the error also clears it, so the next file can still be collected.
    if (!rows) {
        PyErr_Print();
        ADD_FAILURE() << "python collection failed for " << file;
        return {};
    }
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < PyList_Size(rows.get()); ++i) out.push_back(PyUnicode_AsUTF8(PyList_GetItem(rows.get(), i)));
    return out;
}

}  // namespace

TEST(PrescanAgreement, PythonCollectsWhatThePrescanSees) {
    discovery::init_stdlib_names();
    // Both sides get the same absolute path with symbolic links resolved. A missing folder throws
    // here.
    fs::path root = fs::canonical(fs::path(VORNALE_TEST_DATA) / "agreement");
    py::Ref globals = py::Ref::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    py::Ref root_text = py::Ref::steal(PyUnicode_FromString(root.c_str()));
    // The script reads root while it runs, so it has to be set first.
    PyDict_SetItemString(globals.get(), "root", root_text.get());
    // One dictionary serves as globals and locals, so that the names the script defines, such as
    // session and importer, are visible inside python_view when it is called later.
    PyObject* done = PyRun_String(kCollect, Py_file_input, globals.get(), globals.get());
    if (!done) PyErr_Print();
    ASSERT_NE(done, nullptr);
    Py_DECREF(done);
    std::size_t compared = 0;
    for (const char* relative : {"tests/test_marks.py", "tests/sub/test_more.py"}) {
        fs::path file = root / relative;
        auto expected = static_view(file);
        EXPECT_EQ(python_view(globals.get(), file), expected) << relative;
        compared += expected.size();
    }
    // Two empty views would compare equal; the exact total shows that tests were really found.
    EXPECT_EQ(compared, 9u);
    // Drops the sample project's modules so that later tests in this process do not get them from
    // sys.modules. The names are gathered into a list first because deleting while iterating over
    // the dictionary would raise, and modules whose __file__ is absent or None are passed over.
    PyRun_SimpleString(
        "import sys\n"
        "for name in [n for n, m in sys.modules.items() if '/agreement/' in (getattr(m, '__file__', '') or '')]:\n"
        "    del sys.modules[name]\n");
}
