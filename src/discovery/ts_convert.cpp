// Builds our syntax tree from tree-sitter's concrete tree. Runs after the strictness pass, which
// bounds the tree's depth, so the recursion here stays shallow.
#include <tree_sitter/api.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>

#include "core/files/read_regular.hpp"
#include "discovery/literals.hpp"
#include "discovery/python_ast.hpp"
#include "discovery/ts_grammar.hpp"
#include "discovery/ts_strict.hpp"

namespace vornale::discovery::python_ast {

using namespace syntax;
using ts::K;

namespace {

// A node of the flat pre-order list the strictness pass records.
using N = std::uint32_t;
// Stands for "no node"; 0 cannot, because it is the index of the root. kind(), text(), field() and
// first_named() accept it, while node(), raw() and range() index the list directly and need a real
// node.
constexpr N kNull = 0xFFFFFFFFu;

// One child copied out of the flat list: its index there, the field it fills in its parent, its
// kind, and whether the grammar names it. Keywords and punctuation are unnamed; comments are
// named, so loops that want content test for both.
struct Child {
    N node;
    TSFieldId field;
    K kind;
    bool named;
};

// Walks the flat list recursively and builds the nodes in the arena. Children are gathered in a
// temporary vector and copied once their number is known, because the spans in the nodes need
// contiguous storage. The converter holds references only, so the source, grammar, arena and list
// must outlive it; the finished tree needs just the arena.
class Converter {
public:
    // `src` is the very text the tree was parsed from, so node offsets index it directly. `base`
    // is the number of bytes cut off in front of it and is added to ranges alone.
    Converter(std::string_view src, std::uint32_t base, const ts::Grammar& g, Arena& arena,
              const std::vector<ts::FlatNode>& flat)
        : src_(src), base_(base), g_(g), arena_(arena), flat_(flat) {}

    // The root is entry 0 of the pre-order list.
    Body module() { return flat_.empty() ? Body{} : block_items(0); }

private:
    std::string_view src_;
    std::uint32_t base_;
    const ts::Grammar& g_;
    Arena& arena_;
    const std::vector<ts::FlatNode>& flat_;

    // ---------------------------------------------------------------- helpers

    // The children of a node, read from the flat list without touching the tree.
    class ChildRange {
    public:
        // Steps from sibling to sibling. A node's `end` is the index just past its subtree, which
        // is also where its next sibling sits. With a parent at 0 ending at 6, a child at 1 ending
        // at 4 and another at 4 ending at 6, the walk starts at 1, jumps to 4, reaches 6 and
        // stops.
        class iterator {
        public:
            iterator(const std::vector<ts::FlatNode>& flat, N at) : flat_(&flat), at_(at) {}
            // Returns by value; a `const Child&` in a range-for keeps the temporary alive for one
            // pass of the loop, so keep the node index and not a pointer to the Child.
            Child operator*() const {
                const ts::FlatNode& f = (*flat_)[at_];
                return {at_, f.field, f.kind, f.named};
            }
            iterator& operator++() {
                at_ = (*flat_)[at_].end;
                return *this;
            }
            bool operator!=(const iterator& o) const { return at_ != o.at_; }

        private:
            const std::vector<ts::FlatNode>* flat_;
            N at_;
        };
        // The first child directly follows its parent. A leaf ends at n + 1, which makes first_
        // equal to last_ and the range empty.
        ChildRange(const std::vector<ts::FlatNode>& flat, N n)
            : flat_(flat), first_(n + 1), last_(flat[n].end) {}
        iterator begin() const { return {flat_, first_}; }
        iterator end() const { return {flat_, last_}; }
        bool empty() const { return first_ >= last_; }
        // Walks from the first child, so the cost grows with i, and i must be below the number of
        // children.
        Child operator[](std::size_t i) const {
            auto it = begin();
            while (i-- > 0) ++it;
            return *it;
        }

    private:
        const std::vector<ts::FlatNode>& flat_;
        N first_;
        N last_;
    };

    ChildRange children(N n) const { return ChildRange(flat_, n); }

    K kind(N n) const { return n == kNull ? K::Unknown : flat_[n].kind; }
    TSNode node(N n) const { return flat_[n].node; }

    // A view into the parsed text, without a copy, for reading on the spot. What a node keeps goes
    // through text() instead, because parse_file() moves the source string afterwards and a move
    // can relocate its bytes.
    std::string_view raw(N n) const {
        std::uint32_t s = ts_node_start_byte(node(n)), e = ts_node_end_byte(node(n));
        return src_.substr(s, e - s);
    }
    // Identifiers and other texts point into the source, which the arena copies.
    std::string_view text(N n) { return n == kNull ? std::string_view{} : arena_.copy(raw(n)); }
    // Offsets count from the start of the file. After a byte-order mark base_ is 3, so a node at
    // bytes 0 to 4 of the parsed text gets the range 3 to 7.
    Range range(N n) const { return {ts_node_start_byte(node(n)) + base_, ts_node_end_byte(node(n)) + base_}; }

    // Gives the first direct child that fills field `f`. A null node yields kNull, so lookups can
    // be chained. Where several children fill one field, as the names of an import do, the caller
    // has to loop over children() itself.
    N field(N n, TSFieldId f) const {
        if (n == kNull) return kNull;
        for (Child c : children(n))
            if (c.field == f) return c.node;
        return kNull;
    }

    // The first named child that is not a comment.
    N first_named(N n) const {
        if (n == kNull) return kNull;
        for (Child c : children(n))
            if (c.named && c.kind != K::Comment) return c.node;
        return kNull;
    }

