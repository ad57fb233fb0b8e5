#include "discovery/prescan_cache.hpp"

#include <Python.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "discovery/stdlib_names.hpp"

using namespace vornale;
using namespace vornale::discovery;
namespace fs = std::filesystem;

namespace {

const char* kRich = R"(import vornale as vor

vor_mark = [vor.mark.slow]

@vor.mark.timeout(LIMIT)
@vor.mark.db
@vor.mark.parametrize(x=[1, 2])
def test_one(x, db: vor.Fixture[int], thing):
    pass

class TestGroup:
    @vor.mark.ui
    async def test_two(self):
        import time
        time.sleep(0.25)

@vor.fixture(lifetime="package")
def thing():
    time.sleep(0.2)
    return 1
)";

class PrescanCacheTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        init_stdlib_names();
        std::string pattern = (fs::temp_directory_path() / "vornale-prescan-cache-XXXXXX").string();
        dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Written, then given a moment until the kernel's clock has left the file's tick behind: only
    // then can a cache keep what it read of the file.
    std::string write(const std::string& name, std::string_view text) {
        fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        auto stamp = files::file_stamp(p.string());
        while (stamp && !files::stamp_settled(*stamp, files::stamp_clock_ns()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return p.string();
    }
};

const prescan_result::Tests& tests_of(const PrescanResult& result) {
    static const prescan_result::Tests none;
    const auto* tests = std::get_if<prescan_result::Tests>(&result);
    EXPECT_NE(tests, nullptr);
    return tests ? *tests : none;
}

void expect_same(const PrescanResult& kept, const PrescanResult& fresh) {
    ASSERT_EQ(kept.index(), fresh.index());
    if (!std::holds_alternative<prescan_result::Tests>(fresh)) return;
    const auto& a = tests_of(kept);
    const auto& b = tests_of(fresh);
    EXPECT_EQ(a.items, b.items);
    EXPECT_EQ(a.module_marks, b.module_marks);
    EXPECT_EQ(a.dynamic, b.dynamic);
    EXPECT_EQ(a.defines_fixtures, b.defines_fixtures);
    EXPECT_EQ(a.module_marks_exact, b.module_marks_exact);
    EXPECT_EQ(a.items_from_text, b.items_from_text);
    EXPECT_TRUE(a.source.empty());
}

}  // namespace

TEST_F(PrescanCacheTest, KeptVerdictsComeBackWholeThroughTheFile) {
    std::string rich = write("test_rich.py", kRich);
    std::string dynamic = write("test_dyn.py", "from helpers import *\nexec('x = 1')\n");
    std::string none = write("test_none.py", "VALUE = 1\n");
    const std::vector<std::string> paths{rich, dynamic, none};
    PrescanCache cache;
    auto first = prescan_with_cache(paths, cache);
    ASSERT_EQ(tests_of(first[0].result).items.size(), 2u);
    EXPECT_EQ(tests_of(first[0].result).items[0].fixture_sleep_ms, 200.0);
    EXPECT_TRUE(tests_of(first[1].result).dynamic);
    EXPECT_TRUE(std::holds_alternative<prescan_result::NoTests>(first[2].result));
    EXPECT_EQ(first[2].compiles, std::optional<bool>(true));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_TRUE(cache.dirty());

    auto reread = PrescanCache::parse(cache.render());
    ASSERT_TRUE(reread);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto stamp = files::file_stamp(paths[i]);
        ASSERT_TRUE(stamp);
        auto kept = reread->find(paths[i], *stamp);
        ASSERT_TRUE(kept) << paths[i];
        expect_same(kept->result, prescan_with_ast(paths[i], false));
        // Another stamp is another file as far as the cache knows.
        auto other = *stamp;
        other.mtime_ns += 1;
        EXPECT_FALSE(reread->find(paths[i], other));
    }
    EXPECT_EQ(reread->render(), cache.render());
}

