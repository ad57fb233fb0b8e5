#include "report/junit.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/console.hpp"
#include "report/write_file.hpp"

namespace vornale::report {

namespace {

std::string escape(std::string_view text) {
    std::string safe = xml_safe(text);
    std::string out;
    out.reserve(safe.size());
    for (char c : safe) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string dotted(std::string_view module) {
    if (module.size() >= 3 && module.ends_with(".py")) module.remove_suffix(3);
    std::string out(module);
    for (char& c : out)
        if (c == '/') c = '.';
    return out;
}

}  // namespace

std::string xml_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\t' && c != '\n' && c != '\r') out += "\xEF\xBF\xBD";
        else out += c;
    }
    return out;
}

std::string junit_classname(std::string_view node_id) {
    auto sep = node_id.find("::");
    if (sep == std::string_view::npos) return {};
    return dotted(node_id.substr(0, sep));
}

void JunitReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const execution::ParallelContext*,
                                   DurationMs duration) {
    JunitResult r;
    r.node_id = item.node_id.to_owned();
    r.classname = junit_classname(item.node_id.view());
    r.name = std::string(item.fn_name.view());
    if (item.param_id) r.name += "[" + *item.param_id + "]";
    r.time = duration / 1000.0;
    switch (outcome.kind()) {
        case OutcomeKind::Failed:
            r.kind = JunitKind::Failure;
            r.message = outcome.diagnostic()->message;
            break;
        case OutcomeKind::Error:
            r.kind = JunitKind::Error;
            r.message = outcome.diagnostic()->message;
            break;
        case OutcomeKind::Skipped:
            r.kind = JunitKind::Skipped;
            r.message = std::get<outcome::Skipped>(outcome.value).reason;
            break;
        case OutcomeKind::Warned: r.message = std::get<outcome::Warned>(outcome.value).message; break;
        case OutcomeKind::XFailed:
            r.kind = JunitKind::Skipped;
            r.message = std::get<outcome::XFailed>(outcome.value).reason;
            break;
        case OutcomeKind::XPassed:
            if (std::get<outcome::XPassed>(outcome.value).strict) {
                r.kind = JunitKind::Failure;
                r.message = "expected failure but test passed (strict xfail)";
            }
            break;
        case OutcomeKind::Timeout:
            r.kind = JunitKind::Error;
            r.message = std::get<outcome::Timeout>(outcome.value).message;
            break;
        case OutcomeKind::Flaky:
            r.message = std::get<outcome::Flaky>(outcome.value).message;
            r.flaky = true;
            break;
        case OutcomeKind::Passed:
        case OutcomeKind::Unknown: break;
    }
    if (r.flaky) {
        // One test case per test: the retry's result takes the place of the first attempt's.
        for (auto& earlier : results_) {
            if (earlier.node_id == r.node_id) {
                earlier = std::move(r);
                return;
            }
        }
    }
    results_.push_back(std::move(r));
}

void JunitReporter::record_strict_violation(const std::optional<NodeId>& node_id, std::string message) {
    JunitResult r;
    if (!node_id) {
        r.name = "<strict>";
    } else {
        std::string_view id = node_id->view();
        auto sep = id.find("::");
        if (sep == std::string_view::npos) {
            r.name = std::string(id);
        } else {
            r.classname = dotted(id.substr(0, sep));
            r.name = std::string(id.substr(sep + 2));
        }
    }
    r.kind = JunitKind::Failure;
    r.message = std::move(message);
    results_.push_back(std::move(r));
}

std::string render_junit(const std::vector<JunitResult>& results, double suite_seconds) {
    std::uint64_t failures = 0, errors = 0, skipped = 0;
    for (const auto& r : results) {
        failures += r.kind == JunitKind::Failure;
        errors += r.kind == JunitKind::Error;
        skipped += r.kind == JunitKind::Skipped;
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += fmt::format("<testsuites tests=\"{}\" failures=\"{}\" errors=\"{}\" time=\"{:.3f}\">\n", results.size(),
                       failures, errors, suite_seconds);
    out += fmt::format(
        "  <testsuite name=\"vornale\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\" time=\"{:.3f}\">",
        results.size(), failures, errors, skipped, suite_seconds);
    for (const auto& r : results) {
        out += fmt::format("\n    <testcase classname=\"{}\" name=\"{}\" time=\"{:.3f}\"", escape(r.classname),
                           escape(r.name), r.time);
        if (r.kind == JunitKind::Passed) {
            if (r.flaky && !r.message.empty())
                out += ">\n      <system-out>" + escape(r.message) + "</system-out>\n    </testcase>";
            else
                out += "/>";
            continue;
        }
        std::string_view tag = r.kind == JunitKind::Failure ? "failure" : r.kind == JunitKind::Error ? "error" : "skipped";
        out += ">\n      <";
        out += tag;
        std::string_view first = std::string_view(r.message).substr(0, r.message.find_first_of("\r\n"));
        if (!(r.kind == JunitKind::Skipped && r.message.empty()))
            out += fmt::format(" message=\"{}\"", escape(first));
        if (r.message.find_first_of("\r\n") == std::string::npos) {
            out += "/>";
        } else {
            out += ">" + escape(r.message) + "</" + std::string(tag) + ">";
        }
        out += "\n    </testcase>";
    }
    out += "\n  </testsuite>\n</testsuites>";
    return out;
}

ExitCode JunitReporter::finish(const std::vector<CollectError>& errors, bool, const ReporterSession&) {
    for (const auto& e : errors) {
        JunitResult r;
        if (const std::string* path = e.path()) r.classname = dotted(*path);
        r.name = "<collection>";
        r.kind = JunitKind::Error;
        r.message = e.text();
        results_.push_back(std::move(r));
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    auto written = write_whole_file(path_, render_junit(results_, seconds));
    if (!written) {
        std::string line = fmt::format("error: failed to write JUnit XML to {}: {}\n", path_, written.error());
        console::write_err(line);
        return exit_code::kUsageError;
    }
    return exit_code::kNoOpinion;
}

}  // namespace vornale::report
