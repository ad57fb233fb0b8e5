/*
 * Asks the Python module `vornale._helpers` which temporary folders a run left behind and turns
 * the answer into printable text. Nothing is remembered on the C++ side between the calls: the
 * first one drops its answer, the second copies its answer into a `KeptTempDirs`, and rendering
 * works from that struct alone, without Python.
 */
#include "bridge/temp_dirs.hpp"

#include <fmt/format.h>

#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale::bridge {

namespace {

py::Result<py::Ref> call_helper(const char* name) {
    auto module = py::import("vornale._helpers");
    if (!module) return pass_error(module);
    auto fn = py::getattr(module->get(), name);
    if (!fn) return pass_error(fn);
    return py::call(fn->get());
}

}  // namespace

py::Result<void> note_temp_dirs() {
    auto answer = call_helper("note_temp_dirs");
    if (!answer) return pass_error(answer);
    return {};
}

py::Result<KeptTempDirs> kept_temp_dirs() {
    auto answer = call_helper("kept_temp_dirs");
    if (!answer) return pass_error(answer);
    // (base, [paths])
    if (!PyTuple_Check(answer->get()) || PyTuple_GET_SIZE(answer->get()) != 2)
        return std::unexpected(py::Error::type_error("kept_temp_dirs must return (base, paths)"));
    KeptTempDirs kept;
    auto base = py::values::text(PyTuple_GET_ITEM(answer->get(), 0));
    if (!base) return pass_error(base);
    kept.base = std::move(*base);
    // Borrowed from the tuple, so `answer` has to stay alive until the loop below is done.
    PyObject* paths = PyTuple_GET_ITEM(answer->get(), 1);
    if (!PyList_Check(paths)) return std::unexpected(py::Error::type_error("kept_temp_dirs paths must be a list"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(paths); ++i) {
        auto path = py::values::text(PyList_GET_ITEM(paths, i));
        // One unreadable entry fails the whole call; the paths gathered so far are dropped.
        if (!path) return pass_error(path);
        kept.paths.push_back(std::move(*path));
    }
    return kept;
}

std::string render_kept_temp_dirs(const KeptTempDirs& kept, std::size_t shown) {
    if (kept.paths.empty()) return {};
    std::string out = fmt::format("kept {} temporary folder{} (--keep-tmp) in {}:\n", kept.paths.size(),
                                  kept.paths.size() == 1 ? "" : "s", kept.base);
    for (std::size_t i = 0; i < kept.paths.size() && i < shown; ++i) out += fmt::format("  {}\n", kept.paths[i]);
    // With 12 paths and `shown` 10, ten are listed and this adds "... and 2 more"; with exactly 10
    // it adds nothing. The test also keeps the unsigned subtraction from wrapping.
    if (kept.paths.size() > shown) out += fmt::format("  ... and {} more\n", kept.paths.size() - shown);
    return out;
}

}  // namespace vornale::bridge
