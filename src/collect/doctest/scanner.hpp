// Doctest discovery: the interactive examples in the docstrings of Python modules, found from the
// syntax tree without importing anything, and turned into one test item per docstring.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::collect::doctest {

struct DoctestExample {
    std::string source;    // the prompt and continuation lines' code, each ending in "\n"
    std::string expected;  // trimmed output lines, each ending in "\n"
    std::uint64_t line_offset = 0;
    friend bool operator==(const DoctestExample&, const DoctestExample&) = default;
};

struct DoctestLocation {
    std::string name;  // stem, stem.func, stem.Class or stem.Class.method
    std::uint64_t line = 0;
    std::uint64_t example_count = 0;
    friend bool operator==(const DoctestLocation&, const DoctestLocation&) = default;
};

// The docstring of a body: its first statement when that is a plain string constant.
std::optional<std::string_view> docstring_of(discovery::syntax::Body body);

std::vector<DoctestLocation> scan_doctests(const std::string& path);
void try_push_doctest(std::vector<DoctestLocation>& out, std::string name, discovery::syntax::Body body,
                      std::uint32_t start, const discovery::python_ast::LineIndex& index);
std::vector<DoctestExample> parse_docstring_examples(std::string_view docstring);
// Whether some line is exactly "Example:" or "Examples:" after its indentation, and the examples.
std::pair<bool, std::vector<DoctestExample>> parse_docstring_examples_v2(std::string_view docstring);

struct DoctestItems {
    std::vector<TestItemPtr> items;
    std::vector<CollectError> errors;
};

// The doctest items of the files, as `doctest.DocTestFinder` finds them in each imported module
// (definitions under `if` and `try`, nested classes, `__doc__` set later and `__test__` included).
// Only a file whose text could give the finder something is imported: one holding a ">>>" prompt,
// or naming `__test__` or `__doc__`. A module that does not import, or an example the doctest
// parser refuses, is a collection error of its file. Needs the interpreter.
DoctestItems collect_doctest_items(const std::vector<std::string>& files);

}  // namespace vornale::collect::doctest