    // Entry n + 1 belongs to n only when n has children; otherwise it is some later node, hence
    // the test. Callers use this to spot a leading `async`.
    K first_child_kind(N n) const { return n + 1 < flat_[n].end ? flat_[n + 1].kind : K::Unknown; }

    static bool is_null(N n) { return n == kNull; }

    template <class T>
    T* make_expr(ExprKind kind, N n) {
        // `T{}` value-initializes the node, so members the caller does not set are null, empty or
        // zero. A `kind` that differs from T::kKind would make as<T>() cast to the wrong type.
        T* e = arena_.make<T>();
        e->kind = kind;
        e->range = range(n);
        return e;
    }

    // Keeps the range alone. It serves for expressions whose content is not modelled, and also
    // fills in for an operand that is not there, so that the pointer is not null.
    const Expr* other(N n) { return make_expr<Expr>(ExprKind::Other, n); }

    // ---------------------------------------------------------------- expressions

    const Expr* expr(N n) {
        // Dispatches on the grammar's kind; kinds without a case become `Other`, so the result is
        // non-null. `n` must be a real node: kNull would reach the default case, where other()
        // reads its range from the list.
        switch (kind(n)) {
            case K::Identifier: {
                auto* e = make_expr<Name>(ExprKind::Name, n);
                e->id = text(n);
                return e;
            }
            case K::Attribute: {
                auto* e = make_expr<Attribute>(ExprKind::Attribute, n);
                e->value = expr(field(n, g_.f_object));
                e->attr = text(field(n, g_.f_attribute));
                return e;
            }
            case K::Call: return call(n);
            case K::Subscript: {
                auto* e = make_expr<Subscript>(ExprKind::Subscript, n);
                e->value = expr(field(n, g_.f_value));
                N sub = field(n, g_.f_subscript);
                e->slice = is_null(sub) ? nullptr : expr(sub);
                return e;
            }
            case K::GenericType: {
                // `Fixture[X]` in an annotation: a subscript of the name.
                auto* e = make_expr<Subscript>(ExprKind::Subscript, n);
                // The first child is the name being subscripted. The bracketed part is a
                // TypeParameter, kept as an `Other` with its range, so the types inside it are not
                // converted; without one the slice stays null.
                auto ch = children(n);
                e->value = ch.empty() ? other(n) : expr(ch[0].node);
                e->slice = nullptr;
                for (const Child& c : ch)
                    if (c.kind == K::TypeParameter) e->slice = other(c.node);
                return e;
            }
            // A `Type` node only wraps the expression of an annotation, so the inner expression is
            // returned and the wrapper leaves no trace in the tree.
            case K::Type: {
                N inner = first_named(n);
                return is_null(inner) ? other(n) : expr(inner);
            }
            // Parentheses leave no node either: `(x)` gives the node of x with the range of x,
            // brackets excluded. Comments inside the brackets are passed over.
            case K::ParenthesizedExpression: {
                N inner = kNull;
                for (const Child& c : children(n))
                    if (c.named && c.kind != K::Comment) inner = c.node;
                return is_null(inner) ? other(n) : expr(inner);
            }
            case K::Await: {
                auto* e = make_expr<Await>(ExprKind::Await, n);
                N inner = first_named(n);
                e->value = is_null(inner) ? other(n) : expr(inner);
                return e;
            }
            case K::UnaryOperator: {
                auto* e = make_expr<UnaryOp>(ExprKind::UnaryOp, n);
                N op = field(n, g_.f_operator);
                K ok = is_null(op) ? K::Unknown : kind(op);
                // What is neither `-` nor `+` is taken as `~`, the one operator left for this
                // kind; `not` has a kind of its own below.
                e->op = ok == K::TokMinus ? UnaryOpKind::USub : ok == K::TokPlus ? UnaryOpKind::UAdd : UnaryOpKind::Invert;
                e->operand = expr(field(n, g_.f_argument));
                return e;
            }
            case K::NotOperator: {
                auto* e = make_expr<UnaryOp>(ExprKind::UnaryOp, n);
                e->op = UnaryOpKind::Not;
                e->operand = expr(field(n, g_.f_argument));
                return e;
            }
            case K::List: return sequence<List>(ExprKind::List, n);
            case K::Tuple:
            // An expression list is a tuple written without parentheses, as in `return a, b`, so
            // both become the same node type.
            case K::ExpressionList: return sequence<Tuple>(ExprKind::Tuple, n);
            case K::Set: return sequence<Set>(ExprKind::Set, n);
            case K::ListSplat: {
                auto* e = make_expr<Starred>(ExprKind::Starred, n);
                N inner = first_named(n);
                e->value = is_null(inner) ? other(n) : expr(inner);
                return e;
            }
            case K::Dictionary: {
                auto* e = make_expr<Dict>(ExprKind::Dict, n);
                // Both vectors grow by one slot per entry, so the same index in keys and values
                // means the same entry. `{'a': 1, **m}` gives the keys 'a' and null, and the
                // values 1 and m.
                std::vector<const Expr*> keys, values;
                for (const Child& c : children(n)) {
                    if (c.kind == K::Pair) {
                        keys.push_back(expr(field(c.node, g_.f_key)));
                        values.push_back(expr(field(c.node, g_.f_value)));
                    } else if (c.kind == K::DictionarySplat) {
                        keys.push_back(nullptr);
                        N inner = first_named(c.node);
                        values.push_back(is_null(inner) ? other(c.node) : expr(inner));
                    }
                }
                e->keys = arena_.copy(keys);
                e->values = arena_.copy(values);
                return e;
            }
            case K::Integer:
            case K::Float: {
                auto* e = make_expr<Constant>(ExprKind::Constant, n);
                // The value comes from the source spelling. A number that parse_number() does not
                // accept is kept as a Float of 0.0, so the node is still a Constant.
                auto num = literals::parse_number(raw(n));
                e->number = num ? num->value : 0.0;
                e->constant_kind = !num                                    ? ConstantKind::Float
                                   : num->kind == literals::Number::Complex ? ConstantKind::Complex
                                   : num->kind == literals::Number::Float   ? ConstantKind::Float
                                                                            : ConstantKind::Int;
                return e;
            }
            case K::True:
            case K::False: {
                auto* e = make_expr<Constant>(ExprKind::Constant, n);
                e->constant_kind = ConstantKind::Bool;
                e->truth = kind(n) == K::True;
                return e;
            }
            case K::None: {
                auto* e = make_expr<Constant>(ExprKind::Constant, n);
                e->constant_kind = ConstantKind::None;
                return e;
            }
            case K::Ellipsis: {
                auto* e = make_expr<Constant>(ExprKind::Constant, n);
                e->constant_kind = ConstantKind::Ellipsis;
                return e;
            }
            // A single literal is handled as a concatenation of one part, so prefixes and escapes
            // take the same path in both cases.
            case K::String: return strings(n, {n});
            case K::ConcatenatedString: {
                std::vector<N> parts;
                for (const Child& c : children(n))
                    if (c.kind == K::String) parts.push_back(c.node);
                return strings(n, parts);
            }
            default: return other(n);
        }
    }

