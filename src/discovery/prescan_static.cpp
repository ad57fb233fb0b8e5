#include "discovery/prescan_static.hpp"

#include <algorithm>
#include <memory>
#include <memory_resource>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "discovery/prescan.hpp"
#include "discovery/prescan_static_names.hpp"
#include "discovery/prescan_static_scope.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::discovery {

using namespace syntax;
using namespace static_scope;

namespace {

bool is_test_function_name(std::string_view name) { return name.starts_with("test_"); }
bool is_test_class_name(std::string_view name) { return name.starts_with("Test"); }
// A name whose binding at module level the import may collect as a test or a test class.
bool is_module_test_name(std::string_view name) { return is_test_function_name(name) || is_test_class_name(name); }

// How an expression's value is used where it stands. A value of the project or of a third-party
// package may be read as data; it may not be called, handed to a call (which may call it), or
// entered as a context manager.
// An annotation is read as data only: it may name what import-time code may not call.
enum class Use : std::uint8_t { Value, Annotation, Callee, Argument, Context };

bool calls_into(Use use) { return use != Use::Value && use != Use::Annotation; }

class Checker {
public:
    Checker(Body statements, std::string_view source)
        : statements_(statements), source_(source), memory_(std::max<std::size_t>(kLeastArenaBytes, source.size())),
          module_(&memory_) {}

    StaticReading run() {
        module_.kind = ScopeKind::Module;
        module_.parent = nullptr;
        collect_vornale_names();
        declare_tests(module_, statements_, /*module=*/true);
        declare(module_, statements_);
        settle_taint(module_);
        // Every function body is walked for `global` only when the word is in the file at all.
        if (source_.find("global") != std::string_view::npos) check_globals(statements_);
        for (const Stmt* s : statements_) {
            if (reason_) break;
            statement(s, module_, /*direct=*/true);
        }
        // The file's own functions and classes that import-time code reaches, read under the same rule.
        while (!reason_ && !pending_.empty()) {
            auto [f, parent] = pending_.back();
            pending_.pop_back();
            const std::size_t kept = scopes_.size();
            const std::size_t waiting = pending_.size();
            read_function(*f, *parent);
            release_read_scopes(kept, waiting);
        }
        if (!reason_) check_mark_namespaces();
        if (reason_) return {reason_, {}};
        return {std::nullopt, std::move(imports_)};
    }

private:
    Body statements_;
    std::string_view source_;
    std::optional<std::string_view> reason_;
    std::vector<std::string> imports_;
    std::unordered_set<std::string> noted_imports_;
    // The module scope's tables, freed whole with the reading. The scopes of functions, classes and
    // comprehensions stay on the heap: each is released once read, and the next reuses its memory.
    static constexpr std::size_t kLeastArenaBytes = 4096;
    std::pmr::monotonic_buffer_resource memory_;
    Scope module_;
    // Scopes of the classes, functions and comprehensions being read: a function's outlives its body's
    // reading only while a function scheduled from it waits in `pending_` with it as its parent.
    std::vector<std::unique_ptr<Scope>> scopes_;
    std::unordered_set<const void*> scheduled_;
    std::vector<std::pair<const FunctionDef*, Scope*>> pending_;

    // Names the module binds to vornale itself (`import vornale`, `import vornale as vor`, `from
    // vornale import mark`), directly at top level.
    std::unordered_set<std::string_view> vornale_names_;
    // Those of `vornale_names_` some other statement binds at module level or in a class body (only
    // they are asked about: a long file's every name here would cost a table as large as its scope's).
    std::unordered_set<std::string_view> other_bindings_;
    // The marks and parametrize decorators the pre-scan reads, and vor_mark's marks.
    std::vector<const Expr*> read_marks_;
    // Above zero while reading the case data a read decorator hands to vornale: a function or lambda
    // named there is called by the test it is handed to, not at import time.
    int data_depth_ = 0;

    void fail(std::string_view why) {
        if (!reason_) reason_ = why;
    }

    // An import in a test class binds a method: `class TestA: from helper import test_hidden`.
    static bool binds_class_test(std::string_view bound, const Scope& scope) {
        return scope.kind == ScopeKind::Class && scope.test_class && is_test_function_name(bound);
    }

    // What import-time code imports, for the reading of the files it reaches: "LEVEL:dotted", and for
    // `from m import name` also "LEVEL:m.name" (a submodule, when there is one).
    void note_import(std::uint32_t level, std::string_view module, std::string_view name) {
        if (level == 0 && origin_of(module, 0) != Origin::Stdlib && origin_of(module, 0) != Origin::Foreign) return;
        std::string entry = std::to_string(level) + ":" + std::string(module);
        if (!name.empty()) entry.append(module.empty() ? "" : ".").append(name);
        if (noted_imports_.insert(entry).second) imports_.push_back(std::move(entry));
    }

    // ------------------------------------------------------------------ the vornale namespace

    static bool is_vornale_import(const ImportFrom& from) { return from.level == 0 && from.module == "vornale"; }

    void collect_vornale_names() {
        for (const Stmt* s : statements_) {
            if (const auto* imp = s->as<Import>()) {
                for (const Alias& al : imp->names)
                    if (al.name == "vornale") vornale_names_.insert(al.asname.empty() ? al.name : al.asname);
            } else if (const auto* from = s->as<ImportFrom>(); from && is_vornale_import(*from)) {
                for (const Alias& al : from->names)
                    if (al.name == "mark") vornale_names_.insert(al.asname.empty() ? al.name : al.asname);
            }
        }
    }

