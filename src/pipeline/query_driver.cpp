#include "pipeline/query_driver.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/query_data.hpp"
#include "core/console.hpp"
#include "core/pass_error.hpp"
#include "core/py/values.hpp"
#include "query/fzf.hpp"
#include "query/mod.hpp"

namespace vornale::pipeline {

namespace {

// The picker and the fixture tree fail with 1; the listing's own errors are usage errors.
constexpr ExitCode kQueryFailed = 1;

std::uint32_t verbosity_level(config::Verbosity v) {
    switch (v) {
        case config::Verbosity::Normal: return 0;
        case config::Verbosity::Detailed: return 1;
        case config::Verbosity::Full: return 2;
    }
    return 0;
}

ExitCode fixture_tree(const PipelineShared& shared, PyObject* session) {
    if (auto registered = bridge::query_data::register_test_modules(session, shared.test_files); !registered) {
        console::write_err("Error rendering fixture tree: " + py::values::display_text(registered.error()) + "\n");
        return kQueryFailed;
    }
    auto tree = bridge::query_data::tree_fixtures(session, verbosity_level(shared.config.verbosity), std::nullopt,
                                                  shared.color);
    if (!tree) {
        console::write_err("Error rendering fixture tree: " + py::values::display_text(tree.error()) + "\n");
        return kQueryFailed;
    }
    if (tree->starts_with("error:")) {
        console::write_err(*tree + "\n");
        return kQueryFailed;
    }
    if (!tree->empty()) console::write_out(*tree + "\n");
    return exit_code::kSuccess;
}

template <class Step>
std::expected<Transition, InternalError> then(std::expected<Transition, InternalError> previous, Step step) {
    if (!previous) return previous;
    if (std::holds_alternative<ExitCode>(*previous)) return previous;
    return step(std::move(std::get<Pipeline>(*previous)));
}

// The answer of the query itself: its output or its error, and its exit status.
ExitCode answer_with_session(const PipelineShared& shared, const bridge::FixtureSession* opened) {
    const auto& args = std::get<config::cli::QueryArgs>(shared.command);
    PyObject* session = opened ? opened->get() : nullptr;
    if (args.tree && opened) {
        if (args.resource != "fixtures") {
            console::write_err("error: --tree is only valid for the 'fixtures' resource\n");
            return exit_code::kUsageError;
        }
        return fixture_tree(shared, session);
    }
    std::optional<query::SessionReads> reads;
    if (session) {
        reads = bridge::query_data::session_reads(session);
        reads->imports_every_file = args.tree || query::needs_python(args.resource, args.expression);
    }
    const query::SessionReads* asked = reads ? &*reads : nullptr;
    if (args.fzf) {
        auto picked = query::fzf::run_fzf(args, shared.test_files, asked, shared.config,
                                          shared.python_executable);
        if (!picked) {
            console::write_err("error: " + picked.error() + "\n");
            return kQueryFailed;
        }
        return exit_code::kSuccess;
    }
    auto text = query::run_query(args, shared.test_files, asked, shared.config, shared.use_tty, shared.color);
    if (!text) {
        console::write_err("error: " + text.error() + "\n");
        return exit_code::kUsageError;
    }
    if (!text->empty()) console::write_out(*text);
    return exit_code::kSuccess;
}

// After an answer, on standard error, every file the session could not read, with the collection
// error a run gives for it: what such a file defines is missing from the answer, and must not be
// missing without a word. The query then ends as a run with collection errors does.
ExitCode name_unread_files(PyObject* session) {
    auto unread = bridge::query_data::load_errors(session);
    if (!unread) {
        console::write_err("error: could not learn which files failed to import: " +
                           py::values::display_text(unread.error()) + "\n");
        return exit_code::kCollectionError;
    }
    if (unread->empty()) return exit_code::kSuccess;
    std::string text;
    for (const auto& record : *unread) {
        const std::string* message = record.get("message");
        const std::string* path = record.get("path");
        if (message) text += *message + "\n\n";
        else if (path) text += "collection error in " + *path + "\n\n";
    }
    const std::size_t n = unread->size();
    text += std::to_string(n) + (n == 1 ? " file" : " files") +
            " could not be read; what " + (n == 1 ? "it defines is" : "they define is") + " not in the answer\n";
    console::write_err(text);
    return exit_code::kCollectionError;
}

}  // namespace

ExitCode answer_query(const PipelineShared& shared, const bridge::FixtureSession* opened) {
    const ExitCode status = answer_with_session(shared, opened);
    // A failed query has no answer to leave anything out of; one entry's card, shown as asked, lacks
    // nothing; and the picker has handed the terminal to what was picked.
    const auto& args = std::get<config::cli::QueryArgs>(shared.command);
    if (!opened || status != exit_code::kSuccess || args.detail || args.fzf) return status;
    return name_unread_files(opened->get());
}

std::expected<ExitCode, InternalError> query_command(Pipeline&& p, config::cli::QueryArgs args, bool needs_python) {
    p.shared.command = std::move(args);
    auto walked = then(then(Transition(std::move(p)), collect_files), affected);
    if (!needs_python && walked && std::holds_alternative<Pipeline>(*walked)) {
        // The tests of a file that is not static are what its import finds, as a run collects them.
        const auto& shared = std::get<Pipeline>(*walked).shared;
        const auto& asked = std::get<config::cli::QueryArgs>(shared.command);
        if (auto resource = query::resource_from_name(asked.resource))
            needs_python = query::lists_unproven_files(*resource, shared.test_files, shared.config);
    }
    if (needs_python) walked = then(std::move(walked), session);
    if (!walked) return pass_error(walked);
    if (auto* status = std::get_if<ExitCode>(&*walked)) return *status;
    auto& ready = std::get<Pipeline>(*walked);
    return needs_python ? query(std::move(ready)) : query_without_session(std::move(ready));
}

}  // namespace vornale::pipeline
