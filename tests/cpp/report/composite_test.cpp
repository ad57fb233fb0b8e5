/*
 * Checks how several reporters are driven as one and how the final exit status is settled.
 * CompositeReporter passes events on to its children, keeps a session of its own and combines the
 * answers of their finish calls; make_reporter builds such a composite from the options and report
 * files. Probe children write each call into a shared log, so the tests can compare the order of
 * calls and the session that reached them.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers.hpp"
#include "report/ci.hpp"
#include "report/composite.hpp"
#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/reporter.hpp"
#include "report/tty.hpp"

using namespace vornale;
using namespace vornale::report;
using namespace vornale::testing_report;

namespace {

// Answers a fixed status and records what reached it.
class Probe final : public Reporter {
public:
    // The log is borrowed and may be shared by several probes, so it has to outlive them; the name
    // tells their entries apart.
    Probe(ExitCode answer, std::vector<std::string>* log, std::string name)
        : answer_(answer), log_(log), name_(std::move(name)) {}
    void test_started(const TestItem& it) override { log_->push_back(name_ + ":start:" + it.node_id.to_owned()); }
    void test_completed(const TestItem& it, const TestOutcome&, const ParallelContext*, DurationMs) override {
        log_->push_back(name_ + ":done:" + it.node_id.to_owned());
    }
    ExitCode finish(const std::vector<CollectError>&, bool, const ReporterSession& s) override {
        // Writes failures, strict violations and diagnostics from the session it is given.
        // "p0:finish:1:2:3" means one failure, two violations and three diagnostics.
        log_->push_back(name_ + ":finish:" + std::to_string(s.counts[stat::kFailed]) + ":" +
                        std::to_string(s.strict_violations) + ":" + std::to_string(s.diagnostics.size()));
        return answer_;
    }
    void record_teardown_warning(std::string_view n, std::string_view) override {
        log_->push_back(name_ + ":teardown:" + std::string(n));
    }
    void record_diagnostics(std::vector<DiagnosticEntry>) override { log_->push_back(name_ + ":diagnostics"); }
    void record_retries(const TestItem& it, std::uint64_t n) override {
        log_->push_back(name_ + ":retries:" + it.node_id.to_owned() + ":" + std::to_string(n));
    }

private:
    ExitCode answer_;
    std::vector<std::string>* log_;
    std::string name_;
};

// Names the probes p0, p1 and so on in the order of the answers, which makes the order of calls
// readable in the log.
std::vector<ReporterPtr> probes(std::initializer_list<ExitCode> answers, std::vector<std::string>* log) {
    std::vector<ReporterPtr> out;
    int i = 0;
    for (auto a : answers) out.push_back(std::make_unique<Probe>(a, log, "p" + std::to_string(i++)));
    return out;
}

}  // namespace

TEST(Composite, LargestNonNoOpinionAnswer) {
    struct Case {
        std::vector<ExitCode> answers;
        ExitCode expected;
    };
    // 255 means the child has no opinion. It has to be skipped before taking the largest, or {1,
    // 255, 4} would give 255 instead of 4. With no children, or only 255s, the result is 0.
    for (const auto& c : std::vector<Case>{{{}, 0}, {{255}, 0}, {{255, 255}, 0}, {{1}, 1}, {{1, 255, 4}, 4}, {{3, 2}, 3}, {{0, 255}, 0}}) {
        std::vector<std::string> log;
        std::vector<ReporterPtr> kids;
        for (auto a : c.answers) kids.push_back(std::make_unique<Probe>(a, &log, "p"));
        CompositeReporter comp(std::move(kids), 0);
        EXPECT_EQ(comp.finish({}, false, ReporterSession{}), c.expected);
    }
}

TEST(Composite, FanOutAndSessionOnlyEvents) {
    std::vector<std::string> log;
    // The second argument is the number of strict violations, which the probes see again as the 2
    // in their finish entries.
    CompositeReporter comp(probes({255, 255}, &log), 2);
    auto it = item("m.py", "t");
    comp.test_started(it);
    comp.test_completed(it, failed_msg("x"), nullptr, 1);
    // A teardown warning is passed to the children at once and is also stored as a diagnostic, so
    // it takes index 0 in the session ahead of "a" and "b".
    comp.record_teardown_warning("end_task", "boom");
    comp.record_retries(it, 2);
    comp.record_diagnostics({{Severity::Notice, "a", "1", {}, {}}});
    // A second batch of diagnostics is added to the first and does not replace it.
    comp.record_diagnostics({{Severity::Notice, "b", "2", {}, {}}});
    comp.set_fixture_cache_stats(1, 2, {{"f", 1, 2}});
    // Cache statistics are replaced as a whole: the session ends with 5 hits and an empty
    // breakdown, and nothing of the first call remains.
    comp.set_fixture_cache_stats(5, 0, {});
    comp.set_fixture_timings({{"f", 1, 1, 0, 0}});
    ReporterSession bogus;
    // A count that no event backs up. The probes log 1 failure, so the composite hands them its
    // own session instead of this one.
    bogus.counts[stat::kFailed] = 99;
    comp.finish({}, false, bogus);
    EXPECT_EQ(log, (std::vector<std::string>{"p0:start:m.py::t", "p1:start:m.py::t", "p0:done:m.py::t", "p1:done:m.py::t",
                                             "p0:teardown:end_task", "p1:teardown:end_task", "p0:retries:m.py::t:2",
                                             "p1:retries:m.py::t:2", "p0:finish:1:2:3",
                                             "p1:finish:1:2:3"}))
        << "diagnostics reach children only through the session; the caller's session is ignored";
    const auto& s = comp.session();
    ASSERT_EQ(s.diagnostics.size(), 3u);
    EXPECT_EQ(s.diagnostics[1].context, "a");
    EXPECT_EQ(s.diagnostics[2].context, "b");
    ASSERT_TRUE(s.cache_stats.has_value());
    EXPECT_EQ(s.cache_stats->hits, 5u);
    EXPECT_TRUE(s.cache_stats->breakdown.empty());
    EXPECT_EQ(s.fixture_timings.size(), 1u);
}

TEST(Composite, StrictSuiteLinesMakeStatusOne) {
    ReporterOpts opts;
    // The one test passes, so the status of 1 can come only from these lines.
    opts.strict_suite_lines = {"a", "b"};
    StringOutput out;
    auto r = make_reporter(opts, false, ReportFiles{}, {}, out);
    r->test_completed(item("m.py", "t"), passed(), nullptr, 1);
    EXPECT_EQ(r->finish({}, false, ReporterSession{}), 1);
}

TEST(Composite, CollectionErrorWinsOverInterrupted) {
    StringOutput out;
    auto r = make_reporter(ReporterOpts{}, false, ReportFiles{}, {}, out);
    r->test_completed(item("m.py", "t"), failed_msg("x"), nullptr, 1);
    // The failed test, the interruption and the collection error all bear on the status, and the
    // collection error settles it with 3.
    EXPECT_EQ(r->finish({CollectError::message("bad")}, true, ReporterSession{}), 3);
}

TEST(MakeReporter, ChildrenInOrder) {
    auto dir = std::filesystem::temp_directory_path() / ("vornale-mr-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::vector<std::string> log;
    StringOutput out;
    auto r = make_reporter(ReporterOpts{}, false, ReportFiles{(dir / "r.json").string(), (dir / "r.xml").string(), {}},
                           probes({255, 255}, &log), out);
    // make_reporter returns the base type, so the cast is needed to look at the children.
    auto* comp = dynamic_cast<CompositeReporter*>(r.get());
    ASSERT_NE(comp, nullptr);
    // The console reporter comes first, then JSON, then JUnit, and the two extra probes follow in
    // the order given.
    ASSERT_EQ(comp->children().size(), 5u);
    EXPECT_NE(dynamic_cast<CiReporter*>(comp->children()[0].get()), nullptr);
    EXPECT_NE(dynamic_cast<JsonReporter*>(comp->children()[1].get()), nullptr);
    EXPECT_NE(dynamic_cast<JunitReporter*>(comp->children()[2].get()), nullptr);
    EXPECT_NE(dynamic_cast<Probe*>(comp->children()[3].get()), nullptr);
    // Both probes answer 255 and no test ran, so the status stays 0. The report files are looked
    // for only after finish.
    EXPECT_EQ(r->finish({}, false, ReporterSession{}), 0);
    EXPECT_EQ(log, (std::vector<std::string>{"p0:finish:0:0:0", "p1:finish:0:0:0"}));
    EXPECT_TRUE(std::filesystem::exists(dir / "r.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "r.xml"));
    std::filesystem::remove_all(dir);
}

TEST(MakeReporter, UnwritableReportGivesFourAndConsoleUnaffected) {
    StringOutput out;
    // /dev/null is not a directory, so no file can be created below it, whatever rights the test
    // runs with.
    auto r = make_reporter(ReporterOpts{}, false, ReportFiles{"/dev/null/r.json", std::nullopt, {}}, {}, out);
    r->test_completed(item("m.py", "t"), passed(), nullptr, 1);
    ::testing::internal::CaptureStderr();
    // The failed write yields status 4 even though the only test passed.
    EXPECT_EQ(r->finish({}, false, ReporterSession{}), 4);
    std::string err = ::testing::internal::GetCapturedStderr();
    // rfind with position 0 matches only at the start, which leaves the system's own wording after
    // the colon unchecked.
    EXPECT_EQ(err.rfind("error: failed to write JSON report to /dev/null/r.json: ", 0), 0u) << err;
    EXPECT_NE(out.text.find("  1 passed\n"), std::string::npos);
}
