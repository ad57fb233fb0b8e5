#include "inspect/loader.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <Python.h>

#include "bridge/plugins.hpp"
#include "bridge/precompile.hpp"
#include "core/py/py.hpp"
#include "collect/homes.hpp"
#include "bridge/session.hpp"
#include "core/log.hpp"
#include "discovery/affected.hpp"
#include "discovery/parser_threads.hpp"
#include "discovery/prescan_cache.hpp"
#include "discovery/python_ast.hpp"
#include "execution/cache.hpp"
#include "inspect/graph/builder.hpp"
#include "bridge/query_data.hpp"
#include "query/compile.hpp"
#include "query/eval.hpp"
#include "query/extract.hpp"

namespace vornale::inspect {

Phase2Sender::~Phase2Sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
}

bool Phase2Sender::send(Phase2Data data) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return false;
    state_->data = std::move(data);
    return true;
}

Phase2Receiver::~Phase2Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->data.reset();
}

Phase2Receiver::Status Phase2Receiver::try_recv(Phase2Data& out) {
    std::lock_guard lock(state_->mutex);
    if (state_->data) {
        out = std::move(*state_->data);
        state_->data.reset();
        return Status::Data;
    }
    return state_->sender_alive ? Status::Empty : Status::Disconnected;
}

std::pair<Phase2Sender, Phase2Receiver> phase2_channel() {
    auto state = std::make_shared<ChannelState>();
    return {Phase2Sender(state), Phase2Receiver(state)};
}

Phase2Args phase2_args(const config::Config& config, std::vector<std::string> conftest_paths,
                       std::vector<std::string> test_files) {
    return Phase2Args{std::move(conftest_paths), std::move(test_files), config.features, config.rootdir};
}

namespace {
// Rewriting a module's asserts and compiling it cost several times parsing it: the parser's pool is
// sized for that work when the pre-scan does it too.
constexpr unsigned kCompileCost = 8;

std::string describe(const py::Error& e) { return e.type_name() + ": " + e.text(); }

// The pre-scan parses only the files it does not know, and so compiles only those ahead: a file it
// knows whose compiled code is gone (`__pycache__` removed) is parsed and compiled here all the same,
// as on a first look, instead of by the loader, one file after another.
void compile_where_code_is_gone(const std::vector<std::string>& files, const bridge::CodeCache& cache,
                                const discovery::python_ast::TreeHook& hook) {
    auto stored = bridge::code_stored(cache, files);
    std::vector<std::size_t> todo;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (stored[i]) continue;
        todo.push_back(i);
        std::error_code ec;
        auto size = std::filesystem::file_size(files[i], ec);
        if (!ec) bytes += size;
    }
    if (todo.empty()) return;
    discovery::parser_threads::for_each(todo.size(), bytes * kCompileCost, [&](std::size_t k) {
        (void)discovery::python_ast::parse_file(files[todo[k]], discovery::python_ast::Check::Compile, &hook);
    });
}
}  // namespace

