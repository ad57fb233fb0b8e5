// Template part of eval.hpp.
#pragma once

#include <string>
#include <variant>

namespace vornale::query {

template <class Lookup>
bool eval_with(const Expr& expr, const Lookup& lookup) {
    if (auto* p = std::get_if<Predicate>(&expr.node)) {
        const std::string* value = lookup(std::string_view(p->name));
        return value != nullptr && matches_value(p->matcher, *value);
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

}  // namespace vornale::query
