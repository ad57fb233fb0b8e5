#include "core/log_writer.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include <utf8proc.h>

#include "core/console.hpp"

namespace vornale::console {

namespace {

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    auto* p = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(bytes.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {
            out += "\xEF\xBF\xBD";
            ++p;
            --left;
            continue;
        }
        out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        p += n;
        left -= n;
    }
    return out;
}

}  // namespace

void PbMakeWriter::write_event(std::string_view formatted) const {
    std::string line = lossy_utf8(formatted);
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
