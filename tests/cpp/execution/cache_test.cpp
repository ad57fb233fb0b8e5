#include <map>
#include <functional>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/files/checksum.hpp"
#include "core/types/task_group.hpp"
#include "execution/arrange.hpp"
#include "execution/cache.hpp"
#include "execution/cache_json.hpp"
#include "collect/module_cache_json.hpp"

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

// A module record as the cache writes it: `members` inside its braces, then the sum of its key and
// text. Records without one (as older builds wrote them) are read as misses.
std::string sealed(std::string_view key, std::string_view members) {
    const std::string text = "{" + std::string(members);
    std::string out = text;
    json_record::Writer writer(out, true);
    collect::module_json::seal(writer, collect::module_json::key_sum(key), text);
    return out + "}";
}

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
    // Each record in compact form on the line of its key: the file's size is its data, not its
    // indentation.
    const char* expected_head =
        "{\n"
        "  \"version\": 2,\n"
        "  \"timings\": {\n"
        "    \"t.py::Test\": {\"duration_ms\":0.1,\"age\":0,\"last_outcome\":null,\"flaky_count\":0},\n"
        "    \"t.py::test_10\": {\"duration_ms\":12.5,\"age\":0,\"last_outcome\":null,\"flaky_count\":0},\n"
        "    \"t.py::test_2\": {\"duration_ms\":3.0,\"age\":0,\"last_outcome\":\"failed\",\"flaky_count\":0}\n"
        "  },\n"
        "  \"modules\": {\n"
        "    \"t.py\": {\"mtime_secs\":17,\"size\":12,\"mtime_ns\":17500000000,\"ctime_ns\":17600000000,"
        "\"items\":[{\"fn_name\":\"test_one\",\"lineno\":3,\"markers\":[\"skip\",\"slow\"],"
        "\"param_id\":null,\"param_values\":[[\"n\",\"2\"]],\"is_async\":false,\"fixture_deps\":[],"
        "\"fixref_deps\":[],\"arranged\":[{\"kind\":\"Type\",\"value\":\"Db\"}]},";
    EXPECT_EQ(text.substr(0, std::string(expected_head).size()), expected_head);
    EXPECT_TRUE(text.ends_with("  }\n}"));
    EXPECT_EQ(TestCache().render(), "{\n  \"version\": 2,\n  \"timings\": {},\n  \"modules\": {}\n}");
}

TEST(TimingCache, ATextReadWhereItStandsGivesWhatACopyGives) {
    TestCache cache;
    cache.merge_timings({timing("a.py::t", 1.0, OutcomeKind::Error), timing("b.py::t[x\"y]", 2.25)}, 50);
    cache.update_module_cache("b.py", {item("b.py", "t", "x\"y")}, FileStamp{5, 99'000'000'123ULL, 99'000'000'456ULL});
    const std::string rendered = cache.render();
    for (const std::string& text : {rendered, "\xEF\xBB\xBF" + rendered, rendered.substr(0, rendered.size() / 2)}) {
        std::string roomy = text;
        roomy.reserve(text.size() + 2 * cache_json::kReadAhead);
        const std::size_t room = roomy.capacity() - roomy.size();
        roomy.append(room, '\0');  // as the file reader leaves its room
        roomy.resize(text.size());
        auto in_place = TestCache::parse(roomy, {}, room);
        auto copied = TestCache::parse(text);
        ASSERT_EQ(in_place.has_value(), copied.has_value());
        EXPECT_EQ(in_place.has_value(), text.size() != rendered.size() / 2);
        if (in_place) {
            EXPECT_EQ(in_place->render(), copied->render());
        }
    }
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
    // No temporary file is left beside the cache, its collector stamp and the folder's .gitignore.
    size_t files = 0;
    for (auto& e : fs::directory_iterator(dir.path / ".vornale_cache")) files += e.is_regular_file();
    EXPECT_EQ(files, 3u);
}

TEST(TimingCache, KeysUnderTheRootMoveWithIt) {
    TestCache cache;
    cache.merge_timings({timing("/old/root/tests/a.py::t", 1.0), timing("/elsewhere/b.py::t", 2.0),
                         timing("/old/root/tests/\u00e9 \"q\".py::t", 3.0)},
                        50);
    const FileStamp stamp{5, 7, 8};
    cache.update_module_cache("/old/root/tests/a.py", {item("/old/root/tests/a.py", "t")}, stamp);
    const std::string text = cache.render("/old/root");
    EXPECT_NE(text.find("\"./tests/a.py::t\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"./tests/a.py\": {"), std::string::npos) << text;
    EXPECT_NE(text.find("\"/elsewhere/b.py::t\""), std::string::npos) << "a key outside the root stays absolute";
    EXPECT_EQ(text.find("/old/root"), std::string::npos) << text;

    // Read at another root: the same tests and modules, under the new path.
    auto moved = TestCache::parse(text, "/new/place/");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->entry("/new/place/tests/a.py::t"));
    EXPECT_TRUE(moved->entry("/new/place/tests/\u00e9 \"q\".py::t"));
    EXPECT_TRUE(moved->entry("/elsewhere/b.py::t"));
    auto items = moved->cached_module_items("/new/place/tests/a.py", stamp);
    ASSERT_TRUE(items);
    EXPECT_EQ((*items)[0]->node_id.view(), "/new/place/tests/a.py::t");
    EXPECT_EQ(moved->render("/new/place"), text);

    // A cache written with absolute keys (before keys moved with the root) still reads where it is.
    auto old = TestCache::parse(cache.render(), "/old/root");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->entry("/old/root/tests/a.py::t"));
    EXPECT_TRUE(old->cached_module_items("/old/root/tests/a.py", stamp));
}

TEST(TimingCache, KeepsWhatStartingTheWorkersCost) {
    TempDir dir;
    TestCache cache;
    EXPECT_FALSE(cache.worker_start_ms());
    cache.record_worker_start(200.0);
    EXPECT_TRUE(cache.dirty());
    cache.record_worker_start(100.0);  // half the weight to the latest run
    EXPECT_EQ(cache.worker_start_ms(), 150.0);
    for (double bad : {-1.0, std::nan(""), HUGE_VAL}) cache.record_worker_start(bad);
    EXPECT_EQ(cache.worker_start_ms(), 150.0);
    EXPECT_TRUE(cache.render().ends_with("  \"modules\": {},\n  \"workers\": {\n    \"start_ms\": 150.0\n  }\n}"))
        << cache.render();
    cache.save(dir.path.string());
    auto loaded = TestCache::load(dir.path.string());
    EXPECT_EQ(loaded.worker_start_ms(), 150.0);
    EXPECT_EQ(loaded.render(), cache.render());
    // Members it does not know are stepped over; a figure that is no duration is not taken.
    auto other = TestCache::parse(R"({"version": 2, "timings": {}, "workers": {"start_ms": -3, "later": [1]}})");
    ASSERT_TRUE(other);
    EXPECT_FALSE(other->worker_start_ms());
    EXPECT_FALSE(TestCache::parse(R"({"version": 2, "timings": {}, "workers": {"start_ms": "x"}})"));
    EXPECT_FALSE(TestCache().render().contains("workers"));

    // What the last automatic plan ran on, kept beside the start (or alone); a run that changes
    // nothing of it leaves the file as it is.
    auto automatic = *TestCache::parse(R"({"version": 2, "timings": {}})");
    EXPECT_FALSE(automatic.automatic_workers());
    automatic.record_automatic_workers(0);
    EXPECT_TRUE(automatic.dirty());
    EXPECT_TRUE(automatic.render().ends_with("\"workers\": {\n    \"automatic\": 0\n  }\n}")) << automatic.render();
    cache.record_automatic_workers(6);
    EXPECT_TRUE(cache.render().ends_with("\"workers\": {\n    \"start_ms\": 150.0,\n    \"automatic\": 6\n  }\n}"))
        << cache.render();
    cache.save(dir.path.string());
    auto again = TestCache::load(dir.path.string());
    EXPECT_EQ(again.automatic_workers(), 6u);
    EXPECT_EQ(again.worker_start_ms(), 150.0);
    again.record_automatic_workers(6);
    EXPECT_FALSE(again.dirty());
    for (const char* bad : {R"({"version": 2, "timings": {}, "workers": {"automatic": -1}})",
                            R"({"version": 2, "timings": {}, "workers": {"automatic": 2.5}})",
                            R"({"version": 2, "timings": {}, "workers": {"automatic": "8"}})"})
        EXPECT_FALSE(TestCache::parse(bad)) << bad;
}

