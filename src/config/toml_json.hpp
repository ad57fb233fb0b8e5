// TOML values in their JSON image: dates and times as their TOML text, non-finite floats as null.
// Includes toml++: only for the configuration readers' own source files.
#pragma once

#include <string>

#include <toml++/toml.h>

#include "config/config.hpp"

namespace vornale::config {

TomlValue to_json(const toml::node& node);
// The TOML text of a scalar (used for dates and times).
std::string toml_text(const toml::node& node);

}  // namespace vornale::config
