/*
 * Calls helper modules of the Python side and turns what they return into C++ values. Most calls
 * import the query bridge, pass it the session or one of its registries, and hand the resulting
 * list of dicts to `records`, which converts it through `record`. Two private helpers hold the
 * shared steps: one for calls on a session attribute, one for calls on a list of test files. Each
 * step returns early with the Python error it met. `session_reads` wraps four of these calls in
 * closures over the borrowed session and turns their errors into display text.
 */
#include "bridge/query_data.hpp"

#include <Python.h>

#include <type_traits>
#include <utility>

#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale::bridge::query_data {

namespace {

constexpr const char* kQueryBridge = "vornale._bridge.query_bridge";

// Builds the error value without raising it in the interpreter. For an int where a dict was
// wanted, the text reads "expected dict, got int".
py::Error type_error(PyObject* obj, const char* expected) {
    return py::Error::type_error(std::string("expected ") + expected + ", got " + Py_TYPE(obj)->tp_name);
}

// The first key or value that is not text fails the whole record, so no partly filled record gets
// out. An empty dict gives an empty record.
py::Result<Record> record(PyObject* obj) {
    if (!PyDict_Check(obj)) return std::unexpected(type_error(obj, "dict"));
    Record out;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // `PyDict_Next` lends `key` and `value` without a new reference, which is why neither is
    // wrapped in a `Ref`. The dict must not be changed while this loop walks it.
    while (PyDict_Next(obj, &pos, &key, &value)) {
        auto k = py::values::text(key);
        if (!k) return pass_error(k);
        auto v = py::values::text(value);
        if (!v) return pass_error(v);
        out.set(std::move(*k), std::move(*v));
    }
    return out;
}

// Calls `function` of the query bridge with the session attribute `attribute` as its only argument.
py::Result<std::vector<Record>> call_with_attribute(PyObject* session, const char* attribute, const char* function) {
    auto module = py::import(kQueryBridge);
    if (!module) return pass_error(module);
    auto registry = py::getattr(session, attribute);
    if (!registry) return pass_error(registry);
    auto fn = py::getattr(module->get(), function);
    if (!fn) return pass_error(fn);
    // The array only borrows the pointer; `registry` keeps the object alive until the call is
    // over.
    PyObject* args[] = {registry->get()};
    auto result = py::call(fn->get(), args);
    if (!result) return pass_error(result);
    return records(result->get());
}

// Calls `function` of the query bridge with the test files (a list of str) and the session.
py::Result<py::Ref> call_with_paths(const char* function, const std::vector<std::string>& test_files,
                                    PyObject* session) {
    auto module = py::import(kQueryBridge);
    if (!module) return pass_error(module);
    auto fn = py::getattr(module->get(), function);
    if (!fn) return pass_error(fn);
    auto paths = py::list_of_str(test_files);
    if (!paths) return pass_error(paths);
    PyObject* args[] = {paths->get(), session};
    // The raw answer is returned because callers differ: two convert it to records, while
    // `register_test_modules` only looks at success.
    return py::call(fn->get(), args);
}

}  // namespace

// Declared in the header, so the helpers above can call it before this definition. `record` serves
// as the converter for the elements of the list.
py::Result<std::vector<Record>> records(PyObject* obj) { return py::values::list(obj, record); }

py::Result<std::vector<Record>> fixture_entries(PyObject* session) {
    return call_with_attribute(session, "_registry", "fixture_entries");
}

py::Result<std::vector<Record>> plugin_entries(PyObject* session) {
    return call_with_attribute(session, "_plugin_registry", "plugin_entries");
}

// The Python function takes the paths first and the session second, the reverse of the order here.
py::Result<std::vector<Record>> test_fixture_deps(PyObject* session, const std::vector<std::string>& test_files) {
    auto result = call_with_paths("test_fixture_deps", test_files, session);
    if (!result) return pass_error(result);
    return records(result->get());
}

py::Result<std::vector<Record>> test_fixture_links(PyObject* session, const std::vector<std::string>& test_files) {
    auto result = call_with_paths("test_fixture_links", test_files, session);
    if (!result) return pass_error(result);
    return records(result->get());
}

// Passes the session itself and no paths, so neither shared helper fits and the steps are written
// out.
py::Result<std::vector<Record>> load_errors(PyObject* session) {
    auto module = py::import(kQueryBridge);
    if (!module) return pass_error(module);
    auto fn = py::getattr(module->get(), "load_errors");
    if (!fn) return pass_error(fn);
    PyObject* args[] = {session};
    auto result = py::call(fn->get(), args);
    if (!result) return pass_error(result);
    return records(result->get());
}