    static const Name* root_name(const Expr* e) {
        if (const auto* call = e->as<Call>()) e = call->func;
        while (const auto* a = e->as<Attribute>()) e = a->value;
        return e->as<Name>();
    }

    // A mark read as `vor.mark.slow` is vornale's only where `vor` is vornale and nothing rebinds it.
    void check_mark_namespaces() {
        for (const Expr* e : read_marks_) {
            const Name* root = root_name(e);
            if (root == nullptr || !vornale_names_.contains(root->id) || other_bindings_.contains(root->id))
                return fail("a mark's namespace is not known to be vornale");
        }
    }

    bool is_read_parametrize(const Expr& decorator) const {
        const auto* call = decorator.as<Call>();
        const auto* a = call ? call->func->as<Attribute>() : nullptr;
        if (a == nullptr || a->attr != "parametrize") return false;
        const Name* root = root_name(a);
        return root != nullptr && vornale_names_.contains(root->id);
    }

    bool is_read_mark_or_parametrize(const Expr& decorator) const {
        return python_ast::extract_mark_name(decorator).has_value() || is_read_parametrize(decorator);
    }

    // ------------------------------------------------------------------ declarations

    // The tests a module or test class defines by `def` and `class`; a name defined twice is not
    // what the pre-scan reads.
    void declare_tests(Scope& scope, Body body, bool module) {
        for (const Stmt* s : body) {
            std::string_view name;
            if (const auto* f = s->as<FunctionDef>()) name = f->name;
            else if (const auto* c = s->as<ClassDef>()) name = c->name;
            else continue;
            bool test = module ? is_module_test_name(name) : is_test_function_name(name);
            if (test && !scope.tests.insert(name).second) fail("a test name is defined twice");
        }
    }

    // `global NAME` in any function binds NAME at module level whenever that function runs.
    void check_globals(Body body) {
        for (const Stmt* s : body) {
            if (const auto* d = s->as<NameDeclaration>(); d && s->kind == StmtKind::Global) {
                for (std::string_view n : d->names) {
                    if (is_module_test_name(n)) return fail("a test name is declared global");
                    if (vornale_names_.contains(n)) other_bindings_.insert(n);
                }
            }
            if (const auto* f = s->as<FunctionDef>()) check_globals(f->body);
            else if (const auto* c = s->as<ClassDef>()) check_globals(c->body);
            else check_globals(python_ast::compound_children(*s));
        }
    }

    // ------------------------------------------------------------------ reading functions

    void schedule_function(const FunctionDef* f, Scope& scope) {
        if (!scheduled_.insert(f).second) return;
        Scope* parent = &scope;
        while (parent->kind == ScopeKind::Class) parent = parent->parent;
        pending_.emplace_back(f, parent);
    }

    // A class its import-time code reaches: calling it, subclassing it or handing it on runs its methods.
    void schedule_class(const ClassDef* c, Scope& scope) {
        if (!scheduled_.insert(c).second) return;
        for (const Stmt* s : c->body) {
            if (const auto* f = s->as<FunctionDef>()) schedule_function(f, scope);
            else if (const auto* inner = s->as<ClassDef>()) schedule_class(inner, scope);
        }
    }

    Scope& new_scope(ScopeKind kind, Scope& parent) {
        auto& s = scopes_.emplace_back(std::make_unique<Scope>());
        s->kind = kind;
        s->parent = &parent;
        return *s;
    }

    void read_function(const FunctionDef& f, Scope& parent) {
        Scope& scope = new_scope(ScopeKind::Function, parent);
        declare_parameters(scope, f.args);
        declare(scope, f.body);
        settle_taint(scope);
        for (const Stmt* s : f.body) {
            if (reason_) return;
            statement(s, scope, /*direct=*/false);
        }
    }

    // ------------------------------------------------------------------ binding rules

    // A name bound by something other than a `def` or `class` the pre-scan reads. `literal` says the
    // value is a literal (never collected as a test).
    void bound_name(std::string_view name, Scope& scope, bool literal) {
        Scope& into = binding_scope(scope, name);
        if (into.kind == ScopeKind::Function || into.kind == ScopeKind::Comprehension) return;
        // `__vornale_marks__` and its kin are what the decorators write: bound by hand, they are
        // marks and cases the pre-scan does not read.
        if (name.starts_with("__vornale")) return fail("a mark is set without a decorator");
        if (vornale_names_.contains(name)) other_bindings_.insert(name);
        bool test_name = into.kind == ScopeKind::Module ? is_module_test_name(name)
                                                        : into.test_class && is_test_function_name(name);
        if (!test_name) return;
        if (!literal || into.tests.contains(name)) fail("a test name is bound by an assignment");
    }

    // A name bound by an assignment, an import, a loop, `with`, `except` or `del`, where a module
    // or class body sees it.
    void bound_value_name(std::string_view name, Scope& scope, bool literal) {
        Scope& into = binding_scope(scope, name);
        if (into.kind != ScopeKind::Function && into.kind != ScopeKind::Comprehension &&
            !static_names::is_harmless_binding(name))
            return fail("a dunder name is bound at import time");
        bound_name(name, scope, literal);
    }

