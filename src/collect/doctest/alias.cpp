/*
 * Turns a dotted module name into a file by probing the disk, and follows a re-exported or aliased
 * name from module to module until a definition is reached. Each hop resolves the current module,
 * parses its file and classifies the top-level binding of the current name. A definition ends the
 * walk with its docstring, while another re-export or alias sets the next hop. Nothing is cached
 * between hops, so each one reads and parses its file.
 */
#include "collect/doctest/alias.hpp"

#include <system_error>
#include <utility>

#include "collect/doctest/scanner.hpp"
#include "core/text/utf8.hpp"
#include "discovery/python_ast.hpp"
#include "discovery/walker.hpp"

namespace vornale::collect::doctest {

namespace fs = std::filesystem;
namespace ast = discovery::python_ast;
namespace syntax = discovery::syntax;

namespace {

// The error_code overload makes a failed lookup, such as an unreadable parent, count as absent
// instead of throwing.
bool path_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

}  // namespace

std::optional<fs::path> ModuleRoot::try_resolve_under(const fs::path& dir, std::string_view dotted) {
    fs::path p = dir;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = dotted.find('.', start);
        p /= std::string(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // The package form must be tried before the append below, which changes the last component of
    // p in place: dir/a/b becomes dir/a/b.py.
    if (fs::path init = p / "__init__.py"; path_exists(init)) return init;
    p += ".py";
    if (path_exists(p)) return p;
    return std::nullopt;
}

std::optional<fs::path> ModuleRoot::resolve(std::string_view dotted) const {
    if (auto found = try_resolve_under(root, dotted)) return found;
    std::vector<fs::path> candidates;
    discovery::walker::WalkOptions options;
    options.use_gitignore = use_gitignore;
    options.max_depth = 1;
    discovery::walker::walk(root, options, [&](const fs::path& entry, discovery::walker::EntryKind kind) {
        if (kind != discovery::walker::EntryKind::Dir) return;
        // A directory with its own `__init__.py` is a package rather than a source root, so it is
        // passed over, as are paths that are not valid UTF-8.
        if (path_exists(entry / "__init__.py") || !text::is_valid(entry.string())) return;
        candidates.push_back(entry);
    });
    for (const auto& dir : candidates)
        if (auto found = try_resolve_under(dir, dotted)) return found;
    return std::nullopt;
}

std::expected<ResolvedAlias, AliasError> resolve_alias(const ModuleRoot& root, const SubjectSource& source,
                                                       std::string_view module) {
    std::string cur_module, cur_name;
    if (const auto* r = std::get_if<source::ReExport>(&source)) {
        cur_module = r->module;
        cur_name = r->name;
    } else if (const auto* a = std::get_if<source::Alias>(&source)) {
        cur_module = std::string(module);
        cur_name = a->target;
    } else {
        return std::unexpected(alias_error::UnknownShape{std::string(module)});
    }
    std::vector<std::pair<std::string, std::string>> visited;
    while (true) {
        // Checking before recording stops a loop on its first repeated pair: a.X to b.X to a.X
        // fails with the chain a.X, b.X.
        for (const auto& [m, n] : visited) {
            if (m == cur_module && n == cur_name) {
                std::vector<std::string> chain;
                for (const auto& [vm, vn] : visited) chain.push_back(vm + "." + vn);
                return std::unexpected(alias_error::Cycle{std::move(chain)});
            }
        }
        visited.emplace_back(cur_module, cur_name);
        auto file = root.resolve(cur_module);
        if (!file) return std::unexpected(alias_error::ModuleNotFound{cur_module});
        auto parsed = ast::parse_file(*file);
        if (!parsed) return std::unexpected(alias_error::ParseFailed{file->string()});
        const auto& index = parsed->module.lines;
        syntax::Body body = parsed->module.body;
        auto binding = classify_top_level_binding(body, cur_name);
        if (!binding) return std::unexpected(alias_error::NotDefined{cur_module, cur_name});
        if (std::holds_alternative<source::Definition>(*binding)) {
            ResolvedAlias out{file->string(), std::nullopt, 0};
            if (auto def = find_def_by_name(body, cur_name)) {
                const syntax::Stmt* s = def->second;
                syntax::Body def_body = def->first == DefKind::Class ? s->as<syntax::ClassDef>()->body
                                                                     : s->as<syntax::FunctionDef>()->body;
                if (auto doc = docstring_of(def_body)) out.docstring = std::string(*doc);
                out.line = ast::offset_to_line(index, s->range.start);
            }
            return out;
        }
        if (auto* r = std::get_if<source::ReExport>(&*binding)) {
            cur_module = std::move(r->module);
            cur_name = std::move(r->name);
            continue;
        }
        // An alias renames within one module, so only the name changes and the same file is
        // searched again.
        if (auto* a = std::get_if<source::Alias>(&*binding)) {
            cur_name = std::move(a->target);
            continue;
        }
        return std::unexpected(alias_error::UnknownShape{cur_module + "." + cur_name});
    }
}

}  // namespace vornale::collect::doctest
