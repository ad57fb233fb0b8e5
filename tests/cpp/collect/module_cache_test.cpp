// The module cache's entries: what stores and drops them, and what counts as a change the run's
// cache file must be written for.
#include "collect/module_cache.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vornale;
using namespace vornale::collect;
namespace fs = std::filesystem;

namespace {

// Sets just the node id and function name; the cache tests compare module paths and never look
// into the items.
TestItemPtr item(std::string_view module, std::string_view name) {
    auto it = std::make_shared<TestItem>();
    it->node_id = NodeId::make(module, name, std::nullopt);
    it->fn_name = SharedStr(name);
    return it;
}

// Sorted, so that comparisons do not depend on the order in which the map yields its entries.
std::vector<std::string> paths(const ModuleCache& cache) {
    std::vector<std::string> out;
    for (const auto& [path, entry] : cache.entries()) out.push_back(path);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(ModuleCache, OnlyARealChangeCountsAsOne) {
    // `mkdtemp` writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/vornale-modules-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const std::string here = (dir / "here.py").string();
    std::ofstream(here) << "def test_a():\n    pass\n";
    // This path is never created on disk, which is what `drop_gone` has to notice. The stamp below
    // is made up as well, and here.py survives `drop_gone` with it, so existing is enough.
    const std::string gone = (dir / "gone.py").string();
    const FileStamp stamp{5, 7, 8};

    struct Case {
        const char* what;
        std::function<void(ModuleCache&)> change;
        bool changed;
        std::vector<std::string> left;
    };
    // Each change starts from entries for both files. Storing without a stamp amounts to a drop:
    // it counts as a change when an entry was there and adds nothing when none was. Paths passed
    // to `drop_gone` are taken as present, so `gone` stays when it is listed.
    const std::vector<Case> cases{
        {"dropping a module without an entry", [](ModuleCache& c) { EXPECT_FALSE(c.drop("other.py")); }, false,
         {gone, here}},
        {"dropping a module's entry", [&](ModuleCache& c) { EXPECT_TRUE(c.drop(here)); }, true, {gone}},
        {"storing without a stamp where there is no entry",
         [](ModuleCache& c) { c.store("other.py", {item("other.py", "t")}, std::nullopt); }, false, {gone, here}},
        {"storing without a stamp drops the entry", [&](ModuleCache& c) { c.store(here, {}, std::nullopt); }, true,
         {gone}},
        {"storing under a stamp", [&](ModuleCache& c) { c.store("new.py", {item("new.py", "t")}, stamp); }, true,
         {gone, here, "new.py"}},
        {"clearing", [](ModuleCache& c) { c.clear(); }, true, {}},
        {"dropping the entries of files that are gone",
         [&](ModuleCache& c) { EXPECT_EQ(c.drop_gone(), std::vector<std::string>{gone}); }, true, {here}},
        {"a file a walk found is kept without a look; the others are looked at",
         [&](ModuleCache& c) { EXPECT_EQ(c.drop_gone({"walked-but-gone-since.py"}), std::vector<std::string>{gone}); },
         true, {here}},
        {"the files a walk found", [&](ModuleCache& c) { EXPECT_TRUE(c.drop_gone({gone}).empty()); }, false,
         {gone, here}},
    };
    for (const auto& c : cases) {
        ModuleCache cache;
        cache.store(here, {item(here, "test_a")}, stamp);
        cache.store(gone, {item(gone, "test_b")}, stamp);
        // The two stores count as changes themselves. Rebuilding the cache from a copy of its
        // entries resets `changed()`, so that what is checked afterwards comes from the case
        // alone.
        cache = ModuleCache(text::TextMap<ModuleCacheEntry>(cache.entries()));  // as read from the file
        ASSERT_FALSE(cache.changed());
        c.change(cache);
        EXPECT_EQ(cache.changed(), c.changed) << c.what;
        EXPECT_EQ(paths(cache), c.left) << c.what;
    }

    // Clearing counted as a change above because entries were lost; on an empty cache the same
    // call must not cause a write.
    ModuleCache empty;
    empty.clear();
    EXPECT_TRUE(empty.drop_gone().empty());
    EXPECT_FALSE(empty.changed()) << "nothing to clear or drop";
    fs::remove_all(dir);
}