    void target(const Expr* t, Scope& scope, bool literal) {
        if (t == nullptr) return;
        if (const auto* n = t->as<Name>()) return bound_value_name(n->id, scope, literal);
        if (const auto* st = t->as<Starred>()) return target(st->value, scope, false);
        if (const auto* seq = t->as<Tuple>()) {
            for (const Expr* e : seq->elts) target(e, scope, false);
            return;
        }
        if (const auto* seq = t->as<List>()) {
            for (const Expr* e : seq->elts) target(e, scope, false);
            return;
        }
        if (const auto* a = t->as<Attribute>()) {
            if (is_module_test_name(a->attr)) return fail("a test name is bound on an object");
            if (static_names::is_forbidden_attribute(a->attr)) return fail("import-time code reaches a namespace");
            if (!static_names::is_harmless_attribute_store(a->attr)) return fail("a dunder attribute is set");
            if (stores_into_vornale(t, scope)) return fail("a mark is set without a decorator");
            return expr(a->value, scope, Use::Value);
        }
        if (const auto* s = t->as<Subscript>()) {
            if (stores_into_vornale(t, scope)) return fail("a mark is set without a decorator");
            expr(s->value, scope, Use::Value);
            if (s->slice) expr(s->slice, scope, Use::Value);
            return;
        }
        fail("an assignment target the pre-scan does not follow");
    }

    // Whether a store into `t` (`vor.mark = ...`, `vor.mark.slow = ...`) changes what vornale's
    // own names hold: the marks the pre-scan reads would no longer be what the import applies.
    bool stores_into_vornale(const Expr* t, Scope& scope) {
        while (true) {
            if (const auto* a = t->as<Attribute>()) t = a->value;
            else if (const auto* s = t->as<Subscript>()) t = s->value;
            else break;
        }
        const auto* n = t->as<Name>();
        const Meaning* m = n ? lookup(n->id, scope) : nullptr;
        if (m == nullptr) return false;
        return std::ranges::any_of(defined_as<Imported>(*m), [](const Imported* imp) {
            return imp->origin == Origin::Vornale || imp->origin == Origin::Pytest;
        });
    }

    // ------------------------------------------------------------------ statements

    // One statement of code that runs at import time, in `scope`. `direct` says it stands directly in
    // the module or class body, not in a block.
    void statement(const Stmt* s, Scope& scope, bool direct) {
        if (reason_) return;
        const bool collected_level = scope.kind == ScopeKind::Module || (scope.kind == ScopeKind::Class && scope.test_class);
        if (const auto* f = s->as<FunctionDef>()) return function_def(*f, scope, direct, collected_level);
        if (const auto* c = s->as<ClassDef>()) return class_def(*c, scope, direct);
        switch (s->kind) {
            case StmtKind::Match: return fail("a match statement runs at import time");
            case StmtKind::TypeAlias: return fail("a type alias runs at import time");
            case StmtKind::Pass:
            case StmtKind::Break:
            case StmtKind::Continue:
            case StmtKind::Nonlocal:
            case StmtKind::Global: return;
            default: break;
        }
        if (const auto* a = s->as<Assign>()) {
            bool literal = is_literal_expr(*a->value);
            if (scope.kind == ScopeKind::Module) note_module_marks(*a);
            expr(a->value, scope, Use::Value);
            if (scope.kind == ScopeKind::Class && tainted(a->value, scope))
                return fail("a class body holds a value of the project, whose __set_name__ runs with the class");
            for (const Expr* t : a->targets) target(t, scope, literal);
            if (const auto* call = a->value->as<Call>(); call && is_type3(*call)) fail("a class is made by type()");
            return;
        }
        if (const auto* aug = s->as<AugAssign>()) {
            expr(aug->value, scope, Use::Value);
            if (scope.kind == ScopeKind::Class && tainted(aug->value, scope))
                return fail("a class body holds a value of the project, whose __set_name__ runs with the class");
            if (const auto* n = aug->target->as<Name>()) return bound_value_name(n->id, scope, false);
            return target(aug->target, scope, false);
        }
        if (const auto* ann = s->as<AnnAssign>()) {
            expr(ann->annotation, scope, Use::Annotation);
            if (ann->value) {
                expr(ann->value, scope, Use::Value);
                if (scope.kind == ScopeKind::Class && tainted(ann->value, scope))
                    return fail("a class body holds a value of the project, whose __set_name__ runs with the class");
                target(ann->target, scope, is_literal_expr(*ann->value));
            }
            return;
        }
        if (const auto* imp = s->as<Import>()) {
            for (const Alias& al : imp->names) {
                std::string_view bound = al.asname.empty() ? al.name.substr(0, al.name.find('.')) : al.asname;
                if (scope.tests.contains(bound)) fail("an import rebinds a test name");
                if (binds_class_test(bound, scope)) fail("an import binds a test in a test class");
                if (scope.kind == ScopeKind::Class && origin_of(al.name, 0) == Origin::Foreign)
                    fail("a class body imports a value of the project, whose __set_name__ runs with the class");
                if (scope.kind != ScopeKind::Function && !static_names::is_harmless_binding(bound))
                    fail("a dunder name is bound at import time");
                note_import(0, al.name, {});
                bool vornale_itself = al.name == "vornale" && scope.kind == ScopeKind::Module && direct;
                if (!vornale_itself && !(al.asname.empty() && bound == "vornale")) bound_name(bound, scope, true);
            }
            return;
        }
        if (const auto* from = s->as<ImportFrom>()) {
            // Whatever it binds, tests included, only the import tells.
            if (from->is_star()) return fail("a star import");
            note_import(from->level, from->module, {});
            for (const Alias& al : from->names) {
                std::string_view bound = al.asname.empty() ? al.name : al.asname;
                if (scope.tests.contains(bound)) fail("an import rebinds a test name");
                if (binds_class_test(bound, scope)) fail("an import binds a test in a test class");
                if (scope.kind == ScopeKind::Class && origin_of(from->module, from->level) == Origin::Foreign)
                    fail("a class body imports a value of the project, whose __set_name__ runs with the class");
                if (scope.kind != ScopeKind::Function && !static_names::is_harmless_binding(bound))
                    fail("a dunder name is bound at import time");
                note_import(from->level, from->module, al.name);
                if (!(direct && scope.kind == ScopeKind::Module && is_vornale_import(*from) && al.name == "mark"))
                    bound_name(bound, scope, true);
            }
            return;
        }
        if (const auto* es = s->as<ExprStmt>()) return expr(es->value, scope, Use::Value);
        if (const auto* r = s->as<Return>()) {
            if (r->value) expr(r->value, scope, Use::Value);
            return;
        }
        if (const auto* r = s->as<Raise>()) {
            if (r->exc) expr(r->exc, scope, Use::Value);
            if (r->cause) expr(r->cause, scope, Use::Value);
            return;
        }
        if (const auto* a = s->as<Assert>()) {
            expr(a->test, scope, Use::Value);
            if (a->msg) expr(a->msg, scope, Use::Value);
            return;
        }
        if (const auto* d = s->as<Delete>()) {
            for (const Expr* t : d->targets) {
                if (const auto* n = t->as<Name>()) bound_name(n->id, scope, false);
                else target(t, scope, false);
            }
            return;
        }
        if (const auto* loop = s->as<Loop>()) {
            // A loop in the module or a class body is how tests are made in numbers.
            if (s->kind != StmtKind::If && scope.kind != ScopeKind::Function) return fail("a loop runs at import time");
            if (s->kind == StmtKind::If && scope.kind == ScopeKind::Module && is_main_guard(*loop->test)) {
                // Never true when the file is imported; its else part runs instead.
                for (const Stmt* child : loop->orelse) statement(child, scope, false);
                return;
            }
            expr(loop->test, scope, Use::Value);
            if (loop->target) target(loop->target, scope, false);
            for (const Stmt* child : loop->body) statement(child, scope, false);
            for (const Stmt* child : loop->orelse) statement(child, scope, false);
            return;
        }
        if (const auto* w = s->as<With>()) {
            for (const WithItem& item : w->items) {
                expr(item.context, scope, Use::Context);
                if (item.target) target(item.target, scope, false);
            }
            for (const Stmt* child : w->body) statement(child, scope, false);
            return;
        }
        if (const auto* t = s->as<Try>()) {
            for (const ExceptHandler& h : t->handlers) {
                if (h.type) expr(h.type, scope, Use::Value);
                if (!h.name.empty()) bound_name(h.name, scope, false);
            }
            for (const Stmt* child : python_ast::try_children(*t)) statement(child, scope, false);
            return;
        }
        fail("a statement the pre-scan does not follow");
    }

