#include "pipeline/helpers/missing_fixtures.hpp"

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "discovery/edit_distance.hpp"

namespace vornale::pipeline {

namespace {

// The directory of the test's file: the node id's path part without its last component.
std::string test_directory(std::string_view node_id) {
    std::string_view path = node_id.substr(0, node_id.find("::"));
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

std::optional<CollectError> missing_fixtures_error(const bridge::FixtureSession& session,
                                                   const std::vector<TestItemPtr>& items) {
    auto missing = bridge::validate_fixture_names(session, items);
    if (!missing) return std::move(missing.error());
    if (missing->empty()) return std::nullopt;

    std::vector<std::string> registered;
    if (auto names = bridge::registered_fixture_names(session)) registered = std::move(*names);
    std::string message = "ERROR collecting tests";
    for (const auto& [node_id, name] : *missing) {
        message += "\n  " + node_id.str() + " - fixture '" + name + "' not found";
        // A fixture defined somewhere the test cannot see: where it lives helps, a suggestion of
        // the name itself would not.
        auto places = bridge::fixture_definition_places(session, name);
        if (!places.empty()) {
            message += fmt::format(": it is defined in {}, which is not visible from {}", fmt::join(places, ", "),
                                   test_directory(node_id.str()));
            continue;
        }
        // A pytest fixture has no definition here to point at, only a replacement.
        if (auto hint = bridge::fixture_hint(session, name)) {
            message += ": it is pytest's fixture; " + *hint;
            continue;
        }
        std::vector<std::string_view> others;
        for (const auto& candidate : registered)
            if (candidate != name) others.push_back(candidate);
        if (auto suggestion = discovery::edit_distance::closest_match(name, others, 2))
            message += " (did you mean '" + std::string(*suggestion) + "'?)";
    }
    return CollectError::message(std::move(message));
}

}  // namespace vornale::pipeline
