// The queryable resources and the entry record every query caller evaluates expressions against.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    using Field = std::pair<std::string, std::string>;

    // An entry holds a handful of fields, and a query may build a hundred thousand entries: a short
    // list searched in order costs less than a hash map per entry.
    void set(std::string name, std::string value) {
        for (Field& field : fields_) {
            if (field.first == name) {
                field.second = std::move(value);
                return;
            }
        }
        fields_.emplace_back(std::move(name), std::move(value));
    }
    const std::string* get(std::string_view name) const noexcept {
        for (const Field& field : fields_)
            if (field.first == name) return &field.second;
        return nullptr;
    }
    // In the order the fields were first set.
    const std::vector<Field>& fields() const noexcept { return fields_; }
    std::size_t size() const noexcept { return fields_.size(); }
    void reserve(std::size_t fields) { fields_.reserve(fields); }

private:
    std::vector<Field> fields_;
};

}  // namespace vornale::query