    static bool is_main_guard(const Expr& test) {
        const auto* op = test.as<Operation>();
        if (op == nullptr || op->operands.size() != 2) return false;
        const auto* n = op->operands[0]->as<Name>();
        const auto* c = op->operands[1]->as<Constant>();
        return n && c && n->id == "__name__" && c->constant_kind == ConstantKind::Str && c->text == "__main__";
    }

    static bool is_type3(const Call& call) {
        const auto* n = call.func->as<Name>();
        return n != nullptr && n->id == "type" && call.args.size() > 2;
    }

    // The marks of `vor_mark = ...` as the pre-scan reads them.
    void note_module_marks(const Assign& a) {
        bool named = false;
        for (const Expr* t : a.targets)
            if (const auto* n = t->as<Name>(); n && n->id == "vor_mark") named = true;
        if (!named) return;
        if (extract_mark_from_value(*a.value)) read_marks_.push_back(a.value);
        const Sequence* seq = a.value->as<List>();
        if (seq == nullptr) seq = a.value->as<Tuple>();
        if (seq != nullptr)
            for (const Expr* e : seq->elts)
                if (extract_mark_from_value(*e)) read_marks_.push_back(e);
    }

    // Default values, annotations: evaluated where the function is defined.
    void signature(const Arguments& args, const Expr* returns, Scope& scope) {
        for (const Expr* d : args.defaults) expr(d, scope, Use::Argument);
        for (const Expr* d : args.kw_defaults)
            if (d) expr(d, scope, Use::Argument);
        for (const auto* list : {&args.posonlyargs, &args.args, &args.kwonlyargs})
            for (const Arg& a : *list)
                if (a.annotation) expr(a.annotation, scope, Use::Annotation);
        for (const Arg* a : {args.vararg, args.kwarg})
            if (a && a->annotation) expr(a->annotation, scope, Use::Annotation);
        if (returns) expr(returns, scope, Use::Annotation);
    }

