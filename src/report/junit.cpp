/*
 * Turns test outcomes into a JUnit XML document. Completed tests and strict-mode violations become
 * entries in `results_`; `finish` appends the collection errors, renders the list and writes it to
 * `path_`. Nothing is written earlier, because the opening elements carry totals over the whole
 * list. As `finish` adds to that same list, it has to come last and be called once. Names are made
 * root-relative and dotted before they are stored, while escaping waits until rendering, so the
 * stored results hold plain text.
 */
#include "report/junit.hpp"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <tuple>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/text/utf8.hpp"
#include "report/failure_text.hpp"
#include "report/portable.hpp"
#include "core/files/write_whole.hpp"

namespace vornale::report {

namespace {

// The five special characters as entities. Inside an attribute a parser would turn tab, line feed
// and carriage return into blanks, and in text it turns a carriage return into a line feed, so
// those are written as character references where they would otherwise change.
std::string escape(std::string_view text, bool attribute) {
    // Forbidden characters and bad bytes are replaced first, so the loop below sees valid UTF-8
    // and can work byte by byte: the characters it looks for are ASCII and cannot occur inside a
    // longer sequence.
    std::string safe = xml_safe(text);
    std::string out;
    out.reserve(safe.size() + safe.size() / 8);
    for (char c : safe) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\'': out += "&apos;"; break;
            case '"': out += "&quot;"; break;
            case '\r': out += "&#13;"; break;
            case '\t': out += attribute ? "&#9;" : "\t"; break;
            case '\n': out += attribute ? "&#10;" : "\n"; break;
            default: out += c;
        }
    }
    return out;
}

std::string attr(std::string_view text) { return escape(text, true); }
std::string body(std::string_view text) { return escape(text, false); }

std::string dotted(std::string_view module) {
    // Only a final ".py" goes; without this the loop would turn "tests/test_a.py" into
    // "tests.test_a.py" rather than "tests.test_a".
    if (module.size() >= 3 && module.ends_with(".py")) module.remove_suffix(3);
    std::string out(module);
    for (char& c : out)
        if (c == '/') c = '.';
    return out;
}

// "TestA::Inner" as "TestA.Inner".
std::string dotted_classes(std::string_view classes) {
    std::string out;
    for (std::size_t at = 0;;) {
        auto sep = classes.find("::", at);
        // On the last part `sep` is npos and the count becomes huge, which substr clamps to the
        // end of the text. For "TestA::Inner", `sep` is 5, the next part starts at 7, and the
        // second round takes the rest.
        out += classes.substr(at, sep - at);
        if (sep == std::string_view::npos) return out;
        out += '.';
        at = sep + 2;
    }
}

// The test's classes (before the last "::" of its name, a parameter id not counted) and its own name.
std::pair<std::string_view, std::string_view> split_classes(std::string_view fn) {
    // The search stops at the first '[' because a parameter id may itself hold "::":
    // "TestA::test_m[x::y]" splits into "TestA" and "test_m[x::y]". The results are views into
    // `fn`, so its storage must outlive them.
    auto sep = fn.substr(0, fn.find('[')).rfind("::");
    if (sep == std::string_view::npos) return {{}, fn};
    return {fn.substr(0, sep), fn.substr(sep + 2)};
}

std::string hostname() {
    char name[HOST_NAME_MAX + 1] = {};
    // One byte is held back from the call, so the zeroed array stays terminated even when a long
    // name is cut.
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

}  // namespace

std::string junit_failure_type(std::string_view message, std::string_view fallback) {
    // A dotted name whose last part begins with a capital letter, then ": " or the end of the first line.
    std::size_t end = 0;
    // Where the current part of the dotted name starts; `end > last_part` therefore means that
    // this part has at least one character. It keeps a digit or another dot from opening a part.
    std::size_t last_part = 0;
    while (end < message.size()) {
        char c = message[end];
        bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (end > last_part && c >= '0' && c <= '9');
        if (word) {
            ++end;
        } else if (c == '.' && end > last_part) {
            last_part = ++end;
        } else {
            break;
        }
    }
    // A trailing dot leaves `end == last_part`, possibly at the end of the message, so that test
    // must come before the character is read. "assert x" falls back here, as its last part starts
    // with a small letter.
    if (end == 0 || end == last_part || !(message[last_part] >= 'A' && message[last_part] <= 'Z')) return std::string(fallback);
    std::string_view rest = message.substr(end);
    // What follows the name decides whether it is a type: "json.JSONDecodeError: bad" gives
    // "json.JSONDecodeError", but "Expected 3 items" falls back, since a blank follows the first
    // word.
    if (rest.empty() || rest.starts_with(": ") || rest.front() == '\n' || rest.front() == '\r') return std::string(message.substr(0, end));
    return std::string(fallback);
}

