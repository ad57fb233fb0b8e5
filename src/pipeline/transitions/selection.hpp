// Selection helpers of the run steps: the criteria of the metadata filter before import, and the
// expression filter over collected items.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "discovery/filter.hpp"
#include "pipeline/mod.hpp"
#include "query/ast.hpp"
#include "query/resource.hpp"

namespace vornale::pipeline {

// The `-E` expression of `run` or `debug`; none for the other commands.
std::optional<std::string> filter_expression(const config::cli::Command& command);

// Whether the command line names a path that is not the file of a node id.
bool plain_paths_given(const config::cli::Command& command);
// The files the node ids govern (see SourceFileSet).
discovery::filter::SourceFileSet governed_files(const PipelineShared& shared);

// Whether the command line narrowed what is collected: paths, node ids, `-E`, `--affected`, or a
// last-failure selection with failures on record.
bool collection_narrowed(const PipelineShared& shared);

// The criteria of one metadata-filter pass, built once and read by every pool thread.
struct MetadataFilter {
    std::optional<std::string> expression;
    // Compiled once; absent when there is no expression or it does not compile (every file passes).
    std::optional<query::Expr> compiled;
    discovery::filter::PreImportTargets node_ids;
    discovery::filter::FailedIndex last_failed;
    discovery::filter::SourceFileSet source_files;
    bool has_node_ids = false;
    bool failed_only = false;
};

bool file_passes_all_filters(const std::string& path, std::span<const discovery::PrescanItem> items,
                             const MetadataFilter& filter,
                             const std::map<std::string, std::vector<std::string>>& module_marks);

// name, source, mark and async of a collected item.
query::QueryEntry item_to_query_entry(const TestItem& item);

// The rendered diagnostic of an invalid expression.
std::string format_dsl_error(std::string_view expression, const query::DslError& error);
// Reports the error as a collection error through a fresh error reporter; its status (3).
ExitCode dsl_error_exit(std::string_view expression, const query::DslError& error, const PipelineShared& shared,
                        std::uint64_t collected);
// The items the expression keeps, or the exit status after its error has been reported.
std::variant<std::vector<TestItemPtr>, ExitCode> apply_query_dsl_filter(std::vector<TestItemPtr> items,
                                                                        std::string_view expression,
                                                                        const PipelineShared& shared);

// After strict mode: the items narrowed by the node ids, then by the `-E` expression, then
// by the last-failure mode; or the exit status after an invalid expression was reported.
std::variant<std::vector<TestItemPtr>, ExitCode> select_run_items(std::vector<TestItemPtr> items,
                                                                  const PipelineShared& shared);

}  // namespace vornale::pipeline
