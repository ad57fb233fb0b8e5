// The context of one worker result: which worker produced it and which tests were in flight in
// all workers at that moment.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

namespace vornale {

// The node ids of every test whose task group went to a worker and whose result has not arrived.
struct InFlightSet {
    std::mutex mutex;
    std::unordered_set<std::string> ids;
};

struct ParallelContext {
    std::shared_ptr<InFlightSet> running;
    std::uint64_t worker = 1;  // the session number plus 1

    // "  worker #N | concurrent: a, b, c (+k more)", dimmed with colour.
    std::string fmt_line(bool color) const;
};

}  // namespace vornale