namespace {

struct LoaderProgress {
    std::atomic<bool> cancelled{false};          // the inspector has returned: run no Python any more
    std::atomic<unsigned long> python_ident{0};  // set while the thread runs Python code
    std::atomic<bool> done{false};
};

struct LoaderThread {
    std::thread thread;
    std::shared_ptr<LoaderProgress> progress;
};

std::mutex g_loaders_mutex;
std::vector<LoaderThread> g_loaders;

// The loads holding the cyclic collector off (a refresh's load may start before the stopped one has
// let go), and whether it was on before the first of them: used with the interpreter lock held.
int g_loads_holding_collector = 0;
bool g_collector_was_on = false;

// The loader's work. With `progress`, the thread's Python identity is kept there while it runs
// Python code, so that it can be interrupted, and a loader cancelled before it starts (or while it
// waits for the interpreter lock) runs no Python code at all.
void run_phase2_tracked(Phase2Args args, Phase2Sender sender, LoaderProgress* progress) {
    if (progress && progress->cancelled) return;
    PyGILState_STATE gil = PyGILState_Ensure();
    if (progress) {
        progress->python_ident.store(PyThread_get_thread_ident());
        if (progress->cancelled) {
            progress->python_ident.store(0);
            PyGILState_Release(gil);
            return;
        }
    }
    std::optional<Phase2Data> data;
    std::string failure;
    // The imports keep nearly all they build: the cyclic collector, which would walk it again at
    // every step as it grows (a third of the load at 50,000 tests), is off until the data is out,
    // and collects once after it is sent.
    if (g_loads_holding_collector++ == 0) g_collector_was_on = PyGC_Disable() == 1;
    {
        // A conftest that fails to import is shown with its error; the others still load.
        auto started = bridge::query_data::create_lenient_session(args.conftest_paths, args.rootdir);
        if (!started) {
            failure = describe(started.error());
        } else {
            bridge::FixtureSession session{py::Ref::steal(*started)};
            // Plugins and the fixture homes they bring, as a run loads them, so that a plugin's
            // fixtures carry "<plugin:NAME>" and link to their plugin.
            auto plugin_errors = collect::load_plugins_with_homes(session, args.features);
            if (!plugin_errors.empty()) {
                failure = plugin_errors.front().text();
            } else {
                Phase2Data d;
                // The dependencies come first: reading them imports the test modules, which registers
                // the fixtures they define, and the fixture list must hold those too.
                auto deps = bridge::query_data::test_fixture_links(session.get(), args.test_files);
                if (!deps) {
                    failure = describe(deps.error());
                } else {
                    d.fixture_deps = std::move(*deps);
                    auto fixtures = bridge::query_data::fixture_entries(session.get());
                    auto plugins = fixtures ? bridge::query_data::plugin_entries(session.get())
                                            : py::Result<std::vector<bridge::query_data::Record>>{};
                    if (!fixtures) {
                        failure = describe(fixtures.error());
                    } else if (!plugins) {
                        failure = describe(plugins.error());
                    } else {
                        d.fixtures = std::move(*fixtures);
                        d.plugins = std::move(*plugins);
                        auto errors = bridge::query_data::load_errors(session.get());
                        if (errors) d.load_errors = std::move(*errors);
                        else PyErr_Clear();
                        data = std::move(d);
                    }
                }
            }
        }
    }
    // A loader stopped for a refresh has nothing to report.
    if (!data && !(progress && progress->cancelled)) log::warn("_vornale::inspect", "phase-2 Python session failed; fixture/plugin data unavailable",
                         {{"error", failure}});
    if (progress) progress->python_ident.store(0);
    PyGILState_Release(gil);
    if (data) sender.send(std::move(*data));
    gil = PyGILState_Ensure();
    if (--g_loads_holding_collector == 0 && g_collector_was_on) PyGC_Enable();
    // A stopped load leaves its garbage to the collection after the load that replaces it.
    if (!(progress && progress->cancelled)) {
        (void)PyGC_Collect();
        PyErr_Clear();
    }
    PyGILState_Release(gil);
}

}  // namespace

void run_phase2(Phase2Args args, Phase2Sender sender) { run_phase2_tracked(std::move(args), std::move(sender), nullptr); }

std::expected<void, std::string> spawn_phase2(Phase2Args args, Phase2Sender sender) {
    auto progress = std::make_shared<LoaderProgress>();
    try {
        std::lock_guard lock(g_loaders_mutex);
        // A finished loader's thread keeps its stack until it is joined: each refresh would add one.
        std::erase_if(g_loaders, [](LoaderThread& l) {
            if (!l.progress->done) return false;
            if (l.thread.joinable()) l.thread.join();
            return true;
        });
        g_loaders.push_back({std::thread([args = std::move(args), sender = std::move(sender), progress]() mutable {
                                 run_phase2_tracked(std::move(args), std::move(sender), progress.get());
                                 progress->done = true;
                             }),
                             progress});
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("internal error: cannot start the loader thread: ") + e.what());
    }
    return {};
}

void cancel_phase2_loaders() {
    std::vector<std::shared_ptr<LoaderProgress>> running;
    {
        std::lock_guard lock(g_loaders_mutex);
        for (auto& loader : g_loaders)
            if (!loader.progress->done) running.push_back(loader.progress);
    }
    if (running.empty()) return;
    for (auto& p : running) p->cancelled = true;
    PyGILState_STATE gil = PyGILState_Ensure();
    for (auto& p : running)
        if (unsigned long ident = p->python_ident.load()) PyThreadState_SetAsyncExc(ident, PyExc_SystemExit);
    PyGILState_Release(gil);
}

