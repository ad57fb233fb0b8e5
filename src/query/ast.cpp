/*
 * Renders query tokens, expressions and errors as text. `debug` gives the structural form, with
 * type names and escaped strings, while `shown` and `message` give the wording meant for a reader.
 * Each works by visiting a variant with one handler per alternative, and expressions are rendered
 * by recursion through their operands. Most quoted text passes through `debug_quoted`, so its
 * escaping rules shape nearly all of the structural output.
 */
#include "query/ast.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <utf8proc.h>

#include "core/text/utf8.hpp"
#include "query/text.hpp"

namespace vornale::query {

namespace {

// Joins several lambdas into one callable, so that `std::visit` picks the handler by the
// alternative's type. A visit without a catch-all handler stops compiling when an alternative is
// added and not handled.
template <class... F>
struct overloaded : F... {
    using F::operator()...;
};

// Characters shown escaped inside a quoted token text: controls, format characters, separators
// other than the plain space, and code points that are not characters at all.
bool shown_escaped(char32_t cp) {
    if (cp == U' ') return false;
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            return false;
    }
}

std::string quote_name(std::string_view name) { return debug_quoted(name); }

}  // namespace

std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    while (pos < text.size()) {
        // `len` counts the bytes of this code point, so a character shown as it is gets copied
        // from the source bytes and not encoded again.
        auto [cp, len] = text::decode_at(text, pos);
        switch (cp) {
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\\': out += "\\\\"; break;
            case U'"': out += "\\\""; break;
            case U'\0': out += "\\0"; break;
            default:
                if (shown_escaped(cp))
                    out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else
                    out.append(text.substr(pos, len));
        }
        pos += len;
    }
    out += '"';
    return out;
}

// Tokens with text show it escaped, as in `Ident("name")`; the others are just their type name.
// `Amp` and `And` stay distinct here, so the output tells which spelling was used.
std::string debug(const Token& token) {
    return std::visit(overloaded{
                          [](const tok::Ident& t) { return "Ident(" + debug_quoted(t.text) + ")"; },
                          [](const tok::Str& t) { return "Str(" + debug_quoted(t.text) + ")"; },
                          [](const tok::Regex& t) { return "Regex(" + debug_quoted(t.pattern) + ")"; },
                          [](const tok::LParen&) { return std::string("LParen"); },
                          [](const tok::RParen&) { return std::string("RParen"); },
                          [](const tok::Amp&) { return std::string("Amp"); },
                          [](const tok::Pipe&) { return std::string("Pipe"); },
                          [](const tok::Bang&) { return std::string("Bang"); },
                          [](const tok::Tilde&) { return std::string("Tilde"); },
                          [](const tok::Eq&) { return std::string("Eq"); },
                          [](const tok::And&) { return std::string("And"); },
                          [](const tok::Or&) { return std::string("Or"); },
                          [](const tok::Not&) { return std::string("Not"); },
                      },
                      token);
}

// Gives the token roughly as it was typed. Words and symbols get single quotes, a string gets
// double quotes with escapes, and a regex gets its slashes. Identifier and regex text is not
// escaped, so it may contain control characters.
std::string shown(const Token& token) {
    auto quoted = [](std::string_view text) { return "'" + std::string(text) + "'"; };
    return std::visit(overloaded{
                          [&](const tok::Ident& t) { return quoted(t.text); },
                          [](const tok::Str& t) { return debug_quoted(t.text); },
                          [](const tok::Regex& t) { return "/" + t.pattern + "/"; },
                          [&](const tok::LParen&) { return quoted("("); },
                          [&](const tok::RParen&) { return quoted(")"); },
                          [&](const tok::Amp&) { return quoted("&"); },
                          [&](const tok::Pipe&) { return quoted("|"); },
                          [&](const tok::Bang&) { return quoted("!"); },
                          [&](const tok::Tilde&) { return quoted("~"); },
                          [&](const tok::Eq&) { return quoted("="); },
                          [&](const tok::And&) { return quoted("and"); },
                          [&](const tok::Or&) { return quoted("or"); },
                          [&](const tok::Not&) { return quoted("not"); },
                      },
                      token);
}

// An absent token prints as `None`, and a present one is wrapped, as in `Some(LParen)`.
std::string debug(const std::optional<Token>& token) {
    return token ? "Some(" + debug(*token) + ")" : std::string("None");
}

