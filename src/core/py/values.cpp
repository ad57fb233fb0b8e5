/*
 * Converts Python objects into core values and Python errors into display text. The small
 * converters for text, booleans and integers check the type, then read the value; `list`,
 * `text_tuple` and `field` apply such converters to build lists, pairs and violation records. The
 * first item that fails ends the whole conversion and its error is passed up. `field` puts an
 * error naming the record and field around it. Rendering an error as text falls back to simpler
 * text when Python itself fails, so it leaves no error pending.
 */
#include "core/py/values.hpp"

#include <string_view>

#include "core/pass_error.hpp"

namespace vornale::py::values {

namespace {

// Returns the new error as a value already wrapped for `py::Result`, with the indicator clear
// again.
std::unexpected<py::Error> raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    return std::unexpected(py::Error::fetch());
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

// Worded as Python words its own type errors: "expected str, got int".
std::unexpected<py::Error> cannot_convert(PyObject* obj, const char* expected) {
    return raise(PyExc_TypeError, std::string("expected ") + expected + ", got " + type_name(obj));
}


}  // namespace

std::optional<std::string> attr_text(PyObject* obj, const char* name) {
    PyObject* value = nullptr;
    // 0 means missing and -1 a failed lookup; both end as no value, and the clear matters only for
    // the second.
    if (PyObject_GetOptionalAttrString(obj, name, &value) <= 0) {
        PyErr_Clear();
        return std::nullopt;
    }
    py::Ref owned = py::Ref::steal(value);
    if (!PyUnicode_Check(value)) return std::nullopt;
    const char* data = PyUnicode_AsUTF8(value);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string(data);
}

std::string display_text(const py::Error& error) {
    PyObject* exc = error.exception.get();
    if (!exc) return "";
    std::string out;
    // The qualified name carries the enclosing class but no module, so a nested class shows as
    // Outer.Inner; `ValueError("bad")` ends up as "ValueError: bad".
    if (PyObject* qualname = PyType_GetQualName(Py_TYPE(exc))) {
        py::Ref owned = py::Ref::steal(qualname);
        const char* data = PyUnicode_AsUTF8(qualname);
        if (data) out = data;
        else PyErr_Clear();
    } else {
        PyErr_Clear();
        out = type_name(exc);
    }
    out += ": ";
    PyObject* s = PyObject_Str(exc);
    const char* data = s ? PyUnicode_AsUTF8(s) : nullptr;
    if (data) {
        out += data;
    } else {
        // Reached when str() raised and also when its text cannot be encoded, as with a lone
        // surrogate.
        PyErr_Clear();
        out += "<exception str() failed>";
    }
    // Released only now, because `data` points into this object's own buffer.
    Py_XDECREF(s);
    return out;
}

CollectError py_collect_err(const py::Error& error) { return CollectError::message(display_text(error)); }

// With nothing pending, `fetch` supplies a SystemError, so there is an error to render in either
// case.
CollectError py_collect_err_fetch() { return py_collect_err(py::Error::fetch()); }

py::Result<std::string> text(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return cannot_convert(obj, "str");
    return py::utf8_text(obj);
}

py::Result<bool> boolean(PyObject* obj) {
    // Truthiness is not enough: 1 or "yes" falls through to the TypeError at the end.
    if (PyBool_Check(obj)) return obj == Py_True;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    // The numpy scalar is recognised by its type's module and name, which needs no numpy import
    // here; an unreadable name compares unequal to both spellings.
    auto module = attr_text(type, "__module__");
    auto name = attr_text(type, "__name__");
    if (module == "numpy" && (name == "bool_" || name == "bool")) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return std::unexpected(py::Error::fetch());
        return truth == 1;
    }
    return cannot_convert(obj, "bool");
}

py::Result<std::uint32_t> u32(PyObject* obj) {
    if (!PyLong_Check(obj)) return cannot_convert(obj, "int");
    unsigned long long v = PyLong_AsUnsignedLongLong(obj);
    // The all-ones value is the failure sign but also the valid reading of 2**64-1, so the
    // indicator decides. Negative ints fail here with an OverflowError.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(py::Error::fetch());
    // 4294967295 passes and 4294967296 is refused; without this test the cast would wrap the
    // latter to 0.
    if (v > 0xFFFFFFFFull) return raise(PyExc_OverflowError, "int too large: at most 4294967295");
    return static_cast<std::uint32_t>(v);
}

