// Placeholders for services whose real implementation lands with its own subsystem. Each owner
// deletes its entries here when the real one exists. Nothing here is user-visible behaviour.
#include <filesystem>

#include "bridge/coverage.hpp"
#include "core/pipeline/mod.hpp"
#include "core/pipeline/query_driver.hpp"
#include "core/py/py.hpp"
#include "report/session.hpp"

namespace vornale {

namespace pipeline {

std::expected<std::variant<PipelineShared, ExitCode>, py::Error> setup(const std::vector<std::string>&) {
    PipelineShared shared;
    shared.rootdir = std::filesystem::current_path().string();
    shared.config.rootdir = shared.rootdir;
    shared.command = config::cli::RunArgs{};
    return std::variant<PipelineShared, ExitCode>(std::move(shared));
}

std::expected<ExitCode, InternalError> query_command(Pipeline&&, config::cli::QueryArgs, bool) {
    return exit_code::kSuccess;
}

}  // namespace pipeline

namespace config::cli {
std::string debug_render(const Command& command) { return "Command(" + std::to_string(command.index()) + ")"; }
}  // namespace config::cli

namespace bridge {
py::Result<py::Ref> start_coverage() { return std::unexpected(py::Error::runtime_error("coverage is not available yet")); }
py::Result<void> stop_and_report_coverage(const py::Ref&, std::string_view) { return {}; }
}  // namespace bridge

namespace execution {
TestCache TestCache::load(const std::string&) { return {}; }
}  // namespace execution

}  // namespace vornale
