/*
 * Checks both directions of a line-based JSON protocol: result, envelope, diagnostic, trace and
 * salvage lines are read, and a task message is written. Input goes through a `deserialize` that
 * returns either a value or an error; accepted results then pass through `into_outcome`, which
 * consumes them and yields the node id, the outcome and the duration. Error texts and the first
 * task message are compared whole, so wording, key order and column numbers are part of what the
 * tests hold fixed. The tests share no mutable state, so their order does not matter.
 */
#include <string>

#include <gtest/gtest.h>

#include "core/types/task_group.hpp"
#include "protocol/convert.hpp"
#include "protocol/task.hpp"
#include "protocol/wire.hpp"

using namespace vornale;
using namespace vornale::protocol;

namespace {

// The unknown-variant cases share this list; its order and backquotes must match the reader's
// message exactly.
const std::string kVariants =
    "one of `passed`, `failed`, `error`, `skipped`, `warned`, `xfailed`, `xpassed`, `timeout`";

// Builds a passed result whose extra member `x` holds `depth - 1` nested arrays. `depth` must be
// at least 2: with 1 the member `x` has no value, and with 0 the cast turns -1 into a huge length.
std::string nested(int depth) {
    // The outer object counts as one level; `depth` levels in all.
    std::string open(static_cast<size_t>(depth - 1), '['), close(static_cast<size_t>(depth - 1), ']');
    // The text before the first bracket is 54 characters long, so the bracket that opens level n
    // sits in column 54 + n - 1.
    return R"({"outcome":"passed","node_id":"a","duration_ms":1,"x":)" + open + close + "}";
}

}  // namespace

// Where an input holds more than one fault, the expected text also fixes which one is reported:
// `{"outcome":"passed"} trailing` gives the missing `node_id`, not the trailing text, and an
// unknown outcome wins over input that ends early. Tuples of the wrong length have two wordings:
// three values in a pair of locals "expected 2 elements in sequence", one value "expected a tuple
// of size 2".
TEST(WireResult, ErrorsCarryExactTextsAndPositions) {
    struct Case {
        std::string line;
        std::string error;  // display text
    };
    // Errors in the JSON syntax, the `outcome` tag or trailing text carry a line and column;
    // errors in the fields of the chosen variant do not. Columns count from 1: the repeated
    // `outcome` key ends at column 29, `"flaky"` ends at 18, and the `{` after a complete object
    // is at 51. In `nested(128)` the last of 127 opening brackets is at 54 + 127 = 181. The
    // integers 4294967296 and 9223372036854775808 are 2^32 and 2^63, one past the largest u32 and
    // i64.
    const std::vector<Case> cases = {
        {"42", "invalid type: integer `42`, expected internally tagged enum WireResult at line 1 column 2"},
        {"[1, 2]", "invalid type: sequence, expected internally tagged enum WireResult at line 1 column 6"},
        {R"({"outcome":"passed","outcome":"passed"})", "duplicate field `outcome` at line 1 column 29"},
        {R"({"outcome":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 12"},
        {R"({"outcome":"flaky","node_id":"a::b","duration_ms":5})",
         "unknown variant `flaky`, expected " + kVariants + " at line 1 column 18"},
        {R"({"outcome":"Passed"})", "unknown variant `Passed`, expected " + kVariants + " at line 1 column 19"},
        {R"({"outcome":"","node_id":)", "unknown variant ``, expected " + kVariants + " at line 1 column 13"},
        {R"({"node_id":"a","duration_ms":1})", "missing field `outcome` at line 1 column 31"},
        {R"({"outcome":"passed","duration_ms":1})", "missing field `node_id`"},
        {R"({"outcome":"passed"} trailing)", "missing field `node_id`"},
        {R"({"outcome":"passed","node_id":"a"})", "missing field `duration_ms`"},
        {R"({"outcome":"passed","node_id":"a","node_id":"b","duration_ms":1})", "duplicate field `node_id`"},
        {R"({"outcome":"passed","node_id":"a","duration_ms":"12"})", "invalid type: string \"12\", expected f64"},
        {R"({"outcome":"passed","node_id":"a","duration_ms":1,"protocol_version":7.0})",
         "invalid type: floating point `7.0`, expected u32"},
        {R"({"outcome":"passed","node_id":"a","duration_ms":1,"protocol_version":4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"lineno":-3})",
         "invalid value: integer `-3`, expected u64"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"message":null})",
         "invalid type: null, expected a string"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"frames":[{"file":"f","lineno":null,"name":"n","line":""}]})",
         "invalid type: null, expected u64"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"frames":[{"file":"f","lineno":1,"name":"n"}]})",
         "missing field `line`"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"frames":["x"]})",
         "invalid type: string \"x\", expected struct RawFrame"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"frames":{}})", "invalid type: map, expected a sequence"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"frames":[{"file":"f","file":"g","lineno":1,"name":"n","line":""}]})",
         "duplicate field `file`"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"frames":[{"file":"f","lineno":1,"name":"n","line":"","locals":[["a","b","c"]]}]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"frames":[{"file":"f","lineno":1,"name":"n","line":"","locals":[["a"]]}]})",
         "invalid length 1, expected a tuple of size 2"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"field_diffs":[["a","b"]]})",
         "invalid length 2, expected a tuple of size 3"},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1,"field_diffs":["abc"]})",
         "invalid type: string \"abc\", expected a tuple of size 3"},
        {R"({"outcome":"passed","node_id":"a","duration_ms":1,"no_message_lines":[9223372036854775808]})",
         "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"outcome":"passed","node_id":"a","duration_ms":1,"no_message_lines":[true]})",
         "invalid type: boolean `true`, expected i64"},
        {R"({"outcome":"xpassed","node_id":"a","duration_ms":1,"strict":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"({"outcome":"passed","node_id":"a","duration_ms":1}{"x":1})", "trailing characters at line 1 column 51"},
        {nested(128), "recursion limit exceeded at line 1 column 181"},
        {"hello", "expected value at line 1 column 1"},
        {R"({"outcome":"passed",)", "EOF while parsing an object at line 1 column 20"},
    };
    for (const auto& c : cases) {
        auto r = WireResult::deserialize(c.line);
        // An accepted line has no error to read, so the test has to stop here before `error()` is
        // called; the rows after it are then not run.
        ASSERT_FALSE(r.has_value()) << c.line;
        EXPECT_EQ(r.error().display(), c.error) << c.line;
    }
}

