// `parse_file` and `parse_source` on CPython's own parser and compiler: the source goes to
// `compile` as bytes (so coding declarations are honoured as the import honours them), and the
// `ast` objects that come back are copied into our syntax tree.
#include <Python.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <unordered_map>

#include "core/files/read_regular.hpp"
#include "core/py/py.hpp"
#include "discovery/parser_threads.hpp"
#include "discovery/python_ast.hpp"
#include "discovery/source_text.hpp"

namespace vornale::discovery::python_ast {

using namespace syntax;

namespace {

// Deeper expressions are kept as `Other` (their range only): no reader looks that far down, and
// the copy's recursion stays bounded whatever CPython accepts.
constexpr int kMaxExprDepth = 200;

// The numeric value of an entry is its index in kTypeNames, and `make` turns that index back into
// a T with a cast. The two lists must keep the same order: a swap would compile and then silently
// convert one node kind as another. For example, index 1 is "FunctionDef" and becomes
// T::FunctionDef.
enum class T : std::uint8_t {
    Module,
    // statements
    FunctionDef, AsyncFunctionDef, ClassDef, Return, Delete, Assign, TypeAlias, AugAssign, AnnAssign,
    For, AsyncFor, While, If, With, AsyncWith, Match, Raise, Try, TryStar, Assert, Import, ImportFrom,
    Global, Nonlocal, Expr, Pass, Break, Continue,
    // expressions
    Name, Attribute, Call, Subscript, Await, UnaryOp, List, Tuple, Set, Dict, Constant, JoinedStr,
    TemplateStr, Starred, Lambda, ListComp, SetComp, GeneratorExp, DictComp, NamedExpr, BinOp, BoolOp,
    Compare, IfExp, Slice, Yield, YieldFrom, FormattedValue, Interpolation,
    // unary operators
    Invert, Not, UAdd, USub,
    // Doubles as the answer of `type_of` for a class that is not listed, so it must stay last and
    // must never get a name of its own.
    Count,
};

// The array's size comes from T::Count, so a surplus name fails to compile, but a forgotten one
// only leaves a null pointer at the end. Every name here must exist in the interpreter's `_ast`:
// one that is absent makes `make` fail, and with it every parse.
constexpr std::array<const char*, static_cast<std::size_t>(T::Count)> kTypeNames = {
    "Module",
    "FunctionDef", "AsyncFunctionDef", "ClassDef", "Return", "Delete", "Assign", "TypeAlias", "AugAssign",
    "AnnAssign", "For", "AsyncFor", "While", "If", "With", "AsyncWith", "Match", "Raise", "Try", "TryStar",
    "Assert", "Import", "ImportFrom", "Global", "Nonlocal", "Expr", "Pass", "Break", "Continue",
    "Name", "Attribute", "Call", "Subscript", "Await", "UnaryOp", "List", "Tuple", "Set", "Dict", "Constant",
    "JoinedStr", "TemplateStr", "Starred", "Lambda", "ListComp", "SetComp", "GeneratorExp", "DictComp",
    "NamedExpr", "BinOp", "BoolOp", "Compare", "IfExp", "Slice", "Yield", "YieldFrom", "FormattedValue",
    "Interpolation",
    "Invert", "Not", "UAdd", "USub",
};

// As with T, the position of an entry ties it to its string in kFieldNames and to its slot in
// `Vocabulary::fields`. Entries may be shared by several node classes: `value`, for example, is
// read from calls' keywords, assignments, returns and constants alike.
enum class F : std::uint8_t {
    body, decorator_list, name, args, posonlyargs, vararg, kwonlyargs, kwarg, arg, annotation, bases,
    keywords, value, attr, func, slice, op, operand, elts, keys, values, id, test, iter, orelse, cases,
    pattern, subject, handlers, type, finalbody, targets, target, names, asname, module, level, msg,
    generators, elt, key, ifs, defaults, kw_defaults, returns, items, context_expr, optional_vars, exc,
    cause, left, right, comparators, lower, upper, step, format_spec,
    lineno, col_offset, end_lineno, end_col_offset,
    Count,
};

// Same order as F, entry for entry. These strings are used as attribute names as they stand, so a
// misspelt one would not fail: the attribute would just seem absent from each node.
constexpr std::array<const char*, static_cast<std::size_t>(F::Count)> kFieldNames = {
    "body", "decorator_list", "name", "args", "posonlyargs", "vararg", "kwonlyargs", "kwarg", "arg",
    "annotation", "bases", "keywords", "value", "attr", "func", "slice", "op", "operand", "elts", "keys",
    "values", "id", "test", "iter", "orelse", "cases", "pattern", "subject", "handlers", "type", "finalbody",
    "targets", "target", "names", "asname", "module", "level", "msg",
    "generators", "elt", "key", "ifs", "defaults", "kw_defaults", "returns", "items", "context_expr",
    "optional_vars", "exc", "cause", "left", "right", "comparators", "lower", "upper", "step", "format_spec",
    "lineno", "col_offset", "end_lineno", "end_col_offset",
};

// The `ast` node classes and field names of one interpreter (objects never cross interpreters).
struct Vocabulary : parser_threads::InterpreterData {
    // Keyed by the exact class object, so a lookup is one hash of a pointer and no string is
    // compared. The pointers are not counted references.
    std::unordered_map<PyTypeObject*, T> types;
    // Indexed by F. Made once, so that reading a field during the walk builds no string.
    std::array<py::Ref, static_cast<std::size_t>(F::Count)> fields;
    py::Ref catch_warnings;  // main interpreter only: its warning filters belong to the user
    bool main = false;

