/*
 * Turns key presses and wheel steps into changes of the InspectApp state, and searches the graph's
 * nodes. Apart from Ctrl+C, handle_key gives a key to one mode: the source view if open, else the
 * search box, else normal navigation. Navigation works on app.trail, whose current screen holds
 * its own cursor, and opening a node also records it in app.history. Cursors are row numbers and
 * node references are positions, so both are checked against the present lists before a node is
 * opened. Editor and quit requests are only noted in the app here.
 */
#include <algorithm>

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "inspect/detail.hpp"
#include "inspect/source.hpp"
#include "inspect/state.hpp"
#include "query/compile.hpp"
#include "query/eval.hpp"

namespace vornale::inspect {

// Without candidates the whole graph is searched; matches keep the order of the list searched. A
// query containing "(", "&" or "|" is tried as an expression first, and one that does not compile,
// such as a half-typed one, falls through to the plain name search. References that no longer
// point into the graph are skipped, because the history can hold some from before a refresh.
std::vector<NodeRef> search(const InspectGraph& graph, std::string_view query, const std::vector<NodeRef>* candidates) {
    std::vector<NodeRef> out;
    if (query.empty()) return out;
    std::vector<NodeRef> all;
    if (!candidates) {
        all = graph.all_node_refs();
        candidates = &all;
    }
    if (query.find_first_of("(&|") != std::string_view::npos) {
        if (auto expr = query::compile_unchecked(query)) {
            for (const auto& r : *candidates)
                if (graph.contains(r) && query::eval(*expr, graph.node_query_entry(r))) out.push_back(r);
            return out;
        }
    }
    std::string needle = lower(query);
    for (const auto& r : *candidates)
        if (graph.contains(r) && contains_lowered(graph.node_name(r), needle)) out.push_back(r);
    return out;
}

namespace {

// Gathers the nodes behind the current screen's rows, for a search limited to that screen.
// Overview rows that stand for no node are left out, so the result can be shorter than the screen.
// The graph must be loaded, as it is dereferenced at once.
std::vector<NodeRef> context_candidates(const InspectApp& app) {
    std::vector<NodeRef> out;
    const InspectGraph& g = *app.graph;
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, screen::Overview>) {
                for (std::size_t r = 0; r < app.overview.row_count(); ++r)
                    if (auto n = app.overview.node_ref_at(r)) out.push_back(*n);
            } else if constexpr (std::is_same_v<S, screen::Detail>) {
                out = collect_selectable_edges(g, s.node);
            } else if constexpr (std::is_same_v<S, screen::Disambiguation>) {
                out = s.candidates;
            } else {
                out = app.history.entries;
            }
        },
        app.trail.current());
    return out;
}

// The pointer leads into the screen itself, so writing through it moves the cursor; do not keep it
// across a change of the trail.
std::size_t* cursor_of(Screen& s) {
    return std::visit(
        [](auto& v) -> std::size_t* {
            using S = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<S, screen::Detail>) return &v.edge;
            else return &v.selection;
        },
        s);
}

// The one way into a detail screen from keys: the history and the trail are updated together, and
// a stale reference changes neither.
void open_node(InspectApp& app, NodeRef node) {
    if (!app.graph || !app.graph->contains(node)) return;
    app.history.push(node);
    app.trail.push(screen::Detail{node, 0});
    app.direct_jump_trail = false;
}

