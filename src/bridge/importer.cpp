/*
 * Calls the Python importer and turns its answers into the core's own types. A collection runs in
 * three steps: call the Python function, check the shape of the answer, convert it element by
 * element; the first bad element ends the whole read with nothing kept. While collecting, an
 * exception raised by the called function is sorted by classify_collect_exception, and a malformed
 * answer goes to py_collect_err instead. The two register functions pass a fixture home to the
 * registry found on the session. The code works on live Python objects, so callers must hold the
 * interpreter's lock; holds_modules alone tests for it.
 */
#include "bridge/importer.hpp"

#include <Python.h>

#include <array>
#include <string_view>

#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale::bridge {

namespace {

// Names the record in conversion errors, for rows as well as records, so both forms report a bad
// field in the same terms.
constexpr const char* kRecord = "CollectedItem";
// A collected item's fields, in the order of a row (`importer.collect_module_rows`).
enum Field : std::size_t { FnName, Lineno, Markers, ParamId, ParamValues, IsAsync, FixtureDeps, FixrefDeps, Arranged, kFields };
// Indexed by Field, whose values are also the positions in a row: Markers is 2, so it stands for
// the attribute "markers" and for element 2 of the tuple. A change of order must be made in the
// enum, in this array and in the Python code that builds the rows. A name left out here would
// still compile and leave a null pointer at the end.
constexpr std::array<const char*, kFields> kFieldNames{"fn_name",  "lineno",       "markers",     "param_id", "param_values",
                                                       "is_async", "fixture_deps", "fixref_deps", "arranged"};
constexpr std::string_view kCollectionErrorPrefix = "CollectionError: ";
constexpr std::string_view kImportErrorPrefix = "ImportError: ";

// A class is stored by its `__name__` and anything else must convert to text, so the class Db
// gives {Type, "Db"} and the string "db" gives {Name, "db"}. The kind keeps the two apart when the
// texts are equal.
py::Result<ArrangedEntry> arranged_entry(PyObject* obj) {
    if (PyType_Check(obj)) {
        auto name = py::getattr(obj, "__name__");
        if (!name) return pass_error(name);
        auto text = py::values::text(name->get());
        if (!text) return pass_error(text);
        return ArrangedEntry{ArrangedEntry::Kind::Type, std::move(*text)};
    }
    auto text = py::values::text(obj);
    if (!text) return pass_error(text);
    return ArrangedEntry{ArrangedEntry::Kind::Name, std::move(*text)};
}

py::Result<std::vector<ArrangedEntry>> arranged_list(PyObject* obj) { return py::values::list(obj, arranged_entry); }

py::Result<std::optional<std::string>> optional_text(PyObject* obj) { return py::values::optional(obj, py::values::text); }


py::Result<py::Ref> importer_function(const char* name) {
    auto module = py::import("vornale._bridge.importer");
    if (!module) return module;
    return py::getattr(module->get(), name);
}

// The dict takes its own reference to the value, so the caller still owns the one it passed in. A
// failed insert leaves a Python exception pending, which is fetched here and returned.
py::Result<void> set_kw(PyObject* dict, const char* key, PyObject* value) {
    if (PyDict_SetItemString(dict, key, value) < 0) return std::unexpected(py::Error::fetch());
    return {};
}

}  // namespace