    // Must run attached to the interpreter the vocabulary is for. Any failure returns null and may
    // leave a Python error set, which `parse_attached` clears when it gets no vocabulary.
    static std::unique_ptr<Vocabulary> make() {
        auto v = std::make_unique<Vocabulary>();
        auto mod = py::import("_ast");
        if (!mod) return nullptr;
        // The loop index is the T value, so this is the step that depends on both lists having the
        // same order.
        for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
            auto type = py::getattr(mod->get(), kTypeNames[i]);
            if (!type || !PyType_Check(type->get())) return nullptr;
            v->types.emplace(reinterpret_cast<PyTypeObject*>(type->get()), static_cast<T>(i));
        }
        for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
            // Interned strings let CPython match attribute names by identity in most lookups,
            // which matters because `get` runs several times for each node.
            PyObject* s = PyUnicode_InternFromString(kFieldNames[i]);
            if (s == nullptr) return nullptr;
            v->fields[i] = py::Ref::steal(s);
        }
        // Decides which way QuietWarnings works, and whether `catch_warnings` is needed at all.
        v->main = PyThreadState_GetInterpreter(PyThreadState_Get()) == PyInterpreterState_Main();
        // In a sub-interpreter `catch_warnings` stays empty, so code that calls it must test
        // `main` first.
        if (v->main) {
            auto warnings = py::import("warnings");
            if (!warnings) return nullptr;
            auto cw = py::getattr(warnings->get(), "catch_warnings");
            if (!cw) return nullptr;
            v->catch_warnings = std::move(*cw);
        }
        // Node classes live as long as the interpreter: holding the references is enough.
        return v;
    }
};

// The attached interpreter's vocabulary; `scratch` holds one made for this call only when the
// interpreter keeps none of its own.
Vocabulary* vocabulary(std::unique_ptr<Vocabulary>& scratch) {
    // Two different empties: a null `slot` means the interpreter has nowhere to keep data, while a
    // slot holding null means that nothing has been made for it yet.
    std::unique_ptr<parser_threads::InterpreterData>* slot = parser_threads::interpreter_data();
    if (slot == nullptr) {
        scratch = Vocabulary::make();
        return scratch.get();
    }
    // Filled at the first parse in this interpreter and reused afterwards. A failed `make` stores
    // nothing, so the next call tries again.
    if (!*slot) {
        auto made = Vocabulary::make();
        if (!made) return nullptr;
        *slot = std::move(made);
    }
    // The downcast holds as long as nothing but a Vocabulary is ever put in this slot.
    return static_cast<Vocabulary*>(slot->get());
}

// While alive, warnings raised by the parser (invalid escape sequences and the like) are
// dropped in the main interpreter, whose filters are the user's; sub-interpreters drop them always.
// With `strict` they are errors instead, in either interpreter, for as long as this lives: a file
// whose parse or compile warns is then refused, and the caller parses it again without.
class QuietWarnings {
public:
    // Changes the filters in one of two ways. In the main interpreter it enters a
    // `warnings.catch_warnings` context and sets the filter inside it, so leaving the context
    // brings the user's filters back. In a sub-interpreter it touches the filters only when
    // `strict`, and notes that `ignore` must be put back.
    QuietWarnings(const Vocabulary& v, bool strict) {
        const char* action = strict ? "error" : "ignore";
        if (!v.main) {
            // The flag is set only if the filter really changed, so the destructor does not add a
            // filter that nothing calls for.
            if (strict && simplefilter("error")) restore_ignore_ = true;
            PyErr_Clear();
            return;
        }
        auto cm = py::call(v.catch_warnings.get());
        if (!cm) return;
        auto entered = py::call_method(cm->get(), "__enter__");
        if (!entered) return;
        // Stored only after `__enter__` has succeeded: the destructor takes a filled `manager_` as
        // the sign that an `__exit__` is owed. It also has to come before `simplefilter`, whose
        // change the context then undoes.
        manager_ = std::move(*cm);
        (void)simplefilter(action);
        PyErr_Clear();
    }
    // At most one of the two branches has work to do, since `restore_ignore_` is set only outside
    // the main interpreter and `manager_` only inside it. Both call into Python, so the object
    // must die while the thread is still attached.
    ~QuietWarnings() {
        // `simplefilter` puts its entry at the front of the list, so this `ignore` is matched
        // before the `error` entry set by the constructor.
        if (restore_ignore_) (void)simplefilter("ignore");
        if (manager_) {
            // Three Nones tell `__exit__` that the block ended without an exception.
            PyObject* none[] = {Py_None, Py_None, Py_None};
            (void)py::call_method(manager_.get(), "__exit__", none);
        }
        PyErr_Clear();
    }
    // A copy would call `__exit__` a second time on the same manager.
    QuietWarnings(const QuietWarnings&) = delete;
    QuietWarnings& operator=(const QuietWarnings&) = delete;

private:
    py::Ref manager_;
    bool restore_ignore_ = false;

    // Returns false on any failure and leaves the Python error set; the constructor and the
    // destructor clear it afterwards.
    static bool simplefilter(const char* action) {
        auto warnings = py::import("warnings");
        if (!warnings) return false;
        py::Ref text = py::Ref::steal(PyUnicode_FromString(action));
        if (!text) return false;
        // The array only borrows the string, which `text` keeps alive until the call returns.
        PyObject* args[] = {text.get()};
        return py::call_method(warnings->get(), "simplefilter", args).has_value();
    }
};

// Walks CPython's tree once, depth first, and builds our nodes in `arena_`. Strings and bytes are
// copied into the arena as well, so the result needs none of the Python objects once the walk is
// over. A failed field access does not stop the walk: it sets `failed_`, placeholders fill the
// gaps, and the caller must discard the whole result. The vocabulary and the line table are held
// by reference and must outlive the converter.
class Converter {
public:
    // `text` is the source after any byte order mark, which starts at `base`; `lines` is the
    // whole source's line table, whose first line starts at `base`.
    Converter(const Vocabulary& v, Arena& arena, std::string_view text, std::uint32_t base,
              const std::vector<std::uint32_t>& lines)
        : v_(v), arena_(arena), text_(text), base_(base), lines_(lines) {}

