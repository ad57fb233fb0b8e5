#include "query/extract.hpp"

#include <map>
#include <optional>
#include <iterator>
#include <set>

#include "core/threads/pieces.hpp"
#include "core/types/item.hpp"
#include "discovery/prescan_cache.hpp"

namespace vornale::query {

namespace {

using MarkFiles = std::map<std::string, std::set<std::string>>;

// Each file's pre-scan, from the cache where the file is unchanged; with no cache given, from a
// cache of this call alone.
std::vector<discovery::ScannedFile> scan(const std::vector<std::string>& paths, discovery::PrescanCache* cache,
                                         const discovery::python_ast::TreeHook* hook = nullptr, unsigned hook_cost = 1) {
    discovery::PrescanCache scratch;
    return discovery::prescan_with_cache(paths, cache ? *cache : scratch, discovery::CompileVerdict::Needed,
                                         discovery::PrescanDetail::Full, hook, hook_cost);
}

// The tests of a file CPython compiles, as the import would find them, when the pre-scan proves them:
// the file is static (so no test is named again at import time and every decorator is read), and
// the module's marks are read exactly. None for any other file.
const discovery::prescan_result::Tests* proven_tests(const discovery::ScannedFile& file) {
    if (file.compiles != true) return nullptr;
    const auto* tests = std::get_if<discovery::prescan_result::Tests>(&file.result);
    if (tests == nullptr || tests->dynamic || !tests->module_marks_exact) return nullptr;
    return tests;
}

// The tests the pre-scan sees in a file CPython compiles, proven or not: the inspector's first picture,
// which its Python data completes.
const discovery::prescan_result::Tests* visible_tests(const discovery::ScannedFile& file) {
    if (file.compiles != true) return nullptr;
    return std::get_if<discovery::prescan_result::Tests>(&file.result);
}

using TestsOf = const discovery::prescan_result::Tests* (*)(const discovery::ScannedFile&);

// A file CPython compiles whose tests only its import can tell.
bool unproven(const discovery::ScannedFile& file) {
    return file.compiles == true && std::holds_alternative<discovery::prescan_result::Tests>(file.result) &&
           proven_tests(file) == nullptr;
}

// A test's marks as a run lists them: its own, its class's, then the module's.
std::vector<std::string_view> marks_of(const discovery::PrescanItem& item, const discovery::prescan_result::Tests& tests) {
    std::vector<std::string_view> marks;
    for (const auto& marker : item.markers) marks.push_back(marker.name);
    for (const auto& m : tests.module_marks)
        if (m != "parametrize") marks.push_back(m);
    return marks;
}

void append_test_entries(const std::string& path, const discovery::prescan_result::Tests& tests,
                         std::vector<QueryEntry>& out) {
    for (const auto& item : tests.items) {
        std::optional<std::string_view> cls;
        if (item.class_name) cls = *item.class_name;
        out.push_back(make_test_entry(path, item.name, cls, item.is_async, marks_of(item, tests)));
    }
}

void add_marks(const std::string& path, const discovery::prescan_result::Tests& tests, MarkFiles& marks) {
    for (const auto& item : tests.items)
        for (auto name : marks_of(item, tests)) marks[std::string(name)].insert(path);
}

MarkFiles seeded(const std::vector<std::string>& registered) {
    MarkFiles marks;
    for (const auto& name : registered) marks.try_emplace(name);
    return marks;
}

std::vector<QueryEntry> mark_entries(const MarkFiles& marks) {
    std::vector<QueryEntry> out;
    out.reserve(marks.size());
    for (const auto& [name, files] : marks) {
        std::string used_in;
        for (const auto& file : files) {
            if (!used_in.empty()) used_in += ',';
            used_in += file;
        }
        QueryEntry entry;
        entry.set("name", name);
        entry.set("used_in", std::move(used_in));
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

QueryEntry make_test_entry(std::string_view path, std::string_view function, std::optional<std::string_view> cls,
                           bool is_async, const std::vector<std::string_view>& marks) {
    std::string name(path);
    name += "::";
    if (cls) {
        name += *cls;
        name += "::";
    }
    name += function;
    // Every mark as given, repeats too: the listing shows the decorators as written (selection by
    // mark reads the field as a set, so a repeat selects nothing more).
    std::string mark;
    for (auto name : marks) {
        if (!mark.empty()) mark += ',';
        mark += name;
    }
    QueryEntry entry;
    entry.reserve(5);  // "uses" may follow
    entry.set("name", std::move(name));
    entry.set("source", std::string(path));
    entry.set("async", is_async ? "true" : "false");
    entry.set("mark", std::move(mark));
    return entry;
}

namespace {

// Every file's test entries, built side by side (they are many and independent), in file order.
std::vector<std::vector<QueryEntry>> test_entries_by_file(const std::vector<std::string>& paths,
                                                          const std::vector<discovery::ScannedFile>& scanned,
                                                          TestsOf tests_of = proven_tests) {
    std::vector<std::vector<QueryEntry>> by_file(paths.size());
    threads::for_each_index(paths.size(), 64, [&](std::size_t i) {
        if (const auto* tests = tests_of(scanned[i])) append_test_entries(paths[i], *tests, by_file[i]);
    });
    return by_file;
}

std::vector<QueryEntry> joined(std::vector<std::vector<QueryEntry>> by_file) {
    std::size_t total = 0;
    for (const auto& entries : by_file) total += entries.size();
    std::vector<QueryEntry> out;
    out.reserve(total);
    for (auto& entries : by_file) std::move(entries.begin(), entries.end(), std::back_inserter(out));
    return out;
}

}  // namespace

std::vector<QueryEntry> extract_test_entries(const std::vector<std::string>& paths, discovery::PrescanCache* cache) {
    return list_test_entries(paths, cache).entries;
}

TestListing list_test_entries(const std::vector<std::string>& paths, discovery::PrescanCache* cache) {
    auto scanned = scan(paths, cache);
    TestListing out;
    out.entries = joined(test_entries_by_file(paths, scanned));
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (unproven(scanned[i])) out.unproven.push_back(paths[i]);
    return out;
}

std::vector<std::string> unproven_files(const std::vector<std::string>& paths, discovery::PrescanCache* cache) {
    auto scanned = scan(paths, cache);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (unproven(scanned[i])) out.push_back(paths[i]);
    return out;
}

std::vector<QueryEntry> extract_mark_entries(const std::vector<std::string>& paths,
                                             const std::vector<std::string>& registered, discovery::PrescanCache* cache,
                                             std::vector<std::string>* unproven_files) {
    auto scanned = scan(paths, cache);
    MarkFiles marks = seeded(registered);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (const auto* tests = proven_tests(scanned[i])) add_marks(paths[i], *tests, marks);
        else if (unproven_files && unproven(scanned[i])) unproven_files->push_back(paths[i]);
    }
    return mark_entries(marks);
}

std::pair<std::vector<QueryEntry>, std::vector<QueryEntry>> extract_test_and_mark_entries(
    const std::vector<std::string>& paths, const std::vector<std::string>& registered, discovery::PrescanCache* cache,
    const discovery::python_ast::TreeHook* hook, unsigned hook_cost) {
    auto scanned = scan(paths, cache, hook, hook_cost);
    MarkFiles marks = seeded(registered);
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (const auto* tests = visible_tests(scanned[i])) add_marks(paths[i], *tests, marks);
    return {joined(test_entries_by_file(paths, scanned, visible_tests)), mark_entries(marks)};
}

}  // namespace vornale::query