std::pair<std::string, std::string> junit_names(std::string_view node_id) {
    auto sep = node_id.find("::");
    if (sep == std::string_view::npos) return {{}, std::string(node_id)};
    std::string classname = dotted(node_id.substr(0, sep));
    // The classes are split from what follows the first "::", so the module path is never taken
    // for a class.
    auto [classes, name] = split_classes(node_id.substr(sep + 2));
    if (!classes.empty()) classname += "." + dotted_classes(classes);
    return {std::move(classname), std::string(name)};
}

std::string junit_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms / 1000);
    std::tm utc{};
    gmtime_r(&secs, &utc);
    char day[32];
    std::strftime(day, sizeof day, "%Y-%m-%dT%H:%M:%S", &utc);
    // The remainder is padded to three digits: 5007 ms is second 5 with ".007". The offset can be
    // fixed text because `gmtime_r` has already given UTC.
    return fmt::format("{}.{:03}+00:00", day, ms % 1000);
}

std::string xml_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        // Plain ASCII is by far the most common text; it needs no decoding.
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x80) {
            out += text[i++];
            continue;
        }
        // Invalid UTF-8, an encoded surrogate among it, reads as one replacement per bad byte.
        auto d = text::decode_at(text, i);
        char32_t cp = d.cp;
        bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                       (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        // A well-formed but forbidden character is replaced as a whole, so U+FFFE gives one
        // replacement, not one for each of its bytes.
        if (allowed && !d.invalid()) out += text.substr(i, d.len);
        else out += text::kReplacement;
        i += d.len;
    }
    return out;
}

std::string junit_classname(std::string_view node_id) {
    auto sep = node_id.find("::");
    if (sep == std::string_view::npos) return {};
    // Classes are left out here, unlike in `junit_names`; `test_completed` adds them from the
    // function name.
    return dotted(node_id.substr(0, sep));
}

void JunitReporter::test_completed(const TestItem& item, const TestOutcome& outcome, const ParallelContext*,
                                   DurationMs duration) {
    JunitResult r;
    // The id is kept as it came, not root-relative, because it is the key by which a retry finds
    // the earlier result.
    r.node_id = item.node_id.to_owned();
    r.classname = junit_classname(portable_node_id(item.node_id.view(), rootdir_));
    auto [classes, fn] = split_classes(item.fn_name.view());
    // The joining dot is added only after a module path, so that a class name never starts with a
    // dot when there is none.
    if (!classes.empty()) r.classname += (r.classname.empty() ? "" : ".") + dotted_classes(classes);
    r.name = std::string(fn);
    if (item.param_id) r.name += "[" + *item.param_id + "]";
    // Durations arrive in milliseconds and JUnit counts seconds: 1500 becomes 1.5.
    r.time = duration / 1000.0;
    switch (outcome.kind()) {
        case OutcomeKind::Failed:
            r.kind = JunitKind::Failure;
            // The diagnostic is dereferenced without a check, here and for errors, so outcomes of
            // these two kinds must carry one.
            r.message = outcome.diagnostic()->message;
            r.type = junit_failure_type(r.message, "AssertionError");
            r.text = failure_text(*outcome.diagnostic(), rootdir_);
            break;
        case OutcomeKind::Error:
            r.kind = JunitKind::Error;
            r.message = outcome.diagnostic()->message;
            r.type = junit_failure_type(r.message, "Error");
            r.text = failure_text(*outcome.diagnostic(), rootdir_);
            break;
        case OutcomeKind::Skipped:
            r.kind = JunitKind::Skipped;
            r.message = std::get<outcome::Skipped>(outcome.value).reason;
            break;
        // A warned test stays `Passed`. Its message is stored, but `render_junit` writes a passed
        // result's message only when it is flaky.
        case OutcomeKind::Warned: r.message = std::get<outcome::Warned>(outcome.value).message; break;
        case OutcomeKind::XFailed:
            r.kind = JunitKind::Skipped;
            r.message = std::get<outcome::XFailed>(outcome.value).reason;
            break;
        case OutcomeKind::XPassed:
            // Without `strict` an unexpected pass stays an ordinary pass with no message.
            if (std::get<outcome::XPassed>(outcome.value).strict) {
                r.kind = JunitKind::Failure;
                r.message = std::string(kStrictXpassMessage);
                r.type = "XPassStrict";
            }
            break;
        case OutcomeKind::Timeout:
            r.kind = JunitKind::Error;
            // No `text` is set, so the rendered body falls back to this message.
            r.message = std::get<outcome::Timeout>(outcome.value).message;
            r.type = "Timeout";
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
        if (auto it = first_of_.find(r.node_id); it != first_of_.end()) {
            results_[it->second] = std::move(r);
            return;
        }
    }
    // This must precede the push: the current size is the index the result is about to get, and
    // the id is still intact before the move. A repeated id keeps pointing at its first result.
    first_of_.try_emplace(r.node_id, results_.size());
    results_.push_back(std::move(r));
}

