#include "discovery/prescan.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "discovery/import_cost.hpp"
#include "discovery/prescan_static.hpp"
#include "discovery/prescan_static_names.hpp"
#include "discovery/python_ast.hpp"
#include "discovery/stdlib_names.hpp"

namespace vornale::discovery {

namespace {
constexpr std::string_view kTarget = "_vornale::prescan";
}  // namespace

using namespace syntax;

namespace {

constexpr std::array<std::string_view, 10> kHeavyImports = {
    "httpx", "boto3", "django", "aiohttp", "pymongo", "requests", "psycopg2", "selenium", "sqlalchemy", "playwright",
};

std::string_view first_part(std::string_view dotted) { return dotted.substr(0, dotted.find('.')); }

bool is_heavy(std::string_view dotted) {
    std::string_view head = first_part(dotted);
    for (std::string_view h : kHeavyImports)
        if (h == head) return true;
    return false;
}

bool is_name(const Expr* e, std::string_view id) {
    const auto* n = e ? e->as<Name>() : nullptr;
    return n != nullptr && n->id == id;
}

// `ns.attr` where `ns` is a bare name accepted by `pred`.
template <class Pred>
bool is_attr_of_name(const Expr* e, std::string_view attr, Pred pred) {
    const auto* a = e ? e->as<Attribute>() : nullptr;
    if (a == nullptr || a->attr != attr) return false;
    const auto* n = a->value->as<Name>();
    return n != nullptr && pred(n->id);
}

// A sleep call's time in milliseconds, or nothing when the statement is not one.
std::optional<double> sleep_ms(const Stmt& stmt) {
    const auto* es = stmt.as<ExprStmt>();
    if (es == nullptr) return std::nullopt;
    const Expr* e = es->value;
    if (const auto* aw = e->as<Await>()) e = aw->value;
    const auto* call = e->as<Call>();
    if (call == nullptr) return std::nullopt;
    if (!is_attr_of_name(call->func, "sleep", [](std::string_view ns) { return ns == "time" || ns == "asyncio"; }))
        return std::nullopt;
    if (!call->args.empty()) {
        const auto* c = call->args[0]->as<Constant>();
        if (c != nullptr && (c->constant_kind == ConstantKind::Int || c->constant_kind == ConstantKind::Float))
            return c->number * 1000.0;
    }
    return 50.0;
}

bool is_identifier_byte(unsigned char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// How often `name` stands in the text as a whole word. Strings and comments count too, which only
// ever makes the answer larger.
std::size_t word_count(std::string_view text, std::string_view name) {
    std::size_t count = 0;
    for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
        bool starts = at == 0 || !is_identifier_byte(static_cast<unsigned char>(text[at - 1]));
        std::size_t end = at + name.size();
        bool ends = end == text.size() || !is_identifier_byte(static_cast<unsigned char>(text[end]));
        if (starts && ends) ++count;
    }
    return count;
}

// Module-level tests and test classes named more than once in the file: a name written again may
// rebind or mark the definition (`test_x = wrap(test_x)`, `vor.mark.slow(TestK)`), which reads
// like a decorator the pre-scan cannot read. Method names are left alone: several classes often
// share them. One pass over the text, looking closer only at words that begin like a test name.
void note_names_written_again(std::vector<PrescanItem>& items, std::string_view source) {
    std::unordered_map<std::string_view, std::size_t> mentions;
    for (const PrescanItem& item : items) mentions.emplace(item.class_name ? *item.class_name : item.name, 0);
    const std::size_t n = source.size();
    for (std::size_t at = 0; at < n; ++at) {
        const char c = source[at];
        if ((c != 't' && c != 'T') || (at > 0 && is_identifier_byte(static_cast<unsigned char>(source[at - 1]))))
            continue;
        std::size_t end = at;
        while (end < n && is_identifier_byte(static_cast<unsigned char>(source[end]))) ++end;
        if (auto it = mentions.find(source.substr(at, end - at)); it != mentions.end()) ++it->second;
        at = end;
    }
    for (PrescanItem& item : items) {
        if (mentions[item.class_name ? *item.class_name : item.name] > 1) {
            item.unread_decorators = true;
            item.marks_open = true;
        }
    }
}

// Whether `vor_mark` after import holds exactly the marks `module_marks` reads: the name is absent,
// or written once in the whole file, as the single target of a top-level assignment of a mark or
// a list or tuple of marks. Annotated, augmented, repeated or nested bindings, concatenations and
// names bound to marks elsewhere are values the pre-scan cannot know.
bool module_marks_exact(Body statements, std::string_view source) {
    std::size_t mentions = word_count(source, "vor_mark");
    if (mentions == 0) return true;
    if (mentions > 1) return false;
    for (const Stmt* s : statements) {
        const auto* a = s->as<Assign>();
        if (a == nullptr || a->targets.size() != 1 || !is_name(a->targets[0], "vor_mark")) continue;
        if (extract_mark_from_value(*a->value)) return true;
        const Sequence* seq = a->value->as<List>();
        if (seq == nullptr) seq = a->value->as<Tuple>();
        if (seq == nullptr) return false;
        for (const Expr* e : seq->elts)
            if (!extract_mark_from_value(*e)) return false;
        return true;
    }
    return false;
}

std::vector<std::string> module_marks(Body statements) {
    std::vector<std::string> out;
    for (const Stmt* s : statements) {
        const auto* a = s->as<Assign>();
        if (a == nullptr || a->targets.size() != 1 || !is_name(a->targets[0], "vor_mark")) continue;
        if (auto m = extract_mark_from_value(*a->value)) out.emplace_back(*m);
        const Sequence* seq = a->value->as<List>();
        if (seq == nullptr) seq = a->value->as<Tuple>();
        if (seq == nullptr) continue;
        for (const Expr* e : seq->elts)
            if (auto m = extract_mark_from_value(*e)) out.emplace_back(*m);
    }
    return out;
}

bool is_fixture_callee(const Expr* e) {
    if (is_name(e, "fixture")) return true;
    const auto* a = e ? e->as<Attribute>() : nullptr;
    return a != nullptr && a->attr == "fixture";
}

bool defines_fixtures(Body statements) {
    for (const Stmt* s : statements) {
        const auto* f = s->as<FunctionDef>();
        if (f == nullptr) continue;
        for (const Expr* d : f->decorator_list) {
            const Expr* callee = d;
            if (const auto* call = d->as<Call>()) callee = call->func;
            // A bare `@fixture` / `@vor.fixture` counts as well as a call.
            if (is_fixture_callee(callee)) return true;
        }
    }
    return false;
}

// The statements run at the module's top level, blocks (`if`, `try`, `with`, loops, `match`) opened.
template <class Each>
void for_each_top_statement(Body statements, Each each) {
    for (const Stmt* s : statements) {
        each(*s);
        if (const auto* loop = s->as<Loop>()) {
            for_each_top_statement(loop->body, each);
            for_each_top_statement(loop->orelse, each);
        } else if (const auto* with = s->as<With>()) {
            for_each_top_statement(with->body, each);
        } else if (const auto* t = s->as<Try>()) {
            for_each_top_statement(t->body, each);
            for (const ExceptHandler& h : t->handlers) for_each_top_statement(h.body, each);
            for_each_top_statement(t->orelse, each);
            for_each_top_statement(t->finalbody, each);
        } else if (const auto* m = s->as<Match>()) {
            for (const MatchCase& c : m->cases) for_each_top_statement(c.body, each);
        }
    }
}

void count_target(const Expr* target, std::unordered_map<std::string_view, int>& bound) {
    if (target == nullptr) return;
    if (const auto* n = target->as<Name>()) {
        ++bound[n->id];
    } else if (const auto* starred = target->as<Starred>()) {
        count_target(starred->value, bound);
    } else if (const auto* tuple = target->as<Tuple>()) {
        for (const Expr* e : tuple->elts) count_target(e, bound);
    } else if (const auto* list = target->as<List>()) {
        for (const Expr* e : list->elts) count_target(e, bound);
    }
}

// Whether a module with no test in sight may still bind one made elsewhere: a unittest class it
// imports from a module outside the standard library, or gets by an assignment (a factory's
// `CounterTests = CounterMachine.TestCase`). Collection refuses such a class, so the module is
// imported rather than left out as empty; few modules without tests bind anything at all.
bool may_bind_tests_from_elsewhere(Body statements) {
    // A literal makes no class; a name, an attribute, a call or a subscript may hand one over.
    auto names_a_value = [](const Expr* value) {
        return value->as<Name>() != nullptr || value->as<Attribute>() != nullptr || value->as<Call>() != nullptr ||
               value->as<Subscript>() != nullptr;
    };
    bool may = false;
    for_each_top_statement(statements, [&](const Stmt& s) {
        if (const auto* from = s.as<ImportFrom>()) {
            std::string_view root = from->module.substr(0, from->module.find('.'));
            may = may || from->level != 0 ||
                  !(root == "vornale" || root == "__future__" || root == "pytest" || is_stdlib_name(root));
        } else if (const auto* assign = s.as<Assign>()) {
            may = may || names_a_value(assign->value);
        } else if (const auto* ann = s.as<AnnAssign>()) {
            may = may || (ann->value != nullptr && names_a_value(ann->value));
        }
    });
    return may;
}

// A decorator whose callee (call parentheses aside) is an attribute `parametrize`.
bool is_parametrize_decorator(const Expr& decorator) {
    const Expr* callee = &decorator;
    if (const auto* call = decorator.as<Call>()) callee = call->func;
    const auto* a = callee->as<Attribute>();
    return a != nullptr && a->attr == "parametrize";
}

// A parametrize call whose case lists are all literals: keyword arguments only, none unpacked.
bool has_literal_cases(const Expr& decorator) {
    const auto* call = decorator.as<Call>();
    if (call == nullptr || !call->args.empty()) return false;
    for (const Keyword& k : call->keywords)
        if (k.is_double_star || !is_literal_expr(*k.value)) return false;
    return true;
}

// Whether importing may give the test marks or cases the pre-scan cannot see: a decorator on the
// test or its class that is neither a mark read here nor parametrize.
void note_decorators(PrescanItem& item, const python_ast::TestDef& def) {
    auto parametrize = [&](const Expr& d) {
        item.parametrized = true;
        if (!has_literal_cases(d)) item.literal_cases = false;
    };
    for (const Expr* d : def.def->decorator_list) {
        if (is_parametrize_decorator(*d))
            parametrize(*d);
        else if (!python_ast::extract_mark_name(*d))
            item.unread_decorators = true;
    }
    if (def.cls != nullptr) {
        for (const Expr* d : def.cls->decorator_list) {
            if (is_parametrize_decorator(*d))
                parametrize(*d);
            else if (!python_ast::extract_mark_name(*d))
                item.unread_decorators = true;
        }
    }
    item.marks_open = item.unread_decorators;
}

PrescanItem build_item(const python_ast::TestDef& def, const python_ast::LineIndex& lines, double import_weight) {
    PrescanItem item;
    note_decorators(item, def);
    item.name = std::string(def.def->name);
    for (const Expr* d : def.def->decorator_list)
        if (auto m = extract_prescan_marker(*d)) item.markers.push_back(std::move(*m));
    // The class's marks follow the test's own, as the import lists them.
    if (def.cls != nullptr)
        for (const Expr* d : def.cls->decorator_list)
            if (auto m = extract_prescan_marker(*d)) item.markers.push_back(std::move(*m));
    item.parametrize_names = extract_parametrize_kwarg_names(def.def->decorator_list);
    item.fixture_params = extract_fixture_param_names(def.def->args);
    if (def.cls != nullptr) item.class_name = std::string(def.cls->name);
    item.line = python_ast::offset_to_line(lines, def.def->range.start);
    item.is_async = def.is_async;
    item.is_method = def.cls != nullptr;
    item.weight = compute_body_weight(def.def->body, def.is_async, item.fixture_params.size(), import_weight);
    return item;
}

}  // namespace

// Whether a class the module defines (at its top level, or in a block there) may derive from
// unittest.TestCase, which collection refuses whatever the class is called: only the import can
// tell, so such a file is never left out, or narrowed, on a reading of its text. A class is known
// not to be one when it has no bases, or only bases that are the interpreter's own (a builtin name
// the module never binds: `Exception`, `dict`, `object`) or the module's own classes known not to be
// one (their name bound by that class statement alone), and no keywords (no metaclass). Bases
// from elsewhere make the file's import-time code reach outside it, and the static proof imports
// it anyway.
bool may_define_unittest_class(Body statements) {
    std::unordered_map<std::string_view, int> bound;
    // What the standard-library imports bind: a name to the dotted path it stands for.
    std::unordered_map<std::string_view, std::string> stdlib;
    bool star = false;
    for_each_top_statement(statements, [&](const Stmt& s) {
        if (const auto* c = s.as<ClassDef>()) {
            ++bound[c->name];
        } else if (const auto* f = s.as<FunctionDef>()) {
            ++bound[f->name];
        } else if (const auto* imp = s.as<Import>()) {
            for (const Alias& a : imp->names) {
                std::string_view name = a.asname.empty() ? a.name.substr(0, a.name.find('.')) : a.asname;
                ++bound[name];
                if (is_stdlib_name(a.name.substr(0, a.name.find('.')))) stdlib[name] = a.asname.empty() ? name : a.name;
            }
        } else if (const auto* from = s.as<ImportFrom>()) {
            star = star || from->is_star();
            for (const Alias& a : from->names) {
                std::string_view name = a.asname.empty() ? a.name : a.asname;
                ++bound[name];
                if (from->level == 0 && is_stdlib_name(from->module.substr(0, from->module.find('.'))))
                    stdlib[name] = std::string(from->module) + "." + std::string(a.name);
            }
        } else if (const auto* assign = s.as<Assign>()) {
            for (const Expr* t : assign->targets) count_target(t, bound);
        } else if (const auto* aug = s.as<AugAssign>()) {
            count_target(aug->target, bound);
        } else if (const auto* ann = s.as<AnnAssign>()) {
            count_target(ann->target, bound);
        } else if (const auto* loop = s.as<Loop>()) {
            count_target(loop->target, bound);
        } else if (const auto* with = s.as<With>()) {
            for (const WithItem& item : with->items) count_target(item.target, bound);
        } else if (const auto* t = s.as<Try>()) {
            for (const ExceptHandler& h : t->handlers)
                if (!h.name.empty()) ++bound[h.name];
        }
    });
    // A class of the standard library's harmless part (`enum.Enum`, `typing.NamedTuple`,
    // `abc.ABCMeta`) that nothing else binds is none of unittest's.
    auto harmless_stdlib = [&](const Expr* e) {
        std::vector<std::string_view> attrs;
        while (const auto* a = e->as<Attribute>()) {
            attrs.push_back(a->attr);
            e = a->value;
        }
        const auto* n = e->as<Name>();
        const auto path = n ? stdlib.find(n->id) : stdlib.end();
        if (star || path == stdlib.end() || bound[n->id] != 1) return false;
        std::string full = path->second;
        for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) full.append(".").append(*it);
        return static_names::is_harmless_stdlib_path(full) && !full.starts_with("unittest");
    };
    std::unordered_set<std::string_view> plain;  // the module's classes known not to be unittest's
    bool maybe = false;
    for_each_top_statement(statements, [&](const Stmt& s) {
        const auto* c = s.as<ClassDef>();
        if (c == nullptr || maybe) return;
        bool known = true;
        for (const Keyword& k : c->keywords) known = known && k.arg == "metaclass" && harmless_stdlib(k.value);
        for (const Expr* base : c->bases) {
            const auto* n = base->as<Name>();
            const auto times = n ? bound.find(n->id) : bound.end();
            const int count = times == bound.end() ? 0 : times->second;
            known = known && !star &&
                    ((n != nullptr && count == 0 && static_names::is_builtin(n->id)) ||
                     (n != nullptr && count == 1 && plain.contains(n->id)) || harmless_stdlib(base));
        }
        if (known) {
            plain.insert(c->name);
        } else {
            maybe = true;
        }
    });
    return maybe;
}

