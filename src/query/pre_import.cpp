#include "query/pre_import.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "discovery/filter.hpp"
#include "discovery/prescan.hpp"
#include "query/compile.hpp"
#include "query/eval.hpp"

namespace vornale::query {

std::string pre_import_marks(const discovery::PrescanItem& item, const std::vector<std::string>* module_marks) {
    std::vector<std::string_view> pieces;
    for (const auto& m : item.markers) pieces.push_back(m.name);
    if (module_marks)
        for (const auto& m : *module_marks)
            if (std::find(pieces.begin(), pieces.end(), std::string_view(m)) == pieces.end()) pieces.push_back(m);
    return fmt::format("{}", fmt::join(pieces, ","));
}

bool file_matches_expression(std::span<const discovery::PrescanItem> items, std::string_view path, const Expr& expr,
                             const std::vector<std::string>* module_marks) {
    // A module-wide parametrize mark gives every test of the module parameter ids.
    bool module_parametrized =
        module_marks && std::find(module_marks->begin(), module_marks->end(), "parametrize") != module_marks->end();
    for (const auto& item : items) {
        std::string name = discovery::filter::candidate_id(path, item);
        std::string mark = pre_import_marks(item, module_marks);
        bool name_open = item.parametrized || item.unread_decorators || module_parametrized;
        auto lookup = [&](std::string_view field) -> query::PartialField {
            if (field == "name") return {true, name_open, name};
            if (field == "source") return {true, false, path};
            if (field == "mark") return {true, item.marks_open, mark};
            // A decorator the pre-scan cannot read may turn the test into a coroutine or out of one.
            if (field == "async") return {true, false, item.is_async ? "true" : "false", item.unread_decorators};
            // The fixtures a test uses are known once its module and fixture homes are imported.
            if (field == "uses") return {true, false, {}, true};
            // Collected items carry no other field either.
            return {};
        };
        if (query::eval_partial(expr, lookup) != query::Tri::False) return true;
    }
    return false;
}

bool file_matches_expression(std::span<const discovery::PrescanItem> items, std::string_view path,
                             std::string_view expression, const std::vector<std::string>* module_marks) {
    auto expr = query::compile_unchecked(expression);
    if (!expr) return true;
    return file_matches_expression(items, path, *expr, module_marks);
}

}  // namespace vornale::query
