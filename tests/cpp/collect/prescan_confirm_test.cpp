/*
 * Checks when the tests found by importing a module count as confirming what the pre-scan read
 * from it. `item` builds the import's side and `read` the pre-scan's. The test first shows one set
 * of items that agrees, then alters it in one respect per case and expects a refusal.
 */
#include "collect/prescan_confirm.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace vornale;
using namespace vornale::discovery;

namespace {

TestItemPtr item(std::string fn, std::vector<std::string> marks, std::optional<std::string> param = std::nullopt) {
    auto it = std::make_shared<TestItem>();
    // The id is made from a view of `param`, so it has to come before the move into `param_id`
    // below.
    it->node_id = NodeId::make("t.py", fn, param ? std::optional<std::string_view>(*param) : std::nullopt);
    it->fn_name = SharedStr(std::string_view(fn));
    it->markers = MarkerSet::from(marks);
    it->param_id = std::move(param);
    return it;
}

PrescanItem read(std::string name, std::vector<std::string> marks, bool parametrized = false,
                 std::optional<std::string> cls = std::nullopt) {
    PrescanItem p;
    p.name = std::move(name);
    for (auto& m : marks) p.markers.push_back({m, false});
    p.parametrized = parametrized;
    p.class_name = std::move(cls);
    // Derived from the stored member, because `cls` has already been moved from.
    p.is_method = p.class_name.has_value();
    return p;
}

}  // namespace

TEST(PrescanConfirm, OnlyExactlyWhatThePrescanRead) {
    prescan_result::Tests read_tests;
    read_tests.items = {read("test_a", {"slow"}), read("test_p", {}, true), read("test_m", {"db"}, false, "TestK")};
    // A module mark applies to every test in the file, so each imported item below carries `mod`
    // besides its own marks.
    read_tests.module_marks = {"mod"};
    // The parametrized `test_p` was read once but matches two items, ids 1 and 2. The method is
    // matched through its class, as `TestK::test_m`.
    std::vector<TestItemPtr> exact{item("test_a", {"slow", "mod"}), item("test_p", {"mod"}, "1"),
                                   item("test_p", {"mod"}, "2"), item("TestK::test_m", {"db", "mod"})};
    EXPECT_TRUE(collect::import_confirms_prescan(exact, read_tests));

    struct Case {
        const char* what;
        std::vector<TestItemPtr> items;
    };
    // Marks are compared per test: `db` on `test_a` is refused although the pre-scan read it on
    // `test_m`.
    for (const Case& c : {
             Case{"a test the pre-scan did not read",
                  {exact[0], exact[1], exact[2], exact[3], item("test_extra", {"mod"})}},
             Case{"a test the import did not define", {exact[0], exact[1], exact[2]}},
             Case{"a mark the pre-scan did not read",
                  {item("test_a", {"slow", "mod", "db"}), exact[1], exact[2], exact[3]}},
             Case{"a mark the import did not give", {item("test_a", {"slow"}), exact[1], exact[2], exact[3]}},
             Case{"cases on a test read without", {item("test_a", {"slow", "mod"}, "x"), exact[1], exact[2], exact[3]}},
             Case{"no cases on a parametrized test", {exact[0], item("test_p", {"mod"}), exact[3]}},
             Case{"a plain test collected twice", {exact[0], exact[0], exact[1], exact[2], exact[3]}},
         }) {
        EXPECT_FALSE(collect::import_confirms_prescan(c.items, read_tests)) << c.what;
    }
}
