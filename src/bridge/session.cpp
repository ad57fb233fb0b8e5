/*
 * Forwards calls to the Python fixture session held by the handle and converts the answers to C++
 * types. `FixtureSession::create` makes the session; the other methods look up a method or
 * attribute on it, on its registry or in a bridge module, and need the interpreter lock while they
 * do. Failures take one of three ways out: lifecycle calls return the Python error, collection
 * calls turn it into a `CollectError`, and the name, anchor and key queries swallow it and answer
 * empty. The methods are const because the handle stays the same, although the Python object
 * behind it may change.
 */
#include "bridge/session.hpp"

#include <Python.h>

#include "bridge/importer.hpp"
#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale::bridge {

namespace {

// Lets callers write arguments as a braced list. The pointers are borrowed, so whatever owns them
// must stay alive until the call returns, which is why callers keep each str in a local `Ref`.
py::Result<py::Ref> call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {}) {
    return py::call_method(obj, name, std::span<PyObject* const>(args.begin(), args.size()));
}

// Keeps the error and drops the returned object, for methods called only for their effect.
py::Result<void> discard(py::Result<py::Ref> answer) {
    if (!answer) return pass_error(answer);
    return {};
}

// A null session, a failed call and an answer that is not a list of text all give the same empty
// list, so callers cannot tell a failure from having no names.
std::vector<std::string> names_or_empty(PyObject* session, const char* method) {
    if (!session) return {};
    auto answer = call_method(session, method);
    if (!answer) return {};
    auto names = py::values::text_list(answer->get());
    if (!names) return {};
    return std::move(*names);
}

py::Result<Declaration> declaration(PyObject* obj) {
    auto items = py::values::tuple_items(obj, 3);
    if (!items) return pass_error(items);
    auto name = py::values::text((*items)[0]);
    if (!name) return pass_error(name);
    auto lifetime = py::values::text((*items)[1]);
    if (!lifetime) return pass_error(lifetime);
    auto line = py::values::u32((*items)[2]);
    if (!line) return pass_error(line);
    return Declaration{std::move(*name), std::move(*lifetime), *line};
}

}  // namespace

py::Result<SessionStart> FixtureSession::create(const std::vector<std::string>& conftest_paths,
                                                const std::string& rootdir, bool keep_going) {
    auto module = py::import("vornale._bridge.conftest_loader");
    if (!module) return pass_error(module);
    auto paths = py::list_of_str(conftest_paths);
    if (!paths) return pass_error(paths);
    // `steal` takes over the new reference that `PyDict_New` returns, so the dict is released on
    // every early return below.
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (!kwargs) return std::unexpected(py::Error::fetch());
    py::Ref root = py::str(rootdir);
    if (PyDict_SetItemString(kwargs.get(), "rootdir", root.get()) < 0) return std::unexpected(py::Error::fetch());
    // The keyword is added only on request; otherwise the Python function runs with its own
    // default. The dict takes its own reference to `Py_True`.
    if (keep_going && PyDict_SetItemString(kwargs.get(), "keep_going", Py_True) < 0)
        return std::unexpected(py::Error::fetch());
    auto create = py::getattr(module->get(), "create_session");
    if (!create) return pass_error(create);
    PyObject* args[] = {paths->get()};
    auto answer = py::call(create->get(), args, kwargs.get());
    if (!answer) return pass_error(answer);
    auto parts = py::values::tuple_items(answer->get(), 3);
    if (!parts) return pass_error(parts);
    // The violations are converted before the handle is made, so an unreadable list fails the
    // whole start and no session is handed out. The third item is not read.
    auto violations = py::values::violations((*parts)[1]);
    if (!violations) return pass_error(violations);
    // The session item is owned by the answer tuple, hence `borrow` and not `steal`: the tuple
    // still gives up its own reference when it is released on return.
    return SessionStart{FixtureSession(py::Ref::borrow((*parts)[0])), std::move(*violations)};
}

py::Result<void> FixtureSession::import_module(const std::string& module_path) const {
    py::Ref arg = py::str(module_path);
    return discard(call_method(get(), "import_module", {arg.get()}));
}

py::Result<void> FixtureSession::end_module(const std::string& module_path) const {
    py::Ref arg = py::str(module_path);
    return discard(call_method(get(), "end_module", {arg.get()}));
}

py::Result<void> FixtureSession::end_package(const std::string& package_dir) const {
    py::Ref arg = py::str(package_dir);
    return discard(call_method(get(), "end_package", {arg.get()}));
}

