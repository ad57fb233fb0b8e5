// The names a test file's import-time code reads, scope by scope: what each stands for (an import
// and where from, the file's own function or class, an assignment, a parameter), and whether it may
// hold a value of the project or a third-party package. The static proof reads code against these.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <ranges>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "discovery/syntax_tree.hpp"

namespace vornale::discovery::static_scope {

using syntax::Arguments;
using syntax::Body;
using syntax::ClassDef;
using syntax::Expr;
using syntax::FunctionDef;
using syntax::Stmt;

// Where an imported name comes from.
enum class Origin : std::uint8_t { Stdlib, Vornale, Pytest, Foreign };

struct Imported {
    std::string path;  // the dotted path the name stands for
    Origin origin;
};

// Where a module imported as `module` (with `level` leading dots) comes from.
Origin origin_of(std::string_view module, std::uint32_t level);

enum class ScopeKind : std::uint8_t { Module, Class, Function, Comprehension };

// An import, `def` or `class` binding a name.
using Definition = std::variant<const Imported*, const FunctionDef*, const ClassDef*>;

// What one name stands for in one scope: every way the scope binds it. One list for the three
// kinds of definition (most names have none): a long module holds a table entry per name.
struct Meaning {
    std::vector<Definition> definitions;  // in the order the scope binds them
    bool assigned = false;  // by an assignment, a loop, `with`, `except` or `:=`
    bool parameter = false;
    bool tainted = false;  // may hold a value of the project or a third-party package
    // While its scope's taint settles: the first of the names waiting on this one's taint (an index
    // into that settling's list, plus one; 0: none). Zero otherwise.
    std::uint32_t first_waiting = 0;
};

// The definitions of kind T (`Imported`, `FunctionDef`, `ClassDef`) among a meaning's.
template <class T>
auto defined_as(const Meaning& m) {
    return m.definitions | std::views::filter([](const Definition& d) { return std::holds_alternative<const T*>(d); }) |
           std::views::transform([](const Definition& d) { return std::get<const T*>(d); });
}

struct Scope {
    // `memory` holds the tables' entries. A long module's table is most of what its reading touches:
    // from an arena of the reading's own its entries cost no heap call each, none is freed one by one,
    // and they lie in the order the text binds them, which the reading mostly follows.
    explicit Scope(std::pmr::memory_resource* memory = std::pmr::get_default_resource())
        : tests(memory), names(memory), globals(memory) {}

    ScopeKind kind = ScopeKind::Module;
    Scope* parent = nullptr;  // the enclosing scope; class scopes are skipped by the functions they hold
    // Names of tests at this level: the module's tests and test classes, or a test class's tests.
    std::pmr::unordered_set<std::string_view> tests;
    bool test_class = false;
    std::pmr::unordered_map<std::string_view, Meaning> names;
    std::pmr::unordered_set<std::string_view> globals;  // declared `global` in this function
    std::vector<std::unique_ptr<Imported>> imported;
    // (what the bound name stands for here, value) pairs, for the value's taint to reach the name.
    std::vector<std::pair<Meaning*, const Expr*>> flows;
    // (root name, value) of each store into an attribute or item (`x.a = v`, `x[k] = v`): a flow to
    // the root where this scope binds it. Never an entry of its own: one for a name bound outside
    // would hide that binding (a project module's) from everything the scope reads after.
    std::vector<std::pair<std::string_view, const Expr*>> stores;
};

// The scope a name bound in `scope` lands in: a `global` declaration sends it to the module.
Scope& binding_scope(Scope& scope, std::string_view name);

// Every name `body` binds in `scope`, blocks included, definitions' bodies not; a function's
// `global` declarations send its bindings to the module.
void declare(Scope& scope, Body body);

void declare_parameters(Scope& scope, const Arguments& args);

// Where `name` is bound as read from `from`; class scopes are seen only by their own body. `home`,
// when given, receives the scope holding the binding (none when there is none).
const Meaning* lookup(std::string_view name, Scope& from, Scope** home = nullptr);

// The scope holding the binding `lookup` finds.
Scope* owner(std::string_view name, Scope& from);

// Whether the value of `e` may be a value of the project or a third-party package, read in `scope`.
bool tainted(const Expr* e, Scope& scope);

// Taint flows from values to the names bound to them until nothing changes.
void settle_taint(Scope& scope);

}  // namespace vornale::discovery::static_scope
