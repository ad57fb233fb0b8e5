#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "discovery/filter.hpp"
#include "execution/cache.hpp"

using namespace vornale;
using namespace vornale::execution;
namespace fs = std::filesystem;

namespace {

TestItemPtr item(std::string_view module, std::string_view name, std::optional<std::string_view> param = {}) {
    auto it = std::make_shared<TestItem>();
    it->node_id = NodeId::make(module, name, param);
    it->fn_name = SharedStr(name);
    if (param) it->param_id = std::string(*param);
    return it;
}

TestTiming timing(std::string_view id, double ms, OutcomeKind kind = OutcomeKind::Passed) {
    return {NodeId(id), ms, kind};
}

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/vornale-cache-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string cache_text() const {
        std::ifstream in(TestCache::file_path(path.string()));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void write_cache(const std::string& text) const {
        fs::create_directories(path / ".vornale_cache");
        std::ofstream(TestCache::file_path(path.string())) << text;
    }
};

}  // namespace

TEST(TimingCache, RendersExactLayoutInByteOrder) {
    TestCache cache;
    cache.merge_timings({timing("t.py::test_2", 3.0, OutcomeKind::Failed), timing("t.py::test_10", 12.5),
                         timing("t.py::Test", 0.1)},
                        50);
    cache.record_timing_outcomes({timing("t.py::test_2", 3.0, OutcomeKind::Failed)});
    auto it = std::make_shared<TestItem>(*item("t.py", "test_one"));
    it->lineno = 3;
    it->markers = MarkerSet::from({"slow", "skip"});
    it->param_values = {{"n", "2"}};
    it->arranged = {{ArrangedEntry::Kind::Type, "Db"}};
    cache.update_module_cache("t.py", {it, item("t.py", "test_2"), item("t.py", "test_10"), item("t.py", "Test")},
                              FileStamp{12, 17'500'000'000ULL, 17'600'000'000ULL});
    std::string text = cache.render();
    const char* expected_head =
        "{\n"
        "  \"version\": 2,\n"
        "  \"timings\": {\n"
        "    \"t.py::Test\": {\n"
        "      \"duration_ms\": 0.1,\n"
        "      \"age\": 0,\n"
        "      \"last_outcome\": null,\n"
        "      \"flaky_count\": 0\n"
        "    },\n"
        "    \"t.py::test_10\": {\n"
        "      \"duration_ms\": 12.5,\n"
        "      \"age\": 0,\n"
        "      \"last_outcome\": null,\n"
        "      \"flaky_count\": 0\n"
        "    },\n"
        "    \"t.py::test_2\": {\n"
        "      \"duration_ms\": 3.0,\n"
        "      \"age\": 0,\n"
        "      \"last_outcome\": \"failed\",\n"
        "      \"flaky_count\": 0\n"
        "    }\n"
        "  },\n"
        "  \"modules\": {\n"
        "    \"t.py\": {\n"
        "      \"mtime_secs\": 17,\n"
        "      \"size\": 12,\n"
        "      \"mtime_ns\": 17500000000,\n"
        "      \"ctime_ns\": 17600000000,\n"
        "      \"items\": [\n"
        "        {\n"
        "          \"fn_name\": \"test_one\",\n"
        "          \"lineno\": 3,\n"
        "          \"markers\": [\n"
        "            \"skip\",\n"
        "            \"slow\"\n"
        "          ],\n"
        "          \"param_id\": null,\n"
        "          \"param_values\": [\n"
        "            [\n"
        "              \"n\",\n"
        "              \"2\"\n"
        "            ]\n"
        "          ],\n"
        "          \"is_async\": false,\n"
        "          \"fixture_deps\": [],\n"
        "          \"fixref_deps\": [],\n"
        "          \"arranged\": [\n"
        "            {\n"
        "              \"kind\": \"Type\",\n"
        "              \"value\": \"Db\"\n"
        "            }\n"
        "          ]\n"
        "        },\n";
    EXPECT_EQ(text.substr(0, std::string(expected_head).size()), expected_head);
    EXPECT_TRUE(text.ends_with("  }\n}"));
    EXPECT_EQ(TestCache().render(), "{\n  \"version\": 2,\n  \"timings\": {},\n  \"modules\": {}\n}");
}

