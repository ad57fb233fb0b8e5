#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "helpers.hpp"
#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/session.hpp"

#include <nlohmann/json.hpp>

using namespace vornale;
using namespace vornale::report;
using namespace vornale::testing_report;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        path = std::filesystem::temp_directory_path() /
               ("vornale-report-" + std::to_string(getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    static int& counter() {
        static int n = 0;
        return n;
    }
};

}  // namespace

TEST(JsonReport, OnePassingTestLayout) {
    TempDir dir;
    JsonReporter r((dir.path / "r.json").string());
    r.test_completed(item("tests/test_a.py", "test_ok"), passed(), nullptr, 1.5);
    EXPECT_EQ(r.finish({}, false, ReporterSession{}), 255);
    EXPECT_EQ(slurp(dir.path / "r.json"), R"({
  "results": {
    "tool": {
      "name": "vornale"
    },
    "summary": {
      "tests": 1,
      "passed": 1,
      "failed": 0,
      "skipped": 0,
      "other": 0
    },
    "tests": [
      {
        "name": "tests/test_a.py::test_ok",
        "status": "passed",
        "duration": 1.5
      }
    ]
  }
})");
}

TEST(JsonReport, EmptyRun) {
    EXPECT_EQ(render_ctrf({}), "{\n  \"results\": {\n    \"tool\": {\n      \"name\": \"vornale\"\n    },\n    \"summary\": {\n"
                               "      \"tests\": 0,\n      \"passed\": 0,\n      \"failed\": 0,\n      \"skipped\": 0,\n"
                               "      \"other\": 0\n    },\n    \"tests\": []\n  }\n}");
}

TEST(JsonReport, StatusesMessagesSortingAndCollectionErrors) {
    TempDir dir;
    JsonReporter r((dir.path / "r.json").string());
    r.test_completed(item("b.py", "t_fail"), failed_msg("boom"), nullptr, 2);
    r.test_completed(item("b.py", "t_err"), errored({}), nullptr, 2);
    r.test_completed(item("b.py", "t_to"), timed_out("Timeout after 1s"), nullptr, std::numeric_limits<double>::infinity());
    r.test_completed(item("a.py", "t_xf"), xfailed("later"), nullptr, 0);
    r.test_completed(item("a.py", "t_w"), warned("UserWarning: x"), nullptr, 3);
    r.test_completed(item("a.py", "t_xp"), xpassed(true), nullptr, 3);
    r.test_completed(item("a.py", "t_xpn"), xpassed(false), nullptr, 3);
    r.test_completed(item("a.py", "dup"), skipped("one"), nullptr, 1);
    r.test_completed(item("a.py", "dup"), skipped("two"), nullptr, 1);
    r.finish({CollectError::file("b.py", "SyntaxError"), CollectError::message("")}, false, ReporterSession{});
    auto doc = nlohmann::ordered_json::parse(slurp(dir.path / "r.json"));
    auto& tests = doc["results"]["tests"];
    std::vector<std::string> names;
    for (auto& t : tests) names.push_back(t["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"<collection>", "a.py::dup", "a.py::dup", "a.py::t_w", "a.py::t_xf",
                                               "a.py::t_xp", "a.py::t_xpn", "b.py", "b.py::t_err", "b.py::t_fail",
                                               "b.py::t_to"}));
    EXPECT_EQ(tests[0]["message"], "") << "a collection error keeps an empty message";
    EXPECT_EQ(tests[1]["message"], "one") << "equal names keep completion order";
    EXPECT_EQ(tests[2]["message"], "two");
    EXPECT_EQ(tests[3]["status"], "passed");
    EXPECT_EQ(tests[3]["message"], "UserWarning: x");
    EXPECT_EQ(tests[4]["status"], "skipped");
    EXPECT_EQ(tests[5]["status"], "failed");
    EXPECT_FALSE(tests[5].contains("message"));
    EXPECT_EQ(tests[6]["status"], "passed");
    EXPECT_EQ(tests[7]["message"], "collection error in b.py:\nSyntaxError");
    EXPECT_FALSE(tests[8].contains("message")) << "an empty message is left out";
    EXPECT_EQ(tests[8]["status"], "failed");
    EXPECT_TRUE(tests[10]["duration"].is_null());
    EXPECT_EQ(doc["results"]["summary"]["tests"], 11);
    EXPECT_EQ(doc["results"]["summary"]["failed"], 6);
    EXPECT_EQ(doc["results"]["summary"]["skipped"], 3);
    EXPECT_EQ(doc["results"]["summary"]["passed"], 2);
}

TEST(JsonReport, FlakyReplacesTheFailedRecord) {
    TempDir dir;
    JsonReporter r((dir.path / "r.json").string());
    r.test_completed(item("a.py", "t"), failed_msg("boom"), nullptr, 2);
    r.test_completed(item("a.py", "t"), flaky("passed on retry 1 of 2"), nullptr, 3);
    r.finish({}, false, ReporterSession{});
    auto doc = nlohmann::ordered_json::parse(slurp(dir.path / "r.json"));
    ASSERT_EQ(doc["results"]["tests"].size(), 1u);
    EXPECT_EQ(doc["results"]["tests"][0]["status"], "passed");
    EXPECT_EQ(doc["results"]["tests"][0]["message"], "passed on retry 1 of 2");
    EXPECT_EQ(doc["results"]["tests"][0]["flaky"], true);
    EXPECT_EQ(doc["results"]["summary"]["failed"], 0);
}

