// The strictness pass: source that the grammar accepts but CPython rejects. Iterative over the
// concrete tree, so hostile nesting cannot exhaust the stack.
#include "discovery/ts_strict.hpp"

#include <vector>

#include "discovery/literals.hpp"

namespace vornale::discovery::ts {

namespace {

std::string_view text_of(TSNode n, std::string_view src) {
    std::uint32_t s = ts_node_start_byte(n), e = ts_node_end_byte(n);
    return src.substr(s, e - s);
}

// Indentation of the line holding `offset`, when only white space precedes it on that line:
// measured with tabs to multiples of 8 and with tabs as one column, as CPython compares them.
struct Indent {
    bool line_first = false;
    std::uint32_t tab8 = 0;
    std::uint32_t tab1 = 0;
};

Indent indent_at(std::string_view src, std::uint32_t offset) {
    std::uint32_t start = offset;
    while (start > 0 && src[start - 1] != '\n' && src[start - 1] != '\r') --start;
    Indent ind;
    for (std::uint32_t i = start; i < offset; ++i) {
        char c = src[i];
        if (c == ' ') {
            ++ind.tab8;
            ++ind.tab1;
        } else if (c == '\t') {
            ind.tab8 = (ind.tab8 / 8 + 1) * 8;
            ++ind.tab1;
        } else if (c == '\f') {
            ind.tab8 = ind.tab1 = 0;
        } else {
            return {};
        }
    }
    ind.line_first = true;
    return ind;
}

// Parents whose children the conversion looks up by field; the others skip the lookup.
bool uses_fields(K parent) {
    switch (parent) {
        case K::Attribute: case K::Call: case K::Subscript: case K::UnaryOperator: case K::NotOperator:
        case K::Pair: case K::KeywordArgument: case K::ForStatement: case K::WhileStatement:
        case K::WithStatement: case K::MatchStatement: case K::CaseClause: case K::Assignment:
        case K::AugmentedAssignment: case K::AliasedImport: case K::ImportFromStatement:
        case K::ImportStatement: case K::FutureImportStatement: case K::ElseClause: case K::ElifClause:
        case K::IfStatement: case K::FunctionDefinition: case K::ClassDefinition: case K::DefaultParameter:
        case K::TypedParameter: case K::TypedDefaultParameter: case K::AsPattern: case K::TryStatement:
            return true;
        default:
            return false;
    }
}

bool has_child_of_kind(TSNode n, K kind, const Grammar& g) {
    std::uint32_t count = ts_node_named_child_count(n);
    for (std::uint32_t i = 0; i < count; ++i)
        if (g.kind(ts_node_named_child(n, i)) == kind) return true;
    return false;
}

bool future_features_known(TSNode stmt, std::string_view src, const Grammar& g) {
    static constexpr std::string_view kKnown[] = {
        "nested_scopes", "generators",       "division",       "absolute_import", "with_statement",
        "print_function", "unicode_literals", "barry_as_FLUFL", "generator_stop",  "annotations",
    };
    std::uint32_t count = ts_node_named_child_count(stmt);
    for (std::uint32_t i = 0; i < count; ++i) {
        TSNode name = ts_node_named_child(stmt, i);
        K k = g.kind(name);
        if (k == K::AliasedImport) name = ts_node_child_by_field_id(name, g.f_name);
        else if (k != K::DottedName) continue;
        std::string_view feature = text_of(name, src);
        bool known = false;
        for (std::string_view f : kKnown) known |= f == feature;
        if (!known) return false;
    }
    return true;
}

// Whether an `as` pattern stands where Python allows one, judged from its ancestors' kinds.
template <class Stack>
bool as_pattern_allowed(const Stack& stack) {
    K pk = stack.back().kind;
    if (pk == K::WithItem || pk == K::ExceptClause || pk == K::ExceptGroupClause) return true;
    // `with (manager() as x):`
    if (pk == K::ParenthesizedExpression && stack.size() >= 2 && stack[stack.size() - 2].kind == K::WithItem) return true;
    // Patterns nest: `case [a as b]`.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        if (it->kind == K::CasePattern) return true;
        if (it->kind == K::CaseClause || it->kind == K::Block || it->kind == K::Module) break;
    }
    return false;
}

bool string_ok(TSNode str, std::string_view src, const Grammar& g, bool& is_bytes, bool& has_fields) {
    TSNode start = ts_node_child(str, 0);
    if (ts_node_is_null(start) || g.kind(start) != K::StringStart) return false;
    std::string_view st = text_of(start, src);
    std::size_t q = st.find_first_of("'\"`");
    if (q == std::string_view::npos || st[q] == '`') return false;
    literals::StringPrefix p = literals::parse_prefix(st.substr(0, q));
    if (!p.valid) return false;
    is_bytes = p.bytes;
    has_fields = p.format || p.template_;
    if (p.bytes) {
        // Bytes literals hold ASCII only.
        std::string_view body = src.substr(ts_node_end_byte(start), ts_node_end_byte(str) - ts_node_end_byte(start));
        for (unsigned char ch : body)
            if (ch >= 0x80) return false;
    }
    if (!p.raw && !p.format && !p.template_) {
        std::uint32_t n = ts_node_child_count(str);
        TSNode end = ts_node_child(str, n - 1);
        std::string_view body =
            src.substr(ts_node_end_byte(start), ts_node_start_byte(end) - ts_node_end_byte(start));
        if (body.find('\\') != std::string_view::npos) {
            std::string scratch;
            if (!literals::decode_string_body(body, p, scratch)) return false;
        }
    }
    return true;
}

}  // namespace

