// Identifies the collector that produced the module cache's items: the extension and the Python
// side as installed. Items collected by another build may differ (parameter ids, fixture closures,
// marks), so a changed stamp means the module cache is not reused.
#pragma once

#include <string>

namespace vornale::collect {

// A short hex digest over the sizes and modification times of the installed extension module and
// the files of the `vornale` package beside it. Computed once per process.
const std::string& collector_stamp();

// The stamp file kept next to timings.json.
std::string collector_stamp_path(const std::string& rootdir);

}  // namespace vornale::collect
