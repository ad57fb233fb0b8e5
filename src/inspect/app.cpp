#include "inspect/app.hpp"

#include <cstdio>
#include <malloc.h>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "core/log.hpp"
#include "core/log_writer.hpp"
#include "core/pass_error.hpp"
#include "core/progress_handle.hpp"
#include "core/time/wait.hpp"
#include "discovery/collector.hpp"
#include "inspect/held_output.hpp"
#include "query/compile.hpp"
#include "inspect/source.hpp"
#include "inspect/state.hpp"
#include "inspect/ui.hpp"

namespace vornale::inspect {

namespace {

// Holds log lines while the inspector owns the screen; they are printed once it gives it back.
class HeldLog final : public console::BarSink {
public:
    void print_above(std::string_view text) override {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(text);
    }
    void flush_to_stderr() {
        std::vector<std::string> lines;
        {
            std::lock_guard lock(mutex_);
            lines.swap(lines_);
        }
        for (auto& l : lines) {
            l.push_back('\n');
            std::fwrite(l.data(), 1, l.size(), stderr);
        }
        std::fflush(stderr);
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

struct TermScreen {
    term::Tty tty;
    term::Buffer shown;  // what the terminal shows; empty forces a full repaint
    ~TermScreen() {
        if (tty.output() > STDERR_FILENO) ::close(tty.output());
    }
};

std::expected<void, std::string> draw_frame(TermScreen& s, InspectApp& app,
                                            std::pair<std::uint16_t, std::uint16_t> size) {
    auto [cols, rows] = size;
    app.terminal_width = cols;
    ui::update_scroll(app, rows > 2 ? rows - 2 : 0);
    term::Buffer next(cols, rows);
    ui::draw(next, app);
    if (auto w = s.tty.write(term::diff(s.shown, next)); !w) return w;
    s.shown = std::move(next);
    return {};
}

std::expected<void, std::string> main_loop(TermScreen& s, InspectApp& app, HeldOutput& held_output) {
    // A frame is drawn only when something it shows may have changed: a key or wheel event, the
    // loader's data or end, a flash coming or going, a new terminal size, a repaint after a stop.
    // An idle inspector only wakes to look at the channel and the size.
    bool dirty = true;
    std::pair<std::uint16_t, std::uint16_t> drawn_size{0, 0};
    while (true) {
        if (term::InterruptWatch::interrupted()) app.should_quit = true;
        bool pending = app.loading();
        if (app.poll_refresh()) dirty = true;
        app.poll_phase2();
        if (pending != app.loading()) dirty = true;
        if (app.flash_message && Clock::now() - app.flash_message->second > std::chrono::seconds(2)) {
            app.flash_message.reset();
            dirty = true;
        }
        if (term::take_repaint_request()) {
            s.shown = term::Buffer();
            dirty = true;
        }
        auto size = s.tty.size();
        if (!size) return pass_error(size);
        if (*size != drawn_size) dirty = true;
        if (dirty || app.should_quit) {
            if (auto d = draw_frame(s, app, *size); !d) return d;
            drawn_size = *size;
            dirty = false;
        }
        if (app.should_quit) return {};
        // While the Python data is on its way the channel is looked at often, so that the data shows
        // as soon as it is there; idle, a wake-up every 50 ms is enough for the size.
        auto ev = s.tty.poll_event(app.loading() ? 5 : 50);
        if (!ev) return pass_error(ev);
        if (*ev) {
            const term::Event& e = **ev;
            if (e.kind == term::Event::Kind::Key && e.key.ctrl && e.key.ch == 'z') {
                term::suspend();
            } else if (e.kind == term::Event::Kind::Key) {
                handle_key(app, e.key);
                dirty = true;
            } else if (e.kind == term::Event::Kind::Mouse) {
                if (handle_mouse(app, e.mouse)) dirty = true;
            }
        }
        if (auto node = std::exchange(app.editor_request, std::nullopt); node && app.graph) {
            if (auto loc = node_source_location(*app.graph, *node)) {
                if (auto r = ui::restore_terminal(s.tty); !r) return r;
                held_output.pause();
                (void)open_in_editor(resolve_in_root(app.rootdir, loc->first), loc->second);
                held_output.resume();
                if (auto r = ui::setup_terminal(s.tty); !r) return r;
                s.shown = term::Buffer();
                dirty = true;
            }
        }
    }
}

}  // namespace

std::expected<void, std::string> run(const config::cli::InspectArgs& args, const config::Config& config) {
    // A bad expression is the first thing to report: nothing of the terminal matters before it.
    if (args.filter.expression)
        if (auto expr = query::compile_unchecked(*args.filter.expression); !expr)
            return std::unexpected(expr.error().message());
    // Refused before anything starts, so that no loader thread outlives the refusal.
    if (!::isatty(STDOUT_FILENO)) return std::unexpected(std::string(ui::kNotATerminal));
    // Runs last on every way out: no loader thread may touch the interpreter after the command.
    struct StopLoaders {
        ~StopLoaders() { stop_phase2_loaders(); }
    } stop_loaders;
    // Every refresh builds in new threads (the loader, the instant tier's workers): with a heap per
    // thread the memory each of them frees stays with it, and ten refreshes held a third more than one
    // load. Two heaps keep the main thread and the loader apart.
    mallopt(M_ARENA_MAX, 2);
    auto found = discovery::collector::collect_files_in(config.paths.paths, config);
    if (!found) return std::unexpected("invalid glob pattern in python_files: " + found.error().text());
    auto [tx, rx] = phase2_channel();
    if (auto spawned = spawn_phase2(phase2_args(config, found->conftests, found->test_files), std::move(tx)); !spawned)
        return pass_error(spawned);
    auto graph = build_phase1_graph(args, config, found->test_files);
    if (!graph) return pass_error(graph);
    graph->relativize_paths(config.rootdir);

    TermScreen screen;
    auto terminal = HeldOutput::terminal_fd();
    if (!terminal) return pass_error(terminal);
    screen.tty.set_output(*terminal);
    if (auto r = ui::setup_terminal(screen.tty); !r) {
        (void)screen.tty.leave_raw();
        return r;
    }
    auto held = std::make_shared<HeldLog>();
    console::register_bar(held);
    // Anything else printed while the screen is ours (conftest prints, warnings, logging to the
    // standard streams, from the loader thread too) is held the same way.
    HeldOutput held_output;
    if (auto captured = held_output.capture(); !captured)
        log::warn("_vornale::inspect::app", "output printed while the inspector runs may show on its screen",
                  {{"error", captured.error()}});
    term::InterruptWatch interrupts;

    std::expected<void, std::string> outcome;
    {
        auto app = std::make_unique<InspectApp>();
        app->refresh_args = RefreshArgs{config, args};
        app->rootdir = config.rootdir;
        if (args.name) {
            app->trail = resolve_direct_jump(*graph, *args.name, config.rootdir);
            app->direct_jump_trail = true;
            app->direct_jump_name = *args.name;
        }
        app->set_graph(std::move(*graph));
        app->phase2_rx.emplace(std::move(rx));
        app->phase2_started = Clock::now();
        app->timeout_secs = config.inspect_timeout;
        app->phase2_timeout = waits::capped_seconds(config.inspect_timeout);
        try {
            outcome = main_loop(screen, *app, held_output);
        } catch (const std::exception& e) {
            // Nothing may leave with the terminal still in raw mode on the alternate screen.
            outcome = std::unexpected(std::string("internal error: ") + e.what());
        }
    }
    auto restored = ui::restore_terminal(screen.tty);
    held_output.release();
    console::deregister_bar();
    held->flush_to_stderr();
    if (!restored) return restored;
    return outcome;
}

}  // namespace vornale::inspect
