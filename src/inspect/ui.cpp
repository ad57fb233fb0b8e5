/*
 * Turns the inspector's state into one drawn frame and switches the terminal into and out of
 * full-screen mode. draw lays out a breadcrumb row, a body and a status row; the body is the
 * source view or the left pane, with a preview beside it from 80 columns up. build_left_pane picks
 * the rows for the trail's current screen and feeds them through PaneBuilder, which makes only the
 * requested window. update_scroll runs the same builder to find the selected row, using the pane
 * width that draw stored, so that text wraps alike in both.
 */
#include "inspect/ui.hpp"

#include <algorithm>
#include <unistd.h>

#include <fmt/format.h>

#include "inspect/detail.hpp"
#include "inspect/source.hpp"

namespace vornale::inspect::ui {

using namespace styles;
using term::Line;

namespace {

const term::Style kBar{term::Color::Default, term::Color::DarkGray, false};
const term::Style kBarKey{term::Color::Yellow, term::Color::DarkGray, false};
const term::Style kBarNote{term::Color::White, term::Color::DarkGray, false};

Line row_text(std::string text) { return term::plain(std::move(text)); }

// "1 test", "2 tests": the count with its noun in the right number.
std::string counted(std::size_t n, std::string_view noun) {
    return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

}  // namespace

namespace {

// Builds the pane's lines; the lines of the scrolled part outside the window are counted but never
// made, so that a pane of 50,000 rows costs only the rows on screen.
class PaneBuilder {
public:
    PaneBuilder(LeftPane& pane, std::size_t first, std::size_t count)
        : pane_(pane), lo_(first), hi_(count > SIZE_MAX - first ? SIZE_MAX : first + count) {
        pane_.first = first;
    }
    // Calls make at once or not at all, so the lambdas passed in may capture loop variables by
    // reference. The count grows either way, which keeps total and selected right for lines
    // outside the window.
    template <class Make>
    void line(Make&& make) {
        if (count_ >= lo_ && count_ < hi_) pane_.lines.push_back(make());
        ++count_;
        pane_.total = count_;
    }
    void blank() { line([] { return term::Line{}; }); }
    template <class Make>
    void row(bool selected, Make&& text) {
        // Recorded before line() advances the count, so it holds this row's own index, even when
        // the row lies outside the window.
        if (selected) {
            pane_.has_selection = true;
            pane_.selected = count_;
        }
        line([&] { return row_text((selected ? "› " : "  ") + text()); });
    }
    std::size_t count() const { return count_; }

private:
    LeftPane& pane_;
    std::size_t lo_, hi_;
    std::size_t count_ = 0;
};

// The selectable edges of a detail, grouped under the titles of their sections.
void detail_rows(PaneBuilder& b, const InspectGraph& g, NodeRef node, std::size_t edge) {
    // Numbers only the selectable rows, across all groups: with two consumers and a conftest, edge
    // 2 is the conftest. Headings, blanks and broken edges take no number. preview_lines looks up
    // the same edge through edge_node_at, so the order of the groups has to agree with it.
    std::size_t index = 0;
    auto group = [&](std::string_view title, const auto& refs, NodeKind kind) {
        if (refs.empty()) return;
        b.blank();
        b.line([&] { return styles::section_header(fmt::format("{} ({})", title, refs.size())); });
        for (const auto& r : refs) {
            NodeRef n{static_cast<std::size_t>(r), kind};
            if (!g.contains(n)) continue;
            b.row(index++ == edge, [&] { return fmt::format("  {}  {}", kind_letter(kind), g.node_name(n)); });
        }
    };
    auto one = [&](std::string_view title, const std::optional<std::size_t>& r, NodeKind kind) {
        if (!r) return;
        std::vector<std::size_t> refs{*r};
        group(title, refs, kind);
    };
    switch (node.kind) {
        case NodeKind::Fixture: {
            const auto& f = g.fixtures[node.index];
            std::vector<std::size_t> tests;
            // Consumers are tests; their indices in stored order.
            tests.reserve(f.consumers.size());
            for (const auto& c : f.consumers) tests.push_back(c.index);
            group("Consumers", tests, NodeKind::Test);
            one("Defined In", f.conftest, NodeKind::Conftest);
            one("Provided By", f.plugin, NodeKind::Plugin);
            break;
        }
        case NodeKind::Test: {
            const auto& t = g.tests[node.index];
            auto broken = styles::broken_edges_for(g, node);
            group("Fixture Dependencies", t.fixtures, NodeKind::Fixture);
            if (!broken.empty()) {
                // group has already written this heading when the test has resolved fixtures; with
                // only broken ones it wrote nothing, so the heading is added here, without a
                // count.
                if (t.fixtures.empty()) {
                    b.blank();
                    b.line([] { return styles::section_header("Fixture Dependencies"); });
                }
                for (auto* e : broken) b.line([&] { return styles::broken_edge_line(e->name, e->context); });
            }
            group("Marks", t.marks, NodeKind::Mark);
            break;
        }
        case NodeKind::Mark: group("Used By", g.marks[node.index].tests, NodeKind::Test); break;
        case NodeKind::Conftest: group("Fixtures", g.conftests[node.index].fixtures, NodeKind::Fixture); break;
        case NodeKind::Plugin: group("Fixtures", g.plugins[node.index].fixtures, NodeKind::Fixture); break;
    }
}

// A test module that failed to load: its name and its whole error, wrapped to `columns`.
void load_failure_lines(std::vector<Line>& lines, const InspectGraph& g, std::size_t index, std::size_t columns) {
    if (index >= g.load_errors.size()) return;
    const LoadError& failed = g.load_errors[index];
    lines.push_back({{"✗", kYellow}, {" " + failed.path, {}}});
    lines.push_back({});
    error_field(lines, failed.error, columns);
}

}  // namespace

LeftPane build_left_pane(const InspectApp& app, std::size_t first, std::size_t count, std::size_t columns) {
    LeftPane pane;
    PaneBuilder b(pane, first, count);
    bool pending = app.loading();
    // While data is still loading, an empty graph goes on to the screen's own branch, so the
    // overview can show its waiting line. Load errors alone also count as content.
    if (!app.graph || (app.graph->node_count() == 0 && app.graph->load_errors.empty() && !pending)) {
        b.line([] { return term::plain("No data loaded"); });
        return pane;
    }
    const InspectGraph& g = *app.graph;
    const Screen& cur = app.trail.current();
    if (auto* o = std::get_if<screen::Overview>(&cur)) {
        const auto& ov = app.overview;
        // One running number over all sections and signals, matched against the overview's single
        // selection. It differs from the pane row in pane.selected: the first entry is number 0
        // but sits on pane row 1, under its heading.
        std::size_t row = 0;
        auto section = [&](const char* title, const std::vector<OverviewEntry>& entries, auto text, bool gap_before,
                           bool gap_after) {
            if (entries.empty()) return;
            if (gap_before && b.count() > 0) b.blank();
            b.line([&] { return term::styled(title, kYellow); });
            for (const auto& e : entries) b.row(row++ == o->selection, [&] { return text(e); });
            if (gap_after) b.blank();
        };
        section(" Fixture Gravity", ov.gravity,
                [](const OverviewEntry& e) { return fmt::format("  F  {} ({})", e.name, counted(e.count, "consumer")); },
                false, true);
        section(" Marks", ov.marks,
                [](const OverviewEntry& e) { return fmt::format("  M  {} ({})", e.name, counted(e.count, "test")); },
                false, true);
        // No gap after this section, because Tests and Signals each put a blank line before their
        // own heading when something precedes them.
        section(" Conftests", ov.conftests,
                [](const OverviewEntry& e) { return fmt::format("  C  {} ({})", e.name, counted(e.count, "fixture")); },
                false, false);
        section(" Tests", ov.tests, [](const OverviewEntry& e) { return fmt::format("  T  {}", e.name); }, true, false);
        if (!ov.signals.empty()) {
            if (b.count() > 0) b.blank();
            b.line([] { return term::styled(" Signals", kYellow); });
            // A signal's message wraps onto rows of its own below it: a load error is read whole.
            constexpr std::size_t kMarker = 2, kLead = 5;
            for (const auto& s : ov.signals) {
                // The marker and the lead take 7 columns, so a 40-column pane wraps messages to
                // 33; at 15 columns or fewer the width passed is 0. Messages are wrapped even
                // outside the window, since their line counts shift the rows after them.
                const auto rows = wrap_text(s.message, columns > kMarker + kLead + 8 ? columns - kMarker - kLead : 0);
                b.row(row++ == o->selection, [&] {
                    return fmt::format("  {}  {}", s.kind == SignalKind::LoadFailure ? "✗" : "⚠", rows.front());
                });
                // Added with line, not row, so the cursor steps from one signal to the next.
                for (std::size_t i = 1; i < rows.size(); ++i)
                    b.line([&] { return term::plain(std::string(kMarker + kLead, ' ') + rows[i]); });
            }
        } else if (pending) {
            if (b.count() > 0) b.blank();
            b.line([] { return term::styled(" Signals  ⏳", kDim); });
        } else if (b.count() == 0) {
            b.line([] { return term::plain(" No data loaded"); });
        }
    } else if (auto* d = std::get_if<screen::Detail>(&cur)) {
        // The node's own lines stay in view; its connections scroll below them.
        pane.head = render_detail_head(g, d->node, columns);
        detail_rows(b, g, d->node, d->edge);
    } else {
        const std::vector<NodeRef>* list = nullptr;
        std::size_t sel = 0;
        if (auto* d = std::get_if<screen::Disambiguation>(&cur)) {
            list = &d->candidates;
            sel = d->selection;
            if (d->load_error) {
                load_failure_lines(pane.head, g, *d->load_error, columns);
                if (!list->empty()) {
                    pane.head.push_back({});
                    pane.head.push_back(section_header(counted(list->size(), "test") + " named in the file"));
                }
            }
        } else if (auto* h = std::get_if<screen::History>(&cur)) {
            list = &app.history.entries;
            sel = h->selection;
            if (list->empty()) {
                b.line([] { return term::plain(" No history yet"); });
                return pane;
            }
        }
        pane.marker_style = false;
        for (NodeRef r : *list) {
            // A node missing from the graph keeps its line, because the selection is a position in
            // the list and dropping a line would shift the ones after it.
            b.line([&] {
                if (!g.contains(r)) return term::plain(" ?  (gone)");
                return term::plain(fmt::format(" {}  {}", kind_letter(r.kind), g.node_name(r)));
            });
        }
        // Each entry is exactly one line and nothing comes before the first, so the list position
        // serves directly as the pane row.
        if (!list->empty() && sel < list->size()) {
            pane.has_selection = true;
            pane.selected = sel;
        }
    }
    return pane;
}

// In a box of 20 rows a head of 5 keeps all 5, while a head of 30 is cut to 17. A box of 6 or
// fewer is halved: 5 rows give the head at most 2. The result never exceeds inner_rows, which
// keeps the callers' subtraction from wrapping.
std::size_t pinned_rows(std::size_t head, std::size_t inner_rows) {
    // A long head leaves at least three rows (or half the box) to the list under it.
    std::size_t room = inner_rows > 6 ? inner_rows - 3 : inner_rows / 2;
    return std::min(head, room);
}

namespace {

// The caller must have checked that the graph holds node, since its index is used directly.
void preview_node(std::vector<Line>& lines, const InspectGraph& g, NodeRef node, std::size_t columns) {
    lines.push_back(header_line(g, node));
    lines.push_back({});
    auto list = [&](std::string_view title, const std::vector<NodeRef>& nodes) {
        lines.push_back({{fmt::format("  {} ({})", title, nodes.size()), kYellowBold}});
        preview_edges(lines, nodes, g);
    };
    auto refs = [](const std::vector<std::size_t>& idx, NodeKind k) {
        std::vector<NodeRef> out;
        for (auto i : idx) out.push_back({i, k});
        return out;
    };
    switch (node.kind) {
        case NodeKind::Fixture: {
            const auto& f = g.fixtures[node.index];
            lines.push_back(field_line("scope", f.scope));
            lines.push_back(field_line("source", f.source));
            if (!f.consumers.empty()) {
                lines.push_back({});
                list("Consumers", f.consumers);
            }
            break;
        }
        case NodeKind::Test: {
            const auto& t = g.tests[node.index];
            lines.push_back(field_line("async", t.is_async ? "yes" : "no"));
            if (const LoadError* failed = g.load_error_of(t)) error_field(lines, failed->error, columns);
            if (!t.fixtures.empty()) {
                lines.push_back({});
                list("Fixtures", refs(t.fixtures, NodeKind::Fixture));
            }
            if (!t.marks.empty()) {
                lines.push_back({});
                list("Marks", refs(t.marks, NodeKind::Mark));
            }
            break;
        }
        case NodeKind::Mark:
            if (!g.marks[node.index].tests.empty()) list("Tests", refs(g.marks[node.index].tests, NodeKind::Test));
            break;
        case NodeKind::Conftest:
            if (const auto& error = g.conftests[node.index].error) error_field(lines, *error, columns);
            if (!g.conftests[node.index].fixtures.empty())
                list("Fixtures", refs(g.conftests[node.index].fixtures, NodeKind::Fixture));
            break;
        case NodeKind::Plugin: {
            const auto& p = g.plugins[node.index];
            if (!p.protocols.empty()) lines.push_back(field_line("protocols", fmt::format("{}", fmt::join(p.protocols, ", "))));
            if (!p.fixtures.empty()) {
                lines.push_back({});
                list("Fixtures", refs(p.fixtures, NodeKind::Fixture));
            }
            break;
        }
    }
}

}  // namespace

std::vector<Line> preview_lines(const InspectApp& app, std::size_t columns) {
    std::vector<Line> lines;
    if (!app.graph) return {term::plain("No data loaded")};
    const InspectGraph& g = *app.graph;
    std::optional<NodeRef> node;
    std::string fallback;
    const Screen& cur = app.trail.current();
    if (auto* d = std::get_if<screen::Detail>(&cur)) {
        // The preview follows the selected edge; with none at that position it shows the detail's
        // own node.
        node = edge_node_at(g, d->node, d->edge);
        if (!node) node = d->node;
    } else if (auto* d = std::get_if<screen::Disambiguation>(&cur)) {
        if (d->selection < d->candidates.size()) node = d->candidates[d->selection];
        else fallback = "Select a match to preview";
    } else if (auto* h = std::get_if<screen::History>(&cur)) {
        if (h->selection < app.history.entries.size()) node = app.history.entries[h->selection];
        else fallback = " No history yet";
    } else if (auto* o = std::get_if<screen::Overview>(&cur)) {
        const auto& ov = app.overview;
        // Signals are numbered after the node rows: with 5 node rows, selection 6 is signals[1].
        // One with a load error shows that error and returns early, while other signals continue
        // to the node lookup.
        if (o->selection >= ov.node_rows() && o->selection < ov.row_count()) {
            if (const auto& index = ov.signals[o->selection - ov.node_rows()].load_error) {
                load_failure_lines(lines, g, *index, columns);
                if (app.loading()) {
                    lines.push_back({});
                    lines.push_back(term::styled("Loading fixture and plugin data...", kDim));
                }
                return lines;
            }
        }
        node = ov.node_ref_at(o->selection);
        if (!node) fallback = "Select an item to preview";
    }
    // A node that has left the graph is treated like no selection; fallback is then still empty
    // and the general hint appears.
    if (node && g.contains(*node)) preview_node(lines, g, *node, columns);
    else lines.push_back(term::plain(fallback.empty() ? "Select an item to preview" : fallback));
    if (app.loading()) {
        lines.push_back({});
        lines.push_back(term::styled("Loading fixture and plugin data...", kDim));
    }
    return lines;
}

// A short preview leaves the left pane more room. At 100 columns a preview of up to 9 lines gives
// it min(70, 55) = 55, one of 10 to 20 lines gives 50, and a longer one max(38, 30) = 38.
std::uint16_t left_width(std::uint16_t w, std::size_t p) {
    // Clamped first, because converting a float outside the target's range is undefined behaviour.
    auto f = [](float v) -> std::uint16_t { return static_cast<std::uint16_t>(std::clamp(v, 0.0f, 65535.0f)); };
    float W = static_cast<float>(w);
    if (p <= 9) return std::min<std::uint16_t>(w - f(0.3f * W), f(0.55f * W));
    if (p <= 20) return w / 2;
    return std::max<std::uint16_t>(w - f(0.62f * W), f(0.3f * W));
}

// Moves left_scroll by the least amount that brings the selected row into view. height includes
// the two border rows of the box.
void update_scroll(InspectApp& app, std::uint16_t height) {
    app.source_rows = height > 2 ? height - 2 : 0;
    // The width of the last frame's left pane, inside its box.
    const std::size_t pane_columns = app.left_pane_columns ? app.left_pane_columns : app.terminal_width;
    // A count of 0 still yields the head and the selection. The columns must match those of
    // draw_left, the box width less 2, or wrapped signals would put the selected row at another
    // index than on screen.
    LeftPane pane = build_left_pane(app, 0, 0, pane_columns > 2 ? pane_columns - 2 : 0);
    if (!pane.has_selection) return;
    std::size_t inner = height > 2 ? height - 2 : 0;
    std::size_t pinned = pinned_rows(pane.head.size(), inner);
    std::uint16_t visible = static_cast<std::uint16_t>(inner - pinned);
    // With no list rows the formula below would scroll one past the selection.
    if (visible == 0) return;
    auto s = static_cast<std::uint16_t>(std::min<std::size_t>(pane.selected, 65535));
    // With 10 visible rows and row 12 selected, scroll 0 becomes 12 - 10 + 1 = 3, which shows rows
    // 3 to 12. A selection above the window becomes its first row.
    if (app.left_scroll > s) app.left_scroll = s;
    else if (static_cast<std::uint16_t>(app.left_scroll + visible) > s) return;
    else app.left_scroll = static_cast<std::uint16_t>(s - visible + 1);
}

namespace {

// Disambiguation and history screens add no part, and a detail whose node is gone from the graph
// is left out.
std::string breadcrumb(const InspectApp& app) {
    std::vector<std::string> parts;
    auto add = [&](const Screen& s) {
        if (std::holds_alternative<screen::Overview>(s)) parts.push_back("○ overview");
        else if (auto* d = std::get_if<screen::Detail>(&s); d && app.graph && app.graph->contains(d->node))
            parts.push_back(fmt::format("{} {}", kind_letter(d->node.kind), app.graph->node_name(d->node)));
    };
    if (!app.graph) parts.push_back("○ overview");
    else {
        add(app.trail.root);
        for (const auto& s : app.trail.stack) add(s);
    }
    std::string out = fmt::format("{}", fmt::join(parts, " › "));
    if (app.source_view) out += " › source";
    return out;
}

// One mode wins, in the order source view, open search prompt, remaining matches, plain
// navigation. An empty search_input still means the prompt is open and only hides the match count.
Line status_line(const InspectApp& app) {
    Line l;
    auto key = [&](std::string t) { l.push_back({std::move(t), kBarKey}); };
    auto txt = [&](std::string t) { l.push_back({std::move(t), kBar}); };
    if (app.source_view) {
        l.push_back({" ↑↓ scroll  e open in $EDITOR  Esc close", kBarNote});
        l.push_back({"  " + app.source_view->title, kBarNote});
    } else if (app.search_input) {
        key(" /");
        txt(*app.search_input);
        if (!app.search_input->empty()) txt(fmt::format("  {}/{} matches", app.search.matches.size(), app.search.total));
        txt("  ");
        key("Tab");
        // Names the scope Tab would switch to, not the one in use.
        txt(fmt::format(" {}  ", app.search.global_scope ? "context" : "global"));
        key("Esc"); txt(" Cancel  ");
        key("Enter"); txt(" Accept  ");
        key("↑/↓"); txt(" Navigate");
    } else if (!app.search.matches.empty()) {
        key(" q"); txt(" Quit  ");
        key("/"); txt(" Search  ");
        key("?"); txt(" Help  ");
        key("j/k"); txt(" Navigate  ");
        txt(fmt::format("{}/{} matches", app.search.matches.size(), app.search.total));
    } else {
        key(" q"); txt(" Quit  ");
        key("/"); txt(" Search  ");
        key("?"); txt(" Help  ");
        key("j/k"); txt(" Navigate  ");
        key("l"); txt(" Enter  ");
        key("h"); txt(" Back  ");
        key("H"); txt(" History");
        if (app.graph) {
            if (auto* d = std::get_if<screen::Detail>(&app.trail.current());
                d && node_source_location(*app.graph, d->node)) {
                txt("  "); key("s"); txt(" Source  "); key("e"); txt(" Edit");
            }
        }
        if (app.loading()) l.push_back({"  loading...", kBarNote});
    }
    return l;
}

const term::Style kFlash{term::Color::White, term::Color::DarkGray, true};

}  // namespace

void draw_help_overlay(term::Buffer& buf, term::Rect area) {
    // The 16 lines below plus two border rows fill the height of 18, so an added key needs a
    // taller box and a matching offset in y. A smaller area shrinks the box to fit.
    std::uint16_t w = std::min<std::uint16_t>(40, area.w), h = std::min<std::uint16_t>(18, area.h);
    std::uint16_t x = area.x + (area.w >= 40 ? (area.w - 40) / 2 : 0);
    std::uint16_t y = area.y + (area.h >= 18 ? area.h / 2 - 9 : 0);
    term::Rect box{x, y, w, h};
    buf.fill(box, {});
    term::Style bg{term::Color::Default, term::Color::Black, false};
    term::Rect inner = term::draw_block(buf, box, " Help ", bg);
    std::vector<Line> lines{
        term::styled(" Keybindings ", {term::Color::Yellow, term::Color::Black, false}),
        {},
        term::plain(" q / Esc     Quit"),
        term::plain(" j / Down    Move down"),
        term::plain(" k / Up      Move up"),
        term::plain(" Enter / l   Navigate into"),
        term::plain(" h / Left    Back"),
        term::plain(" H           History"),
        term::plain(" Backspace   Back"),
        term::plain(" /           Search"),
        term::plain(" ?           Toggle this help"),
        term::plain(" r           Refresh data"),
        term::plain(" s           Source view"),
        term::plain(" e           Open in $EDITOR"),
        {},
        term::styled(" Press ? to close ", {term::Color::DarkGray, term::Color::Black, false}),
    };
    // One patch per line gives plain rows the box's black background; its foreground is Default,
    // so the title and the closing hint keep their own colours.
    term::draw_paragraph(buf, inner, lines, 0, std::vector<std::optional<term::Style>>(lines.size(), bg));
}

// Later drawing overwrites earlier cells, so the order decides what lies on top. app is const, yet
// the pane width and the capped preview scroll are written back to it, which needs those members
// to be mutable.
void draw(term::Buffer& buf, const InspectApp& app) {
    term::Rect area = buf.area();
    if (area.h == 0 || area.w == 0) return;
    buf.fill(area, {});
    buf.set_text(0, 0, " " + breadcrumb(app), kDim, area.w);
    // A height of 24 gives the breadcrumb row 0, the body rows 1 to 22 and the status bar row 23.
    // With a single row the body height stays 0 instead of wrapping below zero.
    std::uint16_t body_h = area.h >= 2 ? area.h - 2 : 0;
    term::Rect body{0, 1, area.w, body_h};
    if (area.h >= 2) {
        std::uint16_t sy = area.h - 1;
        buf.fill({0, sy, area.w, 1}, kBar);
        Line bar = status_line(app);
        std::uint16_t end = buf.set_line(0, sy, bar, area.w);
        if (app.flash_message) {
            // The flash follows the hints; on a narrow bar it covers the last of them, so that what
            // just happened is always readable.
            std::string flash = "  " + app.flash_message->first;
            // On an 80-column bar, hints ending at 75 and a flash of 20 give min(75, 60) = 60;
            // hints ending at 30 put it at 30. Capping width at the bar keeps the difference from
            // going negative.
            auto width = static_cast<std::uint16_t>(std::min<int>(term::text_width(flash), area.w));
            std::uint16_t x = static_cast<std::uint16_t>(std::min<int>(end, area.w - width));
            buf.set_text(x, sy, flash, kFlash, area.w);
        }
    }
    if (app.source_view) {
        term::Rect inner = term::draw_block(buf, body, fmt::format(" {} ", app.source_view->path));
        term::draw_paragraph(buf, inner, app.source_view->lines, app.source_view->scroll);
    } else {
        std::uint16_t w = app.terminal_width ? std::min(app.terminal_width, area.w) : area.w;
        // The left pane in its box: the pinned head, then the window of the scrolled lines.
        auto draw_left = [&](term::Rect box) {
            term::Rect inner = term::draw_block(buf, box, "");
            std::size_t probe_rows = inner.h;
            // The full inner height is requested because the head's size is known only afterwards;
            // surplus lines fall outside the list rectangle.
            LeftPane pane = build_left_pane(app, app.left_scroll, probe_rows, inner.w);
            std::size_t pinned = pinned_rows(pane.head.size(), inner.h);
            term::draw_paragraph(buf, {inner.x, inner.y, inner.w, static_cast<std::uint16_t>(pinned)}, pane.head, 0);
            term::Rect list{inner.x, static_cast<std::uint16_t>(inner.y + pinned), inner.w,
                            static_cast<std::uint16_t>(inner.h - pinned)};
            std::vector<std::optional<term::Style>> patches(pane.lines.size());
            // lines begins at pane.first, so with first 20 a selection at 23 is patched at index
            // 3. A selection outside the window patches nothing.
            if (pane.has_selection && pane.selected >= pane.first && pane.selected - pane.first < pane.lines.size())
                patches[pane.selected - pane.first] = kSelected;
            term::draw_paragraph(buf, list, pane.lines, 0, patches);
        };
        if (w <= 79) {
            // 0 tells update_scroll that there is no split, so it takes the whole terminal width.
            app.left_pane_columns = 0;
            draw_left(body);
        } else {
            auto preview = preview_lines(app);
            // The split is chosen from the unwrapped length, since the wrapped length would itself
            // depend on the width.
            std::uint16_t lw = left_width(w, preview.size());
            // Drawn again wrapped to the box it goes in (its width known once the split is).
            if (const std::size_t inner = w - lw > 2 ? w - lw - 2 : 0; inner > 0) preview = preview_lines(app, inner);
            app.left_pane_columns = lw;
            draw_left({0, body.y, lw, body.h});
            term::Rect right = term::draw_block(buf, {lw, body.y, static_cast<std::uint16_t>(w - lw), body.h}, " Preview ");
            // The wheel scrolls the preview; never so far that its last line leaves the box.
            std::size_t scroll = 0;
            // The stored offset belongs to one node and is ignored once the preview shows another.
            // With 30 lines in 20 rows it stops at 10, and the capped value is stored back, so
            // that scrolling up responds at once after the wheel went too far.
            if (app.preview_scroll && app.preview_scroll->first == preview_node(app)) {
                std::size_t room = right.h;
                std::size_t most = preview.size() > room ? preview.size() - room : 0;
                scroll = std::min<std::size_t>(app.preview_scroll->second, most);
                app.preview_scroll->second = static_cast<std::uint16_t>(std::min<std::size_t>(scroll, 65535));
            }
            term::draw_paragraph(buf, right, preview, scroll);
        }
    }
    if (app.show_help) draw_help_overlay(buf, area);
}

// The output is checked before any terminal state changes, so redirected output gets the message
// alone. Raw mode comes before the sequences that turn on mouse reporting, so that reports are not
// echoed.
std::expected<void, std::string> setup_terminal(term::Tty& tty) {
    if (!::isatty(tty.output())) return std::unexpected(std::string(kNotATerminal));
    if (auto r = tty.enter_raw(); !r) return r;
    return tty.write(kSetupSequences);
}

// Raw mode is left first, then the alternate screen and mouse reporting are switched off; the last
// sequence makes the cursor visible.
std::expected<void, std::string> restore_terminal(term::Tty& tty) {
    if (auto r = tty.leave_raw(); !r) return r;
    if (auto r = tty.write(kRestoreSequences); !r) return r;
    return tty.write("\x1b[?25h");
}

}  // namespace vornale::inspect::ui
