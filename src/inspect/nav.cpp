#include <algorithm>
#include <malloc.h>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <fmt/format.h>
#include <utf8proc.h>

#include "core/log.hpp"
#include "core/text/utf8.hpp"
#include "discovery/collector.hpp"
#include "inspect/detail.hpp"
#include "inspect/graph/builder.hpp"
#include "inspect/source.hpp"
#include "inspect/state.hpp"
#include "query/node_id.hpp"

namespace vornale::inspect {

std::string lower(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Node names are ASCII almost always: those need no decoding (a search looks at every node).
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char c : text) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        return out;
    }
    for (std::size_t i = 0; i < text.size();) {
        auto d = text::decode_at(text, i);
        if (d.invalid()) {
            out += text[i++];
            continue;
        }
        i += d.len;
        text::append_utf8(out, static_cast<std::uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    }
    return out;
}

bool contains_lowered(std::string_view text, std::string_view needle) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        return std::search(text.begin(), text.end(), needle.begin(), needle.end(),
                           [&](char a, char b) { return fold(a) == b; }) != text.end();
    }
    return lower(text).find(needle) != std::string::npos;
}

Trail resolve_direct_jump(const InspectGraph& graph, std::string_view name, const std::string& rootdir) {
    Trail trail;
    // A node id names its test exactly, its file relative to the working or the root directory (or
    // absolute), as `run` takes it; it never stands for a longer name it is the start of.
    auto ids = query::absolute_node_ids(name, rootdir, query::working_directory());
    if (!ids.empty() && !rootdir.empty()) {
        std::string prefix = rootdir.ends_with('/') ? rootdir : rootdir + "/";
        for (auto& id : ids) {
            if (!id.starts_with(prefix)) continue;
            std::string_view relative = std::string_view(id).substr(prefix.size());
            for (std::size_t i = 0; i < graph.tests.size(); ++i)
                if (graph.tests[i].name == relative) {
                    trail.push(screen::Detail{{i, NodeKind::Test}, 0});
                    return trail;
                }
        }
        return trail;
    }
    std::string needle = lower(name);
    std::vector<NodeRef> matches;
    for (const auto& r : graph.all_node_refs())
        if (contains_lowered(graph.node_name(r), needle)) matches.push_back(r);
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

// Finds, among the nodes of a graph, those of the given kinds and names: one pass over the nodes of
// the kinds asked for, without a copy of every name (a refresh must not hold the screen for long).
class NodeFinder {
public:
    NodeFinder(const InspectGraph& g, const std::vector<std::pair<NodeKind, std::string_view>>& wanted) {
        for (const auto& [kind, name] : wanted) found_[static_cast<std::size_t>(kind)].emplace(name, std::nullopt);
        auto scan = [&](NodeKind kind, std::size_t count) {
            auto& map = found_[static_cast<std::size_t>(kind)];
            if (map.empty()) return;
            for (std::size_t i = 0; i < count; ++i) {
                NodeRef r{i, kind};
                auto it = map.find(std::string_view(g.node_name(r)));
                // Of nodes sharing a name, the first is the one found.
                if (it != map.end() && !it->second) it->second = r;
            }
        };
        scan(NodeKind::Test, g.tests.size());
        scan(NodeKind::Fixture, g.fixtures.size());
        scan(NodeKind::Mark, g.marks.size());
        scan(NodeKind::Conftest, g.conftests.size());
        scan(NodeKind::Plugin, g.plugins.size());
    }
    std::optional<NodeRef> find(NodeKind kind, std::string_view name) const {
        const auto& map = found_[static_cast<std::size_t>(kind)];
        auto it = map.find(name);
        return it == map.end() ? std::nullopt : it->second;
    }

private:
    std::unordered_map<std::string_view, std::optional<NodeRef>> found_[5];
};

// The node of `now` that `old_ref` named in `before`, by kind and name.
std::optional<NodeRef> carry(NodeRef old_ref, const InspectGraph& before, const NodeFinder& now) {
    if (!before.contains(old_ref)) return std::nullopt;
    return now.find(old_ref.kind, before.node_name(old_ref));
}

// History and trail of `old` carried over to `now`: entries whose node `now` lacks are left out,
// selections past the end of a shortened list move back into it.
void carry_place(const BeforeRefresh& old, const InspectGraph& now, SessionHistory& history, Trail& trail) {
    std::vector<std::pair<NodeKind, std::string_view>> wanted;
    auto want = [&](NodeRef r) {
        if (old.graph.contains(r)) wanted.emplace_back(r.kind, old.graph.node_name(r));
    };
    for (NodeRef r : old.history.entries) want(r);
    for (const Screen& s : old.trail.stack) {
        if (auto* d = std::get_if<screen::Detail>(&s)) want(d->node);
        else if (auto* d = std::get_if<screen::Disambiguation>(&s))
            for (NodeRef r : d->candidates) want(r);
    }
    NodeFinder finder(now, wanted);
    history.entries.clear();
    for (NodeRef r : old.history.entries)
        if (auto moved = carry(r, old.graph, finder)) history.entries.push_back(*moved);
    trail = Trail{};
    trail.root = old.trail.root;
    for (const Screen& s : old.trail.stack) {
        if (auto* d = std::get_if<screen::Detail>(&s)) {
            auto moved = carry(d->node, old.graph, finder);
            if (!moved) continue;
            std::size_t edges = selectable_edge_count(now, *moved);
            trail.push(screen::Detail{*moved, d->edge < edges ? d->edge : 0});
        } else if (auto* d = std::get_if<screen::Disambiguation>(&s)) {
            // A load error is of the files as they were: the refreshed overview tells whether it stays.
            if (d->load_error) continue;
            screen::Disambiguation kept{d->name, {}, 0};
            for (NodeRef r : d->candidates)
                if (auto moved = carry(r, old.graph, finder)) kept.candidates.push_back(*moved);
            if (kept.candidates.empty()) continue;
            kept.selection = std::min(d->selection, kept.candidates.size() - 1);
            trail.push(std::move(kept));
        } else if (auto* h = std::get_if<screen::History>(&s)) {
            trail.push(screen::History{h->selection < history.entries.size() ? h->selection : 0});
        } else {
            trail.push(s);
        }
    }
}

// Frees the picture a refresh replaced away from the screen's thread, then gives back to the system
// what the load freed: its graphs and records were made and freed in several threads' heaps, and
// without this a session of many refreshes would hold far more than one load.
void release_in_background(std::optional<BeforeRefresh> old) {
    try {
        std::thread([old = std::move(old)]() mutable {
            old.reset();
            malloc_trim(0);
        }).detach();
    } catch (const std::system_error&) {
        malloc_trim(0);
    }
}

}  // namespace

