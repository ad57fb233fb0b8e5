// The query expression before import: whether a pre-scanned file can hold a test that an
// expression keeps.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornale::discovery {
struct PrescanItem;
}

namespace vornale::query {

struct Expr;

// True unless the expression is certainly false for every test the file can hold; an expression
// that does not compile keeps every file (its error is reported after collection).
bool file_matches_expression(std::span<const discovery::PrescanItem> items, std::string_view path,
                             std::string_view expression, const std::vector<std::string>* module_marks);
// The same with the expression compiled once for every file.
bool file_matches_expression(std::span<const discovery::PrescanItem> items, std::string_view path, const Expr& expr,
                             const std::vector<std::string>* module_marks);
// The "mark" text of a pre-scanned test: its own marks, then the module's marks not yet among them.
std::string pre_import_marks(const discovery::PrescanItem& item, const std::vector<std::string>* module_marks);

}  // namespace vornale::query
