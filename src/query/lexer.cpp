/*
 * Scans the query text once from left to right, decoding one UTF-8 character at a time, and either
 * returns the full token list or stops at the first error. Blanks are skipped, operators and
 * brackets become tokens at once, and quoted strings and regexes run to their closing delimiter.
 * Anything else must be a run of word characters. Two flags carry context between steps: one
 * remembers a preceding name, the other turns the next word into a value.
 */
#include "query/lexer.hpp"

#include <fmt/format.h>

#include "core/text/utf8.hpp"
#include "query/text.hpp"

namespace vornale::query {

namespace {

bool is_skipped(char32_t c) { return c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r' || c == U' '; }

// A value such as `test_a.py::test_x` is one word, but `/` is no word character and starts a
// regex, so a value holding a slash needs quotes.
bool is_word_char(char32_t c) { return c == U'-' || c == U'.' || c == U'_' || c == U':' || is_alphanumeric(c); }

}  // namespace

std::expected<std::vector<Token>, DslError> lex(std::string_view text) {
    std::vector<Token> tokens;
    // After `name(`, `=` or `~` the next word is a value, never a keyword or a name.
    bool value_next = false;
    bool last_was_ident = false;
    auto push = [&](Token t) {
        last_was_ident = std::holds_alternative<tok::Ident>(t);
        tokens.push_back(std::move(t));
    };

    std::size_t pos = 0;
    while (pos < text.size()) {
        auto [c, len] = text::decode_at(text, pos);
        if (is_skipped(c)) {
            pos += len;
            continue;
        }
        switch (c) {
            case U'!': push(tok::Bang{}); value_next = false; pos += len; continue;
            case U'&': push(tok::Amp{}); value_next = false; pos += len; continue;
            case U'|': push(tok::Pipe{}); value_next = false; pos += len; continue;
            case U')': push(tok::RParen{}); value_next = false; pos += len; continue;
            case U'(':
                // Read before the push, which resets the flag. In `name(and` the word is a value,
                // while the bracket in `not (a` only groups, because `not` is no Ident.
                value_next = last_was_ident;
                push(tok::LParen{});
                pos += len;
                continue;
            case U'=': push(tok::Eq{}); value_next = true; pos += len; continue;
            case U'~': push(tok::Tilde{}); value_next = true; pos += len; continue;
            case U'"':
            case U'\'':
            case U'/': {
                // The next identical character closes the body, since a backslash escapes nothing
                // here. For `/a b/` at 0, close is 4, the body is the 3 characters from 1, and
                // scanning resumes at 5.
                auto close = text.find(static_cast<char>(c), pos + 1);
                if (close == std::string_view::npos) {
                    Span span{pos, text.size() - pos};
                    if (c == U'/') return std::unexpected(DslError{dsl::UnterminatedRegex{span}});
                    return std::unexpected(DslError{dsl::UnterminatedString{span}});
                }
                std::string body(text.substr(pos + 1, close - pos - 1));
                if (c == U'/')
                    push(tok::Regex{std::move(body)});
                else
                    push(tok::Str{std::move(body)});
                value_next = false;
                pos = close + 1;
                continue;
            }
            default:
                break;
        }
        if (!is_word_char(c)) {
            return std::unexpected(
                DslError{dsl::ParseError{fmt::format("unexpected character '{}'", encode_utf8(c))}});
        }
        std::size_t end = pos;
        while (end < text.size()) {
            auto [w, wlen] = text::decode_at(text, end);
            if (!is_word_char(w)) break;
            end += wlen;
        }
        std::string word(text.substr(pos, end - pos));
        pos = end;
        // Tested before the keywords so that `= not` gives the string "not". Keywords match whole
        // words in lower case, so `android` stays an Ident.
        if (value_next) {
            value_next = false;
            push(tok::Str{std::move(word)});
        } else if (word == "and") {
            push(tok::And{});
        } else if (word == "or") {
            push(tok::Or{});
        } else if (word == "not") {
            push(tok::Not{});
        } else {
            push(tok::Ident{std::move(word)});
        }
    }
    return tokens;
}

}  // namespace vornale::query
