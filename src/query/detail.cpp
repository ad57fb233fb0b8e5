/*
 * Renders the text card of one query entry and locates Python definitions in their source files.
 * format_detail writes the title, then the resource's non-empty fields, then the excerpt, for
 * which the source file is parsed again and the definition cut out by line numbers. Both the
 * excerpt and the batch definition_lines search by the full qualified path first and fall back to
 * the bare function name. The searches return 1-based lines with an exclusive end; the excerpt
 * converts them to 0-based line indexes.
 */
#include "query/detail.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/colors.hpp"
#include "query/highlight.hpp"

namespace vornale::query {

namespace ast = discovery::python_ast;

namespace {

// Counts the colon: "source:" has 7 characters and gets 7 spaces, so the values line up in one
// column.
constexpr std::size_t kLabelWidth = 14;

// The array order is the order on the card. The arrays are static because the returned span only
// points at them.
std::span<const std::string_view> card_fields(ResourceKind resource) {
    static constexpr std::string_view tests[] = {"source", "mark", "async"};
    static constexpr std::string_view fixtures[] = {"description", "source", "shared", "autouse", "async"};
    static constexpr std::string_view marks[] = {"used_in"};
    static constexpr std::string_view plugins[] = {"protocol"};
    switch (resource) {
        case ResourceKind::Tests: return tests;
        case ResourceKind::Fixtures: return fixtures;
        case ResourceKind::Marks: return marks;
        case ResourceKind::Plugins: return plugins;
    }
    return {};
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    auto first = s.find_first_not_of(ws);
    // For text of nothing but white space, first is npos, and substr would throw on it.
    if (first == std::string_view::npos) return {};
    auto last = s.find_last_not_of(ws);
    return s.substr(first, last - first + 1);
}

bool is_blank(std::string_view line) { return trim(line).empty(); }

std::string styled_value(std::string_view field, std::string_view value, bool color) {
    if (field == "source") return colors::color_blue(value, color);
    if (value == "true") return colors::color_dim_green(value, color);
    if (value == "false") return colors::color_dim(value, color);
    return std::string(value);
}

// Fields whose value is a comma-joined list; any other text (a description, a path) is one value
// even when it holds commas.
bool is_list_field(std::string_view field) {
    return field == "mark" || field == "used_in" || field == "protocol";
}

// A list field with a comma becomes a label line and one "- " line per piece: "slow, net" gives "-
// slow" and "- net". A single value stays on the label's line.
void append_field(std::string& out, std::string_view field, std::string_view value, bool color) {
    std::string label = std::string(field) + ":";
    if (is_list_field(field) && value.find(',') != std::string_view::npos) {
        out += "  " + colors::color_dim(label, color) + "\n";
        std::size_t start = 0;
        while (true) {
            std::size_t comma = value.find(',', start);
            // The last piece has no comma after it and runs to the end of the value.
            std::string_view piece = value.substr(start, comma == std::string_view::npos ? value.npos : comma - start);
            out += "    " + colors::color_dim("-", color) + " " + std::string(trim(piece)) + "\n";
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return;
    }
    out += "  " + colors::color_dim(label, color);
    // The padding is measured on the plain label, since colour codes would add to its length
    // without taking up columns. The test also keeps the unsigned subtraction from wrapping.
    if (label.size() < kLabelWidth) out.append(kLabelWidth - label.size(), ' ');
    out += styled_value(field, value, color);
    out += '\n';
}

std::uint32_t start_line(const ast::Stmt& stmt, const ast::LineIndex& lines) {
    return ast::offset_to_line(lines, stmt.range.start);
}

// The names after the module path: "m.py::TestA::test_x" gives TestA, test_x.
std::vector<std::string_view> qualified_name(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t at = name.find("::");
    // A name without "::" has no module path to remove and is its own single part. The parts are
    // views into the caller's text, which must outlive them.
    if (at == std::string_view::npos) return {name};
    name.remove_prefix(at + 2);
    while (true) {
        std::size_t next = name.find("::");
        parts.push_back(name.substr(0, next));
        if (next == std::string_view::npos) break;
        name.remove_prefix(next + 2);
    }
    return parts;
}

// Returns an empty string whenever a step fails: source or name absent, file not parsed,
// definition not found, or no text in its lines.
std::string excerpt(const QueryEntry& entry, bool color) {
    const std::string* source = entry.get("source");
    const std::string* name = entry.get("name");
    if (!source || !name) return {};
    std::string_view function = *name;
    // The fallback search knows only function names, so "m.py::TestA::test_x" is cut down to
    // "test_x".
    if (auto cut = function.rfind("::"); cut != std::string_view::npos) function = function.substr(cut + 2);
    auto parsed = ast::parse_file(*source);
    if (!parsed) return {};
    const auto& index = parsed->module.lines;
    // The definition the name spells out (module::Class::method) first, so that two classes with a
    // method of the same name each show their own; then the first definition of that name.
    auto found = find_qualified_function_lines(parsed->module.body, qualified_name(*name), index);
    if (!found) found = find_function_lines(parsed->module.body, function, index);
    if (!found) return {};
    auto [first, end] = *found;
    // From 1-based to 0-based: lines (5, 8) become from = 4 and to = 7, which covers indexes 4, 5
    // and 6.
    std::size_t from = first == 0 ? 0 : first - 1;
    // A final line end opens no empty last line.
    std::size_t count = index.size();
    // For "a\nb\n" the last index entry is 4, equal to the text's size, so it is not counted. The
    // test on count keeps the only line of an empty file.
    if (count > 1 && index.back() == parsed->source.size()) --count;
    std::size_t to = std::min<std::size_t>(end == 0 ? 0 : end - 1, count);
    auto line = [&](std::size_t i) { return ast::line_text(parsed->source, index, i); };
    // The end may lie at the next statement, so the loop below drops the blank lines in between.
    // Comment lines there stay in the excerpt.
    if (from >= to) return {};
    while (to > from && is_blank(line(to - 1))) --to;
    if (to == from) return {};
    std::string text;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) text += '\n';
        text += line(i);
    }
    // The leading line end separates the excerpt from the fields. Being part of this text, it is
    // absent when there is no excerpt.
    std::string out = "\n";
    out += highlight_python(text, color);
    out += '\n';
    return out;
}

// (first line, end line) of the definition body[i]: up to the next statement, or through its own
// last line when it ends the body.
std::pair<std::uint32_t, std::uint32_t> definition_lines(ast::Body statements, std::size_t i, const ast::LineIndex& lines) {
    const ast::Stmt& stmt = *statements[i];
    std::uint32_t first = start_line(stmt, lines);
    if (auto next = next_stmt_line(statements, i, lines)) return {first, *next};
    // The end offset is exclusive: the last byte of the definition sits just before it.
    std::uint32_t last_byte = stmt.range.end > stmt.range.start ? stmt.range.end - 1 : stmt.range.start;
    return {first, ast::offset_to_line(lines, last_byte) + 1};
}

}  // namespace

