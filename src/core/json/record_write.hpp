// Writing the records of a JSON file of the run's own straight into a buffer: no value tree and no
// allocation per value. Members go on lines of their own, two spaces per level, or in JSON's compact
// form for a record that stands on one line.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/types/item.hpp"

namespace vornale::json_record {

// Bytes a text may hold as they are, in the document and in memory alike: printable ASCII without
// the quote or the backslash. Anything else is written through the JSON library's escaping.
inline constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> table{};
    for (int byte = 0x20; byte < 0x80; ++byte) table[byte] = byte != '"' && byte != '\\';
    return table;
}();

// Keys (paths, node ids) kept relative to a root directory are written as this prefix and the rest
// of the path.
inline constexpr std::string_view kRootedPrefix = "./";

inline bool is_plain(std::string_view text) {
    for (char c : text)
        if (!kPlain[static_cast<unsigned char>(c)]) return false;
    return true;
}

// A line break and more indentation than the deepest line of the document has (fourteen spaces).
inline constexpr std::string_view kBreak = "\n                        ";

class Writer {
public:
    // A `compact` writer writes JSON's compact form, as the JSON library does without indentation:
    // no line breaks, no blank after a colon or a comma.
    explicit Writer(std::string& out, bool compact = false) : out_(out), compact_(compact) {}

    void raw(std::string_view text) { out_.append(text); }
    void line(int indent) {
        if (!compact_) out_.append(kBreak.substr(0, static_cast<std::size_t>(indent) + 1));
    }

    void unsigned_number(std::uint64_t value) {
        std::array<char, 24> buffer{};
        auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr;
        out_.append(buffer.data(), end);
    }

    // The shortest text that reads back to the same double, as the JSON library writes it (12.5,
    // 3.0, 1e-05); a duration that is not finite is null.
    void duration(double value) {
        if (!std::isfinite(value)) {
            raw("null");
            return;
        }
        out_.append(nlohmann::json(value).dump());
    }

    void string(std::string_view text) {
        if (!is_plain(text)) {
            escaped(text);
            return;
        }
        out_.push_back('"');
        out_.append(text);
        out_.push_back('"');
    }

    void boolean(bool value) { raw(value ? "true" : "false"); }

    // `"name": ` on a line of its own at `indent`; the first member of an object opens it. A name
    // under `root` (given with its final separator) is written relative to it, behind kRootedPrefix.
    void key(std::string_view name, int indent, bool first, std::string_view root) {
        if (!first) out_.push_back(',');
        line(indent);
        if (!root.empty() && name.starts_with(root)) {
            name.remove_prefix(root.size());
            if (is_plain(name)) {
                out_.push_back('"');
                out_.append(kRootedPrefix).append(name);
                out_.push_back('"');
            } else {
                escaped(std::string(kRootedPrefix).append(name));
            }
        } else {
            string(name);
        }
        raw(": ");
    }

    // A member name of the document's own, written as it stands: `quoted` holds `"name": `.
    void field(std::string_view quoted, int indent, bool first) {
        if (!first) out_.push_back(',');
        line(indent);
        raw(compact_ && quoted.ends_with(' ') ? quoted.substr(0, quoted.size() - 1) : quoted);
    }

    // A list at `indent` whose elements are written by `element(index, element_indent)`.
    template <class Element>
    void list(std::size_t count, int indent, Element element) {
        if (count == 0) {
            raw("[]");
            return;
        }
        out_.push_back('[');
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) out_.push_back(',');
            line(indent + 2);
            element(i, indent + 2);
        }
        line(indent);
        out_.push_back(']');
    }

    void pair(const std::string& first, const std::string& second, int indent) {
        const std::string* both[] = {&first, &second};
        list(2, indent, [&](std::size_t i, int) { string(*both[i]); });
    }

    void pairs(const std::vector<DepPair>& pairs, int indent) {
        list(pairs.size(), indent, [&](std::size_t i, int at) { pair(pairs[i].first, pairs[i].second, at); });
    }

private:
    // Texts with control characters, quotes, backslashes or bytes beyond ASCII go through the JSON
    // library's own escaping, invalid UTF-8 replaced as it replaces it.
    void escaped(std::string_view text) {
        using J = nlohmann::json;
        out_.append(J(std::string(text)).dump(-1, ' ', false, J::error_handler_t::replace));
    }

    std::string& out_;
    bool compact_ = false;
};

}  // namespace vornale::json_record