    // T must derive from Sequence, which supplies `elts`. Elements stay in source order, and `[]`
    // or `()` gives an empty span.
    template <class T>
    const Expr* sequence(ExprKind kind, N n) {
        auto* e = make_expr<T>(kind, n);
        std::vector<const Expr*> elts;
        for (const Child& c : children(n))
            if (c.named && c.kind != K::Comment) elts.push_back(expr(c.node));
        e->elts = arena_.copy(elts);
        return e;
    }

    // Merges adjacent literals into one node that spans `whole`. The flags add up over the parts,
    // and afterwards a template prefix outranks a format prefix, which outranks bytes. So `'a'
    // f'{x}'` is one JoinedStr, while `'a' 'b'` is one Str constant.
    const Expr* strings(N whole, const std::vector<N>& parts) {
        bool format = false, templ = false, bytes = false;
        std::string value;
        for (N s : parts) {
            // The first child of a string is the opening token, prefix and quotes together, and
            // the last is the closing quotes; the body is the bytes between them. For `rb'x'` the
            // opening token is `rb'`, the quote is found at 2, and the prefix is `rb`.
            TSNode sn = node(s);
            TSNode start = ts_node_child(sn, 0);
            TSNode end = ts_node_child(sn, ts_node_child_count(sn) - 1);
            std::string_view st = src_.substr(ts_node_start_byte(start), ts_node_end_byte(start) - ts_node_start_byte(start));
            std::size_t q = st.find_first_of("'\"");
            auto prefix = literals::parse_prefix(st.substr(0, q == std::string_view::npos ? 0 : q));
            format |= prefix.format;
            templ |= prefix.template_;
            bytes |= prefix.bytes;
            // These parts add no decoded text, but the loop goes on because a later part can still
            // set a flag.
            if (prefix.format || prefix.template_) continue;
            std::uint32_t b = ts_node_end_byte(start), e = ts_node_start_byte(end);
            literals::decode_string_body(src_.substr(b, e - b), prefix, value);
        }
        if (templ) return make_expr<TemplateStr>(ExprKind::TemplateStr, whole);
        if (format) return make_expr<JoinedStr>(ExprKind::JoinedStr, whole);
        auto* c = make_expr<Constant>(ExprKind::Constant, whole);
        c->constant_kind = bytes ? ConstantKind::Bytes : ConstantKind::Str;
        // The decoded value is a local string, so the node needs its own copy in the arena.
        c->text = arena_.copy(value);
        return c;
    }

    const Expr* call(N n) {
        auto* e = make_expr<Call>(ExprKind::Call, n);
        e->func = expr(field(n, g_.f_function));
        N args = field(n, g_.f_arguments);
        std::vector<const Expr*> pos;
        std::vector<Keyword> kws;
        // In `f(x for x in y)` the generator node takes the place of the argument list. It becomes
        // the single positional argument, as an `Other`; passing it to arguments() would take its
        // parts for separate arguments.
        if (!is_null(args) && kind(args) == K::GeneratorExpression) {
            pos.push_back(other(args));
        } else if (!is_null(args)) {
            arguments(args, pos, kws);
        }
        e->args = arena_.copy(pos);
        e->keywords = arena_.copy(kws);
        return e;
    }

    // Appends to the two vectors, for calls and for the base list of a class. Order is kept within
    // each vector but not between them: `f(*a, k=1, *b)` gives the positional arguments *a and *b,
    // and the keyword k.
    void arguments(N list, std::vector<const Expr*>& pos, std::vector<Keyword>& kws) {
        for (const Child& c : children(list)) {
            if (!c.named || c.kind == K::Comment) continue;
            if (c.kind == K::KeywordArgument) {
                N name = field(c.node, g_.f_name);
                kws.push_back({text(name), false, expr(field(c.node, g_.f_value)), range(c.node)});
            } else if (c.kind == K::DictionarySplat) {
                N inner = first_named(c.node);
                kws.push_back({{}, true, is_null(inner) ? other(c.node) : expr(inner), range(c.node)});
            } else {
                pos.push_back(expr(c.node));
            }
        }
    }

