#include "protocol/json_reader.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/pass_error.hpp"
#include "core/text/utf8.hpp"

namespace vornale::protocol {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The string as a debug literal: quoted, with backslash escapes.
std::string debug_string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out += "\"";
    return out;
}

}  // namespace

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    std::string text = fmt::format("{}", value);
    if (text.find_first_of(".eE") == std::string::npos) text += ".0";
    return text;
}

std::string Value::describe() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", boolean);
        case Kind::Unsigned: return fmt::format("integer `{}`", unsigned_value);
        case Kind::Negative: return fmt::format("integer `{}`", negative_value);
        case Kind::Float: return fmt::format("floating point `{}`", format_float(float_value));
        case Kind::String: return "string " + debug_string(text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

const Value* Value::find(std::string_view name) const {
    for (const auto& m : object)
        if (m.name == name) return &m.value;
    return nullptr;
}

std::string ReadError::display() const {
    if (!position) return message;
    return fmt::format("{} at line {} column {}", message, position->first, position->second);
}

void Reader::skip_whitespace() {
    while (!at_end() && is_ws(text_[pos_])) ++pos_;
}

bool Reader::consume(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
}

// The position of the last character read, as lines and columns from 1.
ReadError Reader::error(std::string message) const {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return ReadError{std::move(message), std::pair{line, column}};
}

// The position of the character about to be read.
ReadError Reader::error_here(std::string message) const {
    ReadError e = error(std::move(message));
    if (!at_end()) ++e.position->second;
    return e;
}

ReadResult<Value> Reader::literal(std::string_view word, Value value) {
    for (char c : word) {
        if (at_end()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[pos_] != c) return std::unexpected(error_here("expected ident"));
        ++pos_;
    }
    return value;
}

ReadResult<Value> Reader::number() {
    std::size_t start = pos_;
    bool negative = consume('-');
    auto digits = [&] {
        std::size_t n = 0;
        while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            ++pos_;
            ++n;
        }
        return n;
    };
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    if (peek() == '0') {
        ++pos_;
        if (!at_end() && peek() >= '0' && peek() <= '9') return std::unexpected(error_here("invalid number"));
    } else if (digits() == 0) {
        return std::unexpected(error_here("invalid number"));
    }
    bool is_float = false;
    if (peek() == '.' && !at_end()) {
        ++pos_;
        is_float = true;
        if (digits() == 0) {
            if (at_end()) return std::unexpected(error("EOF while parsing a value"));
            return std::unexpected(error_here("invalid number"));
        }
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        ++pos_;
        is_float = true;
        if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
        if (digits() == 0) {
            if (at_end()) return std::unexpected(error("EOF while parsing a value"));
            return std::unexpected(error_here("invalid number"));
        }
    }
    std::string_view token = text_.substr(start, pos_ - start);
    Value v;
    if (!is_float && token != "-0") {
        if (!negative) {
            std::uint64_t u = 0;
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), u);
            if (ec == std::errc() && p == token.data() + token.size()) {
                v.kind = Value::Kind::Unsigned;
                v.unsigned_value = u;
                return v;
            }
        } else {
            std::int64_t i = 0;
            auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), i);
            if (ec == std::errc() && p == token.data() + token.size()) {
                v.kind = Value::Kind::Negative;
                v.negative_value = i;
                return v;
            }
        }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(token.data(), token.data() + token.size(), d);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow is refused.
        if (std::string_view(token).find_first_of("eE") != std::string_view::npos) {
            auto epos = token.find_first_of("eE");
            if (token.size() > epos + 1 && token[epos + 1] == '-') {
                d = negative ? -0.0 : 0.0;
                ec = std::errc();
            }
        }
        if (ec != std::errc()) return std::unexpected(error("number out of range"));
    } else if (ec != std::errc()) {
        return std::unexpected(error("invalid number"));
    }
    if (std::isinf(d)) return std::unexpected(error("number out of range"));
    v.kind = Value::Kind::Float;
    v.float_value = d;
    return v;
}

ReadResult<std::uint32_t> Reader::hex4() {
    std::uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        char c = text_[pos_++];
        cp <<= 4;
        if (c >= '0' && c <= '9')
            cp |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            cp |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            cp |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::unexpected(error("invalid escape"));
    }
    return cp;
}

