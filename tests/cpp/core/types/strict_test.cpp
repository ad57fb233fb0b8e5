// Strict-mode checks: typed violations from raw findings, their report lines and test messages.
#include "core/types/strict.hpp"

#include <gtest/gtest.h>

namespace vornale::strict {
namespace {

// Sends a single raw finding through check_collected, so the kind's text is parsed on the way.
// EXPECT_EQ records a failure but does not stop the helper, so an empty result must not be
// indexed: a suite-level placeholder goes back instead, which has no node id and fails the
// caller's checks too.
StrictViolation one(std::string_view kind, std::string node_id, std::string detail) {
    auto out = check_collected({RawViolation{std::move(node_id), violation_kind_from_text(kind), std::move(detail)}});
    EXPECT_EQ(out.size(), 1u) << kind;
    return out.empty() ? StrictViolation{SuiteViolation{"<missing>"}} : out[0];
}

TEST(StrictLines, EveryKindHasItsLineAndMessage) {
    const std::string id = "tests/test_a.py::test_x";
    // The id is 23 characters long, so the pad is 37 spaces. The subtraction is unsigned, so an id
    // longer than 60 would wrap to a huge count.
    const std::string pad(60 - id.size(), ' ');
    struct Case {
        std::string kind, detail, line_tail, message;
    };
    // A bare assert's detail is read as whitespace-separated line numbers, with a no-break space
    // also separating. Words, negative numbers and numbers too large to hold are dropped: "x 5 -2
    // +8" leaves 5 and 8. What is left decides between "line", "lines" and no line info. The dict
    // and single-case kinds ignore their detail, while the remaining kinds print it as it stands.
    const std::vector<Case> cases = {
        {"bare_assert", "3 10", "  bare-assert        lines 3, 10", "strict: bare assert on lines 3, 10"},
        {"bare_assert", "7", "  bare-assert        line 7", "strict: bare assert on line 7"},
        {"bare_assert", "x 5 -2 +8", "  bare-assert        lines 5, 8", "strict: bare assert on lines 5, 8"},
        {"bare_assert", "nothing here", "  bare-assert", "strict: bare assert (no line info)"},
        {"bare_assert", "99999999999999999999999 4", "  bare-assert        line 4", "strict: bare assert on line 4"},
        {"bare_assert", "1\t2\u00a03", "  bare-assert        lines 1, 2, 3", "strict: bare assert on lines 1, 2, 3"},
        {"broad_fixture_type", "db: object", "  broad-fixture-type   db: object",
         "strict: broad fixture type — db: object"},
        {"dict_parametrize", "ignored", "  dict-parametrize",
         "strict: use a frozen dataclass instead of dict for parametrize cases"},
        {"invalid_module_mark", "foo", "  invalid-module-mark   foo", "strict: invalid module-level mark foo"},
        {"missing_mark_reason", "skip", "  missing-mark-reason   skip", "strict: @mark.skip requires reason="},
        {"missing_return_annotation", "db", "  missing-return-annotation   db",
         "strict: fixture 'db' is missing a return type annotation"},
        {"registrar_in_test_module", "hooks", "  registrar-in-test-module   hooks",
         "strict: registrar in test module — hooks"},
        {"single_case_parametrize", "also ignored", "  single-case-parametrize",
         "strict: @parametrize with a single case — use a plain test instead"},
        {"unused_fixture", "db", "  unused-fixture   db", "strict: fixture 'db' is defined but never used"},
    };
    for (const auto& c : cases) {
        StrictViolation v = one(c.kind, id, c.detail);
        EXPECT_EQ(format_violation_line(v), id + pad + c.line_tail) << c.kind << " " << c.detail;
        // std::get throws if the value holds a suite violation, so this also requires that each
        // kind in the table becomes a per-test one.
        EXPECT_EQ(per_test_error(std::get<PerTestViolation>(v.value)), c.message) << c.kind;
        EXPECT_EQ(v.node_id(), id);
    }
}

TEST(StrictLines, NodeIdPaddedByCodePointsAndNeverCut) {
    // At 80 characters the id is already past the 60-column pad, so only the two spaces that begin
    // the tail separate it from the label.
    const std::string long_id(80, 'a');
    EXPECT_EQ(format_violation_line(one("dict_parametrize", long_id, "")), long_id + "  dict-parametrize");
    const std::string short_id(10, 'b');
    EXPECT_EQ(format_violation_line(one("dict_parametrize", short_id, "")),
              short_id + std::string(50, ' ') + "  dict-parametrize");
    // Five two-byte characters count as five, not ten.
    const std::string wide = "t.py::é_é_é_é_é";
    // The id has 15 code points but 20 bytes, so 45 spaces are due. Padding by bytes would give 40
    // and put the label out of line.
    EXPECT_EQ(format_violation_line(one("dict_parametrize", wide, "")),
              wide + std::string(60 - 15, ' ') + "  dict-parametrize");
}

TEST(StrictChecks, UnknownKindsDropAndOrderIsKept) {
    // Unknown is reached in two ways, given directly and parsed from a text that names no kind.
    // Both entries vanish without a gap, leaving t2 and then t4.
    auto out = check_collected({
        RawViolation{"a::t1", ViolationKind::Unknown, "whatever"},
        RawViolation{"a::t2", ViolationKind::UnusedFixture, "db"},
        RawViolation{"a::t3", violation_kind_from_text("not_a_kind"), ""},
        RawViolation{"a::t4", ViolationKind::BareAssert, "1"},
    });
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].node_id(), "a::t2");
    EXPECT_EQ(out[1].node_id(), "a::t4");
    EXPECT_TRUE(suite_level(out).empty());
}

TEST(StrictChecks, ConfigViolationsAreSuiteLevel) {
    // Each marker name passed in yields one violation, in the order given. None belongs to a test,
    // which is why node_id() is empty and the line starts with the marker.
    auto out = check_config({"slow", "db"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].node_id(), std::nullopt);
    EXPECT_EQ(format_violation_line(out[0]), "markers[\"slow\"]   no description");
    auto suite = suite_level(out);
    ASSERT_EQ(suite.size(), 2u);
    EXPECT_EQ(suite[1]->marker, "db");
    // The added finding carries a node id, so out grows to three entries while the suite-level
    // count stays at two.
    out.push_back(one("unused_fixture", "x::y", "f"));
    EXPECT_EQ(suite_level(out).size(), 2u);
}

}  // namespace
}  // namespace vornale::strict
