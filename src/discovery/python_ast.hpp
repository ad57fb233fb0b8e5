// Shared operations on Python source: parsing a file into its top-level statements (with
// CPython's own parser), line numbers from byte offsets, nested statements, the test-definition
// rule and mark names. Every function is safe to call from many threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/syntax_tree.hpp"

struct _object;

namespace vornale::discovery::python_ast {

using syntax::Body;
using syntax::ClassDef;
using syntax::Expr;
using syntax::FunctionDef;
using syntax::Module;
using syntax::Stmt;

struct ParsedFile {
    std::string source;  // UTF-8 text (a file in a declared encoding comes decoded)
    Module module;
};

// How far CPython goes before a file counts as valid Python. `Parse` runs the parser alone
// (syntax errors); `Compile` runs the whole compiler, whose verdict is the import's: it also
// refuses `return` outside a function, a misplaced `from __future__` import, duplicate
// parameters and the like. A file that is imported anyway needs no more than `Parse`.
enum class Check { Parse, Compile };

// Handed CPython's own tree of a file just parsed (an `ast.Module`, the callee's to change), the
// file's path and its bytes as read, on the parsing thread with the interpreter that parsed it
// attached, once the tree has been read. Warnings are errors meanwhile: a file whose parse warns is
// not handed over (the import is left to report the warning). A Python error it leaves is dropped.
using TreeHook = std::function<void(std::string_view path, std::string_view raw, _object* tree)>;

// Reads the file and parses it as a module with CPython's parser, honouring a coding declaration
// (PEP 263) as the import does. Absent when the file cannot be read or CPython refuses it; no
// message either way. Runs on any thread (see parser_threads.hpp). A `hook` sees the tree.
std::optional<ParsedFile> parse_file(const std::filesystem::path& path, Check check = Check::Compile,
                                     const TreeHook* hook = nullptr);

// Parses source bytes already in memory; same verdicts as `parse_file`.
std::optional<Module> parse_source(std::string_view source, Check check = Check::Compile);

// Whether CPython compiles the file (`compile(source, path, "exec")`), without building a tree.
bool compiles(const std::filesystem::path& path);

// The file's bytes; absent when it is not a regular file, cannot be read or is past the size cap.
// Never blocks on a FIFO or device.
std::optional<std::string> read_source(const std::filesystem::path& path);

using LineIndex = std::vector<std::uint32_t>;

// One entry per line: the byte offset at which it starts, as CPython counts lines ("\n", "\r\n"
// and a lone "\r" each end one; the first line starts after a UTF-8 byte order mark). A parsed
// file's tree carries its table (`Module::lines`); this builds one for text held otherwise.
LineIndex build_line_index(std::string_view source);

// The text of line `i` (0-based) of `source` as `index` cuts it, without its line end.
std::string_view line_text(std::string_view source, const LineIndex& index, std::size_t i);

// The 1-based line holding `offset`; 0 for an empty index.
std::uint32_t offset_to_line(const LineIndex& index, std::uint32_t offset);

// The statements nested directly in `stmt`, in source order (one level only).
std::vector<const Stmt*> compound_children(const Stmt& stmt);

// The statements of a try statement's body, handler bodies, else part and finally part.
std::vector<const Stmt*> try_children(const syntax::Try& stmt);

// One test definition as the visitor receives it.
struct TestDef {
    bool is_async;
    const FunctionDef* def;
    const ClassDef* cls;  // nullptr for a module-level test
};

// Calls `visit(TestDef)` once per test definition, in source order: top-level `test_*`
// functions and `test_*` methods directly in top-level `Test*` classes.
template <class Visitor>
void walk_test_defs(Body statements, Visitor&& visit) {
    for (const Stmt* s : statements) {
        if (const auto* f = s->as<FunctionDef>()) {
            if (f->name.starts_with("test_")) visit(TestDef{f->is_async(), f, nullptr});
        } else if (const auto* c = s->as<ClassDef>()) {
            if (!c->name.starts_with("Test")) continue;
            for (const Stmt* m : c->body) {
                const auto* mf = m->as<FunctionDef>();
                if (mf && mf->name.starts_with("test_")) visit(TestDef{mf->is_async(), mf, c});
            }
        }
    }
}

// `vor.mark.NAME`, `vornale.mark.NAME(...)`: the mark name, never "parametrize".
std::optional<std::string_view> extract_mark_name(const Expr& decorator);

bool is_vornale_namespace(std::string_view id);

// Distinct mark names used on the module's test definitions, in ascending byte order.
std::vector<std::string> extract_decorator_marks(Body statements);

}  // namespace vornale::discovery::python_ast
