#include "discovery/import_graph.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <unordered_map>

#include "core/text/utf8.hpp"
#include "discovery/parser_threads.hpp"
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
        if (!text::is_valid(part)) continue;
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

namespace {

// One import as written: `import a.b` is {0, "a.b", {}}, `from ..m import x, y` is {2, "m", {x, y}}.
struct RawImport {
    std::uint32_t level = 0;
    std::string module;
    std::vector<std::string> names;
};

// What one parsed file says about its imports, before any name is looked up on disk.
struct RawFacts {
    bool parsed = false;
    bool open = false;  // loads code the graph cannot follow (a computed module name, a path)
    std::vector<RawImport> imports;
};

struct FileFacts {
    bool parsed = false;
    bool open = false;
    // Imports no file on disk answers (a module deleted or moved, one found by other means), as
    // module names with their prefixes and, for relative ones, as the paths they would have.
    std::set<std::string> names;
    std::vector<std::string> missing;
    std::vector<std::string> deps;  // the project's files it imports, canonical
};

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

void raw_imports_of(const syntax::Stmt& stmt, std::vector<RawImport>& out) {
    if (const auto* imp = stmt.as<syntax::Import>()) {
        for (const auto& alias : imp->names) out.push_back({0, std::string(alias.name), {}});
    } else if (const auto* from = stmt.as<syntax::ImportFrom>()) {
        RawImport raw{from->level, std::string(from->module), {}};
        if (!from->is_star())
            for (const auto& alias : from->names) raw.names.emplace_back(alias.name);
        out.push_back(std::move(raw));
    }
    for (const syntax::Stmt* child : python_ast::compound_children(stmt)) raw_imports_of(*child, out);
}

// Imports made by calls: `importlib.import_module("a.b")` and `__import__("a.b")` with a literal
// name are followed; the same calls with a computed name, and loads by path or by runpy, make the
// file open. Read from the text, so a call anywhere (inside any expression) is seen; a mention in
// a comment or a string only ever adds to what is followed.
void dynamic_imports_of(std::string_view text, RawFacts& facts) {
    for (std::string_view call : {"import_module", "__import__"}) {
        for (std::size_t at = text.find(call); at != std::string_view::npos; at = text.find(call, at + 1)) {
            if (at > 0 && identifier_char(text[at - 1])) continue;
            std::size_t i = at + call.size();
            if (i < text.size() && identifier_char(text[i])) continue;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i >= text.size() || text[i] != '(') continue;  // a mention, not a call
            ++i;
            while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
            std::optional<std::string> literal;
            if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
                char quote = text[i];
                std::size_t end = text.find(quote, i + 1);
                if (end != std::string_view::npos) {
                    std::string_view name = text.substr(i + 1, end - i - 1);
                    std::size_t k = end + 1;
                    while (k < text.size() && std::isspace(static_cast<unsigned char>(text[k]))) ++k;
                    bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
                        return identifier_char(c) || c == '.';
                    });
                    if (plain && k < text.size() && (text[k] == ',' || text[k] == ')')) literal = std::string(name);
                }
            }
            if (!literal) {
                facts.open = true;
                continue;
            }
            std::uint32_t level = 0;
            while (level < literal->size() && (*literal)[level] == '.') ++level;
            facts.imports.push_back({level, literal->substr(level), {}});
        }
    }
    for (std::string_view loader : {"spec_from_file_location", "run_path", "run_module", "SourceFileLoader",
                                    "load_source", "exec_module"}) {
        for (std::size_t at = text.find(loader); at != std::string_view::npos; at = text.find(loader, at + 1)) {
            if ((at > 0 && identifier_char(text[at - 1])) ||
                (at + loader.size() < text.size() && identifier_char(text[at + loader.size()])))
                continue;
            facts.open = true;
            return;
        }
    }
}

RawFacts read_facts(const std::string& file) {
    RawFacts facts;
    auto parsed = python_ast::parse_file(file);
    if (!parsed) return facts;
    facts.parsed = true;
    for (const syntax::Stmt* stmt : parsed->module) raw_imports_of(*stmt, facts.imports);
    dynamic_imports_of(parsed->source, facts);
    return facts;
}

std::string canonical_text(const fs::path& path) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal().string() : resolved.string();
}

// Statically followed imports between the project's files: names are looked up as the import
// system would under each of the project's search roots, relative imports from the importing
// file's own directory.
class Graph {
public:
    explicit Graph(const Anchors& anchors) {
        auto add_root = [&](const fs::path& dir) {
            if (dir.empty()) return;
            std::string text = canonical_text(dir);
            if (std::find(roots_.begin(), roots_.end(), text) == roots_.end()) roots_.push_back(text);
        };
        add_root(anchors.rootdir);
        add_root(anchors.toplevel);
        // Depth-1 directories without __init__.py are source roots (an `src` layout).
        std::error_code ec;
        if (!anchors.rootdir.empty()) {
            for (fs::directory_iterator it(anchors.rootdir, ec), end; !ec && it != end; it.increment(ec)) {
                std::error_code kind;
                if (it->is_directory(kind) && !is_file(it->path() / "__init__.py")) add_root(it->path());
            }
        }
        for (const auto& root : roots_) project_.push_back(fs::path(root));
    }