    // To be asked after `module`. The flag is never reset, so one failed access anywhere in the
    // tree is enough to condemn the copy.
    bool failed() const { return failed_; }

    Body module(PyObject* mod) { return block(get(mod, F::body)); }

private:
    const Vocabulary& v_;
    Arena& arena_;
    // Used for its length, which caps offsets, and for finding the `case` keyword. Positions in it
    // are `base_` lower than positions in the whole source.
    std::string_view text_;
    std::uint32_t base_;
    const std::vector<std::uint32_t>& lines_;
    bool failed_ = false;
    // How many calls of `expr` are active. Only `expr` changes it, and it is compared with
    // kMaxExprDepth.
    int depth_ = 0;

    // ---------------------------------------------------------------- object access

    // A field's value, borrowed: the node's own dictionary keeps it alive while the tree lives.
    PyObject* get(PyObject* node, F f) {
        // PyObject_GetOptionalAttr tells an error (negative) from an absent attribute (zero, with
        // `out` null). Only the error marks the copy as failed, so callers may ask a node for a
        // field that its class does not have.
        PyObject* out = nullptr;
        if (PyObject_GetOptionalAttr(node, v_.fields[static_cast<std::size_t>(f)].get(), &out) < 0) {
            PyErr_Clear();
            failed_ = true;
            return nullptr;
        }
        if (out == nullptr) return nullptr;
        Py_DECREF(out);
        // None and an absent field look the same to callers. For a bare `return`, CPython stores
        // None in `value`, and the caller gets null.
        return out == Py_None ? nullptr : out;
    }

    // Matches the exact class and does not look at base classes. An unlisted class gives T::Count,
    // which falls to the `default` branch of the switches.
    T type_of(PyObject* node) const {
        auto it = v_.types.find(Py_TYPE(node));
        return it == v_.types.end() ? T::Count : it->second;
    }

    // The view returned points into the arena. Null and anything that is not a string give an
    // empty view and are not counted as failures.
    std::string_view str(PyObject* s) {
        if (s == nullptr || !PyUnicode_Check(s)) return {};
        Py_ssize_t n = 0;
        // This buffer belongs to the Python string and goes away with it, hence the copy into the
        // arena below.
        const char* data = PyUnicode_AsUTF8AndSize(s, &n);
        if (data == nullptr) {
            // Lone surrogates have no UTF-8 form; they are kept as CPython's "surrogatepass" writes them.
            PyErr_Clear();
            PyObject* b = PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass");
            if (b == nullptr) {
                PyErr_Clear();
                return {};
            }
            // Copied before the reference is dropped, because the bytes live inside `b`.
            std::string_view out = arena_.copy(std::string_view(PyBytes_AS_STRING(b), PyBytes_GET_SIZE(b)));
            Py_DECREF(b);
            return out;
        }
        return arena_.copy(std::string_view(data, static_cast<std::size_t>(n)));
    }

    // Gives 0 for a field that is missing, None, not an integer, or too large for a long. For a
    // line number, 0 is below the first valid line, and `offset` handles it as such.
    long integer(PyObject* node, F f) {
        PyObject* o = get(node, f);
        if (o == nullptr || !PyLong_Check(o)) return 0;
        long n = PyLong_AsLong(o);
        // PyLong_AsLong returns -1 both for an error and for a real -1; only the pending exception
        // tells them apart.
        if (n == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
        return n;
    }

    std::uint32_t offset(long line, long col) const {
        if (line < 1) return base_;
        // A line past the end of the table is taken as the last line, so the index stays inside
        // `lines_`.
        std::size_t l = std::min<std::size_t>(static_cast<std::size_t>(line), lines_.size()) - 1;
        // A negative column counts as 0, and the sum is capped at the end of the source, so the
        // offset can always be used to slice it.
        std::size_t at =
            std::min<std::size_t>(lines_[l] + static_cast<std::size_t>(std::max(col, 0L)), base_ + text_.size());
        return static_cast<std::uint32_t>(at);
    }

    Range range(PyObject* node) {
        std::uint32_t start = offset(integer(node, F::lineno), integer(node, F::col_offset));
        std::uint32_t end = offset(integer(node, F::end_lineno), integer(node, F::end_col_offset));
        // Keeps the range from running backwards. If the end position is missing, `offset` gives
        // `base_` for it, and the range becomes empty at `start`.
        return {start, std::max(start, end)};
    }

    // Applies `fn` to each element and returns the results as one contiguous span, in list order.
    // A null or something other than a list gives an empty span. Elements reach `fn` as borrowed
    // references and unfiltered, so a None inside the list is passed on, and `fn` must deal with
    // it where the grammar allows one.
    template <class Item, class Fn>
    std::span<const Item> each(PyObject* list, Fn&& fn) {
        if (list == nullptr || !PyList_Check(list)) return {};
        // Gathered outside the arena first, because `fn` usually recurses and allocates nodes
        // there itself; the finished array is copied in one piece.
        std::vector<Item> out;
        out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) out.push_back(fn(PyList_GET_ITEM(list, i)));
        return arena_.copy(out);
    }

    // ---------------------------------------------------------------- expressions

    template <class E>
    E* make_expr(ExprKind kind, PyObject* node) {
        // The arena owns the node. Kind and range are set here, and the caller fills in the rest.
        E* e = arena_.make<E>();
        e->kind = kind;
        e->range = range(node);
        return e;
    }

    std::span<const Expr* const> exprs(PyObject* list) {
        return each<const Expr*>(list, [&](PyObject* e) { return expr(e); });
    }