TEST(TimingCache, RoundTripsThroughTheFile) {
    TempDir dir;
    TestCache cache;
    cache.merge_timings({timing("a.py::t", 1.0, OutcomeKind::Error), timing("b.py::t[x\"y]", 2.25)}, 50);
    cache.record_timing_outcomes({timing("a.py::t", 1.0, OutcomeKind::Error), timing("b.py::t[x\"y]", 2.25, OutcomeKind::Flaky)});
    const FileStamp stamp{5, 99'000'000'123ULL, 99'000'000'456ULL};
    cache.update_module_cache("b.py", {item("b.py", "t", "x\"y")}, stamp);
    cache.save(dir.path.string());
    auto loaded = TestCache::load(dir.path.string());
    EXPECT_FALSE(loaded.dirty());
    EXPECT_EQ(loaded.timings(), cache.timings());
    EXPECT_EQ(loaded.render(), cache.render());
    EXPECT_EQ(loaded.entry("b.py::t[x\"y]")->flaky_count, 1u);
    auto items = loaded.cached_module_items("b.py", stamp);
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)[0]->node_id.view(), "b.py::t[x\"y]");
    // Any part of the stamp that differs, down to the nanosecond, makes the items stale.
    for (FileStamp other : {FileStamp{6, stamp.mtime_ns, stamp.ctime_ns}, FileStamp{5, stamp.mtime_ns + 1, stamp.ctime_ns},
                            FileStamp{5, stamp.mtime_ns, stamp.ctime_ns + 1}})
        EXPECT_FALSE(loaded.cached_module_items("b.py", other));
    // No temporary file is left beside the cache and its collector stamp.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir.path / ".vornale_cache")) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

TEST(TimingCache, ModuleEntriesKeepTheFixtureDigestTheyWereCollectedWith) {
    TempDir dir;
    TestCache cache;
    const FileStamp stamp{5, 7, 8};
    cache.update_module_cache("a.py", {item("a.py", "t")}, stamp, "d1\"x");
    cache.update_module_cache("b.py", {item("b.py", "t")}, stamp);
    EXPECT_NE(cache.render().find("\"fixtures\": \"d1\\\"x\",\n"), std::string::npos) << cache.render();
    cache.save(dir.path.string());
    auto loaded = TestCache::load(dir.path.string());
    EXPECT_EQ(loaded.render(), cache.render());
    EXPECT_TRUE(loaded.cached_module_items("a.py", stamp, "d1\"x"));
    EXPECT_FALSE(loaded.cached_module_items("a.py", stamp, "d2"));
    EXPECT_FALSE(loaded.cached_module_items("a.py", stamp));
    EXPECT_TRUE(loaded.cached_module_items("b.py", stamp));
    EXPECT_FALSE(loaded.cached_module_items("b.py", stamp, "d1"));
    // A digest that is not a text makes the document invalid, like any other malformed member.
    EXPECT_FALSE(TestCache::parse(
        R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 0, "fixtures": 5, "items": []}}})"));
}

TEST(TimingCache, EntriesWithoutAFullStampLoadButAreNeverReused) {
    const std::string item_json =
        R"({"fn_name": "t", "lineno": 1, "markers": [], "param_id": null, "param_values": [], "is_async": false,)"
        R"( "fixture_deps": [], "fixref_deps": [], "arranged": []})";
    struct Case {
        std::string stamp;
        bool valid;
        bool reused;
    };
    for (const Case& c : {
             Case{"", true, false},  // written before stamps were kept
             Case{R"("size": 5, "mtime_ns": 7,)", true, false},
             Case{R"("size": 5, "mtime_ns": 7, "ctime_ns": 8,)", true, true},
             Case{R"("size": -5, "mtime_ns": 7, "ctime_ns": 8,)", false, false},
             Case{R"("size": 5, "mtime_ns": "7", "ctime_ns": 8,)", false, false},
         }) {
        std::string text = R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 0, )" + c.stamp +
                           R"( "items": [)" + item_json + "]}}}";
        auto cache = TestCache::parse(text);
        ASSERT_EQ(cache.has_value(), c.valid) << text;
        if (!cache) continue;
        EXPECT_EQ(cache->modules().size(), 1u);
        EXPECT_EQ(cache->cached_module_items("m.py", FileStamp{5, 7, 8}).has_value(), c.reused) << text;
    }
}

