// The enumerated settings, spelled the same on the command line and in [tool.vornale].
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vornale::config {

enum class ScheduleStrategy { LongestFirst, FailedFirst, Random };
enum class StrictMode { Abort, Enforce, Off };
enum class TbStyle { Detail, Line, No };
enum class ColorMode { Auto, Always, Never };
enum class KeepTmpMode { Cleanup, Failed, Always };
enum class FailedMode { Only, First };
enum class Verbosity { Normal, Detailed, Full };
enum class CovReportFormat { Term, Html, Xml, Json, None };

struct WorkerCount {
    // 0 stands for auto; a fixed count is never 0.
    std::uint64_t count = 0;
    bool is_auto() const noexcept { return count == 0; }
    static WorkerCount automatic() { return {}; }
    static WorkerCount fixed(std::uint64_t n) { return {n}; }
    friend bool operator==(const WorkerCount&, const WorkerCount&) = default;

    // The command-line text form: "auto" in any letter case, or a positive decimal count.
    static std::expected<WorkerCount, std::string> from_str(std::string_view text);
    // "Auto" or "Fixed(4)".
    std::string debug() const;
};

// One accepted text of an enumerated setting, with its help in the long help (empty: none).
struct ValueInfo {
    std::string_view name;
    std::string_view help;
};

// The accepted texts in declared order (the order of the enum's variants).
template <class E>
std::span<const ValueInfo> possible_values();

// The variant whose text form is exactly `text` (letter case counts).
template <class E>
std::optional<E> from_text(std::string_view text) {
    auto values = possible_values<E>();
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i].name == text) return static_cast<E>(i);
    return std::nullopt;
}

// Text forms ("longest-first", "detail", ...).
std::string_view to_text(ScheduleStrategy v);
std::string_view to_text(StrictMode v);
std::string_view to_text(TbStyle v);
std::string_view to_text(ColorMode v);
std::string_view to_text(KeepTmpMode v);
std::string_view to_text(FailedMode v);
std::string_view to_text(Verbosity v);
std::string_view to_text(CovReportFormat v);

// Debug forms: the variant names ("LongestFirst", "Fixed(4)").
std::string_view debug_name(ScheduleStrategy v);
std::string_view debug_name(StrictMode v);
std::string_view debug_name(TbStyle v);
std::string_view debug_name(ColorMode v);
std::string_view debug_name(KeepTmpMode v);
std::string_view debug_name(FailedMode v);
std::string_view debug_name(Verbosity v);
std::string_view debug_name(CovReportFormat v);

}  // namespace vornale::config
