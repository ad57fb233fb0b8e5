#include "query/highlight.hpp"

#include <array>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <tree_sitter/api.h>

#include "core/colors.hpp"
#include "discovery/ts_grammar.hpp"

namespace vornale::query {

namespace {

constexpr std::array<std::string_view, 38> kKeywords = {
    "False", "None",   "True",    "and",      "as",       "assert", "async", "await",  "break", "class",
    "continue", "def", "del",     "elif",     "else",     "except", "finally", "for",  "from",  "global",
    "if",    "import", "in",      "is",       "lambda",   "nonlocal", "not",   "or",   "pass",  "raise",
    "return", "try",   "while",   "match",    "case",     "type",   "with",  "yield"};

bool is_keyword(std::string_view word) {
    return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end();
}

std::string green(std::string_view text) { return "\x1b[32m" + std::string(text) + "\x1b[0m"; }

enum class Style { Plain, Keyword, String, Number, Decorator };

struct Token {
    std::uint32_t start;
    std::uint32_t end;
    Style style;
    bool is_at;          // the at sign of a decorator
    bool is_identifier;  // styled only right after a decorator's at sign
};

struct Walk {
    std::vector<Token> tokens;
    // Offset of the first place the tokenizer could not read; the rest is copied unstyled.
    std::optional<std::uint32_t> error_at;
};

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The grammar fuses some keywords with what follows ("not in", "is not", "except*"); the
// tokenizer's view is one keyword per word, with the blanks and operators between them plain.
void append_keyword(std::string& out, std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = i;
        bool word = is_word_char(text[i]);
        while (j < text.size() && is_word_char(text[j]) == word) ++j;
        std::string_view piece = text.substr(i, j - i);
        if (word && is_keyword(piece))
            out += colors::color_bold_cyan(piece, true);
        else
            out.append(piece);
        i = j;
    }
}

std::string_view first_word(std::string_view text) {
    std::size_t j = 0;
    while (j < text.size() && is_word_char(text[j])) ++j;
    return text.substr(0, j);
}

enum class Visit { Descend, Done, Stop };

// Looks at one node: records it as a token, or asks to descend into its children.
Visit visit(TSNode node, std::string_view src, Walk& walk) {
    const char* type = ts_node_type(node);
    std::uint32_t start = ts_node_start_byte(node), end = ts_node_end_byte(node);
    if (ts_node_is_error(node) || ts_node_is_missing(node)) {
        walk.error_at = start;
        return Visit::Stop;
    }
    bool named = ts_node_is_named(node);
    if (named && std::strcmp(type, "string") == 0) {
        // An f-string is one token, interpolations included; a string whose end the grammar had to
        // invent is unterminated.
        if (ts_node_has_error(node)) {
            walk.error_at = start;
            return Visit::Stop;
        }
        walk.tokens.push_back({start, end, Style::String, false, false});
        return Visit::Done;
    }
    if (ts_node_child_count(node) > 0) return Visit::Descend;
    if (end == start) return Visit::Done;
    std::string_view text = src.substr(start, end - start);
    Token token{start, end, Style::Plain, false, false};
    if (named) {
        if (std::strcmp(type, "integer") == 0 || std::strcmp(type, "float") == 0)
            token.style = Style::Number;
        else if (std::strcmp(type, "true") == 0 || std::strcmp(type, "false") == 0 || std::strcmp(type, "none") == 0)
            token.style = Style::Keyword;
        else if (std::strcmp(type, "identifier") == 0)
            token.is_identifier = true;
    } else if (text == "@") {
        TSNode parent = ts_node_parent(node);
        token.is_at = !ts_node_is_null(parent) && std::strcmp(ts_node_type(parent), "decorator") == 0;
    } else {
        // Soft keywords used as names come out as identifiers, so an anonymous token spelled like a
        // keyword is one; fused tokens such as "not in" count when their first word does.
        if (is_keyword(first_word(text))) token.style = Style::Keyword;
    }
    walk.tokens.push_back(token);
    return Visit::Done;
}

// The tokens in source order, walking the tree with a cursor so that deep nesting costs no stack.
void collect(TSNode root, std::string_view src, Walk& walk) {
    TSTreeCursor cursor = ts_tree_cursor_new(root);
    while (true) {
        Visit v = visit(ts_tree_cursor_current_node(&cursor), src, walk);
        if (v == Visit::Stop) break;
        if (v == Visit::Descend && ts_tree_cursor_goto_first_child(&cursor)) continue;
        bool moved = false;
        while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor)))
            if (!ts_tree_cursor_goto_parent(&cursor)) break;
        if (!moved) break;
    }
    ts_tree_cursor_delete(&cursor);
}

struct ParserDeleter {
    void operator()(TSParser* p) const { ts_parser_delete(p); }
};
struct TreeDeleter {
    void operator()(TSTree* t) const { ts_tree_delete(t); }
};

}  // namespace

std::string highlight_python(std::string_view source, bool color) {
    if (!color) return std::string(source);
    std::string out;
    out.reserve(source.size() * 2);

    const auto& grammar = discovery::ts::grammar();
    // A method's excerpt starts indented; inside a block it reads as it does in its file.
    bool indented = !source.empty() && (source.front() == ' ' || source.front() == '\t');
    std::string_view prefix = indented ? std::string_view("if 1:\n") : std::string_view();
    std::string text;
    text.reserve(prefix.size() + source.size());
    text.append(prefix).append(source);
    auto base = static_cast<std::uint32_t>(prefix.size());

    Walk walk;
    std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
    if (grammar.language == nullptr || !ts_parser_set_language(parser.get(), grammar.language)) {
        return std::string(source);
    }
    std::unique_ptr<TSTree, TreeDeleter> tree(
        ts_parser_parse_string(parser.get(), nullptr, text.data(), static_cast<std::uint32_t>(text.size())));
    if (!tree) return std::string(source);
    collect(ts_tree_root_node(tree.get()), text, walk);

    std::uint32_t previous = 0;  // in `source` offsets
    bool after_at = false;
    for (const auto& token : walk.tokens) {
        if (token.start < base) continue;
        if (walk.error_at && token.end > *walk.error_at) break;
        std::uint32_t start = token.start - base, end = token.end - base;
        out.append(source.substr(previous, start - previous));
        std::string_view piece = source.substr(start, end - start);
        switch (token.style) {
            case Style::Keyword: append_keyword(out, piece); break;
            case Style::String: out += green(piece); break;
            case Style::Number: out += colors::color_blue(piece, true); break;
            default:
                if (token.is_at || (after_at && token.is_identifier))
                    out += colors::color_dim_cyan(piece, true);
                else
                    out.append(piece);
        }
        after_at = token.is_at;
        previous = end;
    }
    out.append(source.substr(previous));
    return out;
}

}  // namespace vornale::query
