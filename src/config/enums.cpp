/*
 * Ties each enumerated setting to its texts through one constant table per enum, indexed by the
 * variant's numeric value. The same table serves both directions: to_text indexes it, and
 * possible_values hands it to from_text, which turns a matching position back into a variant. The
 * order of a table must therefore equal the order of the enum in the header. The debug names come
 * from separate lists under the same rule. WorkerCount has no table, since it accepts numbers, and
 * is parsed by hand.
 */
#include "config/enums.hpp"

#include <array>

#include <fmt/format.h>

namespace vornale::config {

namespace {

// The rows follow ScheduleStrategy's declaration: row 0 is LongestFirst, row 1 FailedFirst, row 2
// Random. Swapping two rows would still compile but would silently exchange what the two texts
// select.
constexpr std::array<ValueInfo, 3> kSchedule{{
    {"longest-first", "Longest modules first (based on cached timing data, falls back to item count)"},
    {"failed-first", "Previously-failed modules first"},
    {"random", "Random order (useful for detecting order-dependent tests)"},
}};
constexpr std::array<ValueInfo, 3> kStrict{{{"abort", ""}, {"enforce", ""}, {"off", ""}}};
constexpr std::array<ValueInfo, 3> kTb{{{"detail", ""}, {"line", ""}, {"no", ""}}};
constexpr std::array<ValueInfo, 3> kColor{{
    {"auto", "Detect TTY automatically"},
    {"always", "Always enable color"},
    {"never", "Disable color"},
}};
constexpr std::array<ValueInfo, 3> kKeepTmp{{
    {"cleanup", "Clean up temp dirs after every test (default)"},
    {"failed", "Preserve temp dirs only when the test fails"},
    {"always", "Preserve every temp dir regardless of outcome"},
}};
constexpr std::array<ValueInfo, 2> kFailed{{
    {"only", "Only run previously-failed tests"},
    {"first", "Run failed tests first, then the rest"},
}};
constexpr std::array<ValueInfo, 3> kVerbosity{{{"normal", ""}, {"detailed", ""}, {"full", ""}}};
constexpr std::array<ValueInfo, 5> kCovReport{{
    {"term", "Print coverage table to terminal"},
    {"html", "Generate HTML report (htmlcov/)"},
    {"xml", "Generate Cobertura XML (coverage.xml)"},
    {"json", "Generate JSON report (coverage.json)"},
    {"none", "No report output (just collect .coverage data)"},
}};

// The index is not range-checked, so a variant added to an enum needs its row here before it is
// used; the array size N does not follow the enum.
template <class E, std::size_t N>
std::string_view name_of(const std::array<ValueInfo, N>& values, E v) {
    return values[static_cast<std::size_t>(v)].name;
}

// The array may be a temporary of the caller: the returned view is a copy that points at a string
// literal, which outlives it.
template <class E, std::size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<std::size_t>(v)];
}

}  // namespace

// The span refers to a constant with static storage, so callers may keep it.
template <>
std::span<const ValueInfo> possible_values<ScheduleStrategy>() { return kSchedule; }
template <>
std::span<const ValueInfo> possible_values<StrictMode>() { return kStrict; }
template <>
std::span<const ValueInfo> possible_values<TbStyle>() { return kTb; }
template <>
std::span<const ValueInfo> possible_values<ColorMode>() { return kColor; }
template <>
std::span<const ValueInfo> possible_values<KeepTmpMode>() { return kKeepTmp; }
template <>
std::span<const ValueInfo> possible_values<FailedMode>() { return kFailed; }
template <>
std::span<const ValueInfo> possible_values<Verbosity>() { return kVerbosity; }
template <>
std::span<const ValueInfo> possible_values<CovReportFormat>() { return kCovReport; }

std::string_view to_text(ScheduleStrategy v) { return name_of(kSchedule, v); }
std::string_view to_text(StrictMode v) { return name_of(kStrict, v); }
std::string_view to_text(TbStyle v) { return name_of(kTb, v); }
std::string_view to_text(ColorMode v) { return name_of(kColor, v); }
std::string_view to_text(KeepTmpMode v) { return name_of(kKeepTmp, v); }
std::string_view to_text(FailedMode v) { return name_of(kFailed, v); }
std::string_view to_text(Verbosity v) { return name_of(kVerbosity, v); }
std::string_view to_text(CovReportFormat v) { return name_of(kCovReport, v); }

std::string_view debug_name(ScheduleStrategy v) {
    return pick(std::array<std::string_view, 3>{"LongestFirst", "FailedFirst", "Random"}, v);
}
std::string_view debug_name(StrictMode v) { return pick(std::array<std::string_view, 3>{"Abort", "Enforce", "Off"}, v); }
std::string_view debug_name(TbStyle v) { return pick(std::array<std::string_view, 3>{"Detail", "Line", "No"}, v); }
std::string_view debug_name(ColorMode v) { return pick(std::array<std::string_view, 3>{"Auto", "Always", "Never"}, v); }
std::string_view debug_name(KeepTmpMode v) {
    return pick(std::array<std::string_view, 3>{"Cleanup", "Failed", "Always"}, v);
}
std::string_view debug_name(FailedMode v) { return pick(std::array<std::string_view, 2>{"Only", "First"}, v); }
std::string_view debug_name(Verbosity v) {
    return pick(std::array<std::string_view, 3>{"Normal", "Detailed", "Full"}, v);
}
std::string_view debug_name(CovReportFormat v) {
    return pick(std::array<std::string_view, 5>{"Term", "Html", "Xml", "Json", "None"}, v);
}

// Tries the word first, then the number. An empty text, a stray character and an overflowing
// number share one message; zero has its own.
std::expected<WorkerCount, std::string> WorkerCount::from_str(std::string_view text) {
    auto refuse = [&] { return std::unexpected(fmt::format("expected \"auto\" or a positive integer, got \"{}\"", text)); };
    if (text.empty()) return refuse();
    // Only a text of four characters can be "auto", so others skip the copy. A number such as
    // "1234" comes through here unmatched and goes on to the digit loop.
    if (text.size() == 4) {
        std::string lowered(text);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered == "auto") return WorkerCount::automatic();
    }
    // One leading plus is allowed: "+4" gives 4, a lone "+" is refused just below, and "++4" fails
    // in the loop on its second plus.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty()) return refuse();
    std::uint64_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return refuse();
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // Tests before multiplying, as unsigned overflow would wrap unnoticed. With value
        // 1844674407370955161 the digit 5 still passes and gives exactly UINT64_MAX, while 6
        // lowers the limit to 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - d) / 10) return refuse();
        value = value * 10 + d;
    }
    // Zero must not reach fixed(), because a stored count of 0 means auto. This also catches "+0"
    // and "000".
    if (value == 0) return std::unexpected(std::string("worker count must be at least 1"));
    return WorkerCount::fixed(value);
}

std::string WorkerCount::debug() const { return is_auto() ? "Auto" : fmt::format("Fixed({})", count); }

}  // namespace vornale::config