TEST(JsonReport, UnwritablePath) {
    JsonReporter r("/nonexistent-vornale-dir/r.json");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r.finish({}, false, ReporterSession{}), 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: failed to write JSON report to /nonexistent-vornale-dir/r.json: No such file or directory\n");
}

TEST(JunitReport, ClassNamesAndSafeText) {
    EXPECT_EQ(junit_classname("tests/unit/test_io.py::test_read"), "tests.unit.test_io");
    EXPECT_EQ(junit_classname("tests/unit/test_io::t"), "tests.unit.test_io");
    EXPECT_EQ(junit_classname("noseparator"), "");
    EXPECT_EQ(xml_safe(std::string("a\fb\x1b" "c\t\n\r\x7f", 9)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\t\n\r\x7f");
}

TEST(JunitReport, EmptyRunDocument) {
    EXPECT_EQ(render_junit({}, 0.0),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites tests=\"0\" failures=\"0\" errors=\"0\" time=\"0.000\">\n"
              "  <testsuite name=\"vornale\" tests=\"0\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"0.000\">\n"
              "  </testsuite>\n"
              "</testsuites>");
}

TEST(JunitReport, WholeDocument) {
    TempDir dir;
    JunitReporter r((dir.path / "r.xml").string());
    r.test_completed(item("tests/test_a.py", "test_ok"), passed(), nullptr, 2);
    r.test_completed(item("tests/test_a.py", "test_bad", "2"), failed_msg("assert 3 == 4\nwhere <x> & 'y'"), nullptr,
                     3.4567);
    r.test_completed(item("tests/test_a.py", "test_skip"), skipped("no db"), nullptr, 0);
    r.test_completed(item("tests/test_a.py", "test_s2"), skipped(""), nullptr, 0);
    r.test_completed(item("tests/test_a.py", "test_e"), errored({}), nullptr, 0);
    r.test_completed(item("tests/test_a.py", "test_t"), timed_out("slow"), nullptr, 0);
    r.test_completed(item("tests/test_a.py", "test_xp"), xpassed(true), nullptr, 0);
    r.test_completed(item("tests/test_a.py", "test_w"), warned("w"), nullptr, 0);
    r.record_strict_violation(NodeId("tests/test_a.py::test_x[1]"), "strict: bad");
    r.record_strict_violation(NodeId("bare"), "m");
    r.record_strict_violation(std::nullopt, "suite");
    EXPECT_EQ(r.finish({CollectError::file("tests/test_b.py", "bad"), CollectError::message("git command failed: x")},
                       false, ReporterSession{}),
              255);
    std::string doc = slurp(dir.path / "r.xml");
    auto expected_body =
        "    <testcase classname=\"tests.test_a\" name=\"test_ok\" time=\"0.002\"/>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_bad[2]\" time=\"0.003\">\n"
        "      <failure message=\"assert 3 == 4\">assert 3 == 4\nwhere &lt;x&gt; &amp; &apos;y&apos;</failure>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_skip\" time=\"0.000\">\n"
        "      <skipped message=\"no db\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_s2\" time=\"0.000\">\n"
        "      <skipped/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_e\" time=\"0.000\">\n"
        "      <error message=\"\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_t\" time=\"0.000\">\n"
        "      <error message=\"slow\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_xp\" time=\"0.000\">\n"
        "      <failure message=\"expected failure but test passed (strict xfail)\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_w\" time=\"0.000\"/>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_x[1]\" time=\"0.000\">\n"
        "      <failure message=\"strict: bad\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"\" name=\"bare\" time=\"0.000\">\n"
        "      <failure message=\"m\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"\" name=\"&lt;strict&gt;\" time=\"0.000\">\n"
        "      <failure message=\"suite\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_b\" name=\"&lt;collection&gt;\" time=\"0.000\">\n"
        "      <error message=\"collection error in tests/test_b.py:\">collection error in tests/test_b.py:\nbad</error>\n"
        "    </testcase>\n"
        "    <testcase classname=\"\" name=\"&lt;collection&gt;\" time=\"0.000\">\n"
        "      <error message=\"git command failed: x\"/>\n"
        "    </testcase>\n"
        "  </testsuite>\n"
        "</testsuites>";
    auto head_end = doc.find("\n    <testcase");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(doc.substr(head_end + 1), expected_body);
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"13\" failures=\"5\" errors=\"4\" time=\"", 0),
              0u)
        << doc.substr(0, 200);
    EXPECT_NE(doc.find("<testsuite name=\"vornale\" tests=\"13\" failures=\"5\" errors=\"4\" skipped=\"2\" time=\""),
              std::string::npos);
}

TEST(JunitReport, FlakyReplacesTheFailure) {
    TempDir dir;
    JunitReporter r((dir.path / "r.xml").string());
    r.test_completed(item("a.py", "t", "1"), failed_msg("boom"), nullptr, 2);
    r.test_completed(item("a.py", "t", "1"), flaky("passed on retry 1 of 1"), nullptr, 2);
    ASSERT_EQ(r.results().size(), 1u);
    EXPECT_EQ(r.results()[0].kind, JunitKind::Passed);
    EXPECT_EQ(render_junit(r.results(), 0).find("failures=\"1\""), std::string::npos);
}

TEST(JunitReport, UnwritablePath) {
    JunitReporter r("/nonexistent-vornale-dir/r.xml");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r.finish({}, false, ReporterSession{}), 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: failed to write JUnit XML to /nonexistent-vornale-dir/r.xml: No such file or directory\n");
}