// Members that a variant does not use are skipped without a type check: `frames` as 7, `strict` as
// a string and a null `message` pass for `passed`, though values of the wrong type in these
// members are errors for `failed` or `xpassed` in the table above. A repeated unknown key such as
// `z` is accepted too.
TEST(WireResult, ReadsVariantsAndIgnoresForeignMembers) {
    // The tag may come after the fields it governs, so earlier members have to be kept until the
    // variant is known. The integer duration is read as a floating-point value, and an absent
    // `protocol_version` reads as 0.
    auto last = WireResult::deserialize(R"({"node_id":"a","duration_ms":12,"outcome":"passed"})");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->duration_ms, 12.0);
    EXPECT_EQ(last->protocol_version, 0u);
    auto foreign = WireResult::deserialize(
        R"( {"outcome":"passed","node_id":"","duration_ms":-5,"strict":"x","frames":7,"message":null,"z":1,"z":[]} )");
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->duration_ms, -5.0);
    // 127 levels are still accepted and 128 fail in the table above, although `x` is a member that
    // the result ignores.
    EXPECT_TRUE(WireResult::deserialize(nested(127)));

    // A full failure line, with the frame's keys in a different order from the error cases, a null
    // `lineno` at the top level and escaped characters in the message.
    auto failed = WireResult::deserialize(
        R"({"outcome":"failed","node_id":"t.py::f","duration_ms":2.5,"protocol_version":7,"message":"boom \u00e9\ud83d\ude00",)"
        R"("file":"t.py","lineno":null,"source_line":"assert x","frames":[{"lineno":3,"file":"t.py","name":"f","line":"x",)"
        R"("locals":[["a","1"],["b","2"],["c","3"]]}],"left":"1","right":"2","op":"==","field_diffs":[["f","1","2"]]})");
    ASSERT_TRUE(failed) << failed.error().display();
    // `into_outcome` takes the result as an rvalue, so `failed` must not be read after this line.
    auto [id, out, ms] = into_outcome(std::move(*failed));
    EXPECT_EQ(id.view(), "t.py::f");
    EXPECT_EQ(ms, 2.5);
    const auto* d = out.diagnostic();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->message, "boom \xc3\xa9\xf0\x9f\x98\x80");
    // A null `lineno` at the top level becomes 0, while a null `lineno` inside a frame is an
    // error.
    EXPECT_EQ(d->lineno, 0u);
    ASSERT_EQ(d->frames.size(), 1u);
    EXPECT_EQ(d->frames[0].locals.size(), 3u);
    EXPECT_EQ(d->frames[0].locals[2].name, "c");
    ASSERT_TRUE(d->comparison);
    EXPECT_EQ(d->comparison->field_diffs[0].right, "2");
}

