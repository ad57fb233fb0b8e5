// Rewrites `assert` statements into explicit checks that raise `_VornaleAssertionError` with the
// operands, so that a failing comparison can report both sides. All tree work goes through the
// interpreter's own `ast` module: the tree handed back is exactly what `compile` expects.
#include "bridge/assert_rewriter.hpp"

#include <Python.h>

#include <algorithm>
#include <array>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/pass_error.hpp"
#include "core/py/py.hpp"

namespace vornale::bridge {

namespace {

using py::Error;
using py::Ref;
using py::Result;

// The temporaries that hold an assert's operands. A class body binds them in the class namespace,
// where a metaclass may read every assignment (an `Enum` makes a member of each plain name), so there
// they take dunder names, which such namespaces leave alone.
struct TempNames {
    const char* left;
    const char* right;
    const char* value;
};
constexpr TempNames kScopeTemps{"_vornale_l", "_vornale_r", "_vornale_v"};
constexpr TempNames kClassTemps{"__vornale_l__", "__vornale_r__", "__vornale_v__"};

struct KindTable;

struct BareAssertCtx {
    std::vector<std::string> func_stack;
    // Innermost enclosing definition: true for a class body, false for a function (or the module).
    std::vector<bool> class_stack;
    std::unordered_map<std::string, std::vector<long long>> func_lines;
    // Some new node was built without an end position (its assert had none), so the tree needs
    // its locations completed.
    bool incomplete_locations = false;
    KindTable* kinds = nullptr;
    DecoratedLines* decorated = nullptr;  // where asked: (first decorator's line, `def` line) per function

    const TempNames& temps() const { return !class_stack.empty() && class_stack.back() ? kClassTemps : kScopeTemps; }
};

// Where new nodes are placed: the assert statement's own position. The end position is carried
// too, because `fix_missing_locations` would otherwise copy the module's (1, 0) into top-level
// statements and `compile` rejects a range that ends before it starts.
struct Loc {
    long long lineno = 0;
    long long col_offset = 0;
    std::optional<long long> end_lineno;
    std::optional<long long> end_col_offset;
    // The same four as Python ints, made once per assert for all of its new nodes.
    Ref py_lineno, py_col_offset, py_end_lineno, py_end_col_offset;