// Uses up one name per level: {TestA, test_x} finds class TestA, then searches its body for
// {test_x}. The last name must be a function, so a path that ends in a class finds nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_qualified_function_lines(
    ast::Body statements, std::span<const std::string_view> path, const ast::LineIndex& lines) {
    // front() on an empty span is undefined.
    if (path.empty()) return std::nullopt;
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const ast::Stmt& stmt = *statements[i];
        if (path.size() == 1) {
            const auto* f = stmt.as<ast::FunctionDef>();
            if (!f || f->name != path.front()) continue;
            return definition_lines(statements, i, lines);
        }
        if (const auto* c = stmt.as<ast::ClassDef>(); c && c->name == path.front())
            return find_qualified_function_lines(c->body, path.subspan(1), lines);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> next_stmt_line(ast::Body body, std::size_t i, const ast::LineIndex& lines) {
    if (i + 1 >= body.size()) return std::nullopt;
    const ast::Stmt& next = *body[i + 1];
    std::uint32_t line = start_line(next, lines);
    std::span<const ast::Expr* const> decorators;
    if (const auto* f = next.as<ast::FunctionDef>())
        decorators = f->decorator_list;
    else if (const auto* c = next.as<ast::ClassDef>())
        decorators = c->decorator_list;
    if (!decorators.empty()) line = std::min(line, ast::offset_to_line(lines, decorators.front()->range.start));
    return line;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> find_function_lines(ast::Body statements, std::string_view name,
                                                                           const ast::LineIndex& lines) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const ast::Stmt& stmt = *statements[i];
        if (const auto* f = stmt.as<ast::FunctionDef>()) {
            if (f->name != name) continue;
            return definition_lines(statements, i, lines);
        }
        if (const auto* c = stmt.as<ast::ClassDef>()) {
            // Methods of other classes are reached only through the qualified path.
            if (!c->name.starts_with("Test")) continue;
            // A class without the function does not end the search; later statements are still
            // tried.
            if (auto found = find_function_lines(c->body, name, lines)) return found;
        }
    }
    return std::nullopt;
}

std::vector<std::uint32_t> definition_lines(const std::vector<QueryEntry>& entries) {
    // Runs parallel to entries. Lines count from 1, so 0 is free to mean "not found", and entries
    // without a source or name keep it.
    std::vector<std::uint32_t> out(entries.size(), 0);
    // Each file is read and parsed once, however many of the entries it defines.
    std::unordered_map<std::string, std::vector<std::size_t>> by_file;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (const std::string* source = entries[i].get("source"); source && entries[i].get("name"))
            by_file[*source].push_back(i);
    // The map's order is unspecified but has no effect, as each result goes to its entry's own
    // index.
    for (const auto& [source, members] : by_file) {
        auto parsed = ast::parse_file(source);
        if (!parsed) continue;
        const auto& index = parsed->module.lines;
        for (std::size_t i : members) {
            std::string_view name = *entries[i].get("name");
            std::string_view function = name;
            if (auto cut = function.rfind("::"); cut != std::string_view::npos) function = function.substr(cut + 2);
            // The same search order as in excerpt, so the line given here and the card's excerpt
            // refer to the same definition.
            auto found = find_qualified_function_lines(parsed->module.body, qualified_name(name), index);
            if (!found) found = find_function_lines(parsed->module.body, function, index);
            if (found) out[i] = found->first;
        }
    }
    return out;
}

std::string format_detail(const QueryEntry& entry, ResourceKind resource, bool color) {
    const std::string* name = entry.get("name");
    std::string out;
    out += colors::color_dim("───", color) + " " + colors::color_bold_cyan(name ? *name : "<unknown>", color) + " " +
           colors::color_dim("───", color) + "\n\n";
    for (auto field : card_fields(resource)) {
        const std::string* value = entry.get(field);
        // Skipping empty values as well as absent ones avoids labels with nothing after them.
        if (!value || value->empty()) continue;
        append_field(out, field, *value, color);
    }
    out += excerpt(entry, color);
    return out;
}

}  // namespace vornale::query