// Zero and negative entries in `no_message_lines` are dropped: [0,-4,7,12] leaves {7, 12}, and
// [0,-1] leaves an outcome equal to a default `Passed`. An absent `strict` counts as false.
TEST(WireResult, ConversionRules) {
    struct Case {
        std::string line;
        TestOutcome expected;
    };
    // A failed outcome gets a comparison even when the line has no `left`, `right` or `op`. An
    // error outcome gets none: its row sends `left` and `right`, and the expected diagnostic holds
    // just the line number.
    FailureDiagnostic bare_fail;
    bare_fail.comparison = ComparisonDetail{};
    FailureDiagnostic error_line;
    error_line.lineno = 12;
    const std::vector<Case> cases = {
        {R"({"outcome":"passed","node_id":"a","duration_ms":1,"no_message_lines":[0,-4,7,12]})",
         {outcome::Passed{AssertLines({7, 12})}}},
        {R"({"outcome":"passed","node_id":"a","duration_ms":1,"no_message_lines":[0,-1]})", {outcome::Passed{}}},
        {R"({"outcome":"warned","node_id":"a","duration_ms":1,"message":"deprecated"})",
         {outcome::Warned{"deprecated", {}}}},
        {R"({"outcome":"failed","node_id":"a","duration_ms":1})", {outcome::Failed{bare_fail}}},
        {R"({"outcome":"error","node_id":"a","duration_ms":1,"lineno":12,"left":"x","right":"y"})",
         {outcome::Error{error_line}}},
        {R"({"outcome":"xpassed","node_id":"a","duration_ms":1})", {outcome::XPassed{false}}},
        {R"({"outcome":"xpassed","node_id":"a","duration_ms":1,"strict":true})", {outcome::XPassed{true}}},
        {R"({"outcome":"skipped","node_id":"a","duration_ms":1,"message":"m"})", {outcome::Skipped{"m"}}},
        {R"({"outcome":"xfailed","node_id":"a","duration_ms":1,"message":"m"})", {outcome::XFailed{"m"}}},
        {R"({"outcome":"timeout","node_id":"a","duration_ms":1,"message":"m"})", {outcome::Timeout{"m"}}},
    };
    for (const auto& c : cases) {
        auto r = WireResult::deserialize(c.line);
        // The streamed text is evaluated when the check fails, so `error()` is not called on a
        // result that holds a value.
        ASSERT_TRUE(r) << c.line << ": " << r.error().display();
        // Index 1 is the outcome; the node id and duration are left out of this comparison.
        EXPECT_EQ(std::get<1>(into_outcome(std::move(*r))), c.expected) << c.line;
    }
}

// An envelope without `type` counts as `result`, so result lines need no tag. When `type` is
// present it must be one string, and the line must be a single object with nothing after it.
TEST(WireLines, EnvelopeDiagnosticTraceAndSalvage) {
    EXPECT_EQ(WireEnvelope::deserialize(R"({"a":1})")->type, "result");
    EXPECT_EQ(WireEnvelope::deserialize(R"({"type":"diagnostic"})")->type, "diagnostic");
    EXPECT_FALSE(WireEnvelope::deserialize(R"({"type":3})"));
    EXPECT_FALSE(WireEnvelope::deserialize(R"({"type":"a","type":"b"})"));
    EXPECT_FALSE(WireEnvelope::deserialize("[1]"));
    EXPECT_FALSE(WireEnvelope::deserialize(R"({"type":"trace"} x)"));

    auto d = WireDiagnostic::deserialize(R"({"type":"diagnostic","severity":"warning","context":"c","message":"m"})");
    ASSERT_TRUE(d);
    auto entry = std::move(*d).into_entry();
    EXPECT_EQ(entry.severity, Severity::Warning);
    EXPECT_FALSE(entry.file);
    EXPECT_FALSE(entry.line);
    // A capitalised `Error` ends up as a notice instead of failing the line. A `lineno` of 0 means
    // no line, and result members in the same object are ignored.
    auto with_file = WireDiagnostic::deserialize(
        R"({"severity":"Error","context":"c","message":"m","file":"f.py","lineno":0,"outcome":"passed","node_id":"a","duration_ms":1})");
    ASSERT_TRUE(with_file);
    auto e2 = std::move(*with_file).into_entry();
    EXPECT_EQ(e2.severity, Severity::Notice);
    EXPECT_EQ(e2.file, "f.py");
    EXPECT_FALSE(e2.line);
    // A line number has to fit an unsigned 32-bit integer, so -1 and 2^32 are refused. The last of
    // these rows fails for its missing `context`.
    EXPECT_FALSE(WireDiagnostic::deserialize(R"({"severity":"error","context":"c","message":"m","lineno":-1})"));
    EXPECT_FALSE(WireDiagnostic::deserialize(R"({"severity":"error","context":"c","message":"m","lineno":4294967296})"));
    EXPECT_FALSE(WireDiagnostic::deserialize(R"({"severity":"error","message":"m"})"));

    EXPECT_TRUE(WireTrace::deserialize(R"({"type":"trace","level":"warn","module":"m","message":"x"})"));
    EXPECT_FALSE(WireTrace::deserialize(R"({"type":"trace","level":"warn","module":"m","message":null})"));

    // The full reader refuses this same line for its unknown variant. The minimal reader passes
    // over `outcome` and still recovers the node id and duration, but it stays strict about those
    // two: a repeated `node_id` or a duration given as a string fails.
    auto salvaged = WireMinimal::deserialize(R"({"outcome":"flaky","node_id":"a::b","duration_ms":5})");
    ASSERT_TRUE(salvaged);
    EXPECT_EQ(salvaged->node_id, "a::b");
    EXPECT_EQ(salvaged->duration_ms, 5.0);
    EXPECT_FALSE(WireMinimal::deserialize(R"({"node_id":"a","node_id":"b","duration_ms":5})"));
    EXPECT_FALSE(WireMinimal::deserialize(R"({"node_id":"a","duration_ms":"5"})"));
    EXPECT_FALSE(WireMinimal::deserialize("[1, 2]"));
}