TEST(TimingCache, ARunOnWorkersBoundsWhatATestIsKeptToCostOneProcess) {
    // One process kept 0.5 ms a test from a slow run. Each run on workers that measures a test's
    // cost there and its result's (0.012 ms together) takes the figure halfway down to that; one
    // whose figures are above it, or that measured only one of them, leaves it.
    TestCache cache;
    MeasuredCosts slow;
    slow.inprocess_test_ms = 0.5;
    cache.record_costs(slow);
    MeasuredCosts on_workers;
    on_workers.worker_test_ms = 0.01;
    on_workers.result_ms = 0.002;
    cache.record_costs(on_workers);
    EXPECT_DOUBLE_EQ(*cache.costs().inprocess_test_ms, 0.256);
    cache.record_costs(on_workers);
    EXPECT_DOUBLE_EQ(*cache.costs().inprocess_test_ms, 0.134);
    MeasuredCosts costlier;
    costlier.worker_test_ms = 0.3;
    costlier.result_ms = 0.01;
    MeasuredCosts half;
    half.worker_test_ms = 0.001;
    for (const MeasuredCosts& leaves : {costlier, half}) {
        cache.record_costs(leaves);
        EXPECT_DOUBLE_EQ(*cache.costs().inprocess_test_ms, 0.134);
    }
    // Nothing kept for one process: a run on workers makes no figure up for it.
    TestCache none;
    none.record_costs(on_workers);
    EXPECT_FALSE(none.costs().inprocess_test_ms);
}

TEST(TimingCache, KeepsWhatRunningTheTestsCostsBeyondTheirTimes) {
    TempDir dir;
    TestCache cache;
    EXPECT_EQ(cache.costs(), MeasuredCosts{});
    MeasuredCosts first;
    first.result_ms = 0.004;
    first.worker_test_ms = 0.04;
    first.inprocess_test_ms = 0.006;
    first.lead_ms = 40.0;
    cache.record_costs(first);
    EXPECT_TRUE(cache.dirty());
    EXPECT_EQ(cache.costs(), first);
    // Half the weight to the latest run; a figure a run did not measure stays as it was.
    MeasuredCosts second;
    second.worker_test_ms = 0.02;
    second.lead_ms = 60.0;
    cache.record_costs(second);
    EXPECT_DOUBLE_EQ(*cache.costs().worker_test_ms, 0.03);
    EXPECT_DOUBLE_EQ(*cache.costs().lead_ms, 50.0);
    EXPECT_DOUBLE_EQ(*cache.costs().result_ms, 0.004);
    // What is no measurement changes nothing.
    for (double bad : {-1.0, std::nan(""), HUGE_VAL}) {
        MeasuredCosts odd;
        odd.result_ms = odd.worker_test_ms = odd.inprocess_test_ms = odd.lead_ms = bad;
        cache.record_costs(odd);
    }
    EXPECT_DOUBLE_EQ(*cache.costs().result_ms, 0.004);
    EXPECT_DOUBLE_EQ(*cache.costs().lead_ms, 50.0);
    EXPECT_TRUE(cache.render().ends_with("\"workers\": {\n    \"result_ms\": 0.004,\n    \"worker_test_ms\": 0.03,\n"
                                         "    \"inprocess_test_ms\": 0.006,\n    \"lead_ms\": 50.0\n  }\n}"))
        << cache.render();
    cache.save(dir.path.string());
    auto loaded = TestCache::load(dir.path.string());
    EXPECT_EQ(loaded.costs(), cache.costs());
    EXPECT_EQ(loaded.render(), cache.render());
    // A run that measures within a tenth of the kept figures leaves the file as it is.
    MeasuredCosts near = loaded.costs();
    near.worker_test_ms = 0.031;
    near.lead_ms = 50.5;
    loaded.record_costs(near);
    EXPECT_FALSE(loaded.dirty());
}

TEST(TimingCache, KeepsWhatWorkersWouldImportAgain) {
    TempDir dir;
    TestCache cache;
    MeasuredCosts first;
    first.reimport_ms = 8000.0;  // seconds of imports: a whole span, no cost per test
    first.longest_module_ms = 4700.0;
    first.ready_lead_ms = 2500.0;  // what a waiting worker took to import what the tests share
    cache.record_costs(first);
    EXPECT_TRUE(cache.dirty());
    cache.save(dir.path.string());
    auto loaded = TestCache::load(dir.path.string());
    EXPECT_EQ(loaded.costs(), first);
    // Blended as the other figures are; what a run did not weigh stays as it was.
    MeasuredCosts second;
    second.reimport_ms = 0.0;
    loaded.record_costs(second);
    EXPECT_DOUBLE_EQ(*loaded.costs().reimport_ms, 4000.0);
    EXPECT_DOUBLE_EQ(*loaded.costs().longest_module_ms, 4700.0);
    EXPECT_DOUBLE_EQ(*loaded.costs().ready_lead_ms, 2500.0);
    // A damaged figure is read as none, the rest as ever.
    for (const char* bad : {R"("5")", "-1", "null", "1e999", "[1]"}) {
        for (const char* name : {"reimport_ms", "ready_lead_ms"}) {
            const std::string text = std::string(R"({"version": 2, "timings": {}, "workers": {")") + name +
                                     R"(": )" + bad + R"(, "longest_module_ms": 30.0}})";
            const auto parsed = TestCache::parse(text);
            ASSERT_TRUE(parsed) << name << " " << bad;
            EXPECT_FALSE(parsed->costs().reimport_ms) << bad;
            EXPECT_FALSE(parsed->costs().ready_lead_ms) << bad;
            EXPECT_EQ(parsed->costs().longest_module_ms, 30.0) << name << " " << bad;
        }
    }
}

TEST(TimingCache, AnOldOrDamagedCostFigureCostsOnlyItsMeasurement) {
    // A file from before these figures were kept: everything else as ever.
    const auto old = TestCache::parse(
        R"({"version": 2, "timings": {"t.py::test_a": {"duration_ms": 5.0, "age": 0, "last_outcome": null,)"
        R"( "flaky_count": 0}}, "workers": {"start_ms": 80.0, "automatic": 8}})");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->costs(), MeasuredCosts{});
    EXPECT_EQ(old->worker_start_ms(), 80.0);
    EXPECT_EQ(old->automatic_workers(), 8u);
    // One damaged figure: the cache, its timings and the other figures are read all the same.
    for (const char* bad : {R"("0.01")", "-0.5", "null", "[0.01]", R"({"ms": 0.01})", "true", "5000", "1e999"}) {
        const std::string text = std::string(R"({"version": 2, "timings": {"t.py::test_a": {"duration_ms": 5.0, "age": 0,)"
                                              R"( "last_outcome": null, "flaky_count": 0}}, "workers": {"start_ms": 80.0,)"
                                              R"( "worker_test_ms": )") +
                                 bad + R"(, "result_ms": 0.002, "lead_ms": 30.0}})";
        const auto parsed = TestCache::parse(text);
        ASSERT_TRUE(parsed) << bad;
        EXPECT_FALSE(parsed->costs().worker_test_ms) << bad;
        EXPECT_EQ(parsed->costs().result_ms, 0.002) << bad;
        EXPECT_EQ(parsed->costs().lead_ms, 30.0) << bad;
        EXPECT_EQ(parsed->worker_start_ms(), 80.0) << bad;
        EXPECT_EQ(parsed->timings().size(), 1u) << bad;
    }
    // The time from the pre-scan to the plan is no cost per test: a long one is a measurement.
    const auto slow = TestCache::parse(R"({"version": 2, "timings": {}, "workers": {"lead_ms": 5000.0}})");
    ASSERT_TRUE(slow);
    EXPECT_EQ(slow->costs().lead_ms, 5000.0);
}

TEST(TimingCache, AStartKnownOnlyAsABoundOnlyLowersTheFigure) {
    // (kept before, bound, kept after): workers found ready took at most the bound to start.
    struct Case {
        std::optional<double> kept;
        double bound;
        std::optional<double> after;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 40.0, 40.0},                         // below the assumed start: the best figure there is
        {std::nullopt, kAssumedWorkerStartMs, std::nullopt},  // says no more than the assumption
        {std::nullopt, 5000.0, std::nullopt},
        {100.0, 60.0, 80.0},   // blended like a measurement
        {100.0, 100.0, 100.0},
        {100.0, 400.0, 100.0},  // the start may have taken 100 ms all the same
        {100.0, -1.0, 100.0},
        {100.0, std::nan(""), 100.0},
    };
    for (const auto& c : cases) {
        TestCache cache;
        if (c.kept) cache.record_worker_start(*c.kept);
        const bool dirty = cache.dirty();
        cache.record_worker_start_at_most(c.bound);
        EXPECT_EQ(cache.worker_start_ms(), c.after) << c.kept.value_or(-1) << " then at most " << c.bound;
        EXPECT_EQ(cache.dirty(), dirty || c.after != c.kept) << c.bound;
    }
}

