// One collected test and the small records it carries.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/py/error.hpp"
#include "core/types/node_id.hpp"

namespace vornale {

// Built-in marks as bits plus the other names. Built-ins iterate first in a fixed order; the other
// names follow in the order they were first given, so reports are stable from run to run.
class MarkerSet {
public:
    static constexpr std::uint8_t kSkip = 1, kXfail = 2, kTimeout = 4, kInprocess = 8;

    static MarkerSet from(const std::vector<std::string>& names);
    template <class It>
    static MarkerSet from_range(It first, It last) {
        MarkerSet set;
        for (; first != last; ++first) set.add(std::string_view(*first));
        return set;
    }

    void add(std::string_view name);
    bool has(std::uint8_t bit) const noexcept { return (bits_ & bit) != 0; }
    bool contains(std::string_view name) const;
    std::uint8_t bits() const noexcept { return bits_; }
    const std::vector<SharedStr>& custom() const noexcept { return custom_; }
    bool empty() const noexcept { return bits_ == 0 && custom_.empty(); }

    // The names in iteration order.
    std::vector<std::string_view> iter() const;
    std::vector<std::string> to_vec() const;
    std::string join(std::string_view separator) const;

    friend bool operator==(const MarkerSet&, const MarkerSet&) = default;

private:
    std::uint8_t bits_ = 0;
    std::vector<SharedStr> custom_;
};

struct ParamPair {
    std::string name;
    std::string value;
    friend bool operator==(const ParamPair&, const ParamPair&) = default;
};

struct ArrangedEntry {
    enum class Kind { Type, Name };
    Kind kind = Kind::Name;
    std::string value;
    friend bool operator==(const ArrangedEntry&, const ArrangedEntry&) = default;
};

struct LocalVar {
    std::string name;
    std::string value;
    friend bool operator==(const LocalVar&, const LocalVar&) = default;
};

struct FieldDiff {
    std::string field;
    std::string left;
    std::string right;
    friend bool operator==(const FieldDiff&, const FieldDiff&) = default;
};

using DepPair = std::pair<std::string, std::string>;

struct TestItem {
    NodeId node_id;
    SharedStr fn_name;
    std::uint64_t lineno = 0;
    MarkerSet markers;
    std::optional<std::string> param_id;
    std::vector<ParamPair> param_values;
    bool is_async = false;
    std::vector<DepPair> fixture_deps;
    std::vector<DepPair> fixref_deps;
    std::vector<ArrangedEntry> arranged;

    std::string_view module_path() const noexcept { return node_id.module_path(); }
    friend bool operator==(const TestItem&, const TestItem&) = default;
};

using TestItemPtr = std::shared_ptr<const TestItem>;

struct PackageDeclaration {
    std::string name;
    std::uint32_t line = 0;
};

struct FixtureModule {
    std::string module;
    std::string anchor;
    std::vector<PackageDeclaration> package_declarations;
};

// JSON forms.
void to_json(nlohmann::ordered_json& out, const MarkerSet& markers);
void to_json(nlohmann::ordered_json& out, const ArrangedEntry& entry);
void to_json(nlohmann::ordered_json& out, const TestItem& item);
std::expected<ArrangedEntry, std::string> arranged_from_json(const nlohmann::ordered_json& value);
// The node id is not read; the caller gives it from where the items are stored.
std::expected<TestItem, std::string> item_from_json(const nlohmann::ordered_json& value);
nlohmann::ordered_json items_to_json(const std::vector<TestItemPtr>& items);
std::expected<std::vector<TestItem>, std::string> items_from_json(const nlohmann::ordered_json& value);
// The compact text embedded in every worker task: [{"module":..,"anchor":..},..].
std::string fixture_modules_json(const std::vector<FixtureModule>& modules);

std::expected<std::vector<LocalVar>, std::string> locals_from_json(const nlohmann::ordered_json& value);
std::expected<std::vector<FieldDiff>, std::string> field_diffs_from_json(const nlohmann::ordered_json& value);

// From Python values: a sequence of 2-tuples (3-tuples) of str. A str is refused outright.
py::Result<std::vector<LocalVar>> locals_from_python(PyObject* value);
py::Result<std::vector<FieldDiff>> field_diffs_from_python(PyObject* value);

}  // namespace vornale
