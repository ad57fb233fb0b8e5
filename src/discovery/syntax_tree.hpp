// Our own syntax tree for Python modules: the node kinds and fields of Python's `ast` module that
// the core reads, independent of the parser that builds them. Every node lives in the arena of
// the `Module` that owns it; nodes are trivially destructible and hold views into that arena.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace vornale::discovery::syntax {

// Byte offsets into the UTF-8 source, from 0.
struct Range {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

// ---------------------------------------------------------------- expressions

enum class ExprKind : std::uint8_t {
    Name,
    Attribute,
    Call,
    Subscript,
    Await,
    UnaryOp,
    List,
    Tuple,
    Set,
    Dict,
    Constant,
    JoinedStr,    // f-string
    TemplateStr,  // t-string
    Starred,
    Lambda,
    Comprehension,  // list, set and dict comprehensions and generator expressions
    NamedExpr,      // `name := value`
    Operation,      // operators, comparisons, `x if c else y`, slices, `yield`: the operands alone
    Other,          // every other expression kind; only its range is kept
};

struct Expr {
    ExprKind kind;
    Range range;

    template <class T>
    const T* as() const {
        return kind == T::kKind ? static_cast<const T*>(this) : nullptr;
    }
};

struct Name : Expr {
    static constexpr ExprKind kKind = ExprKind::Name;
    std::string_view id;
};

struct Attribute : Expr {
    static constexpr ExprKind kKind = ExprKind::Attribute;
    const Expr* value;
    std::string_view attr;
};

// One keyword argument; `arg` is empty for `**mapping`.
struct Keyword {
    std::string_view arg;
    bool is_double_star;
    const Expr* value;
    Range range;
};

struct Call : Expr {
    static constexpr ExprKind kKind = ExprKind::Call;
    const Expr* func;
    std::span<const Expr* const> args;  // `*x` arguments are `Starred`
    std::span<const Keyword> keywords;
};

struct Subscript : Expr {
    static constexpr ExprKind kKind = ExprKind::Subscript;
    const Expr* value;
    const Expr* slice;  // the first index expression (a tuple index is one `Tuple`)
};

struct Await : Expr {
    static constexpr ExprKind kKind = ExprKind::Await;
    const Expr* value;
};

enum class UnaryOpKind : std::uint8_t { Invert, Not, UAdd, USub };

struct UnaryOp : Expr {
    static constexpr ExprKind kKind = ExprKind::UnaryOp;
    UnaryOpKind op;
    const Expr* operand;
};

struct Starred : Expr {
    static constexpr ExprKind kKind = ExprKind::Starred;
    const Expr* value;
};

// List, Tuple and Set share one shape.
struct Sequence : Expr {
    std::span<const Expr* const> elts;
};
struct List : Sequence {
    static constexpr ExprKind kKind = ExprKind::List;
};
struct Tuple : Sequence {
    static constexpr ExprKind kKind = ExprKind::Tuple;
};
struct Set : Sequence {
    static constexpr ExprKind kKind = ExprKind::Set;
};

struct Dict : Expr {
    static constexpr ExprKind kKind = ExprKind::Dict;
    std::span<const Expr* const> keys;  // nullptr for a `**mapping` entry
    std::span<const Expr* const> values;
};

enum class ConstantKind : std::uint8_t { Str, Bytes, Int, Float, Complex, Bool, None, Ellipsis };

struct Constant : Expr {
    static constexpr ExprKind kKind = ExprKind::Constant;
    ConstantKind constant_kind;
    std::string_view text;  // decoded value of Str and Bytes
    double number = 0.0;    // Int (converted, arbitrary size) and Float
    bool truth = false;     // Bool
};

// The expressions an f-string or t-string evaluates, with their format specifications' own.
struct JoinedStr : Expr {
    static constexpr ExprKind kKind = ExprKind::JoinedStr;
    std::span<const Expr* const> values;
};

struct TemplateStr : Expr {
    static constexpr ExprKind kKind = ExprKind::TemplateStr;
    std::span<const Expr* const> values;
};

// Its operands in source order; absent optional ones (a slice's bounds, a bare `yield`) left out.
struct Operation : Expr {
    static constexpr ExprKind kKind = ExprKind::Operation;
    std::span<const Expr* const> operands;
};

struct NamedExpr : Expr {
    static constexpr ExprKind kKind = ExprKind::NamedExpr;
    const Expr* target;
    const Expr* value;
};

// One `for target in iter if cond` clause.
struct ComprehensionFor {
    const Expr* target;
    const Expr* iter;
    std::span<const Expr* const> ifs;
};

struct Comprehension : Expr {
    static constexpr ExprKind kKind = ExprKind::Comprehension;
    std::span<const Expr* const> elements;  // the element; a dict comprehension's key and value
    std::span<const ComprehensionFor> generators;
};

// ---------------------------------------------------------------- statements

enum class StmtKind : std::uint8_t {
    FunctionDef,
    AsyncFunctionDef,
    ClassDef,
    Return,
    Delete,
    Assign,
    TypeAlias,
    AugAssign,
    AnnAssign,
    For,
    AsyncFor,
    While,
    If,
    With,
    AsyncWith,
    Match,
    Raise,
    Try,
    TryStar,
    Assert,
    Import,
    ImportFrom,
    Global,
    Nonlocal,
    Expr,
    Pass,
    Break,
    Continue,
};

struct Stmt {
    StmtKind kind;
    // From the statement's keyword (for a definition, `def`, `async` or `class`, never a
    // decorator) to the end of its last body statement.
    Range range;