TEST(TimingCache, ModuleEntriesKeepTheFixtureDigestTheyWereCollectedWith) {
    TempDir dir;
    TestCache cache;
    const FileStamp stamp{5, 7, 8};
    cache.update_module_cache("a.py", {item("a.py", "t")}, stamp, "d1\"x");
    cache.update_module_cache("b.py", {item("b.py", "t")}, stamp);
    EXPECT_NE(cache.render().find("\"fixtures\":\"d1\\\"x\","), std::string::npos) << cache.render();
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
        R"({"version": 2, "timings": {}, "modules": {"m.py": )" +
        sealed("m.py", R"("mtime_secs": 0, "fixtures": 5, "items": [])") + "}}"));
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
        std::string text = R"({"version": 2, "timings": {}, "modules": {"m.py": )" +
                           sealed("m.py", R"("mtime_secs": 0, )" + c.stamp + R"( "items": [)" + item_json + "]") + "}}";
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

// A module record carries the checksum of its key and text: any one byte of it changed (well formed
// or not) gives no items, and the rest of the file reads as ever.
TEST(TimingCache, AnyChangedByteOfAModuleRecordIsAMiss) {
    TestCache cache;
    cache.merge_timings({timing("/root/m.py::u", 1.0, OutcomeKind::Failed)}, 50, true);
    auto it = std::make_shared<TestItem>(*item("/root/m.py", "t", "a1"));
    it->lineno = 7;
    it->markers = MarkerSet::from({"slow"});
    it->param_values = {{"x", "1"}};
    it->fixture_deps = {{"db", "function"}};
    const FileStamp stamp{5, 99'000'000'123ULL, 99'000'000'456ULL};
    cache.update_module_cache("/root/m.py", {it, item("/root/m.py", "u")}, stamp, "digest");
    const std::string text = cache.render("/root");
    const std::size_t begin = text.find("\"./m.py\": {") + std::string_view("\"./m.py\": ").size();
    const std::size_t end = text.find('\n', begin);
    ASSERT_LT(begin, end) << text;
    ASSERT_TRUE(TestCache::parse(text, "/root")->cached_module_items("/root/m.py", stamp, "digest"));
    for (std::size_t at = begin - 4; at < end; ++at) {  // the key's last bytes too
        for (char change : {'\x01', '\x20'}) {
            std::string damaged = text;
            damaged[at] = static_cast<char>(damaged[at] ^ change);
            auto read = TestCache::parse(damaged, "/root");
            if (!read) continue;
            EXPECT_FALSE(read->cached_module_items("/root/m.py", stamp, "digest")) << at << ": " << damaged.substr(begin);
            EXPECT_EQ(read->last_failed_ids().size(), 1u) << at;
        }
    }
    // The same record under another root reads the same: its sum goes by the key as kept.
    EXPECT_TRUE(TestCache::parse(text, "/elsewhere")->cached_module_items("/elsewhere/m.py", stamp, "digest"));
}

// Files may grow to `bytes` while it lives; a write beyond fails (EFBIG) as on a full disk, rather
// than ending the process.
struct FileSizeLimit {
    struct rlimit before {};
    void (*handler)(int) = nullptr;
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &before);
        handler = ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = before;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &before);
        ::signal(SIGXFSZ, handler);
    }
};

// A save that fails leaves no older file behind whose record of failed tests a later --lf would go
// by, and says why; where even that file cannot go, it says so.
TEST(TimingCache, ASaveThatFailsRemovesTheFileBeforeAndSaysWhy) {
    TempDir dir;
    TestCache first;
    first.merge_timings({timing("a.py::t", 1.0, OutcomeKind::Failed)}, 50, true);
    EXPECT_EQ(first.save(dir.path.string()), std::nullopt);
    ASSERT_EQ(TestCache::load(dir.path.string()).last_failed_ids().size(), 1u);
    TestCache second = TestCache::load(dir.path.string());
    second.merge_timings({timing("a.py::t", 1.0), timing("b.py::t", 1.0, OutcomeKind::Failed)}, 50, true);
    std::optional<std::string> warning;
    {
        const FileSizeLimit limit(16);
        warning = second.save(dir.path.string());
    }
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning,
              "warning: could not save the timing cache .vornale_cache/timings.json: File too large; no record of "
              "failed tests is kept, so the next --lf runs every test\n");
    EXPECT_FALSE(fs::exists(TestCache::file_path(dir.path.string())));
    EXPECT_TRUE(TestCache::load(dir.path.string()).last_failed_ids().empty());

    // No folder can be made where a file stands: nothing older to remove, and the reason is told.
    TempDir other;
    {
        std::ofstream(other.path / ".vornale_cache") << "a file";
    }
    auto refused = second.save(other.path.string());
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("warning: could not save the timing cache .vornale_cache/timings.json: "));
    EXPECT_TRUE(refused->ends_with("so the next --lf runs every test\n")) << *refused;

    // A folder in the file's place can be neither replaced nor removed: the user is told to.
    TempDir stuck;
    fs::create_directories(fs::path(TestCache::file_path(stuck.path.string())) / "inside");
    auto stays = second.save(stuck.path.string());
    ASSERT_TRUE(stays);
    EXPECT_TRUE(stays->ends_with("; nor remove the one before (Is a directory), whose record of failed tests is older "
                                 "than this run: remove it before using --lf\n"))
        << *stays;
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
        {R"({"version": 2, "timings": {}, "modules": {"m.py": )" + sealed("m.py", R"("mtime_secs": 1)") + "}}", false},
        {R"({"version": 2, "timings": {}, "modules": {"m.py": )" +
             sealed("m.py", R"("mtime_secs": 1, "items": [{"fn_name": "t"}])") + "}}",
         false},
        // Without a sum (an older build's), or with one its text does not give: a miss, not an error.
        {R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1}}})", true},
        {R"({"version": 2, "timings": {}, "modules": {"m.py": {"mtime_secs": 1, "items": [], "sum": "00000000"}}})",
         true},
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
        {R"({"version": 2, "timings": {}, "modules": {"m.py": )" + sealed("m.py", R"("mtime_secs": 1)") +
             R"(, "m.py": )" + sealed("m.py", R"("mtime_secs": 1, "items": [])") + "}}",
         true},
        {R"({"version": 2, "timings": {}, "modules": {"m.py": )" + sealed("m.py", R"("mtime_secs": 1, "items": [])") +
             R"(, "m.py": )" + sealed("m.py", R"("items": [])") + "}}",
         false},
        {R"({"version": 2, "timings": {}, "modules": {"m.py": )" +
             sealed("m.py", R"("mtime_secs": 1, "items": [], "items": [])") + "}}",
         false},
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

// A run that times every test as the one before did, to the noise, has nothing to write: the file
// stays as it is. Anything a plan or a selection would read differently is written.
TEST(TimingCache, OnlyARunThatChangesSomethingWritesTheFile) {
    const std::vector<TestTiming> first = {timing("a::t", 10), timing("b::t", 0.005), timing("c::t", 3)};
    struct Case {
        const char* name;
        std::vector<TestTiming> again;
        bool written;
    };
    const Case cases[] = {
        {"the same to the noise", {timing("a::t", 11.5), timing("b::t", 0.009), timing("c::t", 2.5)}, false},
        {"a quarter slower", {timing("a::t", 13), timing("b::t", 0.005), timing("c::t", 3)}, true},
        {"a millisecond more on a tiny test", {timing("a::t", 10), timing("b::t", 1.2), timing("c::t", 3)}, true},
        {"another outcome", {timing("a::t", 10), timing("b::t", 0.005, OutcomeKind::Failed), timing("c::t", 3)}, true},
        {"a flaky test", {timing("a::t", 10), timing("b::t", 0.005, OutcomeKind::Flaky), timing("c::t", 3)}, true},
        {"a test not run ages", {timing("a::t", 10), timing("b::t", 0.005)}, true},
        {"a new test", {timing("a::t", 10), timing("b::t", 0.005), timing("c::t", 3), timing("d::t", 1)}, true},
    };
    // The run merges times and outcomes in one pass and writes the file on a thread of its own; the
    // file must come out as with two passes and a save in place.
    for (bool as_the_run_does : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (as_the_run_does ? ", one pass, saved in the background" : ""));
            TempDir dir;
            TestCache cache;
            cache.merge_timings(first, 50);
            cache.record_timing_outcomes(first);
            cache.save(dir.path.string());
            const std::string before = dir.cache_text();
            auto loaded = TestCache::load(dir.path.string());
            if (as_the_run_does) {
                loaded.merge_timings(c.again, 50, true);
            } else {
                loaded.merge_timings(c.again, 50);
                loaded.record_timing_outcomes(c.again);
            }
            EXPECT_EQ(loaded.dirty(), c.written);
            if (as_the_run_does)
                TestCache::save_in_background(std::move(loaded), dir.path.string());
            else
                loaded.save(dir.path.string());
            // What is written is this run's: the next run reads it back (a load waits for a save
            // under way).
            auto next = TestCache::load(dir.path.string());
            EXPECT_EQ(dir.cache_text() != before, c.written);
            for (const auto& t : c.again) {
                ASSERT_NE(next.entry(t.node_id.view()), nullptr) << t.node_id.view();
                if (c.written) {
                    EXPECT_EQ(next.entry(t.node_id.view())->duration_ms, t.duration_ms);
                }
                EXPECT_EQ(next.entry(t.node_id.view())->last_outcome, c.written ? t.outcome : OutcomeKind::Passed);
                EXPECT_EQ(next.entry(t.node_id.view())->flaky_count, t.outcome == OutcomeKind::Flaky ? 1u : 0u);
            }
        }
    }
}

