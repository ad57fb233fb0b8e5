// A fresh directory for one test under the system's temporary one, removed with all it holds when the
// test ends; its name is made by mkdtemp, so tests running side by side never share one.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace vornale::test_files {

struct TempDir {
    std::filesystem::path path;

    explicit TempDir(std::string_view tag = "test") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("vornale-" + std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // Writes `text` to `rel` below the directory, making the folders on the way; the whole path.
    std::string write(const std::string& rel, std::string_view text = "") const {
        std::filesystem::create_directories((path / rel).parent_path());
        std::ofstream(path / rel, std::ios::binary) << text;
        return (path / rel).string();
    }
};

}  // namespace vornale::test_files
