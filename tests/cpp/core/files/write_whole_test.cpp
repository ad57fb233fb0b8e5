/*
 * Tests two ways of putting a text into a file, on real files in a temporary folder. Writing whole
 * replaces whatever file or link stands at the name, while writing through follows a link and
 * changes what it points to. prepare_write_through asks beforehand whether the second way can
 * work: it returns the problem as text, empty when there is none, and may create folders but not
 * the file itself. Counting a folder's entries afterwards shows whether a temporary file was left.
 */
#include <gtest/gtest.h>

#include "../../temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/files/write_whole.hpp"

using vornale::files::write_through_file;
using vornale::files::prepare_write_through;
using vornale::files::write_whole_file;

namespace {

using vornale::test_files::TempDir;
namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so it fails the comparison in the test
// instead of throwing.
std::string content_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts links and subfolders too, but not "." and "..", and throws if the folder is missing.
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

// The writer of a forked child, which builds the temporary's name in the room given to it: it
// replaces a file (or a link) at the name as `write_whole_file` does, and with too little room, or
// no folder to write in, writes nothing and leaves nothing behind.
TEST(WriteWholeFile, FromAForkedChildInTheRoomLaidOutForIt) {
    TempDir dir;
    const std::string target = (dir.path / "entry.pyc").string();
    // The room must be at least the target's length plus kForkedScratch. The test calls the writer
    // in its own process, without a fork.
    std::string room(target.size() + vornale::files::kForkedScratch, '\0');
    std::ofstream(dir.path / "victim") << "precious";
    fs::create_symlink(dir.path / "victim", target);
    EXPECT_TRUE(vornale::files::write_whole_file_forked(target, "first", room));
    EXPECT_FALSE(fs::is_symlink(target));
    // The same room serves again. The first call replaced a link, this one replaces an ordinary
    // file.
    EXPECT_TRUE(vornale::files::write_whole_file_forked(target, "second", room));
    EXPECT_EQ(content_of(target), "second");
    EXPECT_EQ(content_of(dir.path / "victim"), "precious");

    // One byte less than the size that worked above, which pins the exact limit.
    std::string small(target.size() + vornale::files::kForkedScratch - 1, '\0');
    EXPECT_FALSE(vornale::files::write_whole_file_forked(target, "third", small));
    const std::string missing = (dir.path / "gone" / "entry.pyc").string();
    // This room is sized for the longer path, so only the missing folder can cause the refusal.
    std::string room_for_missing(missing.size() + vornale::files::kForkedScratch, '\0');
    EXPECT_FALSE(vornale::files::write_whole_file_forked(missing, "fourth", room_for_missing));
    EXPECT_EQ(content_of(target), "second");
    EXPECT_EQ(entries_in(dir.path), 2u) << "no temporary file is left";
}

TEST(WriteThroughFile, WritesALinksTargetWholeKeepingItsPermissions) {
    TempDir dir;
    fs::create_directory(dir.path / "out");
    std::ofstream(dir.path / "out" / "report") << "old";
    // 0604 is a mode a newly created file would hardly get by default, so finding it after the
    // write shows that the old permissions were carried over.
    ASSERT_EQ(::chmod((dir.path / "out" / "report").c_str(), 0604), 0);
    // The link's text is relative and resolves against the folder holding the link, not against
    // the working directory of the process.
    fs::create_symlink("out/report", dir.path / "link");
    ASSERT_TRUE(write_through_file((dir.path / "link").string(), "new"));
    EXPECT_TRUE(fs::is_symlink(dir.path / "link"));
    EXPECT_EQ(content_of(dir.path / "out" / "report"), "new");
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "out" / "report").c_str(), &st), 0);
    // The mask drops the file type, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(entries_in(dir.path / "out"), 1u) << "no temporary file is left";
}

TEST(WriteThroughFile, WritesThePipeADescriptorLinkNames) {
    // /proc/self/fd/N reads as "pipe:[…]", no path: it can only be opened.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Nobody reads yet, and this one thread does both ends. The 16 bytes fit in the pipe's buffer;
    // a text larger than that buffer would block here.
    auto written = write_through_file("/proc/self/fd/" + std::to_string(ends[1]), "through the pipe");
    ::close(ends[1]);
    ASSERT_TRUE(written) << written.error();
    char got[64] = {};
    // The write end is closed by now, so an empty pipe would give end of file instead of waiting
    // for ever.
    ssize_t n = ::read(ends[0], got, sizeof got);
    ::close(ends[0]);
    // A failed read returns -1, which would become a huge length if it were converted unchecked.
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
}

TEST(WriteThroughFile, RefusesWhatItCannotWriteThrough) {
    TempDir dir;
    fs::create_directory(dir.path / "folder");
    fs::create_symlink(dir.path / "folder", dir.path / "to-folder");
    // The two links point at each other, so resolving either ends in the system's ELOOP error,
    // whose text is expected below.
    fs::create_symlink(dir.path / "b", dir.path / "a");
    fs::create_symlink(dir.path / "a", dir.path / "b");
    struct Case {
        std::string path;
        std::string problem;
    };
    for (const Case& c : {Case{(dir.path / "folder").string(), "it is a directory"},
                          Case{(dir.path / "to-folder").string(), "it links to " + (dir.path / "folder").string() + ", a directory"},
                          Case{(dir.path / "a").string(), "Too many levels of symbolic links"},
                          Case{(dir.path / "new").string(), ""}}) {
        EXPECT_EQ(prepare_write_through(c.path), c.problem) << c.path;
        // The case without a problem is not written, since that would create the file whose
        // absence is checked at the end.
        if (!c.problem.empty()) {
            EXPECT_EQ(write_through_file(c.path, "x").error(), c.problem) << c.path;
        }
    }
    EXPECT_EQ(entries_in(dir.path / "folder"), 0u);
    EXPECT_FALSE(fs::exists(dir.path / "new")) << "asking writes nothing";
}

TEST(WriteThroughFile, MakesTheFoldersAReportNeeds) {
    TempDir dir;
    fs::create_directory(dir.path / "out");
    fs::create_symlink(dir.path / "out", dir.path / "to-out");
    std::ofstream(dir.path / "file") << "x";
    const std::string deep = (dir.path / "to-out" / "ci" / "run" / "r.json").string();
    EXPECT_EQ(prepare_write_through(deep), "");
    EXPECT_TRUE(fs::is_directory(dir.path / "out" / "ci" / "run"));
    EXPECT_FALSE(fs::exists(dir.path / "out" / "ci" / "run" / "r.json"));
    // With the folders gone again, the write has to make them itself, so it does not rely on an
    // earlier prepare_write_through.
    fs::remove_all(dir.path / "out" / "ci");
    ASSERT_TRUE(write_through_file(deep, "{}").has_value());
    EXPECT_EQ(entries_in(dir.path / "out" / "ci" / "run"), 1u);
    const std::string under_file = (dir.path / "file" / "sub" / "r.json").string();
    // The message names the part of the path that is in the way, not the whole path.
    EXPECT_EQ(prepare_write_through(under_file), (dir.path / "file").string() + " is not a folder");
    EXPECT_FALSE(write_through_file(under_file, "{}").has_value());
}
