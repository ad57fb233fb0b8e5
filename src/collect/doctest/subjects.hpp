// The subjects of doctest coverage: a module's dotted name, the names it exports and how each is
// bound at its top level. Static; nothing is imported.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "discovery/syntax_tree.hpp"

namespace vornale::collect::doctest {

namespace source {
struct Definition { friend bool operator==(const Definition&, const Definition&) = default; };
struct ReExport {
    std::string module;  // as written; empty for `from . import x`
    std::string name;    // the imported name, not the local `as` name
    friend bool operator==(const ReExport&, const ReExport&) = default;
};
struct Alias {
    std::string target;  // a name in the same module
    friend bool operator==(const Alias&, const Alias&) = default;
};
struct Call { friend bool operator==(const Call&, const Call&) = default; };
struct Unknown { friend bool operator==(const Unknown&, const Unknown&) = default; };
}  // namespace source
using SubjectSource = std::variant<source::Definition, source::ReExport, source::Alias, source::Call, source::Unknown>;

struct Subject {
    std::string qualified_name;
    std::string name;
    std::string path;
    std::optional<std::string> cls;
    SubjectSource source;
    friend bool operator==(const Subject&, const Subject&) = default;
};

// `rel` is relative to `root`; package directories (holding `__init__.py`) are climbed.
std::string dotted_path_for_file(const std::string& rel, const std::string& root);
std::vector<Subject> enumerate_subjects(discovery::syntax::Body statements, const std::string& module,
                                        const std::string& path);
// The string elements of the first `__all__ = [...]`; absent without one.
std::optional<std::vector<std::string>> extract_dunder_all(discovery::syntax::Body statements);
std::optional<SubjectSource> classify_top_level_binding(discovery::syntax::Body statements, std::string_view name);
SubjectSource classify_rhs(const discovery::syntax::Expr& value);

enum class DefKind { Class, Function, AsyncFunction };
// A function whose body is only `...`, such as a typing overload.
bool is_stub(const discovery::syntax::FunctionDef& def);
// The first class or non-stub function of that name.
std::optional<std::pair<DefKind, const discovery::syntax::Stmt*>> find_def_by_name(discovery::syntax::Body statements,
                                                                                  std::string_view name);

}  // namespace vornale::collect::doctest
