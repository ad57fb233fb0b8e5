// What the query command reads from the run's Python session. The bridge answers each question
// (bridge/query_data.hpp); a failure comes back as the display text of the Python error.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "query/resource.hpp"

namespace vornale::query {

struct SessionReads {
    template <class T>
    using Answer = std::expected<T, std::string>;
    using Files = std::vector<std::string>;

    // A record per test of the files: "test_node_id" and "fixture_names", and for a test only its
    // import tells, also "source", "mark" and "async".
    std::function<Answer<std::vector<QueryEntry>>(const Files& test_files)> test_fixture_deps;
    // The fixture homes and the test modules' own fixtures, registered so that fixture listings see
    // every fixture a run sees.
    std::function<Answer<void>(const Files& test_files)> register_test_modules;
    std::function<Answer<std::vector<QueryEntry>>()> fixture_entries;
    std::function<Answer<std::vector<QueryEntry>>()> plugin_entries;
    // Whether the query asks what only an import tells of every file ("uses"); otherwise only the files
    // whose tests the pre-scan cannot prove are imported, and the others keep their fast listing.
    bool imports_every_file = true;
};

}  // namespace vornale::query
