/*
 * Turns marker names and raw findings into typed violations, then renders them as text.
 * check_config makes the suite-level violations and check_collected the per-test ones, both as
 * StrictViolation, so one list can hold the two. format_violation_line gives the report line
 * through LineOf, and per_test_error gives the failure message through ErrorOf; both pick the text
 * by the type held in the variant. A new per-test kind therefore needs a case in check_collected
 * and an overload in both visitors.
 */
#include "core/types/strict.hpp"

#include "core/text/unicode_space.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vornale::strict {

namespace {

std::optional<std::uint64_t> parse_unsigned(std::string_view piece) {
    // std::from_chars takes no plus sign, so a single leading one is removed here: "+7" gives 7,
    // while "++7" and "+" give nothing.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The number must fill the whole piece: "7a" stops before the end, and a value beyond 64 bits
    // sets ec, so neither is returned.
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    return value;
}

// Splits the text at white space and keeps the pieces that are whole numbers, in order and with
// repeats. "3 x 10" gives 3 and 10; a text without a number gives an empty list, which both
// visitors word separately.
std::vector<std::uint64_t> parse_lines(std::string_view detail) {
    std::vector<std::uint64_t> lines;
    std::size_t i = 0;
    while (i < detail.size()) {
        if (std::size_t w = text::unicode_space_len(detail, i)) {
            i += w;
            continue;
        }
        std::size_t start = i;
        while (i < detail.size() && text::unicode_space_len(detail, i) == 0) ++i;
        if (auto n = parse_unsigned(detail.substr(start, i - start))) lines.push_back(*n);
    }
    return lines;
}

// "line 7" or "lines 3, 10".
std::string lines_part(const std::vector<std::uint64_t>& lines) {
    // Both callers handle an empty list first, since it would leave "lines " with no number after
    // it.
    return fmt::format("{} {}", lines.size() == 1 ? "line" : "lines", fmt::join(lines, ", "));
}

// The node id left-aligned in 60 code points; longer ids are written whole.
std::string padded(const NodeId& id) {
    std::string_view text = id.view();
    std::size_t points = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts as
    // one point.
    for (unsigned char c : text)
        if ((c & 0xc0) != 0x80) ++points;
    std::string out(text);
    // The difference is unsigned: without the test, 61 points would wrap round to a huge padding.
    if (points < 60) out.append(60 - points, ' ');
    return out;
}

// Per-test lines start with the padded id, so the rule names line up for ids of up to 60 code
// points. A suite violation has no node id and starts with its marker instead.
struct LineOf {
    std::string operator()(const per_test::BareAssert& v) const {
        if (v.lines.empty()) return padded(v.node_id) + "  bare-assert";
        return padded(v.node_id) + "  bare-assert        " + lines_part(v.lines);
    }
    std::string operator()(const per_test::BroadFixtureType& v) const {
        return padded(v.node_id) + "  broad-fixture-type   " + v.detail;
    }
    std::string operator()(const per_test::DictParametrize& v) const { return padded(v.node_id) + "  dict-parametrize"; }
    std::string operator()(const per_test::InvalidModuleMark& v) const {
        return padded(v.node_id) + "  invalid-module-mark   " + v.detail;
    }
    std::string operator()(const per_test::MissingMarkReason& v) const {
        return padded(v.node_id) + "  missing-mark-reason   " + v.detail;
    }
    std::string operator()(const per_test::MissingReturnAnnotation& v) const {
        return padded(v.node_id) + "  missing-return-annotation   " + v.detail;
    }
    std::string operator()(const per_test::RegistrarInTestModule& v) const {
        return padded(v.node_id) + "  registrar-in-test-module   " + v.detail;
    }
    std::string operator()(const per_test::SingleCaseParametrize& v) const {
        return padded(v.node_id) + "  single-case-parametrize";
    }
    std::string operator()(const per_test::UnusedFixture& v) const {
        return padded(v.node_id) + "  unused-fixture   " + v.detail;
    }
    // Unpacks the inner variant and calls the overload for the type it holds. Each alternative
    // needs its own overload above: one without would convert back to PerTestViolation and end up
    // here again without end.
    std::string operator()(const PerTestViolation& v) const { return std::visit(*this, v); }
    std::string operator()(const SuiteViolation& v) const {
        return "markers[\"" + v.marker + "\"]   no description";
    }
};

// Covers per-test violations only and leaves the node id out of the message. With no overload for
// the variant itself, a type that is not handled here fails to compile.
struct ErrorOf {
    std::string operator()(const per_test::BareAssert& v) const {
        if (v.lines.empty()) return "strict: bare assert (no line info)";
        return "strict: bare assert on " + lines_part(v.lines);
    }
    std::string operator()(const per_test::BroadFixtureType& v) const { return "strict: broad fixture type — " + v.detail; }
    std::string operator()(const per_test::DictParametrize&) const {
        return "strict: use a frozen dataclass instead of dict for parametrize cases";
    }
    std::string operator()(const per_test::InvalidModuleMark& v) const {
        return "strict: invalid module-level mark " + v.detail;
    }
    std::string operator()(const per_test::MissingMarkReason& v) const {
        return "strict: @mark." + v.detail + " requires reason=";
    }
    std::string operator()(const per_test::MissingReturnAnnotation& v) const {
        return "strict: fixture '" + v.detail + "' is missing a return type annotation";
    }
    std::string operator()(const per_test::RegistrarInTestModule& v) const {
        return "strict: registrar in test module — " + v.detail;
    }
    std::string operator()(const per_test::SingleCaseParametrize&) const {
        return "strict: @parametrize with a single case — use a plain test instead";
    }
    std::string operator()(const per_test::UnusedFixture& v) const {
        return "strict: fixture '" + v.detail + "' is defined but never used";
    }
};

}  // namespace

