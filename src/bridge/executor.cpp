#include "bridge/executor.hpp"

#include <cmath>
#include <cstdint>
#include <variant>

#include "core/interrupt.hpp"
#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"
#include "protocol/convert.hpp"
#include "protocol/outcome_fields.hpp"

namespace vornale::bridge {

namespace {

py::Result<std::string> text_attr(PyObject* obj, const char* name) {
    auto v = py::getattr(obj, name);
    if (!v) return pass_error(v);
    return py::values::text(v->get());
}

py::Result<std::uint64_t> u64_attr(PyObject* obj, const char* name) {
    auto v = py::getattr(obj, name);
    if (!v) return pass_error(v);
    return py::values::u64(v->get());
}

py::Result<std::vector<Frame>> frames_attr(PyObject* obj) {
    auto v = py::getattr(obj, "frames");
    if (!v) return pass_error(v);
    auto seq = py::values::sequence(v->get());
    if (!seq) return pass_error(seq);
    std::vector<Frame> out;
    for (const auto& ref : *seq) {
        PyObject* f = ref.get();
        auto file = text_attr(f, "file");
        if (!file) return pass_error(file);
        auto lineno = u64_attr(f, "lineno");
        if (!lineno) return pass_error(lineno);
        auto name = text_attr(f, "name");
        if (!name) return pass_error(name);
        auto line = text_attr(f, "line");
        if (!line) return pass_error(line);
        auto locals = py::getattr(f, "locals");
        if (!locals) return pass_error(locals);
        auto vars = locals_from_python(locals->get());
        if (!vars) return pass_error(vars);
        out.push_back({std::move(*file), *lineno, std::move(*name), std::move(*line), std::move(*vars)});
    }
    return out;
}

#define TRY(var, expr)                                          \
    auto var = (expr);                                          \
    if (!var) return std::unexpected(std::move(var.error()))

}  // namespace

namespace {

// One reading per type of slot in the record, from the attribute of that name.
py::Result<void> read_attr(PyObject* result, const char* name, std::string& slot) {
    TRY(text, text_attr(result, name));
    slot = std::move(*text);
    return {};
}

py::Result<void> read_attr(PyObject* result, const char* name, std::optional<std::uint64_t>& slot) {
    TRY(number, u64_attr(result, name));
    slot = *number;
    return {};
}

py::Result<void> read_attr(PyObject* result, const char* name, bool& slot) {
    TRY(value, py::getattr(result, name));
    TRY(flag, py::values::boolean(value->get()));
    slot = *flag;
    return {};
}

py::Result<void> read_attr(PyObject* result, const char*, std::vector<Frame>& slot) {
    TRY(frames, frames_attr(result));
    slot = std::move(*frames);
    return {};
}

py::Result<void> read_attr(PyObject* result, const char* name, std::vector<FieldDiff>& slot) {
    TRY(value, py::getattr(result, name));
    TRY(diffs, field_diffs_from_python(value->get()));
    slot = std::move(*diffs);
    return {};
}

py::Result<void> read_attr(PyObject* result, const char* name, std::vector<std::uint64_t>& slot) {
    TRY(value, py::getattr(result, name));
    TRY(lines, py::values::list(value->get(), py::values::u64));
    slot = std::move(*lines);
    return {};
}

// The attributes the status's outcome carries, read into the record a result line is read into and
// converted the same way. A status of no known outcome is read as an error.
py::Result<TestOutcome> outcome_for(PyObject* result, const std::string& status) {
    protocol::WireResult record;
    record.outcome = protocol::outcome_named(status).value_or(protocol::WireOutcome::Error);
    for (const auto& field : protocol::kOutcomeFields) {
        if (!field.carried_by(record.outcome)) continue;
        // The names are literals of the table, each ending in a null byte.
        const char* name = field.name.data();
        auto read = std::visit([&](auto slot) { return read_attr(result, name, record.*slot); }, field.slot);
        if (!read) return pass_error(read);
    }
    return protocol::outcome_of(std::move(record));
}

// The numbers of a plain list of non-negative ints, or nothing when it holds anything else (another
// sequence type, a subclass of int, a negative or huge number): the general conversion then reads
// it, with its errors.
std::optional<std::vector<std::uint64_t>> plain_lines(PyObject* lines) {
    if (!PyList_CheckExact(lines)) return std::nullopt;
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(lines)));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
        PyObject* item = PyList_GET_ITEM(lines, i);
        if (!PyLong_CheckExact(item)) return std::nullopt;
        int overflow = 0;
        long long value = PyLong_AsLongLongAndOverflow(item, &overflow);
        if (overflow != 0 || value < 0) return std::nullopt;
        out.push_back(static_cast<std::uint64_t>(value));
    }
    return out;
}