    // For fields that the grammar lets be empty: null stays null. Passing such a field to `expr`
    // instead would mark the whole file as failed.
    const Expr* opt_expr(PyObject* node) { return node == nullptr ? nullptr : expr(node); }

    const Expr* expr(PyObject* node) {
        // Never returns null, so code that reads a mandatory operand needs no check. The
        // placeholder only lets the walk go on; `failed_` makes the caller throw the tree away.
        if (node == nullptr) {
            // A field CPython always fills; only an access failure gets here.
            failed_ = true;
            auto* e = arena_.make<Expr>();
            e->kind = ExprKind::Other;
            return e;
        }
        // The outermost expression enters with `depth_` at 0, so 200 nested levels are converted
        // and the 201st becomes `Other`. Its range is still right, but its operands are not
        // visited.
        if (depth_ >= kMaxExprDepth) return make_expr<Expr>(ExprKind::Other, node);
        ++depth_;
        const Expr* out = expr_of(node);
        --depth_;
        return out;
    }

    // Call it through `expr` only, which does the depth counting. Children go back through `expr`
    // for the same reason.
    const Expr* expr_of(PyObject* node) {
        switch (type_of(node)) {
            case T::Name: {
                auto* e = make_expr<Name>(ExprKind::Name, node);
                e->id = str(get(node, F::id));
                return e;
            }
            case T::Attribute: {
                auto* e = make_expr<Attribute>(ExprKind::Attribute, node);
                e->value = expr(get(node, F::value));
                e->attr = str(get(node, F::attr));
                return e;
            }
            case T::Call: {
                auto* e = make_expr<Call>(ExprKind::Call, node);
                e->func = expr(get(node, F::func));
                e->args = exprs(get(node, F::args));
                e->keywords = keywords(get(node, F::keywords));
                return e;
            }
            case T::Subscript: {
                auto* e = make_expr<Subscript>(ExprKind::Subscript, node);
                e->value = expr(get(node, F::value));
                e->slice = opt_expr(get(node, F::slice));
                return e;
            }
            case T::Await: {
                auto* e = make_expr<Await>(ExprKind::Await, node);
                e->value = expr(get(node, F::value));
                return e;
            }
            case T::UnaryOp: {
                auto* e = make_expr<UnaryOp>(ExprKind::UnaryOp, node);
                PyObject* op = get(node, F::op);
                // CPython represents the operator as a node of its own with no fields, so its
                // class is the only information it carries.
                switch (op == nullptr ? T::Count : type_of(op)) {
                    case T::Not: e->op = UnaryOpKind::Not; break;
                    case T::UAdd: e->op = UnaryOpKind::UAdd; break;
                    case T::USub: e->op = UnaryOpKind::USub; break;
                    default: e->op = UnaryOpKind::Invert; break;
                }
                e->operand = expr(get(node, F::operand));
                return e;
            }
            case T::List: return sequence<List>(ExprKind::List, node);
            case T::Tuple: return sequence<Tuple>(ExprKind::Tuple, node);
            case T::Set: return sequence<Set>(ExprKind::Set, node);
            case T::Starred: {
                auto* e = make_expr<Starred>(ExprKind::Starred, node);
                e->value = expr(get(node, F::value));
                return e;
            }
            case T::Dict: {
                auto* e = make_expr<Dict>(ExprKind::Dict, node);
                // The None marks a `**` entry and has to be kept as null so that keys and values
                // stay aligned: `{"a": 1, **b}` gives the keys ["a", null] and the values [1, b].
                e->keys = each<const Expr*>(get(node, F::keys),
                                            [&](PyObject* k) { return k == Py_None ? nullptr : expr(k); });
                e->values = exprs(get(node, F::values));
                return e;
            }
            case T::Constant: return constant(node);
            case T::JoinedStr: {
                auto* e = make_expr<JoinedStr>(ExprKind::JoinedStr, node);
                e->values = interpolated(get(node, F::values));
                return e;
            }
            case T::TemplateStr: {
                auto* e = make_expr<TemplateStr>(ExprKind::TemplateStr, node);
                e->values = interpolated(get(node, F::values));
                return e;
            }
            case T::Lambda: {
                auto* e = make_expr<Lambda>(ExprKind::Lambda, node);
                e->args = arguments(get(node, F::args));
                e->body = expr(get(node, F::body));
                return e;
            }
            // These three become the same node kind, so a reader cannot tell `[x for x in y]` from
            // `{x for x in y}` except by looking at the source range.
            case T::ListComp:
            case T::SetComp:
            case T::GeneratorExp: return comprehension(node, {F::elt});
            // Two elements, key first and then value, which also sets a dict comprehension apart
            // from the others, as they have one.
            case T::DictComp: return comprehension(node, {F::key, F::value});
            case T::NamedExpr: {
                auto* e = make_expr<NamedExpr>(ExprKind::NamedExpr, node);
                e->target = expr(get(node, F::target));
                e->value = expr(get(node, F::value));
                return e;
            }
            // From here on, the nodes keep only their operands; which operator joined them is
            // dropped. `a + b` and `a - b` both become the operands [a, b].
            case T::BinOp: return operation(node, {F::left, F::right});
            case T::BoolOp: return operation(node, {F::values});
            // A chain is flattened: `a < b < c` has `a` in `left` and [b, c] in `comparators`,
            // which gives [a, b, c].
            case T::Compare: return operation(node, {F::left, F::comparators});
            // Operands come in the order listed here and not in source order: `x if c else y`
            // gives [c, x, y].
            case T::IfExp: return operation(node, {F::test, F::body, F::orelse});
            // Missing bounds leave no gap, so `[1:]` and `[:1]` both give a single operand, and
            // its index does not say which bound it was.
            case T::Slice: return operation(node, {F::lower, F::upper, F::step});
            case T::Yield:
            case T::YieldFrom:
            case T::FormattedValue:
            // The yield nodes have no `format_spec`; `get` reports it as absent and `operation`
            // skips it. For `f"{x:{w}}"` the operands are `x` and a JoinedStr for the
            // specification, through which `w` is reached.
            case T::Interpolation: return operation(node, {F::value, F::format_spec});
            // Keeps the range and drops what is inside, so names used within an unknown kind of
            // expression are not seen by readers of the tree.
            default: return make_expr<Expr>(ExprKind::Other, node);
        }
    }

