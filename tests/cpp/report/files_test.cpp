/*
 * Checks the JSON and JUnit XML files that a run leaves behind. Outcomes go into JsonReporter or
 * JunitReporter through test_completed, with strict violations and retry counts added by further
 * calls; finish then adds the collection errors, writes the file and returns 255, or 4 with a line
 * on stderr when it cannot write. write_report_files does this in one call for a list of
 * violations. The JSON file is sorted by name while the XML keeps the order of the calls, and both
 * cut the root folder from paths below it.
 */
#include <gtest/gtest.h>

#include "../temp_dir.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "../core/hostile_text.hpp"
#include "core/text/utf8.hpp"
#include "helpers.hpp"
#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/portable.hpp"
#include "report/reporter.hpp"
#include "report/session.hpp"

#include <nlohmann/json.hpp>

using namespace vornale;
using namespace vornale::report;
using namespace vornale::testing_report;

namespace {

// Binary mode keeps carriage returns and line feeds as written on any platform, which the
// byte-for-byte comparisons rely on. A file that is missing reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using vornale::test_files::TempDir;

}  // namespace

TEST(JsonReport, OnePassingTestLayout) {
    TempDir dir;
    // The second argument is the root folder; it is cut from the front of the name and filePath
    // below.
    JsonReporter r((dir.path / "r.json").string(), "/ck");
    TestItem it = item("/ck/tests/test_a.py", "test_ok");
    it.lineno = 7;
    // 1.5 ms tells the two duration fields apart: the whole-number one becomes 2 and durationMs
    // under extra keeps 1.5.
    r.test_completed(it, passed(), nullptr, 1.5);
    EXPECT_EQ(r.finish({}, false, ReporterSession{}), 255);
    std::string doc = slurp(dir.path / "r.json");
    // The run's start and stop are clock readings; everything else is fixed.
    auto parsed = nlohmann::ordered_json::parse(doc);
    auto& summary = parsed["results"]["summary"];
    ASSERT_TRUE(summary["start"].is_number_integer());
    ASSERT_TRUE(summary["stop"].is_number_integer());
    // Millisecond stamps have 13 digits here; a value in seconds would be a thousand times smaller
    // and fail this bound.
    EXPECT_GT(summary["start"].get<std::int64_t>(), 1'600'000'000'000);
    EXPECT_GE(summary["stop"].get<std::int64_t>(), summary["start"].get<std::int64_t>());
    // The clock readings are taken from the parsed file and put back into the expected text, so
    // the whole document can be compared byte by byte. Duration is computed here as stop minus
    // start, which ties the three figures together. The comparison covers key order, indentation
    // and the lack of a final line feed.
    std::string stamps = fmt::format("      \"start\": {},\n      \"stop\": {},\n      \"duration\": {}\n",
                                     summary["start"].get<std::int64_t>(), summary["stop"].get<std::int64_t>(),
                                     summary["stop"].get<std::int64_t>() - summary["start"].get<std::int64_t>());
    EXPECT_EQ(doc, R"({
  "reportFormat": "CTRF",
  "specVersion": "0.0.0",
  "results": {
    "tool": {
      "name": "vornale",
      "version": "4.0.0"
    },
    "summary": {
      "tests": 1,
      "passed": 1,
      "failed": 0,
      "skipped": 0,
      "pending": 0,
      "other": 0,
)" + stamps + R"(    },
    "tests": [
      {
        "name": "tests/test_a.py::test_ok",
        "status": "passed",
        "duration": 2,
        "rawStatus": "passed",
        "filePath": "tests/test_a.py",
        "line": 7,
        "extra": {
          "durationMs": 1.5
        }
      }
    ]
  }
})");
}

TEST(JsonReport, EmptyRun) {
    auto doc = nlohmann::ordered_json::parse(render_ctrf({}, CtrfSpan{1000, 1200}));
    // An untouched nlohmann value is null, so the empty list has to be made an array explicitly.
    EXPECT_EQ(doc["results"]["tests"], nlohmann::ordered_json::array());
    // The span from 1000 to 1200 gives the duration 200. Without flaky tests the summary has no
    // flaky count.
    EXPECT_EQ(doc["results"]["summary"].dump(),
              R"({"tests":0,"passed":0,"failed":0,"skipped":0,"pending":0,"other":0,"start":1000,"stop":1200,"duration":200})");
    EXPECT_NE(render_ctrf({}).find("\"tests\": []"), std::string::npos);
}