TEST(TimingCache, ASaveInTheBackgroundIsOnDiskOnceWaitedFor) {
    TempDir dir;
    TestCache cache;
    cache.merge_timings({timing("a::t", 1.5, OutcomeKind::Failed), timing("b::t", 2)}, 50, true);
    const std::string expected = cache.render(dir.path.string());
    TestCache::save_in_background(std::move(cache), dir.path.string());
    TestCache::wait_for_saves();
    EXPECT_EQ(dir.cache_text(), expected);
    // A cache with nothing new starts no save: the file stays as it is.
    dir.write_cache("kept as it was");
    TestCache::save_in_background(TestCache::empty(), dir.path.string());
    TestCache::wait_for_saves();
    EXPECT_EQ(dir.cache_text(), "kept as it was");
}

TEST(TimingCache, WhatASaveWroteIsFreedBeforeTheNextLoadReadsTheFile) {
    TempDir dir;
    TestCache cache;
    TestItemPtr kept = item("a.py", "t");
    std::weak_ptr<const TestItem> watched = kept;
    cache.update_module_cache("a.py", {std::move(kept)}, FileStamp{1, 2, 3});
    cache.merge_timings({timing("a.py::t", 1.5)}, 50, true);
    const std::string expected = cache.render(dir.path.string());
    TestCache::save_in_background(std::move(cache), dir.path.string());
    // The run's own wait ends once the file is in place; the cache it wrote may still be held then.
    TestCache::wait_for_saves();
    EXPECT_EQ(dir.cache_text(), expected);
    // A load waits for the freeing too: no thread of an earlier run is left beside it.
    TestCache::wait_for_saves_and_frees();
    EXPECT_TRUE(watched.expired());
    auto next = TestCache::load(dir.path.string());
    ASSERT_NE(next.entry("a.py::t"), nullptr);
    EXPECT_EQ(next.entry("a.py::t")->duration_ms, 1.5);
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
    double longest = -1.0;
    EXPECT_EQ(cache.sum_and_count({x, y, item("z", "t")}, &longest), (std::pair<std::uint64_t, double>{2, 2510}));
    EXPECT_EQ(longest, 2500.0);
    cache.sum_and_count({item("z", "t")}, &longest);
    EXPECT_EQ(longest, 0.0);  // none of them timed
    std::vector<ModuleGroup> groups = {
        {"a", {item("a", "t1"), item("a", "t2"), item("a", "t3")}},
        {"b", {item("b", "t")}},
        {"c", {item("c", "t")}},
        {"d", {item("d", "1"), item("d", "2"), item("d", "3"), item("d", "4"), item("d", "5")}},
    };
    const auto original = groups;
    cache.sort_groups(groups);
    auto order_of = [](const std::vector<ModuleGroup>& sorted) {
        std::vector<std::pair<std::string, double>> order;
        for (const auto& g : sorted) order.emplace_back(g.path, g.estimate_ms);
        return order;
    };
    using Order = std::vector<std::pair<std::string, double>>;
    EXPECT_EQ(order_of(groups), (Order{{"b", 100.0}, {"c", 100.0}, {"d", 0.0}, {"a", 0.0}}));
    // A first run's estimate is what an untimed module is expected to take; it leaves the order as
    // it was. A timed one keeps its times.
    const std::unordered_map<std::string, double> first_run{{"a", 40.0}, {"d", 0.5}, {"c", 900.0}};
    groups = original;
    groups.push_back({"e", {item("e", "1"), item("e", "2")}});
    cache.sort_groups(groups, &first_run);
    EXPECT_EQ(order_of(groups), (Order{{"b", 100.0}, {"c", 100.0}, {"d", 0.5}, {"a", 40.0}, {"e", 0.0}}));
}

namespace {

// The document as a JSON library writes it pretty-printed with two spaces: what the cache file has
// always held, and what peers and stored files expect byte for byte.
std::string library_rendering(const TestCache& cache) {
    using J = nlohmann::ordered_json;
    auto sorted = [](const auto& map) {
        std::vector<std::string> keys;
        for (const auto& [k, v] : map) keys.push_back(k);
        std::sort(keys.begin(), keys.end());
        return keys;
    };
    J doc = J::object();
    doc["version"] = cache.version();
    J timings = J::object();
    for (const auto& id : sorted(cache.timings())) {
        const CacheEntry& e = cache.timings().at(id);
        J record = J::object();
        write_duration(record["duration_ms"], e.duration_ms);
        record["age"] = e.age;
        to_json(record["last_outcome"], e.last_outcome);
        record["flaky_count"] = e.flaky_count;
        timings[id] = std::move(record);
    }
    doc["timings"] = std::move(timings);
    J modules = J::object();
    for (const auto& path : sorted(cache.modules())) {
        const ModuleCacheEntry& m = cache.modules().at(path);
        J record = J::object();
        record["mtime_secs"] = m.mtime_secs;
        if (m.stamp) {
            record["size"] = m.stamp->size;
            record["mtime_ns"] = m.stamp->mtime_ns;
            record["ctime_ns"] = m.stamp->ctime_ns;
        }
        if (!m.fixtures.empty()) record["fixtures"] = m.fixtures;
        J items = J::array();
        for (const auto& item : m.items) {
            J one;
            to_json(one, *item);
            items.push_back(std::move(one));
        }
        record["items"] = std::move(items);
        // The sum of the key and of the record's compact text before it.
        std::string text = record.dump(-1, ' ', false, J::error_handler_t::replace);
        text.pop_back();
        // The key as a reader finds it: bytes that are not UTF-8 replaced as the escaping replaces them.
        const std::string read_key = J::parse(J(path).dump(-1, ' ', false, J::error_handler_t::replace)).get<std::string>();
        record["sum"] = fmt::format("{:08x}", files::checksum(text, collect::module_json::key_sum(read_key)));
        modules[path] = std::move(record);
    }
    doc["modules"] = std::move(modules);
    // Two spaces per level down to the keys of the two maps, each record compact on its key's line.
    auto dump = [](const J& value) { return value.dump(-1, ' ', false, J::error_handler_t::replace); };
    std::string text = "{\n  \"version\": " + dump(doc["version"]);
    for (const char* name : {"timings", "modules"}) {
        text += ",\n  \"" + std::string(name) + "\": ";
        const J& map = doc[name];
        if (map.empty()) {
            text += "{}";
            continue;
        }
        text += "{";
        bool first = true;
        for (const auto& [key, value] : map.items()) {
            text += first ? "\n    " : ",\n    ";
            first = false;
            text += dump(J(key)) + ": " + dump(value);
        }
        text += "\n  }";
    }
    return text + "\n}";
}

// Texts that exercise escaping: quotes, backslashes, control characters, DEL, UTF-8 of every
// length, and bytes that are not UTF-8 at all.
std::string tricky_text(std::mt19937& rng) {
    static const char* pieces[] = {"test_",  "::",     "[",  "]",        "\"",         "\\",         "\n",
                                   "\t",     "\x01",   "\x1f", "\x7f",   "\xc3\xa9",   "\xe2\x82\xac", "\xf0\x9f\x98\x80",
                                   "\xff",   "\xc3",   "/",  "\xed\xa0\x80", "\xc0\xaf", "0", "Z"};
    std::string text;
    int count = static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) text += pieces[rng() % std::size(pieces)];
    return text;
}

}  // namespace