TEST_F(PrescanCacheTest, PathsUnderTheRootMoveWithIt) {
    const files::FileStamp stamp{10, 20, 30};
    const auto verdict = prescan_result::NoTests{};
    PrescanCache cache;
    cache.store("/old/root/tests/test_a.py", stamp, verdict, true);
    cache.store("/elsewhere/test_b.py", stamp, verdict, true);
    cache.store_home("/old/root/tests/__fixtures__.py", stamp, prescan_fixture_result::NoDeclarations{true});
    cache.store_helper("/old/root/tests/helper.py", stamp, HelperReading{true, {"0:json", "1:data"}});
    const std::string bytes = cache.render("/old/root");
    EXPECT_EQ(bytes.find("/old/root"), std::string::npos);
    EXPECT_NE(bytes.find("./tests/test_a.py"), std::string::npos);
    EXPECT_NE(bytes.find("home:./tests/__fixtures__.py"), std::string::npos);
    EXPECT_NE(bytes.find("helper:./tests/helper.py"), std::string::npos);

    auto moved = PrescanCache::parse(bytes, "/new/place");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->find("/new/place/tests/test_a.py", stamp));
    EXPECT_TRUE(moved->find("/elsewhere/test_b.py", stamp)) << "a path outside the root stays absolute";
    EXPECT_TRUE(moved->find_home("/new/place/tests/__fixtures__.py", stamp));
    const auto helper = moved->find_helper("/new/place/tests/helper.py", stamp);
    ASSERT_TRUE(helper);
    EXPECT_TRUE(helper->own_static);
    EXPECT_EQ(helper->imports, (std::vector<std::string>{"0:json", "1:data"}));
    // Each kind of entry is its own: a helper's is no test file's verdict, and another stamp misses.
    EXPECT_FALSE(moved->find("/new/place/tests/helper.py", stamp));
    EXPECT_FALSE(moved->find_helper("/new/place/tests/helper.py", files::FileStamp{10, 21, 30}));
    EXPECT_FALSE(moved->find("/old/root/tests/test_a.py", stamp));
    EXPECT_EQ(moved->render("/new/place"), bytes);
}

TEST_F(PrescanCacheTest, AnUnchangedFileIsNotReadAgain) {
    std::string path = write("test_a.py", "def test_a():\n    pass\n");
    auto stamp = files::file_stamp(path);
    ASSERT_TRUE(stamp);
    // A verdict the file's text does not give: only a look-up can produce it.
    PrescanCache cache;
    cache.store(path, *stamp, prescan_result::NoTests{}, true);
    auto scanned = prescan_with_cache(std::vector<std::string>{path}, cache);
    EXPECT_TRUE(std::holds_alternative<prescan_result::NoTests>(scanned[0].result));

    // Once the file changes (same size, new text), it is read again.
    std::string again = write("test_a.py", "def test_b():\n    pass\n");
    ASSERT_EQ(again, path);
    scanned = prescan_with_cache(std::vector<std::string>{path}, cache);
    ASSERT_EQ(tests_of(scanned[0].result).items.size(), 1u);
    EXPECT_EQ(tests_of(scanned[0].result).items[0].name, "test_b");
    auto now = files::file_stamp(path);
    ASSERT_TRUE(now);
    auto kept = cache.find(path, *now);
    ASSERT_TRUE(kept);
    EXPECT_EQ(tests_of(kept->result).items[0].name, "test_b");
}

TEST_F(PrescanCacheTest, WhatMayNotHoldIsNotKept) {
    std::string broken = write("test_broken.py", "def test_a(:\n    pass\n");
    std::string future = write("test_future.py", "def test_a():\n    pass\n");
    // A modification time ahead of the clock: an edit within that time could keep the stamp.
    struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(::time(nullptr) + 3600), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, future.c_str(), times, 0), 0);
    std::string missing = (dir / "test_gone.py").string();
    PrescanCache cache;
    auto scanned = prescan_with_cache(std::vector<std::string>{broken, future, missing}, cache);
    EXPECT_TRUE(std::holds_alternative<prescan_result::Unparsable>(scanned[0].result));
    EXPECT_EQ(tests_of(scanned[1].result).items.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<prescan_result::Unparsable>(scanned[2].result));
    EXPECT_FALSE(scanned[2].stamp);
    EXPECT_EQ(cache.size(), 0u);
}

