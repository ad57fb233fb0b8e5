// The names of the interpreter's standard-library modules, read once per process.
#pragma once

#include <string_view>

namespace vornale::discovery {

// Fills the set from `sys.stdlib_module_names` the first time; later calls do nothing. Needs the
// interpreter lock. On a Python error the set stays empty (and a warn event says so).
void init_stdlib_names();

// Whether the set holds `name`; false until the set is made. Lock-free, safe on any thread.
bool is_stdlib_name(std::string_view name);

// Whether the set was made and holds at least one name.
bool stdlib_names_available();

}  // namespace vornale::discovery
