// How the driver explains its scheduling: "scheduling:" lines, co-location warnings and the
// shared-fixture warning.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge/session.hpp"
#include "config/config.hpp"
#include "core/types/item.hpp"
#include "execution/arrange.hpp"
#include "report/traits.hpp"

namespace vornale::execution {

// Writes one complete line to standard error when the verbosity is detailed or full.
void scheduling_line(const config::Config& config, const std::string& line);

// The reason, worker and auto-arrangement lines (verbosity detailed or full only).
// `start` is the workers' start cost the automatic plan weighed, `import_again_ms` what one process
// would pay to import the modules only workers started early have imported (`modules_held` of
// them), `costs` what it took each test to cost beyond its own time.
std::vector<std::string> scheduling_lines(const config::Config& config, const ExecutionPlan& plan,
                                          std::optional<std::uint64_t> estimate, std::uint64_t candidate,
                                          std::uint64_t cpus, const std::vector<std::vector<std::string>>& shared_groups,
                                          const WorkerStart& start = {}, double import_again_ms = 0.0,
                                          const RunCosts& costs = {}, std::uint64_t modules_held = 0,
                                          double longest_ms = 0.0);
// What the automatic plan took a test to cost beyond its own time, and where each figure comes from.
std::string costs_text(const RunCosts& costs);
// The line of a run that began in one process and has workers join it, with the pace that decided it.
std::string join_line(const Pace& pace, std::uint64_t workers);
void emit_scheduling_diagnostics(const config::Config& config, const ExecutionPlan& plan,
                                 std::optional<std::uint64_t> estimate, std::uint64_t candidate, std::uint64_t cpus,
                                 const std::vector<std::vector<std::string>>& shared_groups,
                                 const WorkerStart& start = {}, double import_again_ms = 0.0,
                                 const RunCosts& costs = {}, std::uint64_t modules_held = 0,
                                 double longest_ms = 0.0);

std::vector<DiagnosticEntry> package_colocation_warnings(const ExecutionPlan& plan,
                                                         const std::vector<std::string>& declaring_dirs,
                                                         const std::vector<FixtureModule>& fixture_modules);
void warn_package_colocation(const ExecutionPlan& plan, const std::vector<std::string>& declaring_dirs,
                             const std::vector<FixtureModule>& fixture_modules, report::Reporter& reporter);

void emit_shared_fixture_warning(const bridge::FixtureSession& session, std::uint64_t workers);

}  // namespace vornale::execution