TEST(JsonReport, StatusesMessagesSortingAndCollectionErrors) {
    TempDir dir;
    JsonReporter r((dir.path / "r.json").string());
    // The b.py tests complete before the a.py ones, so the order expected below can come from
    // sorting alone.
    r.test_completed(item("b.py", "t_fail"), failed_msg("boom"), nullptr, 2);
    r.test_completed(item("b.py", "t_err"), errored({}), nullptr, 2);
    r.test_completed(item("b.py", "t_to"), timed_out("Timeout after 1s"), nullptr, std::numeric_limits<double>::infinity());
    r.test_completed(item("a.py", "t_xf"), xfailed("later"), nullptr, 0);
    r.test_completed(item("a.py", "t_w"), warned("UserWarning: x"), nullptr, 3);
    r.test_completed(item("a.py", "t_xp"), xpassed(true), nullptr, 3);
    r.test_completed(item("a.py", "t_xpn"), xpassed(false), nullptr, 3);
    r.test_completed(item("a.py", "dup"), skipped("one"), nullptr, 1);
    r.test_completed(item("a.py", "dup"), skipped("two"), nullptr, 1);
    // Of the collection errors, the first is listed under its file name and the second, with no
    // file, as <collection>, which sorts first because < comes before the letters.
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
    // Statuses reduce to passed, failed and skipped: a warning or a non-strict xpass counts as
    // passed, an expected failure as skipped, and a strict xpass, error or timeout as failed.
    // rawStatus keeps the last two apart.
    EXPECT_EQ(tests[3]["status"], "passed");
    EXPECT_EQ(tests[3]["message"], "UserWarning: x");
    EXPECT_EQ(tests[4]["status"], "skipped");
    EXPECT_EQ(tests[5]["status"], "failed");
    EXPECT_EQ(tests[5]["message"], "expected failure but test passed (strict xfail)") << "as its JUnit record says";
    EXPECT_FALSE(tests[5].contains("trace"));
    EXPECT_EQ(tests[6]["status"], "passed");
    EXPECT_EQ(tests[7]["message"], "collection error in b.py:\nSyntaxError");
    EXPECT_FALSE(tests[8].contains("message")) << "an empty message is left out";
    EXPECT_FALSE(tests[8].contains("trace")) << "and so is an empty trace";
    EXPECT_EQ(tests[9]["trace"], "boom") << "a failure with no location: its message";
    EXPECT_FALSE(tests[10].contains("trace")) << "a timeout has no failure text";
    EXPECT_FALSE(tests[3].contains("trace"));
    EXPECT_EQ(tests[8]["status"], "failed");
    EXPECT_TRUE(tests[10]["duration"].is_number_integer());
    EXPECT_EQ(tests[10]["duration"], 0) << "a duration that is not a number counts as 0";
    EXPECT_FALSE(tests[10].contains("extra")) << "and has no exact figure";
    EXPECT_EQ(tests[9]["duration"], 2);
    EXPECT_EQ(tests[9]["extra"]["durationMs"], 2.0);
    EXPECT_EQ(tests[10]["rawStatus"], "timeout");
    EXPECT_EQ(tests[9]["rawStatus"], "failed");
    EXPECT_EQ(tests[8]["rawStatus"], "error");
    EXPECT_FALSE(tests[0].contains("filePath")) << "a collection error of no file has no path";
    EXPECT_EQ(tests[7]["filePath"], "b.py");
    // The 11 are nine outcomes plus two collection errors. Failed is 6: the failure, error,
    // timeout, strict xpass and both collection errors. Skipped is 3: the xfail and the two dups.
    // Passed is 2: the warning and the non-strict xpass.
    EXPECT_EQ(doc["results"]["summary"]["tests"], 11);
    EXPECT_EQ(doc["results"]["summary"]["failed"], 6);
    EXPECT_EQ(doc["results"]["summary"]["skipped"], 3);
    EXPECT_EQ(doc["results"]["summary"]["passed"], 2);
}