    // The operands held in `fields`, each a single expression or a list of them; absent ones skipped.
    const Expr* operation(PyObject* node, std::initializer_list<F> fields) {
        auto* e = make_expr<Operation>(ExprKind::Operation, node);
        std::vector<const Expr*> operands;
        for (F f : fields) {
            PyObject* value = get(node, f);
            if (value == nullptr) continue;
            // `BoolOp` and `Compare` hold lists, the other fields single nodes; both end up in one
            // flat sequence.
            if (PyList_Check(value)) {
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value); ++i) operands.push_back(expr(PyList_GET_ITEM(value, i)));
            } else {
                operands.push_back(expr(value));
            }
        }
        e->operands = arena_.copy(operands);
        return e;
    }

    // The evaluated parts of an f-string or t-string; its literal text carries no code.
    std::span<const Expr* const> interpolated(PyObject* list) {
        std::vector<const Expr*> out;
        if (list != nullptr && PyList_Check(list))
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
                PyObject* part = PyList_GET_ITEM(list, i);
                T t = type_of(part);
                // Literal pieces arrive as Constant nodes and are left out: `f"a{x}b"` gives one
                // value, the one holding `x`.
                if (t == T::FormattedValue || t == T::Interpolation) out.push_back(expr(part));
            }
        return arena_.copy(out);
    }

    const Expr* comprehension(PyObject* node, std::initializer_list<F> elements) {
        auto* e = make_expr<Comprehension>(ExprKind::Comprehension, node);
        std::vector<const Expr*> elts;
        for (F f : elements) elts.push_back(expr(get(node, f)));
        e->elements = arena_.copy(elts);
        // One entry per `for` clause, in source order, so a later clause may use the targets of an
        // earlier one. The conditions of a clause stay with it in `ifs`.
        e->generators = each<ComprehensionFor>(get(node, F::generators), [&](PyObject* g) {
            return ComprehensionFor{expr(get(g, F::target)), expr(get(g, F::iter)), exprs(get(g, F::ifs))};
        });
        return e;
    }

    template <class S>
    const Expr* sequence(ExprKind kind, PyObject* node) {
        auto* e = make_expr<S>(kind, node);
        e->elts = exprs(get(node, F::elts));
        return e;
    }

    const Expr* constant(PyObject* node) {
        auto* c = make_expr<Constant>(ExprKind::Constant, node);
        PyObject* value = nullptr;
        if (PyObject_GetOptionalAttr(node, v_.fields[static_cast<std::size_t>(F::value)].get(), &value) < 0) {
            PyErr_Clear();
            failed_ = true;
            c->constant_kind = ConstantKind::None;
            return c;
        }
        // Unlike `get`, this keeps its own reference to the value until the function returns.
        py::Ref owned = py::Ref::steal(value);
        if (value == nullptr || value == Py_None) {
            c->constant_kind = ConstantKind::None;
        } else if (value == Py_Ellipsis) {
            c->constant_kind = ConstantKind::Ellipsis;
        } else if (PyBool_Check(value)) {
            // Has to be tested before PyLong_Check: bool is a subclass of int, so True would
            // otherwise be stored as an Int.
            c->constant_kind = ConstantKind::Bool;
            c->truth = value == Py_True;
        } else if (PyUnicode_Check(value)) {
            c->constant_kind = ConstantKind::Str;
            c->text = str(value);
        } else if (PyBytes_Check(value)) {
            c->constant_kind = ConstantKind::Bytes;
            // Taken with its explicit size, since a bytes literal may contain zero bytes and need
            // not be valid UTF-8.
            c->text = arena_.copy(std::string_view(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value)));
        } else if (PyLong_Check(value)) {
            c->constant_kind = ConstantKind::Int;
            // Integers beyond 2^53 may be rounded, so two different large literals can end up with
            // the same `number`.
            c->number = PyLong_AsDouble(value);
            // -1.0 is both the error mark and a possible value, so the pending exception decides.
            if (c->number == -1.0 && PyErr_Occurred()) {
                // Too large for a double: its sign is all that is left.
                PyErr_Clear();
                int sign = 1;
                (void)PyLong_GetSign(value, &sign);
                c->number = sign < 0 ? -HUGE_VAL : HUGE_VAL;
            }
        } else if (PyFloat_Check(value)) {
            c->constant_kind = ConstantKind::Float;
            c->number = PyFloat_AS_DOUBLE(value);
        } else if (PyComplex_Check(value)) {
            c->constant_kind = ConstantKind::Complex;
            // A complex literal in Python has only an imaginary part, so `3j` is fully described
            // by 3.
            c->number = PyComplex_ImagAsDouble(value);
        } else {
            // A value of some other type is recorded as None and does not fail the file.
            c->constant_kind = ConstantKind::None;
        }
        return c;
    }

    std::span<const Keyword> keywords(PyObject* list) {
        return each<Keyword>(list, [&](PyObject* k) {
            // `**options` has no argument name. It becomes an empty name with the flag set, so
            // `f(a=1, **options)` gives ("a", false) and ("", true).
            PyObject* arg = get(k, F::arg);
            return Keyword{arg == nullptr ? std::string_view{} : str(arg), arg == nullptr, expr(get(k, F::value)), range(k)};
        });
    }

    // ---------------------------------------------------------------- statements

    template <class S>
    S* make_stmt(StmtKind kind, PyObject* node) {
        S* s = arena_.make<S>();
        s->kind = kind;
        s->range = range(node);
        return s;
    }

    // Shared by the module and all nested bodies. A null list, or an absent `else` or `finally`,
    // gives an empty body.
    Body block(PyObject* list) {
        return each<const Stmt*>(list, [&](PyObject* s) { return stmt(s); });
    }

    const Stmt* plain(StmtKind kind, PyObject* node) { return make_stmt<Stmt>(kind, node); }

    // Takes elements of statement lists, which are never null, and recurses through `block`.
    // Unlike `expr`, it does not count depth.
    const Stmt* stmt(PyObject* node) {
        switch (type_of(node)) {
            case T::FunctionDef: return function(StmtKind::FunctionDef, node);
            case T::AsyncFunctionDef: return function(StmtKind::AsyncFunctionDef, node);
            case T::ClassDef: {
                auto* s = make_stmt<ClassDef>(StmtKind::ClassDef, node);
                s->name = str(get(node, F::name));
                s->bases = exprs(get(node, F::bases));
                s->keywords = keywords(get(node, F::keywords));
                s->decorator_list = exprs(get(node, F::decorator_list));
                s->body = block(get(node, F::body));
                return s;
            }
            case T::Return: {
                auto* s = make_stmt<Return>(StmtKind::Return, node);
                s->value = opt_expr(get(node, F::value));
                return s;
            }
            case T::Assign: {
                auto* s = make_stmt<Assign>(StmtKind::Assign, node);
                s->targets = exprs(get(node, F::targets));
                s->value = expr(get(node, F::value));
                return s;
            }
            case T::AugAssign: {
                auto* s = make_stmt<AugAssign>(StmtKind::AugAssign, node);
                s->target = expr(get(node, F::target));
                s->value = expr(get(node, F::value));
                return s;
            }
            case T::AnnAssign: {
                auto* s = make_stmt<AnnAssign>(StmtKind::AnnAssign, node);
                s->target = expr(get(node, F::target));
                s->annotation = expr(get(node, F::annotation));
                // Null for a bare declaration such as `x: int`, which sets it apart from `x: int =
                // None`, where the value is a Constant.
                s->value = opt_expr(get(node, F::value));
                return s;
            }
            case T::For: return loop(StmtKind::For, node, F::iter);
            case T::AsyncFor: return loop(StmtKind::AsyncFor, node, F::iter);
            case T::While: return loop(StmtKind::While, node, F::test);
            // An `if` uses the Loop node too: the condition is `test`, and an `elif` shows up as a
            // nested If, the single statement of `orelse`.
            case T::If: return loop(StmtKind::If, node, F::test);
            case T::With:
            case T::AsyncWith: {
                // Both forms share this branch, so the class is looked up again to pick the kind.
                auto* s = make_stmt<With>(type_of(node) == T::With ? StmtKind::With : StmtKind::AsyncWith, node);
                s->items = each<WithItem>(get(node, F::items), [&](PyObject* item) {
                    return WithItem{expr(get(item, F::context_expr)), opt_expr(get(item, F::optional_vars))};
                });
                s->body = block(get(node, F::body));
                return s;
            }
            case T::Match: {
                auto* s = make_stmt<Match>(StmtKind::Match, node);
                s->subject = expr(get(node, F::subject));
                s->cases = each<MatchCase>(get(node, F::cases), [&](PyObject* c) { return match_case(c); });
                return s;
            }
            case T::Try:
            case T::TryStar: {
                auto* s = make_stmt<Try>(type_of(node) == T::Try ? StmtKind::Try : StmtKind::TryStar, node);
                s->body = block(get(node, F::body));
                s->handlers = each<ExceptHandler>(get(node, F::handlers), [&](PyObject* h) {
                    PyObject* name = get(h, F::name);
                    // A bare `except:` has a null type and an empty name; `except E:` has only the
                    // name empty.
                    return ExceptHandler{range(h), opt_expr(get(h, F::type)), name == nullptr ? std::string_view{} : str(name),
                                         block(get(h, F::body))};
                });
                s->orelse = block(get(node, F::orelse));
                s->finalbody = block(get(node, F::finalbody));
                return s;
            }
            case T::Assert: {
                auto* s = make_stmt<Assert>(StmtKind::Assert, node);
                s->test = expr(get(node, F::test));
                s->msg = opt_expr(get(node, F::msg));
                return s;
            }
            case T::Import: {
                auto* s = make_stmt<syntax::Import>(StmtKind::Import, node);
                s->names = aliases(get(node, F::names));
                return s;
            }
            case T::ImportFrom: {
                auto* s = make_stmt<ImportFrom>(StmtKind::ImportFrom, node);
                PyObject* module = get(node, F::module);
                // `from . import x` has no module: the name stays empty and `level` is 1. An
                // absolute import has level 0.
                s->module = module == nullptr ? std::string_view{} : str(module);
                // The lower bound of 0 keeps a negative number from turning into a huge one in the
                // unsigned cast.
                s->level = static_cast<std::uint32_t>(std::max(integer(node, F::level), 0L));
                s->names = aliases(get(node, F::names));
                return s;
            }
            case T::Expr: {
                auto* s = make_stmt<ExprStmt>(StmtKind::Expr, node);
                s->value = expr(get(node, F::value));
                return s;
            }
            case T::Delete: {
                auto* s = make_stmt<syntax::Delete>(StmtKind::Delete, node);
                s->targets = exprs(get(node, F::targets));
                return s;
            }
            // Only the range is kept; neither the alias name nor its value is copied.
            case T::TypeAlias: return plain(StmtKind::TypeAlias, node);
            case T::Raise: {
                auto* s = make_stmt<syntax::Raise>(StmtKind::Raise, node);
                // Both are null for a bare `raise`; `cause` is the expression after `from`.
                s->exc = opt_expr(get(node, F::exc));
                s->cause = opt_expr(get(node, F::cause));
                return s;
            }
            case T::Global:
            case T::Nonlocal: {
                auto* s = make_stmt<NameDeclaration>(type_of(node) == T::Global ? StmtKind::Global : StmtKind::Nonlocal, node);
                // The names are plain Python strings here, not Name nodes, so they carry no ranges
                // of their own.
                s->names = each<std::string_view>(get(node, F::names), [&](PyObject* n) { return str(n); });
                return s;
            }
            case T::Pass: return plain(StmtKind::Pass, node);
            case T::Break: return plain(StmtKind::Break, node);
            case T::Continue: return plain(StmtKind::Continue, node);
            default:
                // A statement kind newer than this copy knows: kept as a pass, its range intact.
                return plain(StmtKind::Pass, node);
        }
    }

    // Serves both `def` and `async def`, told apart by `kind`. `returns` is null without an
    // annotation. CPython places the node at the `def` line, so the range leaves out the
    // decorators, which have their own.
    const Stmt* function(StmtKind kind, PyObject* node) {
        auto* s = make_stmt<FunctionDef>(kind, node);
        s->name = str(get(node, F::name));
        s->args = arguments(get(node, F::args));
        s->decorator_list = exprs(get(node, F::decorator_list));
        s->returns = opt_expr(get(node, F::returns));
        s->body = block(get(node, F::body));
        return s;
    }

    // `test` names the field that heads the statement: `iter` for the two `for` forms, the
    // condition for `while` and `if`. Either way it is stored in `Loop::test`.
    const Stmt* loop(StmtKind kind, PyObject* node, F test) {
        auto* s = make_stmt<Loop>(kind, node);
        s->test = expr(get(node, test));
        // Only the `for` forms have a target. Asking `expr` for one on a `while` or an `if` would
        // hand it null and fail the file.
        s->target = test == F::iter ? expr(get(node, F::target)) : nullptr;
        s->body = block(get(node, F::body));
        s->orelse = block(get(node, F::orelse));
        return s;
    }

    Arg arg(PyObject* a) { return Arg{str(get(a, F::arg)), opt_expr(get(a, F::annotation)), range(a)}; }

    // A null node gives an empty parameter list.
    Arguments arguments(PyObject* node) {
        Arguments out;
        if (node == nullptr) return out;
        out.posonlyargs = each<Arg>(get(node, F::posonlyargs), [&](PyObject* a) { return arg(a); });
        out.args = each<Arg>(get(node, F::args), [&](PyObject* a) { return arg(a); });
        out.kwonlyargs = each<Arg>(get(node, F::kwonlyargs), [&](PyObject* a) { return arg(a); });
        if (PyObject* v = get(node, F::vararg)) out.vararg = arena_.make<Arg>(arg(v));
        if (PyObject* k = get(node, F::kwarg)) out.kwarg = arena_.make<Arg>(arg(k));
        // Defaults belong to the last positional parameters, counted over `posonlyargs` and `args`
        // together: `def f(a, b=1)` has the single default 1, and it is that of `b`. `kw_defaults`
        // instead runs parallel to `kwonlyargs`, so `*, a, b=1` gives [null, 1].
        out.defaults = exprs(get(node, F::defaults));
        // A keyword-only parameter without a default has None in its place.
        out.kw_defaults = each<const Expr*>(get(node, F::kw_defaults), [&](PyObject* d) { return d == Py_None ? nullptr : expr(d); });
        return out;
    }

    std::span<const Alias> aliases(PyObject* list) {
        // `import a.b as c` gives the name "a.b" and the alias "c"; without `as` the alias is
        // empty. A star import has the name "*".
        return each<Alias>(list, [&](PyObject* a) {
            PyObject* as = get(a, F::asname);
            return Alias{str(get(a, F::name)), as == nullptr ? std::string_view{} : str(as)};
        });
    }

    // `match_case` nodes carry no position: the case runs from its `case` keyword, found just
    // before the pattern, to the end of its body.
    MatchCase match_case(PyObject* node) {
        // The body is copied first because its last statement supplies the end of the range.
        MatchCase out{{}, block(get(node, F::body))};
        PyObject* pattern = get(node, F::pattern);
        std::uint32_t start = pattern == nullptr ? base_ : range(pattern).start;
        std::size_t at = text_.rfind("case", start >= base_ ? start - base_ : 0);
        // Goes from a position in `text_` back to one in the whole source: with a byte order mark,
        // 10 becomes 13. If nothing is found, the range starts at the pattern.
        if (at != std::string_view::npos) start = static_cast<std::uint32_t>(at) + base_;
        out.range = {start, out.body.empty() ? start : out.body.back()->range.end};
        return out;
    }
};

