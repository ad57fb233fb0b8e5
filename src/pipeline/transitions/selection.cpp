/*
 * Decides which tests a run keeps, at two points. Before import, file_passes_all_filters judges a
 * whole file from its pre-scanned items; after collection, select_run_items narrows the real items
 * by node ids, then by expression, then by recorded failures. Both read the same configuration and
 * command line, and the early check passes a file wherever the later one would not narrow by that
 * criterion or has an error to report.
 */
#include "pipeline/transitions/selection.hpp"

#include <algorithm>
#include <filesystem>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "discovery/prescan.hpp"
#include "query/compile.hpp"
#include "query/eval.hpp"
#include "query/pre_import.hpp"
#include "query/span_render.hpp"

namespace vornale::pipeline {

namespace {
constexpr std::string_view kCollectedTarget = "_vornale::pipeline::transitions::collected";

// The fixtures an item uses, its own set-up and its cases' fixture references, each name once.
void add_uses(const TestItem& item, std::vector<std::string_view>& names) {
    // The linear search keeps names in order of first appearance, with those of fixture_deps ahead
    // of those of fixref_deps.
    auto add = [&](std::string_view name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    };
    for (const auto& dep : item.fixture_deps) add(dep.first);
    for (const auto& dep : item.fixref_deps) add(dep.first);
}

std::string join_names(const std::vector<std::string_view>& names) {
    std::string out;
    for (auto name : names) {
        if (!out.empty()) out += ',';
        out += name;
    }
    return out;
}

// "uses" of every item: what its test function uses over all its cases, as `query tests` lists it.
std::unordered_map<std::string, std::string> uses_by_function(const std::vector<TestItemPtr>& items) {
    // The views point into the items' own names, so the items must outlive this map; the joined
    // strings returned are independent of them. If one case of a function uses `db` and the next
    // `db` and `tmp`, both share one key and the result is `db,tmp`.
    std::unordered_map<std::string, std::vector<std::string_view>> names;
    for (const auto& item : items) {
        std::string key(item->module_path());
        key += "::";
        key += item->fn_name.view();
        add_uses(*item, names[key]);
    }
    std::unordered_map<std::string, std::string> out;
    for (auto& [key, list] : names) out.emplace(key, join_names(list));
    return out;
}
}  // namespace

std::optional<std::string> filter_expression(const config::cli::Command& command) {
    if (auto* run = std::get_if<config::cli::RunArgs>(&command)) return run->filter.expression;
    if (auto* debug = std::get_if<config::cli::DebugArgs>(&command)) return debug->filter.expression;
    return std::nullopt;
}

namespace {

// The elements of a path joined again: equal exactly when the paths compare equal element by element.
std::string element_key(std::string_view text) {
    // The zero byte after each element keeps boundaries apart, so `ab/c` and `a/bc` get different
    // keys, while `a//b` and `a/b` get the same one.
    std::string key;
    for (const auto& element : std::filesystem::path(text)) {
        key += element.native();
        key += '\0';
    }
    return key;
}

}  // namespace

// With the node id `tests/a.py::test_x`, the path `tests/a.py` does not count as plain, but
// `tests` does. An id without `::` adds no file to the set, no paths at all gives false, and
// commands other than run and debug give true.
bool plain_paths_given(const config::cli::Command& command) {
    auto check = [](const auto& args) {
        std::unordered_set<std::string> node_id_files;
        for (const auto& id : args.node_ids) {
            auto sep = id.view().find("::");
            if (sep != std::string_view::npos) node_id_files.insert(element_key(id.view().substr(0, sep)));
        }
        for (const auto& path : args.paths)
            if (!node_id_files.contains(element_key(path))) return true;
        return false;
    };
    if (auto* run = std::get_if<config::cli::RunArgs>(&command)) return check(*run);
    if (auto* debug = std::get_if<config::cli::DebugArgs>(&command)) return check(*debug);
    return true;
}

discovery::filter::SourceFileSet governed_files(const PipelineShared& shared) {
    return discovery::filter::SourceFileSet::of_targets(shared.config.filter.node_ids,
                                                        plain_paths_given(shared.command));
}

bool collection_narrowed(const PipelineShared& shared) {
    const auto& filter = shared.config.filter;
    if (filter.explicit_targets || !filter.node_ids.empty() || filter.affected) return true;
    if (filter_expression(shared.command)) return true;
    // An empty failure record does not narrow anything, because select_run_items then runs all
    // tests.
    return filter.failed == config::FailedMode::Only && !shared.cache.get().last_failed_ids().empty();
}

// A criterion can only reject: the first one that does not match ends the check, and one that is
// not set is skipped. The pool threads of filter_metadata call this side by side, so it must go on
// only reading its arguments.
bool file_passes_all_filters(const std::string& path, std::span<const discovery::PrescanItem> items,
                             const MetadataFilter& filter,
                             const std::map<std::string, std::vector<std::string>>& module_marks) {
    namespace f = discovery::filter;
    // A file reached through a path argument while other files are named by node ids is not held
    // to the node ids.
    if (filter.has_node_ids && (filter.source_files.empty() || filter.source_files.governs(path)) &&
        !f::file_matches_node_ids(items, path, filter.node_ids))
        return false;
    if (filter.expression && filter.compiled) {
        const std::vector<std::string>* marks = nullptr;
        // Compared as paths rather than as text, so `a//b.py` finds the marks listed under
        // `a/b.py`. Without an entry, `marks` stays null.
        std::filesystem::path wanted(path);
        for (const auto& [file, list] : module_marks)
            if (std::filesystem::path(file) == wanted) {
                marks = &list;
                break;
            }
        if (!query::file_matches_expression(items, path, *filter.compiled, marks)) return false;
    }
    // With no failures on record the file passes, as Only mode then falls back to running
    // everything.
    if (filter.failed_only && !filter.last_failed.empty()) return f::file_matches_last_failed(items, path, filter.last_failed);
    return true;
}

// `uses` here covers this one item, whereas the lookup in apply_query_dsl_filter joins the uses of
// all the function's cases among its items.
query::QueryEntry item_to_query_entry(const TestItem& item) {
    query::QueryEntry entry;
    entry.set("name", item.node_id.to_owned());
    entry.set("source", std::string(item.module_path()));
    entry.set("mark", item.markers.join(","));
    entry.set("async", item.is_async ? "true" : "false");
    std::vector<std::string_view> uses;
    add_uses(item, uses);
    entry.set("uses", join_names(uses));
    return entry;
}

std::string format_dsl_error(std::string_view expression, const query::DslError& error) {
    return query::format_dsl_error(expression, error);
}

ExitCode dsl_error_exit(std::string_view expression, const query::DslError& error, const PipelineShared& shared,
                        std::uint64_t collected) {
    std::vector<CollectError> errors{CollectError::message(pipeline::format_dsl_error(expression, error))};
    return early_exit_with_error(errors, [&] { return shared.make_error_reporter(collected); });
}

std::variant<std::vector<TestItemPtr>, ExitCode> apply_query_dsl_filter(std::vector<TestItemPtr> items,
                                                                        std::string_view expression,
                                                                        const PipelineShared& shared) {
    auto expr = query::compile(expression, query::ResourceKind::Tests);
    // A bad expression ends the selection with an exit status; the item count becomes the
    // collected figure of the error report.
    if (!expr) return dsl_error_exit(expression, expr.error(), shared, items.size());
    // The fields of item_to_query_entry, read straight from the item.
    std::vector<TestItemPtr> kept;
    // These three live outside the loop because the lookup returns views into them: `marks` is
    // refilled for the next item that asks for it, while `uses` is built once, on the first
    // request, and serves all later items.
    std::string marks;
    std::optional<std::unordered_map<std::string, std::string>> uses;
    std::string key;
    for (auto& item : items) {
        // Reset for each item, so its markers are joined at most once however often the expression
        // reads them, and not at all if it never does.
        bool marks_ready = false;
        auto lookup = [&](std::string_view field) -> std::optional<std::string_view> {
            if (field == "name") return item->node_id.view();
            if (field == "source") return item->module_path();
            if (field == "async") return item->is_async ? "true" : "false";
            if (field == "mark") {
                if (!marks_ready) marks = item->markers.join(",");
                marks_ready = true;
                return std::string_view(marks);
            }
            if (field == "uses") {
                if (!uses) uses = uses_by_function(items);
                key.assign(item->module_path());
                key += "::";
                key += item->fn_name.view();
                auto it = uses->find(key);
                return it == uses->end() ? std::string_view() : std::string_view(it->second);
            }
            // A field name not handled above yields no value, which differs from the empty text
            // given for a function without uses.
            return std::nullopt;
        };
        if (query::eval_with(*expr, lookup)) kept.push_back(item);  // a copy: "uses" reads every item
    }
    return kept;
}

std::variant<std::vector<TestItemPtr>, ExitCode> select_run_items(std::vector<TestItemPtr> items,
                                                                  const PipelineShared& shared) {
    namespace f = discovery::filter;
    const auto& filter = shared.config.filter;
    items = f::filter_by_node_ids(std::move(items), filter.node_ids, governed_files(shared));

    // Runs on what the node ids left, so `uses` is joined only over the cases still in the list.
    if (auto expression = filter_expression(shared.command)) {
        auto kept = apply_query_dsl_filter(std::move(items), *expression, shared);
        if (auto* status = std::get_if<ExitCode>(&kept)) return *status;
        items = std::move(std::get<std::vector<TestItemPtr>>(kept));
    }

    if (filter.failed == config::FailedMode::Only) {
        auto failed = shared.cache.get().last_failed_ids();
        if (!failed.empty()) {
            // Taken before the list is replaced, so the log sets the tests kept against those left
            // by the node ids and the expression.
            std::size_t total = items.size();
            items = f::filter_last_failed(std::move(items), failed);
            log::info(kCollectedTarget, "running tests in --failed=only mode",
                      {{"running", std::to_string(items.size())}, {"total", std::to_string(total)}});
        } else {
            log::info(kCollectedTarget, "no recorded failures — running all tests",
                      {{"count", std::to_string(items.size())}});
        }
    } else if (filter.failed == config::FailedMode::First) {
        items = f::sort_failed_first(std::move(items), shared.cache.get().last_failed_ids());
    }
    return items;
}

}  // namespace vornale::pipeline