TEST(JsonReport, FlakyReplacesTheFailedRecord) {
    TempDir dir;
    JsonReporter r((dir.path / "r.json").string());
    r.test_completed(item("a.py", "t"), failed_msg("boom"), nullptr, 2);
    TestOutcome retried = flaky("passed on retry 1 of 2");
    // The count is written straight into the variant's Flaky value; std::get throws
    // std::bad_variant_access if the outcome holds another kind.
    std::get<outcome::Flaky>(retried.value).retries = 1;
    r.test_completed(item("a.py", "t"), retried, nullptr, 3);
    r.finish({}, false, ReporterSession{});
    auto doc = nlohmann::ordered_json::parse(slurp(dir.path / "r.json"));
    ASSERT_EQ(doc["results"]["tests"].size(), 1u);
    EXPECT_EQ(doc["results"]["tests"][0]["status"], "passed");
    EXPECT_EQ(doc["results"]["tests"][0]["message"], "passed on retry 1 of 2");
    EXPECT_EQ(doc["results"]["tests"][0]["flaky"], true);
    EXPECT_EQ(doc["results"]["tests"][0]["retries"], 1);
    EXPECT_EQ(doc["results"]["summary"]["failed"], 0);
    EXPECT_EQ(doc["results"]["summary"]["flaky"], 1);
}

TEST(JsonReport, RetriesThatNeverPassedStayOnTheFailure) {
    TempDir dir;
    JsonReporter r((dir.path / "r.json").string(), "/ck");
    r.test_completed(item("/ck/a.py", "t"), failed_msg("boom"), nullptr, 2);
    r.test_completed(item("/ck/a.py", "u"), passed(), nullptr, 2);
    // record_retries amends a record that already exists, so it is called after test_completed. It
    // sets the count without touching the status, and leaves u alone.
    r.record_retries(item("/ck/a.py", "t"), 3);
    r.finish({}, false, ReporterSession{});
    auto tests = nlohmann::ordered_json::parse(slurp(dir.path / "r.json"))["results"]["tests"];
    EXPECT_EQ(tests[0]["status"], "failed");
    EXPECT_EQ(tests[0]["retries"], 3);
    EXPECT_FALSE(tests[0].contains("flaky"));
    EXPECT_FALSE(tests[1].contains("retries"));
}

TEST(JsonReport, RetriesReachEveryRecordOfTheTestAndAFlakyResultTheFirst) {
    TempDir dir;
    JsonReporter r((dir.path / "r.json").string(), "/ck");
    r.test_completed(item("/ck/a.py", "t"), failed_msg("boom"), nullptr, 2);
    r.record_strict_violation(NodeId("/ck/a.py::t"), "missing return annotation");
    // Fifty other tests put distance between the records of t and its retry, so finding them has
    // to work by id and not by taking the latest record.
    for (int i = 0; i < 50; ++i) r.test_completed(item("/ck/b.py", "t" + std::to_string(i)), passed(), nullptr, 1);
    // Both records of t, the failed result and the violation, receive the count. The flaky result
    // that follows replaces the first alone, and the violation stays a failure with retries 2.
    r.record_retries(item("/ck/a.py", "t"), 2);
    r.test_completed(item("/ck/a.py", "t"), flaky("passed on retry 2 of 2"), nullptr, 3);
    r.finish({}, false, ReporterSession{});
    auto tests = nlohmann::ordered_json::parse(slurp(dir.path / "r.json"))["results"]["tests"];
    ASSERT_EQ(tests.size(), 52u);
    std::vector<nlohmann::ordered_json> of_t;
    for (const auto& t : tests)
        if (t["name"] == "a.py::t") of_t.push_back(t);
    // Equal names keep the order in which they were recorded, so index 0 is the test and index 1
    // the violation.
    ASSERT_EQ(of_t.size(), 2u);
    EXPECT_EQ(of_t[0]["status"], "passed");
    EXPECT_EQ(of_t[0]["flaky"], true);
    EXPECT_EQ(of_t[1]["status"], "failed");
    EXPECT_EQ(of_t[1]["message"], "missing return annotation");
    EXPECT_EQ(of_t[1]["retries"], 2);
}

TEST(JsonReport, UnwritablePath) {
    // /dev/null is a device and not a folder, so no file can be created beneath it, whatever
    // rights the process has.
    JsonReporter r("/dev/null/r.json");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r.finish({}, false, ReporterSession{}), 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: failed to write JSON report to /dev/null/r.json: /dev/null is not a folder\n");
}

