// What one phase of execution hands back: its timings and whether the failure limit stopped it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/cache.hpp"

namespace vornale::execution {

struct PhaseResult {
    std::vector<TestTiming> timings;
    bool interrupted = false;
    // Tests whose outcome stands for a lost or killed worker: final, never re-run in the calling
    // interpreter (the test may well be what took the worker down).
    std::vector<NodeId> not_retried;
    // What starting the workers took, when the phase measured it: from their start to the first
    // answer of the slowest, its first test's own time left out.
    std::optional<double> worker_start_ms;
    // The same when the phase found some of its workers ready (started early, before it): what
    // their start took at most.
    std::optional<double> worker_start_at_most_ms;
    // How many workers the phase that measured the start or the workers' cost per test ran on: the
    // cache keeps those figures per count too.
    std::optional<std::uint64_t> measured_workers;
    // The workers an automatic plan ran the tests on (0: none), for the next run to expect.
    std::optional<std::uint64_t> automatic_workers;
    // What running the tests cost beyond their own times, per test, where the phase measured it.
    MeasuredCosts costs;
    // What finding the first test this process ran took, where it imported that test's module: in
    // a run that collected from its cache, importing what the tests share, and that module.
    std::optional<double> first_lookup_ms;

    void append(PhaseResult&& other) {
        if (other.worker_start_ms) worker_start_ms = other.worker_start_ms;
        if (other.worker_start_at_most_ms) worker_start_at_most_ms = other.worker_start_at_most_ms;
        if (other.automatic_workers) automatic_workers = other.automatic_workers;
        if (other.measured_workers) measured_workers = other.measured_workers;
        if (!first_lookup_ms) first_lookup_ms = other.first_lookup_ms;
        costs.take(other.costs);
        timings.insert(timings.end(), std::make_move_iterator(other.timings.begin()),
                       std::make_move_iterator(other.timings.end()));
        interrupted = interrupted || other.interrupted;
        not_retried.insert(not_retried.end(), std::make_move_iterator(other.not_retried.begin()),
                           std::make_move_iterator(other.not_retried.end()));
    }
};

}  // namespace vornale::execution