    // A decorator the pre-scan reads (mark, parametrize, fixture): its arguments are data it passes on.
    bool read_decorator(const Expr& d, Scope& scope, bool test) {
        bool mark = python_ast::extract_mark_name(d).has_value();
        bool parametrize = is_read_parametrize(d);
        bool fixture = !test && is_fixture_decorator(d, scope);
        if (!mark && !parametrize && !fixture) return false;
        if (mark || parametrize) read_marks_.push_back(&d);
        if (const auto* call = d.as<Call>()) {
            ++data_depth_;
            for (const Expr* a : call->args) expr(a, scope, Use::Value);
            --data_depth_;
            for (const Keyword& k : call->keywords) {
                // Ids are made while the tests are collected.
                bool ids = k.arg == "ids" || k.arg == "id";
                if (!ids) ++data_depth_;
                expr(k.value, scope, ids ? Use::Argument : Use::Value);
                if (!ids) --data_depth_;
            }
        }
        return true;
    }

    bool is_fixture_decorator(const Expr& d, Scope& scope) {
        const Expr* callee = &d;
        if (const auto* call = d.as<Call>()) callee = call->func;
        auto path = resolve(callee, scope);
        return path && (path->second == "vornale.fixture" || path->second == "pytest.fixture");
    }

    void function_def(const FunctionDef& f, Scope& scope, bool direct, bool collected_level) {
        signature(f.args, f.returns, scope);
        bool test = collected_level && (scope.kind == ScopeKind::Module ? is_module_test_name(f.name)
                                                                        : is_test_function_name(f.name));
        if (test && !direct) return fail("a test is defined under a block");
        if (scope.kind == ScopeKind::Module && f.name == "__getattr__") return fail("the module defines __getattr__");
        // Called by class creation with the class in hand, before any import-time code names them.
        if (scope.kind == ScopeKind::Class && (f.name == "__set_name__" || f.name == "__init_subclass__"))
            return fail("a class defines a hook class creation calls");
        for (const Expr* d : f.decorator_list) {
            if (reason_) return;
            if (read_decorator(*d, scope, test)) continue;
            if (test) return fail("a test has a decorator the pre-scan cannot read");
            // Any other decorator is called with the function, and may call it in turn.
            expr(d, scope, Use::Callee);
            if (is_local_callable(*d, scope)) schedule_function(&f, scope);
        }
        if (!test) bound_name(f.name, scope, true);
        // A function defined while import-time code runs may be called by it: read it too.
        if (scope.kind == ScopeKind::Function || scope.kind == ScopeKind::Comprehension) schedule_function(&f, scope);
    }

    // Whether a decorator is one of the file's own functions or classes (whose body runs with the
    // decorated function in hand).
    bool is_local_callable(const Expr& d, Scope& scope) {
        const Expr* callee = &d;
        if (const auto* call = d.as<Call>()) callee = call->func;
        const auto* n = callee->as<Name>();
        if (n == nullptr) return false;
        const Meaning* m = lookup(n->id, scope);
        return m != nullptr && (!defined_as<FunctionDef>(*m).empty() || !defined_as<ClassDef>(*m).empty() || m->parameter ||
                                m->assigned);
    }

    void class_def(const ClassDef& c, Scope& scope, bool direct) {
        bool test_class = scope.kind == ScopeKind::Module && is_test_class_name(c.name);
        if (test_class) {
            if (!direct) return fail("a test class is defined under a block");
            if (!c.bases.empty()) return fail("a test class has bases");
            if (!c.keywords.empty()) return fail("a test class has keywords");
            for (const Expr* d : c.decorator_list) {
                if (!python_ast::extract_mark_name(*d)) return fail("a test class has a decorator that is not a mark");
                read_decorator(*d, scope, true);
            }
        } else {
            if (scope.kind == ScopeKind::Class && scope.test_class && is_test_function_name(c.name))
                return fail("a test name is bound to a class");
            // Its tests are collected under the enclosing class ("TestA::TestB::test_c"), which the
            // pre-scan's items do not spell; a class with bases there may be a unittest class, which
            // collection refuses whatever its name.
            if (scope.kind == ScopeKind::Class && scope.test_class && (is_test_class_name(c.name) || !c.bases.empty()))
                return fail("a test class holds a test class");
            // Creating the class runs its bases' and metaclass's code; a decorator gets it in hand.
            for (const Expr* b : c.bases) {
                expr(b, scope, Use::Callee);
                // An enumeration's members are made as the class is: its own methods run then.
                if (auto path = resolve(b, scope); path && path->first == Origin::Stdlib && path->second.starts_with("enum."))
                    schedule_class(&c, scope);
            }
            for (const Keyword& k : c.keywords) {
                if (k.arg == "metaclass") {
                    auto path = resolve(k.value, scope);
                    if (!path || path->first != Origin::Stdlib) return fail("a class has a metaclass");
                }
                expr(k.value, scope, Use::Callee);
            }
            for (const Expr* d : c.decorator_list) {
                if (read_decorator(*d, scope, false)) continue;
                expr(d, scope, Use::Callee);
                if (is_local_callable(*d, scope)) schedule_class(&c, scope);
            }
            bound_name(c.name, scope, true);
        }
        if (reason_) return;
        Scope& body = new_scope(ScopeKind::Class, scope);
        body.test_class = test_class;
        if (test_class) declare_tests(body, c.body, /*module=*/false);
        declare(body, c.body);
        settle_taint(body);
        for (const Stmt* s : c.body) {
            if (reason_) return;
            statement(s, body, /*direct=*/true);
        }
        // A class made while import-time code runs may be used by it.
        if (scope.kind == ScopeKind::Function || scope.kind == ScopeKind::Comprehension) schedule_class(&c, scope);
    }