    template <class T>
    const T* as() const {
        return T::matches(kind) ? static_cast<const T*>(this) : nullptr;
    }
};

using Body = std::span<const Stmt* const>;

struct Arg {
    std::string_view name;
    const Expr* annotation;  // nullptr when absent
    Range range;
};

struct Arguments {
    std::span<const Arg> posonlyargs;
    std::span<const Arg> args;
    const Arg* vararg = nullptr;
    std::span<const Arg> kwonlyargs;
    const Arg* kwarg = nullptr;
    // Default values, evaluated where the function is defined: those of the trailing positional
    // parameters, and those of the keyword-only ones (nullptr where one has none).
    std::span<const Expr* const> defaults;
    std::span<const Expr* const> kw_defaults;
};

struct Lambda : Expr {
    static constexpr ExprKind kKind = ExprKind::Lambda;
    Arguments args;
    const Expr* body;
};

struct FunctionDef : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::FunctionDef || k == StmtKind::AsyncFunctionDef; }
    std::string_view name;
    Arguments args;
    std::span<const Expr* const> decorator_list;
    const Expr* returns;  // the return annotation; nullptr when absent
    Body body;
    bool is_async() const { return kind == StmtKind::AsyncFunctionDef; }
};

struct ClassDef : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::ClassDef; }
    std::string_view name;
    std::span<const Expr* const> bases;
    std::span<const Keyword> keywords;
    std::span<const Expr* const> decorator_list;
    Body body;
};

// For / AsyncFor / While / If: a body and an else part. An `elif` is an `If` alone in `orelse`.
struct Loop : Stmt {
    static bool matches(StmtKind k) {
        return k == StmtKind::For || k == StmtKind::AsyncFor || k == StmtKind::While || k == StmtKind::If;
    }
    const Expr* test;  // the condition of While/If; the iterable of For
    const Expr* target;  // what a For binds; nullptr for While/If
    Body body;
    Body orelse;
};
using If = Loop;

struct WithItem {
    const Expr* context;
    const Expr* target;  // nullptr without `as`
};

struct With : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::With || k == StmtKind::AsyncWith; }
    std::span<const WithItem> items;
    Body body;
};

struct MatchCase {
    Range range;
    Body body;
};

struct Match : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Match; }
    const Expr* subject;
    std::span<const MatchCase> cases;
};

struct ExceptHandler {
    Range range;
    const Expr* type;  // nullptr for a bare `except:`
    std::string_view name;
    Body body;
};

struct Try : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Try || k == StmtKind::TryStar; }
    Body body;
    std::span<const ExceptHandler> handlers;
    Body orelse;
    Body finalbody;
};

// Assign: every target of a chain (`a = b = 1` has two).
struct Assign : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Assign; }
    std::span<const Expr* const> targets;
    const Expr* value;
};

struct AugAssign : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::AugAssign; }
    const Expr* target;
    const Expr* value;
};

struct AnnAssign : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::AnnAssign; }
    const Expr* target;
    const Expr* annotation;
    const Expr* value;  // nullptr without a value
};

struct Alias {
    std::string_view name;    // dotted name as written, without spaces
    std::string_view asname;  // empty without `as`
};

struct Import : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Import; }
    std::span<const Alias> names;
};

struct ImportFrom : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::ImportFrom; }
    std::string_view module;  // empty for `from . import x`
    std::uint32_t level;      // number of leading dots
    std::span<const Alias> names;  // `*` for a star import
    bool is_star() const { return names.size() == 1 && names[0].name == "*"; }
};

struct ExprStmt : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Expr; }
    const Expr* value;
};

struct Assert : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Assert; }
    const Expr* test;
    const Expr* msg;  // nullptr without a message
};

struct Raise : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Raise; }
    const Expr* exc;    // nullptr for a bare `raise`
    const Expr* cause;  // nullptr without `from`
};

struct Delete : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Delete; }
    std::span<const Expr* const> targets;
};

// `global` and `nonlocal`.
struct NameDeclaration : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Global || k == StmtKind::Nonlocal; }
    std::span<const std::string_view> names;
};

struct Return : Stmt {
    static bool matches(StmtKind k) { return k == StmtKind::Return; }
    const Expr* value;  // nullptr for a bare `return`
};

// ---------------------------------------------------------------- ownership

// Bump allocator holding every node and every decoded text of one module.
class Arena {
public:
    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    void* allocate(std::size_t size, std::size_t align);

    template <class T, class... A>
    T* make(A&&... a) {
        static_assert(std::is_trivially_destructible_v<T>);
        return new (allocate(sizeof(T), alignof(T))) T{std::forward<A>(a)...};
    }

    template <class T>
    std::span<const T> copy(const std::vector<T>& v) {
        static_assert(std::is_trivially_destructible_v<T>);
        if (v.empty()) return {};
        T* out = static_cast<T*>(allocate(sizeof(T) * v.size(), alignof(T)));
        for (std::size_t i = 0; i < v.size(); ++i) new (out + i) T(v[i]);
        return {out, v.size()};
    }

    std::string_view copy(std::string_view s);

private:
    std::vector<std::unique_ptr<std::byte[]>> blocks_;
    std::byte* cur_ = nullptr;
    std::size_t left_ = 0;
};

// A parsed module: its top-level statements and the arena that owns them. Move-only; the
// statements stay valid as long as the module lives, wherever it is moved.
struct Module {
    std::unique_ptr<Arena> arena;
    Body body;
    // Where each line of the parsed text starts (byte offsets), counted as CPython's tokenizer
    // counts lines: "\n", "\r\n" and a lone "\r" each end one. The first line starts after a
    // UTF-8 byte order mark. Every line number taken from this tree comes from this one table.
    std::vector<std::uint32_t> lines;

    auto begin() const { return body.begin(); }
    auto end() const { return body.end(); }
    std::size_t size() const { return body.size(); }
    bool empty() const { return body.empty(); }
};

}  // namespace vornale::discovery::syntax
