// The process-wide slot for the progress bar. The log writer and the terminal reporter both go
// through it, so a log line never tears the bar.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace vornale::console {

// Something drawn at the bottom of the terminal that other output must print above.
class BarSink {
public:
    virtual ~BarSink() = default;
    // Prints text (no final line break) above the bar and redraws it. Takes the bar's own lock;
    // callers holding the slot's mutex take it second, never the other way round.
    virtual void print_above(std::string_view text) = 0;
};

struct ProgressHandle {
    std::mutex mutex;
    std::shared_ptr<BarSink> bar;  // registered by the terminal reporter while its bar is shown
};

// Created on first use; lives until the process ends (never destroyed, so detached threads that
// log during shutdown still find it).
std::shared_ptr<ProgressHandle> progress_handle();

}  // namespace vornale::console
