// The option groups that several subcommands take in.
#include "config/cli/args.hpp"
#include "config/cli/mod.hpp"

namespace vornale::config::cli {

using namespace build;

// The ids "expression" and "affected" are also the keys by which take_filtering_args looks the
// values up, so an id has to change in both places at once.
void add_filtering_args(parser::CommandDef& cmd) {
    cmd.args.push_back(with_short(
        value("expression", "", "EXPR", "Filter tests using the query DSL expression (e.g. \"name(foo) & mark(slow)\")",
              "Filtering"),
        'E'));
    // An empty REF has a meaning of its own: merge_affected replaces it with `affected_base`,
    // while an absent argument leaves the filter off.
    cmd.args.push_back(attached(
        value("affected", "affected", "REF",
              "Run only tests affected by git changes (default ref from `affected_base` config, or HEAD)", "Filtering"),
        ""));
}

void add_failed_filter_args(parser::CommandDef& cmd) {
    cmd.args.push_back(with_values<FailedMode>(
        value("failed", "failed", "MODE",
              "Failed-test mode: \"only\" runs just failures, \"first\" runs failures before the rest", "Filtering")));
    auto lf = flag("lf", "lf", "Shorthand for --failed=only (run only previously-failed tests)", "Filtering");
    lf.conflicts = {"failed"};
    cmd.args.push_back(lf);
    auto ff = flag("ff", "ff", "Shorthand for --failed=first (run failed tests first, then the rest)", "Filtering");
    // Each pair among failed, lf and ff is declared once: lf names failed, and ff names the other
    // two.
    ff.conflicts = {"failed", "lf"};
    cmd.args.push_back(ff);
}

void add_verbosity_args(parser::CommandDef& cmd) {
    auto count = with_short(flag("verbose_count", "", "Short-form verbosity (-v = detailed, -vv = full)", "Output"), 'v');
    // As a Count, the flag is read through its occurrences and not through a value: -vv arrives as
    // 2, which merge_verbosity turns into Full.
    count.kind = parser::ArgKind::Count;
    cmd.args.push_back(count);
    cmd.args.push_back(attached(
        with_values<Verbosity>(value("verbose", "verbose", "LEVEL",
                                     "Explicit verbosity level (--verbose, --verbose=detailed, --verbose=full)", "Output")),
        "detailed"));
}

FilteringArgs take_filtering_args(parser::Matches& m) {
    FilteringArgs out;
    if (auto a = m.take("expression"); a && !a->values.empty()) out.expression = a->values.front();
    if (auto a = m.take("affected"); a && !a->values.empty()) out.affected = a->values.front();
    return out;
}

// An argument that was not given leaves its field at the default, and from_text yields nothing for
// a text that is not in the FailedMode table.
FailedFilterArgs take_failed_filter_args(parser::Matches& m) {
    FailedFilterArgs out;
    if (auto a = m.take("failed"); a && !a->values.empty()) out.failed = from_text<FailedMode>(a->values.front());
    if (auto a = m.take("lf")) out.lf = a->occurrences > 0;
    if (auto a = m.take("ff")) out.ff = a->occurrences > 0;
    return out;
}

VerbosityArgs take_verbosity_args(parser::Matches& m) {
    VerbosityArgs out;
    // The clamp comes before the narrowing to eight bits; without it 256 occurrences would wrap to
    // 0 and read as no -v at all.
    if (auto a = m.take("verbose_count")) out.verbose_count = static_cast<std::uint8_t>(std::min<std::size_t>(a->occurrences, 255));
    if (auto a = m.take("verbose"); a && !a->values.empty()) out.verbose = from_text<Verbosity>(a->values.front());
    return out;
}

}  // namespace vornale::config::cli