    // ---------------------------------------------------------------- statements

    template <class T>
    T* make_stmt(StmtKind kind, N n) {
        // The range is at first that of the grammar node. Callers that convert a body set the end
        // again afterwards with end_at_body() or by hand.
        T* s = arena_.make<T>();
        s->kind = kind;
        s->range = range(n);
        return s;
    }

    // The statements of a block or of the module; comments dropped.
    Body block_items(N block) {
        std::vector<const Stmt*> out;
        for (const Child& c : children(block)) {
            if (!c.named || c.kind == K::Comment || c.kind == K::LineContinuation) continue;
            // A null result is dropped here, so a Body holds no null pointers and its last entry
            // can be read without a test.
            if (const Stmt* s = statement(c.node, c.kind)) out.push_back(s);
        }
        return arena_.copy(out);
    }

    // An absent block gives an empty body, so callers can pass the result of field() for an
    // optional clause.
    Body block_of(N n) { return is_null(n) ? Body{} : block_items(n); }

    // A statement's end is the end of its last body statement (trailing comments excluded).
    static void end_at_body(Stmt* s, Body body) {
        // The last statement already has its final end, because a block is converted before the
        // statement around it is closed. With an empty body the range stays as it was.
        if (!body.empty()) s->range.end = body.back()->range.end;
    }

    // `k` must be the kind of `n`, which the caller already holds in its Child. Null means that
    // the node gives no statement.
    const Stmt* statement(N n, K k) {
        switch (k) {
            case K::ExpressionStatement: return expression_statement(n);
            case K::DecoratedDefinition: {
                // Decorators are gathered from top to bottom. The definition is then built from
                // its own node and not from this wrapper, which is what keeps the decorators out
                // of its range.
                std::vector<const Expr*> decorators;
                N def = kNull;
                for (const Child& c : children(n)) {
                    if (c.kind == K::Decorator) {
                        N inner = first_named(c.node);
                        decorators.push_back(is_null(inner) ? other(c.node) : expr(inner));
                    } else if (c.kind == K::FunctionDefinition || c.kind == K::ClassDefinition) {
                        def = c.node;
                    }
                }
                if (is_null(def)) return nullptr;
                auto decos = arena_.copy(decorators);
                if (kind(def) == K::FunctionDefinition) return function(def, decos);
                return class_def(def, decos);
            }
            case K::FunctionDefinition: return function(n, {});
            case K::ClassDefinition: return class_def(n, {});
            case K::IfStatement: return if_chain(n);
            case K::ForStatement: {
                // The grammar uses one kind for `for` and `async for`; the leading token tells
                // them apart. The same holds for `with` and for function definitions.
                bool is_async = first_child_kind(n) == K::TokAsync;
                auto* s = make_stmt<Loop>(is_async ? StmtKind::AsyncFor : StmtKind::For, n);
                s->test = expr(field(n, g_.f_right));
                s->body = block_of(field(n, g_.f_body));
                s->orelse = else_body(field(n, g_.f_alternative));
                // An else part stands after the body, so when it has statements it decides where
                // the loop ends.
                end_at_body(s, s->orelse.empty() ? s->body : s->orelse);
                return s;
            }
            case K::WhileStatement: {
                auto* s = make_stmt<Loop>(StmtKind::While, n);
                s->test = expr(field(n, g_.f_condition));
                s->body = block_of(field(n, g_.f_body));
                s->orelse = else_body(field(n, g_.f_alternative));
                end_at_body(s, s->orelse.empty() ? s->body : s->orelse);
                return s;
            }
            case K::WithStatement: {
                bool is_async = first_child_kind(n) == K::TokAsync;
                auto* s = make_stmt<With>(is_async ? StmtKind::AsyncWith : StmtKind::With, n);
                s->body = block_of(field(n, g_.f_body));
                end_at_body(s, s->body);
                return s;
            }
            case K::TryStatement: return try_stmt(n);
            case K::MatchStatement: {
                auto* s = make_stmt<Match>(StmtKind::Match, n);
                N subject = field(n, g_.f_subject);
                s->subject = is_null(subject) ? other(n) : expr(subject);
                std::vector<MatchCase> cases;
                N body = field(n, g_.f_body);
                if (!is_null(body)) {
                    for (const Child& c : children(body)) {
                        if (c.kind != K::CaseClause) continue;
                        N cb = field(c.node, g_.f_consequence);
                        MatchCase mc{range(c.node), block_of(cb)};
                        // Each case is cut back to its last statement before it is stored, because
                        // the match takes its own end from the last stored case.
                        if (!mc.body.empty()) mc.range.end = mc.body.back()->range.end;
                        cases.push_back(mc);
                    }
                }
                s->cases = arena_.copy(cases);
                if (!cases.empty()) s->range.end = cases.back().range.end;
                return s;
            }
            case K::ReturnStatement: {
                auto* s = make_stmt<Return>(StmtKind::Return, n);
                N v = first_named(n);
                // A bare `return` has no named child and gets null. `return a, b` has one, an
                // expression list, which expr() turns into a Tuple.
                s->value = is_null(v) || kind(v) == K::Comment ? nullptr : expr(v);
                return s;
            }
            case K::AssertStatement: {
                auto* s = make_stmt<Assert>(StmtKind::Assert, n);
                // Condition and message are told apart by position: the first named child that is
                // not a comment is the condition, and a second one is the message.
                std::vector<N> parts;
                for (const Child& c : children(n))
                    if (c.named && c.kind != K::Comment) parts.push_back(c.node);
                s->test = parts.empty() ? other(n) : expr(parts[0]);
                s->msg = parts.size() > 1 ? expr(parts[1]) : nullptr;
                return s;
            }
            case K::ImportStatement: {
                auto* s = make_stmt<syntax::Import>(StmtKind::Import, n);
                std::vector<Alias> names;
                // The name field repeats once per module, so all children are tested. `import a,
                // b.c as d` gives two aliases: `a` with an empty asname, and `b.c` with the asname
                // `d`.
                for (const Child& c : children(n))
                    if (c.field == g_.f_name) names.push_back(alias(c.node));
                s->names = arena_.copy(names);
                return s;
            }
            case K::ImportFromStatement:
            case K::FutureImportStatement: return import_from(n, k == K::FutureImportStatement);
            case K::DeleteStatement: return make_stmt<Stmt>(StmtKind::Delete, n);
            case K::RaiseStatement: return make_stmt<Stmt>(StmtKind::Raise, n);
            case K::PassStatement: return make_stmt<Stmt>(StmtKind::Pass, n);
            case K::BreakStatement: return make_stmt<Stmt>(StmtKind::Break, n);
            case K::ContinueStatement: return make_stmt<Stmt>(StmtKind::Continue, n);
            case K::GlobalStatement: return make_stmt<Stmt>(StmtKind::Global, n);
            case K::NonlocalStatement: return make_stmt<Stmt>(StmtKind::Nonlocal, n);
            case K::TypeAliasStatement: return make_stmt<Stmt>(StmtKind::TypeAlias, n);
            case K::PrintStatement: {
                // Only the Python 3 reading passes the checks: `print >>f, x`, an expression.
                auto* s = make_stmt<ExprStmt>(StmtKind::Expr, n);
                s->value = other(n);
                return s;
            }
            default: return nullptr;
        }
    }