TEST(TimingCache, ModulesWithoutAStampOrWithAVanishedItemLoseTheirEntry) {
    TestCache cache;
    cache.merge_timings({timing("a.py::t[1]", 1), timing("a.py::t[2]", 1), timing("b.py::t", 1)}, 50);
    cache.update_module_cache("a.py", {item("a.py", "t", "1"), item("a.py", "t", "2")}, FileStamp{1, 2, 3});
    cache.update_module_cache("b.py", {item("b.py", "t")}, FileStamp{1, 2, 3});
    // Collected again without a stamp (its items may not be reused): the entry goes, and so does the
    // timing of the case it no longer holds.
    cache.update_module_cache("a.py", {item("a.py", "t", "1")}, std::nullopt);
    EXPECT_FALSE(cache.modules().contains("a.py"));
    EXPECT_EQ(cache.entry("a.py::t[2]"), nullptr);
    EXPECT_NE(cache.entry("a.py::t[1]"), nullptr);

    TestOutcome gone{outcome::Error{BoxedDiagnostic(FailureDiagnostic{
        "parameter case '[3]' of b.py::t no longer exists; re-run to re-collect", "", 0, "", {}, std::nullopt})}};
    TestOutcome failed{outcome::Error{BoxedDiagnostic(FailureDiagnostic{"boom", "", 0, "", {}, std::nullopt})}};
    EXPECT_TRUE(names_stale_item(gone));
    EXPECT_FALSE(names_stale_item(failed));
    EXPECT_FALSE(names_stale_item(TestOutcome{outcome::Passed{}}));
    TestTiming plain = timing("b.py::t", 1, OutcomeKind::Error);
    cache.drop_stale_modules({plain});
    EXPECT_TRUE(cache.modules().contains("b.py"));
    plain.stale_item = true;
    cache.drop_stale_modules({plain});
    EXPECT_FALSE(cache.modules().contains("b.py"));
}

TEST(TimingCache, ModuleItemsFromAnotherCollectorAreDropped) {
    TempDir dir;
    TestCache cache;
    cache.update_module_cache("b.py", {item("b.py", "t", std::nullopt)}, FileStamp{1, 2, 3});
    cache.save(dir.path.string());
    {
        std::ofstream(dir.path / ".vornale_cache" / "collector") << "another build";
    }
    auto loaded = TestCache::load(dir.path.string());
    EXPECT_TRUE(loaded.modules().empty());
    EXPECT_TRUE(loaded.dirty()) << "the next save records this build's stamp";
    fs::remove(dir.path / ".vornale_cache" / "collector");
    EXPECT_TRUE(TestCache::load(dir.path.string()).modules().empty()) << "a missing stamp counts as another build";
}