TEST(JunitReport, ClassNamesAndSafeText) {
    EXPECT_EQ(junit_classname("tests/unit/test_io.py::test_read"), "tests.unit.test_io");
    EXPECT_EQ(junit_classname("tests/unit/test_io::t"), "tests.unit.test_io");
    EXPECT_EQ(junit_classname("noseparator"), "");
    // The literals are split before b and c because a \x escape takes in as many hex digits as
    // follow. Form feed and escape are forbidden in XML 1.0 and replaced; tab, line feed, carriage
    // return and delete stay.
    EXPECT_EQ(xml_safe(std::string("a\fb\x1b" "c\t\n\r\x7f", 9)), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\t\n\r\x7f");
}

TEST(JunitReport, XmlSafeReplacesEverythingXmlForbids) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // A forbidden character that is well-formed UTF-8, such as U+FFFE with its three bytes,
    // becomes one replacement, while invalid input gets one per byte, so the three bytes of the
    // surrogate give three. The explicit length 3 keeps the null byte, at which the plain const
    // char* constructor would stop.
    const Case cases[] = {
        {std::string("a\0b", 3), "a" + fffd + "b"},
        {"\xEF\xBF\xBE", fffd},                       // U+FFFE
        {"\xEF\xBF\xBF", fffd},                       // U+FFFF
        {"x\xED\xA0\x80y", "x" + fffd + fffd + fffd + "y"},  // a lone surrogate, as Python's surrogatepass writes it
        {"\xFF\xC3", fffd + fffd},                     // bytes that are not UTF-8
        {"\xEF\xBF\xBD\xC2\x85\xF0\x9F\x98\x80", "\xEF\xBF\xBD\xC2\x85\xF0\x9F\x98\x80"},  // allowed: U+FFFD, U+0085, U+1F600
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(xml_safe(c.in), c.out) << c.in;
}

TEST(JunitReport, XmlSafeTextIsWellFormedUtf8) {
    // Nothing of the hostile table is forbidden in XML once it is valid UTF-8 (a tab and U+0085
    // are allowed); what is not valid UTF-8 becomes one replacement per bad byte.
    for (const auto& c : vornale::testing::hostile_texts()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xml_safe(c.bytes), c.first_invalid ? vornale::text::lossy(c.bytes) : std::string(c.bytes));
    }
}

TEST(JunitReport, AttributesKeepTabsAndLineBreaksAsReferences) {
    JunitResult r;
    r.classname = "m";
    r.name = "t\tx";
    r.kind = JunitKind::Failure;
    // The attribute gets the first line alone, with its tab as a reference, because XML parsers
    // turn a raw tab in an attribute into a space. The body falls back to the message, since text
    // is not set, and writes the carriage return as a reference because parsers fold a raw CRLF
    // into a line feed. The > of ]]> is escaped, as that sequence may not stand in character data.
    r.message = "a\tb ]]> c\r\nd";
    std::string doc = render_junit({r}, {});
    EXPECT_NE(doc.find("name=\"t&#9;x\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("<failure type=\"AssertionError\" message=\"a&#9;b ]]&gt; c\">a\tb ]]&gt; c&#13;\nd</failure>"),
              std::string::npos)
        << doc;
}

TEST(PortableNames, RelativeBelowTheRootOnly) {
    struct Case {
        std::string_view path, root, out;
    };
    // /ckx shows that the root must match a whole folder name and not just a string prefix. A
    // trailing slash on the root makes no difference, the root itself comes back unchanged, and an
    // empty root cuts nothing.
    const Case cases[] = {
        {"/ck/tests/test_io.py", "/ck", "tests/test_io.py"},
        {"/ck/tests/test_io.py", "/ck/", "tests/test_io.py"},
        {"/ckx/tests/test_io.py", "/ck", "/ckx/tests/test_io.py"},
        {"/other/test_io.py", "/ck", "/other/test_io.py"},
        {"tests/test_io.py", "/ck", "tests/test_io.py"},
        {"/ck", "/ck", "/ck"},
        {"/tests/t.py", "/", "tests/t.py"},
        {"/ck/tests/t.py", "", "/ck/tests/t.py"},
    };
    for (const auto& c : cases) EXPECT_EQ(root_relative(c.path, c.root), c.out) << c.path << " in " << c.root;
    // The path ends at the first ::, so the same root inside a parameter id is left alone.
    EXPECT_EQ(portable_node_id("/ck/tests/test_io.py::TestA::t[/ck/x]", "/ck"), "tests/test_io.py::TestA::t[/ck/x]");
    EXPECT_EQ(portable_node_id("/elsewhere/t.py::t", "/ck"), "/elsewhere/t.py::t");
}