void stop_phase2_loaders() {
    std::vector<LoaderThread> loaders;
    {
        std::lock_guard lock(g_loaders_mutex);
        loaders.swap(g_loaders);
    }
    if (loaders.empty()) return;
    for (auto& loader : loaders) loader.progress->cancelled = true;
    {
        PyGILState_STATE gil = PyGILState_Ensure();
        // Under the lock a loader is either in Python code (and sees the exception at its next
        // step), or outside it: not started (it sees the cancel and stops) or finished.
        for (auto& loader : loaders)
            if (unsigned long ident = loader.progress->python_ident.load())
                PyThreadState_SetAsyncExc(ident, PyExc_SystemExit);
        PyGILState_Release(gil);
    }
    // A loader outside Python code ends at once and is always joined: it must never reach for the
    // interpreter while it shuts down. One blocked in C inside Python code (a conftest sleeping)
    // sees the exception only when it comes back; the user is not kept waiting for that longer than
    // a moment, and the interpreter parks such a thread if it wakes during shutdown.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    auto settled = [&] {
        return std::all_of(loaders.begin(), loaders.end(), [&](const LoaderThread& l) {
            return l.progress->done.load() ||
                   (l.progress->python_ident.load() != 0 && std::chrono::steady_clock::now() >= deadline);
        });
    };
    while (!settled()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (auto& loader : loaders) {
        if (!loader.thread.joinable()) continue;
        if (loader.progress->done) loader.thread.join();
        else loader.thread.detach();
    }
}

std::expected<InspectGraph, std::string> build_phase1_graph(const config::cli::InspectArgs& args,
                                                            const config::Config& config,
                                                            std::vector<std::string> test_files) {
    if (args.filter.affected) {
        std::string base = args.filter.affected->empty() ? config.filter.affected_base : *args.filter.affected;
        std::size_t total = test_files.size();
        auto selected = discovery::affected::filter_affected_test_files(test_files, config.rootdir, base, config.features.plugins);
        if (!selected) {
            log::warn("_vornale::inspect",
                      "inspect: --affected filtering failed (" + discovery::affected::display(selected.error()) +
                          "), using all test files");
        } else if (!*selected) {
            log::info("_vornale::inspect", "inspect: config changed — using all test files");
        } else {
            test_files = std::move(**selected);
            log::info("_vornale::inspect", "inspect: running affected test files only",
                      {{"affected", std::to_string(test_files.size())}, {"total", std::to_string(total)}, {"base", base}});
        }
    }
    // Each file parsed afresh is also rewritten and compiled for its import right there, on the
    // parser's threads, as a run's pre-scan does: the loader, importing the files meanwhile on one
    // thread, finds most of them stored instead of compiling each itself. When bytecode is not
    // written the loader compiles them all, as before.
    std::optional<bridge::CodeCache> code_cache;
    {
        PyGILState_STATE gil = PyGILState_Ensure();
        code_cache = bridge::code_cache();
        PyGILState_Release(gil);
    }
    discovery::python_ast::TreeHook hook;
    if (code_cache && code_cache->write_files)
        hook = [&](std::string_view path, std::string_view raw, PyObject* tree) {
            (void)bridge::precompile(*code_cache, path, raw, tree);
        };
    auto prescans = discovery::PrescanCache::load(config.rootdir);
    auto [tests, marks] = query::extract_test_and_mark_entries(test_files, config.markers.names, &prescans,
                                                               hook ? &hook : nullptr, kCompileCost);
    prescans.save(config.rootdir);
    if (hook) compile_where_code_is_gone(test_files, *code_cache, hook);
    if (args.filter.expression) {
        auto expr = query::compile_unchecked(*args.filter.expression);
        if (!expr) return std::unexpected(expr.error().message());
        std::erase_if(tests, [&](const query::QueryEntry& e) { return !query::eval(*expr, e); });
    }
    const auto& ff = args.failed_filter;
    bool last_failed = ff.lf || (ff.failed == config::FailedMode::Only && !ff.ff);
    if (last_failed) {
        // The cache names failed parametrised cases (test_x[2]); the instant tier lists functions,
        // so a function stays when any of its cases failed.
        std::unordered_set<std::string> failed;
        for (const auto& id : execution::TestCache::load(config.rootdir).last_failed_ids()) {
            std::string function = id;
            if (function.ends_with(']'))
                if (auto open = function.rfind('['); open != std::string::npos && open > function.rfind("::"))
                    function.erase(open);
            failed.insert(std::move(function));
        }
        std::erase_if(tests, [&](const query::QueryEntry& e) {
            const std::string* name = e.get("name");
            return !name || !failed.contains(*name);
        });
    }
    GraphBuilder builder;
    builder.add_test_entries(tests);
    builder.add_mark_entries(marks);
    builder.resolve_edges();
    return std::move(builder).build();
}

}  // namespace vornale::inspect