TEST(TimingCache, WritesWhatTheJsonLibraryWritesAndReadsItBack) {
    std::mt19937 rng(7);
    const double durations[] = {0.0, -0.0, 12.5, 3.0, 0.1, 1e-7, 2.5e21, 0.024827000000000002,
                                std::numeric_limits<double>::infinity(), std::nan("")};
    for (int round = 0; round < 300; ++round) {
        TestCache cache;
        std::vector<TestTiming> timings;
        for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i)
            timings.push_back(timing(tricky_text(rng) + "::t" + std::to_string(i), durations[rng() % std::size(durations)],
                                     static_cast<OutcomeKind>(rng() % 10)));
        cache.merge_timings(timings, 50);
        if (round % 2) cache.record_timing_outcomes(timings);
        for (int m = 0, n = static_cast<int>(rng() % 3); m < n; ++m) {
            std::string path = tricky_text(rng) + "m" + std::to_string(m) + ".py";
            std::vector<TestItemPtr> items;
            for (int i = 0, k = static_cast<int>(rng() % 3); i < k; ++i) {
                auto it = std::make_shared<TestItem>(*item(path, tricky_text(rng), rng() % 2 ? std::optional<std::string_view>("p") : std::nullopt));
                it->lineno = rng();
                it->markers = MarkerSet::from({"skip", tricky_text(rng), "timeout"});
                it->param_values = {{tricky_text(rng), tricky_text(rng)}};
                it->is_async = rng() % 2;
                it->fixture_deps = {{"db", tricky_text(rng)}};
                if (rng() % 2) it->fixref_deps = {{tricky_text(rng), "x"}, {"y", "z"}};
                it->arranged = {{ArrangedEntry::Kind::Name, tricky_text(rng)}, {ArrangedEntry::Kind::Type, "T"}};
                items.push_back(std::move(it));
            }
            cache.update_module_cache(path, items, rng() % 3 ? std::optional(FileStamp{rng(), rng(), rng()}) : std::nullopt,
                                      rng() % 2 ? tricky_text(rng) : std::string());
        }
        std::string text = cache.render();
        ASSERT_EQ(text, library_rendering(cache)) << "round " << round;
        // A duration that is not finite is written as null, which no reader takes for a duration.
        if (std::any_of(cache.timings().begin(), cache.timings().end(),
                        [](const auto& kv) { return !std::isfinite(kv.second.duration_ms); })) {
            EXPECT_FALSE(TestCache::parse(text));
            continue;
        }
        // What is written always reads back. Bytes that are not UTF-8 were written replaced, and the
        // replaced texts may sort elsewhere; from then on the document stays as it is.
        auto again = TestCache::parse(text);
        ASSERT_TRUE(again) << text;
        EXPECT_FALSE(again->dirty());
        std::string settled = again->render();
        EXPECT_EQ(TestCache::parse(settled)->render(), settled);
        if (settled.find("\xEF\xBF\xBD") == std::string::npos) {
            EXPECT_EQ(settled, text);
        }
    }
}

TEST(TimingCache, TimingsAreReadWhateverTheTextSaysOfTheirCount) {
    // The table makes room for as many timings as the text names a duration: more or fewer names
    // than records only cost room, and records given twice count once, the later one standing.
    struct Case {
        const char* name;
        std::string timings;
        std::string others;  // further members of the document
        std::map<std::string, double> read;
    };
    const Case cases[] = {
        {"a duration named by an escape", R"("a": {"duration\u005fms": 2, "age": 0}, "b": {"duration_ms": 3, "age": 0})", "",
         {{"a", 2}, {"b", 3}}},
        {"durations named outside the timings", R"("a": {"duration_ms": 2, "age": 0})",
         R"(, "later": {"duration_ms": [1, 2], "x": "\"duration_ms\""})", {{"a", 2}}},
        {"a record given twice", R"("a": {"duration_ms": 2, "age": 0}, "b": {"duration_ms": 3, "age": 0}, "a": {"duration_ms": 5, "age": 1})",
         "", {{"a", 5}, {"b", 3}}},
        {"no timings at all", "", "", {}},
    };
    for (const auto& c : cases) {
        auto read = TestCache::parse(R"({"version": 2, "timings": {)" + c.timings + "}" + c.others + "}");
        ASSERT_TRUE(read) << c.name;
        std::map<std::string, double> got;
        for (const auto& [id, entry] : read->timings()) got[id] = entry.duration_ms;
        EXPECT_EQ(got, c.read) << c.name;
    }
}

TEST(TimingCache, ReadsJsonTextsAndNumbersStrictly) {
    auto with_key = [](const std::string& key) {
        return R"({"version": 2, "timings": {)" + key + R"(: {"duration_ms": 1, "age": 0}}})";
    };
    auto with_duration = [](const std::string& number) {
        return R"({"version": 2, "timings": {"a": {"duration_ms": )" + number + R"(, "age": 0}}})";
    };
    struct Case {
        std::string text;
        std::optional<std::string> key;  // the node id read, when the text is valid
        double duration = 1;
    };
    std::string deep(100000, '[');
    const std::vector<Case> cases = {
        {with_key(R"("a\"b\\c\/d\b\f\n\r\t")"), std::string("a\"b\\c/d\b\f\n\r\t")},
        {with_key(R"("\u00e9\u20AC\ud83d\ude00")"), std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
        {with_key(R"("\u0000")"), std::string(1, '\0')},
        {with_key("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""), std::string("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")},
        {with_key(R"("\ud83d")"), std::nullopt},          // a high surrogate alone
        {with_key(R"("\ude00")"), std::nullopt},          // a low surrogate alone
        {with_key(R"("\ud83d\u0041")"), std::nullopt},    // a high surrogate with no low one
        {with_key(R"("\x")"), std::nullopt},
        {with_key(R"("\u12")"), std::nullopt},
        {with_key("\"a\tb\""), std::nullopt},             // a raw control character
        {with_key("\"\xff\""), std::nullopt},
        {with_key("\"\xc3\""), std::nullopt},             // a cut sequence
        {with_key("\"\xc0\xaf\""), std::nullopt},         // an overlong form
        {with_key("\"\xed\xa0\x80\""), std::nullopt},     // an encoded surrogate
        {with_key("\"\xf4\x90\x80\x80\""), std::nullopt}, // beyond U+10FFFF
        {with_key(R"("a)"), std::nullopt},
        {with_duration("-2.5e-3"), "a", -0.0025},
        {with_duration("-0"), "a", 0},
        {with_duration("18446744073709551616"), "a", 18446744073709551616.0},
        {with_duration("1e-400"), "a", 0},
        {with_duration("1e400"), std::nullopt},  // not finite
        {with_duration("01"), std::nullopt},
        {with_duration("1."), std::nullopt},
        {with_duration(".5"), std::nullopt},
        {with_duration("+1"), std::nullopt},
        {with_duration("1e"), std::nullopt},
        {with_duration("-"), std::nullopt},
        {with_duration("NaN"), std::nullopt},
        {with_duration("tru"), std::nullopt},
        {"\xef\xbb\xbf" + with_duration("1"), "a"},  // a byte-order mark
        {"\xef\xbb" + with_duration("1"), std::nullopt},
        {" \t\r\n" + with_duration("1") + " \t\r\n", "a"},
        {with_duration("1") + std::string(1, '\0'), std::nullopt},
        {with_duration("1") + ",", std::nullopt},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 0,}}})", std::nullopt},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1 "age": 0}}})", std::nullopt},
        {R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 0}}, "x": )" + deep, std::nullopt},
        {R"({"version": 2, "x": [[[{"k": [1, {"k": 2}]}, {"k": null}]]], "timings": {"a": {"duration_ms": 1, "age": 0}}})", "a"},
        {R"({"version": 2, "x": [[[{"k": [1, {"k": 2, "k": 3}]}]]], "timings": {}})", std::nullopt},
    };
    for (const auto& c : cases) {
        auto cache = TestCache::parse(c.text);
        ASSERT_EQ(cache.has_value(), c.key.has_value()) << c.text.substr(0, 200);
        if (!cache) continue;
        ASSERT_NE(cache->entry(*c.key), nullptr) << c.text;
        EXPECT_EQ(cache->entry(*c.key)->duration_ms, c.duration) << c.text;
    }
}

