#include "discovery/prescan_static.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discovery/prescan.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::discovery {

using namespace syntax;

namespace {

// Words that let code at import time reach the module's or a class's namespace without a
// statement the pre-scan reads.
constexpr std::array<std::string_view, 12> kNamespaceWords = {
    "exec",   "eval", "setattr",      "delattr",  "globals",     "locals",
    "vars",   "FunctionType", "__dict__", "__setattr__", "modules", "__builtins__",
};

bool is_identifier_byte(unsigned char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

bool is_test_function_name(std::string_view name) { return name.starts_with("test_"); }
bool is_test_class_name(std::string_view name) { return name.starts_with("Test"); }
// A name whose binding at module level the import may collect as a test or a test class.
bool is_module_test_name(std::string_view name) { return is_test_function_name(name) || is_test_class_name(name); }

bool is_mark_or_parametrize(const Expr& decorator) {
    if (python_ast::extract_mark_name(decorator)) return true;
    const Expr* callee = &decorator;
    if (const auto* call = decorator.as<Call>()) callee = call->func;
    const auto* a = callee->as<Attribute>();
    return a != nullptr && a->attr == "parametrize";
}

class Checker {
public:
    explicit Checker(std::string_view source) : source_(source) {}

    std::optional<std::string_view> run(Body statements) {
        for (const Stmt* s : statements)
            if (const auto* f = s->as<FunctionDef>()) functions_.emplace(f->name, f);
        collect_definitions(statements);
        collect_vornale_names(statements);
        if (reason_) return reason_;
        module_level(statements, /*direct=*/true);
        if (reason_) return reason_;
        check_mark_namespaces();
        if (reason_) return reason_;
        scan_words();
        return reason_;
    }

private:
    std::string_view source_;
    std::optional<std::string_view> reason_;
    // Module-level functions by name: their bodies run at import time when import-time code names them.
    std::unordered_map<std::string_view, const FunctionDef*> functions_;
    std::unordered_set<const FunctionDef*> scanned_functions_;
    // Names the direct definitions bind (module level; per class for its methods).
    std::unordered_set<std::string_view> module_definitions_;
    // Text that runs at import time, as byte ranges of the source.
    std::vector<Range> import_time_;

    // Names the module binds to vornale itself (`import vornale`, `import vornale as vor`), and every
    // name some other statement binds at import time.
    std::unordered_set<std::string_view> vornale_names_;
    std::unordered_set<std::string_view> other_bindings_;
    // The marks and parametrize decorators the pre-scan reads, and vor_mark's marks.
    std::vector<const Expr*> read_marks_;

    void collect_vornale_names(Body statements) {
        for (const Stmt* s : statements) {
            if (const auto* imp = s->as<Import>()) {
                for (const Alias& al : imp->names)
                    if (al.name == "vornale") vornale_names_.insert(al.asname.empty() ? al.name : al.asname);
            } else if (const auto* from = s->as<ImportFrom>(); from && is_vornale_mark_import(*from)) {
                for (const Alias& al : from->names)
                    if (al.name == "mark") vornale_names_.insert(al.asname.empty() ? al.name : al.asname);
            }
        }
    }

    static bool is_vornale_mark_import(const ImportFrom& from) { return from.level == 0 && from.module == "vornale"; }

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

    void fail(std::string_view why) {
        if (!reason_) reason_ = why;
    }

    void collect_definitions(Body statements) {
        for (const Stmt* s : statements) {
            std::string_view name;
            if (const auto* f = s->as<FunctionDef>()) name = f->name;
            else if (const auto* c = s->as<ClassDef>()) name = c->name;
            else continue;
            if (is_module_test_name(name) && !module_definitions_.insert(name).second)
                fail("a test name is defined twice");
        }
    }

    void add_exprs(std::span<const Expr* const> exprs) {
        for (const Expr* e : exprs)
            if (e != nullptr) import_time_.push_back(e->range);
    }

    // A name bound at `level` by something other than a definition the pre-scan reads.
    void bound_name(std::string_view name, bool in_test_class, bool literal,
                    const std::unordered_set<std::string_view>& definitions) {
        bool test_name = in_test_class ? is_test_function_name(name) : is_module_test_name(name);
        if (!test_name) return;
        if (!literal || definitions.contains(name)) fail("a test name is bound by an assignment");
    }

    void assignment_target(const Expr* target, bool in_test_class, bool literal,
                           const std::unordered_set<std::string_view>& definitions) {
        if (target == nullptr) return;
        if (const auto* n = target->as<Name>()) {
            if (!in_test_class) other_bindings_.insert(n->id);
            return bound_name(n->id, in_test_class, literal, definitions);
        }
        if (const auto* a = target->as<Attribute>()) {
            if (is_module_test_name(a->attr)) fail("a test name is bound on an object");
            return;
        }
        if (const auto* st = target->as<Starred>()) return assignment_target(st->value, in_test_class, false, definitions);
        const Sequence* seq = target->as<Tuple>();
        if (seq == nullptr) seq = target->as<List>();
        if (seq != nullptr)
            for (const Expr* e : seq->elts) assignment_target(e, in_test_class, false, definitions);
        // Subscript targets reach a namespace only through the words the text scan looks for.
    }

    // One statement of code that runs at import time: module level (`in_test_class` false) or a
    // class body. `direct` says it stands directly in the module or class body, not in a block.
    void statement(const Stmt* s, bool direct, bool in_test_class, const std::unordered_set<std::string_view>& definitions) {
        if (const auto* f = s->as<FunctionDef>()) {
            add_exprs(f->decorator_list);
            for (const auto* args : {&f->args.posonlyargs, &f->args.args, &f->args.kwonlyargs})
                for (const Arg& a : *args)
                    if (a.annotation) import_time_.push_back(a.annotation->range);
            bool test_name = in_test_class ? is_test_function_name(f->name) : is_module_test_name(f->name);
            if (!test_name) {
                if (!in_test_class && f->name == "__getattr__" && direct) fail("the module defines __getattr__");
                return;
            }
            if (!direct) return fail("a test is defined under a block");
            for (const Expr* d : f->decorator_list) {
                if (!is_mark_or_parametrize(*d)) return fail("a test has a decorator the pre-scan cannot read");
                read_marks_.push_back(d);
            }
            return;
        }
        if (const auto* c = s->as<ClassDef>()) {
            add_exprs(c->decorator_list);
            add_exprs(c->bases);
            for (const Keyword& k : c->keywords) import_time_.push_back(k.value->range);
            if (!in_test_class && is_test_class_name(c->name)) {
                if (!direct) return fail("a test class is defined under a block");
                if (!c->bases.empty()) return fail("a test class has bases");
                if (!c->keywords.empty()) return fail("a test class has keywords");
                for (const Expr* d : c->decorator_list) {
                    if (!python_ast::extract_mark_name(*d)) return fail("a test class has a decorator that is not a mark");
                    read_marks_.push_back(d);
                }
                class_body(c->body, /*test_class=*/true);
            } else {
                if (in_test_class && is_test_function_name(c->name)) fail("a test name is bound to a class");
                // Other classes run their bodies at import time too, but bind no test of the module.
                class_body(c->body, /*test_class=*/false);
            }
            return;
        }
        switch (s->kind) {
            case StmtKind::For:
            case StmtKind::AsyncFor:
            case StmtKind::While: return fail("a loop runs at import time");
            case StmtKind::Delete:
            case StmtKind::Global:
            case StmtKind::Nonlocal: import_time_.push_back(s->range); note_named_tests(s->range); return;
            default: break;
        }
        if (const auto* a = s->as<Assign>()) {
            bool literal = is_literal_expr(*a->value);
            if (!in_test_class) note_module_marks(*a);
            for (const Expr* t : a->targets) assignment_target(t, in_test_class, literal, definitions);
            if (const auto* call = a->value->as<Call>(); call && python_ast_is_type3(*call)) fail("a class is made by type()");
        } else if (const auto* aug = s->as<AugAssign>()) {
            assignment_target(aug->target, in_test_class, false, definitions);
        } else if (const auto* ann = s->as<AnnAssign>()) {
            if (ann->value) assignment_target(ann->target, in_test_class, is_literal_expr(*ann->value), definitions);
        } else if (const auto* imp = s->as<Import>()) {
            for (const Alias& al : imp->names) {
                std::string_view bound = al.asname.empty() ? al.name.substr(0, al.name.find('.')) : al.asname;
                if (definitions.contains(bound)) fail("an import rebinds a test name");
                // `import vornale.x` binds vornale to vornale itself; only a direct import is counted above.
                if (al.name != "vornale" || !direct || in_test_class)
                    if (!(al.asname.empty() && bound == "vornale")) other_bindings_.insert(bound);
            }
        } else if (const auto* from = s->as<ImportFrom>()) {
            if (from->is_star()) return fail("a star import");
            for (const Alias& al : from->names) {
                std::string_view bound = al.asname.empty() ? al.name : al.asname;
                if (definitions.contains(bound)) fail("an import rebinds a test name");
                if (!(direct && !in_test_class && is_vornale_mark_import(*from) && al.name == "mark"))
                    other_bindings_.insert(bound);
            }
        } else if (const auto* es = s->as<ExprStmt>()) {
            // A docstring or other bare string runs nothing, and its prose may name anything.
            if (const auto* c = es->value->as<Constant>(); c && c->constant_kind == ConstantKind::Str) return;
        }
        if (reason_) return;
        // Blocks: their headers run at import time, and so do their bodies.
        std::vector<const Stmt*> children = python_ast::compound_children(*s);
        if (children.empty()) {
            import_time_.push_back(s->range);
            return;
        }
        header_ranges(*s, children);
        for (const Stmt* child : children) statement(child, /*direct=*/false, in_test_class, definitions);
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

    static bool python_ast_is_type3(const Call& call) {
        const auto* n = call.func->as<Name>();
        return n != nullptr && n->id == "type" && call.args.size() > 2;
    }

    // The parts of a compound statement outside its child statements.
    void header_ranges(const Stmt& s, const std::vector<const Stmt*>& children) {
        std::vector<Range> inner;
        for (const Stmt* c : children) {
            Range r = c->range;
            // A definition's decorators stand before its keyword; they are scanned with the definition.
            if (const auto* f = c->as<FunctionDef>(); f && !f->decorator_list.empty())
                r.start = std::min(r.start, f->decorator_list.front()->range.start);
            if (const auto* k = c->as<ClassDef>(); k && !k->decorator_list.empty())
                r.start = std::min(r.start, k->decorator_list.front()->range.start);
            inner.push_back(r);
        }
        std::sort(inner.begin(), inner.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
        std::uint32_t at = s.range.start;
        for (const Range& r : inner) {
            if (r.start > at) import_time_.push_back({at, r.start});
            at = std::max(at, r.end);
        }
        if (s.range.end > at) import_time_.push_back({at, s.range.end});
    }

    void class_body(Body body, bool test_class) {
        std::unordered_set<std::string_view> definitions;
        for (const Stmt* s : body) {
            std::string_view name;
            if (const auto* f = s->as<FunctionDef>()) name = f->name;
            else if (const auto* c = s->as<ClassDef>()) name = c->name;
            else continue;
            if (test_class && is_test_function_name(name) && !definitions.insert(name).second)
                fail("a test name is defined twice");
        }
        for (const Stmt* s : body) statement(s, /*direct=*/true, test_class, definitions);
    }

    void module_level(Body statements, bool direct) {
        for (const Stmt* s : statements) statement(s, direct, /*in_test_class=*/false, module_definitions_);
    }

    // `del`, `global` and `nonlocal` statements naming a test name.
    void note_named_tests(Range r) {
        std::string_view text = source_.substr(r.start, r.end - r.start);
        for_each_word(text, [&](std::string_view word, std::size_t) {
            if (is_module_test_name(word)) fail("a test name is deleted or declared global");
        });
    }

    template <class F>
    static void for_each_word(std::string_view text, F&& f) {
        const std::size_t n = text.size();
        for (std::size_t at = 0; at < n; ++at) {
            if (!is_identifier_byte(static_cast<unsigned char>(text[at]))) continue;
            std::size_t end = at;
            while (end < n && is_identifier_byte(static_cast<unsigned char>(text[end]))) ++end;
            f(text.substr(at, end - at), end);
            at = end;
        }
    }

    void scan_range(Range r) {
        if (r.end > source_.size() || r.start >= r.end) return;
        std::string_view text = source_.substr(r.start, r.end - r.start);
        std::string_view previous;
        for_each_word(text, [&](std::string_view word, std::size_t end) {
            if (std::find(kNamespaceWords.begin(), kNamespaceWords.end(), word) != kNamespaceWords.end())
                fail("import-time code reaches a namespace directly");
            // A test named again at import time may be given marks (`vor.mark.slow(TestK)`) or rebound.
            if (module_definitions_.contains(word)) fail("a test is named again at import time");
            if (is_module_test_name(word)) {
                if (previous == "as") fail("a test name is bound by `as`");
                std::size_t k = end;
                while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
                if (text.substr(k).starts_with(":=")) fail("a test name is bound by `:=`");
            }
            if (auto it = functions_.find(word); it != functions_.end() && scanned_functions_.insert(it->second).second) {
                // Named at import time (called, or used as a decorator): its body may run then.
                const FunctionDef* f = it->second;
                if (!f->body.empty()) pending_.push_back({f->body.front()->range.start, f->range.end});
            }
            previous = word;
        });
    }

    std::vector<Range> pending_;

    void scan_words() {
        // `global NAME` anywhere binds NAME at module level whenever that function runs.
        for (std::size_t at = source_.find("global"); at != std::string_view::npos && !reason_;
             at = source_.find("global", at + 1)) {
            bool starts = at == 0 || !is_identifier_byte(static_cast<unsigned char>(source_[at - 1]));
            std::size_t end = at + 6;
            bool ends = end < source_.size() && (source_[end] == ' ' || source_[end] == '\t');
            if (!starts || !ends) continue;
            std::size_t line_end = source_.find('\n', end);
            note_named_tests({static_cast<std::uint32_t>(end),
                              static_cast<std::uint32_t>(line_end == std::string_view::npos ? source_.size() : line_end)});
        }
        for (const Range& r : import_time_) {
            if (reason_) return;
            scan_range(r);
        }
        // A module function named at import time: its body, and whatever it names in turn.
        while (!pending_.empty() && !reason_) {
            Range r = pending_.back();
            pending_.pop_back();
            scan_range(r);
        }
    }
};

}  // namespace

std::optional<std::string_view> not_static_reason(Body statements, std::string_view source) {
    return Checker(source).run(statements);
}

}  // namespace vornale::discovery
