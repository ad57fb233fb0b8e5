// The lines a failed comparison shows: a line diff of pretty-printed collections or of multi-line
// texts, or the two-line left/right form with a caret under the first difference.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/types/item.hpp"

namespace vornale::report::format {

std::string fmt_diff(std::string_view left, std::string_view right, std::string_view op, bool color);
std::string fmt_multi_line_diff(std::string_view left, std::string_view right, bool color);
std::string fmt_field_diffs(const std::vector<FieldDiff>& diffs, std::string_view left, bool color);
bool is_collection_repr(std::string_view text);
std::string pretty_print_collection(std::string_view text);

enum class LineTag { Equal, Delete, Insert };
struct DiffLine {
    LineTag tag;
    std::string text;  // with its line feed, when it had one
};
// Every line of both texts once, in order; in each changed region deletions come first.
std::vector<DiffLine> diff_lines(std::string_view left, std::string_view right);

}  // namespace vornale::report::format
