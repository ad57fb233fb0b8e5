/*
 * Takes the pipeline from Collected to Ready, or ends it early with an exit code. First validate
 * checks that the fixtures named by the collected items can be found and leaves the phase
 * unchanged, then strict_or_skip moves the session and items out of Collected, so validate has to
 * come first. Strict mode splits the items before the run selection is applied to what remains.
 */
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bridge/session.hpp"
#include "discovery/edit_distance.hpp"
#include "pipeline/guard.hpp"
#include "pipeline/helpers/apply_strict_mode.hpp"
#include "pipeline/transitions/selection.hpp"

namespace vornale::pipeline {

namespace {

// The directory of the test's file: the node id's path part without its last component.
std::string test_directory(std::string_view node_id) {
    // For tests/unit/test_a.py::test_x this gives tests/unit, for test_a.py::test_x it gives ".",
    // and a file directly under "/" keeps the slash. Cutting at "::" first keeps a slash inside a
    // parameter id from being taken for a path separator.
    std::string_view path = node_id.substr(0, node_id.find("::"));
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

StepResult validate(Pipeline&& p) {
    if (!in_phase<phase::Collected>(p)) return std::unexpected(unreachable("validate called outside Collected phase"));
    auto& collected = std::get<phase::Collected>(p.phase);
    // Built only when an error is reported. It refers to p and collected, so it must not be called
    // after p has been moved.
    auto reporter = [&] { return p.shared.make_error_reporter(collected.items.size()); };
    auto missing = bridge::validate_fixture_names(collected.session, collected.items);
    if (!missing) return Transition(early_exit_with_error(std::vector<CollectError>{std::move(missing.error())}, reporter));
    if (missing->empty()) return Transition(std::move(p));

    std::vector<std::string> registered;
    // Failing to list the names costs only the suggestions; the missing fixtures are still
    // reported.
    if (auto names = bridge::registered_fixture_names(collected.session)) registered = std::move(*names);
    std::string message = "ERROR collecting tests";
    // All missing fixtures go into one message, so the user sees them together and not one per
    // run.
    for (const auto& [node_id, name] : *missing) {
        message += "\n  " + node_id.str() + " - fixture '" + name + "' not found";
        // A fixture defined somewhere the test cannot see: where it lives helps, a suggestion of
        // the name itself would not.
        auto places = bridge::fixture_definition_places(collected.session, name);
        if (!places.empty()) {
            message += fmt::format(": it is defined in {}, which is not visible from {}", fmt::join(places, ", "),
                                   test_directory(node_id.str()));
            continue;
        }
        // These views point into registered, which must stay unchanged while they are in use.
        std::vector<std::string_view> others;
        for (const auto& candidate : registered)
            if (candidate != name) others.push_back(candidate);
        if (auto suggestion = discovery::edit_distance::closest_match(name, others, 2))
            message += " (did you mean '" + std::string(*suggestion) + "'?)";
    }
    return Transition(early_exit_with_error(std::vector<CollectError>{CollectError::message(std::move(message))}, reporter));
}

StepResult strict_or_skip(Pipeline&& p) {
    if (!in_phase<phase::Collected>(p))
        return std::unexpected(unreachable("strict_or_skip called outside Collected phase"));
    auto& collected = std::get<phase::Collected>(p.phase);
    phase::Ready ready;
    ready.session = std::move(collected.session);
    auto strict = apply_strict_mode(p.shared, std::move(collected.items), std::move(collected.violations));
    if (auto* status = std::get_if<ExitCode>(&strict)) return Transition(*status);
    auto& outcome = std::get<StrictOutcome>(strict);
    ready.strict_items = std::move(outcome.strict_items);
    ready.violations = std::move(outcome.violations);
    ready.suite_lines = std::move(outcome.suite_lines);
    // Only the items strict mode left to run are selected from; strict_items are already set aside
    // in ready and are not filtered here.
    auto selected = select_run_items(std::move(outcome.run_items), p.shared);
    if (auto* status = std::get_if<ExitCode>(&selected)) return Transition(*status);
    ready.items = std::move(std::get<std::vector<TestItemPtr>>(selected));
    // Assigning the phase destroys the old Collected value, so the collected reference is invalid
    // from here on.
    p.phase = std::move(ready);
    return Transition(std::move(p));
}

}  // namespace vornale::pipeline
