/*
 * Turns query entries into tab-separated, JSON Lines or padded column text. Each formatter walks
 * the entries in the given order and builds one string. The tab and column forms print just the
 * requested columns through a shared lookup, while the JSON form writes the fields an entry holds
 * and escapes both keys and values through append_json_string.
 */
#include "query/format.hpp"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace vornale::query {

namespace {

// A field the entry lacks reads as empty, so every row keeps its column count. The view points
// into the entry and must not outlive it.
std::string_view field_or_empty(const QueryEntry& entry, const std::string& column) {
    const std::string* value = entry.get(column);
    return value ? std::string_view(*value) : std::string_view();
}

constexpr std::string_view kNoResults = "no results\n";

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20)
                    out += fmt::format("\\u{:04x}", byte);
                else
                    out += c;
        }
    }
    out += '"';
}

std::string format_tab(const std::vector<QueryEntry>& entries, const std::vector<std::string>& columns) {
    if (entries.empty()) return std::string(kNoResults);
    std::string out;
    for (const auto& entry : entries) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (i > 0) out += '\t';
            out += field_or_empty(entry, columns[i]);
        }
        out += '\n';
    }
    return out;
}

std::string format_jsonl(const std::vector<QueryEntry>& entries) {
    std::string out;
    for (const auto& entry : entries) {
        // The line lists keys in byte order, whatever order the entry holds them in.
        std::map<std::string_view, std::string_view> sorted;
        // The views borrow from the entry, and emplace keeps the first value of a repeated key.
        for (const auto& [key, value] : entry.fields()) sorted.emplace(key, value);
        out += '{';
        bool first = true;
        for (const auto& [key, value] : sorted) {
            if (!first) out += ',';
            first = false;
            append_json_string(out, key);
            out += ':';
            append_json_string(out, value);
        }
        out += "}\n";
    }
    return out;
}

std::string format_columnar(const std::vector<QueryEntry>& entries, const std::vector<std::string>& columns) {
    if (entries.empty()) return std::string(kNoResults);
    std::vector<std::size_t> widths;
    widths.reserve(columns.size());
    for (const auto& column : columns) {
        // The column's name sets the least width, although no header line is printed.
        std::size_t width = column.size();
        for (const auto& entry : entries) width = std::max(width, text::display_width(field_or_empty(entry, column)));
        widths.push_back(width);
    }
    std::string out;
    for (const auto& entry : entries) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            std::string_view value = field_or_empty(entry, columns[i]);
            out += value;
            // Each width is at least that of its values, so the subtraction cannot wrap: width 5
            // and a value of 3 give 4 spaces.
            if (i + 1 < columns.size()) out.append(widths[i] + 2 - text::display_width(value), ' ');
        }
        out += '\n';
    }
    out += fmt::format("\n{} {}\n", entries.size(), entries.size() == 1 ? "result" : "results");
    return out;
}

}  // namespace vornale::query