double module_import_weight(Body statements) {
    for (const Stmt* s : statements) {
        if (const auto* imp = s->as<Import>()) {
            for (const Alias& a : imp->names)
                if (is_heavy(a.name)) return 20.0;
        } else if (const auto* from = s->as<ImportFrom>()) {
            if (is_heavy(from->module)) return 20.0;
        }
    }
    return 0.0;
}

// A body's statements (nested blocks counted, nested definitions not) and the sleeps it names (ms).
std::pair<std::size_t, double> statements_and_sleeps(Body body) {
    std::vector<const Stmt*> stack(body.begin(), body.end());
    std::size_t count = 0;
    double sleep = 0.0;
    while (!stack.empty()) {
        const Stmt* s = stack.back();
        stack.pop_back();
        if (s->as<FunctionDef>() != nullptr) continue;
        ++count;
        if (auto ms = sleep_ms(*s)) sleep += *ms;
        auto children = python_ast::compound_children(*s);
        stack.insert(stack.end(), children.begin(), children.end());
    }
    return {count, sleep};
}

double compute_body_weight(Body body, bool is_async, std::size_t fixture_count, double import_weight) {
    const auto [count, sleep] = statements_and_sleeps(body);
    double async_bonus = is_async ? 10.0 : 0.0;
    return import_weight + (static_cast<double>(count) / 10.0 +
                            (static_cast<double>(fixture_count) * 3.0 + ((sleep + 2.0) + async_bonus)));
}