// Writes nested calls that show how the expression groups, for example `Not(Predicate("mark",
// Contains("slow")))`. The inner pointers are followed without a check, so a `NotExpr` needs its
// operand and a `Chain` its first one.
std::string debug(const Expr& expr) {
    return std::visit(
        overloaded{
            [](const Predicate& p) {
                std::string m = std::visit(
                    overloaded{
                        [](const match::Truthy&) { return std::string("Truthy"); },
                        [](const match::Contains& c) { return "Contains(" + debug_quoted(c.text) + ")"; },
                        [](const match::Exact& e) { return "Exact(" + debug_quoted(e.text) + ")"; },
                        [](const match::Regex& r) { return "Regex(" + debug_quoted(r.re->pattern()) + ")"; },
                    },
                    p.matcher);
                return "Predicate(" + quote_name(p.name) + ", " + m + ")";
            },
            [](const NotExpr& n) { return "Not(" + debug(*n.inner) + ")"; },
            [](const Chain& c) {
                // The chain is stored flat and folded from the left: first a, then (And, b) and
                // (Or, c), gives `And(a, b)` and then `Or(And(a, b), c)`. With no further operands
                // the first one is printed alone, with no wrapper.
                std::string acc = debug(*c.first);
                for (const auto& [op, operand] : c.rest)
                    acc = (op == Connective::And ? "And(" : "Or(") + acc + ", " + debug(operand) + ")";
                return acc;
            },
        },
        expr.node);
}

// There is no catch-all handler, so a new kind of error must be given its wording here before the
// code compiles.
std::string DslError::message() const {
    return std::visit(
        overloaded{
            [](const dsl::UnterminatedString&) { return std::string("unterminated string literal"); },
            [](const dsl::UnterminatedRegex&) { return std::string("unterminated regex literal"); },
            [](const dsl::EmptyExpression&) { return std::string("empty expression"); },
            [](const dsl::UnmatchedParen&) { return std::string("unmatched ')'"); },
            [](const dsl::MissingParens& e) { return fmt::format("expected '(' after predicate name '{}'", e.name); },
            [](const dsl::ParseError& e) { return fmt::format("parse error: {}", e.message); },
            [](const dsl::InvalidPredicate& e) {
                return fmt::format("predicate '{}' is not valid for resource '{}'", e.predicate, e.resource);
            },
            [](const dsl::InvalidRegex& e) { return fmt::format("invalid regex pattern '{}': {}", e.pattern, e.reason); },
        },
        kind);
}

std::optional<std::string> DslError::help() const {
    // The handlers name their return type because `std::visit` needs the same one from each, and a
    // bare string literal would give another. The last handler takes the remaining kinds and gives
    // no help, so a new kind compiles without one.
    return std::visit(
        overloaded{
            [](const dsl::UnterminatedString&) -> std::optional<std::string> {
                return "close the string with a matching quote character";
            },
            [](const dsl::UnterminatedRegex&) -> std::optional<std::string> {
                return "close the regex with a matching '/'";
            },
            [](const dsl::MissingParens& e) -> std::optional<std::string> {
                // The name goes in twice to show both forms: for `mark` the text reads "predicates
                // require parentheses: mark() or mark(value)".
                return fmt::format("predicates require parentheses: {}() or {}(value)", e.name, e.name);
            },
            [](const dsl::InvalidPredicate&) -> std::optional<std::string> {
                return "valid predicates: name, source, mark, async";
            },
            [](const auto&) -> std::optional<std::string> { return std::nullopt; },
        },
        kind);
}

// Only the two unterminated kinds yield a label, placed on the span they carry; for the rest the
// list is empty, and callers must allow for that.
std::vector<LabeledSpan> DslError::labels() const {
    if (auto* e = std::get_if<dsl::UnterminatedString>(&kind)) return {{"string starts here", e->span}};
    if (auto* e = std::get_if<dsl::UnterminatedRegex>(&kind)) return {{"regex starts here", e->span}};
    return {};
}

// The structural counterpart of `message`, with field names and values. Doubled braces in the
// formats print as single ones, so a span at offset 4 with length 3 gives `UnterminatedString {
// span: (4, 3) }`.
std::string DslError::debug() const {
    return std::visit(
        overloaded{
            [](const dsl::UnterminatedString& e) {
                return fmt::format("UnterminatedString {{ span: ({}, {}) }}", e.span.offset, e.span.length);
            },
            [](const dsl::UnterminatedRegex& e) {
                return fmt::format("UnterminatedRegex {{ span: ({}, {}) }}", e.span.offset, e.span.length);
            },
            [](const dsl::EmptyExpression&) { return std::string("EmptyExpression"); },
            [](const dsl::UnmatchedParen&) { return std::string("UnmatchedParen"); },
            [](const dsl::MissingParens& e) { return fmt::format("MissingParens {{ name: {} }}", debug_quoted(e.name)); },
            [](const dsl::ParseError& e) { return fmt::format("ParseError {{ message: {} }}", debug_quoted(e.message)); },
            [](const dsl::InvalidPredicate& e) {
                return fmt::format("InvalidPredicate {{ predicate: {}, resource: {} }}", debug_quoted(e.predicate),
                                   debug_quoted(e.resource));
            },
            [](const dsl::InvalidRegex& e) {
                // Both strings are escaped, so the pattern `\d` appears as `"\\d"` here, while
                // `message` shows it unchanged.
                return fmt::format("InvalidRegex {{ pattern: {}, reason: {} }}", debug_quoted(e.pattern),
                                   debug_quoted(e.reason));
            },
        },
        kind);
}

}  // namespace vornale::query
