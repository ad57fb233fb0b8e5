/*
 * Gives each resource kind its query name and its help line, and turns a name back into a kind by
 * comparing it with the forward mapping, so the spellings live in one switch.
 */
#include "query/resource.hpp"

namespace vornale::query {

std::string_view value_name(ResourceKind kind) noexcept {
    switch (kind) {
        case ResourceKind::Tests: return "tests";
        case ResourceKind::Fixtures: return "fixtures";
        case ResourceKind::Marks: return "marks";
        case ResourceKind::Plugins: return "plugins";
    }
    // Reached only by a value that is none of the four enumerators.
    return "tests";
}

std::string_view help_text(ResourceKind kind) noexcept {
    switch (kind) {
        case ResourceKind::Tests: return "Test functions and parametrize cases";
        case ResourceKind::Fixtures: return "Fixture definitions";
        case ResourceKind::Marks: return "Registered marker names";
        case ResourceKind::Plugins: return "Registered plugins";
    }
    return "";
}

std::optional<ResourceKind> resource_from_name(std::string_view name) noexcept {
    // Tried one by one and matched exactly, so "Tests" gives nullopt. A new kind must be added to
    // this list too, or its name is not found.
    for (auto kind : {ResourceKind::Tests, ResourceKind::Fixtures, ResourceKind::Marks, ResourceKind::Plugins})
        if (value_name(kind) == name) return kind;
    return std::nullopt;
}

}  // namespace vornale::query