TEST(TimingCache, InvalidDocumentsLoadEmptyAndCleanCachesAreNotWritten) {
    const std::string entry = R"("a.py::t": {"duration_ms": 1, "age": 0})";
    struct Case {
        std::string text;
        bool valid;
    };
    std::vector<Case> cases = {
        {R"({"version": 2, "timings": {)" + entry + "}}", true},
        {R"({"version": 2, "timings": {)" + entry + R"(}, "modules": {}, "extra": [1, {"x": 1}]})", true},
        {"{\"version\": 2, \"timings\": {" + entry + ", " + entry + "}}", true},  // repeated map key: later wins
        {R"({"version": 1, "timings": {}})", false},
        {R"({"version": 3, "timings": {}})", false},
        {R"({"version": 2})", false},
        {R"({"timings": {}})", false},
        {R"({"version": 2, "timings": {}} x)", false},
        {R"({"version": 2, "timings": {)", false},
        {R"({"version": 2, "version": 2, "timings": {}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": null, "age": 0}}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 1.0}}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": -1}}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 4294967296}}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 0, "age": 0}}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 0, "last_outcome": "broken"}}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 0, "last_outcome": "unknown"}}})", true},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1}}})", false},
        {R"({"version": 2, "timings": {"a": 5}})", false},
        {R"({"version": 2, "timings": {"a": [{"duration_ms": 1, "age": 0}]}})", false},
        {R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1}}})", false},
        {R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "items": [{"fn_name": "t"}]}}})", false},
        {"\xff", false},
        {R"({"version": 2, "timings": [], "modules": {}})", false},
        {R"({"version": 2, "timings": {}, "modules": []})", false},
        {R"({"version": 2, "timings": {}, "modules": 1})", false},
        {R"({"version": "2", "timings": {}})", false},
        {R"([{"version": 2, "timings": {}}])", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1.5e3, "age": 0, "note": {"x": [1, {"y": 2}]}}}})", true},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 0, "note": {"x": 1, "x": 2}}}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": [1], "age": 0}}})", false},
        {R"({"version": 2, "timings": {"a": {"duration_ms": -2, "age": 0, "flaky_count": 3}}})", true},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 0, "flaky_count": -3}}})", false},
        // A repeated module path: only the record that stands is read.
        {R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1}, "m.py": {"mtime_secs": 1, "items": []}}})",
         true},
        {R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "items": []}, "m.py": {"items": []}}})",
         false},
        {R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "items": [], "items": []}}})", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TestCache::parse(c.text).has_value(), c.valid) << c.text;
    }
    // A cache that nothing changed leaves an old file as it was.
    TempDir dir;
    dir.write_cache(R"({"version": 1, "timings": {}})");
    auto cache = TestCache::load(dir.path.string());
    EXPECT_TRUE(cache.timings().empty());
    cache.merge_timings({}, 50);
    cache.save(dir.path.string());
    EXPECT_EQ(dir.cache_text(), R"({"version": 1, "timings": {}})");
    cache.merge_timings({timing("x.py::t", 1)}, 50);
    cache.save(dir.path.string());
    EXPECT_TRUE(dir.cache_text().starts_with("{\n  \"version\": 2,"));
    // Garbage is rebuilt silently.
    dir.write_cache("not json at all");
    EXPECT_TRUE(TestCache::load(dir.path.string()).timings().empty());
}

TEST(TimingCache, MergeAgesAndExpires) {
    TestCache cache;
    cache.merge_timings({timing("a::t", 5), timing("b::t", 7), timing("a::t", 9)}, 2);
    EXPECT_EQ(cache.entry("a::t")->duration_ms, 9);
    cache.record_timing_outcomes({timing("b::t", 7, OutcomeKind::Failed), timing("zz::t", 1, OutcomeKind::Failed)});
    EXPECT_EQ(cache.entry("zz::t"), nullptr);
    for (int run = 1; run <= 2; ++run) {
        cache.merge_timings({timing("a::t", 1)}, 2);
        ASSERT_NE(cache.entry("b::t"), nullptr) << run;
        EXPECT_EQ(cache.entry("b::t")->age, static_cast<unsigned>(run));
    }
    // Still the last failure until it expires.
    EXPECT_TRUE(cache.last_failed_ids().contains("b::t"));
    cache.merge_timings({timing("a::t", 1)}, 2);
    EXPECT_EQ(cache.entry("b::t"), nullptr);
    // An empty merge that removes nothing leaves the flag alone.
    TestCache clean;
    clean.merge_timings({}, 50);
    EXPECT_FALSE(clean.dirty());
}