    std::array<std::pair<const char*, PyObject*>, 4> fields() const {
        // Both end positions, or neither.
        bool ends = py_end_lineno && py_end_col_offset;
        return {{{"lineno", py_lineno.get()},
                 {"col_offset", py_col_offset.get()},
                 {"end_lineno", ends ? py_end_lineno.get() : nullptr},
                 {"end_col_offset", ends ? py_end_col_offset.get() : nullptr}}};
    }
};

using Kw = std::pair<const char*, PyObject*>;

std::unexpected<Error> fail() { return std::unexpected(Error::fetch()); }

std::unexpected<Error> type_error(const std::string& message) {
    return std::unexpected(Error::type_error(message));
}

// A handful of values by the address of their (literal) name: a few pointer comparisons, where a
// hash map's lookup showed in the profile. References stay valid as entries are added.
class Slots {
public:
    Ref& operator[](const char* name) {
        for (auto& [key, value] : entries_)
            if (key == name) return value;
        return entries_.emplace_back(name, Ref{}).second;
    }

private:
    std::deque<std::pair<const char*, Ref>> entries_;
};

// Key strings, node classes and context nodes of the rewrite in progress. Making a key string
// from C text for every field of every node cost more than building the nodes; each is now made
// once per rewrite.
struct Lookups {
    Slots keys;
    Slots classes;
    // `Load`, `Store`, `Del` and `Not` carry no fields: one instance serves every new node, as
    // the parser's own trees share one per kind.
    Slots bare;
    Ref empty_tuple;
    // Operator text by operator class, as `op_str` found it.
    std::vector<std::pair<PyObject*, std::optional<const char*>>> op_texts;
};
thread_local Lookups* t_lookups = nullptr;

class LookupScope {
public:
    LookupScope() : previous_(std::exchange(t_lookups, &own_)) {}
    ~LookupScope() { t_lookups = previous_; }
    LookupScope(const LookupScope&) = delete;
    LookupScope& operator=(const LookupScope&) = delete;

private:
    Lookups own_;
    Lookups* previous_;
};

Result<PyObject*> key_of(const char* key) {
    Ref& name = t_lookups->keys[key];
    if (!name) {
        name = Ref::steal(PyUnicode_InternFromString(key));
        if (!name) return fail();
    }
    return name.get();
}

Result<bool> set_item(PyObject* dict, const char* key, PyObject* value) {
    if (!t_lookups) {
        if (PyDict_SetItemString(dict, key, value) < 0) return fail();
        return true;
    }
    auto name = key_of(key);
    if (!name) return pass_error(name);
    if (PyDict_SetItem(dict, *name, value) < 0) return fail();
    return true;
}

// The attribute `name` of `obj`, read through the rewrite's key strings.
Result<Ref> attr(PyObject* obj, const char* name) {
    if (!t_lookups) return py::getattr(obj, name);
    auto key = key_of(name);
    if (!key) return pass_error(key);
    return py::check(PyObject_GetAttr(obj, *key));
}

// The same for an attribute that may be missing: an empty reference then.
Result<Ref> attr_opt(PyObject* obj, const char* name) {
    if (!t_lookups) return py::getattr_opt(obj, name);
    auto key = key_of(name);
    if (!key) return pass_error(key);
    PyObject* out = nullptr;
    if (PyObject_GetOptionalAttr(obj, *key, &out) < 0) return fail();
    return Ref::steal(out);
}

// The `ast` class called `cls`.
Result<Ref> ast_class(PyObject* ast, const char* cls) {
    if (!t_lookups) return py::getattr(ast, cls);
    Ref& type = t_lookups->classes[cls];
    if (!type) {
        auto found = py::getattr(ast, cls);
        if (!found) return found;
        type = std::move(*found);
    }
    return Ref::borrow(type.get());
}

// An instance of the node class `type` with exactly the given fields in its namespace: what
// calling the class with them as keywords makes, without the constructor's per-field checks,
// which cost several times the rest of a rewrite. The classes come from the `ast` module itself.
Result<Ref> bare_instance(PyObject* type, std::initializer_list<Kw> fields, const Loc* loc) {
    if (!PyType_Check(type)) return type_error("an ast node class is not a type");
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    Ref& empty = t_lookups->empty_tuple;
    if (!empty) {
        empty = Ref::steal(PyTuple_New(0));
        if (!empty) return fail();
    }
    Ref obj = Ref::steal(tp->tp_new(tp, empty.get(), nullptr));
    if (!obj) return fail();
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
    if (!dict) return fail();
    for (const auto& [key, value] : fields)
        if (auto ok = set_item(dict.get(), key, value); !ok) return pass_error(ok);
    if (loc) {
        for (const auto& [key, value] : loc->fields())
            if (value)
                if (auto ok = set_item(dict.get(), key, value); !ok) return pass_error(ok);
    }
    return obj;
}

// Calls the `ast` class `cls` with keyword arguments only, in the given order, followed by the
// position of `loc`.
Result<Ref> node(PyObject* ast, const char* cls, std::initializer_list<Kw> kw, const Loc& loc) {
    auto type = ast_class(ast, cls);
    if (!type) return type;
    return bare_instance(type->get(), kw, &loc);
}

// Context and operator nodes (`Load`, `Store`, `Del`, `Not`) take no arguments at all.
Result<Ref> bare_node(PyObject* ast, const char* cls) {
    Ref& shared = t_lookups->bare[cls];
    if (!shared) {
        auto type = ast_class(ast, cls);
        if (!type) return type;
        auto made = py::check(PyObject_CallNoArgs(type->get()));
        if (!made) return made;
        shared = std::move(*made);
    }
    return Ref::borrow(shared.get());
}

// A new list that takes ownership of the given references.
Result<Ref> new_list(std::initializer_list<PyObject*> items) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return fail();
    Py_ssize_t i = 0;
    for (PyObject* item : items) {
        Py_INCREF(item);
        PyList_SET_ITEM(list.get(), i++, item);
    }
    return list;
}

Result<std::string> class_name(PyObject* obj) {
    auto name = py::check(PyType_GetName(Py_TYPE(obj)));
    if (!name) return pass_error(name);
    if (!PyUnicode_Check(name->get())) return type_error("class __name__ must be a str");
    return py::to_string(name->get());
}

Result<Ref> list_attr(PyObject* obj, const char* name) {
    auto value = attr(obj, name);
    if (!value) return value;
    if (!PyList_Check(value->get()))
        return type_error(std::string("expected a list for '") + name + "', got " + Py_TYPE(value->get())->tp_name);
    return value;
}

Result<long long> int_attr(PyObject* obj, const char* name) {
    auto value = attr(obj, name);
    if (!value) return pass_error(value);
    return py::to_int(value->get());
}

// End positions are optional on hand-built trees; a missing, None or non-int one is left out.
Result<std::optional<long long>> optional_int_attr(PyObject* obj, const char* name) {
    auto value = attr_opt(obj, name);
    if (!value) return pass_error(value);
    if (!*value || !PyLong_Check(value->get())) return std::optional<long long>{};
    auto v = py::to_int(value->get());
    if (!v) return pass_error(v);
    return std::optional<long long>{*v};
}

struct CompareOp {
    const char* cls;
    const char* text;
};

constexpr CompareOp kCompareOps[] = {
    {"Eq", "=="}, {"NotEq", "!="}, {"Lt", "<"},  {"LtE", "<="}, {"Gt", ">"},
    {"GtE", ">="}, {"Is", "is"},  {"IsNot", "is not"}, {"In", "in"}, {"NotIn", "not in"},
};

Result<std::optional<const char*>> op_str(PyObject* op_class) {
    if (t_lookups)
        for (const auto& [cls, text] : t_lookups->op_texts)
            if (cls == op_class) return text;
    auto name = py::getattr(op_class, "__name__");
    if (!name) return pass_error(name);
    auto text = py::to_string(name->get());
    if (!text) return pass_error(text);
    std::optional<const char*> found;
    for (const auto& op : kCompareOps)
        if (*text == op.cls) found = op.text;
    // The classes are the ast module's own, alive for the whole rewrite.
    if (t_lookups) t_lookups->op_texts.emplace_back(op_class, found);
    return found;
}

Result<Ref> make_name(PyObject* ast, const char* id, const char* ctx, const Loc& loc) {
    auto ctx_node = bare_node(ast, ctx);
    if (!ctx_node) return ctx_node;
    Ref id_str = py::str(id);
    return node(ast, "Name", {{"id", id_str.get()}, {"ctx", ctx_node->get()}}, loc);
}

Result<Ref> make_name_load(PyObject* ast, const char* id, const Loc& loc) { return make_name(ast, id, "Load", loc); }

// `del a, b`: run after a passing check, so that the operands are not kept alive by the scope's
// temporaries. Both names were bound by the statements just before it, so it cannot fail.
Result<Ref> make_delete(PyObject* ast, std::initializer_list<const char*> ids, const Loc& loc) {
    Ref targets = Ref::steal(PyList_New(0));
    if (!targets) return fail();
    for (const char* id : ids) {
        auto target = make_name(ast, id, "Del", loc);
        if (!target) return target;
        if (PyList_Append(targets.get(), target->get()) < 0) return fail();
    }
    return node(ast, "Delete", {{"targets", targets.get()}}, loc);
}

Result<Ref> make_assign(PyObject* ast, const char* id, PyObject* value, const Loc& loc) {
    auto target = make_name(ast, id, "Store", loc);
    if (!target) return target;
    auto targets = new_list({target->get()});
    if (!targets) return targets;
    return node(ast, "Assign", {{"targets", targets->get()}, {"value", value}}, loc);
}

Result<Ref> make_constant(PyObject* ast, const char* value, const Loc& loc) {
    Ref text = py::str(value);
    return node(ast, "Constant", {{"value", text.get()}}, loc);
}

Result<Ref> make_call(PyObject* ast, PyObject* args, const Loc& loc) {
    auto func = make_name_load(ast, "_VornaleAssertionError", loc);
    if (!func) return func;
    auto keywords = new_list({});
    if (!keywords) return keywords;
    return node(ast, "Call", {{"func", func->get()}, {"args", args}, {"keywords", keywords->get()}}, loc);
}

Result<Ref> make_raise(PyObject* ast, PyObject* exc, const Loc& loc) {
    return node(ast, "Raise", {{"exc", exc}}, loc);
}

Result<Ref> make_if_not_raise(PyObject* ast, PyObject* test, PyObject* raise, const Loc& loc) {
    auto op = bare_node(ast, "Not");
    if (!op) return op;
    auto negated = node(ast, "UnaryOp", {{"op", op->get()}, {"operand", test}}, loc);
    if (!negated) return negated;
    auto body = new_list({raise});
    if (!body) return body;
    auto orelse = new_list({});
    if (!orelse) return orelse;
    return node(ast, "If", {{"test", negated->get()}, {"body", body->get()}, {"orelse", orelse->get()}}, loc);
}

// The assert's own message, or an empty-string constant when it has none.
Result<Ref> message_node(PyObject* ast, PyObject* msg, const Loc& loc) {
    if (msg != Py_None) return Ref::borrow(msg);
    return make_constant(ast, "", loc);
}

// The raise-if-false tail shared by both forms.
Result<Ref> make_check(PyObject* ast, PyObject* test, PyObject* left, PyObject* right, const char* op_text,
                       PyObject* msg, const Loc& loc) {
    auto message = message_node(ast, msg, loc);
    if (!message) return message;
    auto op_const = make_constant(ast, op_text, loc);
    if (!op_const) return op_const;
    auto args = new_list({left, right, op_const->get(), message->get()});
    if (!args) return args;
    auto call = make_call(ast, args->get(), loc);
    if (!call) return call;
    auto raise = make_raise(ast, call->get(), loc);
    if (!raise) return raise;
    return make_if_not_raise(ast, test, raise->get(), loc);
}

using Statements = std::vector<Ref>;

Result<std::optional<Statements>> rewrite_compare(PyObject* ast, PyObject* test, PyObject* msg, const Loc& loc,
                                                  const TempNames& temps) {
    auto comparators = list_attr(test, "comparators");
    if (!comparators) return pass_error(comparators);
    if (PyList_GET_SIZE(comparators->get()) != 1) return std::optional<Statements>{};
    auto ops = list_attr(test, "ops");
    if (!ops) return pass_error(ops);
    if (PyList_GET_SIZE(ops->get()) < 1) return std::optional<Statements>{};
    Ref op = Ref::borrow(PyList_GET_ITEM(ops->get(), 0));
    auto op_text = op_str(reinterpret_cast<PyObject*>(Py_TYPE(op.get())));
    if (!op_text) return pass_error(op_text);
    if (!*op_text) return std::optional<Statements>{};
    auto left = attr(test, "left");
    if (!left) return pass_error(left);
    Ref right = Ref::borrow(PyList_GET_ITEM(comparators->get(), 0));

    auto assign_l = make_assign(ast, temps.left, left->get(), loc);
    if (!assign_l) return pass_error(assign_l);
    auto assign_r = make_assign(ast, temps.right, right.get(), loc);
    if (!assign_r) return pass_error(assign_r);

    auto cmp_left = make_name_load(ast, temps.left, loc);
    if (!cmp_left) return pass_error(cmp_left);
    auto cmp_ops = new_list({op.get()});
    if (!cmp_ops) return pass_error(cmp_ops);
    auto cmp_right = make_name_load(ast, temps.right, loc);
    if (!cmp_right) return pass_error(cmp_right);
    auto cmp_comparators = new_list({cmp_right->get()});
    if (!cmp_comparators) return pass_error(cmp_comparators);
    auto compare = node(ast, "Compare",
                        {{"left", cmp_left->get()}, {"ops", cmp_ops->get()}, {"comparators", cmp_comparators->get()}},
                        loc);
    if (!compare) return pass_error(compare);

    auto arg_l = make_name_load(ast, temps.left, loc);
    if (!arg_l) return pass_error(arg_l);
    auto arg_r = make_name_load(ast, temps.right, loc);
    if (!arg_r) return pass_error(arg_r);
    auto check = make_check(ast, compare->get(), arg_l->get(), arg_r->get(), **op_text, msg, loc);
    if (!check) return pass_error(check);
    auto forget = make_delete(ast, {temps.left, temps.right}, loc);
    if (!forget) return pass_error(forget);

    Statements out;
    out.push_back(std::move(*assign_l));
    out.push_back(std::move(*assign_r));
    out.push_back(std::move(*check));
    out.push_back(std::move(*forget));
    return std::optional<Statements>{std::move(out)};
}

Result<Statements> rewrite_value(PyObject* ast, PyObject* test, PyObject* msg, const Loc& loc,
                                 const TempNames& temps) {
    auto assign = make_assign(ast, temps.value, test, loc);
    if (!assign) return pass_error(assign);
    auto arg_v = make_name_load(ast, temps.value, loc);
    if (!arg_v) return pass_error(arg_v);
    auto no_rhs = make_name_load(ast, "_vornale_no_rhs", loc);
    if (!no_rhs) return pass_error(no_rhs);
    auto value = make_name_load(ast, temps.value, loc);
    if (!value) return pass_error(value);
    auto check = make_check(ast, value->get(), arg_v->get(), no_rhs->get(), "", msg, loc);
    if (!check) return pass_error(check);
    auto forget = make_delete(ast, {temps.value}, loc);
    if (!forget) return pass_error(forget);
    Statements out;
    out.push_back(std::move(*assign));
    out.push_back(std::move(*check));
    out.push_back(std::move(*forget));
    return out;
}

// Records a message-less assert and builds its replacement, or nothing when it stays as it is.
Result<std::optional<Statements>> rewrite_assert(PyObject* ast, PyObject* stmt, BareAssertCtx& ctx) {
    auto msg = attr(stmt, "msg");
    if (!msg) return pass_error(msg);
    if (msg->get() == Py_None && !ctx.func_stack.empty()) {
        auto line = int_attr(stmt, "lineno");
        if (!line) return pass_error(line);
        ctx.func_lines[ctx.func_stack.front()].push_back(*line);
    }
    auto test = attr(stmt, "test");
    if (!test) return pass_error(test);
    Loc loc;
    auto lineno = int_attr(stmt, "lineno");
    if (!lineno) return pass_error(lineno);
    auto col = int_attr(stmt, "col_offset");
    if (!col) return pass_error(col);
    loc.lineno = *lineno;
    loc.col_offset = *col;
    auto end_lineno = optional_int_attr(stmt, "end_lineno");
    if (!end_lineno) return pass_error(end_lineno);
    auto end_col = optional_int_attr(stmt, "end_col_offset");
    if (!end_col) return pass_error(end_col);
    loc.end_lineno = *end_lineno;
    loc.end_col_offset = *end_col;
    if (!loc.end_lineno || !loc.end_col_offset) ctx.incomplete_locations = true;
    loc.py_lineno = py::integer(loc.lineno);
    loc.py_col_offset = py::integer(loc.col_offset);
    if (loc.end_lineno && loc.end_col_offset) {
        loc.py_end_lineno = py::integer(*loc.end_lineno);
        loc.py_end_col_offset = py::integer(*loc.end_col_offset);
    }

    auto kind = class_name(test->get());
    if (!kind) return pass_error(kind);
    if (*kind == "BoolOp") return std::optional<Statements>{};
    if (*kind == "Compare") return rewrite_compare(ast, test->get(), msg->get(), loc, ctx.temps());
    auto stmts = rewrite_value(ast, test->get(), msg->get(), loc, ctx.temps());
    if (!stmts) return pass_error(stmts);
    return std::optional<Statements>{std::move(*stmts)};
}

Result<bool> rewrite_body(PyObject* ast, PyObject* list, BareAssertCtx& ctx);

Result<bool> walk_attr(PyObject* ast, PyObject* stmt, const char* attr, BareAssertCtx& ctx) {
    auto body = list_attr(stmt, attr);
    if (!body) return pass_error(body);
    return rewrite_body(ast, body->get(), ctx);
}

// Walks the `body` of each element of the list attribute `attr` (exception handlers, match cases).
Result<bool> walk_each_body(PyObject* ast, PyObject* stmt, const char* attr, BareAssertCtx& ctx) {
    auto items = list_attr(stmt, attr);
    if (!items) return pass_error(items);
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items->get()); ++j) {
        Ref item = Ref::borrow(PyList_GET_ITEM(items->get(), j));
        if (auto ok = walk_attr(ast, item.get(), "body", ctx); !ok) return ok;
    }
    return true;
}