TEST_F(PrescanCacheTest, CompileVerdictsAreAskedOnceAndKept) {
    // Parses, but the compiler refuses it (as the import would).
    std::string refused = write("test_refused.py", "def test_a():\n    pass\nreturn 1\n");
    std::string fine = write("test_fine.py", "def test_a():\n    pass\n");
    const std::vector<std::string> paths{refused, fine};
    PrescanCache cache;
    auto scanned = prescan_with_cache(paths, cache);
    EXPECT_FALSE(scanned[0].compiles);
    EXPECT_FALSE(scanned[1].compiles);
    scanned = prescan_with_cache(paths, cache, CompileVerdict::Needed);
    EXPECT_EQ(scanned[0].compiles, std::optional<bool>(false));
    EXPECT_EQ(scanned[1].compiles, std::optional<bool>(true));
    // A yes is kept; a no is asked again (it may have been a failed read).
    EXPECT_EQ(cache.find(fine, *files::file_stamp(fine))->compiles, std::optional<bool>(true));
    EXPECT_EQ(cache.find(refused, *files::file_stamp(refused))->compiles, std::nullopt);
}

TEST_F(PrescanCacheTest, SavingKeepsUnselectedFilesAndDropsVanishedOnes) {
    std::string root = (dir / "root").string();
    std::string a = write("root/tests/test_a.py", "def test_a():\n    pass\n");
    std::string b = write("root/tests/test_b.py", "def test_b():\n    pass\n");
    PrescanCache cache;
    prescan_with_cache(std::vector<std::string>{a, b}, cache);
    cache.save(root);
    EXPECT_FALSE(cache.dirty());
    ASSERT_TRUE(fs::is_regular_file(PrescanCache::file_path(root)));

    // A run of test_a.py alone that changed it keeps test_b.py's entry.
    write("root/tests/test_a.py", "def test_c():\n    pass\n");
    PrescanCache partial = PrescanCache::load(root);
    EXPECT_EQ(partial.size(), 2u);
    prescan_with_cache(std::vector<std::string>{a}, partial);
    partial.save(root);
    PrescanCache after = PrescanCache::load(root);
    EXPECT_EQ(after.size(), 2u);
    EXPECT_TRUE(after.find(b, *files::file_stamp(b)));

    // A file that is gone loses its entry, even when nothing else changed.
    fs::remove(b);
    after.save(root);
    EXPECT_EQ(PrescanCache::load(root).size(), 1u);
    // Nothing left behind by the whole-file writes.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fs::path(root) / ".vornale_cache")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".gitignore", "prescan"}));
}

TEST_F(PrescanCacheTest, AnyDoubtAboutTheFileGivesAnEmptyCache) {
    std::string a = write("test_a.py", "def test_a():\n    pass\n");
    PrescanCache cache;
    prescan_with_cache(std::vector<std::string>{a}, cache);
    const std::string good = cache.render();
    ASSERT_TRUE(PrescanCache::parse(good));
    std::string foreign = good;
    auto at = foreign.find(PrescanCache::key());
    ASSERT_NE(at, std::string::npos);
    foreign[at + PrescanCache::key().size() - 1] ^= 1;  // another build or interpreter
    // The document ends with the last verdict, whose last test ends with its three lists (marks,
    // parametrize names, fixtures): the first of them becomes a byte MessagePack never uses.
    std::string bad_entry = good;
    ASSERT_EQ(bad_entry.substr(bad_entry.size() - 3), "\x90\x90\x90");
    bad_entry[bad_entry.size() - 3] = '\xc1';
    for (const std::string& bytes : {std::string(), std::string("garbage"), good.substr(0, good.size() / 2),
                                     good.substr(0, good.size() - 1), foreign}) {
        EXPECT_FALSE(PrescanCache::parse(bytes)) << bytes.size();
    }
    // A damaged verdict inside a sound document is a miss, never a wrong answer.
    auto damaged = PrescanCache::parse(bad_entry);
    ASSERT_TRUE(damaged);
    EXPECT_FALSE(damaged->find(a, *files::file_stamp(a)));

    std::string root = (dir / "fifo_root").string();
    fs::create_directories(fs::path(root) / ".vornale_cache");
    ASSERT_EQ(::mkfifo(PrescanCache::file_path(root).c_str(), 0644), 0);
    EXPECT_EQ(PrescanCache::load(root).size(), 0u);  // never blocks on a FIFO
    cache.save(root);
    EXPECT_TRUE(fs::is_regular_file(PrescanCache::file_path(root)));
    EXPECT_EQ(PrescanCache::load(root).size(), 1u);
}

