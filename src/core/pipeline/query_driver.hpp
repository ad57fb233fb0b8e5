// The query and fixtures commands over the first phases of the pipeline.
#pragma once

#include "core/pipeline/mod.hpp"

namespace vornale::pipeline {

std::expected<ExitCode, InternalError> query_command(Pipeline&& p, config::cli::QueryArgs args, bool needs_python);

}  // namespace vornale::pipeline
