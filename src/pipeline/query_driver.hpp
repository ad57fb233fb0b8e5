// The query and fixtures commands over the first phases of the pipeline.
#pragma once

#include "pipeline/mod.hpp"

namespace vornale::pipeline {

// collect_files, affected, then the session only when the query needs Python, and the query step.
std::expected<ExitCode, InternalError> query_command(Pipeline&& p, config::cli::QueryArgs args, bool needs_python);

// The work of the two query steps once their phase is checked: prints the query's output or its
// error and answers the exit status. `session` is null when the query runs without Python.
ExitCode answer_query(const PipelineShared& shared, const bridge::FixtureSession* session);

}  // namespace vornale::pipeline
