/*
 * Reads a parsed module's top-level statements, without running them, to list the names it offers
 * and tell how each is bound. enumerate_subjects drives most of this: the names come from
 * extract_dunder_all or, without a list, from the module's own definitions, and
 * classify_top_level_binding then finds the source of each. Nested statements are not entered, so
 * a name defined under an `if` is not seen. The functions share no state, and only
 * dotted_path_for_file looks at the disk.
 */
#include "collect/doctest/subjects.hpp"

#include <filesystem>
#include <system_error>

namespace vornale::collect::doctest {

namespace fs = std::filesystem;
namespace syntax = discovery::syntax;

namespace {

// The plain name an assignment binds, when it has exactly one target that is a name.
std::optional<std::string_view> single_name_target(const syntax::Assign& a) {
    // `a = b = 1` has two targets and `x.y = 1` has one that is not a name; both give no value,
    // which compares unequal to the names callers look for.
    if (a.targets.size() != 1) return std::nullopt;
    if (const auto* n = a.targets[0]->as<syntax::Name>()) return n->id;
    return std::nullopt;
}

std::string_view bound_name(const syntax::Alias& alias) { return alias.asname.empty() ? alias.name : alias.asname; }

}  // namespace

// Climbs from the file's directory while each level holds `__init__.py`, and leaves out the first
// level that does not, with those above it. For `src/pkg/mod.py` with the marker only in
// `src/pkg`, depth falls from 2 to 1, the climb stops at `src`, skip becomes 1 and the result is
// `pkg.mod`.
std::string dotted_path_for_file(const std::string& rel, const std::string& root) {
    fs::path p(rel);
    std::vector<std::string> all;
    for (const auto& c : p)
        if (!c.empty()) all.push_back(c.string());
    // Stays 0 when the climb runs out of directories, so every component of `rel` is kept.
    std::size_t skip = 0;
    fs::path d = p.parent_path();
    std::size_t depth = all.empty() ? 0 : all.size() - 1;  // components of d
    while (!d.empty()) {
        std::error_code ec;
        // With the error code, a path that cannot be examined counts as having no marker and ends
        // the climb instead of throwing.
        if (fs::exists(fs::path(root) / d / "__init__.py", ec)) {
            d = d.parent_path();
            --depth;
            continue;
        }
        skip = depth;
        break;
    }
    std::vector<std::string> parts(all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end());
    if (!parts.empty()) {
        std::string& last = parts.back();
        if (last.size() > 2 && last.ends_with(".py")) last.resize(last.size() - 3);
        // A package's `__init__.py` goes by its directory: `pkg/__init__.py` gives `pkg`.
        if (last == "__init__") parts.pop_back();
    }
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) out += '.';
        out += part;
    }
    return out;
}

std::optional<std::vector<std::string>> extract_dunder_all(syntax::Body statements) {
    for (const syntax::Stmt* s : statements) {
        const auto* a = s->as<syntax::Assign>();
        if (a == nullptr || single_name_target(*a) != "__all__") continue;
        const auto* list = a->value->as<syntax::List>();
        // A tuple or computed value does not end the search; a later list can still answer.
        if (list == nullptr) continue;
        std::vector<std::string> names;
        for (const syntax::Expr* e : list->elts)
            if (const auto* c = e->as<syntax::Constant>(); c && c->constant_kind == syntax::ConstantKind::Str)
                names.emplace_back(c->text);
        // `__all__ = []` gives an empty list, not an absent one, so enumerate_subjects lists
        // nothing rather than falling back to the public names.
        return names;
    }
    return std::nullopt;
}

SubjectSource classify_rhs(const syntax::Expr& value) {
    if (const auto* n = value.as<syntax::Name>()) return source::Alias{std::string(n->id)};
    if (value.as<syntax::Call>()) return source::Call{};
    return source::Unknown{};
}

// The first matching statement in source order decides, even when a later one binds the name
// again.
std::optional<SubjectSource> classify_top_level_binding(syntax::Body statements, std::string_view name) {
    for (const syntax::Stmt* s : statements) {
        if (const auto* f = s->as<syntax::FunctionDef>()) {
            if (f->name == name) return source::Definition{};
        } else if (const auto* c = s->as<syntax::ClassDef>()) {
            if (c->name == name) return source::Definition{};
        } else if (const auto* a = s->as<syntax::Assign>()) {
            if (single_name_target(*a) == name) return classify_rhs(*a->value);
        } else if (const auto* i = s->as<syntax::ImportFrom>()) {
            // Relative imports are passed over, so a name bound only by one has no source here.
            if (i->level != 0) continue;
            for (const auto& alias : i->names)
                if (bound_name(alias) == name) return source::ReExport{std::string(i->module), std::string(alias.name)};
        }
    }
    return std::nullopt;
}

std::vector<Subject> enumerate_subjects(syntax::Body statements, const std::string& module, const std::string& path) {
    std::vector<std::string> names;
    if (auto all = extract_dunder_all(statements)) {
        names = std::move(*all);
    } else {
        for (const syntax::Stmt* s : statements) {
            std::optional<std::string_view> n;
            if (const auto* f = s->as<syntax::FunctionDef>())
                n = f->name;
            else if (const auto* c = s->as<syntax::ClassDef>())
                n = c->name;
            else if (const auto* a = s->as<syntax::Assign>())
                n = single_name_target(*a);
            if (n && !n->starts_with('_')) names.emplace_back(*n);
        }
    }
    std::vector<Subject> out;
    for (auto& name : names) {
        auto src = classify_top_level_binding(statements, name);
        // Drops names from `__all__` for which no binding was recognised, such as one bound by a
        // relative import.
        if (!src) continue;
        out.push_back(Subject{module + "." + name, name, path, std::nullopt, std::move(*src)});
    }
    return out;
}

bool is_stub(const syntax::FunctionDef& def) {
    if (def.body.size() != 1) return false;
    const auto* e = def.body[0]->as<syntax::ExprStmt>();
    if (e == nullptr || e->value == nullptr) return false;
    const auto* c = e->value->as<syntax::Constant>();
    return c != nullptr && c->constant_kind == syntax::ConstantKind::Ellipsis;
}

std::optional<std::pair<DefKind, const syntax::Stmt*>> find_def_by_name(syntax::Body statements,
                                                                       std::string_view name) {
    for (const syntax::Stmt* s : statements) {
        if (const auto* c = s->as<syntax::ClassDef>()) {
            if (c->name == name) return std::pair{DefKind::Class, s};
        } else if (const auto* f = s->as<syntax::FunctionDef>()) {
            // Passing over stubs lets the search reach the implementation that follows typing
            // overloads of the same name.
            if (f->name == name && !is_stub(*f))
                return std::pair{f->is_async() ? DefKind::AsyncFunction : DefKind::Function, s};
        }
    }
    return std::nullopt;
}

}  // namespace vornale::collect::doctest
