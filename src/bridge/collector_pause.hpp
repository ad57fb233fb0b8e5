// Importing a large suite keeps nearly everything it builds (modules, functions, items) for the whole
// run: each full collection of the garbage collector walks all of it again, and as the heap grows by
// a quarter between them, collecting 100,000 tests paid for several such walks. While an instance
// lives, the young generations are collected as usual (cyclic garbage goes at once) and only the full
// collections wait; the interpreter's own setting comes back afterwards.
#pragma once

#include <optional>

namespace vornale::bridge {

class FullCollectionsDeferred {
public:
    // Main interpreter attached. Does nothing when the collector's thresholds cannot be read.
    FullCollectionsDeferred();
    // Puts the oldest generation's threshold back, unless code run meanwhile set the thresholds
    // itself (a test module tuning the collector keeps its choice).
    ~FullCollectionsDeferred();
    FullCollectionsDeferred(const FullCollectionsDeferred&) = delete;
    FullCollectionsDeferred& operator=(const FullCollectionsDeferred&) = delete;

private:
    struct Thresholds {
        long young = 0;
        long middle = 0;
        long oldest = 0;
    };
    std::optional<Thresholds> found_;
    Thresholds set_;
};

}  // namespace vornale::bridge
