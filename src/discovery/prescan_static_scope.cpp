/*
 * Builds a table for each scope of what Python names stand for, then works out which of them may
 * hold a foreign value. A walk over the statements enters names in the scope where they land, and
 * queues bound values as flows and values put into attributes or items as stores. During that walk
 * only foreign imports are marked tainted; settling then carries the mark along the queued pairs.
 * So a scope is declared first, settled next, and only then do taint queries give the full answer.
 * Lookups climb the parent links, so a query in an inner scope also depends on the scopes around
 * it.
 */
#include "discovery/prescan_static_scope.hpp"

#include <algorithm>

#include "discovery/python_ast.hpp"
#include "discovery/prescan_static_names.hpp"
#include "discovery/stdlib_names.hpp"

namespace vornale::discovery::static_scope {

using namespace syntax;

// Only the part before the first dot decides, so `os.path` is judged as `os`; with no dot, `find`
// gives npos and the whole name is kept. A relative import is foreign whatever its name, so that
// test comes first.
Origin origin_of(std::string_view module, std::uint32_t level) {
    if (level > 0) return Origin::Foreign;
    std::string_view top = module.substr(0, module.find('.'));
    if (top == "vornale") return Origin::Vornale;
    if (top == "pytest" || top == "_pytest") return Origin::Pytest;
    if (top == "__main__") return Origin::Foreign;
    return is_stdlib_name(top) ? Origin::Stdlib : Origin::Foreign;
}

// Returns the scope itself unless it is a function that declared `name` global; then it climbs to
// the scope without a parent. The answer depends on what `globals` holds at the time of the call,
// so a declaration has to be entered before the bindings it redirects.
Scope& binding_scope(Scope& scope, std::string_view name) {
    if (scope.kind != ScopeKind::Function || !scope.globals.contains(name)) return scope;
    Scope* module = &scope;
    while (module->parent != nullptr) module = module->parent;
    return *module;
}

namespace {

// `bound` becomes a table key as a view, so the text behind it must outlive the scope. `Imported`
// sits on the heap because the definitions keep its address, which has to hold while `imported`
// grows. A foreign import taints its name at once, with no flow to settle.
void add_import(Scope& scope, std::string_view bound, std::string path, Origin origin) {
    auto& owned = scope.imported.emplace_back(std::make_unique<Imported>(Imported{std::move(path), origin}));
    Meaning& m = scope.names[bound];
    m.definitions.emplace_back(owned.get());
    if (origin == Origin::Foreign) m.tainted = true;
}

// Each name inside a nested target receives the whole value, not its matching part: `a, b = x, y`
// queues the tuple for `a` and again for `b`, so a tainted `x` marks both. A null value still
// marks a name as assigned but queues nothing.
void declare_target(Scope& scope, const Expr* target, const Expr* value) {
    if (target == nullptr) return;
    if (const auto* n = target->as<Name>()) {
        Scope& into = binding_scope(scope, n->id);
        Meaning& m = into.names[n->id];
        m.assigned = true;
        // The pair goes to the scope that holds the entry, since settling works on that scope's
        // own `flows`. The entry's address stays good because `unordered_map` does not move its
        // elements when it rehashes.
        if (value != nullptr) into.flows.emplace_back(&m, value);
        return;
    }
    if (const auto* st = target->as<Starred>()) return declare_target(scope, st->value, value);
    if (const auto* seq = target->as<Tuple>()) {
        for (const Expr* e : seq->elts) declare_target(scope, e, value);
        return;
    }
    if (const auto* seq = target->as<List>()) {
        for (const Expr* e : seq->elts) declare_target(scope, e, value);
        return;
    }
    // `x[k] = v`, `x.a = v`: what is stored in `x` reaches `x`.
    const Expr* root = target;
    // For `x.a[k] = v` this strips the subscript, then the attribute, and ends at `x`. A root that
    // is not a name, as in `f().a = v`, records nothing.
    while (true) {
        if (const auto* a = root->as<Attribute>()) root = a->value;
        else if (const auto* s = root->as<Subscript>()) root = s->value;
        else break;
    }
    // Settled once the scope's names are all known: the root may be bound further on, or not in this
    // scope at all (an outer name, a builtin), and then it is none of this scope's.
    if (const auto* n = root->as<Name>(); n && value != nullptr) binding_scope(scope, n->id).stores.emplace_back(n->id, value);
}

void declare_statement(Scope& scope, const Stmt* s) {
    if (const auto* f = s->as<FunctionDef>()) {
        binding_scope(scope, f->name).names[f->name].definitions.emplace_back(f);
        return;
    }
    if (const auto* c = s->as<ClassDef>()) {
        binding_scope(scope, c->name).names[c->name].definitions.emplace_back(c);
        return;
    }
    // Python refuses a `global` that follows a use of the name in the same function, so a walk in
    // text order enters the declaration before the bindings it redirects.
    if (const auto* d = s->as<NameDeclaration>(); d && s->kind == StmtKind::Global && scope.kind == ScopeKind::Function) {
        for (std::string_view n : d->names) scope.globals.insert(n);
        return;
    }
    if (const auto* imp = s->as<Import>()) {
        for (const Alias& al : imp->names) {
            // `import a.b` binds `a` and stands for the path `a`; `import a.b as c` binds `c` and
            // stands for `a.b`.
            std::string_view bound = al.asname.empty() ? al.name.substr(0, al.name.find('.')) : al.asname;
            std::string path(al.asname.empty() ? bound : al.name);
            add_import(binding_scope(scope, bound), bound, std::move(path), origin_of(al.name, 0));
        }
        return;
    }
    if (const auto* from = s->as<ImportFrom>()) {
        Origin origin = origin_of(from->module, from->level);
        for (const Alias& al : from->names) {
            if (al.name == "*") continue;
            std::string_view bound = al.asname.empty() ? al.name : al.asname;
            // `from os import path as p` binds `p` with the path `os.path`. The level of a
            // relative import is not written into the path; it shows only in the origin.
            std::string path = std::string(from->module) + "." + std::string(al.name);
            add_import(binding_scope(scope, bound), bound, std::move(path), origin);
        }
        return;
    }
    if (const auto* a = s->as<Assign>()) {
        for (const Expr* t : a->targets) declare_target(scope, t, a->value);
    } else if (const auto* aug = s->as<AugAssign>()) {
        // `x += v` adds a flow beside those `x` already has, so its earlier values still count.
        declare_target(scope, aug->target, aug->value);
    } else if (const auto* ann = s->as<AnnAssign>()) {
        // A bare `x: int` gives no value, so it makes no entry here that would hide an outer `x`.
        if (ann->value) declare_target(scope, ann->target, ann->value);
    } else if (const auto* loop = s->as<Loop>(); loop && loop->target) {
        declare_target(scope, loop->target, loop->test);
    } else if (const auto* w = s->as<With>()) {
        for (const WithItem& item : w->items) declare_target(scope, item.target, item.context);
    } else if (const auto* t = s->as<Try>()) {
        // The handler's name is marked as assigned with no flow, so the caught exception brings it
        // no taint.
        for (const ExceptHandler& h : t->handlers)
            if (!h.name.empty()) binding_scope(scope, h.name).names[h.name].assigned = true;
    }
    // Function and class definitions have returned above, which keeps their bodies out of this
    // scope: `compound_children` would open them too.
    for (const Stmt* child : python_ast::compound_children(*s)) declare_statement(scope, child);
}

}  // namespace

void declare(Scope& scope, Body body) {
    // Most statements bind a name: grown once, not rehashed again and again on a long module.
    scope.names.reserve(scope.names.size() + body.size());
    for (const Stmt* s : body) declare_statement(scope, s);
}

// Walks down the expression and stops at the first tainted name. A name with no binding in reach,
// such as a builtin, counts as untainted, and so do a null expression and the kinds left to the
// default. `carried_names` follows the same branches and must change together with this one, or
// settling and queries would disagree about the same expression.
bool tainted(const Expr* e, Scope& scope) {
    if (e == nullptr) return false;
    switch (e->kind) {
        case ExprKind::Name: {
            const Meaning* m = lookup(static_cast<const Name*>(e)->id, scope);
            return m != nullptr && m->tainted;
        }
        case ExprKind::Attribute: {
            const auto* a = static_cast<const Attribute*>(e);
            // These attributes cut the walk short: the result is untainted even when the object is
            // tainted.
            if (static_names::is_plain_dunder_data(a->attr)) return false;
            return tainted(a->value, scope);
        }
        case ExprKind::Call: {
            const auto* c = static_cast<const Call*>(e);
            // A call may hand back what it was given, so `f(x)` is tainted by `x` even when `f` is
            // not.
            if (tainted(c->func, scope)) return true;
            for (const Expr* x : c->args)
                if (tainted(x, scope)) return true;
            for (const Keyword& k : c->keywords)
                if (tainted(k.value, scope)) return true;
            return false;
        }
        // In `d[k]` only `d` counts; a tainted `k` does not taint the item read.
        case ExprKind::Subscript: return tainted(static_cast<const Subscript*>(e)->value, scope);
        case ExprKind::Await: return tainted(static_cast<const Await*>(e)->value, scope);
        case ExprKind::UnaryOp: return tainted(static_cast<const UnaryOp*>(e)->operand, scope);
        case ExprKind::Starred: return tainted(static_cast<const Starred*>(e)->value, scope);
        case ExprKind::NamedExpr: return tainted(static_cast<const NamedExpr*>(e)->value, scope);
        case ExprKind::List:
        case ExprKind::Tuple:
        case ExprKind::Set:
            for (const Expr* x : static_cast<const Sequence*>(e)->elts)
                if (tainted(x, scope)) return true;
            return false;
        case ExprKind::Dict:
            for (const Expr* x : static_cast<const Dict*>(e)->values)
                if (tainted(x, scope)) return true;
            for (const Expr* x : static_cast<const Dict*>(e)->keys)
                if (tainted(x, scope)) return true;
            return false;
        case ExprKind::Operation:
            for (const Expr* x : static_cast<const Operation*>(e)->operands)
                if (tainted(x, scope)) return true;
            return false;
        case ExprKind::Comprehension: {
            const auto* c = static_cast<const Comprehension*>(e);
            // The iterated values count even where the elements do not use them: `[1 for x in xs]`
            // is tainted by `xs`.
            for (const ComprehensionFor& g : c->generators)
                if (tainted(g.iter, scope)) return true;
            for (const Expr* x : c->elements)
                if (tainted(x, scope)) return true;
            return false;
        }
        case ExprKind::Lambda: return tainted(static_cast<const Lambda*>(e)->body, scope);
        default: return false;
    }
}

namespace {

// The names whose taint the value of `e` carries: exactly those `tainted` looks up.
void carried_names(const Expr* e, std::vector<std::string_view>& out) {
    // Appends to `out` without clearing it and keeps repeats: `f(x, x)` gives `f`, `x`, `x`. A
    // repeat costs a second wait but changes no result.
    if (e == nullptr) return;
    switch (e->kind) {
        case ExprKind::Name: out.push_back(static_cast<const Name*>(e)->id); return;
        case ExprKind::Attribute: {
            const auto* a = static_cast<const Attribute*>(e);
            if (!static_names::is_plain_dunder_data(a->attr)) carried_names(a->value, out);
            return;
        }
        case ExprKind::Call: {
            const auto* c = static_cast<const Call*>(e);
            carried_names(c->func, out);
            for (const Expr* x : c->args) carried_names(x, out);
            for (const Keyword& k : c->keywords) carried_names(k.value, out);
            return;
        }
        case ExprKind::Subscript: return carried_names(static_cast<const Subscript*>(e)->value, out);
        case ExprKind::Await: return carried_names(static_cast<const Await*>(e)->value, out);
        case ExprKind::UnaryOp: return carried_names(static_cast<const UnaryOp*>(e)->operand, out);
        case ExprKind::Starred: return carried_names(static_cast<const Starred*>(e)->value, out);
        case ExprKind::NamedExpr: return carried_names(static_cast<const NamedExpr*>(e)->value, out);
        case ExprKind::List:
        case ExprKind::Tuple:
        case ExprKind::Set:
            for (const Expr* x : static_cast<const Sequence*>(e)->elts) carried_names(x, out);
            return;
        case ExprKind::Dict:
            for (const Expr* x : static_cast<const Dict*>(e)->values) carried_names(x, out);
            for (const Expr* x : static_cast<const Dict*>(e)->keys) carried_names(x, out);
            return;
        case ExprKind::Operation:
            for (const Expr* x : static_cast<const Operation*>(e)->operands) carried_names(x, out);
            return;
        case ExprKind::Comprehension: {
            const auto* c = static_cast<const Comprehension*>(e);
            for (const ComprehensionFor& g : c->generators) carried_names(g.iter, out);
            for (const Expr* x : c->elements) carried_names(x, out);
            return;
        }
        case ExprKind::Lambda: return carried_names(static_cast<const Lambda*>(e)->body, out);
        default: return;
    }
}

}  // namespace

// Take `a = b`, then `b = c`, with `c` a foreign import: `b` is not tainted yet, so `a` waits on
// it; `c` then taints `b` at once, and the last loop takes `b` and taints `a`. Enclosing scopes
// need settling first, because a name found there is read as it stands and is never waited on.
void settle_taint(Scope& scope) {
    // Each value is read once: a name it carries that is tainted already taints its target now; a
    // name of this scope may still be tainted later, and the value then waits on that name. A chain
    // or cycle settles in one pass over the values and one over what waits, in whatever order the
    // text holds it, where passes repeated until nothing changes cost the square of its length.
    // What waits on a name is a list threaded through `waiting` from the name's `first_waiting`:
    // each tainted name reaches its waiters at once, with no search of a table as long as the
    // file, whose every step would miss the caches on a long one.
    struct Waiting {
        Meaning* target;
        std::uint32_t next;  // the next waiting on the same name, plus one; 0: the last
    };
    std::vector<Waiting> waiting;
    std::vector<Meaning*> waited_on;
    std::vector<Meaning*> newly;
    std::vector<std::string_view> names;
    // The early return puts a name in `newly` at most once, so a cycle such as `a = b`, `b = a`
    // comes to an end.
    auto taint = [&](Meaning& m) {
        if (m.tainted) return;
        m.tainted = true;
        newly.push_back(&m);
    };
    // Done before the flows are read, since appending to `flows` inside that loop could invalidate
    // its iterators. Clearing `stores` afterwards keeps a later call from queueing the same pairs
    // twice.
    for (const auto& [root, value] : scope.stores)
        if (auto it = scope.names.find(root); it != scope.names.end()) scope.flows.emplace_back(&it->second, value);
    scope.stores.clear();
    for (const auto& [target_meaning, value] : scope.flows) {
        Meaning& target = *target_meaning;
        if (target.tainted) continue;
        names.clear();
        carried_names(value, names);
        const std::size_t waited = waited_on.size();
        bool now = false;
        for (std::string_view n : names) {
            Scope* home = nullptr;
            const Meaning* m = lookup(n, scope, &home);
            if (m == nullptr) continue;
            if (m->tainted) {
                now = true;
                break;
            }
            // Found in this scope's own table, which this settling may write.
            if (home == &scope) waited_on.push_back(const_cast<Meaning*>(m));
        }
        // One tainted name settles the target, so the waits gathered from this value's earlier
        // names are dropped; those of other values, below `waited`, stay.
        if (now) {
            waited_on.resize(waited);
            taint(target);
            continue;
        }
        // A new waiter goes to the front of its name's list. If `b` and then `c` wait on `a`,
        // `waiting` holds {b, 0} and {c, 1}, and `a.first_waiting` is 2: the walk visits index 1,
        // then index 0, then stops.
        for (std::size_t i = waited; i < waited_on.size(); ++i) {
            Meaning& on = *waited_on[i];
            waiting.push_back({&target, on.first_waiting});
            on.first_waiting = static_cast<std::uint32_t>(waiting.size());
        }
    }
    // Names tainted before the call have no waiters, since a value carrying one taints its target
    // at once, so starting from `newly` misses none.
    while (!newly.empty()) {
        const Meaning* m = newly.back();
        newly.pop_back();
        for (std::uint32_t at = m->first_waiting; at != 0; at = waiting[at - 1].next) taint(*waiting[at - 1].target);
    }
    // The indexes mean nothing once `waiting` is gone; one left behind would lead the next
    // settling into the wrong list.
    for (Meaning* m : waited_on) m->first_waiting = 0;
}

// The nearest scope wins. The starting scope is searched whatever its kind, and class scopes after
// it are passed over, so a method reading `x` skips its class and can find the module's. The
// pointer returned is to the table's own entry. On a miss `home` is set to null, so a caller need
// not clear it.
const Meaning* lookup(std::string_view name, Scope& from, Scope** home) {
    bool first = true;
    for (Scope* s = &from; s != nullptr; s = s->parent) {
        // A class body's names are seen by the body itself, not by the functions it holds.
        if (s->kind == ScopeKind::Class && !first) continue;
        first = false;
        auto it = s->names.find(name);
        if (it != s->names.end()) {
            if (home != nullptr) *home = s;
            return &it->second;
        }
    }
    if (home != nullptr) *home = nullptr;
    return nullptr;
}

Scope* owner(std::string_view name, Scope& from) {
    Scope* home = nullptr;
    lookup(name, from, &home);
    return home;
}

// Parameters go straight into `scope` without `binding_scope`, because Python refuses a parameter
// that is also declared global. They get no flow here, so being a parameter does not taint a name.
void declare_parameters(Scope& scope, const Arguments& args) {
    for (const auto* list : {&args.posonlyargs, &args.args, &args.kwonlyargs})
        for (const Arg& a : *list) scope.names[a.name].parameter = true;
    if (args.vararg) scope.names[args.vararg->name].parameter = true;
    if (args.kwarg) scope.names[args.kwarg->name].parameter = true;
}

}  // namespace vornale::discovery::static_scope
