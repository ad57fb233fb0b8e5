/*
 * Colours Python source for a terminal by running Python's own tokenizer over it and wrapping
 * tokens in escape sequences. highlight_python passes the text to walk, which loads the
 * interpreter's token numbers, has tokenize produce byte spans, and gives each span a style.
 * Whatever lies between or after the tokens is copied as it stands, so text that tokenizes only in
 * part, or not at all, still comes out whole. The Python calls run while an Attached object is
 * held; the colouring afterwards needs no interpreter.
 */
#include "query/highlight.hpp"

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/colors.hpp"
#include "core/py/py.hpp"
#include "core/text/utf8.hpp"
#include "discovery/parser_threads.hpp"

namespace vornale::query {

namespace {

// The hard keywords; `match`, `case` and `type` count only where they start a statement.
constexpr std::array<std::string_view, 35> kKeywords = {
    "False", "None",   "True",  "and",    "as",     "assert", "async",    "await",  "break",
    "class", "continue", "def", "del",    "elif",   "else",   "except",   "finally", "for",
    "from",  "global", "if",    "import", "in",     "is",     "lambda",   "nonlocal", "not",
    "or",    "pass",   "raise", "return", "try",    "while",  "with",     "yield"};

bool is_keyword(std::string_view word) { return std::find(kKeywords.begin(), kKeywords.end(), word) != kKeywords.end(); }

std::string green(std::string_view text) { return "\x1b[32m" + std::string(text) + "\x1b[0m"; }

enum class Style { Plain, Keyword, String, Number, Decorator };

// A half-open byte range of the text given to walk, which may include the prefix highlight_python
// puts in front of the source.
struct Token {
    std::uint32_t start;
    std::uint32_t end;
    Style style;
};

struct Walk {
    std::vector<Token> tokens;
    bool error = false;  // the tokenizer stopped early; the rest is copied unstyled
};

// The token numbers of Python's `token` module that matter here.
struct Kinds {
    long name, number, string, op, newline, nl, indent, dedent, comment, endmarker, errortoken;
    long fstring_start, fstring_end, tstring_start, tstring_end;