TEST(PortableNames, BothReportFilesUseThem) {
    TempDir dir;
    ReportFiles files{(dir.path / "r.json").string(), (dir.path / "r.xml").string(), "/tmp/checkout"};
    // The third entry belongs to no test and has no node id. It is reported as <strict> without a
    // filePath.
    EXPECT_EQ(write_report_files(files, {{"/tmp/checkout/tests/test_io.py::test_read", "strict: no marker"},
                                         {"/outside/test_x.py::t", "strict: far away"},
                                         {std::nullopt, "markers[\"slow\"]   no description"}}),
              255);
    auto doc = nlohmann::ordered_json::parse(slurp(dir.path / "r.json"));
    std::vector<std::string> names, paths;
    for (auto& t : doc["results"]["tests"]) {
        names.push_back(t["name"]);
        // The default - stands for an absent filePath, so a key that is present but empty would
        // fail the comparison below.
        paths.push_back(t.value("filePath", "-"));
        EXPECT_EQ(t["status"], "failed");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"/outside/test_x.py::t", "<strict>", "tests/test_io.py::test_read"}));
    EXPECT_EQ(paths, (std::vector<std::string>{"/outside/test_x.py", "-", "tests/test_io.py"}));
    std::string xml = slurp(dir.path / "r.xml");
    EXPECT_NE(xml.find("<testcase classname=\"tests.test_io\" name=\"test_read\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase classname=\".outside.test_x\" name=\"t\""), std::string::npos) << xml;
    // checkout occurs just in the root folder's name, so its absence shows that the root reached
    // no attribute or text.
    EXPECT_EQ(xml.find("checkout"), std::string::npos) << xml;
}

TEST(EarlyReports, NothingToRunWritesBothFilesEmpty) {
    TempDir dir;
    ReportFiles files{(dir.path / "r.json").string(), (dir.path / "r.xml").string(), "/ck"};
    EXPECT_EQ(write_report_files(files, {}), 255);
    auto doc = nlohmann::ordered_json::parse(slurp(dir.path / "r.json"));
    EXPECT_EQ(doc["results"]["summary"]["tests"], 0);
    // Time, timestamp and host differ between runs, so they are matched by pattern. The closing />
    // shows that a suite without cases is a single element.
    EXPECT_TRUE(std::regex_search(slurp(dir.path / "r.xml"),
                                  std::regex(R"re(skipped="0" time="[0-9]+\.[0-9]{3}" timestamp="[^"]+" hostname="[^"]+"/>)re")));
    // A folder of the path that is a file can never be made.
    std::ofstream(dir.path / "plain") << "x";
    ReportFiles broken{(dir.path / "plain" / "r.json").string(), std::nullopt, "/ck"};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(write_report_files(broken, {}), 4);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("error: failed to write JSON report to"), std::string::npos);
}

