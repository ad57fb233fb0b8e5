/*
 * Decides which log events pass, by target and level, and turns each one that does into a single
 * line of text. install_subscriber reads the filter once and publishes a Subscriber through an
 * atomic pointer; enabled and emit load that pointer without a lock and admit nothing until it is
 * set. An admitted event is rendered in emit, stamped with the time by the spdlog logger and
 * handed by WriterSink to the console writer. Levels compare as numbers: an event passes when its
 * number is not above the limit for its target.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "core/log_writer.hpp"

namespace vornale::log {

namespace {

struct Directive {
    std::string target;  // empty: the default directive
    int level = 0;       // 0 off .. 5 trace
};

std::optional<int> parse_level(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "off") return 0;
    if (lower == "error") return 1;
    if (lower == "warn") return 2;
    if (lower == "info") return 3;
    if (lower == "debug") return 4;
    if (lower == "trace") return 5;
    return std::nullopt;
}

// One bad part rejects the whole text, so a filter is never half applied; text without a single
// part gives nullopt as well. For example "a::b=debug, info" gives {"a::b", 4} and {"", 3}, while
// "a::b" alone gives {"a::b", 5}.
std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.front()))) part.remove_prefix(1);
        while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.remove_suffix(1);
        if (!part.empty()) {
            auto eq = part.find('=');
            if (eq == std::string_view::npos) {
                // Level names are tried first, so a lone "info" sets the default level and cannot
                // select a target of that name.
                if (auto level = parse_level(part))
                    out.push_back({"", *level});
                else if (std::all_of(part.begin(), part.end(), [](char c) {
                             return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':';
                         }))
                    out.push_back({std::string(part), 5});
                else
                    return std::nullopt;
            } else {
                // The split is at the first '=', so "a=b=info" fails because "b=info" is no level.
                auto level = parse_level(part.substr(eq + 1));
                if (!level || eq == 0) return std::nullopt;
                out.push_back({std::string(part.substr(0, eq)), *level});
            }
        }
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// A directive covers its own target and those nested below it, by whole segments: "a::b" matches
// "a::b" and "a::b::c" but not "a::bc".
bool target_matches(std::string_view directive, std::string_view target) {
    if (target.substr(0, directive.size()) != directive) return false;
    return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

// The longest matching target wins, and the default, with length 0, yields to any of them. With no
// match the limit is 0, below Error, so "a=debug" alone silences every target outside "a", errors
// included.
int max_level_for(const std::vector<Directive>& directives, std::string_view target) {
    const Directive* best = nullptr;
    for (const auto& d : directives) {
        if (!d.target.empty() && !target_matches(d.target, target)) continue;
        // With >= the later of two equally long matches wins: "a=info,a=debug" gives 4.
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : 0;
}

// Only events at level error pass when the variable is unset or unreadable.
const std::vector<Directive> kFallback{{"", 1}};

class WriterSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit WriterSink(console::PbMakeWriter writer) : writer_(std::move(writer)) {}

protected:
    // base_sink calls this with its mutex held, so one thread at a time uses the formatter and the
    // writer.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        writer_.write_event(std::string_view(formatted.data(), formatted.size()));
    }
    // Nothing is held back between events, as sink_it_ hands each one on before it returns.
    void flush_() override {}

private:
    console::PbMakeWriter writer_;
};

// Once published it is neither changed nor freed, which lets readers on other threads use the
// plain pointer without a lock.
struct Subscriber {
    std::vector<Directive> directives;
    std::shared_ptr<spdlog::logger> logger;
    bool color = true;
};

std::atomic<Subscriber*> g_subscriber{nullptr};
std::once_flag g_install_once;

// Names are padded on the left to five columns so that the targets after them line up.
constexpr std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "TRACE";
}

constexpr std::string_view level_color(Level level) {
    switch (level) {
        case Level::Error: return "\x1b[31m";
        case Level::Warn: return "\x1b[33m";
        case Level::Info: return "\x1b[32m";
        case Level::Debug: return "\x1b[34m";
        case Level::Trace: return "\x1b[35m";
    }
    return "";
}

}  // namespace

// Applies the same parsing and fallback as the installed filter, but to the given text and without
// touching the subscriber. `parsed` may be null; it tells a fallback to errors only from a filter
// that was understood.
bool filter_admits(std::string_view directives, Level level, std::string_view target, bool* parsed) {
    auto d = parse_directives(directives);
    if (parsed) *parsed = d.has_value();
    return static_cast<int>(level) <= max_level_for(d ? *d : kFallback, target);
}

bool install_subscriber() {
    bool installed = false;
    // Callers that arrive during the first installation wait here until it is complete, then
    // return false.
    std::call_once(g_install_once, [&] {
        auto* sub = new Subscriber();
        const char* env = std::getenv("SPDLOG_LEVEL");
        std::optional<std::vector<Directive>> parsed;
        if (env) parsed = parse_directives(env);
        // An unset variable and one that does not parse both end in the fallback.
        sub->directives = parsed ? std::move(*parsed) : kFallback;
        // Escapes only where a terminal shows them: log lines go to standard error, and a file or
        // pipe there (a CI log) gets plain text.
        const char* no_color = std::getenv("NO_COLOR");
        // An empty NO_COLOR counts as unset.
        sub->color = !(no_color && *no_color) && ::isatty(STDERR_FILENO) == 1;
        auto sink = std::make_shared<WriterSink>(console::PbMakeWriter(console::progress_handle()));
        // The end-of-line string is empty because the writer ends the line itself.
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v",
                                                                        spdlog::pattern_time_type::utc, ""));
        sub->logger = std::make_shared<spdlog::logger>("vornale", sink);
        // The logger lets everything through, since emit has already applied the filter.
        sub->logger->set_level(spdlog::level::trace);
        // Stored last, with release order: a thread that loads the pointer with acquire sees the
        // directives and the logger complete.
        g_subscriber.store(sub, std::memory_order_release);
        installed = true;
    });
    return installed;
}

bool enabled(Level level, std::string_view target) {
    Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
    return sub && static_cast<int>(level) <= max_level_for(sub->directives, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    Subscriber* sub = g_subscriber.load(std::memory_order_acquire);
    if (!sub || static_cast<int>(level) > max_level_for(sub->directives, target)) return;
    std::string text;
    if (sub->color)
        text = fmt::format("{}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", level_color(level), level_name(level), target, message);
    else
        text = fmt::format("{} {}: {}", level_name(level), target, message);
    for (const auto& [name, value] : fields) {
        if (sub->color)
            fmt::format_to(std::back_inserter(text), " \x1b[3m{}\x1b[0m={}", name, value);
        else
            fmt::format_to(std::back_inserter(text), " {}={}", name, value);
    }
    // The real level is already part of the text, so info is used for every event. The text goes
    // in as a finished message, not a format string, so braces in it are kept as they are.
    sub->logger->log(spdlog::level::info, std::string_view(text));
}

}  // namespace vornale::log
