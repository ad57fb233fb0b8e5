#include "inspect/loader.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include <Python.h>

#include "bridge/plugins.hpp"
#include "bridge/session.hpp"
#include "core/log.hpp"
#include "discovery/affected.hpp"
#include "execution/cache.hpp"
#include "inspect/graph/builder.hpp"
#include "query/bridge.hpp"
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
std::string describe(const py::Error& e) { return e.type_name() + ": " + e.text(); }
}  // namespace

void run_phase2(Phase2Args args, Phase2Sender sender) {
    PyGILState_STATE gil = PyGILState_Ensure();
    std::optional<Phase2Data> data;
    std::string failure;
    {
        auto started = bridge::FixtureSession::create(args.conftest_paths, args.rootdir);
        if (!started) {
            failure = describe(started.error());
        } else {
            bridge::FixtureSession session = std::move(started->session);
            py::Result<void> loaded{};
            if (!args.features.plugins.empty()) loaded = bridge::load_plugins(session, args.features);
            if (!loaded) {
                failure = describe(loaded.error());
            } else {
                Phase2Data d;
                // The dependencies come first: reading them imports the test modules, which registers
                // the fixtures they define, and the fixture list must hold those too.
                auto deps = query::bridge::test_fixture_deps(session.get(), args.test_files);
                if (!deps) {
                    failure = describe(deps.error());
                } else {
                    d.fixture_deps = std::move(*deps);
                    auto fixtures = query::bridge::fixture_entries(session.get());
                    auto plugins = fixtures ? query::bridge::plugin_entries(session.get())
                                            : py::Result<std::vector<query::bridge::Record>>{};
                    if (!fixtures) {
                        failure = describe(fixtures.error());
                    } else if (!plugins) {
                        failure = describe(plugins.error());
                    } else {
                        d.fixtures = std::move(*fixtures);
                        d.plugins = std::move(*plugins);
                        data = std::move(d);
                    }
                }
            }
        }
    }
    if (!data) log::warn("_vornale::inspect", "phase-2 Python session failed; fixture/plugin data unavailable",
                         {{"error", failure}});
    PyGILState_Release(gil);
    if (data) sender.send(std::move(*data));
}

std::expected<void, std::string> spawn_phase2(Phase2Args args, Phase2Sender sender) {
    try {
        std::thread(run_phase2, std::move(args), std::move(sender)).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("internal error: cannot start the loader thread: ") + e.what());
    }
    return {};
}

std::expected<InspectGraph, std::string> build_phase1_graph(const config::cli::InspectArgs& args,
                                                            const config::Config& config,
                                                            std::vector<std::string> test_files) {
    if (args.filter.affected) {
        std::string base = args.filter.affected->empty() ? config.filter.affected_base : *args.filter.affected;
        std::size_t total = test_files.size();
        auto selected = discovery::affected::filter_affected_test_files(test_files, config.rootdir, base);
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
    auto [tests, marks] = query::extract_test_and_mark_entries(test_files, config.markers.names);
    if (args.filter.expression) {
        auto expr = query::compile_unchecked(*args.filter.expression);
        if (!expr) return std::unexpected(expr.error().message());
        std::erase_if(tests, [&](const query::QueryEntry& e) { return !query::eval(*expr, e); });
    }
    const auto& ff = args.failed_filter;
    bool last_failed = ff.lf || (ff.failed == config::FailedMode::Only && !ff.ff);
    if (last_failed) {
        auto ids = execution::TestCache::load(config.rootdir).last_failed_ids();
        std::erase_if(tests, [&](const query::QueryEntry& e) {
            const std::string* name = e.get("name");
            return !name || !ids.contains(*name);
        });
    }
    GraphBuilder builder;
    builder.add_test_entries(tests);
    builder.add_mark_entries(marks);
    builder.resolve_edges();
    return std::move(builder).build();
}

}  // namespace vornale::inspect