struct Shared {
    py::Ref run_test, test_meta, from_wire, plain_kind, no_markers, keep_tmp, debug, run_kwnames, lookup_kwnames;
};

py::Result<Shared> look_up(const RunTestOptions& options) {
    TRY(executor, py::import("vornale._bridge.executor"));
    TRY(meta_mod, py::import("vornale._bridge._test_meta"));
    TRY(test_meta, py::getattr(meta_mod->get(), "TestMeta"));
    TRY(kind_mod, py::import("vornale._bridge._test_kind"));
    TRY(from_wire, py::getattr(kind_mod->get(), "from_wire"));
    PyObject* no_param[] = {Py_None};
    TRY(plain_kind, py::call(from_wire->get(), no_param));
    TRY(no_markers, py::check(PyFrozenSet_New(nullptr)));
    TRY(runners, py::import("vornale._bridge._runners"));
    TRY(debug_context, py::getattr(runners->get(), "DebugContext"));
    TRY(kwargs, py::check(PyDict_New()));
    if (options.debug_mode) PyDict_SetItemString(kwargs->get(), "mode", py::str(*options.debug_mode).get());
    PyDict_SetItemString(kwargs->get(), "show_locals", py::boolean(options.show_locals).get());
    PyDict_SetItemString(kwargs->get(), "show_internals", py::boolean(options.show_internals).get());
    TRY(ctx, py::call(debug_context->get(), {}, kwargs->get()));
    py::Ref debug_name = py::Ref::steal(PyUnicode_InternFromString("debug"));
    TRY(run_kwnames, py::check(PyTuple_Pack(1, debug_name.get())));
    py::Ref lookup_name = py::Ref::steal(PyUnicode_InternFromString("lookup"));
    TRY(lookup_kwnames, py::check(PyTuple_Pack(2, debug_name.get(), lookup_name.get())));
    TRY(run_test, py::getattr(executor->get(), "run_test"));
    return Shared{std::move(*run_test), std::move(*test_meta), std::move(*from_wire),
                  std::move(*plain_kind), std::move(*no_markers), py::str(options.keep_tmp),
                  std::move(*ctx), std::move(*run_kwnames), std::move(*lookup_kwnames)};
}

}  // namespace

py::Result<TestOutcome> extract_outcome(PyObject* result) {
    TRY(status, text_attr(result, "status"));
    return outcome_for(result, *status);
}

TestCaller::TestCaller(const RunTestOptions& options) {
    auto shared = look_up(options);
    if (!shared) {
        unprepared_ = std::move(shared.error());
        return;
    }
    run_test_ = std::move(shared->run_test);
    test_meta_ = std::move(shared->test_meta);
    from_wire_ = std::move(shared->from_wire);
    plain_kind_ = std::move(shared->plain_kind);
    no_markers_ = std::move(shared->no_markers);
    keep_tmp_ = std::move(shared->keep_tmp);
    debug_ = std::move(shared->debug);
    run_kwnames_ = std::move(shared->run_kwnames);
    lookup_kwnames_ = std::move(shared->lookup_kwnames);
    status_name_ = py::Ref::steal(PyUnicode_InternFromString("status"));
    lines_name_ = py::Ref::steal(PyUnicode_InternFromString("no_message_lines"));
    passed_ = py::Ref::steal(PyUnicode_InternFromString("passed"));
}

PyObject* TestCaller::module_path_of(const TestItem& item, bool& first) const {
    std::string_view path = item.module_path();
    first = !module_path_ || path != module_path_text_;
    if (first) {
        module_path_text_.assign(path);
        module_path_ = py::str(path);
    }
    return module_path_.get();
}