// A fixture the module defines at its top level whose body names sleeps: what they take, and
// whether it is set up once for many tests (any lifetime but a test's own) or for every test.
struct SleepingFixture {
    double sleep_ms = 0.0;
    bool shared = false;
    bool autouse = false;
};

std::unordered_map<std::string_view, SleepingFixture> sleeping_fixtures(Body statements) {
    std::unordered_map<std::string_view, SleepingFixture> found;
    for (const Stmt* s : statements) {
        const auto* f = s->as<FunctionDef>();
        if (f == nullptr) continue;
        for (const Expr* d : f->decorator_list) {
            const auto* call = d->as<Call>();
            if (!is_fixture_callee(call ? call->func : d)) continue;
            const double sleep = statements_and_sleeps(f->body).second;
            if (!(sleep > 0.0)) break;
            std::string_view name = f->name;
            SleepingFixture fixture{sleep};
            for (const Keyword& k : call ? call->keywords : std::span<const Keyword>{}) {
                if (k.is_double_star) continue;
                const auto* c = k.value->as<Constant>();
                if (c == nullptr) continue;
                const bool text = c->constant_kind == ConstantKind::Str;
                if ((k.arg == "lifetime" || k.arg == "scope") && text)
                    fixture.shared = c->text != "test" && c->text != "function";
                else if (k.arg == "name" && text)
                    name = c->text;
                else if (k.arg == "autouse")
                    fixture.autouse = c->constant_kind == ConstantKind::Bool && c->truth;
            }
            found[name] = fixture;
            break;
        }
    }
    return found;
}

