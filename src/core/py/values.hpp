// Reading Python answers back into core values, and turning Python errors into text. Every call
// of the bridge goes through these rules, so a malformed answer fails the same way everywhere.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/types/outcome.hpp"
#include "core/types/violation.hpp"

namespace vornale::py::values {

// "{qualified type name}: {str(exc)}", with "<exception str() failed>" when str() raises.
std::string display_text(const py::Error& error);
// The plain collection error holding the error's display text.
CollectError py_collect_err(const py::Error& error);
// Takes the pending Python error (the indicator is cleared) and makes the plain collection error.
CollectError py_collect_err_fetch();

// A str attribute as text; nothing (and no pending error) when it is missing, not a str or not
// encodable.
std::optional<std::string> attr_text(PyObject* obj, const char* name);

// Conversions. Each fails with TypeError for a wrong type, ValueError for a wrong tuple length and
// OverflowError for an out-of-range integer.
py::Result<std::string> text(PyObject* obj);
py::Result<bool> boolean(PyObject* obj);  // bool, or a numpy boolean scalar
py::Result<std::uint32_t> u32(PyObject* obj);
py::Result<std::uint64_t> u64(PyObject* obj);  // int, or anything with __index__
py::Result<py::Ref> object(PyObject* obj);

// Any sequence but a str; the items in order.
py::Result<std::vector<py::Ref>> sequence(PyObject* obj);
// A tuple with exactly n items (borrowed item pointers, valid while `obj` lives).
py::Result<std::vector<PyObject*>> tuple_items(PyObject* obj, std::size_t n);

template <class Conv>
auto list(PyObject* obj, Conv&& conv) -> py::Result<std::vector<typename decltype(conv(obj))::value_type>> {
    using T = typename decltype(conv(obj))::value_type;
    auto items = sequence(obj);
    if (!items) return pass_error(items);
    std::vector<T> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        auto v = conv(item.get());
        if (!v) return pass_error(v);
        out.push_back(std::move(*v));
    }
    return out;
}

template <class Conv>
auto optional(PyObject* obj, Conv&& conv) -> py::Result<std::optional<typename decltype(conv(obj))::value_type>> {
    using T = typename decltype(conv(obj))::value_type;
    if (obj == Py_None) return std::optional<T>{};
    auto v = conv(obj);
    if (!v) return pass_error(v);
    return std::optional<T>{std::move(*v)};
}

py::Result<std::vector<std::string>> text_list(PyObject* obj);
py::Result<std::pair<std::string, std::string>> text_pair(PyObject* obj);
py::Result<std::vector<std::pair<std::string, std::string>>> text_pairs(PyObject* obj);
template <std::size_t N>
py::Result<std::array<std::string, N>> text_tuple(PyObject* obj) {
    auto items = tuple_items(obj, N);
    if (!items) return pass_error(items);
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto s = text((*items)[i]);
        if (!s) return pass_error(s);
        out[i] = std::move(*s);
    }
    return out;
}

// Record reading: one attribute per field. A missing attribute fails with the interpreter's
// AttributeError; a value that does not convert fails with TypeError "failed to extract field
// {record}.{field}" whose __cause__ is the conversion's own error.
py::Error field_error(const char* record, const char* field, py::Error cause);

template <class Conv>
auto field(PyObject* obj, const char* record, const char* name, Conv&& conv) -> decltype(conv(obj)) {
    auto value = py::getattr(obj, name);
    if (!value) return pass_error(value);
    auto converted = conv(value->get());
    if (!converted) return std::unexpected(field_error(record, name, std::move(converted.error())));
    return converted;
}

py::Result<ViolationKind> violation_kind(PyObject* obj);
py::Result<RawViolation> violation(PyObject* obj);
py::Result<std::vector<RawViolation>> violations(PyObject* obj);

}  // namespace vornale::py::values