py::Result<TestOutcome> TestCaller::read(PyObject* result) const {
    // Most answers are a pass: its two attributes are read with names made once, and its lines taken
    // straight from a plain list. Anything else takes the general reading, the same conversions and
    // errors as `extract_outcome`.
    TRY(status, py::check(PyObject_GetAttr(result, status_name_.get())));
    PyObject* text = status->get();
    if (PyUnicode_CheckExact(text) && PyUnicode_Compare(text, passed_.get()) == 0) {
        TRY(lines, py::check(PyObject_GetAttr(result, lines_name_.get())));
        if (auto plain = plain_lines(lines->get()))
            return protocol::into_test_outcome(protocol::raw::Passed{std::move(*plain)});
        TRY(converted, py::values::list(lines->get(), py::values::u64));
        return protocol::into_test_outcome(protocol::raw::Passed{std::move(*converted)});
    }
    TRY(status_text, py::values::text(text));
    return outcome_for(result, *status_text);
}

py::Result<TestOutcome> TestCaller::call(const TestItem& item, PyObject* session,
                                         std::optional<std::uint64_t> timeout) const {
    if (unprepared_) return std::unexpected(*unprepared_);
    // Most tests have no parameters and no markers: those share one kind and one marker set (neither is
    // changed by the executor) instead of building their own.
    py::Ref kind = plain_kind_;
    if (item.param_id) {
        py::Ref param = py::str(*item.param_id);
        PyObject* kind_args[] = {param.get()};
        TRY(built, py::call(from_wire_.get(), kind_args));
        kind = std::move(*built);
    }
    py::Ref frozen = no_markers_;
    if (!item.markers.empty()) {
        TRY(names, py::list_of_str(item.markers.to_vec()));
        TRY(built, py::check(PyFrozenSet_New(names->get())));
        frozen = std::move(*built);
    }
    bool first_of_module = false;
    py::Ref module_path = py::Ref::borrow(module_path_of(item, first_of_module));
    py::Ref fn_name = py::str(item.fn_name.view());
    py::Ref node_id = py::str(item.node_id.view());
    PyObject* meta_args[] = {module_path.get(), fn_name.get(), node_id.get(), kind.get(), frozen.get()};
    TRY(meta, py::call(test_meta_.get(), meta_args));
    py::Ref timeout_obj = timeout ? py::check(PyLong_FromUnsignedLongLong(*timeout)).value_or(py::none()) : py::none();
    // Four positional arguments, then the debug context as the keyword `debug`; for the first test
    // of a module, a list that gets what finding it took (the module's import, where it is the first).
    // Only then: the tests after it find their module imported.
    py::Ref lookup;
    if (first_of_module) {
        TRY(made, py::check(PyList_New(0)));
        lookup = std::move(*made);
    }
    PyObject* run_args[] = {meta->get(), session, timeout_obj.get(), keep_tmp_.get(), debug_.get(), lookup.get()};
    TRY(result, py::check(PyObject_Vectorcall(run_test_.get(), run_args, 4,
                                              lookup ? lookup_kwnames_.get() : run_kwnames_.get())));
    if (lookup && PyList_GET_SIZE(lookup.get()) == 1) {
        const double ms = PyFloat_AsDouble(PyList_GET_ITEM(lookup.get(), 0));
        if (ms > 0.0 && std::isfinite(ms)) lookup_ms_ = ms;
        PyErr_Clear();
    }
    return read(result->get());
}

TestOutcome TestCaller::run(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout) const {
    not_started_ = false;
    lookup_ms_ = 0.0;
    auto outcome = call(item, session ? session : Py_None, timeout);
    if (outcome) return std::move(*outcome);
    if (outcome.error().is_instance_of(PyExc_KeyboardInterrupt)) {
        PyObject* raised = outcome.error().exception.get();
        const std::string_view type = raised ? std::string_view(Py_TYPE(raised)->tp_name) : std::string_view();
        not_started_ = type == "InterruptedBeforeStart";
        // Ctrl-C, a test that raised KeyboardInterrupt, or a quit from the debugger: the executor has
        // torn the test's fixtures down; the run stops after reporting it.
        interrupt::request();
        return protocol::error_outcome(std::string(item.node_id.view()) + " — interrupted (" +
                                       (type == "DebuggerQuit" ? "quit from the debugger" : "KeyboardInterrupt") + ")");
    }
    return protocol::error_outcome(std::string(item.node_id.view()) + " — " + py::values::display_text(outcome.error()));
}

TestOutcome run_test_with_session_obj(const TestItem& item, PyObject* session, std::optional<std::uint64_t> timeout,
                                      const RunTestOptions& options) {
    return TestCaller(options).run(item, session, timeout);
}

}  // namespace vornale::bridge