void InspectApp::apply_phase2(Phase2Data data) {
    if (!graph) return;
    // The node under each detail screen's cursor, to find again among the grown edge lists.
    std::vector<std::optional<NodeRef>> cursors;
    for (const Screen& s : trail.stack)
        if (auto* d = std::get_if<screen::Detail>(&s)) cursors.push_back(edge_node_at(*graph, d->node, d->edge));
    auto builder = GraphBuilder::from_graph(std::move(*graph));
    graph.reset();
    builder.add_fixture_entries(data.fixtures);
    builder.add_plugin_entries(data.plugins);
    builder.add_fixture_dep_entries(data.fixture_deps, rootdir);
    builder.resolve_edges();
    InspectGraph g = std::move(builder).build();
    g.relativize_paths(rootdir);
    g.add_load_errors(data.load_errors, rootdir);
    set_graph(std::move(g));
    if (direct_jump_trail) {
        // Open NAME again on the whole graph: a fixture only exists from now on.
        if (direct_jump_name) trail = resolve_direct_jump(*graph, *direct_jump_name, rootdir);
    } else if (before_refresh) {
        // After a refresh the user stays where they were. The merge keeps every node's position, so
        // what they opened since the refresh is still valid; the entries the instant tier could not
        // hold come back now.
        SessionHistory carried;
        Trail carried_trail;
        carry_place(*before_refresh, *graph, carried, carried_trail);
        std::uint64_t fresh = history.pushes - before_refresh->history.pushes;
        std::vector<NodeRef> entries(history.entries.begin(),
                                     history.entries.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(fresh, history.entries.size())));
        entries.insert(entries.end(), carried.entries.begin(), carried.entries.end());
        history.entries = std::move(entries);
        if (keys_handled == before_refresh->keys_at_refresh) trail = std::move(carried_trail);
    } else {
        // The merge keeps every node where it was, so the user stays where they are; a cursor stays
        // on its node, which the new links may have moved down its list.
        std::size_t i = 0;
        for (Screen& s : trail.stack) {
            auto* d = std::get_if<screen::Detail>(&s);
            if (!d) continue;
            std::optional<NodeRef> at = cursors[i++];
            auto edges = collect_selectable_edges(*graph, d->node);
            auto found = at ? std::find(edges.begin(), edges.end(), *at) : edges.end();
            d->edge = found == edges.end() ? 0 : static_cast<std::size_t>(found - edges.begin());
        }
    }
    if (auto* o = std::get_if<screen::Overview>(&trail.root); o && o->selection >= overview.row_count()) o->selection = 0;
    if (search.global_scope || !search.query.empty()) refresh_search(*this);
    release_in_background(std::exchange(before_refresh, std::nullopt));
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
                before_refresh.reset();
            }
            break;
        case Phase2Receiver::Status::Disconnected:
            phase2_rx.reset();
            before_refresh.reset();
            break;
    }
}

