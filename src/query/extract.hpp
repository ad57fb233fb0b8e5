// Test and mark entries read from the test files' syntax trees, without Python.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/python_ast.hpp"
#include "query/resource.hpp"

namespace vornale::discovery {
class PrescanCache;
}

namespace vornale::query {

// "name" (path::[Class::]function), "source" (the path), "async" and "mark" (the marks joined by ","
// in the order and without the repeats of a collected item's, empty without marks).
QueryEntry make_test_entry(std::string_view path, std::string_view function, std::optional<std::string_view> cls,
                           bool is_async, const std::vector<std::string_view>& marks);

// Each operation reads a file only when `cache` has no verdict for it under its current stamp, and
// keeps what it learns there; without a cache every file is read.

// File by file in the given order, statement order within a file. A file that cannot be read or
// compiled contributes nothing; nor does a file whose tests the pre-scan cannot prove (it is not
// static, or some test's marks are not read exactly): only its import can tell its tests.
std::vector<QueryEntry> extract_test_entries(const std::vector<std::string>& paths,
                                             discovery::PrescanCache* cache = nullptr);

// The same, with the files whose tests only their import can tell, in the given order.
struct TestListing {
    std::vector<QueryEntry> entries;
    std::vector<std::string> unproven;
};
TestListing list_test_entries(const std::vector<std::string>& paths, discovery::PrescanCache* cache = nullptr);

// The files whose tests only their import can tell, in the given order.
std::vector<std::string> unproven_files(const std::vector<std::string>& paths, discovery::PrescanCache* cache = nullptr);

// One entry per mark name ("name", "used_in"), sorted by byte order: the registered names and
// every mark a test of a proven file uses (its own, its class's, its module's), with the distinct
// files using it. The files only an import can tell go to `unproven_files` when given.
std::vector<QueryEntry> extract_mark_entries(const std::vector<std::string>& paths,
                                             const std::vector<std::string>& registered,
                                             discovery::PrescanCache* cache = nullptr,
                                             std::vector<std::string>* unproven_files = nullptr);

// Both lists from one scan per file, for the inspector's first picture: every test the pre-scan sees in
// a file CPython compiles, proven or not (its Python data completes the picture).
// A `hook` sees CPython's tree of every file parsed afresh (`discovery::prescan_with_cache`).
std::pair<std::vector<QueryEntry>, std::vector<QueryEntry>> extract_test_and_mark_entries(
    const std::vector<std::string>& paths, const std::vector<std::string>& registered,
    discovery::PrescanCache* cache = nullptr, const discovery::python_ast::TreeHook* hook = nullptr,
    unsigned hook_cost = 1);

}  // namespace vornale::query