void go_into(InspectApp& app) {
    app.left_scroll = 0;
    if (!app.graph) return;
    // A copy, so that pushing onto the trail below cannot disturb the screen still being read.
    Screen cur = app.trail.current();
    if (auto* o = std::get_if<screen::Overview>(&cur)) {
        const auto& ov = app.overview;
        if (o->selection < ov.node_rows()) {
            if (auto n = ov.node_ref_at(o->selection)) open_node(app, *n);
        } else if (o->selection < ov.row_count()) {
            // Signal rows follow the node rows: with 12 node rows, selection 14 is signals[2].
            const Signal& sig = ov.signals[o->selection - ov.node_rows()];
            // A load error gets the list screen even with one node or none, because that screen
            // carries the error along. Other signals open a single node directly, offer a choice
            // between several, and do nothing without nodes.
            if (sig.load_error) {
                app.trail.push(screen::Disambiguation{sig.message, sig.nodes, 0, sig.load_error});
                app.direct_jump_trail = false;
            } else if (sig.nodes.size() == 1) open_node(app, sig.nodes[0]);
            else if (sig.nodes.size() > 1) {
                app.trail.push(screen::Disambiguation{sig.message, sig.nodes, 0});
                app.direct_jump_trail = false;
            }
        }
    } else if (auto* d = std::get_if<screen::Detail>(&cur)) {
        if (auto n = edge_node_at(*app.graph, d->node, d->edge)) open_node(app, *n);
    } else if (auto* d = std::get_if<screen::Disambiguation>(&cur)) {
        if (d->selection < d->candidates.size()) open_node(app, d->candidates[d->selection]);
    } else if (auto* h = std::get_if<screen::History>(&cur)) {
        if (h->selection < app.history.entries.size()) open_node(app, app.history.entries[h->selection]);
    }
}

// The node that the source and editor keys act on. On a detail screen this is the node being
// shown, not the edge under the cursor, which is what preview_node prefers.
std::optional<NodeRef> target_node(const InspectApp& app) {
    const Screen& cur = app.trail.current();
    if (auto* o = std::get_if<screen::Overview>(&cur)) return app.overview.node_ref_at(o->selection);
    if (auto* d = std::get_if<screen::Detail>(&cur)) return d->node;
    if (auto* d = std::get_if<screen::Disambiguation>(&cur))
        return d->selection < d->candidates.size() ? std::optional(d->candidates[d->selection]) : std::nullopt;
    if (auto* h = std::get_if<screen::History>(&cur))
        return h->selection < app.history.entries.size() ? std::optional(app.history.entries[h->selection])
                                                          : std::nullopt;
    return std::nullopt;
}

// Cuts at a character boundary: removing just one byte of a two-byte "é" would leave invalid UTF-8
// in the query.
void pop_last_char(std::string& s) {
    if (s.empty()) return;
    s.erase(text::previous_boundary(s, s.size()));
}

std::string utf8(char32_t cp) {
    std::string out;
    text::append_utf8(out, static_cast<std::uint32_t>(cp));
    return out;
}

void source_mode(InspectApp& app, const term::KeyEvent& k) {
    auto& v = *app.source_view;
    bool ch = k.code == term::KeyCode::Char;
    if ((ch && k.ch == 'j') || k.code == term::KeyCode::Down) {
        // The last line of the file stops at the bottom of the view (at the top before the first frame).
        std::size_t rows = app.source_rows;
        // With 100 lines and 30 rows the last scroll position is 70; with rows still 0 it is 99.
        std::size_t last = v.lines.size() > rows ? v.lines.size() - std::max<std::size_t>(rows, 1) : 0;
        // The cap keeps the position within the 16 bits that handle_mouse stores it in.
        if (v.scroll < std::min<std::size_t>(last, 65535)) ++v.scroll;
    } else if ((ch && k.ch == 'k') || k.code == term::KeyCode::Up) {
        if (v.scroll > 0) --v.scroll;
    } else if (ch && k.ch == 'e') {
        app.editor_request = v.node;
    } else if ((ch && k.ch == 'q') || k.code == term::KeyCode::Esc) {
        // Destroys what v refers to, so nothing may use v after this.
        app.source_view.reset();
    }
}