// A first run is expected to take what its tests name of real time: the sleeps of the module's own
// fixtures count too, for every test that asks for one by a parameter of its name (or every test,
// for one used without being asked for) and, for a fixture set up once for many tests, with the
// first of them only (`set_up` holds those set up so far).
void add_fixture_sleeps(PrescanItem& item, const Arguments& args,
                        const std::unordered_map<std::string_view, SleepingFixture>& fixtures,
                        std::unordered_set<std::string_view>& set_up) {
    auto add = [&](std::string_view name, const SleepingFixture& fixture) {
        if (fixture.shared && !set_up.insert(name).second) return;
        item.fixture_sleep_ms += fixture.sleep_ms;
    };
    for (const auto& [name, fixture] : fixtures)
        if (fixture.autouse) add(name, fixture);
    auto asks = [&](const Arg& arg) {
        const auto it = fixtures.find(arg.name);
        if (it == fixtures.end() || it->second.autouse) return;
        // A parameter given its values by parametrize is no fixture's.
        if (std::ranges::find(item.parametrize_names, arg.name) != item.parametrize_names.end()) return;
        add(it->first, it->second);
    };
    for (const Arg& a : args.posonlyargs) asks(a);
    for (const Arg& a : args.args) asks(a);
    for (const Arg& a : args.kwonlyargs) asks(a);
}