std::optional<std::string_view> StrictViolation::node_id() const {
    if (const auto* per_test = std::get_if<PerTestViolation>(&value))
        return std::visit([](const auto& v) { return v.node_id.view(); }, *per_test);
    return std::nullopt;
}

std::vector<StrictViolation> check_config(const std::vector<std::string>& undescribed) {
    std::vector<StrictViolation> out;
    out.reserve(undescribed.size());
    for (const auto& name : undescribed) out.push_back(StrictViolation{SuiteViolation{name}});
    return out;
}

// Takes the findings by value so that the detail strings can be moved into the result. A bare
// assert's detail is parsed into line numbers instead, and the two parametrize kinds carry no
// detail.
std::vector<StrictViolation> check_collected(std::vector<RawViolation> raw) {
    std::vector<StrictViolation> out;
    out.reserve(raw.size());
    for (auto& r : raw) {
        NodeId id(r.node_id);
        std::optional<PerTestViolation> v;
        // There is no default case, so a compiler that warns about unhandled enumerators can point
        // out a new kind; unhandled, it would leave v empty and the finding would vanish.
        switch (r.kind) {
            case ViolationKind::BareAssert: v = per_test::BareAssert{id, parse_lines(r.detail)}; break;
            case ViolationKind::BroadFixtureType: v = per_test::BroadFixtureType{id, std::move(r.detail)}; break;
            case ViolationKind::DictParametrize: v = per_test::DictParametrize{id}; break;
            case ViolationKind::InvalidModuleMark: v = per_test::InvalidModuleMark{id, std::move(r.detail)}; break;
            case ViolationKind::MissingMarkReason: v = per_test::MissingMarkReason{id, std::move(r.detail)}; break;
            case ViolationKind::MissingReturnAnnotation:
                v = per_test::MissingReturnAnnotation{id, std::move(r.detail)};
                break;
            case ViolationKind::RegistrarInTestModule:
                v = per_test::RegistrarInTestModule{id, std::move(r.detail)};
                break;
            case ViolationKind::SingleCaseParametrize: v = per_test::SingleCaseParametrize{id}; break;
            case ViolationKind::UnusedFixture: v = per_test::UnusedFixture{id, std::move(r.detail)}; break;
            case ViolationKind::Unknown: break;
        }
        if (v) out.push_back(StrictViolation{std::move(*v)});
    }
    return out;
}

// The pointers lead into the given vector, so they hold only while it lives and is not resized.
std::vector<const SuiteViolation*> suite_level(const std::vector<StrictViolation>& violations) {
    std::vector<const SuiteViolation*> out;
    for (const auto& v : violations)
        if (const auto* s = std::get_if<SuiteViolation>(&v.value)) out.push_back(s);
    return out;
}

std::string format_violation_line(const StrictViolation& violation) { return std::visit(LineOf{}, violation.value); }

std::string per_test_error(const PerTestViolation& violation) { return std::visit(ErrorOf{}, violation); }

}  // namespace vornale::strict
