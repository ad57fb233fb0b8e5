// Options of the console reporters, built once per run by the pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/enums.hpp"

namespace vornale::report {

struct ReporterOpts {
    std::optional<std::uint64_t> durations;
    std::vector<std::string> strict_suite_lines;
    std::uint64_t collected = 0;
    std::uint64_t functions = 0;
    std::uint64_t async_count = 0;
    std::uint64_t name_width = 45;
    bool color = false;
    bool tips = false;
    bool warnings = false;
    bool show_locals = false;
    config::TbStyle tb = config::TbStyle::Detail;
    config::Verbosity verbose = config::Verbosity::Normal;
};

}  // namespace vornale::report
