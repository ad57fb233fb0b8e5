// The context of one worker result: which worker produced it and which tests were in flight in
// all workers at that moment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace vornale {

// The tests whose task group went to a worker and whose result has not arrived.
struct InFlight {
    virtual ~InFlight() = default;
    // The node ids of up to `most` of them, and how many there are in all.
    virtual std::pair<std::vector<std::string>, std::size_t> sample(std::size_t most) const = 0;
};

// Node ids kept in a set of their own.
struct InFlightSet final : InFlight {
    mutable std::mutex mutex;
    std::unordered_set<std::string> ids;

    std::pair<std::vector<std::string>, std::size_t> sample(std::size_t most) const override;
};

struct ParallelContext {
    std::shared_ptr<const InFlight> running;
    std::uint64_t worker = 1;  // the session number plus 1

    // "  worker #N | concurrent: a, b, c (+k more)", dimmed with colour.
    std::string fmt_line(bool color) const;
};

}  // namespace vornale
