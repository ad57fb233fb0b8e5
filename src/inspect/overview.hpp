// The overview screen's sections (most consumed fixtures, marks, conftest files) and its signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "inspect/graph/nodes.hpp"

namespace vornale::inspect {

enum class SignalKind : std::uint8_t { UnusedFixtures = 0, BrokenReferences = 1, HighFanIn = 2, LoadFailure = 3 };

struct Signal {
    SignalKind kind;
    std::string message;
    std::vector<NodeRef> nodes;
    // A test module that failed to load (its index in `InspectGraph::load_errors`): its error is read
    // on a screen of its own, beside the tests its text names. A conftest's is read on its node.
    std::optional<std::size_t> load_error{};
};

// One signal per file that failed to import, first; then at most one of every other kind, in kind order.
std::vector<Signal> detect_signals(const InspectGraph& graph);

struct OverviewEntry {
    std::string name;
    NodeRef node;
    std::size_t count = 0;
};

struct OverviewSections {
    std::vector<OverviewEntry> gravity;
    std::vector<OverviewEntry> marks;
    std::vector<OverviewEntry> conftests;
    // The tests themselves, when there is neither a consumed fixture nor a mark to list.
    std::vector<OverviewEntry> tests;
    std::vector<Signal> signals;

    static OverviewSections from_graph(const InspectGraph& graph);
    std::optional<NodeRef> node_ref_at(std::size_t row) const;
    std::size_t node_rows() const noexcept { return gravity.size() + marks.size() + conftests.size() + tests.size(); }
    std::size_t row_count() const noexcept { return node_rows() + signals.size(); }
};

}  // namespace vornale::inspect
