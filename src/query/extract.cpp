#include "query/extract.hpp"

#include <map>
#include <optional>
#include <set>
#include <type_traits>

#include "discovery/parser_threads.hpp"
#include "discovery/python_ast.hpp"

namespace vornale::query {

namespace ast = discovery::python_ast;

namespace {

using MarkFiles = std::map<std::string, std::set<std::string>>;

void append_test_entries(const std::string& path, const ast::Module& module, std::vector<QueryEntry>& out) {
    ast::walk_test_defs(module.body, [&](const ast::TestDef& def) {
        std::vector<std::string_view> marks;
        for (const auto* decorator : def.def->decorator_list)
            if (auto mark = ast::extract_mark_name(*decorator)) marks.push_back(*mark);
        std::optional<std::string_view> cls;
        if (def.cls) cls = def.cls->name;
        out.push_back(make_test_entry(path, def.def->name, cls, def.is_async, marks));
    });
}

// Parses every file as one task on the parser pool and keeps what `extract` makes of each, in the
// files' order; nothing for a file that does not parse.
template <class Extract>
auto each_file(const std::vector<std::string>& paths, Extract extract) {
    using Found = std::invoke_result_t<Extract, const std::string&, const ast::Module&>;
    std::vector<std::optional<Found>> results(paths.size());
    discovery::parser_threads::for_each(paths.size(), discovery::parser_threads::file_bytes(paths), [&](std::size_t i) {
        auto parsed = ast::parse_file(paths[i]);
        if (parsed) results[i] = extract(paths[i], parsed->module);
    });
    return results;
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
    std::string mark;
    for (std::size_t i = 0; i < marks.size(); ++i) {
        if (i > 0) mark += ',';
        mark += marks[i];
    }
    QueryEntry entry;
    entry.set("name", std::move(name));
    entry.set("source", std::string(path));
    entry.set("async", is_async ? "true" : "false");
    entry.set("mark", std::move(mark));
    return entry;
}

std::vector<QueryEntry> extract_test_entries(const std::vector<std::string>& paths) {
    auto per_file = each_file(paths, [](const std::string& path, const ast::Module& module) {
        std::vector<QueryEntry> tests;
        append_test_entries(path, module, tests);
        return tests;
    });
    std::vector<QueryEntry> out;
    for (auto& tests : per_file)
        if (tests)
            for (auto& entry : *tests) out.push_back(std::move(entry));
    return out;
}

std::vector<QueryEntry> extract_mark_entries(const std::vector<std::string>& paths,
                                             const std::vector<std::string>& registered) {
    auto per_file = each_file(paths, [](const std::string&, const ast::Module& module) {
        return ast::extract_decorator_marks(module.body);
    });
    MarkFiles marks = seeded(registered);
    for (std::size_t i = 0; i < paths.size(); ++i)
        if (per_file[i])
            for (auto& name : *per_file[i]) marks[std::move(name)].insert(paths[i]);
    return mark_entries(marks);
}

std::pair<std::vector<QueryEntry>, std::vector<QueryEntry>> extract_test_and_mark_entries(
    const std::vector<std::string>& paths, const std::vector<std::string>& registered) {
    struct PerFile {
        std::vector<QueryEntry> tests;
        std::vector<std::string> marks;
    };
    auto per_file = each_file(paths, [](const std::string& path, const ast::Module& module) {
        PerFile found;
        append_test_entries(path, module, found.tests);
        found.marks = ast::extract_decorator_marks(module.body);
        return found;
    });
    std::vector<QueryEntry> tests;
    MarkFiles marks = seeded(registered);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto& result = per_file[i];
        if (!result) continue;
        for (auto& entry : result->tests) tests.push_back(std::move(entry));
        for (auto& name : result->marks) marks[std::move(name)].insert(paths[i]);
    }
    return {std::move(tests), mark_entries(marks)};
}

}  // namespace vornale::query
