#include <gtest/gtest.h>

#include "../../temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/files/read_regular.hpp"

using vornale::files::read_regular_file;
using vornale::files::read_regular_file_spread;
using vornale::files::ReadError;

namespace {
using vornale::test_files::TempDir;
}  // namespace

TEST(ReadRegularFile, ReadsARegularFileWhole) {
    TempDir dir;
    std::ofstream(dir.path / "f") << "abc\n";
    EXPECT_EQ(read_regular_file((dir.path / "f").string()).value(), "abc\n");
}

TEST(ReadRegularFile, RefusesWhatCouldBlockOrNeverEnd) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file((dir.path / "fifo").string()).error(), ReadError::NotRegular);
    EXPECT_EQ(read_regular_file("/dev/zero").error(), ReadError::NotRegular);
    EXPECT_EQ(read_regular_file(dir.path.string()).error(), ReadError::NotRegular);
    EXPECT_EQ(read_regular_file((dir.path / "missing").string()).error(), ReadError::Unavailable);
    // The system would see only the text before the NUL, and read another file.
    std::ofstream(dir.path / "f") << "x";
    EXPECT_EQ(read_regular_file((dir.path / "f").string() + std::string("\0tail", 5)).error(), ReadError::Unavailable);
}

TEST(ReadRegularFile, StopsAtTheCap) {
    TempDir dir;
    std::ofstream(dir.path / "f") << "0123456789";
    EXPECT_EQ(read_regular_file((dir.path / "f").string(), 9).error(), ReadError::TooLarge);
    EXPECT_EQ(read_regular_file((dir.path / "f").string(), 10).value(), "0123456789");
}

TEST(ReadRegularFile, ReadsLargeFilesAndFilesThatClaimNoSize) {
    TempDir dir;
    std::string large;
    for (int i = 0; large.size() < (3u << 20); ++i) large += std::to_string(i) + (i % 7 ? "," : "\n");
    std::ofstream(dir.path / "large", std::ios::binary) << large;
    EXPECT_EQ(read_regular_file((dir.path / "large").string()).value(), large);
    // The kernel's own files say they are empty and still have a content.
    auto status = read_regular_file("/proc/self/status");
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->starts_with("Name:")) << *status;
}

// Read in pieces side by side, a large file comes back byte for byte; below the size that spreads it,
// and for the kernel's files that claim no size, the reading is the plain one; the cap still holds.
TEST(ReadRegularFile, SpreadReadingGivesTheSameText) {
    TempDir dir;
    std::string large;
    for (long long i = 0; large.size() < (5u << 20) + 12345; ++i) large += std::to_string(i * 7919) + (i % 11 ? ";" : "\n");
    std::ofstream(dir.path / "large", std::ios::binary) << large;
    const std::string path = (dir.path / "large").string();
    for (std::size_t from : {std::size_t{1}, std::size_t{2} << 20, large.size(), large.size() + 1})
        EXPECT_EQ(read_regular_file_spread(path, from).value(), large) << from;
    // Room asked for past the end is there, however the text was read; the text is the same.
    for (std::size_t from : {std::size_t{1}, large.size() + 1}) {
        auto roomy = read_regular_file_spread(path, from, vornale::files::kMaxReadBytes, 64).value();
        EXPECT_EQ(roomy, large) << from;
        EXPECT_GE(roomy.capacity() - roomy.size(), 64u) << from;
    }
    // The kernel's files claim no size and grow as they are read: they get their room too.
    auto grown = read_regular_file_spread("/proc/self/status", 1, vornale::files::kMaxReadBytes, 64).value();
    EXPECT_GE(grown.capacity() - grown.size(), 64u);
    EXPECT_EQ(read_regular_file_spread(path, 1, large.size() - 1).error(), ReadError::TooLarge);
    EXPECT_TRUE(read_regular_file_spread("/proc/self/status", 1).value().starts_with("Name:"));
    EXPECT_EQ(read_regular_file_spread((dir.path / "missing").string(), 1).error(), ReadError::Unavailable);
}
