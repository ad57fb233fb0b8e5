#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bridge/precompile.hpp"
#include "../temp_dir.hpp"

using namespace vornale;
namespace fs = std::filesystem;

namespace {

// Under AddressSanitizer, whose allocator calls these on every allocation: a process forked by the
// test that allocates ends at once with status 97, as if it waited forever for a lock.
std::atomic<pid_t> g_test_process{0};

void allocated_in_child(const volatile void*, std::size_t) {
    const pid_t test = g_test_process.load(std::memory_order_relaxed);
    if (test != 0 && ::getpid() != test) ::_exit(97);
}

void freed(const volatile void*) {}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bridge::CompiledAhead entry(const fs::path& file, std::string_view text) {
    return {fmt::format("/src/{}", file.filename().string()), std::string(text), file.string()};
}

}  // namespace

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*)) __attribute__((weak));

// Entries pushed from several threads are all stored whole, their `__pycache__` folders made on the
// way, and come back from `finish` with nothing left behind under a temporary name.
TEST(StoreBehind, StoresEveryEntryPushedFromSeveralThreads) {
    test_files::TempDir dir("store-behind");
    const int per_thread = 50;
    for (int d = 0; d < 3; ++d) fs::create_directory(dir.path / fmt::format("d{}", d));  // the sources' folders
    bridge::StoreBehind stored;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                const fs::path file = dir.path / fmt::format("d{}", i % 3) / "__pycache__" / fmt::format("m{}_{}.pyc", t, i);
                stored.push(entry(file, fmt::format("entry {}/{}", t, i)));
            }
        });
    for (auto& thread : threads) thread.join();
    std::vector<bridge::CompiledAhead> back = stored.finish();
    ASSERT_EQ(back.size(), 4u * per_thread);
    for (const auto& compiled : back) EXPECT_EQ(read(compiled.file), compiled.entry) << compiled.file;
    for (const auto& found : fs::recursive_directory_iterator(dir.path))
        EXPECT_EQ(found.path().filename().string().find(".tmp"), std::string::npos) << found.path();
}

// An entry that cannot be stored (no such folder outside `__pycache__`, or one without write access)
// is still handed back for this run; an entry with no file is only handed back; the order is the
// order of the pushes.
TEST(StoreBehind, HandsBackEntriesItCouldNotStoreInTheirOrder) {
    test_files::TempDir dir("store-behind");
    const fs::path locked = dir.path / "locked" / "__pycache__";
    fs::create_directories(locked);
    ::chmod(locked.c_str(), 0500);
    const bool enforced = ::access(locked.c_str(), W_OK) != 0;  // root writes anywhere
    bridge::StoreBehind stored;
    stored.push(entry(dir.path / "missing" / "code" / "a.pyc", "a"));
    stored.push(entry(locked / "b.pyc", "b"));
    stored.push({"/src/c.py", "c", ""});
    stored.push(entry(dir.path / "__pycache__" / "d.pyc", "d"));
    std::vector<bridge::CompiledAhead> back = stored.finish();
    ::chmod(locked.c_str(), 0700);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[0].entry, "a");
    EXPECT_EQ(back[1].entry, "b");
    EXPECT_EQ(back[2].path, "/src/c.py");
    EXPECT_EQ(back[3].entry, "d");
    EXPECT_FALSE(fs::exists(dir.path / "missing"));
    if (enforced) {
        EXPECT_TRUE(fs::is_empty(locked));
    }
    EXPECT_EQ(read(dir.path / "__pycache__" / "d.pyc"), "d");
    // A second round on the same object hands back only its own entries.
    stored.push(entry(dir.path / "__pycache__" / "e.pyc", "e"));
    back = stored.finish();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(read(dir.path / "__pycache__" / "e.pyc"), "e");
}

// Whether a file's compiled code is in the `__pycache__` beside it, as the loader names the entry: for a
// link, beside the file it points to; a file whose entry or folder is missing has none; a cache that
// writes no files there counts every file as stored.
TEST(CodeStored, LooksBesideTheResolvedFile) {
    test_files::TempDir dir("code-stored");
    fs::create_directories(dir.path / "a" / "__pycache__");
    fs::create_directories(dir.path / "b");
    fs::create_directories(dir.path / "real" / "__pycache__");
    for (const char* name : {"a/test_kept.py", "a/test_gone.py", "b/test_nofolder.py", "real/test_target.py"})
        std::ofstream(dir.path / name) << "def test_x():\n    pass\n";
    for (const char* name : {"a/__pycache__/test_kept.vc", "real/__pycache__/test_target.vc",
                             "a/__pycache__/test_gone.other"})
        std::ofstream(dir.path / name) << "entry";
    fs::create_symlink(dir.path / "real" / "test_target.py", dir.path / "a" / "test_link.py");
    bridge::CodeCache cache;
    cache.suffix = ".vc";
    std::vector<std::string> paths;
    for (const char* name : {"a/test_kept.py", "a/test_gone.py", "b/test_nofolder.py", "a/test_link.py", "a/test_absent.py"})
        paths.push_back((dir.path / name).string());
    // A file that does not exist is left to the import, which reports it.
    EXPECT_EQ(bridge::code_stored(cache, paths), (std::vector<char>{1, 0, 0, 1, 1}));
    cache.write_files = false;
    EXPECT_EQ(bridge::code_stored(cache, paths), (std::vector<char>{1, 1, 1, 1, 1}));
}

