#include "query/needs_python.hpp"

#include "core/log.hpp"
#include "query/compile.hpp"

namespace vornale::query {

bool expr_needs_python(const Expr& expr) {
    if (auto* p = std::get_if<Predicate>(&expr.node))
        return p->name == "uses" || p->name == "shared" || p->name == "autouse" || p->name == "protocol";
    if (auto* n = std::get_if<NotExpr>(&expr.node)) return expr_needs_python(*n->inner);
    const auto& chain = std::get<Chain>(expr.node);
    if (expr_needs_python(*chain.first)) return true;
    for (const auto& [op, operand] : chain.rest)
        if (expr_needs_python(operand)) return true;
    return false;
}

bool needs_python(ResourceKind resource, const std::optional<std::string>& expression) {
    if (resource == ResourceKind::Fixtures || resource == ResourceKind::Plugins) return true;
    if (!expression) return false;
    auto compiled = compile_unchecked(*expression);
    if (!compiled) {
        // The later compilation in the query itself reports the error to the user.
        log::warn("_vornale::query", "DSL parse failed, assuming Python needed",
                  {{"expr", *expression}, {"error", compiled.error().message()}});
        return true;
    }
    return expr_needs_python(*compiled);
}

bool needs_python(const std::string& resource, const std::optional<std::string>& expression) {
    auto kind = resource_from_name(resource);
    // An unknown resource name never reaches here past the command-line parser; asking Python is
    // the safe answer.
    if (!kind) return true;
    return needs_python(*kind, expression);
}

}  // namespace vornale::query