Result<bool> walk_attrs(PyObject* ast, PyObject* stmt, std::initializer_list<const char*> attrs, BareAssertCtx& ctx) {
    for (const char* attr : attrs)
        if (auto ok = walk_attr(ast, stmt, attr, ctx); !ok) return ok;
    return true;
}

Result<bool> replace_at(PyObject* list, Py_ssize_t i, const Statements& stmts) {
    if (PyList_CheckExact(list)) {
        // A plain list (what the parser makes): one slice assignment instead of a call per statement.
        Ref replacement = Ref::steal(PyList_New(static_cast<Py_ssize_t>(stmts.size())));
        if (!replacement) return fail();
        for (size_t k = 0; k < stmts.size(); ++k) {
            Py_INCREF(stmts[k].get());
            PyList_SET_ITEM(replacement.get(), static_cast<Py_ssize_t>(k), stmts[k].get());
        }
        if (PyList_SetSlice(list, i, i + 1, replacement.get()) < 0) return fail();
        return true;
    }
    if (!PyObject_CallMethod(list, "__delitem__", "n", i)) return fail();
    Py_DECREF(Py_None);
    for (size_t k = 0; k < stmts.size(); ++k) {
        PyObject* r = PyObject_CallMethod(list, "insert", "nO", i + static_cast<Py_ssize_t>(k), stmts[k].get());
        if (!r) return fail();
        Py_DECREF(r);
    }
    return true;
}