void search_mode(InspectApp& app, const term::KeyEvent& k) {
    auto& input = *app.search_input;
    auto& s = app.search;
    switch (k.code) {
        case term::KeyCode::Char:
            input += utf8(k.ch);
            // Each edit copies the box into the query and searches again at once. The selection
            // returns to the first match, since its old position means nothing in the new list.
            s.query = input;
            s.selected = 0;
            refresh_search(app);
            break;
        case term::KeyCode::Backspace:
            pop_last_char(input);
            s.query = input;
            s.selected = 0;
            refresh_search(app);
            break;
        case term::KeyCode::Up:
            // Both directions wrap: with 5 matches, up from 0 goes to 4 and down from 4 goes to 0.
            // The check for an empty list also keeps the modulo below from dividing by zero.
            if (!s.matches.empty()) s.selected = s.selected == 0 ? s.matches.size() - 1 : s.selected - 1;
            break;
        case term::KeyCode::Down:
            if (!s.matches.empty()) s.selected = (s.selected + 1) % s.matches.size();
            break;
        case term::KeyCode::Tab:
            s.global_scope = !s.global_scope;
            refresh_search(app);
            break;
        case term::KeyCode::Enter:
            // Enter closes only the box and leaves the query and matches in place, while Esc
            // resets the search too. The input reference is dead from here on.
            app.search_input.reset();
            // Accepting a search opens its selected match, the obvious thing the highlighted match is for.
            if (app.graph && s.selected < s.matches.size()) open_node(app, s.matches[s.selected]);
            break;
        case term::KeyCode::Esc:
            s.reset();
            if (app.graph) s.total = 0;
            app.search_input.reset();
            break;
        default: break;
    }
}

void normal_mode(InspectApp& app, const term::KeyEvent& k) {
    using term::KeyCode;
    // Zero for keys that are not characters, so no letter test below can match them by a leftover
    // ch.
    char32_t c = k.code == KeyCode::Char ? k.ch : 0;
    if (c == 'q' || k.code == KeyCode::Esc) {
        app.should_quit = true;
    } else if (c == 'j' || k.code == KeyCode::Down || c == 'k' || k.code == KeyCode::Up) {
        std::size_t count = screen_row_count(app);
        if (!app.graph || count == 0) return;
        std::size_t* cur = cursor_of(app.trail.current());
        bool down = c == 'j' || k.code == KeyCode::Down;
        // With 10 rows, down from 9 wraps to 0 and up from 0 wraps to 9. A cursor left beyond a
        // list that has shrunk is brought back in range: from 15, up gives 9 and down gives 6.
        if (down) *cur = (*cur + 1) % count;
        else *cur = *cur == 0 ? count - 1 : std::min(*cur, count) - 1;
    } else if (k.code == KeyCode::Enter || c == 'l' || k.code == KeyCode::Right) {
        go_into(app);
    } else if (k.code == KeyCode::Backspace || c == 'h' || k.code == KeyCode::Left) {
        app.trail.back();
        app.direct_jump_trail = false;
        app.left_scroll = 0;
    } else if (c == 'H') {
        app.trail.push(screen::History{0});
        app.direct_jump_trail = false;
        app.left_scroll = 0;
    } else if (c == '/') {
        app.search.reset();
        app.search_input = std::string();
    } else if (c == '?') {
        app.show_help = !app.show_help;
    } else if (c == 'r') {
        app.refresh();
    } else if (c == 's') {
        if (auto t = target_node(app)) app.enter_source_view(*t);
    } else if (c == 'e') {
        if (!app.graph) return;
        auto t = target_node(app);
        // Checked before the source lookup and kind message, as a history entry may name a node
        // that is gone.
        if (!t || !app.graph->contains(*t)) return;
        if (!node_source_location(*app.graph, *t)) app.flash(fmt::format("no source available for {}s", kind_word(t->kind)));
        else app.editor_request = *t;
    }
}

}  // namespace

// The number of positions the cursor from cursor_of can take, for both keys and wheel. It is zero
// without a graph, which both treat as nothing to move.
std::size_t screen_row_count(const InspectApp& app) {
    if (!app.graph) return 0;
    const Screen& cur = app.trail.current();
    if (std::holds_alternative<screen::Overview>(cur)) return app.overview.row_count();
    if (auto* d = std::get_if<screen::Detail>(&cur)) return selectable_edge_count(*app.graph, d->node);
    if (auto* d = std::get_if<screen::Disambiguation>(&cur)) return d->candidates.size();
    return app.history.entries.size();
}

