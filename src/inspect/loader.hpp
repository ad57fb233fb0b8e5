// The two loading tiers: the instant graph from the test files' syntax trees, and the Python-side
// data fetched by a detached loader thread and sent over a channel.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/cli/command.hpp"
#include "config/config.hpp"
#include "inspect/graph/nodes.hpp"

namespace vornale::inspect {

struct Phase2Data {
    std::vector<query::QueryEntry> fixtures;
    std::vector<query::QueryEntry> plugins;
    // The fixtures tests use: per test, or per run of tests of one file (see add_fixture_dep_entries).
    std::vector<query::QueryEntry> fixture_deps;
    std::vector<query::QueryEntry> load_errors;  // {"path", "error"}: files that failed to import
};

struct Phase2Args {
    std::vector<std::string> conftest_paths;
    std::vector<std::string> test_files;
    config::FeatureConfig features;  // plugin names and their settings
    std::string rootdir;
};

// A one-message channel: the sender sends at most once; a send after the receiver is gone is dropped.
struct ChannelState {
    std::mutex mutex;
    std::optional<Phase2Data> data;
    bool sender_alive = true;
    bool receiver_alive = true;
};

class Phase2Sender {
public:
    explicit Phase2Sender(std::shared_ptr<ChannelState> s) : state_(std::move(s)) {}
    Phase2Sender(Phase2Sender&&) noexcept = default;
    Phase2Sender& operator=(Phase2Sender&&) noexcept = default;
    ~Phase2Sender();
    // False when the receiver is gone.
    bool send(Phase2Data data);

private:
    std::shared_ptr<ChannelState> state_;
};

class Phase2Receiver {
public:
    enum class Status { Data, Empty, Disconnected };
    explicit Phase2Receiver(std::shared_ptr<ChannelState> s) : state_(std::move(s)) {}
    Phase2Receiver(Phase2Receiver&&) noexcept = default;
    Phase2Receiver& operator=(Phase2Receiver&&) noexcept = default;
    ~Phase2Receiver();
    Status try_recv(Phase2Data& out);

private:
    std::shared_ptr<ChannelState> state_;
};

std::pair<Phase2Sender, Phase2Receiver> phase2_channel();

Phase2Args phase2_args(const config::Config& config, std::vector<std::string> conftest_paths,
                       std::vector<std::string> test_files);
// Starts the loader thread; an error when the system refuses the thread.
std::expected<void, std::string> spawn_phase2(Phase2Args args, Phase2Sender sender);
// Ends every loader thread before the inspector returns to Python: one still running Python code is
// interrupted, then all are joined. A loader left running would touch the interpreter while it
// shuts down. Called without the interpreter lock.
void stop_phase2_loaders();
// Asks every loader still running to stop (Python code is interrupted) without waiting for it; they
// send nothing. Called without the interpreter lock.
void cancel_phase2_loaders();
// The loader's work, on the calling thread (which must not hold the interpreter lock).
void run_phase2(Phase2Args args, Phase2Sender sender);

// Tests and marks only; an invalid -E expression is an error text.
std::expected<InspectGraph, std::string> build_phase1_graph(const config::cli::InspectArgs& args,
                                                            const config::Config& config,
                                                            std::vector<std::string> test_files);

}  // namespace vornale::inspect
