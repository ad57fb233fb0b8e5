// Bare-assert detection for strict mode: asserts without a message inside test definitions,
// found statically from the syntax tree.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/types/violation.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::collect {

// One test holding at least one bare assert; `lines` ascending, duplicates kept, never empty.
struct BareAssert {
    std::string node_id;
    std::vector<std::uint32_t> lines;
    friend bool operator==(const BareAssert&, const BareAssert&) = default;
};

// Reads and parses the file itself; an unreadable or unparsable file gives nothing.
std::vector<RawViolation> collect_bare_asserts(const std::string& path);
// For a caller that already holds the parsed module (its statements and its line table).
std::vector<RawViolation> collect_bare_asserts_from_ast(const std::string& path,
                                                        const discovery::syntax::Module& module);
// `path` is written into the node ids unchanged, so it must be the path collection names the
// file's items with.
std::vector<BareAssert> find_bare_asserts(const std::string& path, discovery::syntax::Body statements,
                                          const discovery::python_ast::LineIndex& index);
// The detail is the line numbers joined by one space, the form the strict checks read back.
std::vector<RawViolation> to_violations(std::vector<BareAssert> found);

// The static scan's violations with the node ids of every test definition it looked at (with bare
// asserts or without), so that answers about other tests can be told apart.
struct StaticBareAsserts {
    std::vector<RawViolation> violations;
    std::unordered_set<std::string> test_ids;
};
StaticBareAsserts static_bare_asserts(const std::string& path, const discovery::syntax::Module& module);
// Reads and parses the file itself; an unreadable or unparsable file gives nothing.
StaticBareAsserts static_bare_asserts(const std::string& path);

}  // namespace vornale::collect
