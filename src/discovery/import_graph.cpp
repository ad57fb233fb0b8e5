#include "discovery/import_graph.hpp"

#include <filesystem>

#include "discovery/python_ast.hpp"
#include "discovery/syntax_tree.hpp"

namespace vornale::discovery::import_graph {

namespace fs = std::filesystem;

namespace {

void add_with_prefixes(std::string_view dotted, std::set<std::string>& out) {
    for (std::size_t dot = dotted.find('.'); dot != std::string_view::npos; dot = dotted.find('.', dot + 1))
        out.emplace(dotted.substr(0, dot));
    if (!dotted.empty()) out.emplace(dotted);
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        i += len;
    }
    return true;
}

// `path` relative to `base` when it lies below it.
std::optional<fs::path> below(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;
        if (p == path.end() || *p != *b) return std::nullopt;
    }
    fs::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    if (rest.empty()) return std::nullopt;
    return rest;
}

}  // namespace

std::vector<std::string> file_to_modules(const std::string& path_text) {
    fs::path path(path_text);
    std::vector<std::string> parts;
    for (auto it = path.begin(); it != path.end(); ++it) {
        std::string part = it->string();
        if (part.empty() || part == "/") continue;
        if (std::next(it) == path.end()) {
            auto dot = part.rfind('.');
            if (dot != std::string::npos && dot != 0) part.resize(dot);
        }
        if (!valid_utf8(part)) continue;
        parts.push_back(std::move(part));
    }
    if (!parts.empty() && parts.back() == "__init__") parts.pop_back();
    std::vector<std::string> names;
    for (std::size_t n = parts.size(); n > 0; --n) {
        std::string name = parts[0];
        for (std::size_t i = 1; i < n; ++i) name += "." + parts[i];
        names.push_back(std::move(name));
    }
    return names;
}

std::set<std::string> changed_modules(const std::string& path, const Anchors& anchors) {
    std::set<std::string> out;
    for (auto& name : file_to_modules(path)) out.insert(std::move(name));
    if (anchors.toplevel.empty() || anchors.rootdir.empty()) return out;
    fs::path absolute = fs::path(anchors.toplevel) / path;
    auto relative = below(absolute, fs::path(anchors.rootdir));
    if (!relative) return out;
    for (auto& name : file_to_modules(relative->string())) out.insert(std::move(name));
    // A depth-1 directory without __init__.py is a source root, not a package.
    auto first = relative->begin();
    if (std::next(first) == relative->end()) return out;
    std::error_code ec;
    if (fs::exists(fs::path(anchors.rootdir) / *first / "__init__.py", ec)) return out;
    fs::path inner;
    for (auto it = std::next(first); it != relative->end(); ++it) inner /= *it;
    for (auto& name : file_to_modules(inner.string())) out.insert(std::move(name));
    return out;
}

void collect_imports(const syntax::Stmt& stmt, std::set<std::string>& out) {
    if (const auto* imp = stmt.as<syntax::Import>()) {
        for (const auto& alias : imp->names) add_with_prefixes(alias.name, out);
    } else if (const auto* from = stmt.as<syntax::ImportFrom>()) {
        if (from->level == 0 && !from->module.empty()) add_with_prefixes(from->module, out);
    }
    for (const syntax::Stmt* child : python_ast::compound_children(stmt)) collect_imports(*child, out);
}

std::optional<std::set<std::string>> extract_imported_modules(const std::string& test_file) {
    std::set<std::string> out;
    auto parsed = python_ast::parse_file(test_file);
    if (!parsed) return std::nullopt;
    for (const syntax::Stmt* stmt : parsed->module) collect_imports(*stmt, out);
    return out;
}

std::vector<ImportAnalysis> resolve_affected_with_diagnostics(const std::vector<std::string>& test_files,
                                                              const std::vector<std::string>& changed_sources,
                                                              const Anchors& anchors) {
    std::set<std::string> changed;
    for (const auto& source : changed_sources) changed.merge(changed_modules(source, anchors));
    std::vector<ImportAnalysis> out;
    out.reserve(test_files.size());
    for (const auto& file : test_files) {
        auto read = extract_imported_modules(file);
        ImportAnalysis analysis{file, {}, false};
        if (!read) {
            // A file CPython refuses is never left out: the run reports its error.
            analysis.is_affected = true;
            out.push_back(std::move(analysis));
            continue;
        }
        const std::set<std::string>& imported = *read;
        const auto& small = imported.size() <= changed.size() ? imported : changed;
        const auto& large = imported.size() <= changed.size() ? changed : imported;
        for (const auto& name : small)
            if (large.contains(name)) analysis.matched_modules.push_back(name);
        analysis.is_affected = !analysis.matched_modules.empty();
        out.push_back(std::move(analysis));
    }
    return out;
}

}  // namespace vornale::discovery::import_graph