    // ------------------------------------------------------------------ expressions

    // The import a Name/Attribute chain starts from, and the dotted path it reaches.
    std::optional<std::pair<Origin, std::string>> resolve(const Expr* e, Scope& scope) {
        std::vector<std::string_view> attrs;
        while (const auto* a = e->as<Attribute>()) {
            attrs.push_back(a->attr);
            e = a->value;
        }
        const auto* n = e->as<Name>();
        if (n == nullptr) return std::nullopt;
        const Meaning* m = lookup(n->id, scope);
        if (m == nullptr || m->definitions.size() != 1 || !std::holds_alternative<const Imported*>(m->definitions[0]) ||
            m->assigned || m->parameter)
            return std::nullopt;
        const Imported* imp = std::get<const Imported*>(m->definitions[0]);
        std::string path = imp->path;
        for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) path.append(".").append(*it);
        // `vornale.mark` and `from vornale import mark` reach the same object.
        return std::pair{imp->origin, std::move(path)};
    }

    void name(const Name& n, Scope& scope, Use use, bool attribute_root) {
        std::string_view id = n.id;
        Scope* home = nullptr;
        const Meaning* m = lookup(id, scope, &home);
        if (m == nullptr) {
            if (static_names::is_forbidden_builtin(id)) return fail("import-time code reaches a namespace or runs code");
            if (static_names::is_by_name_builtin(id) && use != Use::Callee && use != Use::Annotation)
                return fail("import-time code hands on a builtin that reads attributes by name");
            // Annotations are evaluated late, if ever, and may name type parameters and later classes.
            if (static_names::is_builtin(id) || is_module_attribute(id) || use == Use::Annotation) return;
            // A name the file does not bind: the import fails, and only the import says so.
            return fail("import-time code names what the file does not bind");
        }
        if (home != nullptr && home->tests.contains(id) && (home->kind == ScopeKind::Module || home->test_class))
            return fail("a test is named again at import time");
        if (data_depth_ == 0 || use != Use::Value) {
            for (const FunctionDef* f : defined_as<FunctionDef>(*m)) schedule_function(f, *home);
            for (const ClassDef* c : defined_as<ClassDef>(*m)) schedule_class(c, *home);
        }
        // Inside a function import-time code calls (or a comprehension or class there), a value of the
        // project may be returned to the caller, who calls it: no such value is read there at all.
        bool strict = false;
        for (const Scope* in = &scope; in != nullptr && !strict; in = in->parent) strict = in->kind == ScopeKind::Function;
        for (const Imported* imp : defined_as<Imported>(*m)) {
            switch (imp->origin) {
                case Origin::Stdlib:
                    if (!attribute_root && use != Use::Annotation && !static_names::is_harmless_stdlib_path(imp->path))
                        return fail("import-time code uses a standard-library name not known to be harmless");
                    break;
                case Origin::Foreign:
                    if (calls_into(use) || strict) return fail("import-time code calls into the project or a third-party package");
                    break;
                case Origin::Vornale:
                case Origin::Pytest:
                    if (calls_into(use) && !attribute_root) return fail("import-time code calls vornale in a way the pre-scan does not read");
                    break;
            }
        }
        if (m->tainted && (calls_into(use) || strict))
            return fail("import-time code calls into the project or a third-party package");
    }

    // What every module has bound before its first line runs (and a method's implicit `__class__`).
    static bool is_module_attribute(std::string_view id) {
        return id == "__file__" || id == "__name__" || id == "__doc__" || id == "__package__" || id == "__path__" ||
               id == "__cached__" || id == "__annotations__" || id == "__qualname__" || id == "__module__" ||
               id == "__class__";
    }

    void attribute(const Attribute& a, Scope& scope, Use use) {
        const Expr* e = &a;
        bool dunder_data = static_names::is_plain_dunder_data(a.attr);
        while (const auto* at = e->as<Attribute>()) {
            if (static_names::is_forbidden_attribute(at->attr)) return fail("import-time code reaches a frame or namespace");
            e = at->value;
        }
        if (const auto* n = e->as<Name>()) {
            // Every import the root may stand for (`try: import x` with a fallback binds it twice).
            if (const Meaning* m = lookup(n->id, scope)) {
                for (const Imported* imp : defined_as<Imported>(*m)) {
                    std::string path = imp->path + dotted_tail(a);
                    if (imp->origin == Origin::Stdlib && use != Use::Annotation &&
                        !static_names::is_harmless_stdlib_path(path))
                        return fail("import-time code uses a standard-library name not known to be harmless");
                    if ((imp->origin == Origin::Vornale || imp->origin == Origin::Pytest) && calls_into(use) &&
                        !is_vornale_data(path))
                        return fail("import-time code calls vornale in a way the pre-scan does not read");
                }
            }
            return name(*n, scope, dunder_data ? Use::Value : use, /*attribute_root=*/true);
        }
        expr(e, scope, dunder_data ? Use::Value : use);
    }

