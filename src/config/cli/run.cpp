// The options of the `run` subcommand.
#include "config/cli/args.hpp"
#include "config/cli/mod.hpp"

namespace vornale::config::cli {

using namespace build;

namespace {
constexpr const char* kPathsHelp = "Paths to test files/directories, or node IDs (`path::test_name`)";
// The mode named here for the bare form has to stay the same as the bare value given to "keep_tmp"
// in add_run_args.
constexpr const char* kKeepTmpHelp =
    "Preserve `TempDir` contents instead of cleaning up. Bare `--keep-tmp` defaults to failed mode (preserve on test "
    "failure only). Use `--keep-tmp=MODE` with `=` (e.g. `--keep-tmp=always`)";
}  // namespace

// Defines what take_run_args later reads. The first text of each option is the id that function
// looks up, so an id renamed on one side only would read as an option that was not given.
void add_run_args(parser::CommandDef& cmd) {
    cmd.args.push_back(positional("paths", "PATHS", kPathsHelp, true));
    add_filtering_args(cmd);
    add_failed_filter_args(cmd);
    add_verbosity_args(cmd);

    // Passed as the heading of the options below, which groups them in the help; the Output and
    // Reports texts further down serve the same way.
    const std::string exec = "Execution";
    // The empty long name makes this option reachable as -x only.
    cmd.args.push_back(with_short(flag("exitfirst", "", "Exit immediately after the first failure", exec), 'x'));
    cmd.args.push_back(unsigned_value(value("maxfail", "maxfail", "NUM", "Exit after N failures (0 = no limit)", exec)));
    auto serial = flag("serial", "serial", "Run tests serially (single process, no workers)", exec);
    // Set before push_back, which stores a copy; a later change to the local would not reach the
    // command.
    serial.conflicts = {"workers"};
    cmd.args.push_back(serial);
    cmd.args.push_back(flag("doctest_modules", "doctest-modules",
                            "Collect and run doctests from public Python source modules (opt-in via "
                            "`[tool.vornale.doctest]` in pyproject.toml)",
                            exec));
    auto workers = with_short(
        value("workers", "workers", "N", "Number of parallel worker processes (\"auto\" or a positive integer)", exec), 'n');
    // Uses the same WorkerCount::from_str as take_run_args, so both agree on the accepted texts.
    // The sense is inverted: a successful parse returns nullopt, meaning no objection, and a
    // failed one passes its error on as the reason.
    workers.validator = [](std::string_view text) -> std::optional<std::string> {
        auto parsed = WorkerCount::from_str(text);
        if (parsed) return std::nullopt;
        return parsed.error();
    };
    workers.conflicts = {"serial"};
    cmd.args.push_back(workers);
    // The enum type named here has to match the one given to from_text in take_run_args, as it
    // does for the other options with a fixed set of names.
    cmd.args.push_back(with_values<ScheduleStrategy>(
        value("schedule", "schedule", "SCHEDULE", "Group scheduling strategy for parallel runs", exec)));
    cmd.args.push_back(unsigned_value(
        value("timeout", "timeout", "SECS", "Per-test timeout in seconds (overrides pyproject.toml timeout)", exec)));
    cmd.args.push_back(unsigned_value(value("retries", "retries", "N", "Retry failed tests up to N times", exec)));
    // The mode must be attached with '='. In "--strict enforce" the option counts as bare and
    // stands for "abort", while "enforce" is left over as a word for `paths`.
    cmd.args.push_back(attached(
        with_values<StrictMode>(value(
            "strict", "strict", "MODE",
            "Enforce strict conventions (bare-assert, dict-parametrize, missing mark reason, marker-without-description). "
            "Use `--strict=MODE` with `=` (e.g. `--strict=enforce`). Bare `--strict` defaults to abort mode",
            exec)),
        "abort"));

    const std::string out = "Output";
    cmd.args.push_back(with_short(flag("quiet", "quiet", "Quiet output (minimal detail)", out), 'q'));
    cmd.args.push_back(with_values<TbStyle>(value("tb", "tb", "TB", "Traceback style: detail (default), line, no", out)));
    // The need for --tb=detail is stated in the help only; the parser accepts this flag with any
    // traceback style.
    cmd.args.push_back(
        flag("show_locals", "show-locals", "Show local variables in diagnostic frames (requires --tb=detail)", out));
    cmd.args.push_back(
        flag("show_internals", "show-internals", "Show vornale internal frames in trace (requires --tb=detail)", out));
    cmd.args.push_back(flag("tips", "tips", "Expand assertions-without-messages tip list", out));
    cmd.args.push_back(flag("warnings", "warnings", "Expand captured Python warnings list", out));
    cmd.args.push_back(with_values<ColorMode>(value("color", "color", "COLOR", "Color output mode: auto, always, never", out)));
    cmd.args.push_back(unsigned_value(value("durations", "durations", "N", "Show the N slowest tests at end of run", out)));
    cmd.args.push_back(flag("collection_profile", "collection-profile",
                            "Show collection timing breakdown (prescan, Python import, fixture resolution)", out));
    // As with --strict, the mode is read only after '='; a bare --keep-tmp stands for "failed".
    cmd.args.push_back(attached(with_values<KeepTmpMode>(value("keep_tmp", "keep-tmp", "MODE", kKeepTmpHelp, out)), "failed"));

    const std::string rep = "Reports";
    cmd.args.push_back(value("json", "json", "PATH", "Write CTRF JSON results to PATH", rep));
    cmd.args.push_back(value("junit_xml", "junit-xml", "PATH", "Write JUnit XML results to PATH", rep));
    cmd.args.push_back(flag("cov", "cov", "Enable coverage collection via coverage.py", rep));
    cmd.args.push_back(with_values<CovReportFormat>(
        value("cov_report", "cov-report", "FORMAT", "Coverage report format (requires --cov)", rep)));
}

// Empties the matches as it goes: each id is taken out when read, so a second call on the same
// object would find these options absent. Pass the matches of the `run` subcommand, not those of
// the root.
RunArgs take_run_args(parser::Matches& m) {
    RunArgs r;
    auto flag_of = [&](std::string_view id) {
        auto a = m.take(id);
        return a && a->occurrences > 0;
    };
    // An option that is absent and one recorded without values both give nullopt, so callers need
    // a single test. Only the first value is used.
    auto text_of = [&](std::string_view id) -> std::optional<std::string> {
        auto a = m.take(id);
        if (!a || a->values.empty()) return std::nullopt;
        return a->values.front();
    };
    // An absent option stays empty and does not become 0, because 0 can be a real setting: for
    // --maxfail it means no limit.
    auto number_of = [&](std::string_view id) -> std::optional<std::uint64_t> {
        auto t = text_of(id);
        if (!t) return std::nullopt;
        return read_unsigned(*t);
    };
    if (auto a = m.take("paths")) r.paths = a->values;
    // These three calls read the groups that add_run_args adds through the matching add_
    // functions, and they take their ids out of the same matches.
    r.filter = take_filtering_args(m);
    r.failed_filter = take_failed_filter_args(m);
    r.verbosity = take_verbosity_args(m);
    r.exitfirst = flag_of("exitfirst");
    r.maxfail = number_of("maxfail");
    r.serial = flag_of("serial");
    r.doctest_modules = flag_of("doctest_modules");
    // A text the validator accepted parses again here, so the automatic count is a fallback for
    // text that did not pass through it.
    if (auto t = text_of("workers")) r.workers = WorkerCount::from_str(*t).value_or(WorkerCount::automatic());
    if (auto t = text_of("schedule")) r.schedule = from_text<ScheduleStrategy>(*t);
    r.timeout = number_of("timeout");
    r.retries = number_of("retries");
    // A bare --strict arrives as the text "abort", so it cannot be told apart from --strict=abort
    // here. Without the option, the field keeps its default.
    if (auto t = text_of("strict")) r.strict = from_text<StrictMode>(*t);
    r.quiet = flag_of("quiet");
    if (auto t = text_of("tb")) r.tb = from_text<TbStyle>(*t);
    r.show_locals = flag_of("show_locals");
    r.show_internals = flag_of("show_internals");
    r.tips = flag_of("tips");
    r.warnings = flag_of("warnings");
    if (auto t = text_of("color")) r.color = from_text<ColorMode>(*t);
    r.durations = number_of("durations");
    r.collection_profile = flag_of("collection_profile");
    if (auto t = text_of("keep_tmp")) r.keep_tmp = from_text<KeepTmpMode>(*t);
    r.json = text_of("json");
    r.junit_xml = text_of("junit_xml");
    r.cov = flag_of("cov");
    // Read whether or not --cov was given; the two fields are filled independently.
    if (auto t = text_of("cov_report")) r.cov_report = from_text<CovReportFormat>(*t);
    return r;
}

}  // namespace vornale::config::cli