    // The files of `names` (dotted module names) under the search roots.
    std::vector<std::string> module_files(const std::vector<std::string>& names) {
        std::vector<std::string> out;
        for (const auto& name : names)
            for (const auto& root : roots_) resolve_dotted(root, name, out);
        return out;
    }

    // Reads every file reachable from `starts` once, the files of each round side by side.
    void expand(std::vector<std::string> frontier) {
        while (!frontier.empty()) {
            std::vector<std::string> todo;
            for (auto& f : frontier)
                if (!facts_.contains(f) && std::find(todo.begin(), todo.end(), f) == todo.end()) todo.push_back(std::move(f));
            frontier.clear();
            if (todo.empty()) break;
            std::vector<RawFacts> raw(todo.size());
            parser_threads::for_each(todo.size(), parser_threads::file_bytes(todo),
                                     [&](std::size_t i) { raw[i] = read_facts(todo[i]); });
            for (std::size_t i = 0; i < todo.size(); ++i) {
                FileFacts facts = resolve(todo[i], raw[i]);
                for (const auto& dep : facts.deps)
                    if (!facts_.contains(dep)) frontier.push_back(dep);
                facts_.emplace(todo[i], std::move(facts));
            }
        }
    }

    const FileFacts* facts(const std::string& file) const {
        auto it = facts_.find(file);
        return it == facts_.end() ? nullptr : &it->second;
    }

    // The files a test sees besides its own imports: the conftest files, fixture homes and package
    // files of its directories up to the project root.
    std::vector<std::string> homes_above(const std::string& test_file, const std::string& rootdir) {
        std::vector<std::string> out;
        fs::path dir = fs::path(test_file).parent_path();
        fs::path root = canonical_text(rootdir);
        for (;;) {
            for (const char* name : {"conftest.py", "__fixtures__.py", "__init__.py"})
                if (is_file(dir / name)) out.push_back(canonical_text(dir / name));
            if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
            if (!below(dir, root)) break;
            dir = dir.parent_path();
        }
        return out;
    }

private:
    bool is_file(const fs::path& path) {
        auto [it, fresh] = exists_.try_emplace(path.string(), false);
        if (fresh) {
            std::error_code ec;
            it->second = fs::is_regular_file(path, ec);
        }
        return it->second;
    }

    bool is_dir(const fs::path& path) {
        std::error_code ec;
        return fs::is_directory(path, ec);
    }

    // Adds the files importing `dotted` under `base` runs: each package's __init__.py on the way
    // and the module itself. True when the module itself was found (a namespace package counts).
    bool resolve_dotted(const fs::path& base, std::string_view dotted, std::vector<std::string>& out) {
        fs::path dir = base;
        std::size_t start = 0;
        while (start <= dotted.size()) {
            std::size_t dot = dotted.find('.', start);
            std::string part(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
            if (part.empty()) return false;
            fs::path module = dir / (part + ".py");
            fs::path package = dir / part / "__init__.py";
            bool found = true;
            if (is_file(package)) out.push_back(canonical_text(package));
            else if (is_file(module)) out.push_back(canonical_text(module));
            else found = is_dir(dir / part);
            if (dot == std::string_view::npos) return found;
            dir /= part;
            if (!is_dir(dir)) return false;
            start = dot + 1;
        }
        return false;
    }

    FileFacts resolve(const std::string& file, const RawFacts& raw) {
        FileFacts facts;
        facts.parsed = raw.parsed;
        facts.open = raw.open;
        std::vector<std::string> deps;
        // The directory the file's package hangs from: its first directory without __init__.py.
        fs::path basedir = fs::path(file).parent_path();
        while (is_file(basedir / "__init__.py") && basedir.has_parent_path() && basedir.parent_path() != basedir)
            basedir = basedir.parent_path();
        std::vector<fs::path> bases(project_.begin(), project_.end());
        bases.push_back(basedir);
        for (const auto& imp : raw.imports) {
            if (imp.level == 0) {
                bool found = false;
                for (const auto& base : bases) found = resolve_dotted(base, imp.module, deps) || found;
                if (!found) {
                    add_with_prefixes(imp.module, facts.names);
                    continue;
                }
                // `from m import x`: x may be a submodule; when it is no module at all, it is an
                // attribute, or a module that went away, which only its name can still meet.
                for (const auto& name : imp.names) {
                    bool sub = false;
                    for (const auto& base : bases) sub = resolve_dotted(base, imp.module + "." + name, deps) || sub;
                    if (!sub) facts.names.insert(imp.module + "." + name);
                }
                continue;
            }
            fs::path base = fs::path(file).parent_path();
            for (std::uint32_t up = 1; up < imp.level && base.has_parent_path(); ++up) base = base.parent_path();
            if (is_file(base / "__init__.py")) deps.push_back(canonical_text(base / "__init__.py"));
            auto relative = [&](const std::string& dotted) {
                if (resolve_dotted(base, dotted, deps)) return;
                std::string rel = dotted;
                std::replace(rel.begin(), rel.end(), '.', '/');
                facts.missing.push_back(canonical_text(base / (rel + ".py")));
                facts.missing.push_back(canonical_text(base / rel / "__init__.py"));
            };
            if (!imp.module.empty()) relative(imp.module);
            for (const auto& name : imp.names) relative(imp.module.empty() ? name : imp.module + "." + name);
        }
        std::sort(deps.begin(), deps.end());
        deps.erase(std::unique(deps.begin(), deps.end()), deps.end());
        // Only the project's own files: what lies outside (the standard library, installed
        // packages) is not what a change in the repository touches.
        for (auto& dep : deps)
            if (dep != file && std::any_of(project_.begin(), project_.end(), [&](const fs::path& r) { return below(dep, r).has_value(); }))
                facts.deps.push_back(std::move(dep));
        return facts;
    }

    std::vector<std::string> roots_;
    std::vector<fs::path> project_;
    std::map<std::string, FileFacts> facts_;
    std::unordered_map<std::string, bool> exists_;
};

}  // namespace