    const Stmt* expression_statement(N n) {
        // The grammar wraps assignments and plain expressions in the same statement kind, so a
        // single part decides by its own kind. Several parts, as in `a, b` on a line of its own,
        // have no node around them and are put into a Tuple that spans the statement.
        std::vector<N> parts;
        for (const Child& c : children(n))
            if (c.named && c.kind != K::Comment) parts.push_back(c.node);
        if (parts.size() == 1 && kind(parts[0]) == K::Assignment) return assignment(n, parts[0]);
        if (parts.size() == 1 && kind(parts[0]) == K::AugmentedAssignment) {
            auto* s = make_stmt<AugAssign>(StmtKind::AugAssign, n);
            s->target = expr(field(parts[0], g_.f_left));
            s->value = expr(field(parts[0], g_.f_right));
            return s;
        }
        auto* s = make_stmt<ExprStmt>(StmtKind::Expr, n);
        if (parts.size() == 1) {
            s->value = expr(parts[0]);
        } else {
            auto* t = make_expr<Tuple>(ExprKind::Tuple, n);
            std::vector<const Expr*> elts;
            for (N p : parts) elts.push_back(expr(p));
            t->elts = arena_.copy(elts);
            s->value = t;
        }
        return s;
    }

    // `stmt` gives the range and `a` is the assignment inside it. A type makes it an AnnAssign,
    // whose value is null for a bare declaration such as `x: int`.
    const Stmt* assignment(N stmt, N a) {
        N type = field(a, g_.f_type);
        if (!is_null(type)) {
            auto* s = make_stmt<AnnAssign>(StmtKind::AnnAssign, stmt);
            s->target = expr(field(a, g_.f_left));
            s->annotation = expr(type);
            N right = field(a, g_.f_right);
            s->value = is_null(right) ? nullptr : expr(right);
            return s;
        }
        auto* s = make_stmt<Assign>(StmtKind::Assign, stmt);
        std::vector<const Expr*> targets;
        N cur = a;
        // A chain nests on the right: in `a = b = 1` the right side of the outer assignment is the
        // assignment `b = 1`. The loop descends as long as that is so, collecting a and then b as
        // targets, and takes 1 as the value at the bottom.
        for (;;) {
            targets.push_back(expr(field(cur, g_.f_left)));
            N right = field(cur, g_.f_right);
            if (is_null(right)) {
                s->value = other(cur);
                break;
            }
            if (kind(right) != K::Assignment) {
                s->value = expr(right);
                break;
            }
            cur = right;
        }
        s->targets = arena_.copy(targets);
        return s;
    }

    // `n` is either an AliasedImport, which holds a name and an alias, or the dotted name itself.
    Alias alias(N n) {
        if (kind(n) == K::AliasedImport) return {dotted(field(n, g_.f_name)), text(field(n, g_.f_alias))};
        return {dotted(n), {}};
    }

    // A dotted name without the spaces or comments that may sit between its parts.
    std::string_view dotted(N n) {
        if (is_null(n)) return {};
        // `a . b` has the identifiers a and b as children and comes out as `a.b`. The result is
        // built in a local string, so the arena has to take a copy.
        std::string out;
        for (const Child& c : children(n)) {
            if (c.kind != K::Identifier) continue;
            if (!out.empty()) out += '.';
            out += raw(c.node);
        }
        return arena_.copy(out);
    }

