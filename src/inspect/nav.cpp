#include <algorithm>
#include <fmt/format.h>
#include <utf8proc.h>

#include "core/log.hpp"
#include "discovery/collector.hpp"
#include "inspect/detail.hpp"
#include "inspect/graph/builder.hpp"
#include "inspect/source.hpp"
#include "inspect/state.hpp"

namespace vornale::inspect {

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
        if (n <= 0) {
            out += text[i++];
            continue;
        }
        i += static_cast<std::size_t>(n);
        utf8proc_uint8_t buf[4];
        auto m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(m));
    }
    return out;
}

Trail resolve_direct_jump(const InspectGraph& graph, std::string_view name) {
    Trail trail;
    std::string needle = lower(name);
    std::vector<NodeRef> matches;
    for (const auto& r : graph.all_node_refs())
        if (lower(graph.node_name(r)).find(needle) != std::string::npos) matches.push_back(r);
    if (matches.size() == 1) trail.push(screen::Detail{matches[0], 0});
    else if (matches.size() > 1) trail.push(screen::Disambiguation{std::string(name), std::move(matches), 0});
    return trail;
}

void InspectApp::set_graph(InspectGraph g) {
    search.total = g.node_count();
    overview = OverviewSections::from_graph(g);
    graph = std::move(g);
}

namespace {

// Whether every node a screen refers to is still in the graph.
bool screen_valid(const InspectGraph& g, const Screen& s) {
    if (auto* d = std::get_if<screen::Detail>(&s)) return g.contains(d->node);
    if (auto* d = std::get_if<screen::Disambiguation>(&s))
        return std::all_of(d->candidates.begin(), d->candidates.end(), [&](NodeRef r) { return g.contains(r); });
    return true;
}

}  // namespace

void InspectApp::apply_phase2(Phase2Data data) {
    if (!graph) return;
    auto builder = GraphBuilder::from_graph(std::move(*graph));
    graph.reset();
    builder.add_fixture_entries(data.fixtures);
    builder.add_plugin_entries(data.plugins);
    builder.add_fixture_dep_entries(data.fixture_deps, rootdir);
    builder.resolve_edges();
    InspectGraph g = std::move(builder).build();
    g.relativize_paths(rootdir);
    set_graph(std::move(g));
    const Screen& cur = trail.current();
    bool jump_kept = direct_jump_trail && screen_valid(*graph, cur);
    if (!jump_kept && (std::holds_alternative<screen::Detail>(cur) || std::holds_alternative<screen::Disambiguation>(cur)))
        trail = Trail{};
    if (search.global_scope || !search.query.empty()) refresh_search(*this);
}

void InspectApp::poll_phase2() {
    if (!phase2_rx) return;
    Phase2Data data;
    switch (phase2_rx->try_recv(data)) {
        case Phase2Receiver::Status::Data:
            phase2_rx.reset();
            apply_phase2(std::move(data));
            break;
        case Phase2Receiver::Status::Empty:
            if (Clock::now() - phase2_started > phase2_timeout) {
                log::warn("_vornale::inspect::app", "phase-2 loading timed out; proceeding with instant-tier data only",
                          {{"timeout_secs", std::to_string(timeout_secs)}});
                phase2_rx.reset();
            }
            break;
        case Phase2Receiver::Status::Disconnected: phase2_rx.reset(); break;
    }
}

void InspectApp::refresh() {
    if (!refresh_args) return;
    const auto& cfg = refresh_args->config;
    auto found = discovery::collector::collect_files_in(cfg.paths.paths, cfg);
    if (!found) {
        flash("Refresh failed: file collection error");
        return;
    }
    auto built = build_phase1_graph(refresh_args->args, cfg, found->test_files);
    if (!built) {
        flash("Refresh failed: graph build error");
        return;
    }
    built->relativize_paths(rootdir);
    auto [tx, rx] = phase2_channel();
    if (auto spawned = spawn_phase2(phase2_args(cfg, found->conftests, found->test_files), std::move(tx)); !spawned) {
        flash("Refresh failed: " + spawned.error());
        return;
    }
    set_graph(std::move(*built));
    phase2_rx.emplace(std::move(rx));
    phase2_started = Clock::now();
    while (!trail.stack.empty()) {
        auto* d = std::get_if<screen::Detail>(&trail.current());
        if (!d || graph->contains(d->node)) break;
        trail.back();
    }
    // References to nodes the refresh removed are dropped wherever else they are kept.
    const InspectGraph& g = *graph;
    std::erase_if(history.entries, [&](NodeRef r) { return !g.contains(r); });
    std::erase_if(trail.stack, [&](const Screen& s) {
        auto* d = std::get_if<screen::Detail>(&s);
        return d && !g.contains(d->node);
    });
    for (Screen& s : trail.stack) {
        if (auto* d = std::get_if<screen::Disambiguation>(&s)) {
            std::erase_if(d->candidates, [&](NodeRef r) { return !g.contains(r); });
            if (d->selection >= d->candidates.size()) d->selection = d->candidates.empty() ? 0 : d->candidates.size() - 1;
        } else if (auto* h = std::get_if<screen::History>(&s)) {
            if (h->selection >= history.entries.size()) h->selection = 0;
        } else if (auto* d = std::get_if<screen::Detail>(&s)) {
            if (d->edge >= selectable_edge_count(g, d->node)) d->edge = 0;
        }
    }
    if (auto* o = std::get_if<screen::Overview>(&trail.root); o && o->selection >= overview.row_count()) o->selection = 0;
    direct_jump_trail = false;
    left_scroll = 0;
    flash("Refreshed");
}

void InspectApp::enter_source_view(NodeRef node) {
    if (!graph || !graph->contains(node)) return;
    auto loc = node_source_location(*graph, node);
    if (!loc) {
        flash(fmt::format("no source available for {}s", kind_word(node.kind)));
        return;
    }
    SourceViewState view;
    view.path = loc->first;
    view.lines = read_source_lines(loc->first, resolve_in_root(rootdir, loc->first));
    view.title = fmt::format("{} {}", kind_letter(node.kind), graph->node_name(node));
    view.node = node;
    source_view = std::move(view);
}

}  // namespace vornale::inspect
