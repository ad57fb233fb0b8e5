#include "collect/collection.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <unordered_set>

#include "bridge/collector_pause.hpp"
#include "bridge/importer.hpp"
#include "bridge/session.hpp"
#include "collect/bare_asserts.hpp"
#include "collect/homes.hpp"
#include "collect/prescan_confirm.hpp"
#include "config/config.hpp"
#include "core/interrupt.hpp"
#include "core/log.hpp"
#include "discovery/collector.hpp"
#include "discovery/filter.hpp"
#include "discovery/parser_threads.hpp"
#include "discovery/prescan.hpp"
#include "discovery/prescan_cache.hpp"
#include "discovery/prescan_imports.hpp"

namespace vornale::collect {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "_vornale::pipeline::collection";

std::uint64_t micros_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

std::vector<std::string> components(const std::string& text) {
    std::vector<std::string> out;
    for (const auto& part : fs::path(text)) {
        std::string s = part.string();
        if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
}

// A key under which two spellings of one directory (a trailing slash, say) meet.
std::string dir_key(const std::string& dir) {
    std::string key;
    for (const auto& c : components(dir)) {
        key += c;
        key.push_back('\0');
    }
    return key;
}

std::string parent_of(const std::string& path) { return fs::path(path).parent_path().string(); }

bool has_parent(const std::string& path) {
    fs::path p(path);
    return p.has_parent_path() && p.parent_path() != p;
}

// The nearest ancestor of `base` (itself included) that is a component prefix of `other`.
std::string common_ancestor(const std::string& base, const std::string& other) {
    auto a = components(base);
    auto b = components(other);
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    fs::path out;
    for (std::size_t i = 0; i < n; ++i) out /= a[i];
    return out.string();
}

bool holds_tests(const std::string& dir, const config::Config& config) {
    auto found = discovery::collector::collect_files_in({dir}, config);
    return !found || !found->test_files.empty();
}

// Any entry whose metadata can be read counts, whatever its type.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    auto status = fs::status(p, ec);
    return !ec && status.type() != fs::file_type::not_found;
}

// The test root, then each directory below it down to `dir`: the homes are registered outermost first.
std::vector<std::string> registration_chain(const std::string& dir, const std::optional<std::string>& test_root) {
    if (!test_root || !is_component_prefix(*test_root, dir)) return {dir};
    std::vector<std::string> chain;
    std::string current = dir;
    while (true) {
        chain.push_back(current);
        if (same_components(current, *test_root) || !has_parent(current)) break;
        current = parent_of(current);
        if (!is_component_prefix(*test_root, current)) break;
    }
    std::reverse(chain.begin(), chain.end());
    return chain;
}

// Whether the import's items are exactly the tests, cases and marks the pre-scan read under `stamp`.
bool confirmed_by_import(const std::string& path, const FileStamp& stamp,
                         const discovery::prescan_result::Tests* scanned, const std::vector<TestItemPtr>& items,
                         const discovery::PrescanCache& prescans) {
    // A verdict parsed afresh carries its tests; one taken from the pre-scan cache is decoded again.
    if (scanned && !scanned->items.empty()) return import_confirms_prescan(items, *scanned);
    auto kept = prescans.find(path, stamp, discovery::PrescanDetail::Full);
    const auto* tests = kept ? std::get_if<discovery::prescan_result::Tests>(&kept->result) : nullptr;
    return tests != nullptr && import_confirms_prescan(items, *tests);
}

}  // namespace

namespace {

// The nearest common ancestor of `candidates`, or the root directory when some candidate lies below
// it and that ancestor does not.
std::optional<std::string> common_root(const std::vector<std::string>& candidates, const config::Config& config) {
    if (candidates.empty()) return std::nullopt;
    std::string root = candidates.front();
    for (std::size_t i = 1; i < candidates.size(); ++i) root = common_ancestor(root, candidates[i]);
    const bool candidate_inside = std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) {
        return is_component_prefix(config.rootdir, c);
    });
    if (candidate_inside && !is_component_prefix(config.rootdir, root)) return config.rootdir;
    return root;
}

}  // namespace

std::optional<std::string> test_root_of_files(const std::vector<std::string>& test_files, const config::Config& config) {
    // The files of one directory follow each other in the walk's order: each directory counts once.
    std::vector<std::string> candidates;
    for (const auto& file : test_files) {
        if (!has_parent(file)) continue;
        std::string parent = parent_of(file);
        if (candidates.empty() || candidates.back() != parent) candidates.push_back(std::move(parent));
    }
    return common_root(candidates, config);
}

