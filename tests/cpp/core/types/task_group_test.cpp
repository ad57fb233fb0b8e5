// Module groups and task groups: how a run's items are cut into units of work.
#include "core/types/task_group.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace vornale;

namespace {

// Builds items that carry nothing but a node id, which is all the grouping tests here set. Each is
// held by a shared handle, so a test can compare handles to tell whether a group refers to the
// same item or to a copy.
std::vector<TestItemPtr> items(std::initializer_list<std::string_view> ids) {
    std::vector<TestItemPtr> out;
    for (auto id : ids) {
        auto t = std::make_shared<TestItem>();
        t->node_id = NodeId(id);
        out.push_back(std::move(t));
    }
    return out;
}

std::vector<std::string> ids_of(const std::vector<TestItemPtr>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i->node_id.to_owned());
    return out;
}

}  // namespace

TEST(Groups, ModulePathsAndPackagesToGroups) {
    // The path is the part of the id before "::", and groups come in the order their paths first
    // appear. The second a.py item therefore joins group 0 although b.py stands between them, and
    // the id without a separator lands in a group with an empty path.
    auto list = items({"/r/a.py::t1", "/r/b.py::t1", "/r/a.py::t2", "noseparator", "/r/b.py::t2"});
    auto groups = group_by_module(list);
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].path, "/r/a.py");
    EXPECT_EQ(ids_of(groups[0].items), (std::vector<std::string>{"/r/a.py::t1", "/r/a.py::t2"}));
    EXPECT_EQ(groups[1].path, "/r/b.py");
    EXPECT_EQ(groups[2].path, "");
    EXPECT_EQ(groups[0].items[0], list[0]) << "shared handles";
    EXPECT_TRUE(group_by_module({}).empty());

    auto group = [](std::string path) { return ModuleGroup{path, items({path + "::t"})}; };
    struct Case {
        std::vector<std::string> modules;
        std::vector<std::string> packages;
        std::vector<std::string> tasks;  // "pkg: m1 m2" ("-" for no package)
    };
    // Modules outside every package come first, each as a task of its own, even when a packaged
    // module precedes them. With nested packages the outermost one takes the module, so /r/pkg
    // wins over /r/pkg/sub. A package matches whole path components only: /r/pk does not claim
    // /r/pkg/t.py. A trailing slash still matches and is kept in the task's name, a package listed
    // twice gives one task, and a package without modules gives none.
    const std::vector<Case> cases{
        {{"/r/a.py", "/r/b.py"}, {}, {"-: /r/a.py", "-: /r/b.py"}},
        {{"/r/pkg/a.py", "/r/top.py", "/r/pkg/b.py"}, {"/r/pkg"}, {"-: /r/top.py", "/r/pkg: /r/pkg/a.py /r/pkg/b.py"}},
        {{"/r/pkg/sub/t.py", "/r/pkg/u.py"}, {"/r/pkg/sub", "/r/pkg"}, {"/r/pkg: /r/pkg/sub/t.py /r/pkg/u.py"}},
        {{"/r/pkg/t.py"}, {"/r/pk"}, {"-: /r/pkg/t.py"}},
        {{"/r/pkg/t.py"}, {"/r/pkg/"}, {"/r/pkg/: /r/pkg/t.py"}},
        {{"/r/x/t.py", "/r/y/t.py", "/r/x/u.py"}, {"/r/y", "/r/x"}, {"/r/x: /r/x/t.py /r/x/u.py", "/r/y: /r/y/t.py"}},
        {{"/r/a/t.py"}, {"/r/a", "/r/a"}, {"/r/a: /r/a/t.py"}},
        {{}, {"/r"}, {}},
    };
    for (const auto& c : cases) {
        std::vector<ModuleGroup> groups_in;
        for (const auto& m : c.modules) groups_in.push_back(group(m));
        auto tasks = group_by_package(std::move(groups_in), c.packages);
        std::vector<std::string> shown;
        for (const auto& t : tasks) {
            // Flattens a task into one string, so that a mismatch in package, module order or task
            // order shows up in a single vector comparison.
            std::string s = t.package ? *t.package : "-";
            s += ":";
            for (const auto& m : t.modules) s += " " + m.path;
            shown.push_back(s);
        }
        EXPECT_EQ(shown, c.tasks);
    }
}