    const Stmt* import_from(N n, bool future) {
        auto* s = make_stmt<ImportFrom>(StmtKind::ImportFrom, n);
        s->level = 0;
        std::vector<Alias> names;
        if (future) {
            // The module name of this statement comes from its kind and not from a child. The
            // literal has static storage, so the view stays valid without an arena copy.
            s->module = "__future__";
        } else {
            N mod = field(n, g_.f_module_name);
            if (!is_null(mod) && kind(mod) == K::RelativeImport) {
                for (const Child& c : children(mod)) {
                    if (c.kind == K::ImportPrefix) {
                        // Dots are counted one character at a time, so anything else in the prefix
                        // adds nothing. `from ...pkg import x` gives level 3 and module `pkg`.
                        for (char ch : raw(c.node)) s->level += ch == '.';
                    } else if (c.kind == K::DottedName) {
                        s->module = dotted(c.node);
                    }
                }
            } else {
                s->module = dotted(mod);
            }
        }
        for (const Child& c : children(n)) {
            // The star is recognized by kind and stored as a single alias named `*`, the form that
            // is_star() looks for.
            if (c.kind == K::WildcardImport) names.push_back({"*", {}});
            else if (c.field == g_.f_name) names.push_back(alias(c.node));
        }
        s->names = arena_.copy(names);
        return s;
    }

    // `alt` is the whole else clause, and its statements sit one level down in its body field.
    // Without a clause the result is an empty body.
    Body else_body(N alt) {
        if (is_null(alt)) return {};
        return block_of(field(alt, g_.f_body));
    }

    // Serves plain and decorated definitions. `decorators` must already lie in the arena, because
    // the node stores the span as it is; a plain definition passes an empty one.
    const Stmt* function(N n, std::span<const Expr* const> decorators) {
        bool is_async = first_child_kind(n) == K::TokAsync;
        auto* s = make_stmt<FunctionDef>(is_async ? StmtKind::AsyncFunctionDef : StmtKind::FunctionDef, n);
        s->name = text(field(n, g_.f_name));
        s->decorator_list = decorators;
        s->args = parameters(field(n, g_.f_parameters));
        s->body = block_of(field(n, g_.f_body));
        end_at_body(s, s->body);
        return s;
    }

    Arguments parameters(N params) {
        Arguments a;
        if (is_null(params)) return a;
        // Parameters gather in `positional` until a star, then in `kwonly`; a `/` moves what has
        // been gathered so far to posonlyargs. In `def f(a, /, b, *, c)` the slash takes a, b is
        // left for args at the end, and c comes after the star and goes to kwonlyargs.
        std::vector<Arg> positional, kwonly;
        bool after_star = false;
        for (const Child& c : children(params)) {
            if (!c.named || c.kind == K::Comment) continue;
            switch (c.kind) {
                case K::PositionalSeparator:
                    a.posonlyargs = arena_.copy(positional);
                    positional.clear();
                    break;
                case K::KeywordSeparator: after_star = true; break;
                case K::ListSplatPattern: {
                    N name = first_named(c.node);
                    a.vararg = arena_.make<Arg>(Arg{is_null(name) ? std::string_view{} : text(name), nullptr, range(c.node)});
                    // `*args` opens the keyword-only part just as a bare `*` does: in `def
                    // f(*args, k)` k can only be passed by name.
                    after_star = true;
                    break;
                }
                case K::DictionarySplatPattern: {
                    N name = first_named(c.node);
                    a.kwarg = arena_.make<Arg>(Arg{is_null(name) ? std::string_view{} : text(name), nullptr, range(c.node)});
                    break;
                }
                case K::TypedParameter: {
                    // `*args: T` and `**kw: T` arrive as typed parameters around a splat pattern.
                    N inner = first_named(c.node);
                    const Expr* ann = nullptr;
                    N type = field(c.node, g_.f_type);
                    if (!is_null(type)) ann = expr(type);
                    K ik = is_null(inner) ? K::Unknown : kind(inner);
                    if (ik == K::ListSplatPattern || ik == K::DictionarySplatPattern) {
                        // The name is one level further down, inside the splat pattern, while the
                        // annotation and the range belong to the outer node. The break below then
                        // leaves the switch, so the parameter is not also pushed as an ordinary
                        // one.
                        N name = first_named(inner);
                        Arg* arg = arena_.make<Arg>(Arg{is_null(name) ? std::string_view{} : text(name), ann, range(c.node)});
                        if (ik == K::ListSplatPattern) {
                            a.vararg = arg;
                            after_star = true;
                        } else {
                            a.kwarg = arg;
                        }
                        break;
                    }
                    (after_star ? kwonly : positional).push_back({text(inner), ann, range(c.node)});
                    break;
                }
                case K::DefaultParameter:
                case K::TypedDefaultParameter: {
                    // Both kinds carry the name in a field, unlike a typed parameter, whose name
                    // is its first named child. `a=1` has no type and gets a null annotation.
                    N type = field(c.node, g_.f_type);
                    (after_star ? kwonly : positional)
                        .push_back({text(field(c.node, g_.f_name)), is_null(type) ? nullptr : expr(type), range(c.node)});
                    break;
                }
                case K::Identifier:
                    (after_star ? kwonly : positional).push_back({text(c.node), nullptr, range(c.node)});
                    break;
                default: break;
            }
        }
        a.args = arena_.copy(positional);
        a.kwonlyargs = arena_.copy(kwonly);
        return a;
    }

