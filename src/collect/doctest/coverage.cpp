/*
 * Checks that the project's exported names have docstrings with an examples header and a `>>>`
 * example, and reports each problem as a diagnostic. Files are filtered and parsed first, which
 * yields subjects and keeps the syntax trees in a shared Scan. Subjects are then stripped of
 * duplicate re-exports, matched against the scope and skip entries, and judged by the docstring of
 * their definition. The match flags and the lists of parsed and unparsable files feed the last
 * pass, which reports stale entries, so that pass has to come after the matching.
 */
#include "collect/doctest/coverage.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <system_error>

#include "collect/collection.hpp"
#include "collect/doctest/alias.hpp"
#include "collect/doctest/coverage_detail.hpp"
#include "collect/doctest/scanner.hpp"
#include "collect/doctest/subjects.hpp"
#include "discovery/glob.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::collect::doctest {

namespace fs = std::filesystem;
namespace ast = discovery::python_ast;
namespace syntax = discovery::syntax;
namespace se = config::scope_entry;

namespace {

// Empty pieces are dropped, so "src//app/" and "src/app" both give {src, app}, and an empty path
// gives an empty list. A "." piece is kept.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!piece.empty()) out.emplace_back(piece);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Compares whole components, not characters: "src/app" is a prefix of "src/app/x.py" but not of
// "src/application". An empty prefix matches every path.
bool is_prefix(std::string_view prefix, std::string_view path) {
    auto a = components(prefix), b = components(path);
    return a.size() <= b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool same(std::string_view a, std::string_view b) { return components(a) == components(b); }

// Returns a reference into the entry, so the entry must outlive it. The generic lambda requires a
// `path` string in every alternative of the variant.
const std::string& entry_path(const config::ScopeEntry& entry) {
    return std::visit([](const auto& e) -> const std::string& { return e.path; }, entry);
}

struct ScannedModule {
    ast::ParsedFile file;  // its tree carries the line table
    std::string rel;
};

// State of one coverage run. The modules map is keyed by dotted name and owns the parsed trees, so
// find_definition can look names up again after the scanning loop has ended.
struct Scan {
    const config::Config& config;
    Severity severity;
    ModuleRoot root;
    ScannedFiles files;
    std::map<std::string, ScannedModule> modules;

    DiagnosticEntry entry(std::string code, std::string message, std::optional<std::string> file,
                          std::optional<std::uint64_t> line) const {
        return DiagnosticEntry{severity, std::move(code), std::move(message), std::move(file), line};
    }
};

// The relative path of `file` under the root, or none when it lies elsewhere.
std::optional<std::string> relative_to_root(const std::string& file, const std::string& rootdir) {
    // Both paths are made absolute and normalized as text only; symbolic links are not followed. A
    // file reached through a link is therefore judged by the path it was given under.
    std::error_code ec;
    fs::path abs_file = fs::absolute(file, ec).lexically_normal();
    fs::path abs_root = fs::absolute(rootdir, ec).lexically_normal();
    fs::path rel = abs_file.lexically_relative(abs_root);
    // An empty result means no relative form exists, and a leading ".." means the file lies
    // outside the root.
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    return rel.generic_string();
}

std::optional<std::string> resolved_file(const ModuleRoot& root, std::string_view module) {
    if (auto found = root.resolve(module)) return found->string();
    return std::nullopt;
}

// The visitor needs an overload for every AliasError alternative, so a new alternative fails to
// compile until it has a message here.
std::string alias_message(const std::string& qualified, const AliasError& error) {
    struct Visitor {
        const std::string& q;
        std::string operator()(const alias_error::Cycle& e) const {
            std::string chain;
            for (const auto& c : e.chain) chain += (chain.empty() ? "" : " → ") + c;
            return "`" + q + "` alias cycle detected: " + chain + " — cannot resolve source docstring";
        }
        std::string operator()(const alias_error::ParseFailed& e) const {
            return "`" + q + "` alias source file failed to parse: " + e.path + " — cannot check coverage";
        }
        std::string operator()(const alias_error::NotDefined& e) const {
            return "`" + q + "` alias target `" + e.module + "." + e.name + "` not defined in that module";
        }
        std::string operator()(const alias_error::ModuleNotFound& e) const {
            return "`" + q + "` alias target module `" + e.module + "` file not found";
        }
        // Stays empty because collect_coverage_diagnostics drops this error before asking for a
        // message.
        std::string operator()(const alias_error::UnknownShape&) const { return {}; }
    };
    return std::visit(Visitor{qualified}, error);
}

struct Checked {
    std::optional<std::string> docstring;
    std::uint64_t line = 0;
    std::string file;
};

// The definition a `Definition` subject names, in its scanned module.
Checked find_definition(const Scan& scan, const Subject& subject, const std::string& module) {
    Checked out;
    auto it = scan.modules.find(module);
    if (it == scan.modules.end()) return out;
    const ScannedModule& m = it->second;
    out.file = m.rel;
    std::optional<std::pair<DefKind, const syntax::Stmt*>> def;
    // A method is looked up only inside its named class. A nested class of the same name is
    // rejected, since the subject stands for a function.
    if (subject.cls) {
        auto cls = find_def_by_name(m.file.module.body, *subject.cls);
        if (cls && cls->first == DefKind::Class) {
            def = find_def_by_name(cls->second->as<syntax::ClassDef>()->body, subject.name);
            if (def && def->first == DefKind::Class) def.reset();
        }
    } else {
        def = find_def_by_name(m.file.module.body, subject.name);
    }
    if (def) {
        // The docstring comes back as a view, so it is copied into the result, which does not
        // depend on the tree.
        auto [doc, line] = docstring_and_lineno_from(*def, m.file.module.lines);
        if (doc) out.docstring = std::string(*doc);
        out.line = line;
    }
    return out;
}

}  // namespace

// Each kind of entry is narrower than the one before: a directory takes everything below it, a
// file one path, and a symbol one name in that path. The last branch uses std::get, which throws
// for any other alternative, so a new entry kind needs its own branch above it.
bool subject_matches(const config::ScopeEntry& entry, const Subject& subject) {
    if (const auto* d = std::get_if<se::Directory>(&entry)) return is_prefix(d->path, subject.path);
    if (const auto* f = std::get_if<se::File>(&entry)) return same(f->path, subject.path);
    if (const auto* s = std::get_if<se::Symbol>(&entry)) return same(s->path, subject.path) && s->name == subject.name;
    const auto& m = std::get<se::Member>(entry);
    // The owner is compared with an optional, so a subject without a class never matches a member
    // entry.
    return same(m.path, subject.path) && subject.cls == m.owner && m.name == subject.name;
}

// The returned docstring is a view rather than a copy, and the line is that of the statement's
// start, not of the docstring.
std::pair<std::optional<std::string_view>, std::uint64_t> docstring_and_lineno_from(
    const std::pair<DefKind, const syntax::Stmt*>& def, const ast::LineIndex& index) {
    const syntax::Stmt* s = def.second;
    syntax::Body body =
        def.first == DefKind::Class ? s->as<syntax::ClassDef>()->body : s->as<syntax::FunctionDef>()->body;
    return {docstring_of(body), ast::offset_to_line(index, s->range.start)};
}

// Expects `used` to run parallel to `entries`, with used[i] telling whether entry i matched a
// subject. The branches go from the most basic problem to the most specific, and each entry gets
// at most one diagnostic.
std::vector<DiagnosticEntry> stale_diagnostics(const std::vector<config::ScopeEntry>& entries,
                                               const std::vector<bool>& used, std::string_view word,
                                               std::string_view code, const StaleContext& ctx) {
    std::vector<DiagnosticEntry> out;
    std::vector<std::string> tree;
    // Without testpaths the whole root counts as the declared tree.
    if (ctx.testpaths.empty())
        tree.push_back(ctx.rootdir);
    else
        for (const auto& t : ctx.testpaths) tree.push_back((fs::path(ctx.rootdir) / t).string());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const std::string& path = entry_path(entry);
        std::string joined = (fs::path(ctx.rootdir) / path).string();
        std::string entry_code(code);
        std::optional<std::string> reason;
        std::error_code ec;
        if (!fs::exists(joined, ec)) {
            reason = "names a path that does not exist (remove the entry or fix the path)";
        } else if (std::none_of(tree.begin(), tree.end(), [&](const std::string& t) {
                       // Overlap is tested both ways. With a test path of src/pkg, the entry
                       // src/pkg/a.py lies inside it and the entry src contains it, so both pass,
                       // while docs does not.
                       return is_prefix(t, joined) || is_prefix(joined, t);
                   })) {
            reason = "is outside the declared test tree, so it can never match (add it to testpaths, or remove the entry)";
        } else if (std::holds_alternative<se::Directory>(entry) || std::holds_alternative<se::File>(entry)) {
            // For a directory or file entry, existing inside the tree is enough; it is not
            // reported for matching no subject.
            continue;
        } else if (std::any_of(ctx.files.unparsable.begin(), ctx.files.unparsable.end(),
                               [&](const std::string& p) { return same(p, path); })) {
            // Names in an unparsable file were never enumerated, so the entry gets the parse-error
            // code instead of being called unmatched.
            entry_code = "doctest.coverage.parse-error";
            // Tested after the parse check and limited to files that did parse. An entry whose
            // file was filtered out before parsing is left alone, because nothing is known about
            // its symbols.
            reason = "names a file that could not be parsed (fix the file so coverage can judge this entry)";
        } else if (!used[i] && std::any_of(ctx.files.parsed.begin(), ctx.files.parsed.end(),
                                           [&](const std::string& p) { return same(p, path); })) {
            reason = "matched no coverage subjects (remove it, or check the symbol name)";
        }
        if (!reason) continue;
        out.push_back(DiagnosticEntry{ctx.severity, entry_code,
                                      std::string(word) + " entry '" + config::render_entry(entry) + "' " + *reason,
                                      std::nullopt, std::nullopt});
    }
    return out;
}

