// The queryable resources and the entry record every query caller evaluates expressions against.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vornale::query {

enum class ResourceKind { Tests, Fixtures, Marks, Plugins };

// "tests", "fixtures", "marks", "plugins".
std::string_view value_name(ResourceKind kind) noexcept;
std::string_view help_text(ResourceKind kind) noexcept;
std::optional<ResourceKind> resource_from_name(std::string_view name) noexcept;

// One listed test, fixture, mark or plugin: field name to text. A list is its items joined by ","
// and a boolean is "true" or "false"; a field that does not apply is absent. Lookups by name do
// not allocate.
class QueryEntry {
public:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;

    void set(std::string name, std::string value) { fields_.insert_or_assign(std::move(name), std::move(value)); }
    const std::string* get(std::string_view name) const noexcept {
        auto it = fields_.find(name);
        return it == fields_.end() ? nullptr : &it->second;
    }
    const Map& fields() const noexcept { return fields_; }
    std::size_t size() const noexcept { return fields_.size(); }

private:
    Map fields_;
};

}  // namespace vornale::query