TEST(TimingCache, DroppingAModulesTestsKeepsExactlyWhatAScanOfEveryEntryKeeps) {
    // Node ids and module paths built from pieces that make "::" and ":" land everywhere.
    std::mt19937 rng(11);
    const char* pieces[] = {"a", "b", ":", "::", ".py", "[x]", "/d"};
    auto text = [&](int max) {
        std::string out;
        for (int i = 0, n = 1 + static_cast<int>(rng() % max); i < n; ++i) out += pieces[rng() % std::size(pieces)];
        return out;
    };
    // The rule, entry by entry: a test of the module is an id that continues the path with "::".
    auto expected_after_forget = [](TextMap<CacheEntry> timings, std::string_view module, const TextSet& held) {
        std::erase_if(timings, [&](const auto& kv) {
            std::string_view key = kv.first;
            return key.size() > module.size() + 1 && key.starts_with(module) && key.substr(module.size(), 2) == "::" &&
                   !held.contains(key);
        });
        return timings;
    };
    for (int round = 0; round < 400; ++round) {
        TestCache cache;
        std::vector<std::string> modules;
        for (int m = 0; m < 4; ++m) modules.push_back(m == 0 && round % 5 == 0 ? std::string() : text(3));
        std::vector<TestTiming> run;
        for (int i = 0; i < 30; ++i) run.push_back(timing(modules[rng() % modules.size()] + text(2), 1));
        for (int i = 0; i < 5; ++i) run.push_back(timing(text(4), 1));
        cache.merge_timings(run, 50);
        // Several modules in a row, as collection does, so the index serves more than one question,
        // with a merge between rounds that must not leave it stale.
        for (int step = 0; step < 6; ++step) {
            if (step == 3) cache.merge_timings({timing(modules[0] + "::late", 1), timing(modules[1] + "::late", 1)}, 50);
            const std::string& module = modules[rng() % modules.size()];
            std::vector<TestItemPtr> items;
            TextSet held;
            for (const auto& [id, entry] : cache.timings()) {
                if (rng() % 2 == 0) continue;
                auto it = std::make_shared<TestItem>();
                it->node_id = NodeId(id);
                items.push_back(it);
                held.insert(id);
            }
            auto expected = expected_after_forget(cache.timings(), module, held);
            bool was_dirty = cache.dirty();
            TestCache before = cache;
            cache.forget_missing_tests(module, items);
            ASSERT_EQ(cache.timings(), expected) << "module '" << module << "' round " << round;
            EXPECT_EQ(cache.dirty(), was_dirty || expected.size() != before.timings().size());
            // A copy answers alike, with an index of its own.
            before.forget_missing_tests(module, items);
            ASSERT_EQ(before.timings(), expected);
        }
    }
}

TEST(TimingCache, AVanishedModuleFileTakesExactlyItsOwnTestsAlong) {
    TempDir dir;
    const std::string kept = (dir.path / "kept.py").string(), gone = (dir.path / "gone.py").string();
    std::ofstream(kept) << "x";
    std::ofstream(gone) << "x";
    TestCache cache;
    cache.merge_timings({timing(kept + "::t", 1), timing(gone + "::t", 1), timing(gone + "::t[1]", 1),
                         timing(gone + "x::t", 1), timing("no-module-path", 1), timing("::bare", 1)},
                        50);
    for (const auto& path : {kept, gone}) cache.update_module_cache(path, {item(path, "t")}, TestCache::file_stamp(path));
    // Asking once builds the index; the questions after it must see the module entries it drops.
    cache.forget_missing_tests(kept, {item(kept, "t")});
    fs::remove(gone);
    cache.invalidate_modules();
    std::vector<std::string> left;
    for (const auto& [id, entry] : cache.timings()) left.push_back(id);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{gone + "x::t", kept + "::t", "::bare", "no-module-path"}));
    // A module recorded under the empty path (no file has it) goes with the ids that have no module
    // path: those without "::" and those that begin with it.
    cache.update_module_cache("", {}, FileStamp{1, 2, 3});
    cache.invalidate_modules();
    left.clear();
    for (const auto& [id, entry] : cache.timings()) left.push_back(id);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{gone + "x::t", kept + "::t"}));
}

TEST(TimingCache, ReusedItemsCarryNodeIdsMadeFromTheirModulePath) {
    const FileStamp stamp{1, 2, 3};
    TestCache cache;
    auto plain = item("m.py", "t");
    auto case_of = item("m.py", "t", "a-1");
    auto elsewhere = std::make_shared<TestItem>(*item("m.py", "u"));
    elsewhere->node_id = NodeId("somewhere/else.py::u");
    cache.update_module_cache("m.py", {plain, case_of, elsewhere}, stamp);
    // The same answer before a save and after it is read back.
    for (const TestCache& from : {cache, *TestCache::parse(cache.render())}) {
        auto items = from.cached_module_items("m.py", stamp);
        ASSERT_TRUE(items);
        ASSERT_EQ(items->size(), 3u);
        EXPECT_EQ((*items)[0]->node_id.view(), "m.py::t");
        EXPECT_EQ((*items)[1]->node_id.view(), "m.py::t[a-1]");
        EXPECT_EQ((*items)[2]->node_id.view(), "m.py::u");
        EXPECT_EQ((*items)[2]->fn_name.view(), "u");
    }
    // The collector's own items are kept when their ids are those a reuse makes.
    EXPECT_EQ((*cache.cached_module_items("m.py", stamp))[0], plain);
}

TEST(TimingCache, ALoadStartedEarlyAnswersAsADirectLoad) {
    TempDir dir;
    TestCache cache;
    cache.merge_timings({timing("a.py::t", 4, OutcomeKind::Failed)}, 50);
    cache.record_timing_outcomes({timing("a.py::t", 4, OutcomeKind::Failed)});
    cache.save(dir.path.string());
    auto loading = LoadingCache::start(dir.path.string());
    const LoadingCache& held = loading;
    EXPECT_EQ(held.get().render(), TestCache::load(dir.path.string()).render());
    EXPECT_TRUE(loading.get().last_failed_ids().contains("a.py::t"));
    // Asked again, it is the same cache, changes included.
    loading.get().merge_timings({timing("b.py::t", 1)}, 50);
    EXPECT_NE(held.get().entry("b.py::t"), nullptr);
    EXPECT_TRUE(LoadingCache().get().timings().empty());
    // A load nobody asks for is waited for when dropped.
    { auto unused = LoadingCache::start(dir.path.string()); }
}

namespace {

// A cache large enough that both of its maps are written and read in pieces on several threads.
TestCache large_cache() {
    TestCache cache;
    std::vector<TestTiming> timings;
    for (int m = 0; m < 700; ++m) {
        std::string path = "tests/test_mod_" + std::to_string(m) + ".py";
        std::vector<TestItemPtr> items;
        for (int i = 0; i < 40; ++i) {
            auto it = std::make_shared<TestItem>(*item(path, "test_case_" + std::to_string(i), i % 3 ? std::nullopt : std::optional<std::string_view>("p")));
            it->lineno = 3 + 4 * i;
            it->fixture_deps = {{"db", "db"}, {"row", "row"}};
            it->arranged = {{ArrangedEntry::Kind::Type, "int"}};
            timings.push_back(timing(it->node_id.view(), 0.25 + m * 40 + i, static_cast<OutcomeKind>(i % 10)));
            items.push_back(std::move(it));
        }
        cache.update_module_cache(path, items, FileStamp{100u + m, 1u, 2u}, m % 2 ? "digest" : "");
    }
    cache.merge_timings(timings, 50);
    cache.record_timing_outcomes(timings);
    return cache;
}

// The text of the record of `key` in `text` (from the key's line to its closing brace), with the
// comma and the line break that lead to it.
// `record` (as record_of gives it) with the sum its changed text gives, under `key`.
std::string resealed(const std::string& record, const std::string& key) {
    const auto open = record.find('{');
    const auto sum = record.rfind(",\"sum\":\"");
    return record.substr(0, open) + sealed(key, record.substr(open + 1, sum - open - 1));
}

std::string record_of(const std::string& text, const std::string& key) {
    const std::string opener = "\n    \"" + key + "\": {";
    const auto at = text.find(opener);
    EXPECT_NE(at, std::string::npos) << key;
    auto end = text.find('\n', at + 1);
    if (text[end - 1] == ',') --end;  // the record alone, without the comma before the next key
    return "," + text.substr(at, end - at);
}

}  // namespace