// The message is compared as text, not as parsed JSON, so key order and spacing count as well. The
// path holds a quote, one name a backslash and the parameter a newline, and these must be escaped
// wherever they recur, node ids included.
TEST(TaskMessage, IsWrittenByteForByte) {
    auto plain = std::make_shared<TestItem>();
    plain->node_id = NodeId::make("tests/t\"a.py", "test_\\x", std::nullopt);
    plain->fn_name = SharedStr("test_\\x");
    auto marked = std::make_shared<TestItem>();
    // The parameter goes into the node id in square brackets, and `param_id` is also written under
    // its own key, which is null for an item without one.
    marked->node_id = NodeId::make("tests/t\"a.py", "test_p", "é\n");
    marked->fn_name = SharedStr("test_p");
    marked->param_id = "é\n";
    // The expected output lists these as skip, timeout, slow, so the order passed in is not the
    // order written.
    marked->markers = MarkerSet::from({"slow", "timeout", "skip"});
    auto other = std::make_shared<TestItem>();
    other->node_id = NodeId::make("b.py", "test_b", std::nullopt);
    other->fn_name = SharedStr("test_b");
    TaskGroup group;
    group.modules.push_back({"tests/t\"a.py", {plain, marked}});
    group.modules.push_back({"b.py", {other}});
    // The first three settings are already JSON text and appear unquoted in the message, so a
    // caller must supply valid JSON. The missing timeout is written as `null`, but the two false
    // flags at the end leave no key at all.
    TaskSettings s{R"(["c/conftest.py"])", R"([{"module":"m","anchor":"a"}])", R"({"modules":[],"settings":{}})",
                   std::nullopt, "cleanup", "/root", false, false};
    std::string line;
    write_task(line, group, s);
    EXPECT_EQ(line,
              R"({"protocol_version":7,"modules":[{"module_path":"tests/t\"a.py","items":[)"
              R"({"fn_name":"test_\\x","param_id":null,"node_id":"tests/t\"a.py::test_\\x","markers":[]},)"
              "{\"fn_name\":\"test_p\",\"param_id\":\"\xc3\xa9\\n\",\"node_id\":\"tests/t\\\"a.py::test_p[\xc3\xa9\\n]\","
              R"("markers":["skip","timeout","slow"]}]},{"module_path":"b.py","items":[)"
              R"({"fn_name":"test_b","param_id":null,"node_id":"b.py::test_b","markers":[]}]}],)"
              R"("conftest_paths":["c/conftest.py"],"fixture_modules":[{"module":"m","anchor":"a"}],)"
              R"("plugins":{"modules":[],"settings":{}},"timeout_secs":null,"keep_tmp":"cleanup","rootdir":"/root"})");
    // With these set, the number replaces `null` and both flags appear as keys after `rootdir`.
    s.timeout_secs = 30;
    s.show_locals = s.show_internals = true;
    line.clear();
    write_task(line, TaskGroup::single({"b.py", {other}}), s);
    EXPECT_TRUE(line.ends_with(R"("timeout_secs":30,"keep_tmp":"cleanup","rootdir":"/root","show_locals":true,"show_internals":true})"))
        << line;
}
