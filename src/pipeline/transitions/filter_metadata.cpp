#include <string>

#include "core/log.hpp"
#include "core/threads/pieces.hpp"
#include "discovery/collector.hpp"
#include "discovery/parser_threads.hpp"
#include "discovery/prescan.hpp"
#include "discovery/python_ast.hpp"
#include "pipeline/guard.hpp"
#include "pipeline/transitions/selection.hpp"
#include "query/compile.hpp"

namespace vornale::pipeline {

namespace {
constexpr std::string_view kTarget = "_vornale::pipeline::transitions::prescanned";
}  // namespace

StepResult filter_metadata(Pipeline&& p) {
    if (!in_phase<phase::Prescanned>(p))
        return std::unexpected(unreachable("filter_metadata called outside Prescanned phase"));
    auto prescanned = std::move(std::get<phase::Prescanned>(p.phase));
    const auto& config = p.shared.config;
    auto expression = filter_expression(p.shared.command);
    bool failed_only = config.filter.failed == config::FailedMode::Only;
    bool active = !config.filter.node_ids.empty() || expression || failed_only || config.filter.affected.has_value();

    std::vector<std::string> files;
    if (!active) {
        for (const auto& m : prescanned.modules) files.push_back(m.path);
        p.shared.prescans.save(p.shared.rootdir);
        p.phase = phase::MetadataFiltered{std::move(files)};
        return Transition(std::move(p));
    }

    namespace f = discovery::filter;
    f::begin_selection_run();
    MetadataFilter filter;
    filter.expression = expression;
    if (expression) {
        // An expression that does not compile, or names a predicate tests do not have, lets every
        // file through; selection reports it after collection.
        if (auto compiled = query::compile(*expression, query::ResourceKind::Tests)) filter.compiled = std::move(*compiled);
    }
    std::vector<std::string> node_ids;
    for (const auto& id : config.filter.node_ids) node_ids.push_back(id.to_owned());
    filter.node_ids = f::prepare_pre_import_targets(node_ids);
    filter.source_files = governed_files(p.shared);
    filter.has_node_ids = !node_ids.empty();
    filter.failed_only = failed_only;
    if (failed_only) filter.last_failed = f::FailedIndex::of(p.shared.cache.get().last_failed_ids());

    const auto& modules = prescanned.modules;
    std::vector<char> keep(modules.size(), 0);
    threads::for_each_index(modules.size(), 256, [&](std::size_t i) {
        const auto& m = modules[i];
        keep[i] = m.dynamic || file_passes_all_filters(m.path, m.items, filter, prescanned.module_marks);
    });
    // A file is left out only when CPython compiles it; one it refuses is imported, so that its
    // error is reported.
    // A verdict the pre-scan holds (kept from an earlier run, or this run's compile of the file's code)
    // is not asked again; a new one that says yes is kept in the pre-scan cache.
    std::vector<std::size_t> dropped;
    std::vector<std::string> unsure;
    for (std::size_t i = 0; i < modules.size(); ++i) {
        if (keep[i] || modules[i].compiles == true) continue;
        dropped.push_back(i);
        unsure.push_back(modules[i].path);
    }
    std::vector<char> refused(unsure.size(), 0);
    discovery::parser_threads::for_each(unsure.size(), discovery::parser_threads::file_bytes(unsure),
                                        [&](std::size_t i) { refused[i] = !discovery::python_ast::compiles(unsure[i]); });
    for (std::size_t d = 0; d < dropped.size(); ++d) {
        const auto& m = modules[dropped[d]];
        if (refused[d])
            keep[dropped[d]] = 1;
        else if (m.stamp)
            p.shared.prescans.store_compiles(m.path, *m.stamp, true);
    }
    for (std::size_t i = 0; i < modules.size(); ++i)
        if (keep[i]) files.push_back(modules[i].path);
    p.shared.prescans.save(p.shared.rootdir);

    p.shared.conftests = discovery::collector::conftests_for_modules(p.shared.conftests, files);
    log::info(kTarget, "lazy collection: filtered by prescan metadata",
              {{"total_files", std::to_string(modules.size())},
               {"matched_files", std::to_string(files.size())},
               {"conftests", std::to_string(p.shared.conftests.size())},
               {"compile_checks", std::to_string(unsure.size())}});
    p.phase = phase::MetadataFiltered{std::move(files)};
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
