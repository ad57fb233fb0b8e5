/*
 * Walks each test definition's statements for asserts that carry no message and turns every test
 * that has some into one violation under its node id. Data runs from bare_assert_lines through
 * find_bare_asserts to to_violations; the functions given only a path parse the file first.
 * static_bare_asserts walks the module a second time to record the ids of tests without findings
 * too, which tells collect_items where the static answer replaces the import's.
 */
#include "collect/bare_asserts.hpp"

#include <algorithm>

namespace vornale::collect {

namespace ast = discovery::python_ast;
namespace syntax = discovery::syntax;

namespace {

std::vector<std::uint32_t> bare_assert_lines(syntax::Body body, const ast::LineIndex& index) {
    std::vector<std::uint32_t> lines;
    std::vector<const syntax::Stmt*> work(body.begin(), body.end());
    while (!work.empty()) {
        const syntax::Stmt* s = work.back();
        work.pop_back();
        // A nested function is its own scope: its asserts run only if something calls it, and
        // they are not the test's own statements.
        if (s->as<syntax::FunctionDef>()) continue;
        if (const auto* a = s->as<syntax::Assert>(); a && a->msg == nullptr)
            lines.push_back(ast::offset_to_line(index, s->range.start));
        for (const syntax::Stmt* child : ast::compound_children(*s)) work.push_back(child);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

}  // namespace

std::vector<BareAssert> find_bare_asserts(const std::string& path, syntax::Body statements,
                                          const ast::LineIndex& index) {
    std::vector<BareAssert> out;
    ast::walk_test_defs(statements, [&](const ast::TestDef& def) {
        auto lines = bare_assert_lines(def.def->body, index);
        if (lines.empty()) return;
        std::string id = path + "::";
        if (def.cls) {
            id += def.cls->name;
            id += "::";
        }
        id += def.def->name;
        out.push_back(BareAssert{std::move(id), std::move(lines)});
    });
    return out;
}

std::vector<RawViolation> to_violations(std::vector<BareAssert> found) {
    std::vector<RawViolation> out;
    out.reserve(found.size());
    for (auto& b : found) {
        std::string detail;
        for (std::uint32_t line : b.lines) {
            if (!detail.empty()) detail += ' ';
            detail += std::to_string(line);
        }
        out.push_back(RawViolation{std::move(b.node_id), ViolationKind::BareAssert, std::move(detail)});
    }
    return out;
}

std::vector<RawViolation> collect_bare_asserts_from_ast(const std::string& path, const syntax::Module& module) {
    return to_violations(find_bare_asserts(path, module.body, module.lines));
}

StaticBareAsserts static_bare_asserts(const std::string& path, const syntax::Module& module) {
    StaticBareAsserts out;
    out.violations = collect_bare_asserts_from_ast(path, module);
    ast::walk_test_defs(module.body, [&](const ast::TestDef& def) {
        // Must be spelled as in find_bare_asserts, path::class::name or path::name: collect_items
        // looks up the import's node ids in this set and drops its bare-assert findings for those
        // present.
        std::string id = path + "::";
        if (def.cls) {
            id += def.cls->name;
            id += "::";
        }
        id += def.def->name;
        out.test_ids.insert(std::move(id));
    });
    return out;
}

StaticBareAsserts static_bare_asserts(const std::string& path) {
    auto parsed = ast::parse_file(path);
    // With test_ids empty, collect_items keeps all of the import's own findings.
    if (!parsed) return {};
    return static_bare_asserts(path, parsed->module);
}

std::vector<RawViolation> collect_bare_asserts(const std::string& path) {
    auto parsed = ast::parse_file(path);
    if (!parsed) return {};
    return collect_bare_asserts_from_ast(path, parsed->module);
}

}  // namespace vornale::collect