std::vector<DiagnosticEntry> collect_coverage_diagnostics(const std::vector<std::string>& files,
                                                          const config::Config& config) {
    const auto& strict = config.markers.strict;
    // Both doctest settings and an active strict mode are needed. Abort makes every entry of this
    // run an Error, and other active modes make them Warnings.
    if (!config.doctest || !strict || *strict == config::StrictMode::Off) return {};
    Scan scan{config, *strict == config::StrictMode::Abort ? Severity::Error : Severity::Warning,
              ModuleRoot{config.rootdir, config.paths.use_gitignore}, {}, {}};
    // Null when no scope is set or when the scope holds something other than an entry list. Every
    // later test of `entries` then falls back to the rule that underscore names are private.
    const auto* entries = config.doctest->scope ? std::get_if<std::vector<config::ScopeEntry>>(&*config.doctest->scope)
                                                : nullptr;
    const auto& skip = config.doctest->skip;
    auto test_globs = discovery::glob::GlobSet::build(config.paths.python_files);

    std::vector<DiagnosticEntry> out;
    std::vector<std::pair<Subject, std::string>> subjects;
    for (const std::string& file : files) {
        auto rel = relative_to_root(file, config.rootdir);
        if (!rel) continue;
        auto parts = components(*rel);
        if (parts.empty()) continue;
        // Names are compared exactly, not as patterns, against every component of the relative
        // path.
        if (std::any_of(parts.begin(), parts.end(), [&](const std::string& c) {
                return std::find(config.paths.norecursedirs.begin(), config.paths.norecursedirs.end(), c) !=
                       config.paths.norecursedirs.end();
            }))
            continue;
        const std::string& name = parts.back();
        // If the glob set could not be built, only conftest.py is excluded here.
        if (name == "conftest.py" || (test_globs && test_globs->matches(name))) continue;
        // Rejecting files that no scope entry could match saves parsing them.
        if (entries && !file_could_match(*rel, *entries)) continue;

        std::string module = dotted_path_for_file(*rel, config.rootdir);
        // Without a scope, one component starting with an underscore makes the module private. For
        // "pkg._impl" the second pass starts at index 4, finds "_" and skips the file. With a
        // scope the entries alone decide, so private modules can be named.
        if (!entries) {
            bool is_private = false;
            std::size_t start = 0;
            while (start <= module.size()) {
                std::size_t dot = module.find('.', start);
                if (module.compare(start, 1, "_") == 0) is_private = true;
                if (dot == std::string::npos) break;
                start = dot + 1;
            }
            if (is_private) continue;
        }
        auto parsed = ast::parse_file(fs::path(config.rootdir) / *rel);
        if (!parsed) {
            // The failure is reported at once and also recorded, so that stale_diagnostics can
            // tell an entry in a broken file from one that matches nothing.
            scan.files.unparsable.push_back(*rel);
            out.push_back(scan.entry("doctest.coverage.parse-error",
                                     "`" + *rel +
                                         "` could not be parsed (syntax error or I/O error) — its definitions are "
                                         "invisible to doctest coverage",
                                     *rel, 1));
            continue;
        }
        scan.files.parsed.push_back(*rel);
        // Has to run before the next statement, which moves the parsed file into the map.
        for (auto& s : enumerate_subjects(parsed->module.body, module, *rel)) subjects.emplace_back(std::move(s), module);
        scan.modules.insert_or_assign(module, ScannedModule{std::move(*parsed), *rel});
    }

    // Adds a subject for each member entry whose class and function are found in a scanned module.
    // Otherwise nothing is added here, and an entry left without a match goes to the stale pass.
    if (entries) {
        for (const auto& entry : *entries) {
            const auto* m = std::get_if<se::Member>(&entry);
            if (m == nullptr) continue;
            std::string module = dotted_path_for_file(m->path, config.rootdir);
            auto it = scan.modules.find(module);
            if (it == scan.modules.end()) continue;
            auto cls = find_def_by_name(it->second.file.module.body, m->owner);
            if (!cls || cls->first != DefKind::Class) continue;
            auto fn = find_def_by_name(cls->second->as<syntax::ClassDef>()->body, m->name);
            if (!fn || fn->first == DefKind::Class) continue;
            subjects.emplace_back(Subject{module + "." + m->owner + "." + m->name, m->name, m->path, m->owner,
                                          source::Definition{}},
                                  module);
        }
    }

    // All definitions must be gathered before anything is erased, since a re-export may come
    // earlier in the list than its definition. With pkg.core.X defined, a re-export of it as pkg.X
    // is dropped so X is judged once. If pkg._core was not scanned as private, its X is not in the
    // set, and the re-export stays to be checked through resolve_alias.
    std::set<std::string> defined;
    for (const auto& [s, module] : subjects)
        if (std::holds_alternative<source::Definition>(s.source)) defined.insert(s.qualified_name);
    std::erase_if(subjects, [&](const auto& pair) {
        const auto* r = std::get_if<source::ReExport>(&pair.first.source);
        return r && defined.contains(r->module + "." + r->name);
    });

    // These flags share indexes with the scope and skip lists and must keep their sizes, because
    // stale_diagnostics reads them by position.
    std::vector<bool> scope_used(entries ? entries->size() : 0, false);
    std::vector<bool> skip_used(skip.size(), false);
    std::vector<std::pair<Subject, std::string>> kept;
    for (auto& pair : subjects) {
        const Subject& s = pair.first;
        if (!entries) {
            if (s.name.starts_with('_')) continue;
        } else {
            bool any = false;
            // The loop does not stop at the first match, so overlapping entries are all marked as
            // used.
            for (std::size_t i = 0; i < entries->size(); ++i)
                if (subject_matches((*entries)[i], s)) any = scope_used[i] = true;
            if (!any) continue;
        }
        bool skipped = false;
        // Only subjects that passed the scope test get here, so a skip entry that matches nothing
        // but out-of-scope names stays unused.
        for (std::size_t i = 0; i < skip.size(); ++i)
            if (subject_matches(skip[i], s)) skipped = skip_used[i] = true;
        if (skipped) continue;
        kept.push_back(std::move(pair));
    }

    // Unknown shapes are reported, call results pass without a check, definitions are read from
    // the scanned trees, and re-exports and aliases go through resolve_alias.
    for (const auto& [s, module] : kept) {
        Checked checked;
        if (std::holds_alternative<source::Unknown>(s.source)) {
            out.push_back(scan.entry("doctest.coverage.analysis",
                                     "`" + s.qualified_name + "` unknown export shape — cannot check coverage",
                                     resolved_file(scan.root, module), 1));
            continue;
        }
        if (std::holds_alternative<source::Call>(s.source)) continue;
        if (std::holds_alternative<source::Definition>(s.source)) {
            checked = find_definition(scan, s, module);
        } else {
            auto resolved = resolve_alias(scan.root, s.source, module);
            if (!resolved) {
                // A chain that ends in an unclassifiable binding or a call is passed over, whereas
                // a subject whose own source is Unknown was reported above.
                if (std::holds_alternative<alias_error::UnknownShape>(resolved.error())) continue;
                out.push_back(scan.entry("doctest.coverage.analysis", alias_message(s.qualified_name, resolved.error()),
                                         resolved_file(scan.root, module), 1));
                continue;
            }
            checked = Checked{std::move(resolved->docstring), resolved->line, std::move(resolved->path)};
        }
        bool header = false;
        bool examples = false;
        if (checked.docstring) {
            // Header and examples are found independently, so both flags are needed: examples
            // without a header still fail, and so does a header without examples.
            auto [h, found] = parse_docstring_examples_v2(*checked.docstring);
            header = h;
            examples = !found.empty();
        }
        if (header && examples) continue;
        std::string message =
            header ? "`" + s.qualified_name + "` has `Examples:` header but no `>>>` block — add at least one runnable example"
                   : "`" + s.qualified_name +
                         "` missing `Examples:` header — add an `Examples:` section with a `>>>` block";
        out.push_back(scan.entry("doctest.coverage", std::move(message), checked.file, std::max<std::uint64_t>(checked.line, 1)));
    }

    // The context keeps a reference to scan.files, so `scan` must stay alive until both stale
    // passes are done.
    StaleContext ctx{config.rootdir, config.paths.testpaths, scan.files, scan.severity};
    if (entries)
        for (auto& d : stale_diagnostics(*entries, scope_used, "scope", "doctest.coverage.stale-scope", ctx))
            out.push_back(std::move(d));
    for (auto& d : stale_diagnostics(skip, skip_used, "skip", "doctest.coverage.stale-skip", ctx)) out.push_back(std::move(d));
    return out;
}

