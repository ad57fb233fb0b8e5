// Template part of eval.hpp.
#pragma once

#include <string>
#include <variant>

namespace vornale::query {

// Evaluates to plain true or false. A chain runs strictly left to right with no precedence between
// its connectives: `a`, `or b`, `and c` gives `(a or b) and c`.
template <class Lookup>
bool eval_with(const Expr& expr, const Lookup& lookup) {
    if (auto* p = std::get_if<Predicate>(&expr.node)) {
        // The lookup answers a pointer to the text (null: absent) or an optional view.
        auto value = lookup(std::string_view(p->name));
        // An absent field fails the predicate whatever its matcher, so a NotExpr around it yields
        // true.
        if (!value) return false;
        return matches_value(p->matcher, std::string_view(*value));
    }
    if (auto* n = std::get_if<NotExpr>(&expr.node)) return !eval_with(*n->inner, lookup);
    const auto& chain = std::get<Chain>(expr.node);
    bool result = eval_with(*chain.first, lookup);
    for (const auto& [op, operand] : chain.rest) {
        if (op == Connective::And) {
            if (result) result = eval_with(operand, lookup);
        } else {
            if (!result) result = eval_with(operand, lookup);
        }
    }
    return result;
}

// The three-valued counterpart: the lookup's answer goes to matches_partial unchecked, so absence
// is decided there, not here.
template <class Lookup>
Tri eval_partial(const Expr& expr, const Lookup& lookup) {
    if (auto* p = std::get_if<Predicate>(&expr.node)) return matches_partial(p->matcher, lookup(std::string_view(p->name)));
    if (auto* n = std::get_if<NotExpr>(&expr.node)) {
        Tri inner = eval_partial(*n->inner, lookup);
        return inner == Tri::Unknown ? Tri::Unknown : (inner == Tri::True ? Tri::False : Tri::True);
    }
    const auto& chain = std::get<Chain>(expr.node);
    Tri result = eval_partial(*chain.first, lookup);
    for (const auto& [op, operand] : chain.rest) {
        if (op == Connective::And) {
            if (result == Tri::False) continue;
            Tri right = eval_partial(operand, lookup);
            // The left side is True or Unknown here. Unknown must still look at the right operand,
            // since one False settles an And: Unknown and False is False, Unknown and True stays
            // Unknown.
            result = right == Tri::False ? Tri::False : (result == Tri::True ? right : Tri::Unknown);
        } else {
            if (result == Tri::True) continue;
            Tri right = eval_partial(operand, lookup);
            // The mirror case: one True settles an Or, even after Unknown.
            result = right == Tri::True ? Tri::True : (result == Tri::False ? right : Tri::Unknown);
        }
    }
    return result;
}

}  // namespace vornale::query