void InspectApp::replace_graph_after_refresh(InspectGraph fresh) {
    BeforeRefresh old;
    if (graph) old.graph = std::move(*graph);
    old.history = history;
    old.trail = trail;
    old.keys_at_refresh = keys_handled;
    // A refresh that lands before the previous one's data keeps the older picture: it still names
    // the nodes the user had open.
    if (before_refresh) {
        old.graph = std::move(before_refresh->graph);
        old.history = std::move(before_refresh->history);
        old.history.pushes = history.pushes;
        old.trail = std::move(before_refresh->trail);
    }
    set_graph(std::move(fresh));
    carry_place(old, *graph, history, trail);
    history.pushes = old.history.pushes;
    before_refresh = std::move(old);
    if (auto* o = std::get_if<screen::Overview>(&trail.root); o && o->selection >= overview.row_count()) o->selection = 0;
    direct_jump_trail = false;
    left_scroll = 0;
}

RefreshWorker::~RefreshWorker() {
    if (thread_.joinable()) thread_.join();
}

bool RefreshWorker::start(RefreshArgs args, std::string rootdir) {
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard lock(mutex_);
        running_ = true;
        done_.reset();
    }
    try {
        thread_ = std::thread([this, args = std::move(args), rootdir = std::move(rootdir)] {
            RefreshOutcome out;
            const auto& cfg = args.config;
            auto found = discovery::collector::collect_files_in(cfg.paths.paths, cfg);
            if (!found) {
                out.error = "Refresh failed: file collection error";
            } else {
                // The loaders of the previous picture would only spend time and memory on data that
                // is being replaced.
                cancel_phase2_loaders();
                auto [tx, rx] = phase2_channel();
                if (auto spawned = spawn_phase2(phase2_args(cfg, found->conftests, found->test_files), std::move(tx));
                    !spawned) {
                    out.error = "Refresh failed: " + spawned.error();
                } else if (auto built = build_phase1_graph(args.args, cfg, found->test_files); !built) {
                    out.error = "Refresh failed: graph build error";
                } else {
                    built->relativize_paths(rootdir);
                    out.graph = std::move(*built);
                    out.rx.emplace(std::move(rx));
                }
            }
            std::lock_guard lock(mutex_);
            done_ = std::move(out);
            running_ = false;
        });
    } catch (const std::system_error&) {
        std::lock_guard lock(mutex_);
        running_ = false;
        return false;
    }
    return true;
}

bool RefreshWorker::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

std::optional<RefreshOutcome> RefreshWorker::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(done_, std::nullopt);
}

void InspectApp::refresh() {
    if (!refresh_args) return;
    if (!refresher) refresher = std::make_unique<RefreshWorker>();
    if (refresher->running()) {
        refresh_again = true;
        return;
    }
    // The pending loader's data describes the files before the change: it is not waited for.
    phase2_rx.reset();
    if (!refresher->start(*refresh_args, rootdir)) flash("Refresh failed: cannot start a thread");
}

bool InspectApp::poll_refresh() {
    if (!refresher) return false;
    auto outcome = refresher->take();
    if (!outcome) return false;
    if (!outcome->graph) {
        flash(outcome->error);
    } else {
        replace_graph_after_refresh(std::move(*outcome->graph));
        phase2_rx = std::move(outcome->rx);
        phase2_started = Clock::now();
        flash("Refreshed");
    }
    if (std::exchange(refresh_again, false)) refresh();
    return true;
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