bool contains_nul(std::string_view s) { return std::memchr(s.data(), 0, s.size()) != nullptr; }

// Hands the source to CPython. With `check` Compile the whole compiler runs first, so errors it
// finds after parsing (`return` outside a function, a misplaced `from __future__`, duplicate
// parameters) refuse the file as the import would.
// `compile(source, filename, "exec", flags)`; the error, if any, is dropped.
py::Ref run_compile(const std::string& source, PyObject* filename, int flags) {
    // With flags 0 CPython goes all the way to a code object; with PyCF_ONLY_AST it stops after
    // parsing and returns the tree.
    PyCompilerFlags cf{flags, PY_MINOR_VERSION};
    // The text is passed as a C string, so the caller must have ruled out zero bytes. The -1 asks
    // for the interpreter's own optimisation level.
    PyObject* out = Py_CompileStringObject(source.c_str(), filename, Py_file_input, &cf, -1);
    if (out == nullptr) PyErr_Clear();
    return py::Ref::steal(out);
}

// With `tree` false only the verdict is wanted: an empty module stands for "compiles". A `hook`
// gets CPython's tree once it has been read, and makes warnings errors meanwhile.
std::optional<Module> parse_attached(std::string& source, const char* filename, Check check, bool tree,
                                     const TreeHook* hook = nullptr) {
    // Declared first so that it outlives everything that uses `vocab`, which may point into it.
    std::unique_ptr<Vocabulary> scratch;
    Vocabulary* vocab = vocabulary(scratch);
    if (vocab == nullptr) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Covers both compile passes and the hook, and ends when the function returns. The filters
    // must be in place before the first compile, or its warnings would reach the user.
    QuietWarnings quiet(*vocab, hook != nullptr);
    // Decodes the path as the file system encoding does, so a name that is not valid UTF-8 can
    // still be handed to CPython.
    py::Ref name = py::Ref::steal(PyUnicode_DecodeFSDefault(filename));
    if (!name) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Runs on the bytes as read, as does the parse below. Both must come before `to_utf8`, since
    // converted text could still carry its old coding declaration and would then be decoded
    // wrongly. The code object is discarded.
    if (check == Check::Compile && !run_compile(source, name.get(), 0)) return std::nullopt;
    // The empty module stands for a verdict only together with Check::Compile; with another check
    // nothing would have been compiled by this point.
    if (!tree) return Module{};
    py::Ref ast = run_compile(source, name.get(), PyCF_ONLY_AST);
    if (!ast) return std::nullopt;
    // The file's bytes as read, before a declared encoding is turned into UTF-8 below.
    std::string raw = hook != nullptr ? source : std::string();
    // CPython's columns count UTF-8 bytes of the decoded text; a file in another encoding is
    // kept as that text, so offsets and slices agree.
    if (!source_text::to_utf8(source)) {
        PyErr_Clear();
        return std::nullopt;
    }
    std::uint32_t base = source.starts_with("\xEF\xBB\xBF") ? 3 : 0;
    Module m;
    // The nodes live in a heap object owned by the module, so moving the module leaves pointers
    // into the arena valid.
    m.arena = std::make_unique<Arena>();
    m.lines = build_line_index(source);
    Converter conv(*vocab, *m.arena, std::string_view(source).substr(base), base, m.lines);
    m.body = conv.module(ast.get());
    // Refuses the file: a tree with placeholders would look complete to its readers.
    if (conv.failed()) {
        PyErr_Clear();
        return std::nullopt;
    }
    // Comes after the conversion, so nothing the hook does to CPython's tree can reach `m`. The
    // tree is only lent to it: `ast` drops its reference on return. An error the hook leaves
    // behind is cleared and does not refuse the file.
    if (hook != nullptr && *hook) {
        (*hook)(filename, raw, ast.get());
        PyErr_Clear();
    }
    return m;
}

