/*
 * Compares what an import collected with what the pre-scan predicted, by name, marks and number of
 * cases. The predicted tests first go into a map keyed by qualified name, each with its expected
 * marks; the collected items are then looked up there one by one and counted, and a last pass over
 * the map checks the counts. The first mismatch answers false.
 */
#include "collect/prescan_confirm.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vornale::collect {

namespace {

// Mark names as a set: sorted, each once. Most tests have none, which costs nothing.
using Marks = std::vector<std::string_view>;

// unique only drops equal neighbours, so the sort must come first: {slow, db, slow} becomes {db,
// slow}. Two settled lists are equal exactly when they hold the same names.
void settle(Marks& marks) {
    std::sort(marks.begin(), marks.end());
    marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
}

}  // namespace

bool import_confirms_prescan(std::span<const TestItemPtr> items, const discovery::prescan_result::Tests& prescan) {
    Marks module_marks;
    for (const auto& m : prescan.module_marks)
        if (m != "parametrize") module_marks.push_back(m);
    settle(module_marks);

    struct Expected {
        const discovery::PrescanItem* item = nullptr;
        Marks marks;
        std::size_t collected = 0;
    };
    // The names of methods, "Class::name"; reserved up front, so the views into it stay valid.
    std::vector<std::string> qualified;
    qualified.reserve(prescan.items.size());
    std::unordered_map<std::string_view, Expected> expected;
    expected.reserve(prescan.items.size());
    for (const auto& item : prescan.items) {
        std::string_view name = item.name;
        if (item.class_name) {
            std::string& full = qualified.emplace_back();
            full.reserve(item.class_name->size() + 2 + item.name.size());
            full.append(*item.class_name).append("::").append(item.name);
            name = full;
        }
        Expected e{&item, module_marks, 0};
        if (!item.markers.empty()) {
            for (const auto& m : item.markers) e.marks.push_back(m.name);
            settle(e.marks);
        }
        // One test read twice is not what any import collects.
        if (!expected.emplace(name, std::move(e)).second) return false;
    }
    Marks marks;
    for (const auto& item : items) {
        auto it = expected.find(item->fn_name.view());
        if (it == expected.end()) return false;
        Expected& e = it->second;
        // A case id must be present exactly when the pre-scan saw a parametrized test.
        if (item->param_id.has_value() != e.item->parametrized) return false;
        ++e.collected;
        marks.clear();
        if (!item->markers.empty()) {
            marks = item->markers.iter();
            settle(marks);
        }
        if (marks != e.marks) return false;
    }
    // A test the import missed never came up in the loop above; it shows here as a zero count.
    for (const auto& [name, e] : expected) {
        if (e.collected == 0) return false;
        if (!e.item->parametrized && e.collected != 1) return false;
    }
    return true;
}

}  // namespace vornale::collect