    // ".b.c" of `a.b.c`: the attributes read after the chain's root.
    static std::string dotted_tail(const Attribute& a) {
        std::vector<std::string_view> attrs;
        const Expr* e = &a;
        while (const auto* at = e->as<Attribute>()) {
            attrs.push_back(at->attr);
            e = at->value;
        }
        std::string out;
        for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) out.append(".").append(*it);
        return out;
    }

    // vornale's and pytest's objects that hold data: marks, parameter sets, fixture annotations.
    static bool is_vornale_data(std::string_view path) {
        std::string_view rest = path.substr(path.find('.') + 1);
        return rest.starts_with("mark.") || rest == "param" || rest == "Fixture" || rest == "fixref";
    }

    // Whether `e` names `__name__`, outside the bodies of lambdas.
    static bool passes_module_name(const Expr* e) {
        if (e == nullptr) return false;
        switch (e->kind) {
            case ExprKind::Name: return static_cast<const Name*>(e)->id == "__name__";
            case ExprKind::Attribute: return passes_module_name(static_cast<const Attribute*>(e)->value);
            case ExprKind::Call: {
                const auto* c = static_cast<const Call*>(e);
                if (passes_module_name(c->func)) return true;
                for (const Expr* x : c->args)
                    if (passes_module_name(x)) return true;
                for (const Keyword& k : c->keywords)
                    if (passes_module_name(k.value)) return true;
                return false;
            }
            case ExprKind::Subscript:
                return passes_module_name(static_cast<const Subscript*>(e)->value) ||
                       passes_module_name(static_cast<const Subscript*>(e)->slice);
            case ExprKind::Starred: return passes_module_name(static_cast<const Starred*>(e)->value);
            case ExprKind::List:
            case ExprKind::Tuple:
            case ExprKind::Set:
                return std::ranges::any_of(static_cast<const Sequence*>(e)->elts, passes_module_name);
            case ExprKind::Dict:
                return std::ranges::any_of(static_cast<const Dict*>(e)->values, passes_module_name);
            case ExprKind::Operation:
                return std::ranges::any_of(static_cast<const Operation*>(e)->operands, passes_module_name);
            case ExprKind::JoinedStr: return std::ranges::any_of(static_cast<const JoinedStr*>(e)->values, passes_module_name);
            default: return false;
        }
    }

    // A call runs now, and so may whatever it is handed.
    void call(const Call& c, Scope& scope) {
        const int data_depth = std::exchange(data_depth_, 0);
        call_now(c, scope);
        data_depth_ = data_depth;
    }

    void call_now(const Call& c, Scope& scope) {
        auto path = resolve(c.func, scope);
        if (path && (path->first == Origin::Vornale || path->first == Origin::Pytest)) return vornale_call(c, *path, scope);
        if (const auto* n = c.func->as<Name>(); n && lookup(n->id, scope) == nullptr) {
            if (n->id == "type" && c.args.size() > 2) return fail("a class is made by type()");
            if (n->id == "getattr") {
                const auto* attr = c.args.size() > 1 ? c.args[1]->as<Constant>() : nullptr;
                if (attr == nullptr || attr->constant_kind != ConstantKind::Str ||
                    static_names::is_forbidden_attribute(attr->text))
                    return fail("import-time code reads an attribute by a computed name");
            }
        }
        expr(c.func, scope, Use::Callee);
        if (!(path && path->first == Origin::Stdlib && path->second == "logging.getLogger")) {
            bool passes = std::ranges::any_of(c.args, passes_module_name) ||
                          std::ranges::any_of(c.keywords, [](const Keyword& k) { return passes_module_name(k.value); });
            if (passes) return fail("import-time code passes __name__ to a call");
        }
        for (const Expr* a : c.args) expr(a, scope, Use::Argument);
        for (const Keyword& k : c.keywords) expr(k.value, scope, Use::Argument);
    }

    // vornale's and pytest's objects called outside the decorators the pre-scan reads: only those
    // that make data (a mark with its arguments, a parameter set) are static.
    void vornale_call(const Call& c, const std::pair<Origin, std::string>& path, Scope& scope) {
        std::string_view p = path.second;
        bool mark = p.substr(p.find('.') + 1).starts_with("mark.");
        bool data = mark || is_vornale_data(p);
        if (!data) return fail("import-time code calls vornale in a way the pre-scan does not read");
        if (mark && c.keywords.empty() && c.args.size() == 1) {
            const Expr* arg = c.args[0];
            if (arg->as<Name>() || arg->as<Attribute>() || arg->as<Lambda>())
                return fail("a mark is applied by a call");
        }
        for (const Expr* a : c.args) expr(a, scope, Use::Value);
        for (const Keyword& k : c.keywords) expr(k.value, scope, k.arg == "id" ? Use::Argument : Use::Value);
    }

    void lambda(const Lambda& l, Scope& scope) {
        signature(l.args, nullptr, scope);
        if (data_depth_ > 0) return;
        const std::size_t kept = scopes_.size();
        Scope& inner = new_scope(ScopeKind::Function, scope);
        declare_parameters(inner, l.args);
        expr(l.body, inner, Use::Value);
        release_scopes(kept);
    }

    // A lambda's or comprehension's scope, and those within it, once its expression is read: nothing
    // read later looks up a name there (what it binds is no function or class to schedule), and a
    // long file of them would otherwise keep every one.
    void release_scopes(std::size_t kept) { scopes_.resize(kept); }

    // A function's scope, and those within it, once its body is read: kept only while a function
    // scheduled from it (`pending_` beyond `waiting`) waits to be read there.
    void release_read_scopes(std::size_t kept, std::size_t waiting) {
        for (std::size_t i = waiting; i < pending_.size(); ++i)
            for (std::size_t s = kept; s < scopes_.size(); ++s)
                if (pending_[i].second == scopes_[s].get()) return;
        release_scopes(kept);
    }

    void comprehension(const Comprehension& c, Scope& scope, Use use) {
        const std::size_t kept = scopes_.size();
        Scope& inner = new_scope(ScopeKind::Comprehension, scope);
        // The first iterable is evaluated outside; the targets are the comprehension's own.
        for (std::size_t i = 0; i < c.generators.size(); ++i) {
            const ComprehensionFor& g = c.generators[i];
            Scope& where = i == 0 ? scope : inner;
            expr(g.iter, where, Use::Value);
            declare_comprehension_target(inner, g.target, tainted(g.iter, where));
        }
        for (const ComprehensionFor& g : c.generators)
            for (const Expr* cond : g.ifs) expr(cond, inner, Use::Value);
        for (const Expr* e : c.elements) expr(e, inner, use);
        release_scopes(kept);
    }

    void declare_comprehension_target(Scope& inner, const Expr* t, bool taint) {
        if (t == nullptr) return;
        if (const auto* n = t->as<Name>()) {
            Meaning& m = inner.names[n->id];
            m.assigned = true;
            m.tainted = m.tainted || taint;
            return;
        }
        if (const auto* st = t->as<Starred>()) return declare_comprehension_target(inner, st->value, taint);
        const Sequence* seq = t->as<Tuple>();
        if (seq == nullptr) seq = t->as<List>();
        if (seq != nullptr) {
            for (const Expr* e : seq->elts) declare_comprehension_target(inner, e, taint);
            return;
        }
        fail("a comprehension target the pre-scan does not follow");
    }

    void named_expr(const NamedExpr& ne, Scope& scope, Use use) {
        expr(ne.value, scope, use);
        const auto* n = ne.target->as<Name>();
        if (n == nullptr) return fail("an assignment expression the pre-scan does not follow");
        // It binds in the nearest enclosing function or module, passing comprehensions by.
        Scope* into = &scope;
        while (into->kind == ScopeKind::Comprehension) into = into->parent;
        Meaning& m = binding_scope(*into, n->id).names[n->id];
        m.assigned = true;
        if (tainted(ne.value, scope)) {
            m.tainted = true;
            if (into->kind == ScopeKind::Class)
                return fail("a class body holds a value of the project, whose __set_name__ runs with the class");
        }
        bound_value_name(n->id, *into, false);
    }

    void expr(const Expr* e, Scope& scope, Use use) {
        if (reason_ || e == nullptr) return;
        switch (e->kind) {
            case ExprKind::Constant: {
                // A name handed to whatever reads attributes by name (`attrgetter("__globals__")`).
                const auto* c = static_cast<const Constant*>(e);
                if (c->constant_kind == ConstantKind::Str && static_names::names_forbidden_attribute(c->text))
                    return fail("import-time code names a frame or namespace attribute");
                return;
            }
            case ExprKind::Name: return name(*static_cast<const Name*>(e), scope, use, false);
            case ExprKind::Attribute: return attribute(*static_cast<const Attribute*>(e), scope, use);
            case ExprKind::Call: return call(*static_cast<const Call*>(e), scope);
            case ExprKind::Subscript: {
                const auto* s = static_cast<const Subscript*>(e);
                expr(s->value, scope, use);
                return expr(s->slice, scope, use == Use::Annotation ? Use::Annotation : Use::Value);
            }
            case ExprKind::Await: return expr(static_cast<const Await*>(e)->value, scope, use);
            case ExprKind::UnaryOp: return expr(static_cast<const UnaryOp*>(e)->operand, scope, use);
            case ExprKind::Starred: return expr(static_cast<const Starred*>(e)->value, scope, use);
            case ExprKind::List:
            case ExprKind::Tuple:
            case ExprKind::Set:
                for (const Expr* x : static_cast<const Sequence*>(e)->elts) expr(x, scope, use);
                return;
            case ExprKind::Dict: {
                const auto* d = static_cast<const Dict*>(e);
                for (const Expr* k : d->keys) expr(k, scope, use);
                for (const Expr* v : d->values) expr(v, scope, use);
                return;
            }
            case ExprKind::JoinedStr:
                for (const Expr* x : static_cast<const JoinedStr*>(e)->values) expr(x, scope, Use::Value);
                return;
            case ExprKind::TemplateStr:
                // A template hands its values on to whatever processes it.
                for (const Expr* x : static_cast<const TemplateStr*>(e)->values) expr(x, scope, Use::Argument);
                return;
            case ExprKind::Operation:
                for (const Expr* x : static_cast<const Operation*>(e)->operands) expr(x, scope, use);
                return;
            case ExprKind::NamedExpr: return named_expr(*static_cast<const NamedExpr*>(e), scope, use);
            case ExprKind::Lambda: return lambda(*static_cast<const Lambda*>(e), scope);
            case ExprKind::Comprehension: return comprehension(*static_cast<const Comprehension*>(e), scope, use);
            case ExprKind::Other: return fail("an expression the pre-scan does not follow");
        }
    }
};

}  // namespace

StaticReading read_static(Body statements, std::string_view source) { return Checker(statements, source).run(); }

std::optional<std::string_view> not_static_reason(Body statements, std::string_view source) {
    return read_static(statements, source).reason;
}

}  // namespace vornale::discovery
