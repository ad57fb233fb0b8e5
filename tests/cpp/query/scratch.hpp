// A temporary directory of small source files for the query tests, removed afterwards.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace querycmd_test {

class Scratch {
public:
    Scratch() {
        // mkdtemp overwrites the trailing XXXXXX in place, so the template has to live in a
        // writable std::string.
        std::string pattern = (std::filesystem::temp_directory_path() / "vornale-querycmd-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
    }
    ~Scratch() {
        // The error_code overload reports a failed removal without throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    // A copy would delete the same directory a second time, under the feet of the other owner.
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string write(std::string_view name, std::string_view text) const {
        auto path = dir_ / name;
        // A name such as "pkg/test_a.py" needs its parent directory before the stream can create
        // the file.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

private:
    std::filesystem::path dir_;
};

// The text with every ESC [ ... m sequence removed.
inline std::string strip_sgr(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            // An ESC [ with no later m is copied as it stands. "\x1b[31mred\x1b[0m" gives "red".
            std::size_t m = text.find('m', i);
            if (m != std::string_view::npos) {
                i = m;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

}  // namespace querycmd_test