// Every entry carries the checksum of its bytes: any one byte changed in the index or in a verdict
// makes that entry a miss (or the whole file unreadable), never another verdict.
TEST_F(PrescanCacheTest, AnyChangedByteOfAnEntryIsAMiss) {
    std::string rich = write("test_rich.py", kRich);
    std::string home = write("__fixtures__.py", "import vornale as vor\n\n@vor.fixture(lifetime=\"module\")\ndef db():\n"
                                                "    return 1\n");
    PrescanCache cache;
    prescan_with_cache(std::vector<std::string>{rich}, cache, CompileVerdict::Needed);
    prescan_homes_with_cache(std::vector<std::string>{home}, cache);
    const auto stamp = *files::file_stamp(rich);
    const auto home_stamp = *files::file_stamp(home);
    cache.store_helper(home, home_stamp, HelperReading{true, {"0:json"}});
    const std::string good = cache.render();
    ASSERT_TRUE(PrescanCache::parse(good) && PrescanCache::parse(good)->find(rich, stamp));
    ASSERT_TRUE(PrescanCache::parse(good)->find_home(home, home_stamp));
    ASSERT_TRUE(PrescanCache::parse(good)->find_helper(home, home_stamp));
    const std::size_t head = std::string_view("vornale-prescan4").size();
    for (std::size_t at = head; at < good.size(); ++at) {
        for (char change : {'\x01', '\x80'}) {
            std::string damaged = good;
            damaged[at] = static_cast<char>(damaged[at] ^ change);
            auto read = PrescanCache::parse(damaged);
            if (!read) continue;
            EXPECT_FALSE(read->find(rich, stamp) && read->find_home(home, home_stamp) && read->find_helper(home, home_stamp))
                << at;
            EXPECT_FALSE(read->find(rich, stamp, PrescanDetail::Verdict) && read->find_home(home, home_stamp) &&
                         read->find_helper(home, home_stamp))
                << at;
            // A helper's reading that comes back is the one kept.
            if (const auto helper = read->find_helper(home, home_stamp)) {
                EXPECT_TRUE(helper->own_static && helper->imports == std::vector<std::string>{"0:json"}) << at;
            }
        }
    }
}

// A compile verdict added to a kept entry is summed with it; a damaged entry is dropped instead.
TEST_F(PrescanCacheTest, AnAddedCompileVerdictIsSummedWithItsEntry) {
    std::string a = write("test_a.py", "def test_a():\n    pass\n");
    const auto stamp = *files::file_stamp(a);
    PrescanCache cache;
    prescan_with_cache(std::vector<std::string>{a}, cache);
    const std::string rendered = cache.render();
    auto sound = PrescanCache::parse(rendered);
    ASSERT_TRUE(sound);
    sound->store_compiles(a, stamp, true);
    auto again = PrescanCache::parse(sound->render());
    ASSERT_TRUE(again && again->find(a, stamp));
    EXPECT_EQ(again->find(a, stamp)->compiles, std::optional<bool>(true));

    std::string damaged = rendered;
    const auto name = damaged.rfind("test_a");
    ASSERT_NE(name, std::string::npos);
    damaged[name + 5] = 'b';
    auto broken = PrescanCache::parse(damaged);
    ASSERT_TRUE(broken);
    EXPECT_FALSE(broken->find(a, stamp));
    broken->store_compiles(a, stamp, true);
    EXPECT_EQ(broken->size(), 0u);
    // Written back unlooked-at, a damaged entry keeps the sum that gives it away.
    auto kept = PrescanCache::parse(damaged);
    ASSERT_TRUE(kept);
    auto reread = PrescanCache::parse(kept->render());
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->size(), 1u);
    EXPECT_FALSE(reread->find(a, stamp));
}

TEST_F(PrescanCacheTest, TheKeyNamesTheBuildAndTheInterpreter) {
    const std::string& key = PrescanCache::key();
    EXPECT_NE(key.find("vornale "), std::string::npos);
    EXPECT_NE(key.find(Py_GetVersion()), std::string::npos);
}