py::Result<std::uint64_t> u64(PyObject* obj) {
    if (!PyLong_Check(obj) && !PyIndex_Check(obj)) return cannot_convert(obj, "int");
    // PyLong_AsUnsignedLongLong accepts only real ints, so an object with `__index__` is turned
    // into one first.
    auto index = py::check(PyNumber_Index(obj));
    if (!index) return pass_error(index);
    unsigned long long v = PyLong_AsUnsignedLongLong(index->get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(py::Error::fetch());
    return static_cast<std::uint64_t>(v);
}

// Cannot fail; the `Result` gives it the shape `list`, `optional` and `field` expect of a
// converter.
py::Result<py::Ref> object(PyObject* obj) { return py::Ref::borrow(obj); }

py::Result<std::vector<py::Ref>> sequence(PyObject* obj) {
    // A str is a sequence too: "ab" would otherwise be read as the items "a" and "b".
    if (PyUnicode_Check(obj)) return raise(PyExc_TypeError, "expected a sequence of items, got a single str");
    // Being iterable is not enough: sets and generators are refused here.
    if (!PySequence_Check(obj)) return cannot_convert(obj, "a sequence");
    auto iter = py::check(PyObject_GetIter(obj));
    if (!iter) return pass_error(iter);
    std::vector<py::Ref> out;
    while (PyObject* item = PyIter_Next(iter->get())) out.push_back(py::Ref::steal(item));
    // Tells an iterator that raised midway from one that reached its end, so a partial list is not
    // returned as a success.
    if (PyErr_Occurred()) return std::unexpected(py::Error::fetch());
    return out;
}

py::Result<std::vector<PyObject*>> tuple_items(PyObject* obj, std::size_t n) {
    if (!PyTuple_Check(obj)) return cannot_convert(obj, "tuple");
    auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(obj));
    if (size != n)
        return raise(PyExc_ValueError,
                     "expected a tuple of " + std::to_string(n) + " items, got " + std::to_string(size));
    std::vector<PyObject*> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = PyTuple_GET_ITEM(obj, static_cast<Py_ssize_t>(i));
    return out;
}

py::Result<std::vector<std::string>> text_list(PyObject* obj) { return list(obj, text); }

py::Result<std::pair<std::string, std::string>> text_pair(PyObject* obj) {
    auto t = text_tuple<2>(obj);
    if (!t) return pass_error(t);
    return std::pair{std::move((*t)[0]), std::move((*t)[1])};
}

// Nested use of the converters: each item must be a tuple of exactly two strs, and one bad pair
// fails the whole list.
py::Result<std::vector<std::pair<std::string, std::string>>> text_pairs(PyObject* obj) {
    return list(obj, text_pair);
}

// For record "RawViolation" and field "kind" the message ends in "RawViolation.kind"; the
// conversion's own error gives up its reference to become the cause.
py::Error field_error(const char* record, const char* field, py::Error cause) {
    py::Error error = py::Error::type_error(std::string("failed to extract field ") + record + "." + field);
    // SetCause steals the reference.
    PyException_SetCause(error.exception.get(), cause.exception.release());
    return error;
}

py::Result<ViolationKind> violation_kind(PyObject* obj) {
    auto t = text(obj);
    if (!t) return pass_error(t);
    return violation_kind_from_text(*t);
}

py::Result<RawViolation> violation(PyObject* obj) {
    constexpr const char* kRecord = "RawViolation";
    RawViolation out;
    // Fields are read in the order node_id, kind, detail, so when several are bad the error names
    // the first of them.
    auto node_id = field(obj, kRecord, "node_id", text);
    if (!node_id) return pass_error(node_id);
    auto kind = field(obj, kRecord, "kind", violation_kind);
    if (!kind) return pass_error(kind);
    auto detail = field(obj, kRecord, "detail", text);
    if (!detail) return pass_error(detail);
    out.node_id = std::move(*node_id);
    out.kind = *kind;
    out.detail = std::move(*detail);
    return out;
}

py::Result<std::vector<RawViolation>> violations(PyObject* obj) { return list(obj, violation); }

}  // namespace vornale::py::values