    // Asks the running interpreter for the numbers rather than fixing them here. One name that is
    // missing or not an integer fails the whole load, and walk then returns no tokens.
    static std::optional<Kinds> load() {
        auto token = py::import("token");
        if (!token) return std::nullopt;
        Kinds k{};
        auto get = [&](const char* name, long& out) {
            auto v = py::getattr(token->get(), name);
            if (!v || !PyLong_Check(v->get())) return false;
            out = PyLong_AsLong(v->get());
            return true;
        };
        if (!get("NAME", k.name) || !get("NUMBER", k.number) || !get("STRING", k.string) || !get("OP", k.op) ||
            !get("NEWLINE", k.newline) || !get("NL", k.nl) || !get("INDENT", k.indent) || !get("DEDENT", k.dedent) ||
            !get("COMMENT", k.comment) || !get("ENDMARKER", k.endmarker) || !get("ERRORTOKEN", k.errortoken) ||
            !get("FSTRING_START", k.fstring_start) || !get("FSTRING_END", k.fstring_end) ||
            !get("TSTRING_START", k.tstring_start) || !get("TSTRING_END", k.tstring_end))
            return std::nullopt;
        return k;
    }
};

// Byte offsets of (row, column) positions, where columns count code points of their line.
class Positions {
public:
    // Records where each line begins: "a\nbc" gives 0 and 2, so row 2, column 1 is byte 3.
    explicit Positions(std::string_view text) : text_(text) {
        starts_.push_back(0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts_.push_back(static_cast<std::uint32_t>(i + 1));
    }

    // Rows count from 1 and columns from 0. Positions past the end are clamped to the text's size,
    // because the tokenizer's closing tokens can lie beyond the last character.
    std::uint32_t offset(long row, long col) const {
        if (row < 1) return 0;
        if (static_cast<std::size_t>(row) > starts_.size()) return static_cast<std::uint32_t>(text_.size());
        std::size_t at = starts_[static_cast<std::size_t>(row) - 1];
        // Steps by whole code points: after a leading two-byte "é", column 1 is two bytes into the
        // line.
        for (long c = 0; c < col && at < text_.size(); ++c) at += text::decode_at(text_, at).len;
        return static_cast<std::uint32_t>(at);
    }

private:
    std::string_view text_;
    std::vector<std::uint32_t> starts_;
};

struct Raw {
    long type;
    std::string_view text;
    std::uint32_t start;
    std::uint32_t end;
};

// Python's own tokenizer over the text; tokens up to the first error.
// Marks on tokens that only their place in a statement decides.
constexpr long kSoftKeyword = -2;   // `match`, `case` or `type` starting its statement
constexpr long kDecoratorAt = -3;   // an at sign starting its line

// Returns nullopt when the tokenizer cannot be set up, possibly with a Python exception still set,
// which walk clears. A failure midway sets `error` instead and keeps the tokens read so far.
std::optional<std::vector<Raw>> tokenize(std::string_view text, const Kinds& kinds, bool& error) {
    auto tokenize_mod = py::import("tokenize");
    auto io = py::import("io");
    if (!tokenize_mod || !io) return std::nullopt;
    py::Ref str = py::Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
    if (!str) return std::nullopt;
    PyObject* args[] = {str.get()};
    auto stream = py::call_method(io->get(), "StringIO", args);
    if (!stream) return std::nullopt;
    auto readline = py::getattr(stream->get(), "readline");
    if (!readline) return std::nullopt;
    PyObject* gen_args[] = {readline->get()};
    auto tokens = py::call_method(tokenize_mod->get(), "generate_tokens", gen_args);
    if (!tokens) return std::nullopt;
    Positions positions(text);
    std::vector<Raw> out;
    for (;;) {
        PyObject* tok = PyIter_Next(tokens->get());
        if (tok == nullptr) {
            // PyIter_Next returns null both at the end and on an exception; only the pending
            // exception tells them apart, and it must be cleared before further Python calls.
            error = PyErr_Occurred() != nullptr;
            PyErr_Clear();
            break;
        }
        // Takes over the new reference, so each token is released at the end of its turn. The
        // objects unpacked below are borrowed from it.
        py::Ref owned = py::Ref::steal(tok);
        // A TokenInfo unpacks as (type, string, (row, col), (row, col), line).
        long type = -1, r0 = 0, c0 = 0, r1 = 0, c1 = 0;
        PyObject *string = nullptr, *line = nullptr;
        if (!PyArg_ParseTuple(tok, "lO(ll)(ll)O", &type, &string, &r0, &c0, &r1, &c1, &line)) {
            PyErr_Clear();
            error = true;
            break;
        }
        if (type == kinds.errortoken) {
            error = true;
            break;
        }
        std::uint32_t start = positions.offset(r0, c0), end = positions.offset(r1, c1);
        out.push_back({type, text.substr(start, end - start), start, end});
    }
    // Fold every f-string and t-string into one string token.
    std::vector<Raw> folded;
    // Counts nested openings, so an f-string inside another's braces takes depth through 1, 2, 1,
    // 0 and still yields one token.
    int depth = 0;
    for (const Raw& r : out) {
        bool opens = r.type == kinds.fstring_start || r.type == kinds.tstring_start;
        bool closes = r.type == kinds.fstring_end || r.type == kinds.tstring_end;
        if (opens) {
            // The text stays empty until all folding is done. That emptiness is how the clean-up
            // below tells a folded string from an ordinary one.
            if (depth++ == 0) folded.push_back({kinds.string, {}, r.start, r.end});
            continue;
        }
        if (depth > 0) {
            // Every inner token pushes the end outward, so expressions inside the braces are
            // coloured as part of the string.
            folded.back().end = r.end;
            if (closes) --depth;
            continue;
        }
        folded.push_back(r);
    }
    if (depth > 0) {
        // An f-string the tokens never closed: it and the rest stay unstyled.
        while (!folded.empty() && folded.back().type == kinds.string && folded.back().text.empty()) folded.pop_back();
        error = true;
    }
    // The statement-start rules for decorators and soft keywords.
    for (Raw& r : folded) r.text = text.substr(r.start, r.end - r.start);
    // True until the first visible token of a logical line, which is what separates a decorator's
    // at sign from the operator in `a @ b`.
    bool line_start = true;
    std::vector<Raw> styled;
    for (std::size_t i = 0; i < folded.size(); ++i) {
        Raw r = folded[i];
        long t = r.type;
        if (t == kinds.newline || t == kinds.nl || t == kinds.indent || t == kinds.dedent || t == kinds.comment ||
            t == kinds.endmarker) {
            // Only NEWLINE ends a statement. NL also occurs inside brackets and on blank lines, so
            // it must not count as a new start.
            if (t == kinds.newline) line_start = true;
            continue;
        }
        styled.push_back(r);
        if (t == kinds.name && line_start && (r.text == "match" || r.text == "case" || r.text == "type")) {
            // A soft keyword starts a statement: `match x:` / `case P:` end their line with a colon,
            // `type X = ...` names what it defines next.
            std::size_t j = i + 1;
            const Raw* next = j < folded.size() ? &folded[j] : nullptr;
            bool keyword = false;
            // `type X = int` has a name next and is a keyword; `type(x)` has an operator next and
            // stays plain.
            if (r.text == "type") {
                keyword = next != nullptr && next->type == kinds.name;
            } else if (next != nullptr && !(next->type == kinds.op && (next->text == ":" || next->text == "=" ||
                                                                        next->text == "." || next->text == ","))) {
                const Raw* last = nullptr;
                // Looks at the last token before NEWLINE, skipping comments and line breaks inside
                // brackets. So `match (x):  # note` is a keyword, while the call `match(x)` is
                // not.
                for (std::size_t k = j; k < folded.size() && folded[k].type != kinds.newline; ++k)
                    if (folded[k].type != kinds.comment && folded[k].type != kinds.nl) last = &folded[k];
                keyword = last != nullptr && last->type == kinds.op && last->text == ":";
            }
            if (keyword) styled.back().type = kSoftKeyword;
        }
        if (t == kinds.op && r.text == "@" && line_start) styled.back().type = kDecoratorAt;
        line_start = false;
    }
    return styled;
}

// Needs the interpreter attached. Each failure ends here with the Python exception cleared and
// `error` set, so callers see no pending exception.
Walk walk(std::string_view text) {
    Walk w;
    auto k = Kinds::load();
    auto raw = k ? tokenize(text, *k, w.error) : std::nullopt;
    if (!raw) {
        PyErr_Clear();
        w.error = true;
        return w;
    }
    bool after_at = false;
    for (const Raw& r : *raw) {
        Token t{r.start, r.end, Style::Plain};
        if (r.type == kSoftKeyword || (r.type == k->name && is_keyword(r.text)))
            t.style = Style::Keyword;
        else if (r.type == k->string)
            t.style = Style::String;
        else if (r.type == k->number)
            t.style = Style::Number;
        else if (r.type == kDecoratorAt || (r.type == k->name && after_at))
            t.style = Style::Decorator;
        // Only the name directly after the at sign shares its style: in `@a.b`, `@` and `a` are
        // styled and `.b` stays plain.
        after_at = r.type == kDecoratorAt;
        w.tokens.push_back(t);
    }
    return w;
}

}  // namespace

std::string highlight_python(std::string_view source, bool color) {
    if (!color) return std::string(source);
    std::string out;
    out.reserve(source.size() * 2);

    // A method's excerpt starts indented; inside a block it reads as it does in its file.
    bool indented = !source.empty() && (source.front() == ' ' || source.front() == '\t');
    // Without an enclosing block, the tokenizer's view of the excerpt would open with an
    // unexpected indent. The six added bytes become `base`, so byte 10 of the text is byte 4 of
    // the source.
    std::string_view prefix = indented ? std::string_view("if 1:\n") : std::string_view();
    std::string text;
    text.reserve(prefix.size() + source.size());
    text.append(prefix).append(source);
    auto base = static_cast<std::uint32_t>(prefix.size());

    Walk w;
    {
        // Must outlive every Python call and reference inside walk; the tokens it returns hold
        // only offsets and styles, so they can leave this scope.
        discovery::parser_threads::Attached attached;
        if (!attached.ok()) return std::string(source);
        w = walk(text);
    }

    std::uint32_t previous = 0;  // in `source` offsets
    for (const auto& token : w.tokens) {
        // Drops the tokens of the added `if 1:` line, which must not appear in the output.
        if (token.start < base) continue;
        std::uint32_t start = token.start - base, end = token.end - base;
        // Copies what produced no token, such as spaces, line ends and comments, so that only
        // escape sequences are added to the source.
        out.append(source.substr(previous, start - previous));
        std::string_view piece = source.substr(start, end - start);
        switch (token.style) {
            case Style::Keyword: out += colors::color_bold_cyan(piece, true); break;
            case Style::String: out += green(piece); break;
            case Style::Number: out += colors::color_blue(piece, true); break;
            case Style::Decorator: out += colors::color_dim_cyan(piece, true); break;
            default: out.append(piece);
        }
        previous = end;
    }
    // Carries the text after the last token, including everything past the point where the
    // tokenizer stopped.
    out.append(source.substr(previous));
    return out;
}

}  // namespace vornale::query
