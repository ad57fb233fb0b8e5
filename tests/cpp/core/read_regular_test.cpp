/*
 * Runs read_regular_file on real files and on a few paths the system provides. A regular file
 * comes back whole, and a ReadError tells apart a path that cannot be read, one that is no regular
 * file and a content larger than the cap. Each test that needs files makes them in a temporary
 * folder of its own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/files/read_regular.hpp"

using vornale::files::read_regular_file;
using vornale::files::ReadError;

namespace {
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vornale-read-XXXXXX").string();
        // mkdtemp writes the final name over the six X, so it needs a writable buffer.
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};
}  // namespace

TEST(ReadRegularFile, ReadsARegularFileWhole) {
    TempDir dir;
    std::ofstream(dir.path / "f") << "abc\n";
    EXPECT_EQ(read_regular_file((dir.path / "f").string()).value(), "abc\n");
}

TEST(ReadRegularFile, RefusesWhatCouldBlockOrNeverEnd) {
    TempDir dir;
    // No process opens the other end, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file((dir.path / "fifo").string()).error(), ReadError::NotRegular);
    EXPECT_EQ(read_regular_file("/dev/zero").error(), ReadError::NotRegular);
    EXPECT_EQ(read_regular_file(dir.path.string()).error(), ReadError::NotRegular);
    EXPECT_EQ(read_regular_file((dir.path / "missing").string()).error(), ReadError::Unavailable);
    // The system would see only the text before the NUL, and read another file.
    std::ofstream(dir.path / "f") << "x";
    // The length 5 keeps the NUL in the string. Without it the suffix would be empty and the path
    // would name the existing file.
    EXPECT_EQ(read_regular_file((dir.path / "f").string() + std::string("\0tail", 5)).error(), ReadError::Unavailable);
}

TEST(ReadRegularFile, StopsAtTheCap) {
    TempDir dir;
    std::ofstream(dir.path / "f") << "0123456789";
    // The cap is inclusive: ten bytes are refused at 9, not shortened, and read at 10.
    EXPECT_EQ(read_regular_file((dir.path / "f").string(), 9).error(), ReadError::TooLarge);
    EXPECT_EQ(read_regular_file((dir.path / "f").string(), 10).value(), "0123456789");
}

TEST(ReadRegularFile, ReadsLargeFilesAndFilesThatClaimNoSize) {
    TempDir dir;
    std::string large;
    // Counting numbers keep the text from repeating, so a lost or swapped block would show in the
    // comparison.
    for (int i = 0; large.size() < (3u << 20); ++i) large += std::to_string(i) + (i % 7 ? "," : "\n");
    std::ofstream(dir.path / "large", std::ios::binary) << large;
    EXPECT_EQ(read_regular_file((dir.path / "large").string()).value(), large);
    // The kernel's own files say they are empty and still have a content.
    auto status = read_regular_file("/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
}