std::optional<std::string> derive_test_root(const config::Config& config) {
    std::vector<std::string> candidates;
    if (!config.paths.testpaths.empty()) {
        std::vector<std::string> declared;
        for (const auto& tp : config.paths.testpaths) {
            std::error_code ec;
            declared.push_back(fs::is_regular_file(tp, ec) ? parent_of(tp) : tp);
        }
        for (const auto& dir : declared)
            if (holds_tests(dir, config)) candidates.push_back(dir);
        if (candidates.empty()) candidates = declared;
        return common_root(candidates, config);
    }
    auto found = discovery::collector::collect_files_in({config.rootdir}, config);
    if (!found) return config.rootdir;
    return test_root_of_files(found->test_files, config);
}

CollectionOutput collect_items(const std::vector<std::string>& files, const config::Config& config,
                               const bridge::FixtureSession& session, ModuleCache& cache,
                               discovery::PrescanCache& prescans, const ModuleImported& imported,
                               const CollectInWorkers& in_workers,
                               std::size_t workers, const std::optional<std::optional<std::string>>& known_test_root) {
    const auto total_start = Clock::now();
    const std::optional<std::string> test_root = known_test_root ? *known_test_root : derive_test_root(config);
    const bool no_testpaths = config.paths.testpaths.empty();
    const bool strict = config.markers.strict.has_value();
    const bool profiling = config.collection_profile;

    std::unordered_set<std::string> visited;
    for (const auto& dir : session.plugin_anchor_dirs()) visited.insert(dir_key(dir));

    CollectionOutput out;
    std::vector<FileProfile> profiles;
    HomeSink sink{out.errors, out.diagnostics, out.fixture_modules};

    // The pre-scans need no Python and no shared state, so they all run up front; the files are
    // then handled one by one in their order. Without strict mode the verdicts the prescan step
    // kept serve again, and only a file changed since is read; strict mode needs each file's source
    // and statements for the bare-assert scan, so it parses every file.
    // Without strict mode each file's stamp is taken before its text is read: an edit after that point
    // gives the next run another stamp, never the items of old text under the new one. Strict mode
    // keeps no items under a stamp, so it takes none.
    std::vector<discovery::ScannedFile> scans;
    if (strict) {
        scans.resize(files.size());
        discovery::parser_threads::for_each(files.size(), discovery::parser_threads::file_bytes(files), [&](std::size_t i) {
            const auto file_start = Clock::now();
            scans[i].result = discovery::prescan_with_ast(files[i], true);
            scans[i].micros = micros_since(file_start);
        });
        discovery::ImportSettler settler;
        for (std::size_t i = 0; i < files.size(); ++i) settler.settle(files[i], scans[i].result);
    } else {
        // Only the verdict and the module's flags are looked at here, not the tests themselves.
        scans = discovery::prescan_with_cache(files, prescans, discovery::CompileVerdict::IfKnown,
                                              discovery::PrescanDetail::Verdict);
    }

    // Only worth it when at least two workers get a share; the others wait for the tests.
    auto for_workers = [&](const discovery::prescan_result::Tests* tests) { return tests && workers_may_collect(*tests); };
    bool use_workers = in_workers && workers > 0 && !strict && !profiling;
    if (use_workers) {
        std::size_t candidates = 0;
        for (const auto& scan : scans)
            if (for_workers(std::get_if<discovery::prescan_result::Tests>(&scan.result))) ++candidates;
        use_workers = candidates >= kFilesPerCollectingWorker * std::min<std::size_t>(workers, 2);
    }

    // Imports one file here and takes its items, errors and violations into `into`.
    auto collect_here = [&](const std::string& path, const discovery::prescan_result::Tests* tests,
                            std::optional<FileStamp> stamp, const std::string& fixture_key,
                            bool keep_tree, CollectionOutput& into, Clock::time_point began) {
        auto collected = bridge::collect_module_with_session_obj(path, session.get(), strict);
        into.imports_ms.emplace_back(path, static_cast<double>(micros_since(began)) / 1000.0);
        if (!collected) {
            into.errors.push_back(std::move(collected.error()));
            return;
        }
        std::vector<TestItemPtr> items;
        items.reserve(collected->items.size());
        for (auto& item : collected->items) items.push_back(std::make_shared<const TestItem>(std::move(item)));
        // The items are kept for the next run only when this import confirms the pre-scan: then
        // the same content under the same fixtures collects the same items again.
        if (!strict) {
            if (stamp && !confirmed_by_import(path, *stamp, tests, items, prescans)) stamp.reset();
            cache.store(path, items, stamp, fixture_key);
            if (imported) imported(path, items);
        }
        if (strict) {
            // The static scan answers for the tests the file defines directly; the import's answer
            // covers the others (inherited, generated, aliased), read from the functions it ran.
            StaticBareAsserts bare = keep_tree ? static_bare_asserts(path, tests->statements)
                                               : static_bare_asserts(path);
            for (auto& v : collected->violations)
                if (v.kind != ViolationKind::BareAssert || !bare.test_ids.contains(v.node_id))
                    into.violations.push_back(std::move(v));
            for (auto& v : bare.violations) into.violations.push_back(std::move(v));
        } else {
            for (auto& v : collected->violations) into.violations.push_back(std::move(v));
        }
        into.items.insert(into.items.end(), items.begin(), items.end());
    };

    // Files left for the workers, with where their items and errors belong among the others'.
    struct Deferred {
        std::size_t index = 0;
        discovery::PrescanResult scanned;
        std::optional<FileStamp> stamp;
        std::string fixture_key;
        std::size_t items_at = 0;
        std::size_t errors_at = 0;
        std::size_t violations_at = 0;
    };
    std::vector<Deferred> deferred;

    const bridge::FullCollectionsDeferred full_collections_wait;
    for (std::size_t index = 0; index < files.size(); ++index) {
        if (interrupt::requested()) break;  // the run is stopping: no further module is imported
        const std::string& path = files[index];
        discovery::PrescanResult scanned = std::move(scans[index].result);
        const std::uint64_t prescan_us = scans[index].micros;

        if (std::holds_alternative<discovery::prescan_result::NoTests>(scanned)) {
            log::debug(kTarget, "pre-scan: no tests, skipping", {{"path", path}});
            if (profiling) profiles.push_back({path, prescan_us, 0, false});
            continue;
        }
        bool must_import = true;
        discovery::prescan_result::Tests* tests = std::get_if<discovery::prescan_result::Tests>(&scanned);
        const bool keep_tree = tests && strict && !tests->source.empty();
        if (tests) must_import = strict || tests->defines_fixtures;
        // A module that defines fixtures is imported and its fixtures registered before its entry is
        // looked at: the tests need them registered, and the entry depends on them too.
        const bool registers_first = tests && tests->defines_fixtures && !strict;
        // Items are reused only when they follow from this very content: cases built from names,
        // calls or other modules, or tests the pre-scan cannot see, are collected every run. Nor are
        // they kept under a stamp too young to tell a later edit in the same clock tick apart.
        std::optional<FileStamp> stamp;
        if (tests && tests->items_from_text && (!must_import || registers_first) && scans[index].settled)
            stamp = scans[index].stamp;

        if (has_parent(path)) {
            for (const std::string& dir : registration_chain(parent_of(path), test_root)) {
                if (!visited.insert(dir_key(dir)).second) continue;
                const fs::path d(dir);
                for (auto [name, kind] : {std::pair{"__fixtures__.py", HomeKind::FixturesFile},
                                          std::pair{"__init__.py", HomeKind::PackageInit}}) {
                    const fs::path home = d / name;
                    if (!entry_exists(home)) continue;
                    FixtureHomeFile file{home.string(), dir, home_origin::Declared{test_root, no_testpaths}, kind};
                    register_declaration_home(session, file, sink, &prescans);
                }
            }
        }

        // The items' fixture dependencies follow from the fixtures their tests see as much as from the
        // file: an entry is reused only while both are unchanged.
        const auto import_start = Clock::now();
        std::string fixture_key;
        if (stamp && registers_first) {
            auto key = session.register_module_fixtures(path);
            if (!key) {
                out.errors.push_back(std::move(key.error()));
                if (profiling) profiles.push_back({path, prescan_us, micros_since(import_start), false});
                continue;
            }
            fixture_key = std::move(*key);
        } else if (stamp) {
            if (auto key = session.fixture_key(path)) fixture_key = std::move(*key);
            else stamp.reset();
        }

        if (stamp && !cache.empty()) {
            if (auto cached = cache.items(path, *stamp, fixture_key)) {
                out.items.insert(out.items.end(), cached->begin(), cached->end());
                if (profiling)
                    profiles.push_back({path, prescan_us, registers_first ? micros_since(import_start) : 0, false});
                continue;
            }
        }

        if (use_workers && for_workers(tests)) {
            deferred.push_back({index, std::move(scanned), std::move(stamp), std::move(fixture_key), out.items.size(),
                                out.errors.size(), out.violations.size()});
            continue;
        }
        collect_here(path, tests, stamp, fixture_key, keep_tree, out, import_start);
        if (profiling) profiles.push_back({path, prescan_us, micros_since(import_start), false});
    }

    if (!deferred.empty()) {
        std::vector<std::string> paths;
        paths.reserve(deferred.size());
        for (const auto& d : deferred) paths.push_back(files[d.index]);
        log::debug(kTarget, "files left to the workers", {{"files", std::to_string(paths.size())},
                                                           {"since_start_us", std::to_string(micros_since(total_start))}});
        // Each file's share, in the order of the files.
        std::vector<CollectionOutput> shares(deferred.size());
        auto here = [&](std::size_t k) {
            const Deferred& d = deferred[k];
            log::debug(kTarget, "collected here", {{"path", files[d.index]}});
            collect_here(files[d.index], std::get_if<discovery::prescan_result::Tests>(&d.scanned), d.stamp,
                         d.fixture_key, false, shares[k], Clock::now());
        };
        std::vector<WorkerCollected> answers = in_workers(paths, out.fixture_modules, here);
        for (std::size_t k = 0; k < deferred.size() && k < answers.size(); ++k) {
            if (!answers[k]) continue;
            Deferred& d = deferred[k];
            const std::string& path = files[d.index];
            std::vector<TestItemPtr>& items = shares[k].items;
            items.reserve(answers[k]->size());
            for (auto& item : *answers[k]) items.push_back(std::make_shared<const TestItem>(std::move(item)));
            if (d.stamp && !confirmed_by_import(path, *d.stamp, std::get_if<discovery::prescan_result::Tests>(&d.scanned),
                                                items, prescans))
                d.stamp.reset();
            cache.store(path, items, d.stamp, d.fixture_key);
            if (imported) imported(path, items);
        }
        // Merged back where each file's share belongs among the files collected here.
        auto merge = [&](auto& all, auto member, auto at) {
            std::remove_reference_t<decltype(all)> merged;
            merged.reserve(all.size());
            std::size_t taken = 0;
            for (std::size_t k = 0; k < deferred.size(); ++k) {
                const std::size_t upto = deferred[k].*at;
                merged.insert(merged.end(), std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(taken)),
                              std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(upto)));
                taken = upto;
                auto& share = shares[k].*member;
                merged.insert(merged.end(), std::make_move_iterator(share.begin()), std::make_move_iterator(share.end()));
            }
            merged.insert(merged.end(), std::make_move_iterator(all.begin() + static_cast<std::ptrdiff_t>(taken)),
                          std::make_move_iterator(all.end()));
            all = std::move(merged);
        };
        merge(out.items, &CollectionOutput::items, &Deferred::items_at);
        merge(out.errors, &CollectionOutput::errors, &Deferred::errors_at);
        merge(out.violations, &CollectionOutput::violations, &Deferred::violations_at);
        for (auto& share : shares)
            out.imports_ms.insert(out.imports_ms.end(), std::make_move_iterator(share.imports_ms.begin()),
                                  std::make_move_iterator(share.imports_ms.end()));
    }

    if (out.errors.empty()) {
        std::unordered_set<std::string> registered(config.markers.names.begin(), config.markers.names.end());
        auto marker_errors = discovery::filter::validate_markers(out.items, registered);
        for (auto& e : marker_errors) out.errors.push_back(std::move(e));
    }
    if (profiling) out.profile = CollectionProfile{std::move(profiles), micros_since(total_start)};
    for (auto& e : reject_inprocess_inside_package(out.fixture_modules, out.items)) out.errors.push_back(std::move(e));
    return out;
}

bool file_could_match(const std::string& file, const std::vector<config::ScopeEntry>& entries) {
    for (const auto& entry : entries) {
        if (const auto* dir = std::get_if<config::scope_entry::Directory>(&entry)) {
            if (is_component_prefix(dir->path, file)) return true;
            continue;
        }
        const std::string& path = std::visit([](const auto& e) -> const std::string& { return e.path; }, entry);
        if (same_components(path, file)) return true;
    }
    return false;
}

}  // namespace vornale::collect