// The statement kinds the walk tells apart, by their `ast` class.
enum class Kind { Assert, Function, Class, With, BodyOrElse, Try, Match, Other };

struct KindTable {
    std::vector<std::pair<PyObject*, Kind>> entries;
    std::unordered_map<PyTypeObject*, Kind> seen;
};

Result<KindTable> kind_table(PyObject* ast) {
    static constexpr std::pair<const char*, Kind> kNames[] = {
        {"Assert", Kind::Assert},     {"FunctionDef", Kind::Function}, {"AsyncFunctionDef", Kind::Function},
        {"ClassDef", Kind::Class},    {"With", Kind::With},            {"AsyncWith", Kind::With},
        {"If", Kind::BodyOrElse},     {"For", Kind::BodyOrElse},       {"AsyncFor", Kind::BodyOrElse},
        {"While", Kind::BodyOrElse},  {"Try", Kind::Try},              {"TryStar", Kind::Try},
        {"Match", Kind::Match},
    };
    KindTable table;
    for (const auto& [name, kind] : kNames) {
        auto type = ast_class(ast, name);
        if (!type) return pass_error(type);
        table.entries.emplace_back(type->get(), kind);
    }
    return table;
}

// A statement's kind: the class name matched exactly, decided once per class.
Result<Kind> kind_of(PyObject* stmt, KindTable& table) {
    PyTypeObject* type = Py_TYPE(stmt);
    if (auto it = table.seen.find(type); it != table.seen.end()) return it->second;
    auto name = class_name(stmt);
    if (!name) return pass_error(name);
    Kind kind = Kind::Other;
    for (const auto& [cls, k] : table.entries) {
        auto cls_name = py::check(PyType_GetName(reinterpret_cast<PyTypeObject*>(cls)));
        if (!cls_name) return pass_error(cls_name);
        auto text = py::to_string(cls_name->get());
        if (!text) return pass_error(text);
        if (*text == *name) {
            kind = k;
            break;
        }
    }
    table.seen.emplace(type, kind);
    return kind;
}

