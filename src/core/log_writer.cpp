/*
 * Prints log lines and swaps the progress bar they have to share the terminal with. write_event
 * holds the handle's mutex while it prints, and registering or removing a bar takes the same
 * mutex, so a bar cannot be exchanged in the middle of a line.
 */
#include "core/log_writer.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "core/console.hpp"
#include "core/text/utf8.hpp"

namespace vornale::console {

namespace {

}  // namespace

void PbMakeWriter::write_event(std::string_view formatted) const {
    std::string line = text::lossy(formatted);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r' || line.back() == '\t' ||
                             line.back() == '\f' || line.back() == '\v'))
        line.pop_back();
    if (line.empty()) return;
    std::lock_guard lock(handle_->mutex);
    if (handle_->bar) {
        handle_->bar->print_above(line);
    } else {
        line.push_back('\n');
        console::write_err(line);
    }
}

void register_bar(std::shared_ptr<BarSink> bar) {
    auto handle = progress_handle();
    // Declared outside the locked block, so that if this was the last reference the old bar is
    // destroyed after the mutex is released.
    std::shared_ptr<BarSink> previous;
    {
        std::lock_guard lock(handle->mutex);
        previous = std::exchange(handle->bar, std::move(bar));
    }
}

void deregister_bar() {
    auto handle = progress_handle();
    std::shared_ptr<BarSink> previous;
    {
        std::lock_guard lock(handle->mutex);
        previous = std::exchange(handle->bar, nullptr);
    }
}

}  // namespace vornale::console
