#include "discovery/source_text.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>

namespace vornale::discovery::source_text {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'; }

// The encoding named on one line (without its line end), read as CPython's tokenizer reads it: the
// line must be a comment, and the first `coding:` or `coding=` followed by a name counts.
std::optional<std::string_view> cookie_on(std::string_view line) {
    std::size_t i = 0;
    for (; i + 6 < line.size(); ++i) {
        if (line[i] == '#') break;
        if (!blank(line[i])) return std::nullopt;
    }
    for (; i + 6 < line.size(); ++i) {
        if (line.compare(i, 6, "coding") != 0) continue;
        std::size_t t = i + 6;
        if (line[t] != ':' && line[t] != '=') continue;
        do ++t;
        while (t < line.size() && (line[t] == ' ' || line[t] == '\t'));
        std::size_t begin = t;
        while (t < line.size() && name_char(line[t])) ++t;
        if (t > begin) return line.substr(begin, t - begin);
    }
    return std::nullopt;
}

// Whether a line without a declaration lets the next one hold it: only a blank or comment line does.
bool may_precede_declaration(std::string_view line) {
    for (char c : line) {
        if (c == '#') return true;
        if (!blank(c)) return false;
    }
    return true;
}

// The end of the line starting at `from`: the first "\r" or "\n", or the end of the text.
std::size_t line_end(std::string_view text, std::size_t from) {
    std::size_t end = text.find_first_of("\r\n", from);
    return end == std::string_view::npos ? text.size() : end;
}

// CPython's own spelling of the names it treats specially ("utf-8", "iso-8859-1"), else the name.
std::string normal_name(std::string_view name) {
    std::string lower;
    for (char c : name.substr(0, 12)) lower += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "utf-8" || lower.starts_with("utf-8-")) return "utf-8";
    for (std::string_view latin : {"latin-1", "iso-8859-1", "iso-latin-1"}) {
        if (lower == latin || (lower.starts_with(latin) && lower.size() > latin.size() && lower[latin.size()] == '-'))
            return "iso-8859-1";
    }
    return std::string(name);
}

}  // namespace

std::optional<std::string_view> coding_declaration(std::string_view source) {
    if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
    // "\r\n", a lone "\r" and "\n" each end a line, as the tokenizer reads them.
    std::size_t end = line_end(source, 0);
    std::string_view first = source.substr(0, end);
    if (auto cookie = cookie_on(first)) return cookie;
    if (!may_precede_declaration(first) || end == source.size()) return std::nullopt;
    std::size_t next = end + (source.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    if (next >= source.size()) return std::nullopt;
    return cookie_on(source.substr(next, line_end(source, next) - next));
}

bool to_utf8(std::string& source) {
    auto name = coding_declaration(source);
    if (!name) return true;
    std::string encoding = normal_name(*name);
    if (encoding == "utf-8") return true;
    if (std::all_of(source.begin(), source.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return true;
    PyObject* text = PyUnicode_Decode(source.data(), static_cast<Py_ssize_t>(source.size()), encoding.c_str(), "strict");
    if (text == nullptr) return false;
    Py_ssize_t n = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &n);
    if (utf8 == nullptr) {
        Py_DECREF(text);
        return false;
    }
    source.assign(utf8, static_cast<std::size_t>(n));
    Py_DECREF(text);
    return true;
}

}  // namespace vornale::discovery::source_text