TEST(TimingCache, OutcomesAndLastFailed) {
    TestCache cache;
    std::vector<TestTiming> run = {timing("f", 1, OutcomeKind::Failed),  timing("e", 1, OutcomeKind::Error),
                                   timing("o", 1, OutcomeKind::Timeout), timing("x", 1, OutcomeKind::XPassed),
                                   timing("k", 1, OutcomeKind::Flaky),   timing("p", 1)};
    cache.merge_timings(run, 50);
    cache.merge_timings({timing("n", 1)}, 50);
    cache.record_timing_outcomes(run);
    auto failed = cache.last_failed_ids();
    EXPECT_EQ(failed, (TextSet{"f", "e", "o"}));
    EXPECT_EQ(cache.entry("k")->flaky_count, 1u);
    EXPECT_EQ(cache.entry("k")->last_outcome, OutcomeKind::Flaky);
    EXPECT_FALSE(cache.entry("n")->last_outcome);
}

TEST(TimingCache, PartialRunsKeepOtherTestsAndDropOnlyVanishedOnes) {
    TempDir dir;
    fs::path a = dir.path / "test_a.py";
    std::ofstream(a) << "x";
    std::string ap = a.string();
    TestCache cache;
    cache.merge_timings({timing(ap + "::test_1", 1, OutcomeKind::Failed), timing(ap + "::test_2", 1),
                         timing("other.py::test_x", 1, OutcomeKind::Failed)},
                        50);
    cache.record_timing_outcomes({timing(ap + "::test_1", 1, OutcomeKind::Failed),
                                  timing("other.py::test_x", 1, OutcomeKind::Failed)});
    // A fresh collection of test_a.py that no longer holds test_2.
    cache.update_module_cache(ap, {item(ap, "test_1")}, TestCache::file_stamp(ap));
    EXPECT_NE(cache.entry(ap + "::test_1"), nullptr);
    EXPECT_EQ(cache.entry(ap + "::test_2"), nullptr);
    EXPECT_NE(cache.entry("other.py::test_x"), nullptr);
    EXPECT_TRUE(cache.last_failed_ids().contains("other.py::test_x"));
    // The file disappears: its module entry and its tests' timings go.
    fs::remove(a);
    cache.invalidate_modules();
    EXPECT_TRUE(cache.modules().empty());
    EXPECT_EQ(cache.entry(ap + "::test_1"), nullptr);
    EXPECT_NE(cache.entry("other.py::test_x"), nullptr);
    EXPECT_FALSE(TestCache::file_stamp(ap));
}

TEST(TimingCache, EstimatesTimeoutsAndOrder) {
    TestCache cache;
    cache.merge_timings({timing("b::t", 100), timing("c::t", 100), timing("x::t", 10), timing("y::t", 2500)}, 50);
    auto x = item("x", "t");
    auto y = item("y", "t");
    EXPECT_EQ(cache.suggested_timeout_secs(*x, 3), 1u);
    EXPECT_EQ(cache.suggested_timeout_secs(*y, 2.0), 5u);
    EXPECT_EQ(cache.suggested_timeout_secs(*y, 0), 1u);
    EXPECT_FALSE(cache.suggested_timeout_secs(*item("z", "t"), 2.0));
    EXPECT_EQ(cache.sum_and_count({x, y, item("z", "t")}), (std::pair<std::uint64_t, double>{2, 2510}));
    using discovery::filter::ModuleGroup;
    std::vector<ModuleGroup> groups = {
        {"a", {item("a", "t1"), item("a", "t2"), item("a", "t3")}},
        {"b", {item("b", "t")}},
        {"c", {item("c", "t")}},
        {"d", {item("d", "1"), item("d", "2"), item("d", "3"), item("d", "4"), item("d", "5")}},
    };
    cache.sort_groups(groups);
    std::vector<std::string> order;
    for (auto& g : groups) order.push_back(g.path);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "c", "d", "a"}));
}
