/*
 * Turns a graph into the rows of the overview screen. from_graph builds the lists of entries, each
 * holding the index of its node, and adds the signals that detect_signals derives from the same
 * graph; node_ref_at later maps a row number back to a node. The indices refer to the graph passed
 * in, so the sections must be rebuilt whenever that graph is replaced.
 */
#include "inspect/overview.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vornale::inspect {

namespace {
const char* plural(std::size_t n) { return n == 1 ? "" : "s"; }
}  // namespace

std::vector<Signal> detect_signals(const InspectGraph& graph) {
    std::vector<Signal> out;
    for (std::size_t at = 0; at < graph.load_errors.size(); ++at) {
        const auto& l = graph.load_errors[at];
        std::vector<NodeRef> nodes;
        // Paths are compared as text, so both sides must be in the same form, relative or
        // absolute.
        for (std::size_t i = 0; i < graph.conftests.size(); ++i)
            if (graph.conftests[i].path == l.path) nodes.push_back({i, NodeKind::Conftest});
        std::optional<std::size_t> module;
        if (nodes.empty()) {
            // No conftest node can show this error, so the signal keeps the error's own index. The
            // search below may find no tests, which leaves nodes empty.
            module = at;
            std::string prefix = l.path + "::";
            for (std::size_t i = 0; i < graph.tests.size(); ++i)
                if (graph.tests[i].name.starts_with(prefix)) nodes.push_back({i, NodeKind::Test});
        }
        out.push_back({SignalKind::LoadFailure, fmt::format("{} failed to load: {}", l.path, l.error), std::move(nodes), module});
    }
    // The instant graph has tests and marks only: without fixtures, load failures alone are
    // reported.
    if (graph.fixtures.empty()) return out;
    std::vector<NodeRef> unused;
    for (std::size_t i = 0; i < graph.fixtures.size(); ++i) {
        const auto& f = graph.fixtures[i];
        // An autouse fixture runs without being requested, so a lack of consumers does not make it
        // unused.
        if (f.consumers.empty() && !f.autouse && f.source.ends_with("conftest.py")) unused.push_back({i, NodeKind::Fixture});
    }
    if (!unused.empty())
        out.push_back({SignalKind::UnusedFixtures,
                       fmt::format("{} fixture{} defined but never consumed", unused.size(), plural(unused.size())),
                       std::move(unused)});
    if (!graph.broken_edges.empty()) {
        std::vector<NodeRef> from;
        // A node with two unresolved references is listed twice, once per broken edge.
        for (const auto& b : graph.broken_edges) from.push_back(b.from);
        std::size_t n = graph.broken_edges.size();
        out.push_back({SignalKind::BrokenReferences, fmt::format("{} unresolved fixture reference{}", n, plural(n)),
                       std::move(from)});
    }
    if (graph.tests.size() >= 2) {
        // Rounding down still demands more than half: 4 and 5 tests both give 2, so 3 consumers
        // are needed.
        std::size_t threshold = graph.tests.size() / 2;
        std::vector<NodeRef> high;
        for (std::size_t i = 0; i < graph.fixtures.size(); ++i)
            if (graph.fixtures[i].consumers.size() > threshold) high.push_back({i, NodeKind::Fixture});
        if (!high.empty())
            out.push_back({SignalKind::HighFanIn,
                           fmt::format("{} fixture{} consumed by >50% of tests", high.size(), plural(high.size())),
                           std::move(high)});
    }
    return out;
}

OverviewSections OverviewSections::from_graph(const InspectGraph& graph) {
    OverviewSections s;
    for (std::size_t i = 0; i < graph.fixtures.size(); ++i)
        if (!graph.fixtures[i].consumers.empty())
            s.gravity.push_back({graph.fixtures[i].name, {i, NodeKind::Fixture}, graph.fixtures[i].consumers.size()});
    for (std::size_t i = 0; i < graph.marks.size(); ++i)
        s.marks.push_back({graph.marks[i].name, {i, NodeKind::Mark}, graph.marks[i].tests.size()});
    for (std::size_t i = 0; i < graph.conftests.size(); ++i)
        s.conftests.push_back({graph.conftests[i].path, {i, NodeKind::Conftest}, graph.conftests[i].fixtures.size()});
    // Largest count first; the stable sort leaves equal counts in graph order.
    auto by_count = [](const OverviewEntry& a, const OverviewEntry& b) { return a.count > b.count; };
    std::stable_sort(s.gravity.begin(), s.gravity.end(), by_count);
    std::stable_sort(s.marks.begin(), s.marks.end(), by_count);
    std::stable_sort(s.conftests.begin(), s.conftests.end(), by_count);
    if (s.gravity.empty() && s.marks.empty())
        for (std::size_t i = 0; i < graph.tests.size(); ++i)
            s.tests.push_back({graph.tests[i].name, {i, NodeKind::Test}, graph.tests[i].fixtures.size()});
    s.signals = detect_signals(graph);
    return s;
}

// Subtracts each section's size in the order the rows are counted: with 2 gravity rows and 3
// marks, row 4 becomes 2 and names the third mark. A signal row gives its first node; a signal
// without nodes, or a row past the end, gives nothing.
std::optional<NodeRef> OverviewSections::node_ref_at(std::size_t row) const {
    if (row < gravity.size()) return gravity[row].node;
    row -= gravity.size();
    if (row < marks.size()) return marks[row].node;
    row -= marks.size();
    if (row < conftests.size()) return conftests[row].node;
    row -= conftests.size();
    if (row < tests.size()) return tests[row].node;
    row -= tests.size();
    if (row < signals.size() && !signals[row].nodes.empty()) return signals[row].nodes.front();
    return std::nullopt;
}

}  // namespace vornale::inspect
