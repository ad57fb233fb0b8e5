// The reporter for a terminal: a progress bar on standard error with the names of the running
// tests; failures listed at the end (or every test as it ends, at higher verbosity), above the
// bar; the end-of-run sections on standard output.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "report/options.hpp"
#include "report/output.hpp"
#include "report/parametrize_buffer.hpp"
#include "report/progress_bar.hpp"
#include "report/traits.hpp"

namespace vornale::report {

class TtyReporter final : public Reporter, public StandardReporter {
public:
    // Draws on standard error and registers the bar with the log writer.
    explicit TtyReporter(ReporterOpts opts);
    // For tests: a given bar, end sections into `out`, and no log-writer registration when
    // `register_with_log` is off.
    TtyReporter(ReporterOpts opts, std::shared_ptr<ProgressBar> bar, Output& out, bool register_with_log);
    // Released without finish (a run that ended in an error): the bar stops ticking and leaves
    // the screen, and the log writer no longer prints through it.
    ~TtyReporter() override;

    void test_started(const TestItem& item) override;
    void test_not_run(const TestItem& item) override;
    void test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext* context,
                        DurationMs duration) override;
    ExitCode finish(const std::vector<CollectError>& errors, bool interrupted, const ReporterSession& session) override;
    void pre_finish() override;

    const ReporterOpts& opts() const { return opts_; }

private:
    struct Deferred {
        TestItem item;
        TestOutcome outcome;
        DurationMs duration = 0;
        // The worker line as it was when the result arrived, not when it is printed.
        std::optional<std::string> context_line;
    };

    void update_running_message();
    void dispatch_group();
    void print_entry(const TestItem& item, const TestOutcome& outcome, DurationMs duration,
                     const std::optional<std::string>& context_line);

    ReporterOpts opts_;
    std::shared_ptr<ProgressBar> bar_;
    Output* out_;
    bool registered_ = false;
    bool finished_bar_ = false;
    std::vector<Deferred> deferred_;
    std::vector<SharedStr> running_;
    std::optional<ParametrizeBuffer> group_;
};

// Rendering pieces, exposed for tests.
std::string running_message(const std::vector<SharedStr>& names);
std::string truncate_name(std::string_view name, std::size_t width);
std::string outcome_label(const TestOutcome& outcome, bool color);
std::string format_test_line(std::size_t width, bool color, const TestItem& item, const TestOutcome& outcome,
                             DurationMs duration);
std::vector<std::string> warning_categories(std::string_view message);
// The name column for a terminal of `columns` (0: unknown): `width`, narrowed so that a test line
// with its duration fits.
std::size_t fitted_name_width(std::size_t width, std::size_t columns);
// The text (styled, one line) cut to `columns` visible columns, "…" marking the cut.
std::string fit_line(std::string_view text, std::size_t columns, bool color);

}  // namespace vornale::report