// `source` is both input and output: after success it holds the UTF-8 text that the module's
// ranges refer to, so callers must slice that string and not an earlier copy. The size limit keeps
// each offset within 32 bits.
std::optional<Module> parse_bytes(std::string& source, const char* filename, Check check, bool tree = true,
                                  const TreeHook* hook = nullptr) {
    // CPython refuses null bytes in source; the C string handed over would end at the first one.
    if (source.size() >= 0xFFFFFFFFu || contains_nul(source)) return std::nullopt;
    // Must live until `parse_attached` has returned, since everything there, destructors included,
    // needs the interpreter.
    parser_threads::Attached attached;
    if (!attached.ok()) return std::nullopt;
    // An empty hook counts as none; otherwise the parse would be strict about warnings for no
    // purpose.
    if (hook == nullptr || !*hook) return parse_attached(source, filename, check, tree);
    // A refusal under the hook's strict warnings may be a warning: the verdict is the plain parse's,
    // and the file goes without the hook.
    std::string kept = source;
    if (auto parsed = parse_attached(source, filename, check, tree, hook)) return parsed;
    // The failed attempt may already have rewritten `source` as UTF-8, so the second one has to
    // start again from the bytes as read.
    source = std::move(kept);
    return parse_attached(source, filename, check, tree);
}

}  // namespace

