// Where collection spends its time, per file, for `--collection-profile`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vornale::collect {

struct FileProfile {
    std::string path;
    std::uint64_t prescan_us = 0;
    std::uint64_t collection_us = 0;  // 0 for files without tests and cached modules
    bool lazy = false;                // never set by collection; kept for the report line
};

struct CollectionProfile {
    std::vector<FileProfile> files;
    std::uint64_t total_us = 0;
};

std::string format_collection_profile(const CollectionProfile& profile);

}  // namespace vornale::collect