py::Result<TestItem> read_collected_item(PyObject* obj, const std::string& path) {
    // A row is read by position, a record by attribute name.
    const bool row = PyTuple_CheckExact(obj);
    // The size is checked before any element is read, because PyTuple_GET_ITEM does no bounds
    // check. PyTuple_CheckExact leaves tuple subclasses out, so a named tuple is read by attribute
    // name and skips this check.
    if (row && PyTuple_GET_SIZE(obj) != kFields) {
        PyErr_Format(PyExc_TypeError, "a collected item's row has %zd fields, not %zu", PyTuple_GET_SIZE(obj),
                     static_cast<std::size_t>(kFields));
        return std::unexpected(py::Error::fetch());
    }
    // Reads one field in either form and returns whatever Result type the converter has. A row's
    // converter knows nothing of field names, so its error is wrapped here with the record and
    // field name.
    auto field = [&](Field at, auto&& conv) -> decltype(conv(obj)) {
        if (!row) return py::values::field(obj, kRecord, kFieldNames[at], conv);
        auto converted = conv(PyTuple_GET_ITEM(obj, at));
        if (!converted) return std::unexpected(py::values::field_error(kRecord, kFieldNames[at], std::move(converted.error())));
        return converted;
    };
    // The fields are converted one after another and each is checked at once, so the error
    // returned is that of the first bad field in row order. No TestItem exists until the nine
    // conversions have succeeded.
    auto fn_name = field(FnName, py::values::text);
    if (!fn_name) return pass_error(fn_name);
    auto lineno = field(Lineno, py::values::u64);
    if (!lineno) return pass_error(lineno);
    auto markers = field(Markers, py::values::text_list);
    if (!markers) return pass_error(markers);
    auto param_id = field(ParamId, optional_text);
    if (!param_id) return pass_error(param_id);
    auto param_values = field(ParamValues, py::values::text_pairs);
    if (!param_values) return pass_error(param_values);
    auto is_async = field(IsAsync, py::values::boolean);
    if (!is_async) return pass_error(is_async);
    auto fixture_deps = field(FixtureDeps, py::values::text_pairs);
    if (!fixture_deps) return pass_error(fixture_deps);
    auto fixref_deps = field(FixrefDeps, py::values::text_pairs);
    if (!fixref_deps) return pass_error(fixref_deps);
    auto arranged = field(Arranged, arranged_list);
    if (!arranged) return pass_error(arranged);

    TestItem item;
    // The node id must be made first: it reads fn_name and param_id, which are moved from further
    // down. A missing param_id is passed as nullopt, which keeps it distinct from an empty one.
    item.node_id = NodeId::make(path, *fn_name,
                                *param_id ? std::optional<std::string_view>(**param_id) : std::nullopt);
    item.fn_name = SharedStr(std::move(*fn_name));
    item.lineno = *lineno;
    item.markers = MarkerSet::from(*markers);
    item.param_id = std::move(*param_id);
    for (auto& [name, value] : *param_values) item.param_values.push_back({std::move(name), std::move(value)});
    item.is_async = *is_async;
    item.fixture_deps = std::move(*fixture_deps);
    item.fixref_deps = std::move(*fixref_deps);
    item.arranged = std::move(*arranged);
    return item;
}

CollectError classify_collect_exception(const py::Error& error, const std::string& path) {
    std::string text = py::values::display_text(error);
    // The match is on the name of the exception's own type, so no Python class has to be imported
    // for it. A subclass of CollectionError with another name falls through to the per-file error.
    if (py::values::attr_text(reinterpret_cast<PyObject*>(Py_TYPE(error.exception.get())), "__name__") == "CollectionError") {
        std::string_view rest = text;
        // The prefix is cut so that the type name does not appear twice: "CollectionError: bad
        // marker" becomes "collection error: bad marker". Text without the prefix is kept whole.
        if (rest.starts_with(kCollectionErrorPrefix)) rest.remove_prefix(kCollectionErrorPrefix.size());
        return CollectError::message("collection error: " + std::string(rest));
    }
    // Just the plain ImportError prefix is dropped. "ImportError: cannot import name 'x'" loses
    // it, while "ModuleNotFoundError: No module named 'x'" starts differently and keeps its type
    // name.
    if (std::string_view(text).starts_with(kImportErrorPrefix)) text.erase(0, kImportErrorPrefix.size());
    return CollectError::file(path, std::move(text));
}