// Entries stored by a process of their own are on disk once `wait_until_stored` returns, written
// whole; the caller is left with no child process to wait for.
TEST(StoreApart, StoresEveryEntryFromAProcessThatIsNoChildOfTheCaller) {
    test_files::TempDir dir("store-apart");
    fs::create_directory(dir.path / "src");
    std::vector<bridge::CompiledAhead> entries;
    for (int i = 0; i < 40; ++i)
        entries.push_back(entry(dir.path / "src" / "__pycache__" / fmt::format("m{}.pyc", i), fmt::format("entry {}", i)));
    entries.push_back({"/src/memory_only.py", "kept in memory", ""});
    ASSERT_TRUE(bridge::store_apart(entries));
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    bridge::wait_until_stored();
    for (const auto& compiled : entries) {
        if (!compiled.file.empty()) {
            EXPECT_EQ(read(compiled.file), compiled.entry) << compiled.file;
        }
    }
    for (const auto& found : fs::recursive_directory_iterator(dir.path))
        EXPECT_EQ(found.path().filename().string().find(".tmp"), std::string::npos) << found.path();
    bridge::wait_until_stored();  // nothing left to wait for
}

// The storing process is forked while the run's other threads go on allocating (the timing cache's
// reader, the parser's pool). Should one hold a lock of the allocator at the fork, a child that
// allocates waits for it forever (as it does under AddressSanitizer, whose allocator leaves its
// locks as they were), and the run with it: the processes write what was laid out for them without
// allocating, and every round ends with every entry stored, well within the bound.
TEST(StoreApart, StoresWhileAnotherThreadAllocates) {
    test_files::TempDir dir("store-apart-busy");
    struct Busy {
        std::atomic<bool> stop{false};
        std::thread thread{[this] {
            std::vector<std::string> held;
            for (std::size_t n = 0; !stop.load(std::memory_order_relaxed); ++n) {
                held.emplace_back(16 + n * 37 % 4096, 'x');
                if (held.size() > 256) held.clear();
            }
        }};
        ~Busy() {
            stop = true;
            thread.join();
        }
    };
    {
        Busy busy;
        for (int round = 0; round < 40; ++round) {
            const fs::path folder = dir.path / fmt::format("r{}", round);
            fs::create_directory(folder);
            std::vector<bridge::CompiledAhead> entries;
            for (int i = 0; i < 4; ++i)
                entries.push_back(entry(folder / "__pycache__" / fmt::format("m{}.pyc", i), fmt::format("entry {}/{}", round, i)));
            ASSERT_TRUE(bridge::store_apart(entries)) << round;
            ASSERT_TRUE(bridge::wait_until_stored(std::chrono::seconds(60)))
                << "the storing process of round " << round << " never ended";
            for (const auto& compiled : entries) EXPECT_EQ(read(compiled.file), compiled.entry) << compiled.file;
        }
    }
    for (const auto& found : fs::recursive_directory_iterator(dir.path))
        EXPECT_EQ(found.path().filename().string().find(".tmp"), std::string::npos) << found.path();
}

// Whether a forked process allocates shows only now and then through a lock left held; under
// AddressSanitizer every allocation is seen: neither the child nor the storing process makes one.
TEST(StoreApart, TheForkedProcessesAllocateNothing) {
    if (__sanitizer_install_malloc_and_free_hooks == nullptr) GTEST_SKIP() << "no allocator hooks in this build";
    test_files::TempDir dir("store-apart-hooked");
    fs::create_directory(dir.path / "src");
    std::vector<bridge::CompiledAhead> entries;
    for (int i = 0; i < 4; ++i)
        entries.push_back(entry(dir.path / "src" / "__pycache__" / fmt::format("m{}.pyc", i), fmt::format("entry {}", i)));
    g_test_process = ::getpid();
    ASSERT_NE(__sanitizer_install_malloc_and_free_hooks(allocated_in_child, freed), 0);
    const bool started = bridge::store_apart(entries);
    const bool stored = started && bridge::wait_until_stored(std::chrono::seconds(60));
    g_test_process = 0;
    ASSERT_TRUE(started) << "the child that starts the storing process allocated";
    ASSERT_TRUE(stored);
    for (const auto& compiled : entries) EXPECT_EQ(read(compiled.file), compiled.entry) << "the storing process allocated";
}