// Uses the same loader as `FixtureSession::create`, but always asks to keep going and reads only
// the first of the three answer items. The caller owns the returned reference and must release it.
py::Result<PyObject*> create_lenient_session(const std::vector<std::string>& conftest_paths, const std::string& rootdir) {
    auto module = py::import("vornale._bridge.conftest_loader");
    if (!module) return pass_error(module);
    auto paths = py::list_of_str(conftest_paths);
    if (!paths) return pass_error(paths);
    auto kwargs = py::check(PyDict_New());
    if (!kwargs) return pass_error(kwargs);
    // The temporary values live until the end of the whole condition, and the dict takes its own
    // references. If the first insert fails, `||` skips the second, so `fetch` picks up the error
    // of the insert that failed.
    if (PyDict_SetItemString(kwargs->get(), "rootdir", py::str(rootdir).get()) < 0 ||
        PyDict_SetItemString(kwargs->get(), "keep_going", py::boolean(true).get()) < 0)
        return std::unexpected(py::Error::fetch());
    auto fn = py::getattr(module->get(), "create_session");
    if (!fn) return pass_error(fn);
    PyObject* args[] = {paths->get()};
    auto answer = py::call(fn->get(), args, kwargs->get());
    if (!answer) return pass_error(answer);
    auto parts = py::values::tuple_items(answer->get(), 3);
    if (!parts) return pass_error(parts);
    // The item belongs to the answer tuple, which is released on return. Without this extra
    // reference the caller could be left with a dead session.
    Py_INCREF((*parts)[0]);
    return (*parts)[0];
}

py::Result<void> register_test_modules(PyObject* session, const std::vector<std::string>& test_files) {
    auto result = call_with_paths("register_test_modules", test_files, session);
    if (!result) return pass_error(result);
    return {};
}

py::Result<std::string> tree_fixtures(PyObject* session, std::uint32_t verbosity, const std::optional<std::string>& pattern,
                                      bool color) {
    auto module = py::import("vornale._bridge.fixture_lister");
    if (!module) return pass_error(module);
    auto registry = py::getattr(session, "_registry");
    if (!registry) return pass_error(registry);
    auto kwargs = py::check(PyDict_New());
    if (!kwargs) return pass_error(kwargs);
    // A missing pattern is passed as None, so the keyword is present in every call. An empty
    // pattern is still a pattern and goes over as an empty str.
    py::Ref pattern_value = pattern ? py::str(*pattern) : py::none();
    if (PyDict_SetItemString(kwargs->get(), "verbosity", py::integer(verbosity).get()) < 0 ||
        PyDict_SetItemString(kwargs->get(), "pattern", pattern_value.get()) < 0 ||
        PyDict_SetItemString(kwargs->get(), "use_color", py::boolean(color).get()) < 0)
        return std::unexpected(py::Error::fetch());
    auto fn = py::getattr(module->get(), "tree_fixtures_from_registry");
    if (!fn) return pass_error(fn);
    PyObject* args[] = {registry->get()};
    auto result = py::call(fn->get(), args, kwargs->get());
    if (!result) return pass_error(result);
    return py::values::text(result->get());
}

namespace {

// The Python error of a failed answer as its display text, the value of a good one as it is.
template <class T>
query::SessionReads::Answer<T> answered(py::Result<T> result) {
    if (!result) return std::unexpected(py::values::display_text(result.error()));
    // A `Result<void>` holds no value to move out, so `register_test_modules` needs this branch
    // for the template to compile.
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*result);
}

}  // namespace

// The closures copy the bare pointer and add no reference. Nothing is asked of Python here: each
// call happens, and can fail, when its closure is invoked.
query::SessionReads session_reads(PyObject* session) {
    query::SessionReads reads;
    reads.test_fixture_deps = [session](const query::SessionReads::Files& files) {
        return answered(test_fixture_deps(session, files));
    };
    reads.register_test_modules = [session](const query::SessionReads::Files& files) {
        return answered(register_test_modules(session, files));
    };
    reads.fixture_entries = [session] { return answered(fixture_entries(session)); };
    reads.plugin_entries = [session] { return answered(plugin_entries(session)); };
    return reads;
}

}  // namespace vornale::bridge::query_data