std::expected<ModuleCollection, CollectError> collect_module_with_session_obj(const std::string& path,
                                                                              PyObject* session,
                                                                              bool collect_violations) {
    // A failure to load the importer itself is not put through classify_collect_exception, which
    // would report it as an error in the test file at `path`.
    auto module = py::import("vornale._bridge.importer");
    if (!module) return std::unexpected(py::values::py_collect_err(module.error()));
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (!kwargs) return std::unexpected(py::values::py_collect_err_fetch());
    if (auto ok = set_kw(kwargs.get(), "collect_violations", collect_violations ? Py_True : Py_False); !ok)
        return std::unexpected(py::values::py_collect_err(ok.error()));
    auto collect = py::getattr(module->get(), "collect_module_rows");
    if (!collect) return std::unexpected(classify_collect_exception(collect.error(), path));
    py::Ref path_str = py::str(path);
    PyObject* args[] = {path_str.get(), session};
    // The test module's own code runs inside this call, so an exception here may be anything that
    // code raises.
    auto answer = py::call(collect->get(), args, kwargs.get());
    if (!answer) return std::unexpected(classify_collect_exception(answer.error(), path));

    // The answer must be a pair, the items first and the violations second. From here on errors
    // concern the shape of the answer, not the module, and go to py_collect_err.
    auto parts = py::values::tuple_items(answer->get(), 2);
    if (!parts) return std::unexpected(py::values::py_collect_err(parts.error()));
    auto raw_items = py::values::sequence((*parts)[0]);
    if (!raw_items) return std::unexpected(py::values::py_collect_err(raw_items.error()));
    ModuleCollection out;
    out.items.reserve(raw_items->size());
    for (const auto& raw : *raw_items) {
        // One unreadable item fails the module: the items already in `out` are discarded with it,
        // so a caller does not get a partial list.
        auto item = read_collected_item(raw.get(), path);
        if (!item) return std::unexpected(py::values::py_collect_err(item.error()));
        out.items.push_back(std::move(*item));
    }
    auto violations = py::values::violations((*parts)[1]);
    if (!violations) return std::unexpected(py::values::py_collect_err(violations.error()));
    out.violations = std::move(*violations);
    return out;
}

// False is returned only when a name is known to be absent; whatever cannot be determined counts
// as held. An empty list therefore gives true.
bool holds_modules(const std::vector<std::string>& modules) {
    if (!py::lock_held()) return true;
    PyObject* loaded = PyImport_GetModuleDict();  // borrowed
    for (const std::string& name : modules) {
        PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
        // A name that cannot be made into a Python string, such as one that is not valid UTF-8,
        // ends the check with true. The error is cleared so that it does not surface in a later,
        // unrelated Python call.
        if (key == nullptr) {
            PyErr_Clear();
            return true;
        }
        // The result is 1 for present, 0 for absent and -1 for a failed lookup. On -1 the error is
        // cleared and the loop goes on, so a later absent name can still give false.
        const int found = PyDict_Contains(loaded, key);
        Py_DECREF(key);
        if (found < 0) PyErr_Clear();
        if (found == 0) return false;
    }
    return true;
}

std::expected<std::vector<std::pair<std::string, std::uint64_t>>, CollectError> collect_doctests(const std::string& path) {
    auto module = py::import("vornale._bridge._doctest");
    if (!module) return std::unexpected(py::values::py_collect_err(module.error()));
    auto collect = py::getattr(module->get(), "collect");
    if (!collect) return std::unexpected(py::values::py_collect_err(collect.error()));
    py::Ref path_str = py::str(path);
    PyObject* args[] = {path_str.get()};
    auto answer = py::call(collect->get(), args, nullptr);
    // Finding doctests imports the module, so a failure of this call is sorted as in
    // collect_module_with_session_obj. Errors before and after it go to py_collect_err.
    if (!answer) return std::unexpected(classify_collect_exception(answer.error(), path));
    // Each entry must be a pair of text and an unsigned number; a single bad entry fails the whole
    // list.
    auto found = py::values::list(answer->get(), [](PyObject* entry) -> py::Result<std::pair<std::string, std::uint64_t>> {
        auto parts = py::values::tuple_items(entry, 2);
        if (!parts) return pass_error(parts);
        auto name = py::values::text((*parts)[0]);
        if (!name) return pass_error(name);
        auto line = py::values::u64((*parts)[1]);
        if (!line) return pass_error(line);
        return std::pair{std::move(*name), *line};
    });
    if (!found) return std::unexpected(py::values::py_collect_err(found.error()));
    return std::move(*found);
}

