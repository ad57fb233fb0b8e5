/*
 * Holds the predicate names each resource accepts and decides whether a matcher accepts a field's
 * text. validate_predicates walks the whole tree, so an unknown name is found without evaluating
 * anything. matches_value works on complete text, mostly one comma-separated piece at a time, and
 * matches_partial builds on it to answer True, False or Unknown for text that may still grow. eval
 * supplies an entry's fields to eval_with, which walks the expression.
 */
#include "query/eval.hpp"

#include <array>

#include <re2/re2.h>

#include "query/text.hpp"

namespace vornale::query {

namespace {

constexpr std::array<std::string_view, 5> kTests{"name", "source", "mark", "async", "uses"};
constexpr std::array<std::string_view, 6> kFixtures{"name", "source", "shared", "autouse", "async", "uses"};
constexpr std::array<std::string_view, 2> kMarks{"name", "used_in"};
constexpr std::array<std::string_view, 2> kPlugins{"name", "protocol"};

// Calls `test` on each comma-separated piece, trimmed, until one succeeds. An empty value is one
// empty piece.
template <class Test>
bool any_piece(std::string_view value, const Test& test) {
    // For "slow, net" the test sees "slow" and then "net"; trimming makes the space after the
    // comma irrelevant.
    std::size_t start = 0;
    while (true) {
        std::size_t comma = value.find(',', start);
        std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (test(trim_white_space(piece))) return true;
        if (comma == std::string_view::npos) return false;
        start = comma + 1;
    }
}

}  // namespace

std::span<const std::string_view> valid_predicates(ResourceKind resource) noexcept {
    switch (resource) {
        case ResourceKind::Tests: return kTests;
        case ResourceKind::Fixtures: return kFixtures;
        case ResourceKind::Marks: return kMarks;
        case ResourceKind::Plugins: return kPlugins;
    }
    return kTests;
}

std::expected<void, DslError> validate_predicates(const Expr& expr, ResourceKind resource) {
    if (auto* p = std::get_if<Predicate>(&expr.node)) {
        for (auto name : valid_predicates(resource))
            if (name == p->name) return {};
        return std::unexpected(DslError{dsl::InvalidPredicate{p->name, std::string(value_name(resource))}});
    }
    if (auto* n = std::get_if<NotExpr>(&expr.node)) return validate_predicates(*n->inner, resource);
    const auto& chain = std::get<Chain>(expr.node);
    if (auto r = validate_predicates(*chain.first, resource); !r) return r;
    // A loop rather than recursion, so a long chain adds no stack depth; only nesting does.
    for (const auto& [op, operand] : chain.rest)
        if (auto r = validate_predicates(operand, resource); !r) return r;
    return {};
}

bool matches_value(const Matcher& matcher, std::string_view value) {
    // The case numbers follow the order of the alternatives in Matcher, so a change there must be
    // repeated here.
    switch (matcher.index()) {
        case 0:  // Truthy: the whole value, not split.
            return !value.empty() && value != "false";
        case 1: {
            std::string_view needle = std::get<match::Contains>(matcher).text;
            // Pieces hold no comma, so a needle with a comma in it cannot match.
            return any_piece(value, [&](std::string_view piece) { return piece.find(needle) != std::string_view::npos; });
        }
        case 2: {
            std::string_view wanted = std::get<match::Exact>(matcher).text;
            // The whole piece must be equal: "slow" matches "slow, net" but not "slower".
            return any_piece(value, [&](std::string_view piece) { return piece == wanted; });
        }
        default: {
            const RE2& re = *std::get<match::Regex>(matcher).re;
            return any_piece(value, [&](std::string_view piece) {
                // PartialMatch is unanchored, so /low/ finds "slow". `^` and `$` refer to the
                // piece, not to the whole value.
                return RE2::PartialMatch(re2::StringPiece(piece.data(), piece.size()), re);
            });
        }
    }
}

Tri matches_partial(const Matcher& matcher, const PartialField& field) {
    // Absence is decided first, so a missing field is False even when marked unknown.
    if (!field.present) return Tri::False;
    if (field.unknown) return Tri::Unknown;
    if (!field.open) return matches_value(matcher, field.value) ? Tri::True : Tri::False;
    // An open value that is empty or "false" can still turn into something truthy, so the answer
    // is Unknown, not False.
    if (matcher.index() == 0) return matches_value(matcher, field.value) ? Tri::True : Tri::Unknown;
    // The pieces before the last comma are complete; the last may still grow.
    std::string_view value = field.value;
    auto last_comma = value.rfind(',');
    // With the open value "slow, ne", an exact "slow" is already True, while an exact "ne" stays
    // Unknown because the piece may become "net".
    if (last_comma != std::string_view::npos && matches_value(matcher, value.substr(0, last_comma))) return Tri::True;
    std::string_view last = last_comma == std::string_view::npos ? value : value.substr(last_comma + 1);
    // Growing at the end keeps a substring a substring; nothing else survives growth for sure.
    if (auto* c = std::get_if<match::Contains>(&matcher); c && matches_value(matcher, last)) return Tri::True;
    // An open field never gives False, since a value added later could match.
    return Tri::Unknown;
}

bool eval(const Expr& expr, const QueryEntry& entry) {
    return eval_with(expr, [&](std::string_view name) { return entry.get(name); });
}

}  // namespace vornale::query