bool strict_check(TSNode root, std::string_view src, const Grammar& g, std::vector<FlatNode>* flat) {
    if (ts_node_has_error(root)) return false;

    // One frame per ancestor of the cursor's node: the brackets open around its children so far,
    // the blocks around it, and for a block or the module the indentation of its statements.
    struct Frame {
        std::uint32_t brackets;
        std::uint32_t blocks;
        K kind;
        std::uint32_t statements = 0;
        Indent first{};
    };
    std::vector<Frame> stack;
    stack.reserve(64);
    stack.push_back({0, 0, K::Unknown});
    TSTreeCursor c = ts_tree_cursor_new(root);
    bool ok = true;
    // Indices of the recorded nodes whose subtrees are open.
    std::vector<std::uint32_t> open;
    for (;;) {
        TSNode n = ts_tree_cursor_current_node(&c);
        K k = g.kind(n);
        Frame& parent = stack.back();
        bool descend = true;
        std::uint32_t self = 0;
        if (flat != nullptr) {
            self = static_cast<std::uint32_t>(flat->size());
            TSFieldId field = uses_fields(parent.kind) ? ts_tree_cursor_current_field_id(&c) : 0;
            flat->push_back({n, self + 1, field, k, ts_node_is_named(n)});
        }
        if ((parent.kind == K::Block || parent.kind == K::Module) && k != K::Comment && k != K::LineContinuation &&
            ts_node_is_named(n)) {
            // Sibling statements share one indentation; a module's statements sit at column 0.
            Indent ind = indent_at(src, ts_node_start_byte(n));
            if (ind.line_first) {
                if (parent.kind == K::Module && (ind.tab8 != 0 || ind.tab1 != 0)) ok = false;
                if (parent.statements > 0 && parent.first.line_first &&
                    (ind.tab8 != parent.first.tab8 || ind.tab1 != parent.first.tab1))
                    ok = false;
            }
            if (parent.statements++ == 0 || !parent.first.line_first) parent.first = ind;
        }
        switch (k) {
            case K::TokOpenParen:
            case K::TokOpenBracket:
            case K::TokOpenBrace:
                if (++parent.brackets > kMaxBrackets) ok = false;
                break;
            case K::TokCloseParen:
            case K::TokCloseBracket:
            case K::TokCloseBrace:
                if (parent.brackets > 0) --parent.brackets;
                break;
            case K::Block:
                if (parent.blocks + 1 > kMaxIndentLevels) ok = false;
                // A block without any child holds no statement.
                if (ts_node_child_count(n) == 0) ok = false;
                break;
            case K::PrintStatement:
                // `print >>f, x` is a Python 3 expression (a shift in a tuple); the rest is Python 2.
                if (!has_child_of_kind(n, K::Chevron, g)) ok = false;
                break;
            case K::ExecStatement:
                ok = false;
                break;
            case K::FutureImportStatement:
                if (!future_features_known(n, src, g)) ok = false;
                break;
            case K::AsPattern:
                if (!as_pattern_allowed(stack)) ok = false;
                break;
            case K::Identifier: {
                std::string_view t = text_of(n, src);
                if (t == "async" || t == "await") ok = false;
                break;
            }
            case K::Integer:
            case K::Float:
                if (!literals::parse_number(text_of(n, src))) ok = false;
                break;
            case K::String: {
                bool is_bytes = false, has_fields = false;
                if (!string_ok(n, src, g, is_bytes, has_fields)) ok = false;
                // Only replacement fields hold code worth a look.
                descend = has_fields;
                break;
            }
            case K::ConcatenatedString: {
                int bytes = 0, text = 0;
                bool fields = false;
                TSTreeCursor parts = ts_tree_cursor_new(n);
                if (ts_tree_cursor_goto_first_child(&parts)) {
                    do {
                        TSNode part = ts_tree_cursor_current_node(&parts);
                        if (g.kind(part) != K::String) continue;
                        bool is_bytes = false, has_fields = false;
                        if (!string_ok(part, src, g, is_bytes, has_fields)) ok = false;
                        fields |= has_fields;
                        (is_bytes ? bytes : text)++;
                    } while (ts_tree_cursor_goto_next_sibling(&parts));
                }
                ts_tree_cursor_delete(&parts);
                if (bytes && text) ok = false;
                (void)fields;
                break;
            }
            case K::Assignment: {
                // An annotated assignment neither chains nor sits in a chain.
                TSNode type = ts_node_child_by_field_id(n, g.f_type);
                if (!ts_node_is_null(type)) {
                    TSNode right = ts_node_child_by_field_id(n, g.f_right);
                    bool nested = parent.kind == K::Assignment;
                    if (nested || (!ts_node_is_null(right) && g.kind(right) == K::Assignment)) ok = false;
                }
                break;
            }
            default:
                break;
        }
        if (!ok) break;
        if (stack.size() > kMaxTreeDepth) {
            ok = false;
            break;
        }
        // Depth-first: down, else the next sibling, else up until a sibling exists.
        if (descend && ts_tree_cursor_goto_first_child(&c)) {
            Frame child{stack.back().brackets, stack.back().blocks + (k == K::Block ? 1u : 0u), k};
            stack.push_back(child);
            if (flat != nullptr) open.push_back(self);
            continue;
        }
        bool moved = false;
        for (;;) {
            if (ts_tree_cursor_goto_next_sibling(&c)) {
                moved = true;
                break;
            }
            if (!ts_tree_cursor_goto_parent(&c)) break;
            // Leaving a node: a block must have held a statement, not only comments.
            if (stack.back().kind == K::Block && stack.back().statements == 0) {
                ok = false;
                break;
            }
            stack.pop_back();
            if (flat != nullptr) {
                (*flat)[open.back()].end = static_cast<std::uint32_t>(flat->size());
                open.pop_back();
            }
        }
        if (!moved || !ok) break;
    }
    ts_tree_cursor_delete(&c);
    return ok;
}

}  // namespace vornale::discovery::ts