Result<bool> rewrite_body(PyObject* ast, PyObject* list, BareAssertCtx& ctx) {
    Py_ssize_t i = 0;
    // The list is changed during the walk, so its length is read anew.
    while (i < PyList_GET_SIZE(list)) {
        Ref stmt = Ref::borrow(PyList_GET_ITEM(list, i));
        auto kind = kind_of(stmt.get(), *ctx.kinds);
        if (!kind) return pass_error(kind);
        Py_ssize_t step = 1;
        Result<bool> ok = true;
        switch (*kind) {
            case Kind::Assert: {
                auto replacement = rewrite_assert(ast, stmt.get(), ctx);
                if (!replacement) return pass_error(replacement);
                if (*replacement) {
                    ok = replace_at(list, i, **replacement);
                    step = static_cast<Py_ssize_t>((*replacement)->size());
                }
                break;
            }
            case Kind::Function: {
                if (ctx.decorated) {
                    auto decorators = list_attr(stmt.get(), "decorator_list");
                    if (!decorators) return pass_error(decorators);
                    if (PyList_GET_SIZE(decorators->get()) > 0) {
                        auto first = int_attr(PyList_GET_ITEM(decorators->get(), 0), "lineno");
                        if (!first) return pass_error(first);
                        auto def = int_attr(stmt.get(), "lineno");
                        if (!def) return pass_error(def);
                        ctx.decorated->emplace_back(*first, *def);
                    }
                }
                auto name = attr(stmt.get(), "name");
                if (!name) return pass_error(name);
                auto text = py::to_string(name->get());
                if (!text) return pass_error(text);
                ctx.func_stack.push_back(std::move(*text));
                ctx.class_stack.push_back(false);
                ok = walk_attr(ast, stmt.get(), "body", ctx);
                ctx.class_stack.pop_back();
                ctx.func_stack.pop_back();
                break;
            }
            case Kind::Class:
                ctx.class_stack.push_back(true);
                ok = walk_attr(ast, stmt.get(), "body", ctx);
                ctx.class_stack.pop_back();
                break;
            case Kind::With: ok = walk_attr(ast, stmt.get(), "body", ctx); break;
            case Kind::BodyOrElse: ok = walk_attrs(ast, stmt.get(), {"body", "orelse"}, ctx); break;
            case Kind::Try:
                ok = walk_attrs(ast, stmt.get(), {"body", "orelse", "finalbody"}, ctx);
                if (ok) ok = walk_each_body(ast, stmt.get(), "handlers", ctx);
                break;
            case Kind::Match: ok = walk_each_body(ast, stmt.get(), "cases", ctx); break;
            case Kind::Other: break;
        }
        if (!ok) return ok;
        i += step;
    }
    return true;
}

