// The query command proper: gathering one resource's entries, filtering them by an expression and
// rendering the text the query step prints.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "config/cli/command.hpp"
#include "config/config.hpp"
#include "query/needs_python.hpp"
#include "query/resource.hpp"
#include "query/session_reads.hpp"

namespace vornale::query {

// The fields the table forms print: "name" for every resource.
std::vector<std::string> default_columns(ResourceKind resource);

// Whether listing the resource imports some of the files: tests and marks of a file only its import
// tells are listed as a run collects them, so such a file needs the Python session.
bool lists_unproven_files(ResourceKind resource, const std::vector<std::string>& test_files,
                          const config::Config& config);

// The resource's entries. Tests and marks come from the files' syntax trees; fixtures and plugins
// from the Python session (none without it); with the session, tests also get "uses". A Python
// failure is the error's display text.
std::expected<std::vector<QueryEntry>, std::string> collect_entries(ResourceKind resource,
                                                                    const std::vector<std::string>& test_files,
                                                                    const SessionReads* session,
                                                                    const config::Config& config);

// The complete text to print (possibly empty), or an error text for "error: {}".
std::expected<std::string, std::string> run_query(const config::cli::QueryArgs& args,
                                                  const std::vector<std::string>& test_files, const SessionReads* session,
                                                  const config::Config& config, bool use_tty, bool color);

// The entries for which `expr` holds, in order.
std::vector<QueryEntry> filter_entries(std::vector<QueryEntry> entries, const Expr& expr);

}  // namespace vornale::query
