/*
 * Answers a query in three stages: collect the entries of one resource, keep those the expression
 * accepts, and render them as a detail view, a count, JSON lines or a table. Tests and marks are
 * first read from the source files through a prescan cache, which also yields the files that only
 * an import can settle. When a session is given, those files are imported through it and their
 * records merged into the entries; without one, a warning names them. Fixtures and plugins come
 * from the session alone. Failures travel back as display text.
 */
#include "query/mod.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/console.hpp"
#include "core/pass_error.hpp"
#include "discovery/prescan_cache.hpp"
#include "query/compile.hpp"
#include "query/detail.hpp"
#include "query/eval.hpp"
#include "query/extract.hpp"
#include "query/format.hpp"
#include "query/node_id.hpp"

namespace vornale::query {

namespace {

// "uses" of each test from the dependency records; records lacking a field are skipped, the first
// record for a function wins.
void attach_uses(std::vector<QueryEntry>& tests, const std::vector<QueryEntry>& deps) {
    // Keyed by the function's id without its parameter part: "t.py::test_a[1]" and
    // "t.py::test_a[2]" both become "t.py::test_a", the form matched against an entry's name
    // below. An id without '[' is kept whole, since substr accepts npos as a length.
    std::unordered_map<std::string, std::string> uses;
    for (const auto& record : deps) {
        const std::string* node_id = record.get("test_node_id");
        const std::string* names = record.get("fixture_names");
        if (!node_id || !names) continue;
        std::string key = node_id->substr(0, node_id->find('['));
        uses.try_emplace(std::move(key), *names);
    }
    for (auto& entry : tests) {
        const std::string* name = entry.get("name");
        if (!name) continue;
        // A test with no matching record gets no "uses" field at all, rather than an empty one.
        if (auto it = uses.find(*name); it != uses.end()) entry.set("uses", it->second);
    }
}

// Never a guess: a file whose tests only its import can tell is named, not listed.
void warn_unproven(const std::vector<std::string>& files, const char* consequence) {
    for (const auto& path : files)
        console::write_err(
            fmt::format("warning: {}: only its import tells its tests and their marks; {}\n", path, consequence));
}

// The tests of the files only an import can tell, from the import's records, placed among the others
// in file order.
void add_imported_tests(std::vector<QueryEntry>& tests, const std::vector<std::string>& unproven,
                        const std::vector<QueryEntry>& deps, const std::vector<std::string>& files) {
    if (unproven.empty()) return;
    // Holds views into `unproven`, which must stay unchanged while the set is in use. Records of
    // other files are skipped below, because their tests are already listed from the source.
    std::unordered_set<std::string_view> wanted(unproven.begin(), unproven.end());
    for (const auto& record : deps) {
        const std::string* node_id = record.get("test_node_id");
        const std::string* source = record.get("source");
        if (!node_id || !source || !wanted.contains(*source)) continue;
        const std::string* mark = record.get("mark");
        const std::string* is_async = record.get("async");
        // Relies on the id being the source path plus a two-character "::". With source "a.py",
        // "a.py::test_x" is cut at 6 and leaves "test_x". An id shorter than that makes substr
        // throw.
        std::string_view function = std::string_view(*node_id).substr(source->size() + 2);
        std::vector<std::string_view> marks;
        if (mark && !mark->empty())
            for (std::size_t at = 0; at <= mark->size();) {
                // min turns npos into the text's length. Without it, `end + 1` would wrap to 0 on
                // the last piece and the loop would never finish.
                std::size_t end = std::min(mark->find(',', at), mark->size());
                marks.push_back(std::string_view(*mark).substr(at, end - at));
                at = end + 1;
            }
        QueryEntry entry = make_test_entry(*source, function, std::nullopt, is_async && *is_async == "true", marks);
        tests.push_back(std::move(entry));
    }
    // Maps each path to its first position in `files`; a repeated path keeps the earlier one.
    std::unordered_map<std::string_view, std::size_t> order;
    for (std::size_t i = 0; i < files.size(); ++i) order.try_emplace(files[i], i);
    // The sort must be stable: tests of one file share a rank and have to keep their relative
    // order. Entries with no source, or one not in `files`, rank as files.size() and so go last.
    std::stable_sort(tests.begin(), tests.end(), [&](const QueryEntry& a, const QueryEntry& b) {
        auto rank = [&](const QueryEntry& e) {
            const std::string* source = e.get("source");
            auto it = source ? order.find(*source) : order.end();
            return it == order.end() ? files.size() : it->second;
        };
        return rank(a) < rank(b);
    });
}

// The items of a list field, empty ones left out.
std::vector<std::string_view> split_list(std::string_view text) {
    std::vector<std::string_view> pieces;
    // For "a,,b" the pieces are 0-1 "a", 2-2 (empty, dropped) and 3-4 "b"; then `at` is 5, past
    // the length 4, and the loop ends. Empty text gives no pieces.
    for (std::size_t at = 0; at <= text.size();) {
        std::size_t end = std::min(text.find(',', at), text.size());
        if (end > at) pieces.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return pieces;
}

// The marks of the tests of the imported files, added to the files using them.
void add_imported_marks(std::vector<QueryEntry>& marks, const std::vector<QueryEntry>& deps) {
    // The ordered map and sets merge duplicates and sort both marks and files. If "slow" is used
    // in a.py and a record for b.py carries "slow,db", the result is db with "b.py", then slow
    // with "a.py,b.py".
    std::map<std::string, std::set<std::string>> files;
    for (const auto& entry : marks) {
        const std::string* name = entry.get("name");
        const std::string* used_in = entry.get("used_in");
        if (!name) continue;
        // Creates the mark's slot even when no file uses it, so that such a mark is still listed,
        // with an empty "used_in".
        auto& set = files[*name];
        if (used_in)
            for (auto piece : split_list(*used_in)) set.emplace(piece);
    }
    for (const auto& record : deps) {
        const std::string* source = record.get("source");
        const std::string* mark = record.get("mark");
        if (!source || !mark) continue;
        for (auto name : split_list(*mark)) files[std::string(name)].insert(*source);
    }
    // The list is rebuilt from the map, which owns copies of the strings. Only "name" and
    // "used_in" survive; a field added to mark entries elsewhere has to be carried over here too.
    marks.clear();
    for (const auto& [name, used] : files) {
        std::string used_in;
        for (const auto& file : used) {
            if (!used_in.empty()) used_in += ',';
            used_in += file;
        }
        QueryEntry entry;
        entry.set("name", name);
        entry.set("used_in", std::move(used_in));
        marks.push_back(std::move(entry));
    }
}

}  // namespace

bool lists_unproven_files(ResourceKind resource, const std::vector<std::string>& test_files,
                          const config::Config& config) {
    if (resource != ResourceKind::Tests && resource != ResourceKind::Marks) return false;
    // Load, scan, save is the order wherever the cache is used here: the scan receives it by
    // pointer, so saving comes after it.
    auto prescans = discovery::PrescanCache::load(config.rootdir);
    const bool any = !unproven_files(test_files, &prescans).empty();
    prescans.save(config.rootdir);
    return any;
}

std::vector<std::string> default_columns(ResourceKind) { return {"name"}; }

std::expected<std::vector<QueryEntry>, std::string> collect_entries(ResourceKind resource,
                                                                    const std::vector<std::string>& test_files,
                                                                    const SessionReads* session,
                                                                    const config::Config& config) {
    switch (resource) {
        case ResourceKind::Tests: {
            auto prescans = discovery::PrescanCache::load(config.rootdir);
            auto listing = list_test_entries(test_files, &prescans);
            prescans.save(config.rootdir);
            auto& tests = listing.entries;
            if (session) {
                // A file only its import tells is listed as a run collects it; every file is imported
                // only when the query asks what the import alone knows of each test.
                const auto& imported = session->imports_every_file ? test_files : listing.unproven;
                // With nothing to import, the session is not asked and the tests go back without
                // "uses".
                if (!session->imports_every_file && imported.empty()) return tests;
                auto deps = session->test_fixture_deps(imported);
                if (!deps) return std::unexpected(std::move(deps.error()));
                // Has to come before attach_uses, so that the tests added here can receive "uses"
                // as well.
                add_imported_tests(tests, listing.unproven, *deps, test_files);
                if (session->imports_every_file) attach_uses(tests, *deps);
            } else {
                warn_unproven(listing.unproven, "not listed (an expression with uses() imports it)");
            }
            return tests;
        }
        case ResourceKind::Fixtures:
        case ResourceKind::Plugins: {
            // Having no session is not an error for these two kinds; the caller sees an empty
            // list.
            if (!session) return std::vector<QueryEntry>{};
            if (resource == ResourceKind::Fixtures) {
                // Fixtures that test modules define for themselves count as much as shared ones.
                auto registered = session->register_test_modules(test_files);
                if (!registered) return std::unexpected(std::move(registered.error()));
            }
            auto found = resource == ResourceKind::Fixtures ? session->fixture_entries() : session->plugin_entries();
            if (!found) return std::unexpected(std::move(found.error()));
            return std::move(*found);
        }
        case ResourceKind::Marks: {
            auto prescans = discovery::PrescanCache::load(config.rootdir);
            std::vector<std::string> unproven;
            auto marks = extract_mark_entries(test_files, config.markers.names, &prescans, &unproven);
            prescans.save(config.rootdir);
            if (!session) {
                warn_unproven(unproven, "its marks are not counted");
                return marks;
            }
            if (unproven.empty()) return marks;
            auto deps = session->test_fixture_deps(unproven);
            if (!deps) return std::unexpected(std::move(deps.error()));
            add_imported_marks(marks, *deps);
            return marks;
        }
    }
    return std::vector<QueryEntry>{};
}

std::vector<QueryEntry> filter_entries(std::vector<QueryEntry> entries, const Expr& expr) {
    std::vector<QueryEntry> kept;
    for (auto& entry : entries)
        if (eval(expr, entry)) kept.push_back(std::move(entry));
    return kept;
}

std::expected<std::string, std::string> run_query(const config::cli::QueryArgs& args,
                                                  const std::vector<std::string>& test_files, const SessionReads* session,
                                                  const config::Config& config, bool use_tty, bool color) {
    // A resource name that is not recognised is treated as tests.
    ResourceKind resource = resource_from_name(args.resource).value_or(ResourceKind::Tests);
    auto entries = collect_entries(resource, test_files, session, config);
    if (!entries) return pass_error(entries);
    if (args.expression) {
        // Compiled only after collecting, so a collection failure is reported ahead of a bad
        // expression.
        auto expr = compile(*args.expression, resource);
        if (!expr) return std::unexpected(expr.error().message());
        *entries = filter_entries(std::move(*entries), *expr);
    }
    // Detail takes precedence over count, and count over JSON lines. The search covers only
    // entries that passed the expression, so a test filtered out is reported as not matching.
    if (args.detail) {
        // A whole name wins over a longer name that merely contains it (the picker's preview passes
        // whole names: test_a must never show test_ab); otherwise the first name containing the text.
        // A node id ("tests/test_a.py::test_a", relative to the working or the root directory, as
        // `run` takes it) names one entry exactly: never a longer name it is the start of.
        auto ids = absolute_node_ids(*args.detail, config.rootdir, working_directory());
        // Points into `entries`, which must not change until the function returns. The scan goes
        // on after a partial hit: for "test_a" against "test_ab" then "test_a", the second is
        // shown.
        const QueryEntry* partial = nullptr;
        for (const auto& entry : *entries) {
            const std::string* name = entry.get("name");
            if (!name) continue;
            if (*name == *args.detail) return format_detail(entry, resource, color);
            if (!partial && ids.empty() && name->find(*args.detail) != std::string::npos) partial = &entry;
        }
        // Ids form the outer loop because their order is the preference: a match from the working
        // directory beats one from the root directory, wherever the entries stand in the list.
        for (const auto& id : ids)
            for (const auto& entry : *entries)
                if (const std::string* name = entry.get("name"); name && *name == id)
                    return format_detail(entry, resource, color);
        if (partial) return format_detail(*partial, resource, color);
        return std::unexpected(fmt::format("no {} matching '{}'", value_name(resource), *args.detail));
    }
    if (args.count) return fmt::format("{} {}\n", entries->size(), value_name(resource));
    if (args.jsonl) return format_jsonl(*entries);
    auto columns = default_columns(resource);
    return use_tty ? format_columnar(*entries, columns) : format_tab(*entries, columns);
}

}  // namespace vornale::query
