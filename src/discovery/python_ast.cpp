/*
 * Maps byte offsets to lines and reads facts off a parsed syntax tree: the statements nested in
 * another and the mark names on tests. The line functions share one table of line starts, which
 * must come from the same text they are used with. The tree functions keep no state and hand back
 * pointers and views into the tree, except for the final list of marks, which owns its strings.
 */
#include "discovery/python_ast.hpp"

#include <algorithm>
#include <cstring>
#include <set>

namespace vornale::discovery::python_ast {

using namespace syntax;

// `a\nb\r\nc` gives 0, 2, 5: the "\r" before "\n" is skipped so that the pair counts once. Text
// that ends in a line end gets a last entry equal to its size, an empty line.
LineIndex build_line_index(std::string_view source) {
    LineIndex index;
    index.reserve(source.size() / 32 + 1);
    index.push_back(source.starts_with("\xEF\xBB\xBF") ? 3 : 0);
    const std::size_t n = source.size();
    for (std::size_t i = index.front(); i < n; ++i) {
        const char c = source[i];
        if (c == '\n' || (c == '\r' && (i + 1 == n || source[i + 1] != '\n')))
            index.push_back(static_cast<std::uint32_t>(i + 1));
    }
    return index;
}

std::string_view line_text(std::string_view source, const LineIndex& index, std::size_t i) {
    // `substr` throws when the start lies past the end, so a table that does not fit the text
    // gives an empty line instead.
    if (i >= index.size() || index[i] > source.size()) return {};
    std::size_t start = index[i];
    std::size_t stop = i + 1 < index.size() ? index[i + 1] : source.size();
    std::string_view line = source.substr(start, stop - start);
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    else if (line.ends_with('\n') || line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

// Counts the line starts at or before `offset`: with starts 0, 2, 5, offset 4 gives 2. An offset
// inside a byte order mark gives 0.
std::uint32_t offset_to_line(const LineIndex& index, std::uint32_t offset) {
    return static_cast<std::uint32_t>(std::upper_bound(index.begin(), index.end(), offset) - index.begin());
}

std::vector<const Stmt*> try_children(const Try& stmt) {
    std::vector<const Stmt*> out(stmt.body.begin(), stmt.body.end());
    for (const ExceptHandler& h : stmt.handlers) out.insert(out.end(), h.body.begin(), h.body.end());
    out.insert(out.end(), stmt.orelse.begin(), stmt.orelse.end());
    out.insert(out.end(), stmt.finalbody.begin(), stmt.finalbody.end());
    return out;
}

std::vector<const Stmt*> compound_children(const Stmt& stmt) {
    if (const auto* f = stmt.as<FunctionDef>()) return {f->body.begin(), f->body.end()};
    if (const auto* c = stmt.as<ClassDef>()) return {c->body.begin(), c->body.end()};
    if (const auto* l = stmt.as<Loop>()) {
        std::vector<const Stmt*> out(l->body.begin(), l->body.end());
        out.insert(out.end(), l->orelse.begin(), l->orelse.end());
        return out;
    }
    if (const auto* w = stmt.as<With>()) return {w->body.begin(), w->body.end()};
    if (const auto* m = stmt.as<Match>()) {
        std::vector<const Stmt*> out;
        for (const MatchCase& c : m->cases) out.insert(out.end(), c.body.begin(), c.body.end());
        return out;
    }
    if (const auto* t = stmt.as<Try>()) return try_children(*t);
    return {};
}

bool is_vornale_namespace(std::string_view id) { return id == "vornale" || id == "vor"; }

// Unwraps from the outside in: `vor.mark.slow(1)` loses its call, then `slow`, `mark` and `vor`
// are checked in turn. Only one call is removed.
std::optional<std::string_view> extract_mark_name(const Expr& decorator) {
    const Expr* e = &decorator;
    if (const auto* call = e->as<Call>()) e = call->func;
    const auto* attr = e->as<Attribute>();
    if (attr == nullptr || attr->attr == "parametrize") return std::nullopt;
    const auto* mark = attr->value->as<Attribute>();
    if (mark == nullptr || mark->attr != "mark") return std::nullopt;
    const auto* ns = mark->value->as<Name>();
    if (ns == nullptr || !is_vornale_namespace(ns->id)) return std::nullopt;
    return attr->attr;
}

// The set both removes repeats and sorts. Its views are copied into strings on return, so the
// result does not depend on the tree.
std::vector<std::string> extract_decorator_marks(Body statements) {
    std::set<std::string_view> names;
    walk_test_defs(statements, [&](const TestDef& def) {
        for (const Expr* d : def.def->decorator_list)
            if (auto name = extract_mark_name(*d)) names.insert(*name);
    });
    return {names.begin(), names.end()};
}

}  // namespace vornale::discovery::python_ast
