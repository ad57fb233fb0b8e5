// The process-wide slot for the progress bar. The log writer and the terminal reporter both go
// through it, so a log line never tears the bar.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>

namespace vornale::report {

// Something drawn at the bottom of the terminal that other output must print above.
class BarSink {
public:
    virtual ~BarSink() = default;
    // Prints one line (no line break) above the bar and redraws it. Called with the handle locked.
    virtual void print_above(std::string_view line) = 0;
};

struct ProgressHandle {
    std::mutex mutex;
    BarSink* bar = nullptr;  // registered by the terminal reporter while its bar is shown
};

// Created on first use; lives until the process ends.
std::shared_ptr<ProgressHandle> progress_handle();

}  // namespace vornale::report
