// The summary line between two rules, the tip about asserts without messages and the block of
// diagnostics gathered during the run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/types/diagnostic.hpp"
#include "report/stats.hpp"

namespace vornale::report::format {

std::string fmt_summary(const RunStats& stats, std::uint64_t collect_errors, bool color);
std::string fmt_tip_block(const std::vector<TipLine>& tips, bool expand, bool color);
std::string fmt_diagnostics_block(const std::vector<DiagnosticEntry>& entries, bool expand, bool color);

}  // namespace vornale::report::format