bool is_literal_expr(const Expr& e) {
    switch (e.kind) {
        case ExprKind::Constant: return true;
        case ExprKind::List:
        case ExprKind::Tuple:
        case ExprKind::Set:
            for (const Expr* x : static_cast<const Sequence&>(e).elts)
                if (!is_literal_expr(*x)) return false;
            return true;
        case ExprKind::Dict: {
            const auto& d = static_cast<const Dict&>(e);
            for (const Expr* k : d.keys)
                if (k == nullptr || !is_literal_expr(*k)) return false;
            for (const Expr* v : d.values)
                if (!is_literal_expr(*v)) return false;
            return true;
        }
        default: return false;
    }
}

std::optional<std::string_view> extract_mark_from_value(const Expr& expr) {
    const Expr* e = &expr;
    if (const auto* call = e->as<Call>()) e = call->func;
    const auto* a = e->as<Attribute>();
    if (a == nullptr) return std::nullopt;
    if (is_name(a->value, "mark")) return a->attr;
    if (is_attr_of_name(a->value, "mark", python_ast::is_vornale_namespace)) return a->attr;
    return std::nullopt;
}

std::vector<std::string> extract_fixture_param_names(const Arguments& args) {
    std::vector<std::string> out;
    auto consider = [&](const Arg& arg) {
        const auto* sub = arg.annotation ? arg.annotation->as<Subscript>() : nullptr;
        if (sub == nullptr) return;
        if (is_name(sub->value, "Fixture") || is_attr_of_name(sub->value, "Fixture", python_ast::is_vornale_namespace))
            out.emplace_back(arg.name);
    };
    for (const Arg& a : args.args) consider(a);
    for (const Arg& a : args.kwonlyargs) consider(a);
    return out;
}

