// The inspector's application state: screens, trail, history, search and the open source view.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/cli/command.hpp"
#include "config/config.hpp"
#include "inspect/graph/nodes.hpp"
#include "inspect/loader.hpp"
#include "inspect/overview.hpp"
#include "inspect/term.hpp"

namespace vornale::inspect {

using Clock = std::chrono::steady_clock;

namespace screen {
struct Overview { std::size_t selection = 0; };
struct Detail { NodeRef node; std::size_t edge = 0; };
// Also the screen of a test module that failed to load (`load_error`, its index in the graph's
// load errors): its whole error above the tests its text names.
struct Disambiguation {
    std::string name;
    std::vector<NodeRef> candidates;
    std::size_t selection = 0;
    std::optional<std::size_t> load_error{};
};
struct History { std::size_t selection = 0; };
}  // namespace screen
using Screen = std::variant<screen::Overview, screen::Detail, screen::Disambiguation, screen::History>;

struct Trail {
    Screen root = screen::Overview{};
    std::vector<Screen> stack;

    Screen& current() { return stack.empty() ? root : stack.back(); }
    const Screen& current() const { return stack.empty() ? root : stack.back(); }
    void push(Screen s) { stack.push_back(std::move(s)); }
    void back() { if (!stack.empty()) stack.pop_back(); }
};

struct SessionHistory {
    std::vector<NodeRef> entries;  // newest first
    std::uint64_t pushes = 0;      // every push ever, to tell entries added after a point in time
    void push(NodeRef n) {
        entries.insert(entries.begin(), n);
        ++pushes;
    }
};

// Where the user was when a refresh replaced the graph. The instant tier of the new graph lacks the
// fixtures, conftests and plugins; once the Python data is back, the history and trail are matched
// again by name against the whole graph, so those entries survive the refresh.
struct BeforeRefresh {
    InspectGraph graph;
    SessionHistory history;
    Trail trail;
    std::uint64_t keys_at_refresh = 0;
};

struct SearchState {
    std::string query;
    std::vector<NodeRef> matches;
    std::size_t selected = 0;
    std::size_t total = 0;
    bool global_scope = false;
    void reset() { *this = SearchState{}; }
};

struct SourceViewState {
    std::string path;
    std::vector<term::Line> lines;
    std::string title;
    NodeRef node;
    std::uint16_t scroll = 0;
};

struct RefreshArgs {
    config::Config config;
    config::cli::InspectArgs args;
};

// The slow half of a refresh, away from the screen: discovery, the instant tier, and a new loader
// (the previous ones are stopped: their data is of files that changed).
struct RefreshOutcome {
    std::optional<InspectGraph> graph;  // relativized
    std::optional<Phase2Receiver> rx;
    std::string error;  // the flash text when it failed
};

class RefreshWorker {
public:
    RefreshWorker() = default;
    RefreshWorker(const RefreshWorker&) = delete;
    RefreshWorker& operator=(const RefreshWorker&) = delete;
    // Waits for a refresh still running: it may be starting a loader.
    ~RefreshWorker();
    // False when the system refuses the thread.
    bool start(RefreshArgs args, std::string rootdir);
    bool running() const;
    // The outcome once the refresh is done, then nothing until the next one.
    std::optional<RefreshOutcome> take();

private:
    mutable std::mutex mutex_;
    std::thread thread_;
    bool running_ = false;
    std::optional<RefreshOutcome> done_;
};

struct InspectApp {
    std::optional<std::string> search_input;
    SearchState search;
    std::optional<InspectGraph> graph;
    Trail trail;
    SessionHistory history;
    OverviewSections overview;
    std::optional<std::pair<std::string, Clock::time_point>> flash_message;
    std::optional<Phase2Receiver> phase2_rx;
    std::string rootdir;
    std::optional<RefreshArgs> refresh_args;
    std::optional<SourceViewState> source_view;
    Clock::time_point phase2_started = Clock::now();
    Clock::duration phase2_timeout = std::chrono::seconds(30);
    std::uint64_t timeout_secs = 30;
    std::optional<NodeRef> editor_request;
    std::uint16_t terminal_width = 0;
    std::uint16_t left_scroll = 0;
    bool should_quit = false;
    bool show_help = false;
    // The trail still is the one a NAME argument opened; it is opened again on the whole graph when
    // the Python data arrives (a fixture NAME is found only then).
    bool direct_jump_trail = false;
    std::optional<std::string> direct_jump_name;
    std::optional<BeforeRefresh> before_refresh;
    std::uint64_t keys_handled = 0;
    std::unique_ptr<RefreshWorker> refresher;
    bool refresh_again = false;  // `r` pressed while a refresh was running
    std::uint16_t source_rows = 0;  // rows of the source view on the last frame
    // Columns of the left pane on the last frame (the whole width without a preview pane), so that
    // the wheel scrolls the pane under the pointer.
    mutable std::uint16_t left_pane_columns = 0;
    // The preview scrolled by the wheel: lines scrolled past, for the node it was scrolled on.
    // Drawing keeps it within the preview's length.
    mutable std::optional<std::pair<NodeRef, std::uint16_t>> preview_scroll;

    void flash(std::string message) { flash_message = std::pair{std::move(message), Clock::now()}; }
    // Merges the loader's data when it has arrived; gives up after the time-out.
    void poll_phase2();
    // Applies one message of Python-side data to the graph.
    void apply_phase2(Phase2Data data);
    // Starts a refresh; its result is taken by `poll_refresh`.
    void refresh();
    // Applies a finished refresh; true when it did.
    bool poll_refresh();
    // Data still on its way: a refresh running or a loader pending.
    bool loading() const { return phase2_rx.has_value() || (refresher && refresher->running()); }
    // The refresh's graph swap: the new instant-tier graph replaces the old one, and history and
    // trail keep every node it still holds (by kind and name); the rest waits for the Python data.
    void replace_graph_after_refresh(InspectGraph fresh);
    void enter_source_view(NodeRef node);
    // Replaces the graph and everything derived from it.
    void set_graph(InspectGraph graph);
};

// The starting trail for a node NAME given on the command line.
// A node id ("path::name") opens that test only, its path taken from the working directory or
// from `rootdir`; any other NAME is matched as a part of node names, case ignored.
Trail resolve_direct_jump(const InspectGraph& graph, std::string_view name, const std::string& rootdir = {});

// Unicode lower-casing.
std::string lower(std::string_view text);
// Whether `needle` (lower-cased already) is part of `text` lower-cased.
bool contains_lowered(std::string_view text, std::string_view needle);

// Key handling and search.
void handle_key(InspectApp& app, const term::KeyEvent& key);
// The wheel scrolls the pane under the pointer; other mouse events change nothing. True when the
// screen changed.
bool handle_mouse(InspectApp& app, const term::MouseEvent& mouse);
// The node the preview pane shows, if any.
std::optional<NodeRef> preview_node(const InspectApp& app);
void refresh_search(InspectApp& app);
std::vector<NodeRef> search(const InspectGraph& graph, std::string_view query,
                            const std::vector<NodeRef>* candidates);
std::size_t screen_row_count(const InspectApp& app);

}  // namespace vornale::inspect