TEST(TimingCache, DamagedCachesAreAMissNeverACrash) {
    const std::string record = R"({"duration_ms": 1, "age": 0})";
    auto nested = [](std::size_t depth, const std::string& inner) {
        return std::string(depth, '[') + inner + std::string(depth, ']');
    };
    struct Case {
        std::string name;
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"nesting the parser takes", R"({"version": 2, "x": )" + nested(500, "1") + R"(, "timings": {}})", true},
        {"30,000 arrays deep", R"({"version": 2, "x": )" + nested(30000, "1") + R"(, "timings": {}})", false},
        {"30,000 objects deep",
         R"({"version": 2, "timings": {}, "x": )" + [] {
             std::string text;
             for (int i = 0; i < 30000; ++i) text += R"({"k": )";
             return text + "1" + std::string(30000, '}');
         }() + "}",
         false},
        {"deep inside a record", R"({"version": 2, "timings": {"a": {"duration_ms": 1, "age": 0, "x": )" +
                                     nested(30000, "") + "}}}",
         false},
        {"only opening brackets", std::string(30000, '['), false},
        {"empty", "", false},
        {"whitespace", " \n ", false},
        {"a record cut short", R"({"version": 2, "timings": {"a": )" + record.substr(0, 10), false},
        {"a string running to the end", R"({"version": 2, "timings": {"a)", false},
        {"a huge version", R"({"version": 99999999999999999999, "timings": {}})", false},
        {"a NUL inside the structure", std::string(R"({"version": 2,)") + '\0' + R"( "timings": {}})", false},
        {"a module item that is no object",
         R"({"version": 2, "timings": {}, "modules": {"m.py": )" + sealed("m.py", R"("mtime_secs": 1, "items": [[]])") +
             "}}",
         false},
        {"a pair of three",
         R"({"version": 2, "timings": {}, "modules": {"m.py": )" +
             sealed("m.py", R"("mtime_secs": 1, "items": [{"fn_name": "t", "lineno": 1, "markers": [], "param_values": [["a", "b", "c"]]}])") +
             "}}",
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(TestCache::parse(c.text).has_value(), c.valid) << c.name;
    // A real cache cut anywhere, or with any one byte changed into a brace, a quote or a digit: no
    // crash, and a cut one is always a miss.
    const TestCache large = large_cache();
    const std::string text = large.render();
    std::mt19937 rng(11);
    for (int round = 0; round < 40; ++round) {
        const std::size_t at = rng() % text.size();
        EXPECT_FALSE(TestCache::parse(std::string_view(text).substr(0, at))) << at;
        std::string changed = text;
        changed[at] = "{}\"[]0,:"[rng() % 8];
        auto read = TestCache::parse(changed);
        if (read) {
            EXPECT_LE(read->timings().size(), large.timings().size());
        }
    }
}

TEST(TimingCache, LargeCachesWriteAndReadInPiecesAsInOne) {
    const TestCache cache = large_cache();
    const std::string text = cache.render();
    ASSERT_GT(text.size(), 8u << 20);
    ASSERT_GT(cache.timings().size(), 20000u);
    EXPECT_EQ(text, library_rendering(cache));
    auto again = TestCache::parse(text);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->timings().size(), cache.timings().size());
    EXPECT_EQ(again->modules().size(), cache.modules().size());
    EXPECT_EQ(again->render(), text);
    // The same document written without any line breaks is read the usual way, to the same cache.
    auto compact = TestCache::parse(nlohmann::ordered_json::parse(text).dump());
    ASSERT_TRUE(compact);
    EXPECT_EQ(compact->render(), text);
}

TEST(TimingCache, LargeCachesReadInPiecesKeepTheRulesOfOneReading) {
    const std::string text = large_cache().render();
    const auto timings_end = text.find("\n  },\n  \"modules\"");
    const auto modules_end = text.rfind("\n  }\n}");
    ASSERT_NE(timings_end, std::string::npos);
    const std::string first_id = "tests/test_mod_0.py::test_case_1";
    const std::string first_module = "tests/test_mod_0.py";
    auto with = [&](std::size_t at, const std::string& insert) {
        std::string changed = text;
        changed.insert(at, insert);
        return changed;
    };
    // A node id given again at the end of its map, far from its first record: the later one stands.
    std::string later = record_of(text, first_id);
    later.replace(later.find("\"duration_ms\":1.25"), 18, "\"duration_ms\":7.5");
    auto repeated = TestCache::parse(with(timings_end, later));
    ASSERT_TRUE(repeated);
    EXPECT_EQ(repeated->entry(first_id)->duration_ms, 7.5);
    // A module record that breaks a field's rules makes the document invalid only when no sound
    // record of its path follows it.
    std::string bad = record_of(text, first_module);
    bad.replace(bad.find("\"lineno\":3"), 10, "\"lineno\":\"3\"");
    const std::string good = record_of(text, first_module);
    // Unless its sum is made to fit, the changed record is damage: a miss, the rest read.
    auto missed = TestCache::parse(with(modules_end, bad));
    ASSERT_TRUE(missed);
    EXPECT_FALSE(missed->modules().contains(first_module));
    EXPECT_EQ(missed->timings(), TestCache::parse(text)->timings());
    bad = resealed(bad, first_module);
    EXPECT_FALSE(TestCache::parse(with(modules_end, bad)));
    auto mended = TestCache::parse(with(modules_end, bad + good));
    ASSERT_TRUE(mended);
    EXPECT_EQ(mended->render(), text);
    // Broken anywhere inside a map: no cache.
    for (double where : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        std::string broken = text;
        const auto at = broken.find("\"age\"", static_cast<std::size_t>(static_cast<double>(timings_end) * where));
        broken.erase(at, 1);
        EXPECT_FALSE(TestCache::parse(broken)) << where;
        std::string broken_module = text;
        const auto in_module = broken_module.find("\"items\":[", timings_end + static_cast<std::size_t>(static_cast<double>(modules_end - timings_end) * where));
        broken_module.erase(in_module + 7, 1);  // the colon
        EXPECT_FALSE(TestCache::parse(broken_module)) << where;
    }
}

TEST(TimingCache, ALargeCachesMembersReadInAnyOrderAndAFaultAnywhereStillRefusesIt) {
    // The timings are read while the walk goes on through the members after them: whatever the
    // members' order, the cache is the same, and a fault found after the timings refuses it all.
    TestCache cache = large_cache();
    cache.record_worker_start(250.0);
    const std::string text = cache.render();
    const auto document = nlohmann::ordered_json::parse(text);
    ASSERT_TRUE(document.contains("workers"));
    using Names = std::vector<std::string>;
    auto in_order = [&](const Names& names) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        for (const auto& name : names) out[name] = document.at(name);
        return out;
    };
    for (const Names& names : {Names{"modules", "workers", "timings", "version"},
                               Names{"timings", "modules", "version", "workers"},
                               Names{"version", "timings", "workers", "modules"}}) {
        auto read = TestCache::parse(in_order(names).dump());
        ASSERT_TRUE(read) << names.front();
        EXPECT_EQ(read->render(), text) << names.front();
    }
    struct Damage {
        const char* name;
        std::function<void(nlohmann::ordered_json&)> apply;
    };
    const Damage damages[] = {
        {"another version after the timings", [](auto& d) { d.erase("version"); d["version"] = 1; }},
        {"a broken module record after the timings",
         [](auto& d) {
             auto& record = d["modules"].begin().value();
             record["items"] = "none";
             // With the sum its text gives: a record that merely fails its sum is a miss.
             record.erase("sum");
             std::string members = record.dump();
             members.pop_back();
             record["sum"] = fmt::format(
                 "{:08x}", files::checksum(members, collect::module_json::key_sum(d["modules"].begin().key())));
         }},
        {"a member given twice after the timings", [](auto&) {}},
        {"an unsound figure of the workers after the timings", [](auto& d) { d["workers"]["start_ms"] = "x"; }},
    };
    for (const auto& damage : damages) {
        auto changed = in_order(Names{"version", "timings", "modules", "workers"});
        damage.apply(changed);
        std::string dumped = changed.dump();
        if (std::string_view(damage.name).starts_with("a member given twice"))
            dumped.insert(dumped.size() - 1, ",\"timings\":{}");
        EXPECT_FALSE(TestCache::parse(dumped)) << damage.name;
    }
}

TEST(TimingCache, ALargeSuitesTimesAreLookedUpInPiecesAsInOne) {
    // Whole milliseconds add up exactly in any order: the sums in pieces must equal one pass.
    TestCache cache;
    std::vector<TestTiming> run;
    std::vector<TestItemPtr> items;
    std::vector<ModuleGroup> groups;
    std::uint64_t timed = 0;
    double total = 0;
    for (int m = 0; m < 2000; ++m) {
        ModuleGroup group{"m" + std::to_string(m) + ".py", {}};
        for (int t = 0; t < 20; ++t) {
            auto it = item(group.path, "test_" + std::to_string(t));
            // Every seventh test was never timed; the others take (m * 31 + t) % 97 ms.
            if ((m * 20 + t) % 7 != 0) {
                // One test far into the suite (in a later piece) is the longest.
                const double ms = m == 1733 && t == 5 ? 500.0 : static_cast<double>((m * 31 + t) % 97);
                run.push_back({it->node_id, ms, OutcomeKind::Passed});
                ++timed;
                total += ms;
            }
            items.push_back(it);
            group.items.push_back(it);
        }
        groups.push_back(std::move(group));
    }
    cache.merge_timings(run, 50);
    double longest = -1.0;
    EXPECT_EQ(cache.sum_and_count(items, &longest), (std::pair<std::uint64_t, double>{timed, total}));
    EXPECT_EQ(longest, 500.0);
    // The longest module first, the order of the input among equals: as computed one by one here.
    std::vector<std::pair<double, std::size_t>> expected;
    for (std::size_t i = 0; i < groups.size(); ++i) expected.push_back({cache.sum_and_count(groups[i].items).second, i});
    std::stable_sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::string> paths_before;
    for (const auto& g : groups) paths_before.push_back(g.path);
    cache.sort_groups(groups);
    ASSERT_EQ(groups.size(), expected.size());
    for (std::size_t i = 0; i < groups.size(); ++i) EXPECT_EQ(groups[i].path, paths_before[expected[i].second]) << i;
}