Result<Ref> into_py_dict(BareAssertCtx& ctx) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return fail();
    for (auto& [name, lines] : ctx.func_lines) {
        std::sort(lines.begin(), lines.end());
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(lines.size())));
        if (!list) return fail();
        for (size_t i = 0; i < lines.size(); ++i) {
            PyObject* v = PyLong_FromLongLong(lines[i]);
            if (!v) return fail();
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), v);
        }
        Ref key = py::str(name);
        if (PyDict_SetItem(dict.get(), key.get(), list.get()) < 0) return fail();
    }
    return dict;
}

}  // namespace

namespace {

// Rewrites the module tree in place; `ast` is the module the node classes come from (`ast` or
// `_ast`, which hold the same classes). Returns the bare-assert table.
Result<Ref> rewrite_module(PyObject* ast, PyObject* tree, DecoratedLines* decorated) {
    BareAssertCtx ctx;
    ctx.decorated = decorated;
    auto kinds = kind_table(ast);
    if (!kinds) return pass_error(kinds);
    ctx.kinds = &*kinds;
    auto body = list_attr(tree, "body");
    if (!body) return body;
    if (auto ok = rewrite_body(ast, body->get(), ctx); !ok) return pass_error(ok);
    // Every node built here carries its assert's full position, so completing locations only has
    // work to do when an assert came without end positions; walking the whole tree otherwise costs
    // as much as the parse itself.
    if (ctx.incomplete_locations) {
        auto full = py::import("ast");
        if (!full) return pass_error(full);
        auto fixed = py::call_method(full->get(), "fix_missing_locations", std::span<PyObject* const>(&tree, 1));
        if (!fixed) return pass_error(fixed);
    }
    return into_py_dict(ctx);
}

}  // namespace

