// The log writer: prints each formatted log line above the progress bar, or on standard error.
#pragma once

#include <memory>
#include <string_view>

#include "core/progress_handle.hpp"

namespace vornale::console {

class PbMakeWriter {
public:
    explicit PbMakeWriter(std::shared_ptr<ProgressHandle> handle) : handle_(std::move(handle)) {}
    // Takes one complete formatted event (raw bytes: invalid UTF-8 is replaced, trailing white
    // space removed) and prints it as one line.
    void write_event(std::string_view formatted) const;

private:
    std::shared_ptr<ProgressHandle> handle_;
};

// Log lines print above this bar until it is taken out again; a second registration replaces the
// first.
void register_bar(std::shared_ptr<BarSink> bar);
void deregister_bar();

}  // namespace vornale::console