TEST(TimingCache, ALargeSuitesKeysAreWrittenInByteOrderAsASmallOnes) {
    // Enough keys to be sorted in runs side by side and merged; keys of unequal lengths, shared
    // prefixes and upper case, added in a shuffled order. Each count of runs the merge may meet
    // (odd ones leave a run over in a round) comes from one size of suite.
    for (const int count : {9'000, 30'000, 57'000, 70'001}) {
        std::vector<std::string> ids;
        for (int n = 0; n < count; ++n)
            ids.push_back((n % 3 == 0 ? "T" : "t") + std::to_string(n % 101) + ".py::test_" + std::to_string(n));
        std::shuffle(ids.begin(), ids.end(), std::mt19937(static_cast<std::uint32_t>(count)));
        std::vector<TestTiming> run;
        for (const auto& id : ids) run.push_back(timing(id, 1.0));
        TestCache cache;
        cache.merge_timings(run, 50);
        // Modules enough that their map is written in pieces too, beside the timings'.
        std::vector<std::string> modules;
        for (int m = 0; m < count / 20; ++m) {
            modules.push_back("m" + std::to_string(m) + ".py");
            cache.update_module_cache(modules.back(), {item(modules.back(), "test_a"), item(modules.back(), "test_b")},
                                      FileStamp{1, 2, 3});
        }
        const std::string text = cache.render();
        auto keys_in = [](const std::string& part) {
            std::vector<std::string> keys;
            std::istringstream lines(part);
            for (std::string line; std::getline(lines, line);)
                if (line.starts_with("    \"")) keys.push_back(line.substr(5, line.find('"', 5) - 5));
            return keys;
        };
        const std::size_t modules_at = text.find("\"modules\"");
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(keys_in(text.substr(0, modules_at)), ids) << count;
        std::sort(modules.begin(), modules.end());
        EXPECT_EQ(keys_in(text.substr(modules_at)), modules) << count;
        // The pieces make one document: read back, it is written the same.
        auto again = TestCache::parse(text);
        ASSERT_TRUE(again) << count;
        EXPECT_EQ(again->render(), text) << count;
    }
}

TEST(TimingCache, ALargeRunMergesAsItsTestsCameOneByOne) {
    // 40,000 tests timed before; this run times 30,000 of them again (the first 1,000 as before, the
    // rest three times slower), 5,000 new ones, and runs 100 of them twice (the last answer holds).
    auto id = [](int n) { return "t" + std::to_string(n / 20) + ".py::test_" + std::to_string(n % 20); };
    TestCache cache;
    std::vector<TestTiming> before;
    for (int n = 0; n < 40'000; ++n) before.push_back(timing(id(n), 1.0 + n % 50));
    cache.merge_timings(before, 50, true);
    std::vector<TestTiming> run;
    for (int n = 0; n < 30'000; ++n)
        run.push_back(timing(id(n), n < 1'000 ? 1.0 + n % 50 : 3.0 * (1.0 + n % 50),
                             n % 3 == 0 ? OutcomeKind::Failed : OutcomeKind::Passed));
    for (int n = 40'000; n < 45'000; ++n) run.push_back(timing(id(n), 7.0, OutcomeKind::Error));
    for (int n = 5'000; n < 5'100; ++n) run.push_back(timing(id(n), 999.0, OutcomeKind::Flaky));
    cache.merge_timings(run, 50, true);
    EXPECT_TRUE(cache.dirty());
    EXPECT_EQ(cache.timings().size(), 45'000u);
    for (int n = 0; n < 45'000; ++n) {
        const CacheEntry* e = cache.entry(id(n));
        ASSERT_NE(e, nullptr) << id(n);
        if (n >= 30'000 && n < 40'000) {
            // Not run: aged, as it was.
            EXPECT_EQ(e->age, 1u) << id(n);
            EXPECT_EQ(e->duration_ms, 1.0 + n % 50) << id(n);
            EXPECT_EQ(e->last_outcome, OutcomeKind::Passed) << id(n);
            continue;
        }
        EXPECT_EQ(e->age, 0u) << id(n);
        double ms = n >= 40'000 ? 7.0 : n >= 5'000 && n < 5'100 ? 999.0 : n < 1'000 ? 1.0 + n % 50 : 3.0 * (1.0 + n % 50);
        EXPECT_EQ(e->duration_ms, ms) << id(n);
        OutcomeKind kind = n >= 40'000                ? OutcomeKind::Error
                           : n >= 5'000 && n < 5'100 ? OutcomeKind::Flaky
                           : n % 3 == 0              ? OutcomeKind::Failed
                                                     : OutcomeKind::Passed;
        EXPECT_EQ(e->last_outcome, kind) << id(n);
        EXPECT_EQ(e->flaky_count, kind == OutcomeKind::Flaky ? 1u : 0u) << id(n);
    }
}

TEST(TimingCache, KeepsTheWorkersFiguresPerCount) {
    TempDir dir;
    TestCache cache;
    cache.record_count_costs(2, 100.0, false, 0.5);
    cache.record_count_costs(2, 60.0, false, 0.25);  // half the weight to the latest run
    cache.record_count_costs(8, 300.0, false, std::nullopt);
    // A bound only lowers a kept start (or the assumed one); one worker and damaged figures are no
    // count's figures.
    cache.record_count_costs(8, 400.0, true, std::nullopt);
    cache.record_count_costs(4, 500.0, true, 0.3);
    cache.record_count_costs(1, 50.0, false, 0.1);
    cache.record_count_costs(6, std::nan(""), false, -1.0);
    const CostsByWorkers expected{{2, {80.0, 0.375}}, {4, {std::nullopt, 0.3}}, {8, {300.0, std::nullopt}}};
    EXPECT_EQ(cache.costs_by_workers(), expected);
    EXPECT_TRUE(cache.render().contains("    \"by_workers\": {\n      \"2\": {\n        \"start_ms\": 80.0,\n"
                                        "        \"worker_test_ms\": 0.375\n      },\n      \"4\": {\n"))
        << cache.render();
    cache.save(dir.path.string());
    const auto loaded = TestCache::load(dir.path.string());
    EXPECT_EQ(loaded.costs_by_workers(), expected);
    EXPECT_EQ(loaded.render(), cache.render());
    // Room for a few counts: a new one pushes out the count farthest from it.
    for (std::uint64_t w = 10; w < 16; ++w) cache.record_count_costs(w, 100.0, false, std::nullopt);
    EXPECT_EQ(cache.costs_by_workers().size(), kMostCountsKept);
    EXPECT_FALSE(cache.costs_by_workers().contains(2));
    EXPECT_TRUE(cache.costs_by_workers().contains(15));

    // A damaged count or figure costs only itself: the rest of the file is read as ever.
    for (const char* bad : {R"({"x": {"start_ms": 1.0}})", R"({"1": {"start_ms": 1.0}})", R"({"2.5": {"start_ms": 1.0}})",
                            R"({"99999": {"start_ms": 1.0}})", R"({"3": {"start_ms": "fast"}})", R"({"3": {"start_ms": -1}})",
                            R"({"3": {"worker_test_ms": 5000}})", R"([1, 2])", R"("none")"}) {
        const std::string text = std::string(R"({"version": 2, "timings": {"t.py::test_a": {"duration_ms": 5.0, "age": 0,)"
                                              R"( "last_outcome": null, "flaky_count": 0}}, "workers": {"start_ms": 80.0,)"
                                              R"( "by_workers": )") +
                                 bad + R"(, "result_ms": 0.002}})";
        const auto parsed = TestCache::parse(text);
        ASSERT_TRUE(parsed) << bad;
        EXPECT_TRUE(parsed->costs_by_workers().empty()) << bad;
        EXPECT_EQ(parsed->worker_start_ms(), 80.0) << bad;
        EXPECT_EQ(parsed->costs().result_ms, 0.002) << bad;
        EXPECT_EQ(parsed->timings().size(), 1u) << bad;
    }
}
