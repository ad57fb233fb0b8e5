/*
 * Puts the scheduler's decisions into words: why a run is parallel or serial, how many workers it
 * has, and which fixtures force modules together or get rebuilt. scheduling_lines only builds text
 * from the plan and the figures passed in, and emit_scheduling_diagnostics sends each line through
 * scheduling_line to standard error. The package warnings follow the same split, with one function
 * building the entries and another handing them to the reporter. Nothing here changes the plan, so
 * the figures shown have to be the ones it was decided on.
 */
#include "execution/sched_diagnostics.hpp"

#include <cstdio>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/log.hpp"
#include "execution/numbers.hpp"

namespace vornale::execution {

namespace ex = config::execution_mode;

// The newline is added first so that text and line end go out in a single write.
void scheduling_line(const config::Config& config, const std::string& line) {
    if (config.verbosity == config::Verbosity::Normal) return;
    std::string text = line + "\n";
    console::write_err(text);
}

namespace {

// Assumed leaves the switch and shares the final return with any value outside the enumerators.
std::string_view source_text(WorkerStart::Source source) {
    switch (source) {
        case WorkerStart::Measured: return "measured";
        case WorkerStart::Configured: return "spawn_overhead_ms";
        case WorkerStart::Left: return "left of a start begun while collecting";
        case WorkerStart::Importing: return "a waiting worker's import of what the tests share, measured";
        case WorkerStart::Assumed: break;
    }
    return "assumed";
}

std::string_view measured_text(bool measured) { return measured ? "measured" : "assumed"; }

}  // namespace

std::string costs_text(const RunCosts& c) {
    // A measured worker figure already contains the imports, so only an assumed one lists the cost
    // of a module separately. Figures keep three significant digits: 12.345 prints as 12.3.
    const std::string worker = c.workers_measured
                                   ? fmt::format("{:.3g}ms on a worker, its imports included", c.worker_test_ms)
                                   : fmt::format("{:.3g}ms on a worker and {:.3g}ms a module imported there",
                                                 c.worker_test_ms, c.module_ms);
    std::string text = fmt::format("a test costs {:.3g}ms in one process ({}), {} ({}), {:.3g}ms reading its result ({})",
                                   c.inprocess_test_ms, measured_text(c.inprocess_measured), worker,
                                   measured_text(c.workers_measured), c.result_ms, measured_text(c.results_measured));
    // A re-import cost below one millisecond is left out of the text.
    if (c.reimport_ms >= 1.0)
        text += fmt::format("; the workers import again what this process imported to collect: {}ms", saturating_u64(c.reimport_ms));
    return text;
}

// Builds the lines without printing them. A parallel plan gives a reason line, a worker line and,
// if batches were arranged, a third; a serial plan gives exactly one. The branches test an
// explicit choice first, then a missing estimate, and only then compare costs, so the later ones
// can read the estimate without checking it.
std::vector<std::string> scheduling_lines(const config::Config& config, const ExecutionPlan& plan,
                                          std::optional<std::uint64_t> estimate, std::uint64_t candidate,
                                          std::uint64_t cpus, const std::vector<std::vector<std::string>>& shared,
                                          const WorkerStart& start, double import_again_ms, const RunCosts& costs,
                                          std::uint64_t modules_held, double longest_ms) {
    std::vector<std::string> out;
    // The plan spreads its tests over three lists, and all three must be added for the total to
    // cover the run.
    std::uint64_t total = count_tests(plan.inprocess_groups) + count_tests(plan.worker_groups);
    for (const auto& b : plan.arranged_batches) total += count_tests(b);
    // The plan's lists may split a module; the workers would import each module once.
    std::unordered_set<std::string_view> modules;
    // The set holds views into the plan's own path strings, which stay valid because the plan
    // outlives this call. A path seen in several lists is kept once.
    auto note = [&](const std::vector<ModuleGroup>& groups) {
        for (const auto& g : groups) modules.insert(g.path);
    };
    note(plan.inprocess_groups);
    note(plan.worker_groups);
    for (const auto& b : plan.arranged_batches) note(b);
    // The count the plan weighed, and what it expected of it; a plan that did not weigh one (no
    // estimate, or an explicit count) is shown what the most workers would cost.
    const bool weighed = plan.weighed_workers != 0;
    // Every later figure about workers must belong to this same count, so the weighed values are
    // used together or not at all.
    const std::uint64_t automatic = weighed ? plan.weighed_workers : automatic_workers(candidate, cpus);
    const std::uint64_t start_ms = saturating_u64(weighed ? plan.weighed_start_ms : start.ms);
    // Uses the plan's own figure if it weighed one, and otherwise works it out from the estimate.
    // Modules already held are subtracted with a clamp, since the count is unsigned: 5 modules
    // with 8 held gives 0 rather than wrapping round. The final 0 is never printed, because the
    // lines showing this value need an estimate.
    const std::uint64_t on_workers =
        weighed ? saturating_u64(plan.weighed_ms)
        : estimate ? saturating_u64(parallel_estimate_ms(static_cast<double>(*estimate), total,
                                                         modules.size() - std::min<std::uint64_t>(modules.size(), modules_held),
                                                         automatic, start.ms, costs, longest_ms))
                   : 0;
    // Where the estimates are close, the last automatic plan's choice stands: the line shows the
    // margin a change needs.
    const std::string kept_parallel = fmt::format("> {:.2g} x", 1.0 / kChangeOfMind);
    // The two factors are inverses of each other: a constant of 2 would read "> 0.5 x" for a kept
    // parallel run and "<= 2 x" for a kept serial one.
    const std::string kept_serial = fmt::format("<= {:.2g} x", kChangeOfMind);
    // Where runs on several counts told them apart, the count is the plan's pick among them.
    const std::string counts =
        weighed && plan.weighed_by_count
            ? fmt::format(", the best of 2 to {} workers by what runs on each count measured",
                          automatic_workers(candidate, cpus))
            : std::string();
    // What one process would take: the estimate, what running the tests costs beyond it, and
    // importing again what only workers imported.
    std::string one_process = estimate ? fmt::format("{}ms", *estimate) : std::string();
    if (estimate) {
        // What one process pays once whatever the tests, told apart from what running them costs.
        const double shared_import = one_process_ms(0.0, 0, costs);
        // With an estimate of 400, a full one-process cost of 450 and a shared import of 30, this
        // leaves 20, and the text reads "400ms + 20ms running them + 30ms importing what the tests
        // share".
        const double beyond =
            one_process_ms(static_cast<double>(*estimate), total, costs) - static_cast<double>(*estimate) - shared_import;
        // Each part is named only from one millisecond up, so small costs vanish from the sum
        // shown.
        if (beyond >= 1.0) one_process += fmt::format(" + {}ms running them", saturating_u64(beyond));
        if (shared_import >= 1.0)
            one_process += fmt::format(" + {}ms importing what the tests share", saturating_u64(shared_import));
        // This cost comes from the caller and is not contained in the one_process_ms figures
        // above.
        if (import_again_ms >= 1.0)
            one_process += fmt::format(" + {}ms importing what the workers collected", saturating_u64(import_again_ms));
    }
    // Null unless the configuration holds an explicit worker count.
    const auto* explicit_count = std::get_if<ex::Workers>(&config.execution);
    // A worker count in the plan is what marks the run as parallel. The explicit count is tested
    // first because an estimate may exist beside it without having decided anything.
    if (plan.workers) {
        if (explicit_count)
            out.push_back("scheduling: parallel (explicit --workers)");
        else if (!estimate)
            out.push_back(fmt::format("scheduling: parallel (cold cache, {} tests >= min_parallel_tests {})", total,
                                      config.min_parallel_tests));
        else
            out.push_back(fmt::format("scheduling: parallel (est. {} in one process {} {}ms on {} workers{}; {})",
                                      one_process, plan.kept_by_margin ? kept_parallel : ">", on_workers, automatic,
                                      counts, costs_text(costs)));
        // Follows the same three cases as the reason line, so the two lines can't contradict each
        // other.
        if (explicit_count)
            out.push_back(fmt::format("scheduling: {} workers (explicit --workers {})", explicit_count->count,
                                      explicit_count->count));
        else if (estimate)
            out.push_back(fmt::format("scheduling: {} workers (start-up {}ms {}, {} CPUs)", *plan.workers, start_ms,
                                      source_text(plan.weighed_ready ? WorkerStart::Left : start.source), cpus));
        else
            out.push_back(fmt::format("scheduling: {} workers (cold cache, using {} CPUs)", *plan.workers, cpus));
        // Only the batches are counted here, not the whole run. The fixture names of all shared
        // groups are joined into one flat list, so the line doesn't show which group a name
        // belongs to.
        if (!plan.arranged_batches.empty()) {
            std::uint64_t arranged = 0;
            for (const auto& b : plan.arranged_batches) arranged += count_tests(b);
            std::string names;
            for (const auto& g : shared)
                for (const auto& n : g) names += (names.empty() ? "" : ", ") + n;
            out.push_back(fmt::format("scheduling: auto-arranged {} tests by shared fixtures ({})", arranged, names));
        }
    } else if (std::holds_alternative<ex::Serial>(config.execution) ||
               std::holds_alternative<ex::Debug>(config.execution)) {
        out.push_back("scheduling: serial (--serial flag)");
    } else if (!estimate) {
        // Without an estimate the test count alone decided, so the line shows it against the
        // threshold.
        out.push_back(fmt::format("scheduling: serial (cold cache, {} tests < min_parallel_tests {})", total,
                                  config.min_parallel_tests));
    } else if (automatic < 2) {
        // With fewer than two workers available there is nothing to compare with, so only the
        // plain estimate and the CPU count are shown.
        out.push_back(fmt::format("scheduling: serial (est. {}ms in one process, {} CPU)", *estimate, cpus));
    } else {
        // The parallel comparison turned round. Start-up time is included because a serial run has
        // no separate worker line. When weighed_ready is set, the start-up counts as left over
        // from an earlier start, whatever source was passed in.
        out.push_back(fmt::format("scheduling: serial (est. {} in one process {} {}ms on {} workers{}, start-up {}ms {}; {})",
                                  one_process, plan.kept_by_margin ? kept_serial : "<=", on_workers, automatic, counts,
                                  start_ms, source_text(plan.weighed_ready ? WorkerStart::Left : start.source), costs_text(costs)));
    }
    return out;
}

// Noun and verb change in opposite ways: "1 worker joins" but "3 workers join".
std::string join_line(const Pace& pace, std::uint64_t workers) {
    return fmt::format(
        "scheduling: {} worker{} join{} this process for the remaining {} tests (the tests so far took {:.0f}ms in one "
        "process, est. {:.1f}ms)",
        workers, workers == 1 ? "" : "s", workers == 1 ? "s" : "", pace.rest_tests, pace.done_ms, pace.done_estimate_ms);
}

void emit_scheduling_diagnostics(const config::Config& config, const ExecutionPlan& plan,
                                 std::optional<std::uint64_t> estimate, std::uint64_t candidate, std::uint64_t cpus,
                                 const std::vector<std::vector<std::string>>& shared, const WorkerStart& start,
                                 double import_again_ms, const RunCosts& costs, std::uint64_t modules_held,
                                 double longest_ms) {
    // Leaves before any text is built, so a run at normal verbosity doesn't pay for the
    // formatting.
    if (config.verbosity == config::Verbosity::Normal) return;
    for (const auto& line :
         scheduling_lines(config, plan, estimate, candidate, cpus, shared, start, import_again_ms, costs, modules_held,
                          longest_ms))
        scheduling_line(config, line);
}

// Gives one warning per package declaration in each directory that at least two of the plan's
// groups lie under. A directory with 3 such groups and 2 declarations yields two warnings, both
// naming 3 modules.
std::vector<DiagnosticEntry> package_colocation_warnings(const ExecutionPlan& plan,
                                                         const std::vector<std::string>& dirs,
                                                         const std::vector<FixtureModule>& fixture_modules) {
    std::vector<DiagnosticEntry> out;
    for (const auto& dir : dirs) {
        std::uint64_t count = 0;
        auto tally = [&](const std::vector<ModuleGroup>& groups) {
            // path_under's answer is added as a number, so each group under the directory counts
            // one.
            for (const auto& g : groups) count += path_under(g.path, dir);
        };
        tally(plan.inprocess_groups);
        tally(plan.worker_groups);
        for (const auto& b : plan.arranged_batches) tally(b);
        // A lone module has no other to share a worker with, so the declaration costs no
        // parallelism.
        if (count < 2) continue;
        for (const auto& fm : fixture_modules) {
            // Only fixtures anchored at exactly this directory are blamed; those of a parent or
            // subdirectory are matched on their own turn, if listed.
            if (fm.anchor != dir) continue;
            for (const auto& decl : fm.package_declarations) {
                DiagnosticEntry e;
                e.severity = Severity::Warning;
                e.context = decl.name;
                e.message = fmt::format(
                    "{} (lifetime=\"package\") co-locates {} modules onto one worker — parallelism is disabled for "
                    "{}. Narrow the fixture's package, or drop to lifetime=\"module\".",
                    decl.name, count, dir);
                e.file = fm.module;
                // Zero stands for an unknown line, so the entry's line is then left unset.
                if (decl.line != 0) e.line = decl.line;
                out.push_back(std::move(e));
            }
        }
    }
    return out;
}

// Each entry is handed over in a call of its own and moved from, as the list is a temporary.
void warn_package_colocation(const ExecutionPlan& plan, const std::vector<std::string>& dirs,
                             const std::vector<FixtureModule>& fixture_modules, report::Reporter& reporter) {
    for (auto& entry : package_colocation_warnings(plan, dirs, fixture_modules))
        reporter.record_diagnostics({std::move(entry)});
}

// Stays silent when the session shares no fixtures. The message speaks of fixtures in general,
// while their names, their number and the worker count travel as separate log fields.
void emit_shared_fixture_warning(const bridge::FixtureSession& session, std::uint64_t workers) {
    auto names = std::optional(session.shared_fixture_names());
    if (names->empty()) return;
    std::string joined;
    for (const auto& n : *names) joined += (joined.empty() ? "" : ", ") + n;
    std::string message = fmt::format(
        "shared {} will be rebuilt once per task group, not once per run; a task group is a single module unless a "
        "`package` declaration merges a subtree, so a run can build more instances than it has workers — use "
        "--serial to run them once, or remove shared=True from fixtures that can be function-scoped",
        names->size() == 1 ? "fixture" : "fixtures");
    std::string count = std::to_string(names->size());
    std::string w = std::to_string(workers);
    log::warn("_vornale::pipeline::execution", message,
              {{"fixtures", joined}, {"fixture_count", count}, {"workers", w}});
}

}  // namespace vornale::execution