namespace {

// A fixture home that raised `CollectionError` (one written with pytest's API, say) is reported as a
// test module's would be; any other error as before.
CollectError home_error(const py::Error& error, const std::string& home_path) {
    // The name is tested here before handing over, because classify_collect_exception would turn
    // any other exception into a per-file error for the home.
    if (py::values::attr_text(reinterpret_cast<PyObject*>(Py_TYPE(error.exception.get())), "__name__") ==
        "CollectionError")
        return classify_collect_exception(error, home_path);
    return py::values::py_collect_err(error);
}

}  // namespace

std::expected<void, CollectError> register_fixture_module_for_path(PyObject* session, const std::string& home_path,
                                                                   const std::string& anchor_dir) {
    auto registry = py::getattr(session, "registry");
    if (!registry) return std::unexpected(py::values::py_collect_err(registry.error()));
    auto fn = importer_function("register_module_source_fixtures_for_module");
    if (!fn) return std::unexpected(py::values::py_collect_err(fn.error()));
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (!kwargs) return std::unexpected(py::values::py_collect_err_fetch());
    py::Ref home = py::str(home_path);
    py::Ref anchor = py::str(anchor_dir);
    // The first pair spells out its type and the braces after it take theirs from it. The dict
    // holds references of its own, and the locals keep the objects alive while it is filled.
    for (auto [key, value] : {std::pair<const char*, PyObject*>{"registry", registry->get()},
                              {"fixture_module_path", home.get()},
                              {"anchor_package_path", anchor.get()}})
        if (auto ok = set_kw(kwargs.get(), key, value); !ok) return std::unexpected(py::values::py_collect_err(ok.error()));
    // Everything goes by keyword, so the keys above must match the Python function's parameter
    // names exactly. The return value is dropped; success is the absence of an exception.
    auto answer = py::call(fn->get(), {}, kwargs.get());
    if (!answer) return std::unexpected(home_error(answer.error(), home_path));
    return {};
}

// Works like register_fixture_module_for_path, with the plugin's module, its namespace and the
// autouse names added. An exception from the call goes straight to py_collect_err here, with no
// special case for CollectionError.
std::expected<void, CollectError> register_plugin_fixture_module(PyObject* session, const std::string& home_path,
                                                                 const std::string& plugin_module,
                                                                 const std::string& ns,
                                                                 const std::vector<std::string>& autouse) {
    auto registry = py::getattr(session, "registry");
    if (!registry) return std::unexpected(py::values::py_collect_err(registry.error()));
    auto fn = importer_function("register_plugin_source_fixtures_for_module");
    if (!fn) return std::unexpected(py::values::py_collect_err(fn.error()));
    py::Ref kwargs = py::Ref::steal(PyDict_New());
    if (!kwargs) return std::unexpected(py::values::py_collect_err_fetch());
    py::Ref home = py::str(home_path);
    py::Ref plugin = py::str(plugin_module);
    py::Ref ns_str = py::str(ns);
    auto names = py::list_of_str(autouse);
    if (!names) return std::unexpected(py::values::py_collect_err(names.error()));
    for (auto [key, value] : {std::pair<const char*, PyObject*>{"registry", registry->get()},
                              {"fixture_module_path", home.get()},
                              {"plugin_module", plugin.get()},
                              {"namespace", ns_str.get()},
                              {"autouse_names", names->get()}})
        if (auto ok = set_kw(kwargs.get(), key, value); !ok) return std::unexpected(py::values::py_collect_err(ok.error()));
    auto answer = py::call(fn->get(), {}, kwargs.get());
    if (!answer) return std::unexpected(py::values::py_collect_err(answer.error()));
    return {};
}

}  // namespace vornale::bridge