TEST(Groups, FunctionsAreCountedOnceHoweverTheirItemsAreOrdered) {
    // (module, function) of each item; a case of a parametrized function repeats its pair.
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    auto made = [](const Pairs& pairs) {
        std::vector<TestItemPtr> out;
        for (const auto& [module, fn] : pairs) {
            auto t = std::make_shared<TestItem>();
            // The index in brackets makes each node id in a list unique, as with a.py::f[0] and
            // a.py::f[1], while fn_name stays the same. A count that went by node id would take
            // two cases of one function for two functions.
            t->node_id = NodeId(module + "::" + fn + "[" + std::to_string(out.size()) + "]");
            t->fn_name = SharedStr(fn);
            out.push_back(std::move(t));
        }
        return out;
    };
    struct Case {
        const char* name;
        Pairs items;
        Pairs more;
        std::size_t functions;
    };
    // The expected figure is the number of distinct pairs over both lists. In "a module met again"
    // the items are (a.py, f), (b.py, f), (a.py, f) and (a.py, h): the third repeats the first,
    // which leaves 3.
    const Case cases[] = {
        {"nothing", {}, {}, 0},
        {"modules one after the other", {{"a.py", "f"}, {"a.py", "g"}, {"b.py", "f"}}, {}, 3},
        {"cases of one function", {{"a.py", "f"}, {"a.py", "f"}, {"a.py", "g"}, {"a.py", "f"}}, {}, 2},
        {"a module met again", {{"a.py", "f"}, {"b.py", "f"}, {"a.py", "f"}, {"a.py", "h"}}, {}, 3},
        {"the second list goes on with the last module", {{"a.py", "f"}}, {{"a.py", "f"}, {"a.py", "g"}}, 2},
        {"the second list comes back to an earlier module", {{"a.py", "f"}, {"b.py", "g"}}, {{"a.py", "f"}}, 2},
        {"the same name in two modules", {{"a.py", "f"}, {"b.py", "f"}}, {{"c.py", "f"}}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto items = made(c.items);
        auto more = made(c.more);
        EXPECT_EQ(count_functions(items, more), c.functions);
    }
}

TEST(Groups, ALargeSuitesFunctionsAreCountedInStretchesAsInOne) {
    // Tens of thousands of items, counted in stretches side by side, against every distinct
    // (module, function) pair: modules of one item to one far longer than a stretch, cases of one
    // function together and apart, one name in many modules, a module met again far on, and the
    // second list going on with the first's last module.
    struct Layout {
        const char* name;
        std::size_t modules;
        bool long_module;
        bool met_again;
    };
    for (const Layout layout : {Layout{"modules one after the other", 4000, false, false},
                                Layout{"one module longer than a stretch", 300, true, false},
                                Layout{"a module met again far on", 4000, false, true}}) {
        SCOPED_TRACE(layout.name);
        std::vector<TestItemPtr> items, more;
        // The set is the reference count: add records a pair for every item it makes, whichever
        // list the item goes to, and repeats collapse on insertion.
        std::set<std::pair<std::string, std::string>> pairs;
        auto add = [&](std::vector<TestItemPtr>& to, const std::string& module, const std::string& fn) {
            auto t = std::make_shared<TestItem>();
            t->node_id = NodeId(module + "::" + fn + "[" + std::to_string(to.size()) + "]");
            t->fn_name = SharedStr(fn);
            to.push_back(std::move(t));
            pairs.emplace(module, fn);
        };
        for (std::size_t m = 0; m < layout.modules; ++m) {
            const std::string module = "tests/test_" + std::to_string(m) + ".py";
            // Module sizes cycle from 1 to 23 items, which gives 47979 items over 4000 modules.
            // With 300 modules that would be only a few thousand, so the module at index 150
            // supplies 40000 by itself.
            const std::size_t n = layout.long_module && m == layout.modules / 2 ? 40000 : 1 + m % 23;
            // Names cycle through test_0 to test_10, except that each i with i % 7 == 3 falls back
            // to test_0. Cases of test_0 thus turn up at 0, 3, 10 and 11, both apart and side by
            // side, and even the 40000-item module adds just 11 pairs.
            for (std::size_t i = 0; i < n; ++i) add(items, module, "test_" + std::to_string(i % 7 == 3 ? 0 : i % 11));
        }
        // The name is new to test_5.py, whose other items lie near the start of the list, so
        // meeting the module again must add exactly one function.
        if (layout.met_again) add(items, "tests/test_5.py", "test_again");
        // Continues the last module of the first list with a function not seen there, so the
        // second list also adds one pair.
        add(more, "tests/test_" + std::to_string(layout.modules - 1) + ".py", "test_from_more");
        // Stops the test if a layout is ever reduced to 32768 items or fewer, where a matching
        // count would no longer speak for a large suite.
        ASSERT_GT(items.size(), 32u * 1024);
        EXPECT_EQ(count_functions(items, more), pairs.size());
    }
}