// Moves an entry to the errors only if it has Error severity and one of the listed codes, so
// warnings with the same codes stay diagnostics. A code newly introduced in this check must be
// added to the set, or it will not become a collection error.
std::pair<std::vector<CollectError>, std::vector<DiagnosticEntry>> split_coverage_diagnostics(
    std::vector<DiagnosticEntry> entries) {
    static const std::set<std::string_view> kCodes = {"doctest.coverage", "doctest.coverage.analysis",
                                                      "doctest.coverage.parse-error", "doctest.coverage.stale-scope",
                                                      "doctest.coverage.stale-skip"};
    std::vector<CollectError> errors;
    std::vector<DiagnosticEntry> rest;
    for (auto& e : entries) {
        if (e.severity == Severity::Error && kCodes.contains(e.context)) {
            // The location is folded into the text, as in "message (src/a.py:12)". Stale entries
            // carry no file or line and keep their plain message.
            if (e.file && e.line)
                errors.push_back(CollectError::message(e.message + " (" + *e.file + ":" + std::to_string(*e.line) + ")"));
            else
                errors.push_back(CollectError::message(std::move(e.message)));
        } else {
            rest.push_back(std::move(e));
        }
    }
    return {std::move(errors), std::move(rest)};
}

}  // namespace vornale::collect::doctest