    const Stmt* class_def(N n, std::span<const Expr* const> decorators) {
        auto* s = make_stmt<ClassDef>(StmtKind::ClassDef, n);
        s->name = text(field(n, g_.f_name));
        s->decorator_list = decorators;
        N supers = field(n, g_.f_superclasses);
        // `class A:` has no such node, and both spans stay empty. Otherwise the list reads like
        // the arguments of a call: `class A(B, metaclass=M)` gives the base B and the keyword
        // metaclass.
        if (!is_null(supers)) {
            std::vector<const Expr*> bases;
            std::vector<Keyword> kws;
            arguments(supers, bases, kws);
            s->bases = arena_.copy(bases);
            s->keywords = arena_.copy(kws);
        }
        s->body = block_of(field(n, g_.f_body));
        end_at_body(s, s->body);
        return s;
    }

    // `if` / `elif` / `else`: each `elif` becomes an `If` alone in its predecessor's `orelse`.
    const Stmt* if_chain(N n) {
        auto* head = make_stmt<Loop>(StmtKind::If, n);
        head->test = expr(field(n, g_.f_condition));
        head->body = block_of(field(n, g_.f_consequence));
        end_at_body(head, head->body);
        // Holds the `if` and each `elif` in source order; a new clause hangs on the last link. For
        // `if a`, `elif b`, `else`, the If for b goes into the orelse of a, and the else
        // statements go into the orelse of b.
        std::vector<Loop*> chain{head};
        for (const Child& c : children(n)) {
            if (c.kind == K::ElifClause) {
                auto* e = make_stmt<Loop>(StmtKind::If, c.node);
                e->test = expr(field(c.node, g_.f_condition));
                e->body = block_of(field(c.node, g_.f_consequence));
                end_at_body(e, e->body);
                // The body must not point at this local array, so its one element is copied into
                // the arena.
                const Stmt* one[] = {e};
                chain.back()->orelse = arena_.copy(std::vector<const Stmt*>(one, one + 1));
                chain.push_back(e);
            } else if (c.kind == K::ElseClause) {
                chain.back()->orelse = block_of(field(c.node, g_.f_body));
            }
        }
        // Every link ends where the chain ends.
        std::uint32_t end = chain.back()->orelse.empty() ? chain.back()->range.end : chain.back()->orelse.back()->range.end;
        // With an `if` body ending at byte 20, an `elif` body at 40 and an `else` at 60, both
        // links end at 60.
        for (Loop* l : chain) l->range.end = end;
        return head;
    }

    const Stmt* try_stmt(N n) {
        bool star = false;
        std::vector<ExceptHandler> handlers;
        Body orelse, finalbody;
        for (const Child& c : children(n)) {
            if (c.kind == K::ExceptClause || c.kind == K::ExceptGroupClause) {
                // One `except*` clause turns the whole statement into a TryStar; Python does not
                // allow both forms in one `try`.
                star |= c.kind == K::ExceptGroupClause;
                ExceptHandler h{range(c.node), nullptr, {}, {}};
                // The parts of a clause are told apart by kind: the block is the body, an `as`
                // pattern holds type and name, and the first other part is the type. `except E as
                // e:` gives the type E and the name e, while `except:` leaves the type null.
                for (const Child& hc : children(c.node)) {
                    if (!hc.named || hc.kind == K::Comment) continue;
                    if (hc.kind == K::Block) {
                        h.body = block_items(hc.node);
                    } else if (hc.kind == K::AsPattern) {
                        N type = first_named(hc.node);
                        h.type = is_null(type) ? nullptr : expr(type);
                        N alias = field(hc.node, g_.f_alias);
                        // The alias field wraps the name, so the identifier is its first named
                        // child.
                        if (!is_null(alias)) h.name = text(first_named(alias));
                    } else if (h.type == nullptr) {
                        h.type = expr(hc.node);
                    }
                }
                // This has to come before the push, which stores a copy, because the statement may
                // later take its end from the last stored handler.
                if (!h.body.empty()) h.range.end = h.body.back()->range.end;
                handlers.push_back(h);
            } else if (c.kind == K::ElseClause) {
                orelse = block_of(field(c.node, g_.f_body));
            } else if (c.kind == K::FinallyClause) {
                // The block is looked up by kind; the first named child, which may be a comment,
                // is used only when there is no block.
                N b = first_named(c.node);
                for (const Child& fc : children(c.node))
                    if (fc.kind == K::Block) b = fc.node;
                finalbody = block_of(b);
            }
        }
        auto* s = make_stmt<Try>(star ? StmtKind::TryStar : StmtKind::Try, n);
        s->body = block_of(field(n, g_.f_body));
        s->handlers = arena_.copy(handlers);
        s->orelse = orelse;
        s->finalbody = finalbody;
        Body last = !finalbody.empty() ? finalbody : !orelse.empty() ? orelse : s->body;
        // The parts stand in the order body, handlers, else, finally, and the last one present
        // sets the end. `try`/`except` ends with its last handler, and `try`/`except`/`else` with
        // the else statements.
        if (!finalbody.empty() || !orelse.empty() || handlers.empty()) end_at_body(s, last);
        else s->range.end = handlers.back().range.end;
        return s;
    }
};

// Lets a unique_ptr free a parser made by tree-sitter's C interface, which has its own delete
// function.
struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// One parser per thread: parsers are not shareable, the language object is.
TSParser* thread_parser() {
    // Made on a thread's first call and freed when that thread ends. Without a language, or when
    // tree-sitter refuses it as incompatible, the pointer stays null for the life of the thread,
    // and parse_source() returns nothing on each call there.
    thread_local std::unique_ptr<TSParser, ParserDeleter> parser = [] {
        std::unique_ptr<TSParser, ParserDeleter> p(ts_parser_new());
        const ts::Grammar& g = ts::grammar();
        if (g.language == nullptr || !ts_parser_set_language(p.get(), g.language)) p.reset();
        return p;
    }();
    return parser.get();
}

struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// Accepts strict UTF-8 only: null bytes, broken or cut-off sequences, overlong forms, surrogates
// and values above 0x10FFFF all fail. Empty text passes.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            if (c == 0) return false;  // CPython refuses null bytes in source
            ++p;
            continue;
        }
        int len;
        std::uint32_t cp;
        // The first byte gives the length and the highest bits. For 0xC3 0xA9 the length is 2 and
        // cp starts as 3; the second byte adds its low six bits, (3 << 6) | 0x29 = 0xE9.
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        // Tested before the continuation bytes are read, so a sequence cut off by the end of the
        // text does not lead past it.
        if (end - p < len) return false;
        for (int i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Each length has a smallest value it may encode. 0xC0 0x80 decodes to 0 in two bytes,
        // which is below 0x80, so it fails as overlong.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

// The encoding named by a coding declaration on one line, if the line holds one.
std::optional<std::string_view> coding_cookie(std::string_view line) {
    // The comment must be the first thing on the line after blanks, so `x = 1  # coding: latin-1`
    // names no encoding.
    std::size_t i = line.find_first_not_of(" \t\f");
    if (i == std::string_view::npos || line[i] != '#') return std::nullopt;
    // The sign must follow the word directly. In `# coding: utf-8` the word is at 2, the colon at
    // 8 and the name starts at 10. The size test comes before the character tests and keeps at + 6
    // inside the line.
    std::size_t at = line.find("coding", i);
    if (at == std::string_view::npos || at + 6 >= line.size() || (line[at + 6] != ':' && line[at + 6] != '=')) return std::nullopt;
    std::size_t start = line.find_first_not_of(" \t", at + 7);
    if (start == std::string_view::npos) return std::nullopt;
    std::size_t end = start;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-' ||
                                 line[end] == '_' || line[end] == '.'))
        ++end;
    // Happens when the sign is followed by a character that cannot be part of a name.
    if (end == start) return std::nullopt;
    return line.substr(start, end - start);
}

