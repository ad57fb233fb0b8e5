#include "config/enums.hpp"

#include <array>

namespace vornale::config {

namespace {
template <class E, size_t N>
std::string_view pick(const std::array<std::string_view, N>& names, E v) {
    return names[static_cast<size_t>(v)];
}
}  // namespace

std::string_view to_text(ScheduleStrategy v) {
    return pick(std::array<std::string_view, 3>{"longest-first", "failed-first", "random"}, v);
}
std::string_view to_text(StrictMode v) { return pick(std::array<std::string_view, 3>{"abort", "enforce", "off"}, v); }
std::string_view to_text(TbStyle v) { return pick(std::array<std::string_view, 3>{"detail", "line", "no"}, v); }
std::string_view to_text(ColorMode v) { return pick(std::array<std::string_view, 3>{"auto", "always", "never"}, v); }
std::string_view to_text(KeepTmpMode v) {
    return pick(std::array<std::string_view, 3>{"cleanup", "failed", "always"}, v);
}
std::string_view to_text(FailedMode v) { return pick(std::array<std::string_view, 2>{"only", "first"}, v); }
std::string_view to_text(Verbosity v) { return pick(std::array<std::string_view, 3>{"normal", "detailed", "full"}, v); }
std::string_view to_text(CovReportFormat v) {
    return pick(std::array<std::string_view, 5>{"term", "html", "xml", "json", "none"}, v);
}
std::string_view debug_name(ScheduleStrategy v) {
    return pick(std::array<std::string_view, 3>{"LongestFirst", "FailedFirst", "Random"}, v);
}

}  // namespace vornale::config
