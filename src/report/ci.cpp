/*
 * Gathers the results of a run in memory and prints them at its end. test_completed adds a
 * character to the progress line and holds a text for a failure, pre_finish writes both, and
 * finish adds the collection errors and the summary. Because failures are held and not written at
 * once, a later flaky outcome can still take back the failure of the same test. pre_finish keeps
 * what it has printed and finish already calls it, so it is meant to run once.
 */
#include "report/ci.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/colors.hpp"
#include "core/types/parallel_context.hpp"
#include "report/format/diagnostic.hpp"
#include "report/print.hpp"

namespace vornale::report {

namespace {

// Strips only ASCII blanks and returns a view into `s`, so the caller's text must outlive the
// result.
std::string_view trim(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string_view progress_char(const TestOutcome& outcome) {
    switch (outcome.kind()) {
        case OutcomeKind::Passed:
            // The middle dot marks a pass with asserts that carry no message. It is two bytes in
            // UTF-8, so the result has to be a string and not a char.
            return std::get<outcome::Passed>(outcome.value).no_message_lines.present() ? "·" : ".";
        case OutcomeKind::Failed: return "F";
        case OutcomeKind::Error: return "E";
        case OutcomeKind::Skipped: return "s";
        case OutcomeKind::Warned: return ".";
        case OutcomeKind::XFailed: return "x";
        case OutcomeKind::XPassed: return "X";
        case OutcomeKind::Timeout: return "T";
        case OutcomeKind::Flaky: return "f";
        case OutcomeKind::Unknown: break;
    }
    return "?";
}

std::optional<std::string> line_record(const TestItem& item, const TestOutcome& outcome,
                                       std::string_view context_line) {
    const OutcomeKind kind = outcome.kind();
    if (kind != OutcomeKind::Failed && kind != OutcomeKind::Error && kind != OutcomeKind::Timeout) return std::nullopt;
    std::string_view word = kind == OutcomeKind::Failed ? "FAILED" : kind == OutcomeKind::Error ? "ERROR" : "TIMEOUT";
    LineNo line = 0;
    std::string_view message;
    if (const FailureDiagnostic* d = outcome.diagnostic()) {
        line = d->lineno;
        message = d->message;
    } else {
        message = std::get<outcome::Timeout>(outcome.value).message;
    }
    // Seven columns is the length of TIMEOUT, so the node ids line up: FAILED gets one space of
    // padding and ERROR two.
    std::string record = fmt::format("{:<7} {}   :{}   {}", word, item.node_id.view(), line, message);
    if (!context_line.empty()) record += "  " + std::string(trim(context_line));
    return record;
}

void CiReporter::test_completed(const TestItem& item, const TestOutcome& outcome,
                                const ParallelContext* context, DurationMs) {
    // Comes before the early returns below, so every completed test adds to the progress line,
    // whatever its outcome.
    progress_ += progress_char(outcome);
    const OutcomeKind kind = outcome.kind();
    if (kind == OutcomeKind::Flaky) {
        // Only the failure of this very test goes: another test whose id merely contains this one
        // keeps its block, and a parametrised case is found although its header omits the id.
        std::erase_if(failures_, [&](const Held& h) { return h.node_id == item.node_id; });
        return;
    }
    if (kind != OutcomeKind::Failed && kind != OutcomeKind::Error && kind != OutcomeKind::Timeout) return;
    const bool c = opts_.color;

    if (opts_.tb == config::TbStyle::Line) {
        std::string context_line = context ? context->fmt_line(c) : std::string();
        if (auto record = line_record(item, outcome, context_line))
            failures_.push_back(Held{item.node_id, std::move(*record)});
        return;
    }

    std::string block = format::fmt_diagnostic_block(item, outcome, opts_.tb, opts_.show_locals, c);
    // The block is empty for every traceback style but Detail. Nothing is held then, and the
    // failures section does not appear.
    if (block.empty()) return;
    std::string header;
    // A timeout shares the word and colour of an error here, while line_record gives it a word of
    // its own.
    auto style = kind == OutcomeKind::Failed ? colors::color_fail : colors::color_error_token;
    if (!item.param_id) {
        header = style(std::string(kind == OutcomeKind::Failed ? "FAILED  " : "ERROR   ") + item.node_id.to_owned(), c);
    } else {
        // A parametrised case is headed by its parameter id and function name. Without colour the
        // separator is plain ASCII.
        header = style(*item.param_id, c) + (c ? " · " : " - ") + colors::color_dim(item.fn_name.view(), c);
    }
    std::string text = header + "\n" + block;
    if (context) text += "\n" + context->fmt_line(c);
    failures_.push_back(Held{item.node_id, std::move(text)});
}

void CiReporter::pre_finish() {
    if (!progress_.empty()) out_->write(progress_ + "\n");
    if (!failures_.empty()) {
        std::size_t w = format::sep_width();
        // The width is unsigned, so a terminal narrower than 8 columns would make the subtraction
        // wrap; it gets a rule of length 0 instead.
        out_->write("\nFAILURES " + rule(w >= 8 ? w - 8 : 0, opts_.color) + "\n");
        for (const auto& f : failures_) out_->write(f.text + "\n");
    }
    print_strict_suite_section(opts_, *out_);
}

ExitCode CiReporter::finish(const std::vector<CollectError>& errors, bool interrupted, const ReporterSession& session) {
    pre_finish();
    print_collect_errors(errors, opts_.color, *out_);
    return print_summary_section(session, opts_, errors.size(), interrupted, *out_);
}

}  // namespace vornale::report
