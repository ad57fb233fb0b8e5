/*
 * Reads the standard-library module names from the running interpreter into a sorted vector and
 * answers lookups by binary search. The loader publishes the finished vector through an atomic
 * pointer, and the two queries only load that pointer. A null pointer means not loaded yet; an
 * empty vector means the read failed or found nothing.
 */
#include "discovery/stdlib_names.hpp"

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/pass_error.hpp"
#include "core/py/py.hpp"

namespace vornale::discovery {

namespace {

// Sorted names; published once, never freed or changed afterwards.
std::atomic<const std::vector<std::string>*> g_names{nullptr};

py::Result<std::vector<std::string>> read_names() {
    auto sys = py::import("sys");
    if (!sys) return pass_error(sys);
    auto names = py::getattr(sys->get(), "stdlib_module_names");
    if (!names) return pass_error(names);
    auto iter = py::check(PyObject_GetIter(names->get()));
    if (!iter) return pass_error(iter);
    std::vector<std::string> out;
    while (PyObject* raw = PyIter_Next(iter->get())) {
        py::Ref item = py::Ref::steal(raw);
        // Members that are not str are left out.
        if (!PyUnicode_Check(item.get())) continue;
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item.get(), &size);
        if (text == nullptr) {
            // A str with no UTF-8 form, such as one holding a lone surrogate, is skipped; its
            // error is cleared so that the check after the loop does not take it for a failed
            // iteration.
            PyErr_Clear();
            continue;
        }
        out.emplace_back(text, static_cast<std::size_t>(size));
    }
    // PyIter_Next returns null both at the end and on an error; only the pending exception tells
    // the two apart.
    if (PyErr_Occurred()) return std::unexpected(py::Error::fetch());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

void init_stdlib_names() {
    if (g_names.load(std::memory_order_acquire) != nullptr) return;
    auto names = read_names();
    std::vector<std::string>* set = nullptr;
    if (names) {
        set = new std::vector<std::string>(std::move(*names));
    } else {
        std::string error = names.error().type_name() + ": " + names.error().text();
        log::warn("_vornale::prescan", "sys.stdlib_module_names unavailable — lazy collection disabled for this run",
                  {{"error", error}});
        // An empty vector still counts as loaded, so a failed read is not tried again.
        set = new std::vector<std::string>();
    }
    g_names.store(set, std::memory_order_release);
}

bool is_stdlib_name(std::string_view name) {
    const auto* names = g_names.load(std::memory_order_acquire);
    return names != nullptr && std::binary_search(names->begin(), names->end(), name, std::less<>{});
}

bool stdlib_names_available() {
    const auto* names = g_names.load(std::memory_order_acquire);
    return names != nullptr && !names->empty();
}

}  // namespace vornale::discovery