void JunitReporter::record_strict_violation(const std::optional<NodeId>& node_id, std::string message) {
    JunitResult r;
    if (!node_id) r.name = "<strict>";
    else std::tie(r.classname, r.name) = junit_names(portable_node_id(node_id->view(), rootdir_));
    r.kind = JunitKind::Failure;
    r.type = "StrictViolation";
    r.message = std::move(message);
    // The violation is not entered in `first_of_`, so a later retry of the same test cannot
    // overwrite it.
    results_.push_back(std::move(r));
}

std::string render_junit(const std::vector<JunitResult>& results, const JunitSuite& suite) {
    std::uint64_t failures = 0, errors = 0, skipped = 0;
    std::size_t text_size = 0;
    for (const auto& r : results) {
        failures += r.kind == JunitKind::Failure;
        errors += r.kind == JunitKind::Error;
        skipped += r.kind == JunitKind::Skipped;
        // A size estimate to spare reallocations: a message may appear both as attribute and as
        // body, hence twice, and 140 allows for the markup. Escaping may exceed it, and the string
        // then simply grows.
        text_size += r.classname.size() + r.name.size() + 2 * r.message.size() + r.text.size() + 140;
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out.reserve(text_size + 400);
    out += fmt::format("<testsuites tests=\"{}\" failures=\"{}\" errors=\"{}\" time=\"{:.3f}\">\n", results.size(),
                       failures, errors, suite.seconds);
    out += fmt::format(
        "  <testsuite name=\"vornale\" tests=\"{}\" failures=\"{}\" errors=\"{}\" skipped=\"{}\" time=\"{:.3f}\"",
        results.size(), failures, errors, skipped, suite.seconds);
    if (!suite.timestamp.empty()) out += fmt::format(" timestamp=\"{}\"", attr(suite.timestamp));
    if (!suite.hostname.empty()) out += fmt::format(" hostname=\"{}\"", attr(suite.hostname));
    // The suite's start tag is still open here, so an empty run closes it on the spot.
    if (results.empty()) return out + "/>\n</testsuites>";
    out += '>';
    for (const auto& r : results) {
        // A reader takes no "inf" or "nan" for a time; such a duration counts as 0.
        out += fmt::format("\n    <testcase classname=\"{}\" name=\"{}\" time=\"{:.3f}\"", attr(r.classname),
                           attr(r.name), std::isfinite(r.time) ? r.time : 0.0);
        if (r.kind == JunitKind::Passed) {
            if (r.flaky && !r.message.empty())
                out += ">\n      <system-out>" + body(r.message) + "</system-out>\n    </testcase>";
            else
                out += "/>";
            continue;
        }
        std::string_view tag = r.kind == JunitKind::Failure ? "failure" : r.kind == JunitKind::Error ? "error" : "skipped";
        out += ">\n      <";
        out += tag;
        // The attribute gets the first line only; without a line break find_first_of gives npos
        // and the whole message is taken.
        std::string_view first = std::string_view(r.message).substr(0, r.message.find_first_of("\r\n"));
        if (r.kind == JunitKind::Skipped) {
            if (!r.message.empty()) out += fmt::format(" message=\"{}\"", attr(first));
        } else {
            out += fmt::format(" type=\"{}\" message=\"{}\"",
                               attr(r.type.empty() ? (r.kind == JunitKind::Failure ? "AssertionError" : "Error") : r.type),
                               attr(first));
        }
        // A failure or an error carries its whole text, as CI systems show it under the test; a
        // skip carries a reason of more than one line.
        const std::string& text = r.kind != JunitKind::Skipped && !r.text.empty() ? r.text : r.message;
        // A one-line skip reason is already complete in the attribute and gets no body, while
        // "a\nb" gives the attribute "a" and a body with both lines. A failure has a body whenever
        // there is any text.
        bool has_body = r.kind == JunitKind::Skipped ? text.find_first_of("\r\n") != std::string::npos : !text.empty();
        if (has_body) out += ">" + body(text) + "</" + std::string(tag) + ">";
        else out += "/>";
        out += "\n    </testcase>";
    }
    out += "\n  </testsuite>\n</testsuites>";
    return out;
}

ExitCode JunitReporter::finish(const std::vector<CollectError>& errors, bool, const ReporterSession&) {
    for (const auto& e : errors) {
        JunitResult r;
        // An error without a path keeps an empty class name.
        if (const std::string* path = e.path()) r.classname = dotted(root_relative(*path, rootdir_));
        r.name = "<collection>";
        r.kind = JunitKind::Error;
        r.type = "CollectionError";
        r.message = e.text();
        results_.push_back(std::move(r));
    }
    // The length comes from the steady clock, which adjustments of the system time do not disturb;
    // the timestamp needs the system clock, hence two start points.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    auto written = files::write_through_file(path_, render_junit(results_, JunitSuite{seconds, junit_timestamp(started_at_),
                                                                                  hostname()}));
    if (!written) {
        std::string line = fmt::format("error: failed to write JUnit XML to {}: {}\n", path_, written.error());
        console::write_err(line);
        return exit_code::kUsageError;
    }
    // Failed tests and collection errors do not alter the value returned here; only a failed write
    // does.
    return exit_code::kNoOpinion;
}

}  // namespace vornale::report