std::vector<std::string> plugin_files(const std::vector<std::string>& plugins, const Anchors& anchors) {
    Graph graph(anchors);
    return graph.module_files(plugins);
}

std::vector<ImportAnalysis> resolve_affected_with_diagnostics(const std::vector<std::string>& test_files,
                                                              const std::vector<std::string>& changed_sources,
                                                              const Anchors& anchors) {
    std::set<std::string> changed;
    for (const auto& source : changed_sources) changed.merge(changed_modules(source, anchors));
    // Changed files by canonical path, each with the name it is shown by.
    std::map<std::string, std::string> changed_files;
    for (const auto& source : changed_sources) {
        fs::path full = anchors.toplevel.empty() ? fs::path(source) : fs::path(anchors.toplevel) / source;
        auto names = file_to_modules(source);
        changed_files.emplace(canonical_text(full), names.empty() ? source : names.front());
    }

    Graph graph(anchors);
    const std::vector<std::string> plugins = graph.module_files(anchors.plugins);
    std::vector<std::vector<std::string>> starts(test_files.size());
    std::vector<std::string> frontier = plugins;
    for (std::size_t i = 0; i < test_files.size(); ++i) {
        starts[i].push_back(canonical_text(test_files[i]));
        for (auto& home : graph.homes_above(starts[i].front(), anchors.rootdir)) starts[i].push_back(std::move(home));
        starts[i].insert(starts[i].end(), plugins.begin(), plugins.end());
        frontier.insert(frontier.end(), starts[i].begin(), starts[i].end());
    }
    graph.expand(std::move(frontier));

    std::vector<ImportAnalysis> out;
    out.reserve(test_files.size());
    for (std::size_t i = 0; i < test_files.size(); ++i) {
        ImportAnalysis analysis{test_files[i], {}, false};
        const FileFacts* own = graph.facts(starts[i].front());
        if (own == nullptr || !own->parsed) {
            // A file CPython refuses is never left out: the run reports its error.
            analysis.is_affected = true;
            out.push_back(std::move(analysis));
            continue;
        }
        // Everything the test's import runs, transitively.
        std::set<std::string> seen(starts[i].begin(), starts[i].end());
        std::vector<std::string> stack(starts[i].begin(), starts[i].end());
        std::set<std::string> matched;
        while (!stack.empty()) {
            std::string file = std::move(stack.back());
            stack.pop_back();
            if (auto hit = changed_files.find(file); hit != changed_files.end()) matched.insert(hit->second);
            const FileFacts* facts = graph.facts(file);
            if (facts == nullptr) continue;
            for (const auto& name : facts->names)
                if (changed.contains(name)) matched.insert(name);
            for (const auto& path : facts->missing)
                if (auto hit = changed_files.find(path); hit != changed_files.end()) matched.insert(hit->second);
            if (facts->open && !changed_sources.empty()) {
                std::string shown = file;
                if (!anchors.rootdir.empty()) {
                    fs::path rel = fs::path(file).lexically_relative(canonical_text(anchors.rootdir));
                    if (!rel.empty() && *rel.begin() != "..") shown = rel.string();
                }
                matched.insert("(a dynamic import in " + shown + ")");
            }
            for (const auto& dep : facts->deps)
                if (seen.insert(dep).second) stack.push_back(dep);
        }
        analysis.matched_modules.assign(matched.begin(), matched.end());
        analysis.is_affected = !analysis.matched_modules.empty();
        out.push_back(std::move(analysis));
    }
    return out;
}

}  // namespace vornale::discovery::import_graph