py::Result<py::Ref> rewrite_asserts(std::string_view source, std::string_view filename) {
    LookupScope lookups;
    auto ast = py::import("ast");
    if (!ast) return ast;
    auto parse = py::getattr(ast->get(), "parse");
    if (!parse) return parse;
    Ref kw = Ref::steal(PyDict_New());
    if (!kw) return fail();
    Ref source_str = py::str(source);
    Ref filename_str = py::str(filename);
    if (auto ok = set_item(kw.get(), "source", source_str.get()); !ok) return pass_error(ok);
    if (auto ok = set_item(kw.get(), "filename", filename_str.get()); !ok)
        return pass_error(ok);
    auto tree = py::check(PyObject_VectorcallDict(parse->get(), nullptr, 0, kw.get()));
    if (!tree) return tree;
    auto lines = rewrite_module(ast->get(), tree->get(), nullptr);
    if (!lines) return lines;
    return py::check(PyTuple_Pack(2, tree->get(), lines->get()));
}

py::Result<py::Ref> rewrite_tree(PyObject* tree, DecoratedLines* decorated) {
    LookupScope lookups;
    // The node classes live in `_ast`; `ast` itself, a module of Python code, is only imported when
    // some position needs completing.
    auto ast = py::import("_ast");
    if (!ast) return ast;
    return rewrite_module(ast->get(), tree, decorated);
}

}  // namespace vornale::bridge