std::vector<std::string> extract_parametrize_kwarg_names(std::span<const Expr* const> decorators) {
    std::vector<std::string> out;
    for (const Expr* d : decorators) {
        const auto* call = d->as<Call>();
        if (call == nullptr) continue;
        const auto* a = call->func->as<Attribute>();
        if (a == nullptr || a->attr != "parametrize") continue;
        bool counts = is_attr_of_name(a->value, "mark", python_ast::is_vornale_namespace) ||
                      is_name(a->value, "vornale") || is_name(a->value, "vor") || is_name(a->value, "mark");
        if (!counts) continue;
        for (const Keyword& k : call->keywords)
            if (!k.is_double_star) out.emplace_back(k.arg);
    }
    return out;
}

std::optional<PrescanMarker> extract_prescan_marker(const Expr& decorator) {
    auto name = python_ast::extract_mark_name(decorator);
    if (!name) return std::nullopt;
    PrescanMarker m{std::string(*name), false};
    if (const auto* call = decorator.as<Call>()) {
        for (const Expr* a : call->args)
            if (!is_literal_expr(*a)) m.non_literal_args = true;
        for (const Keyword& k : call->keywords)
            if (!is_literal_expr(*k.value)) m.non_literal_args = true;
    }
    return m;
}

PrescanResult prescan_with_ast(const std::filesystem::path& path, bool deep, const python_ast::TreeHook* hook) {
    // A file with tests is imported, and the import reports what the compiler refuses; the full
    // compile is paid only where a verdict would leave the file out.
    auto parsed = python_ast::parse_file(path, python_ast::Check::Parse, hook);
    if (!parsed) return prescan_result::Unparsable{};
    return prescan_parsed(path, std::move(*parsed), deep, false);
}

