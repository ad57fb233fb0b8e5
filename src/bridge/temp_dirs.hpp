// The per-test temporary folders that `--keep-tmp` kept, for the note at the end of a run.
#pragma once

#include <string>
#include <vector>

#include "core/py/error.hpp"

namespace vornale::bridge {

struct KeptTempDirs {
    std::string base;                // the folder they are all in
    std::vector<std::string> paths;  // those made since the run started and still there, by name
};

// Before the tests run: has the Python side (`vornale._helpers`) note the test folders there are.
py::Result<void> note_temp_dirs();
// After them: the test folders made since `note_temp_dirs` that are still there; workers make theirs
// in the same place.
py::Result<KeptTempDirs> kept_temp_dirs();

// The note printed after the summary, or nothing when no folder was kept. At most `shown` paths are
// listed; the count says how many there are.
std::string render_kept_temp_dirs(const KeptTempDirs& kept, std::size_t shown = 10);

}  // namespace vornale::bridge
