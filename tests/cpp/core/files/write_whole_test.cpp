#include <gtest/gtest.h>

#include "../../temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/files/write_whole.hpp"

using vornale::files::write_whole_file;

namespace {

using vornale::test_files::TempDir;
namespace fs = std::filesystem;

std::string content_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

}  // namespace

TEST(WriteWholeFile, ReplacesALinkAtItsNameAndLeavesTheLinksTargetAlone) {
    TempDir dir;
    std::ofstream(dir.path / "victim") << "precious";
    fs::create_symlink(dir.path / "victim", dir.path / "cache");
    ASSERT_TRUE(write_whole_file((dir.path / "cache").string(), "entry"));
    EXPECT_FALSE(fs::is_symlink(dir.path / "cache"));
    EXPECT_EQ(content_of(dir.path / "cache"), "entry");
    EXPECT_EQ(content_of(dir.path / "victim"), "precious");
    EXPECT_EQ(entries_in(dir.path), 2u) << "no temporary file is left";
}
