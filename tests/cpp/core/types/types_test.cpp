/*
 * Checks the value types for tests and their outcomes, and the JSON forms they are stored in.
 * Several cases go both ways: a value is written into ordered JSON, compared, and read back
 * through the matching reader. The readers report bad input as a result without a value, so the
 * cases ask has_value() rather than expect an exception. No state is shared between the cases, so
 * they can run in any order.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/json/strict.hpp"
#include "core/types/item.hpp"
#include "core/types/node_id.hpp"
#include "core/types/outcome.hpp"

using namespace vornale;
using J = nlohmann::ordered_json;

// The text is the module, "::" and the name, with the parameter in brackets when one is given. An
// empty parameter still counts as given and yields "[]", which keeps it distinct from nullopt.
// module_path() ends at the first "::", so "t.py::TestC::test_m" gives "t.py".
TEST(NodeId, BuildsTextAndModulePath) {
    struct Case {
        const char* module;
        const char* name;
        std::optional<std::string_view> param;
        const char* text;
        const char* module_path;
    };
    for (const auto& c : std::vector<Case>{
             {"tests/test_a.py", "test_x", std::nullopt, "tests/test_a.py::test_x", "tests/test_a.py"},
             {"t.py", "test_p", "1-2", "t.py::test_p[1-2]", "t.py"},
             {"t.py", "test_p", "", "t.py::test_p[]", "t.py"},
             {"t.py", "TestC::test_m", std::nullopt, "t.py::TestC::test_m", "t.py"},
         }) {
        auto id = NodeId::make(c.module, c.name, c.param);
        EXPECT_EQ(id.view(), c.text);
        EXPECT_EQ(id.module_path(), c.module_path);
    }
    // Without a "::" there is no module part, and the result is empty rather than the whole text.
    EXPECT_EQ(NodeId("no_separator").module_path(), "");
    EXPECT_EQ(NodeId("a\"b").debug(), "NodeId(\"a\\\"b\")");
    NodeId copy = NodeId::make("m.py", "t", std::nullopt);
    NodeId other = copy;
    // This compares addresses, not characters: a copy that allocated its own text would be equal
    // and still fail here.
    EXPECT_EQ(copy.view().data(), other.view().data()) << "copies share one text";
}

TEST(MarkerSet, BuiltinsFirstThenCustomOnce) {
    auto set = MarkerSet::from({"timeout", "custom", "skip", "custom", "Skip"});
    // Matching of built-in names is case-sensitive, so "Skip" sets no bit and is kept as a custom
    // marker.
    EXPECT_EQ(set.bits(), MarkerSet::kTimeout | MarkerSet::kSkip);
    // Built-ins come out in a fixed order whatever the input order: timeout is given before skip
    // but is listed after it. Custom names follow in order of arrival, and the second "custom" is
    // dropped.
    EXPECT_EQ(set.to_vec(), (std::vector<std::string>{"skip", "timeout", "custom", "Skip"}));
    EXPECT_EQ(MarkerSet::from({"inprocess", "xfail"}).join(","), "xfail,inprocess");
    EXPECT_EQ(MarkerSet::from({}).join(","), "");
}

TEST(Duration, NonFiniteIsNullAndOnlyNumbersRead) {
    // JSON has no spelling for NaN or the infinities, so the writer has to turn them into null.
    for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        J out;
        write_duration(out, v);
        EXPECT_TRUE(out.is_null());
    }
    J out;
    write_duration(out, 12.5);
    EXPECT_EQ(out.dump(), "12.5");
    // Null is refused on reading, so a non-finite duration does not survive a round trip through
    // these two functions.
    EXPECT_FALSE(read_duration(J(nullptr)).has_value());
    EXPECT_FALSE(read_duration(J("1")).has_value());
    // An integer in the JSON is accepted and widened to a double.
    EXPECT_EQ(read_duration(J(3)).value(), 3.0);
}

TEST(TestItemJson, RoundTripAndReadRules) {
    TestItem item;
    item.fn_name = SharedStr("test_p");
    item.lineno = 7;
    item.markers = MarkerSet::from({"slow", "skip"});
    item.param_id = "a-1";
    item.param_values = {{"a", "'a'"}, {"n", "1"}};
    item.is_async = true;
    item.fixture_deps = {{"db", "Database"}};
    item.fixref_deps = {{"tmp", ""}};
    item.arranged = {{ArrangedEntry::Kind::Type, "Client"}, {ArrangedEntry::Kind::Name, "x"}};
    J written;
    to_json(written, item);
    // Comparing the dumped text also pins the member order, which ordered_json takes from the
    // writer. Pairs become two-element arrays, and skip precedes slow although it was given
    // second.
    EXPECT_EQ(written.dump(),
              R"({"fn_name":"test_p","lineno":7,"markers":["skip","slow"],"param_id":"a-1","param_values":[["a","'a'"],["n","1"]],)"
              R"("is_async":true,"fixture_deps":[["db","Database"]],"fixref_deps":[["tmp",""]],)"
              R"("arranged":[{"kind":"Type","value":"Client"},{"kind":"Name","value":"x"}]})");
    auto back = item_from_json(written);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, item);

    struct Case {
        const char* json;
        bool ok;
    };
    // Unknown members are ignored and a null param_id is allowed, but a missing param_values, a
    // negative lineno, a non-string marker or a one-element pair is refused. The kind of an
    // arranged entry is case-sensitive: "Type" reads, "name" does not.
    for (const auto& c : std::vector<Case>{
             {R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[]})", true},
             {R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"extra":{"x":[1]}})", true},
             {R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"param_id":null})", true},
             {R"({"fn_name":"t","lineno":1,"markers":[]})", false},
             {R"({"fn_name":"t","lineno":-1,"markers":[],"param_values":[]})", false},
             {R"({"fn_name":"t","lineno":1,"markers":[1],"param_values":[]})", false},
             {R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[["a"]]})", false},
             {R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"value":"V","kind":"Type"}]})", true},
             {R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[],"arranged":[{"kind":"name","value":"V"}]})", false},
         }) {
        auto parsed = json::parse_strict(c.json);
        // The text must parse first, so that a refusal below comes from the item reader and not
        // from the JSON syntax.
        ASSERT_TRUE(parsed.has_value()) << c.json;
        EXPECT_EQ(item_from_json(*parsed).has_value(), c.ok) << c.json;
    }
    auto minimal = item_from_json(*json::parse_strict(R"({"fn_name":"t","lineno":1,"markers":[],"param_values":[]})"));
    EXPECT_FALSE(minimal->is_async);
    EXPECT_FALSE(minimal->param_id.has_value());
    EXPECT_TRUE(minimal->fixture_deps.empty() && minimal->fixref_deps.empty() && minimal->arranged.empty());
}

TEST(StrictJson, RefusesDuplicateMembersAtAnyDepth) {
    EXPECT_FALSE(json::parse_strict(R"({"a":1,"a":2})").has_value());
    EXPECT_FALSE(json::parse_strict(R"([{"x":{"lineno":1,"lineno":2}}])").has_value());
    // Names are compared within one object, so the same member in two sibling objects is no
    // duplicate.
    EXPECT_TRUE(json::parse_strict(R"([{"a":1},{"a":2}])").has_value());
    EXPECT_FALSE(json::parse_strict("{").has_value());
}

TEST(OutcomeKindJson, TextsAndUnknowns) {
    const std::vector<std::pair<OutcomeKind, const char*>> kinds{
        {OutcomeKind::Passed, "passed"},   {OutcomeKind::Failed, "failed"},   {OutcomeKind::Error, "error"},
        {OutcomeKind::Skipped, "skipped"}, {OutcomeKind::Warned, "warned"},   {OutcomeKind::XFailed, "xfailed"},
        {OutcomeKind::XPassed, "xpassed"}, {OutcomeKind::Timeout, "timeout"}, {OutcomeKind::Flaky, "flaky"},
    };
    for (auto [kind, text] : kinds) {
        J out;
        to_json(out, kind);
        EXPECT_EQ(out, J(text));
        EXPECT_EQ(outcome_kind_from_json(out).value(), kind);
    }
    // Text that names no kind, even by letter case alone, reads as Unknown, while a value that is
    // not a string is an error.
    for (const char* other : {"Passed", "", "unknown"})
        EXPECT_EQ(outcome_kind_from_json(J(other)).value(), OutcomeKind::Unknown);
    EXPECT_FALSE(outcome_kind_from_json(J(1)).has_value());
    EXPECT_FALSE(outcome_kind_from_json(J(nullptr)).has_value());
    // The outer value is present and the inner one empty: null means that there is no outcome, not
    // that reading failed.
    EXPECT_FALSE(optional_outcome_kind_from_json(J(nullptr)).value().has_value());
    J none;
    to_json(none, std::optional<OutcomeKind>());
    EXPECT_TRUE(none.is_null());
}

TEST(Outcome, SentinelFailuresAndCopies) {
    auto crashed = TestOutcome::crashed_sentinel();
    ASSERT_EQ(crashed.kind(), OutcomeKind::Error);
    EXPECT_EQ(crashed.diagnostic()->message, "Worker subprocess exited unexpectedly");
    EXPECT_EQ(crashed.diagnostic()->file, "");
    EXPECT_EQ(crashed.diagnostic()->lineno, 0u);
    EXPECT_TRUE(crashed.diagnostic()->frames.empty());
    EXPECT_FALSE(crashed.diagnostic()->comparison.has_value());
    EXPECT_TRUE(crashed.is_failure());
    // An unexpected pass counts as a failure just when its flag is set.
    EXPECT_TRUE((TestOutcome{outcome::XPassed{true}}.is_failure()));
    EXPECT_FALSE((TestOutcome{outcome::XPassed{false}}.is_failure()));
    EXPECT_FALSE((TestOutcome{outcome::Skipped{"r"}}.is_failure()));
    EXPECT_FALSE(outcome::Passed{AssertLines(std::vector<LineNo>{})}.no_message_lines.present());

    // The diagnostic is reached through a pointer, so the copy must duplicate what it points to.
    // With a shared diagnostic, the change made through the copy would show up in crashed.
    TestOutcome copy = crashed;
    std::get<outcome::Error>(copy.value).diagnostic->message = "changed";
    EXPECT_EQ(crashed.diagnostic()->message, "Worker subprocess exited unexpectedly") << "copies are deep";
}

TEST(CollectErrorText, FileAndMessageForms) {
    EXPECT_EQ(CollectError::file("tests/test_a.py", "M").text(), "collection error in tests/test_a.py:\nM");
    EXPECT_EQ(CollectError::message("T").text(), "T");
    EXPECT_EQ(*CollectError::file("p", "m").path(), "p");
    // The message form has no file, which path() reports as a null pointer, so callers must test
    // it before dereferencing.
    EXPECT_EQ(CollectError::message("T").path(), nullptr);
}
