// The inspector's picture of the suite: five node lists cross-referenced by position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/resource.hpp"

namespace vornale::inspect {

enum class NodeKind : std::uint8_t { Fixture = 0, Test = 1, Mark = 2, Conftest = 3, Plugin = 4 };

std::string_view kind_letter(NodeKind kind) noexcept;  // "F", "T", "M", "C", "P"
std::string_view kind_word(NodeKind kind) noexcept;    // "fixture", "test", ...

struct NodeRef {
    std::size_t index = 0;
    NodeKind kind = NodeKind::Fixture;
    friend bool operator==(const NodeRef&, const NodeRef&) = default;
};

struct NodeRefHash {
    std::size_t operator()(const NodeRef& r) const noexcept {
        return std::hash<std::size_t>{}(r.index * 8 + static_cast<std::size_t>(r.kind));
    }
};

struct FixtureNode {
    std::string name;
    std::string fixture_type = "fixture";
    std::string scope = "function";
    std::string source;
    std::string description;
    bool autouse = false;
    bool is_async = false;
    std::optional<std::size_t> conftest;
    std::optional<std::size_t> plugin;
    std::vector<NodeRef> consumers;
};

struct TestNode {
    std::string name;
    bool is_async = false;
    std::vector<std::size_t> marks{};
    std::vector<std::size_t> fixtures{};
    std::optional<std::string> param_id{};
    std::vector<std::size_t> siblings{};
    std::size_t param_group_size = 0;
};

struct MarkNode {
    std::string name;
    std::vector<std::size_t> tests;
};

struct ConftestNode {
    std::string path;
    std::vector<std::size_t> fixtures{};
    std::optional<std::string> error{};  // why the file failed to import, when it did
};

// A file the Python side could not import: a conftest (its node carries the error too) or a test
// module, whose tests then have no fixture links.
struct LoadError {
    std::string path;
    std::string error;
};

struct PluginNode {
    std::string name;
    std::vector<std::string> protocols;
    std::vector<std::size_t> fixtures;
};

struct BrokenEdge {
    NodeRef from;
    std::string name;
    std::string context;
};

struct InspectGraph {
    std::vector<FixtureNode> fixtures;
    std::vector<TestNode> tests;
    std::vector<MarkNode> marks;
    std::vector<ConftestNode> conftests;
    std::vector<PluginNode> plugins;
    std::vector<BrokenEdge> broken_edges;
    std::vector<LoadError> load_errors;

    // The load error of the file a test is in, when that file failed to import.
    const LoadError* load_error_of(const TestNode& test) const;
    // Whether the reference points inside its kind's list (references can outlive a refresh).
    bool contains(NodeRef node) const noexcept;
    const std::string& node_name(NodeRef node) const;
    // Tests, then fixtures, marks, conftests and plugins, each in index order.
    std::vector<NodeRef> all_node_refs() const;
    std::size_t node_count() const noexcept;
    query::QueryEntry node_query_entry(NodeRef node) const;
    // Strips the root directory (whole components) from fixture sources, test names and conftest paths.
    void relativize_paths(std::string_view rootdir);
    // Notes the files that failed to import ({"path", "error"} entries, paths as relativized): a
    // conftest gets its node, made when it defined nothing, with the error.
    void add_load_errors(const std::vector<query::QueryEntry>& entries, std::string_view rootdir);
};

// Whether a fixture's source names a file of the project: not empty, not "<plugin:NAME>", and not
// the text the built-in fixtures carry.
bool is_file_source(std::string_view source);

// `text` read as a path without the leading `root` components, or nullopt when it does not start with them.
std::optional<std::string> strip_root(std::string_view text, std::string_view root);

}  // namespace vornale::inspect