TEST(JunitReport, EmptyRunDocument) {
    // Called with an empty second argument, render_junit leaves out the timestamp and host that
    // the written files carry.
    EXPECT_EQ(render_junit({}, {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<testsuites tests=\"0\" failures=\"0\" errors=\"0\" time=\"0.000\">\n"
              "  <testsuite name=\"vornale\" tests=\"0\" failures=\"0\" errors=\"0\" skipped=\"0\" time=\"0.000\"/>\n"
              "</testsuites>");
}

TEST(JunitReport, WholeDocument) {
    TempDir dir;
    JunitReporter r((dir.path / "r.xml").string());
    r.test_completed(item("tests/test_a.py", "test_ok"), passed(), nullptr, 2);
    // Times come in as milliseconds and are written in seconds with three decimals: 3.4567 gives
    // 0.003. The attribute holds the first line of the message, the body holds both.
    r.test_completed(item("tests/test_a.py", "test_bad", "2"), failed_msg("assert 3 == 4\nwhere <x> & 'y'"), nullptr,
                     3.4567);
    r.test_completed(item("tests/test_a.py", "test_skip"), skipped("no db"), nullptr, 0);
    // An empty skip reason leaves out the message attribute, but the empty error below keeps
    // message="" and loses its body.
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
        "      <failure type=\"AssertionError\" message=\"assert 3 == 4\">assert 3 == 4\nwhere &lt;x&gt; &amp; &apos;y&apos;</failure>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_skip\" time=\"0.000\">\n"
        "      <skipped message=\"no db\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_s2\" time=\"0.000\">\n"
        "      <skipped/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_e\" time=\"0.000\">\n"
        "      <error type=\"Error\" message=\"\"/>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_t\" time=\"0.000\">\n"
        "      <error type=\"Timeout\" message=\"slow\">slow</error>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_xp\" time=\"0.000\">\n"
        "      <failure type=\"XPassStrict\" message=\"expected failure but test passed (strict xfail)\">expected failure but test passed (strict xfail)</failure>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_w\" time=\"0.000\"/>\n"
        "    <testcase classname=\"tests.test_a\" name=\"test_x[1]\" time=\"0.000\">\n"
        "      <failure type=\"StrictViolation\" message=\"strict: bad\">strict: bad</failure>\n"
        "    </testcase>\n"
        "    <testcase classname=\"\" name=\"bare\" time=\"0.000\">\n"
        "      <failure type=\"StrictViolation\" message=\"m\">m</failure>\n"
        "    </testcase>\n"
        "    <testcase classname=\"\" name=\"&lt;strict&gt;\" time=\"0.000\">\n"
        "      <failure type=\"StrictViolation\" message=\"suite\">suite</failure>\n"
        "    </testcase>\n"
        "    <testcase classname=\"tests.test_b\" name=\"&lt;collection&gt;\" time=\"0.000\">\n"
        "      <error type=\"CollectionError\" message=\"collection error in tests/test_b.py:\">collection error in tests/test_b.py:\nbad</error>\n"
        "    </testcase>\n"
        "    <testcase classname=\"\" name=\"&lt;collection&gt;\" time=\"0.000\">\n"
        "      <error type=\"CollectionError\" message=\"git command failed: x\">git command failed: x</error>\n"
        "    </testcase>\n"
        "  </testsuite>\n"
        "</testsuites>";
    // The header holds clock readings and the host name, so the text is cut at the first testcase:
    // the body is compared exactly and the header by its fixed parts.
    auto head_end = doc.find("\n    <testcase");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_EQ(doc.substr(head_end + 1), expected_body);
    // rfind with position 0 matches at the start of the document or not at all. The 13 cases are
    // eight outcomes, three violations and two collection errors. The 5 failures are test_bad,
    // test_xp and the violations; the 4 errors are test_e, test_t and the collection errors.
    EXPECT_EQ(doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"13\" failures=\"5\" errors=\"4\" time=\"", 0),
              0u)
        << doc.substr(0, 200);
    EXPECT_NE(doc.find("<testsuite name=\"vornale\" tests=\"13\" failures=\"5\" errors=\"4\" skipped=\"2\" time=\""),
              std::string::npos);
    std::smatch stamp;
    // The raw string needs the delimiter re because the pattern itself contains )", which would
    // end a plain raw literal.
    ASSERT_TRUE(std::regex_search(doc, stamp, std::regex(R"re(time="[0-9.]+" timestamp="(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00)" hostname="([^"]+)">)re")))
        << doc.substr(0, 300);
}

TEST(JunitReport, FlakyReplacesTheFailure) {
    TempDir dir;
    JunitReporter r((dir.path / "r.xml").string());
    r.test_completed(item("a.py", "t", "1"), failed_msg("boom"), nullptr, 2);
    r.test_completed(item("a.py", "t", "1"), flaky("passed on retry 1 of 1"), nullptr, 2);
    // The flaky result takes over the failed record of the same test and parameter id and ends up
    // as Passed; results() gives this without a call to finish.
    ASSERT_EQ(r.results().size(), 1u);
    EXPECT_EQ(r.results()[0].kind, JunitKind::Passed);
    EXPECT_EQ(render_junit(r.results(), {}).find("failures=\"1\""), std::string::npos);
}

TEST(JunitReport, EachFlakyResultReplacesTheFailureOfItsOwnTest) {
    TempDir dir;
    JunitReporter r((dir.path / "r.xml").string());
    for (int i = 0; i < 20; ++i) r.test_completed(item("a.py", "t", std::to_string(i)), failed_msg("boom"), nullptr, 2);
    r.record_strict_violation(std::nullopt, "suite line");
    // The odd ids come back flaky in the reverse of the order they failed, with the suite
    // violation as the latest record, so a match by position would hit the wrong test.
    for (int i = 19; i >= 0; i -= 2) r.test_completed(item("a.py", "t", std::to_string(i)), flaky("passed on retry"), nullptr, 2);
    ASSERT_EQ(r.results().size(), 21u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(r.results()[i].name, "t[" + std::to_string(i) + "]");
        EXPECT_EQ(r.results()[i].kind, i % 2 ? JunitKind::Passed : JunitKind::Failure) << i;
    }
    EXPECT_EQ(r.results()[20].name, "<strict>");
}

TEST(JunitReport, TimesThatAreNotNumbersCountAsZero) {
    JunitResult r;
    r.name = "t";
    r.time = std::numeric_limits<double>::infinity();
    EXPECT_NE(render_junit({r}, {}).find("name=\"t\" time=\"0.000\"/>"), std::string::npos);
}

TEST(JunitReport, UnwritablePath) {
    JunitReporter r("/dev/null/r.xml");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(r.finish({}, false, ReporterSession{}), 4);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "error: failed to write JUnit XML to /dev/null/r.xml: /dev/null is not a folder\n");
}

TEST(JunitReport, ClassesOfATestJoinTheClassName) {
    struct Case {
        std::string_view node_id, classname, name;
    };
    // The first :: ends the file path, and the last one outside the brackets starts the test name;
    // anything between is a class and joins the class name with a dot. A :: within a parameter id,
    // as in test_m[a::b], splits nothing.
    const Case cases[] = {
        {"tests/test_kinds.py::TestCls::test_m", "tests.test_kinds.TestCls", "test_m"},
        {"tests/test_kinds.py::TestCls::Inner::test_m[a::b]", "tests.test_kinds.TestCls.Inner", "test_m[a::b]"},
        {"tests/test_kinds.py::test_f[x::y]", "tests.test_kinds", "test_f[x::y]"},
        {"tests/test_kinds.py::test_f", "tests.test_kinds", "test_f"},
        {"bare", "", "bare"},
    };
    for (const auto& c : cases) {
        auto [classname, name] = junit_names(c.node_id);
        EXPECT_EQ(classname, c.classname) << c.node_id;
        EXPECT_EQ(name, c.name) << c.node_id;
    }
    TempDir dir;
    JunitReporter r((dir.path / "r.xml").string(), "/ck");
    r.test_completed(item("/ck/tests/test_kinds.py", "TestCls::test_m", "1"), passed(), nullptr, 1);
    r.record_strict_violation(NodeId("/ck/tests/test_kinds.py::TestCls::test_n"), "strict: no marker");
    ASSERT_EQ(r.results().size(), 2u);
    EXPECT_EQ(r.results()[0].classname, "tests.test_kinds.TestCls");
    EXPECT_EQ(r.results()[0].name, "test_m[1]");
    EXPECT_EQ(r.results()[1].classname, "tests.test_kinds.TestCls");
    EXPECT_EQ(r.results()[1].name, "test_n");
}

TEST(JunitReport, FailureTypeFromTheMessage) {
    struct Case {
        std::string_view message, type;
    };
    // The type is a dotted name at the start of the message, ended by a colon or by the end of the
    // line. That form alone is not enough: KeyboardInterrupt is taken but boom falls back to the
    // given default, as do x.Y z, where a space follows, and pkg., which ends in a dot.
    const Case cases[] = {
        {"ValueError: bad value", "ValueError"},
        {"pkg.errors.ParseError: at 3", "pkg.errors.ParseError"},
        {"KeyboardInterrupt", "KeyboardInterrupt"},
        {"RuntimeError\nmore", "RuntimeError"},
        {"assert 3 == 4", "AssertionError"},
        {"boom", "AssertionError"},
        {"Timeout after 1s", "AssertionError"},
        {"x.Y z", "AssertionError"},
        {"", "AssertionError"},
        {"pkg.: x", "AssertionError"},
    };
    for (const auto& c : cases) EXPECT_EQ(junit_failure_type(c.message, "AssertionError"), c.type) << c.message;
}

TEST(JunitReport, AFailureCarriesItsFramesAndMessageAsText) {
    FailureDiagnostic d;
    d.message = "ValueError: bad";
    d.file = "/ck/tests/test_a.py";
    d.lineno = 4;
    // A frame becomes path:line: in function, with its source indented by four spaces beneath. The
    // two run in the order given, and the message follows after an empty line.
    d.frames = {Frame{"/ck/tests/test_a.py", 4, "test_x", "parse(1)", {}}, Frame{"/ck/pkg/mod.py", 9, "parse", "raise ValueError('bad')", {}}};
    TempDir dir;
    JunitReporter r((dir.path / "r.xml").string(), "/ck");
    r.test_completed(item("/ck/tests/test_a.py", "test_x"), failed(d), nullptr, 1);
    // With no frames left, the diagnostic's own file and line take their place; source_line is
    // empty, so no indented line appears.
    d.frames.clear();
    d.message = "assert 1 == 2";
    r.test_completed(item("/ck/tests/test_a.py", "test_y"), failed(d), nullptr, 1);
    ASSERT_EQ(r.finish({}, false, ReporterSession{}), 255);
    std::string doc = slurp(dir.path / "r.xml");
    EXPECT_NE(doc.find("<failure type=\"ValueError\" message=\"ValueError: bad\">tests/test_a.py:4: in test_x\n"
                       "    parse(1)\npkg/mod.py:9: in parse\n    raise ValueError(&apos;bad&apos;)\n\nValueError: bad</failure>"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("<failure type=\"AssertionError\" message=\"assert 1 == 2\">tests/test_a.py:4\n\nassert 1 == 2</failure>"),
              std::string::npos)
        << doc;
}

// The JSON report's trace is the text the JUnit file holds under the test, for failures and errors
// alike, frames or only a location.
TEST(JsonReport, AFailureCarriesTheJunitTextAsItsTrace) {
    FailureDiagnostic framed;
    framed.message = "ValueError: bad\nsecond line";
    framed.file = "/ck/tests/test_a.py";
    framed.lineno = 4;
    framed.frames = {Frame{"/ck/tests/test_a.py", 4, "test_x", "parse(1)", {}},
                     Frame{"/elsewhere/mod.py", 9, "parse", "raise ValueError('bad')", {}}};
    // No frames but a source line: the location is followed by that line, indented.
    FailureDiagnostic located;
    located.message = "fixture 'db' failed: OSError: down";
    located.file = "/ck/tests/conftest.py";
    located.lineno = 12;
    located.source_line = "raise OSError('down')";
    const std::string framed_text = "tests/test_a.py:4: in test_x\n    parse(1)\n/elsewhere/mod.py:9: in parse\n"
                                    "    raise ValueError('bad')\n\nValueError: bad\nsecond line";
    const std::string located_text = "tests/conftest.py:12\n    raise OSError('down')\n\n"
                                     "fixture 'db' failed: OSError: down";
    TempDir dir;
    JsonReporter json((dir.path / "r.json").string(), "/ck");
    JunitReporter junit((dir.path / "r.xml").string(), "/ck");
    const std::vector<std::pair<std::string, TestOutcome>> outcomes = {
        {"test_f", failed(framed)}, {"test_e", errored(framed)}, {"test_fx", errored(located)}};
    for (const auto& [name, outcome] : outcomes) {
        json.test_completed(item("/ck/tests/test_a.py", name), outcome, nullptr, 1);
        junit.test_completed(item("/ck/tests/test_a.py", name), outcome, nullptr, 1);
    }
    // finish is called on the JSON reporter alone; the XML side is read from results() in memory.
    json.finish({}, false, ReporterSession{});
    auto tests = nlohmann::ordered_json::parse(slurp(dir.path / "r.json"))["results"]["tests"];
    std::map<std::string, nlohmann::ordered_json> by_name;
    for (const auto& t : tests) by_name[t["name"]] = t;
    std::map<std::string, std::string> junit_text;
    for (const auto& r : junit.results()) junit_text[r.name] = r.text;
    const std::map<std::string, std::pair<std::string, std::string>> want = {
        {"test_f", {framed.message, framed_text}}, {"test_e", {framed.message, framed_text}},
        {"test_fx", {located.message, located_text}}};
    // The trace is compared with the fixed text as well as with the JUnit text, so a change made
    // to both reports alike is caught too.
    for (const auto& [name, texts] : want) {
        const auto& t = by_name.at("tests/test_a.py::" + name);
        EXPECT_EQ(t["message"], texts.first) << name;
        EXPECT_EQ(t["trace"], texts.second) << name;
        EXPECT_EQ(t["trace"], junit_text.at(name)) << name;
    }
}

TEST(JunitReport, TimestampIsUtcToTheMillisecond) {
    using namespace std::chrono;
    // The last three digits, 678, become the fraction, and the second case shows that zero
    // milliseconds still print as .000. The offset is written as +00:00 and not as Z.
    EXPECT_EQ(junit_timestamp(system_clock::time_point(milliseconds(1'767'323'045'678))), "2026-01-02T03:04:05.678+00:00");
    EXPECT_EQ(junit_timestamp(system_clock::time_point(milliseconds(0))), "1970-01-01T00:00:00.000+00:00");
}
