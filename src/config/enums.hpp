// The enumerated settings, spelled the same on the command line and in [tool.vornale].
#pragma once

#include <cstdint>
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
};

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

}  // namespace vornale::config
