/*
 * Finds `>>>` examples in Python docstrings by two separate routes. scan_doctests walks the syntax
 * tree and counts examples for a module, its top-level functions and classes, and the direct
 * methods of those classes. collect_doctest_items instead asks the Python bridge for the doctests
 * of a file and turns them into test items, using only a text search beforehand. The docstring and
 * example parsers also serve the coverage check.
 */
#include "collect/doctest/scanner.hpp"

#include "bridge/importer.hpp"
#include "core/files/read_regular.hpp"
#include "core/text/unicode_space.hpp"

#include <filesystem>

namespace vornale::collect::doctest {

namespace ast = discovery::python_ast;
namespace syntax = discovery::syntax;

namespace {

// unicode_space_len gives the byte length of a space at the position, or 0 if there is none, so
// multi-byte spaces are skipped whole.
std::string_view trim_start(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t w = text::unicode_space_len(s, i);
        if (w == 0) break;
        i += w;
    }
    return s.substr(i);
}

std::string_view trim(std::string_view s) {
    s = trim_start(s);
    // Scan forward, remembering where the last non-space run ends; multi-byte spaces make a
    // backward scan ambiguous.
    std::size_t i = 0, end = 0;
    // `end` moves only past non-space bytes. For "a b " it goes to 1, then 3, and the last space
    // leaves it there, giving "a b".
    while (i < s.size()) {
        if (std::size_t w = text::unicode_space_len(s, i)) {
            i += w;
        } else {
            ++i;
            end = i;
        }
    }
    return s.substr(0, end);
}

// The lines are views into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line. A '\r' is removed only before a newline.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The rest after a prompt of three characters: "" for the prompt alone, else what follows its space.
std::optional<std::string_view> after_prompt(std::string_view trimmed, std::string_view prompt) {
    if (trimmed == prompt) return std::string_view();
    // The space is required, so ">>>x" is not a prompt. Only one space is removed, which keeps the
    // indentation of continued code.
    if (trimmed.size() > 3 && trimmed.starts_with(prompt) && trimmed[3] == ' ') return trimmed.substr(4);
    return std::nullopt;
}

std::string file_stem(const std::string& path) {
    std::filesystem::path p(path);
    // A path ending in a separator has no filename and is returned unchanged.
    if (!p.has_filename()) return path;
    return p.stem().string();
}

}  // namespace

// Only a plain string constant as the very first statement counts. The result is a view, so it
// must not outlive the parsed file.
std::optional<std::string_view> docstring_of(syntax::Body body) {
    if (body.empty()) return std::nullopt;
    const auto* e = body.front()->as<syntax::ExprStmt>();
    if (e == nullptr || e->value == nullptr) return std::nullopt;
    const auto* c = e->value->as<syntax::Constant>();
    if (c == nullptr || c->constant_kind != syntax::ConstantKind::Str) return std::nullopt;
    return c->text;
}

// Keeps at most one open example. The lines ">>> x = (1", "... + 2)", ">>> x", "3" and a blank one
// give two examples: "x = (1\n+ 2)\n" with no expected text at index 0, and "x\n" expecting "3\n"
// at index 2. Indexes count from zero within the docstring.
std::vector<DoctestExample> parse_docstring_examples(std::string_view docstring) {
    std::vector<DoctestExample> out;
    std::optional<DoctestExample> open;
    auto lines = split_lines(docstring);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string_view t = trim(lines[n]);
        if (auto rest = after_prompt(t, ">>>")) {
            if (open) out.push_back(std::move(*open));
            open = DoctestExample{std::string(*rest) + "\n", "", n};
        } else if (auto more = after_prompt(t, "...")) {
            // A continuation without an open example is ignored, and so is ordinary text below.
            if (open) open->source += std::string(*more) + "\n";
        } else if (!t.empty()) {
            if (open) open->expected += std::string(t) + "\n";
        } else if (open) {
            // A blank line closes the example, so prose after it is not taken as expected output.
            out.push_back(std::move(*open));
            open.reset();
        }
    }
    if (open) out.push_back(std::move(*open));
    return out;
}

std::pair<bool, std::vector<DoctestExample>> parse_docstring_examples_v2(std::string_view docstring) {
    bool header = false;
    for (std::string_view line : split_lines(docstring)) {
        std::string_view t = trim_start(line);
        // Only leading space was trimmed, so the header must end the line exactly: "Examples: "
        // with a trailing space does not count.
        if (t == "Example:" || t == "Examples:") {
            header = true;
            break;
        }
    }
    return {header, parse_docstring_examples(docstring)};
}

void try_push_doctest(std::vector<DoctestLocation>& out, std::string name, syntax::Body body, std::uint32_t start,
                      const ast::LineIndex& index) {
    auto doc = docstring_of(body);
    if (!doc) return;
    std::size_t count = parse_docstring_examples(*doc).size();
    // Bodies without examples add no location, so each listed count is at least 1.
    if (count == 0) return;
    out.push_back(DoctestLocation{std::move(name), ast::offset_to_line(index, start), count});
}

std::vector<DoctestLocation> scan_doctests(const std::string& path) {
    std::vector<DoctestLocation> out;
    auto parsed = ast::parse_file(path);
    if (!parsed) return out;
    const auto& index = parsed->module.lines;
    // The stem prefixes every name: for mod.py the results look like "mod", "mod.f", "mod.C" and
    // "mod.C.m". Nested functions and nested classes are not visited.
    std::string stem = file_stem(path);
    if (auto doc = docstring_of(parsed->module.body)) {
        std::size_t count = parse_docstring_examples(*doc).size();
        if (count != 0) out.push_back(DoctestLocation{stem, 1, count});
    }
    for (const syntax::Stmt* s : parsed->module.body) {
        if (const auto* f = s->as<syntax::FunctionDef>()) {
            try_push_doctest(out, stem + "." + std::string(f->name), f->body, f->range.start, index);
        } else if (const auto* c = s->as<syntax::ClassDef>()) {
            std::string cls = stem + "." + std::string(c->name);
            try_push_doctest(out, cls, c->body, c->range.start, index);
            for (const syntax::Stmt* m : c->body)
                if (const auto* mf = m->as<syntax::FunctionDef>())
                    try_push_doctest(out, cls + "." + std::string(mf->name), mf->body, mf->range.start, index);
        }
    }
    return out;
}

DoctestItems collect_doctest_items(const std::vector<std::string>& files) {
    DoctestItems out;
    for (const std::string& file : files) {
        auto text = files::read_regular_file(file);
        if (!text) continue;  // ordinary collection or the coverage check reports an unreadable file
        std::string_view t = *text;
        // Spares files without any of these three strings the call into Python. The last two are
        // included because doctests can also come from `__test__` or an assigned `__doc__`,
        // without a `>>>` in this file.
        if (t.find(">>>") == std::string_view::npos && t.find("__test__") == std::string_view::npos &&
            t.find("__doc__") == std::string_view::npos)
            continue;
        auto found = bridge::collect_doctests(file);
        if (!found) {
            // One failing file adds an error and the loop goes on, so items from the other files
            // are still returned.
            out.errors.push_back(std::move(found.error()));
            continue;
        }
        for (auto& [name, line] : *found) {
            std::string fn_name = "<doctest>" + name;
            auto item = std::make_shared<TestItem>();
            item->node_id = NodeId::make(file, fn_name, std::nullopt);
            item->fn_name = SharedStr(fn_name);
            item->lineno = line;
            item->markers = MarkerSet::from({"doctest"});
            out.items.push_back(std::move(item));
        }
    }
    return out;
}

}  // namespace vornale::collect::doctest