ReadResult<std::string> Reader::string() {
    if (!consume('"')) return std::unexpected(error_here("expected string"));
    std::string out;
    while (true) {
        // The characters up to the next quote, backslash or control character are taken as they
        // are, in one append: a result line is mostly such runs.
        const std::size_t run = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        out.append(text_.data() + run, pos_ - run);
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        unsigned char c = static_cast<unsigned char>(text_[pos_++]);
        if (c == '"') return out;
        if (c < 0x20) return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        char e = text_[pos_++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                auto cp = hex4();
                if (!cp) return pass_error(cp);
                std::uint32_t code = *cp;
                if (code >= 0xDC00 && code <= 0xDFFF)
                    return std::unexpected(error("lone leading surrogate in hex escape"));
                if (code >= 0xD800 && code <= 0xDBFF) {
                    if (!(consume('\\') && consume('u')))
                        return std::unexpected(error("unexpected end of hex escape"));
                    auto low = hex4();
                    if (!low) return pass_error(low);
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                }
                text::append_utf8(out, code);
                break;
            }
            default: return std::unexpected(error("invalid escape"));
        }
    }
}

ReadResult<Value> Reader::container(int depth, bool is_object) {
    if (depth >= kMaxDepth) return std::unexpected(error_here("recursion limit exceeded"));
    ++pos_;  // the opening bracket
    Value v;
    v.kind = is_object ? Value::Kind::Object : Value::Kind::Array;
    const char close = is_object ? '}' : ']';
    skip_whitespace();
    if (consume(close)) return v;
    while (true) {
        skip_whitespace();
        if (is_object) {
            if (at_end()) return std::unexpected(error("EOF while parsing an object"));
            if (peek() != '"') return std::unexpected(error_here("key must be a string"));
            auto key = string();
            if (!key) return pass_error(key);
            skip_whitespace();
            if (at_end()) return std::unexpected(error("EOF while parsing an object"));
            if (!consume(':')) return std::unexpected(error_here("expected `:`"));
            skip_whitespace();
            auto member = value(depth + 1);
            if (!member) return pass_error(member);
            v.object.push_back({std::move(*key), std::move(*member)});
        } else {
            auto element = value(depth + 1);
            if (!element) return pass_error(element);
            v.array.push_back(std::move(*element));
        }
        skip_whitespace();
        if (at_end()) return std::unexpected(error(is_object ? "EOF while parsing an object" : "EOF while parsing a list"));
        if (consume(close)) return v;
        if (!consume(',')) return std::unexpected(error_here(is_object ? "expected `,` or `}`" : "expected `,` or `]`"));
        skip_whitespace();
        if (peek() == close && !at_end()) return std::unexpected(error_here("trailing comma"));
    }
}

ReadResult<Value> Reader::value(int depth) {
    skip_whitespace();
    if (at_end()) return std::unexpected(error("EOF while parsing a value"));
    switch (peek()) {
        case '{': return container(depth, true);
        case '[': return container(depth, false);
        case '"': {
            auto s = string();
            if (!s) return pass_error(s);
            Value v;
            v.kind = Value::Kind::String;
            v.text = std::move(*s);
            return v;
        }
        case 't': {
            Value v;
            v.kind = Value::Kind::Bool;
            v.boolean = true;
            return literal("true", std::move(v));
        }
        case 'f': {
            Value v;
            v.kind = Value::Kind::Bool;
            return literal("false", std::move(v));
        }
        case 'n': return literal("null", Value{});
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number();
            return std::unexpected(error_here("expected value"));
    }
}

ReadResult<void> Reader::end() {
    skip_whitespace();
    if (!at_end()) return std::unexpected(error_here("trailing characters"));
    return {};
}

ReadResult<Value> parse_value(std::string_view text) {
    Reader r(text);
    auto v = r.value(1);
    if (!v) return v;
    if (auto e = r.end(); !e) return pass_error(e);
    return v;
}

void write_json_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20)
                    out += fmt::format("\\u{:04x}", c);
                else
                    out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

}  // namespace vornale::protocol