// After a byte-order mark CPython accepts only a declaration that names UTF-8.
bool bom_declaration_ok(std::string_view text) {
    for (int n = 0; n < 2 && !text.empty(); ++n) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (auto cookie = coding_cookie(line)) {
            std::string name;
            // Compares in lower case with underscores read as hyphens, so `UTF_8` and `utf-8-sig`
            // pass and `latin-1` does not. Twelve characters are enough to recognize the `utf-8-`
            // prefix.
            for (std::size_t i = 0; i < cookie->size() && i < 12; ++i) {
                char c = static_cast<char>(std::tolower(static_cast<unsigned char>((*cookie)[i])));
                name += c == '_' ? '-' : c;
            }
            return name == "utf-8" || name.starts_with("utf-8-");
        }
        // The second line counts only after a blank or comment-only first line.
        std::size_t first = line.find_first_not_of(" \t\f\r");
        if (first != std::string_view::npos && line[first] != '#') break;
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    // Without a declaration the byte-order mark alone settles the encoding.
    return true;
}

}  // namespace

// Checks the bytes, parses them, lets the strictness pass accept the tree and record its flat
// list, then converts that list. Text too long for 32-bit offsets, or refused at one of these
// steps, gives nullopt. The module keeps no view into `source`, so the caller may move or drop it
// afterwards.
std::optional<Module> parse_source(std::string_view source) {
    if (source.size() >= 0xFFFFFFFFu || !valid_utf8(source)) return std::nullopt;
    TSParser* parser = thread_parser();
    if (parser == nullptr) return std::nullopt;
    // A byte-order mark is not part of the program; offsets still count it.
    std::uint32_t base = 0;
    std::string_view text = source;
    if (text.starts_with("\xEF\xBB\xBF")) {
        base = 3;
        text.remove_prefix(3);
        if (!bom_declaration_ok(text)) return std::nullopt;
    }
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser, nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
    if (!tree) return std::nullopt;
    const ts::Grammar& g = ts::grammar();
    TSNode root = ts_tree_root_node(tree.get());
    // Kept per thread so that its capacity is reused between files. The recorded nodes refer to
    // the tree, which is freed on return, so old entries are stale and must be cleared before the
    // next use.
    thread_local std::vector<ts::FlatNode> flat;
    flat.clear();
    // tree-sitter recovers from syntax errors and still returns a tree, so having one does not
    // mean that the source is valid. This call decides that, and it also fills the list that the
    // converter walks, so it has to come first.
    if (!ts::strict_check(root, text, g, &flat)) return std::nullopt;
    Module m;
    m.arena = std::make_unique<Arena>();
    // The arena is held through a pointer, so the nodes stay where they are when the module is
    // moved out to the caller.
    Converter conv(text, base, g, *m.arena, flat);
    m.body = conv.module();
    return m;
}

std::optional<ParsedFile> parse_file(const std::filesystem::path& path) {
    // A FIFO or device never stalls a scan; an endless file stops at the cap.
    auto source = files::read_regular_file(path.string());
    // An unreadable file and a source that does not parse both give nullopt; the caller cannot
    // tell them apart from the result.
    if (!source) return std::nullopt;
    auto module = parse_source(*source);
    if (!module) return std::nullopt;
    // The source is moved only after parsing is done. The module refers to it by offsets, and
    // these stay right wherever the string's bytes end up.
    return ParsedFile{std::move(*source), std::move(*module)};
}

}  // namespace vornale::discovery::python_ast
