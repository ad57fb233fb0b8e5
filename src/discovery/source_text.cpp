#include "discovery/source_text.hpp"

#include <Python.h>

#include <algorithm>
#include <cctype>

namespace vornale::discovery::source_text {

namespace {

// The encoding named on one line, if the line is a comment holding `coding[:=]NAME`.
std::optional<std::string_view> cookie_on(std::string_view line) {
    std::size_t i = line.find_first_not_of(" \t\f");
    if (i == std::string_view::npos || line[i] != '#') return std::nullopt;
    for (std::size_t at = line.find("coding", i); at != std::string_view::npos; at = line.find("coding", at + 6)) {
        if (at + 6 >= line.size() || (line[at + 6] != ':' && line[at + 6] != '=')) continue;
        std::size_t start = line.find_first_not_of(" \t", at + 7);
        if (start == std::string_view::npos) return std::nullopt;
        std::size_t end = start;
        while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-' ||
                                     line[end] == '_' || line[end] == '.'))
            ++end;
        if (end == start) return std::nullopt;
        return line.substr(start, end - start);
    }
    return std::nullopt;
}

bool names_utf8(std::string_view name) {
    std::string lower;
    for (char c : name.substr(0, 6)) lower += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.starts_with("utf-8") || lower.starts_with("utf8");
}

}  // namespace

std::optional<std::string_view> coding_declaration(std::string_view source) {
    if (source.starts_with("\xEF\xBB\xBF")) source.remove_prefix(3);
    for (int n = 0; n < 2 && !source.empty(); ++n) {
        std::size_t nl = source.find('\n');
        std::string_view line = source.substr(0, nl);
        if (auto cookie = cookie_on(line)) return cookie;
        std::size_t first = line.find_first_not_of(" \t\f");
        if (first != std::string_view::npos && line[first] != '#') break;
        if (nl == std::string_view::npos) break;
        source.remove_prefix(nl + 1);
    }
    return std::nullopt;
}

bool to_utf8(std::string& source) {
    auto name = coding_declaration(source);
    if (!name || names_utf8(*name)) return true;
    if (std::all_of(source.begin(), source.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return true;
    std::string encoding(*name);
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