std::optional<std::string> read_source(const std::filesystem::path& path) {
    // A FIFO or device never stalls a scan; an endless file stops at the cap.
    auto source = files::read_regular_file(path.string());
    if (!source) return std::nullopt;
    return std::move(*source);
}

std::optional<Module> parse_source(std::string_view source, Check check) {
    // `parse_bytes` needs a string it may rewrite, and one that ends in a null character, which a
    // view does not promise.
    std::string copy(source);
    return parse_bytes(copy, "<unknown>", check);
}

std::optional<ParsedFile> parse_file(const std::filesystem::path& path, Check check, const TreeHook* hook) {
    auto source = read_source(path);
    if (!source) return std::nullopt;
    // Rewrites `*source` in place, so the string moved into the result below is the one that the
    // module's ranges index.
    auto module = parse_bytes(*source, path.c_str(), check, true, hook);
    if (!module) return std::nullopt;
    return ParsedFile{std::move(*source), std::move(*module)};
}

bool compiles(const std::filesystem::path& path) {
    auto source = read_source(path);
    // A file that cannot be read counts as not compiling. No tree is copied and no hook is passed,
    // so a warning alone does not make the answer false.
    return source && parse_bytes(*source, path.c_str(), Check::Compile, false).has_value();
}

}  // namespace vornale::discovery::python_ast
