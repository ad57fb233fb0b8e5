#include "collect/prescan_confirm.hpp"

#include <set>
#include <string>
#include <unordered_map>

namespace vornale::collect {

bool import_confirms_prescan(std::span<const TestItemPtr> items, const discovery::prescan_result::Tests& prescan) {
    struct Expected {
        const discovery::PrescanItem* item = nullptr;
        std::set<std::string_view> marks;
        std::size_t collected = 0;
    };
    std::unordered_map<std::string, Expected> expected;
    for (const auto& item : prescan.items) {
        std::string name = item.class_name ? *item.class_name + "::" + item.name : item.name;
        Expected e{&item, {}, 0};
        for (const auto& m : item.markers) e.marks.insert(m.name);
        for (const auto& m : prescan.module_marks)
            if (m != "parametrize") e.marks.insert(m);
        // One test read twice is not what any import collects.
        if (!expected.emplace(std::move(name), std::move(e)).second) return false;
    }
    for (const auto& item : items) {
        auto it = expected.find(std::string(item->fn_name.view()));
        if (it == expected.end()) return false;
        Expected& e = it->second;
        if (item->param_id.has_value() != e.item->parametrized) return false;
        ++e.collected;
        std::set<std::string_view> marks;
        for (auto name : item->markers.iter()) marks.insert(name);
        if (marks != e.marks) return false;
    }
    for (const auto& [name, e] : expected) {
        if (e.collected == 0) return false;
        if (!e.item->parametrized && e.collected != 1) return false;
    }
    return true;
}

}  // namespace vornale::collect