namespace {

std::string home_text(const PrescanFixtureResult& r) {
    if (const auto* d = std::get_if<prescan_fixture_result::Declarations>(&r)) {
        std::string out = "declarations:";
        for (const auto& x : d->declarations)
            out += " " + x.name + "/" + x.lifetime + "/" + std::to_string(x.line) + (x.is_async ? "/async" : "");
        return out;
    }
    if (const auto* n = std::get_if<prescan_fixture_result::NoDeclarations>(&r))
        return n->has_decorated_def ? "none, decorated" : "none";
    return "failed";
}

}  // namespace

// Fixture homes keep their scan beside the test files' verdicts: what comes back through the file is
// what a fresh scan says, a failed scan or an edit means a fresh scan, and a home that is also a
// test file keeps both answers apart.
TEST_F(PrescanCacheTest, FixtureHomesKeepTheirScanApart) {
    std::string root = (dir / "root").string();
    std::string declares = write("root/a/__fixtures__.py",
                                 "import vornale as vor\n\n@vor.fixture(lifetime=\"module\")\ndef db():\n    return 1\n\n"
                                 "@vor.fixture(lifetime=\"process\")\nasync def svc():\n    return 2\n");
    std::string plain = write("root/b/__fixtures__.py", "import vornale as vor\n\n@vor.fixture\ndef x():\n    return 1\n");
    std::string broken = write("root/c/__fixtures__.py", "def (:\n");
    std::string missing = (dir / "root/d/__fixtures__.py").string();
    const std::vector<std::string> homes{declares, plain, broken, missing};

    PrescanCache cache;
    auto first = prescan_homes_with_cache(homes, cache);
    ASSERT_EQ(first.size(), homes.size());
    for (std::size_t i = 0; i < homes.size(); ++i)
        EXPECT_EQ(home_text(first[i]), home_text(prescan_fixture_module(homes[i]))) << homes[i];
    EXPECT_EQ(home_text(first[0]), "declarations: db/module/4 svc/process/8/async");
    EXPECT_EQ(cache.size(), 2u);  // neither the broken home nor the missing one

    cache.save(root);
    PrescanCache loaded = PrescanCache::load(root);
    EXPECT_EQ(loaded.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        auto kept = loaded.find_home(homes[i], *files::file_stamp(homes[i]));
        ASSERT_TRUE(kept) << homes[i];
        EXPECT_EQ(home_text(*kept), home_text(first[i]));
        // The home's entry is no test file's verdict.
        EXPECT_FALSE(loaded.find(homes[i], *files::file_stamp(homes[i])));
    }

    // Only a look-up can give an answer the file's text does not: a kept answer is used while the
    // stamp holds, and an edit brings a fresh scan.
    auto stamp = *files::file_stamp(plain);
    loaded.store_home(plain, stamp, prescan_fixture_result::NoDeclarations{false});
    EXPECT_EQ(home_text(prescan_homes_with_cache(std::vector<std::string>{plain}, loaded)[0]), "none");
    write("root/b/__fixtures__.py", "import vornale as vor\n\n@vor.fixture(lifetime=\"module\")\ndef y():\n    return 1\n");
    EXPECT_EQ(home_text(prescan_homes_with_cache(std::vector<std::string>{plain}, loaded)[0]),
              "declarations: y/module/4");

    // A file that is both a test file and a home keeps two entries; a vanished home loses its own.
    prescan_with_cache(std::vector<std::string>{declares}, loaded);
    EXPECT_TRUE(loaded.find(declares, *files::file_stamp(declares)));
    EXPECT_TRUE(loaded.find_home(declares, *files::file_stamp(declares)));
    loaded.save(root);
    fs::remove(declares);
    PrescanCache after = PrescanCache::load(root);
    EXPECT_EQ(after.size(), 3u);
    after.save(root);  // nothing looked up, and the file is gone: both of its entries go
    PrescanCache last = PrescanCache::load(root);
    EXPECT_EQ(last.size(), 1u);
    EXPECT_TRUE(last.find_home(plain, *files::file_stamp(plain)));
}
