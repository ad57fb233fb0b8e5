/*
 * Condenses the name, size and modification time of the loaded binary and of the .py files under
 * the vornale directory beside it into 16 hex digits. File contents are not read, so a changed
 * timestamp alone gives another stamp.
 */
#include "collect/collector_stamp.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

namespace vornale::collect {

namespace fs = std::filesystem;

namespace {

// FNV-1a: stable across runs and builds, which std::hash is not required to be.
void mix(std::uint64_t& h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
}

void mix_file(std::uint64_t& h, const fs::path& path) {
    std::error_code ec;
    auto size = fs::file_size(path, ec);
    if (ec) size = 0;
    auto time = fs::last_write_time(path, ec);
    auto ticks = ec ? 0 : time.time_since_epoch().count();
    // The newlines keep fields apart: size 1 with ticks 23 must not hash like size 12 with ticks
    // 3.
    mix(h, fmt::format("{}\n{}\n{}\n", path.filename().string(), size, ticks));
}

std::string compute() {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&collector_stamp), &info) && info.dli_fname) {
        fs::path module(info.dli_fname);
        mix_file(h, module);
        std::vector<fs::path> sources;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(module.parent_path() / "vornale", ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().extension() == ".py") sources.push_back(it->path());
        }
        // Directory iteration order is unspecified and the hash depends on order, so unsorted
        // paths could change the stamp between runs.
        std::sort(sources.begin(), sources.end());
        for (const auto& p : sources) mix_file(h, p);
    }
    return fmt::format("{:016x}", h);
}

}  // namespace

const std::string& collector_stamp() {
    // Computed on the first call and then kept, so files edited later do not alter this process's
    // stamp.
    static const std::string stamp = compute();
    return stamp;
}

std::string collector_stamp_path(const std::string& rootdir) {
    return (fs::path(rootdir) / ".vornale_cache" / "collector").string();
}

}  // namespace vornale::collect
