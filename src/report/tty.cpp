/*
 * Shows a run on a terminal: result lines go above a live progress bar, and the closing sections
 * follow once the bar is gone. Started tests put their names in the bar's message, and completed
 * ones take them out again. At normal verbosity failures are held back, parametrized cases first
 * in a group and then in the deferred list, and pre_finish prints them; at other levels each
 * result is printed at once. The free functions lay out one result line and fit it to the
 * terminal's width.
 */
#include "report/tty.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/colors.hpp"
#include "core/log_writer.hpp"
#include "core/text/utf8.hpp"
#include "core/types/parallel_context.hpp"
#include "report/ci.hpp"
#include "report/format/diagnostic.hpp"
#include "report/print.hpp"

namespace vornale::report {

namespace {

constexpr auto kTick = std::chrono::milliseconds(80);

// Compares with listed ASCII blanks, so the bytes of a multi-byte UTF-8 character never match. The
// result is a view into the caller's text.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Leaves the front alone, so the indentation of a diagnostic block's first line survives.
std::string_view trim_end(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

// Five names a to e give "a, b, c, +2 more"; an empty list gives an empty message.
std::string running_message(const std::vector<SharedStr>& names) {
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
        if (i) joined += ", ";
        joined += names[i].view();
    }
    if (names.size() > 3) joined = fmt::format("{}, +{} more", joined, names.size() - 3);
    return joined;
}

// The dots count towards the width: at width 10 a longer name keeps at most 7 columns before them.
// The subtraction is guarded because the width is unsigned.
std::string truncate_name(std::string_view name, std::size_t width) {
    if (text::display_width(name) <= width) return std::string(name);
    return std::string(text::cut_to_width(name, width >= 3 ? width - 3 : 0)) + "...";
}

// Short labels are padded to five columns so the names after them line up. Passed has no label
// because format_test_line draws a glyph for it; Unknown gets an empty one.
std::string outcome_label(const TestOutcome& outcome, bool c) {
    switch (outcome.kind()) {
        case OutcomeKind::Failed: return colors::color_fail("FAIL ", c);
        case OutcomeKind::Error: return colors::color_error_token("ERROR", c);
        case OutcomeKind::Skipped: return colors::color_skip("SKIP ", c);
        case OutcomeKind::Warned: return colors::color_warn("WARN ", c);
        case OutcomeKind::XFailed: return colors::color_dim("XFAIL", c);
        case OutcomeKind::XPassed:
            return std::get<outcome::XPassed>(outcome.value).strict ? colors::color_fail("XPASS", c)
                                                                     : colors::color_warn("XPASS", c);
        case OutcomeKind::Timeout: return colors::color_timeout("TIME ", c);
        case OutcomeKind::Flaky: return colors::color_warn("FLAKY", c);
        case OutcomeKind::Passed:
        case OutcomeKind::Unknown: break;
    }
    return {};
}

// Takes the text before the first colon of each line and skips lines without one. Only
// neighbouring repeats collapse: lines starting "A:", "A:", "B:", "A:" give A, B, A.
std::vector<std::string> warning_categories(std::string_view message) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The start may equal the size, after a final newline or for an empty message; the piece is
    // then empty and the loop ends.
    while (start <= message.size()) {
        auto nl = message.find('\n', start);
        std::string_view piece = message.substr(start, nl == std::string_view::npos ? message.npos : nl - start);
        auto colon = piece.find(':');
        if (colon != std::string_view::npos) {
            std::string category(trim(piece.substr(0, colon)));
            if (out.empty() || out.back() != category) out.push_back(std::move(category));
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

std::string format_test_line(std::size_t width, bool c, const TestItem& item, const TestOutcome& outcome,
                             DurationMs duration) {
    // The name is cut while it is still plain text, so the cut cannot fall inside a colour code.
    std::string name = truncate_name(item.fn_name.view(), width);
    std::string param = item.param_id ? "[ " + colors::color_bold_white(*item.param_id, c) + " ]" : std::string();
    std::string dur = fmt::format("{:.1f}ms", duration);
    switch (outcome.kind()) {
        case OutcomeKind::Passed: {
            // The dot marks a test with the same lines that the session files as tips. Either
            // glyph with its four blanks fills the five columns of a label.
            bool no_msg = std::get<outcome::Passed>(outcome.value).no_message_lines.present();
            std::string glyph = no_msg ? colors::color_dim("·    ", c) : colors::color_dim_green("✓    ", c);
            std::string padded = name;
            std::size_t n = text::display_width(name);
            if (n < width) padded.append(width - n, ' ');
            return " " + glyph + "  " + colors::color_dim(padded + " " + dur, c);
        }
        case OutcomeKind::Skipped:
            return " " + outcome_label(outcome, c) + "  " + format::pad_to(name + param, width) + " " +
                   colors::color_dim(std::get<outcome::Skipped>(outcome.value).reason, c);
        case OutcomeKind::XFailed:
            return " " + outcome_label(outcome, c) + "  " + format::pad_to(name + param, width) + " " +
                   colors::color_dim(std::get<outcome::XFailed>(outcome.value).reason, c);
        case OutcomeKind::Warned: {
            auto cats = warning_categories(std::get<outcome::Warned>(outcome.value).message);
            std::string tail;
            if (!cats.empty()) {
                std::string joined;
                for (std::size_t i = 0; i < cats.size(); ++i) joined += (i ? ", " : "") + cats[i];
                tail = "  " + colors::color_warn(joined, c);
            }
            return " " + outcome_label(outcome, c) + "  " + format::pad_to(name + param, width) + " " +
                   colors::color_dim(dur, c) + tail;
        }
        default:
            return " " + outcome_label(outcome, c) + "  " +
                   format::pad_to(colors::color_cyan(name, c) + param, width) + " " + colors::color_dim(dur, c);
    }
}

namespace {

// The label or glyph with the blanks around it, and the blank and duration after the name column
// ("12345.6ms"): what a test line holds besides its name.
constexpr std::size_t kLineHead = 8;
constexpr std::size_t kLineTail = 10;
constexpr std::size_t kNarrowestName = 10;

}  // namespace

// With 80 columns the room is 80 - 8 - 10 - 1 = 61, so a width of 70 becomes 61 and one of 40
// stays. With 25 columns the room is 6 and the floor of 10 applies; fit_line then cuts what
// overflows. The comparison comes before the subtraction because the values are unsigned.
std::size_t fitted_name_width(std::size_t width, std::size_t columns) {
    if (columns == 0) return width;
    // One column stays free: a line that fills the last one wraps on some terminals.
    std::size_t room = columns > kLineHead + kLineTail + 1 ? columns - kLineHead - kLineTail - 1 : 0;
    return std::min(width, std::max(room, kNarrowestName));
}

// The ellipsis takes one column, so a 50-column text fitted to 40 keeps at most 39 columns of its
// own. The cut may drop the code that ends a colour, hence the reset. Zero columns means no limit.
std::string fit_line(std::string_view text, std::size_t columns, bool color) {
    if (columns == 0 || text::terminal_width(text) <= columns) return std::string(text);
    std::string out(text::cut_to_width(text, columns > 1 ? columns - 1 : 0));
    out += "…";
    if (color) out += "\x1b[0m";
    return out;
}

// opts is copied, not moved: the bar's arguments read it in the same call, and the order in which
// arguments are evaluated is not fixed.
TtyReporter::TtyReporter(ReporterOpts opts)
    : TtyReporter(opts, std::make_shared<ProgressBar>(opts.collected, opts.color), stdout_output(), true) {}

// The bar must not be null, and out is kept as a plain pointer, so it has to outlive the reporter.
TtyReporter::TtyReporter(ReporterOpts opts, std::shared_ptr<ProgressBar> bar, Output& out, bool register_with_log)
    : opts_(std::move(opts)), bar_(std::move(bar)), out_(&out) {
    bar_->enable_steady_tick(kTick);
    if (register_with_log) {
        console::register_bar(bar_);
        registered_ = true;
    }
}

// Cleans up when pre_finish never ran; after it both flags make this a no-op.
TtyReporter::~TtyReporter() {
    if (!finished_bar_) bar_->finish_and_clear();
    if (registered_) {
        auto handle = console::progress_handle();
        std::shared_ptr<console::BarSink> mine;
        {
            std::lock_guard lock(handle->mutex);
            // The bar is taken back only if the handle still holds this one, so a bar registered
            // later stays. The reference moves to a variable outside the block and is released
            // after the mutex.
            if (handle->bar.get() == bar_.get()) mine = std::exchange(handle->bar, nullptr);
        }
    }
}

void TtyReporter::update_running_message() { bar_->set_message(running_message(running_)); }

void TtyReporter::test_started(const TestItem& item) {
    running_.push_back(item.fn_name);
    update_running_message();
}

void TtyReporter::test_not_run(const TestItem& item) {
    // Cases of one function share a name and may run together, so only one entry is removed and
    // the others stay listed.
    auto it = std::find(running_.begin(), running_.end(), item.fn_name);
    if (it != running_.end()) running_.erase(it);
    update_running_message();
}

void TtyReporter::print_entry(const TestItem& item, const TestOutcome& outcome, DurationMs duration,
                              const std::optional<std::string>& context_line) {
    // One print for the whole entry, so the bar is redrawn once, below it.
    const bool c = opts_.color;
    // The line fits the terminal: the name column narrows first, then whatever still overflows
    // (a long parameter id, skip reason or warning list) is cut.
    std::size_t columns = bar_->columns();
    std::string text = format_test_line(fitted_name_width(opts_.name_width, columns), c, item, outcome, duration);
    // Only the result line is cut; the text appended below keeps its full width. The check keeps
    // an unknown width of 0 from wrapping around in the subtraction.
    if (columns > 1) text = fit_line(text, columns - 1, c);
    if (opts_.tb == config::TbStyle::Line) {
        // The same one-line record the CI reporter lists, the worker line at its end.
        if (auto record = line_record(item, outcome, context_line.value_or(std::string())))
            text += "\n" + *record;
        bar_->print_above(text);
        return;
    }
    if (context_line) text += "\n" + *context_line;
    std::string block = format::fmt_diagnostic_block(item, outcome, opts_.tb, opts_.show_locals, c);
    if (!block.empty()) text += "\n" + std::string(trim_end(block));
    bar_->print_above(text);
}

// Keeps the failing cases and drops the rest with the group. Moving out of the cases is fine
// because the group is reset right after.
void TtyReporter::dispatch_group() {
    if (!group_) return;
    for (auto& k : group_->cases)
        if (k.outcome.is_failure())
            deferred_.push_back(Deferred{std::move(k.item), std::move(k.outcome), k.duration, std::nullopt});
    group_.reset();
}

void TtyReporter::test_completed(const TestItem& item, const TestOutcome& outcome,
                                 const ParallelContext* context, DurationMs duration) {
    auto it = std::find(running_.begin(), running_.end(), item.fn_name);
    if (it != running_.end()) running_.erase(it);

    // This has to run before the result is stored below, or it would remove the flaky result
    // itself from the group. The node id is compared because cases share their function name.
    if (outcome.kind() == OutcomeKind::Flaky) {
        // The flaky result replaces the failure held back for the same test, wherever it waits.
        std::erase_if(deferred_, [&](const Deferred& d) { return d.item.node_id == item.node_id; });
        if (group_)
            std::erase_if(group_->cases, [&](const ParametrizeBuffer::Case& k) { return k.item.node_id == item.node_id; });
    }

    if (opts_.verbose != config::Verbosity::Normal) {
        print_entry(item, outcome, duration, std::nullopt);
    } else if (!item.param_id) {
        // The open group goes first, so its failures stay ahead of this test's in the deferred
        // list.
        dispatch_group();
        if (outcome.is_failure()) {
            std::optional<std::string> line;
            // Formatted now, since the deferred entry keeps text and not the caller's context
            // pointer.
            if (context) line = context->fmt_line(opts_.color);
            deferred_.push_back(Deferred{item, outcome, duration, std::move(line)});
        }
    } else {
        // A case of another function closes the group: f[1], f[2], g[1] moves the failures of f
        // out before g starts a group.
        if (group_ && group_->fn_name != item.fn_name) dispatch_group();
        if (!group_) group_ = ParametrizeBuffer{item.fn_name, {}};
        group_->push(item, outcome, duration);
    }
    bar_->inc(1);
    update_running_message();
}

void TtyReporter::pre_finish() {
    // The order matters: the last group joins the deferred list before that is printed, the
    // entries go out through the bar, and the bar is removed before the sections are written
    // straight to the output.
    dispatch_group();
    for (const auto& d : deferred_) print_entry(d.item, d.outcome, d.duration, d.context_line);
    deferred_.clear();
    if (!finished_bar_) {
        bar_->finish_and_clear();
        finished_bar_ = true;
    }
    if (registered_) {
        console::deregister_bar();
        registered_ = false;
    }
    print_strict_suite_section(opts_, *out_);
}

ExitCode TtyReporter::finish(const std::vector<CollectError>& errors, bool interrupted,
                             const ReporterSession& session) {
    // Runs first so that held-back failures appear above the collection errors and the summary,
    // whose result becomes the exit status.
    pre_finish();
    print_collect_errors(errors, opts_.color, *out_);
    return print_summary_section(session, opts_, errors.size(), interrupted, *out_);
}

}  // namespace vornale::report