PrescanResult prescan_parsed(const std::filesystem::path& path, python_ast::ParsedFile parsed, bool deep,
                             bool compiled) {
    Body body = parsed.module.body;
    const auto& lines = parsed.module.lines;
    double import_weight = module_import_weight(body);
    std::vector<PrescanItem> items;
    const auto fixtures = sleeping_fixtures(body);
    std::unordered_set<std::string_view> set_up;
    python_ast::walk_test_defs(body, [&](const python_ast::TestDef& def) {
        items.push_back(build_item(def, lines, import_weight));
        if (!fixtures.empty()) add_fixture_sleeps(items.back(), def.def->args, fixtures, set_up);
    });
    // Decided before the no-tests verdict: a module whose tests a static reading may miss must
    // still be imported, even when no test definition is visible.
    const auto reading_started = std::chrono::steady_clock::now();
    StaticReading reading = read_static(body, parsed.source);
    const auto reading_micros =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - reading_started);
    std::optional<std::string_view> not_static = reading.reason;
    // A unittest suite beside (or instead of) the tests in sight: imported, so that collection
    // refuses it rather than the file being left out, as empty or by a selection.
    if (!not_static && may_define_unittest_class(body)) not_static = "a class may derive from unittest.TestCase";
    if (!not_static && items.empty() && may_bind_tests_from_elsewhere(body))
        not_static = "a test or unittest class may come from elsewhere";
    log::debug(kTarget, "static reading",
               {{"path", path.string()},
                {"elapsed_us", std::to_string(reading_micros.count())},
                {"tests", std::to_string(items.size())},
                {"not_static", not_static.value_or("")}});
    bool dynamic = not_static.has_value();
    if (items.empty() && !dynamic) {
        if (!compiled && !python_ast::compiles(path)) return prescan_result::Unparsable{};
        if (reading.imports.empty()) return prescan_result::NoTests{};
        // A module it imports may bind a test into it: settled across files before it is left out.
        prescan_result::Tests open;
        open.imports = std::move(reading.imports);
        open.no_tests_in_sight = true;
        return open;
    }
    prescan_result::Tests tests;
    tests.items = std::move(items);
    note_names_written_again(tests.items, parsed.source);
    tests.dynamic = dynamic;
    if (!dynamic) tests.imports = std::move(reading.imports);
    tests.module_marks = module_marks(body);
    tests.module_marks_exact = module_marks_exact(body, parsed.source);
    tests.defines_fixtures = defines_fixtures(body);
    tests.imported_modules = imported_modules(body);
    bool module_parametrized =
        std::find(tests.module_marks.begin(), tests.module_marks.end(), "parametrize") != tests.module_marks.end();
    tests.items_from_text = !dynamic && tests.module_marks_exact && !module_parametrized;
    for (PrescanItem& item : tests.items) {
        if (!tests.module_marks_exact) item.marks_open = true;
        if (item.unread_decorators || !item.literal_cases) tests.items_from_text = false;
    }
    if (deep) {
        tests.source = std::move(parsed.source);
        tests.statements = std::move(parsed.module);
    }
    return tests;
}

PrescanFixtureResult prescan_fixture_module(const std::filesystem::path& path) {
    auto parsed = python_ast::parse_file(path, python_ast::Check::Parse);
    if (!parsed) return prescan_fixture_result::Failed{};
    const auto& lines = parsed->module.lines;
    std::vector<PrescanDeclaration> decls;
    bool has_decorated_def = false;
    for (const Stmt* s : parsed->module.body) {
        const auto* f = s->as<FunctionDef>();
        if (f == nullptr) continue;
        has_decorated_def |= !f->decorator_list.empty();
        for (const Expr* d : f->decorator_list) {
            const auto* call = d->as<Call>();
            if (call == nullptr || !call->args.empty()) continue;
            if (!is_name(call->func, "fixture") && !is_attr_of_name(call->func, "fixture", python_ast::is_vornale_namespace))
                continue;
            const Keyword* lifetime = nullptr;
            for (const Keyword& k : call->keywords) {
                if (!k.is_double_star && k.arg == "lifetime") {
                    lifetime = &k;
                    break;
                }
            }
            if (lifetime == nullptr) continue;
            const auto* c = lifetime->value->as<Constant>();
            if (c == nullptr || c->constant_kind != ConstantKind::Str) continue;
            decls.push_back({std::string(f->name), std::string(c->text), python_ast::offset_to_line(lines, f->range.start),
                             f->is_async()});
            break;
        }
    }
    if (!decls.empty()) return prescan_fixture_result::Declarations{std::move(decls)};
    return prescan_fixture_result::NoDeclarations{has_decorated_def};
}

}  // namespace vornale::discovery
