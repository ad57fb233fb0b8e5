// Turns query entries into an InspectGraph; building again over a built graph keeps every index.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "inspect/graph/nodes.hpp"

namespace vornale::inspect {

class GraphBuilder {
public:
    GraphBuilder() = default;
    static GraphBuilder from_graph(InspectGraph graph);

    void add_test_entries(const std::vector<query::QueryEntry>& entries);
    void add_mark_entries(const std::vector<query::QueryEntry>& entries);
    void add_plugin_entries(const std::vector<query::QueryEntry>& entries);
    void add_fixture_entries(const std::vector<query::QueryEntry>& entries);
    // Links tests to fixtures; a fixture name that matches no fixture becomes a broken edge. An entry
    // names one test ("test_node_id") or a run of tests of one file ("source", and "tests": function
    // names one a line) that use the same "fixture_names".
    void add_fixture_dep_entries(const std::vector<query::QueryEntry>& entries, std::string_view rootdir);
    void resolve_edges();
    InspectGraph build() &&;

private:
    using Index = std::unordered_map<std::string, std::size_t>;
    InspectGraph graph_;
    Index fixture_index_, test_index_, mark_index_, conftest_index_, plugin_index_;
    // The test index of a builder made from a graph is built only when tests are added: linking
    // looks tests up by their names in place.
    bool test_index_built_ = true;
    std::vector<std::pair<std::size_t, std::vector<std::string>>> pending_marks_;
};

// Splits at "," dropping empty pieces; `trim` also strips white space from each piece first.
std::vector<std::string> split_list(std::string_view text, bool trim);

}  // namespace vornale::inspect