py::Result<void> FixtureSession::end_task() const { return discard(call_method(get(), "end_task")); }

py::Result<void> FixtureSession::end_process() const { return discard(call_method(get(), "end_process")); }

std::vector<std::string> FixtureSession::shared_fixture_names() const {
    return names_or_empty(get(), "shared_fixture_names");
}

// Each element goes through `text_list`, giving a list of lists. One group that cannot be read
// empties the whole answer, so a caller gets all the groups or none.
std::vector<std::vector<std::string>> FixtureSession::shared_fixture_groups() const {
    if (!get()) return {};
    auto answer = call_method(get(), "shared_fixture_groups");
    if (!answer) return {};
    auto groups = py::values::list(answer->get(), py::values::text_list);
    if (!groups) return {};
    return std::move(*groups);
}

std::vector<std::string> FixtureSession::process_lifetime_fixture_names() const {
    return names_or_empty(get(), "process_lifetime_fixture_names");
}

// Asks the registry, not the session. A missing registry, a failed call and a malformed
// declaration all come back as a `CollectError`, so an empty list here really means no
// declarations.
std::expected<std::vector<Declaration>, CollectError> FixtureSession::module_source_declarations(
    const std::string& path) const {
    auto registry = py::getattr(get(), "registry");
    if (!registry) return std::unexpected(py::values::py_collect_err(registry.error()));
    py::Ref arg = py::str(path);
    auto answer = call_method(registry->get(), "module_source_declarations", {arg.get()});
    if (!answer) return std::unexpected(py::values::py_collect_err(answer.error()));
    auto out = py::values::list(answer->get(), declaration);
    if (!out) return std::unexpected(py::values::py_collect_err(out.error()));
    return std::move(*out);
}

// Takes the same route through the registry as `module_source_declarations`, but drops the error:
// a caller learns only that there is no key.
std::optional<std::string> FixtureSession::fixture_key(const std::string& module_path) const {
    auto registry = py::getattr(get(), "registry");
    if (!registry) return std::nullopt;
    py::Ref arg = py::str(module_path);
    auto answer = call_method(registry->get(), "fixture_key", {arg.get()});
    if (!answer) return std::nullopt;
    auto text = py::values::text(answer->get());
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::expected<std::string, CollectError> FixtureSession::register_module_fixtures(
    const std::string& module_path) const {
    auto module = py::import("vornale._bridge.importer");
    if (!module) return std::unexpected(py::values::py_collect_err(module.error()));
    py::Ref arg = py::str(module_path);
    auto answer = call_method(module->get(), "register_module_fixtures", {arg.get(), get()});
    // Only an exception from this call is classified together with the module path, since it can
    // come from importing the test module. A failed import of the bridge itself, or an answer that
    // is not text, goes through the plain conversion.
    if (!answer) return std::unexpected(classify_collect_exception(answer.error(), module_path));
    auto text = py::values::text(answer->get());
    if (!text) return std::unexpected(py::values::py_collect_err(text.error()));
    return std::move(*text);
}

// The backend is resolved before the session is touched, so a name that cannot be resolved leaves
// `async_backend` as it was.
py::Result<void> FixtureSession::init_async_backend(const std::string& backend_name) const {
    auto module = py::import("vornale._bridge._async_backend");
    if (!module) return pass_error(module);
    auto registry = py::getattr(get(), "_plugin_registry");
    if (!registry) return pass_error(registry);
    py::Ref name = py::str(backend_name);
    auto backend = call_method(module->get(), "resolve_backend", {name.get(), registry->get()});
    if (!backend) return pass_error(backend);
    // Setting the attribute gives the session its own reference, so the backend outlives the local
    // `Ref` released on return.
    if (PyObject_SetAttrString(get(), "async_backend", backend->get()) < 0) return std::unexpected(py::Error::fetch());
    return {};
}

// Reports a failure to its caller, whereas `plugin_anchor_dirs`, which reads the directories back,
// gives an empty list on error.
std::expected<void, CollectError> FixtureSession::record_plugin_anchor(const std::string& dir) const {
    py::Ref arg = py::str(dir);
    auto answer = call_method(get(), "record_plugin_anchor", {arg.get()});
    if (!answer) return std::unexpected(py::values::py_collect_err(answer.error()));
    return {};
}

std::vector<std::string> FixtureSession::plugin_anchor_dirs() const {
    return names_or_empty(get(), "plugin_anchor_dirs");
}

}  // namespace vornale::bridge