// Recomputes the matches from the stored query. The total counts the candidates before filtering,
// so 3 matches among 40 nodes give a total of 40. Without a graph the previous results stay.
void refresh_search(InspectApp& app) {
    if (!app.graph) return;
    auto& s = app.search;
    if (s.global_scope) {
        s.total = app.graph->node_count();
        s.matches = search(*app.graph, s.query, nullptr);
    } else {
        auto cands = context_candidates(app);
        s.total = cands.size();
        s.matches = search(*app.graph, s.query, &cands);
    }
}

// On a detail screen the preview follows the selected edge and falls back to the screen's own node
// when there is no edge there.
std::optional<NodeRef> preview_node(const InspectApp& app) {
    if (!app.graph) return std::nullopt;
    const Screen& cur = app.trail.current();
    if (auto* d = std::get_if<screen::Detail>(&cur)) {
        auto node = edge_node_at(*app.graph, d->node, d->edge);
        return node ? node : std::optional(d->node);
    }
    return target_node(app);
}

// Returns true only when a scroll position or cursor really changed; a wheel step at the end of
// its range gives false.
bool handle_mouse(InspectApp& app, const term::MouseEvent& m) {
    using Action = term::MouseEvent::Action;
    if (m.action == Action::Other || app.show_help) return false;
    constexpr std::size_t kStep = 3;
    bool down = m.action == Action::WheelDown;
    if (app.source_view) {
        auto& v = *app.source_view;
        std::size_t rows = std::max<std::size_t>(app.source_rows, 1);
        std::size_t last = v.lines.size() > rows ? std::min<std::size_t>(v.lines.size() - rows, 65535) : 0;
        // With 100 lines and 30 rows, a step down from 69 stops at 70. Going up, the comparison
        // comes before the subtraction because an unsigned value below zero would wrap to a huge
        // one.
        std::size_t next = down ? std::min<std::size_t>(v.scroll + kStep, last) : (v.scroll > kStep ? v.scroll - kStep : 0);
        if (next == v.scroll) return false;
        v.scroll = static_cast<std::uint16_t>(next);
        return true;
    }
    if (!app.graph || m.y == 0) return false;
    // A pane width of 0 makes the left pane take the wheel at every column.
    if (app.left_pane_columns == 0 || m.x < app.left_pane_columns) {
        // The left pane: the selection moves, and the pane with it; the wheel stops at the ends.
        std::size_t count = screen_row_count(app);
        // An empty list must leave here, or count - 1 below would wrap around.
        if (count == 0) return false;
        std::size_t* cur = cursor_of(app.trail.current());
        std::size_t next = down ? std::min(*cur + kStep, count - 1) : (*cur > kStep ? *cur - kStep : 0);
        if (next == *cur) return false;
        *cur = next;
        return true;
    }
    auto node = preview_node(app);
    if (!node) return false;
    // The stored scroll belongs to one node, so a preview of a different node starts from the top.
    std::uint16_t scroll = app.preview_scroll && app.preview_scroll->first == *node ? app.preview_scroll->second : 0;
    std::uint16_t next = down ? static_cast<std::uint16_t>(std::min<std::size_t>(scroll + kStep, 65535))
                              : static_cast<std::uint16_t>(scroll > kStep ? scroll - kStep : 0);
    if (next == scroll) return false;
    app.preview_scroll = std::pair{*node, next};
    return true;
}

void handle_key(InspectApp& app, const term::KeyEvent& key) {
    ++app.keys_handled;
    // Tested ahead of the modes so that it quits from each of them; in the search box the c would
    // otherwise be typed into the query.
    if (key.ctrl && key.code == term::KeyCode::Char && key.ch == 'c') {
        app.should_quit = true;
        return;
    }
    if (app.source_view) source_mode(app, key);
    else if (app.search_input) search_mode(app, key);
    else normal_mode(app, key);
}

}  // namespace vornale::inspect
