#include "discovery/prescan_imports.hpp"

#include <charconv>
#include <system_error>

#include "core/files/stamp.hpp"
#include "core/log.hpp"
#include "discovery/prescan_static.hpp"
#include "discovery/python_ast.hpp"
#include "discovery/stdlib_names.hpp"

namespace vornale::discovery {

namespace fs = std::filesystem;

namespace {

bool is_below(const fs::path& path, const std::string& dir) {
    const std::string text = path.string();
    return text.size() > dir.size() && text.starts_with(dir) && text[dir.size()] == '/';
}

}  // namespace

bool ImportSettler::holds(const fs::path& dir, const std::string& name) {
    auto [it, fresh] = listings_.try_emplace(dir.string());
    if (fresh) {
        std::error_code ec;
        for (fs::directory_iterator entries(dir, ec), end; !ec && entries != end; entries.increment(ec))
            it->second.insert(entries->path().filename().string());
    }
    return it->second.contains(name);
}

bool ImportSettler::is_module_file(const fs::path& dir, const std::string& name) {
    if (!holds(dir, name)) return false;
    std::error_code ec;
    return fs::is_regular_file(dir / name, ec);
}

bool ImportSettler::resolve(fs::path base, std::string_view dotted, std::vector<fs::path>& files) {
    bool found = false;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        std::string part(dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (part.empty()) break;
        if (holds(base, part) && is_module_file(base / part, "__init__.py")) {
            files.push_back(base / part / "__init__.py");
            base /= part;
        } else if (is_module_file(base, part + ".py")) {
            files.push_back(base / (part + ".py"));
            return true;  // what follows is read from the module
        } else {
            return found;
        }
        found = true;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return found;
}

ImportSettler::Where ImportSettler::where_of(const std::string& file) {
    const fs::path dir = fs::path(file).parent_path();
    fs::path basedir = dir;
    // The test tree: the outermost folder named for tests (`tests`, `test`, `testing`) from the
    // file's folder up to the one its package hangs from, or the file's own folder. Tests inside
    // the package they test (`pkg/tests/`) leave the package itself out of it.
    fs::path tree = dir;
    std::error_code ec;
    for (fs::path at = dir;; at = at.parent_path()) {
        if (at.filename().string().starts_with("test")) tree = at;
        basedir = at;
        if (!fs::is_regular_file(at / "__init__.py", ec) || !at.has_parent_path() || at.parent_path() == at) break;
    }
    return {basedir.string(), tree.string()};
}

bool ImportSettler::imports_are_static(const std::string& importer, const std::vector<std::string>& imports,
                                       const Where& where) {
    for (const std::string& entry : imports) {
        std::size_t colon = entry.find(':');
        if (colon == std::string::npos) return false;
        unsigned level = 0;
        if (std::from_chars(entry.data(), entry.data() + colon, level).ec != std::errc{}) return false;
        std::string_view dotted = std::string_view(entry).substr(colon + 1);
        std::vector<fs::path> files;
        if (level == 0) {
            // `import calendar` beside a project's own calendar.py imports the project's.
            if (resolve(where.basedir, dotted, files) && is_stdlib_name(dotted.substr(0, dotted.find('.'))))
                return false;
        } else {
            fs::path base = fs::path(importer).parent_path();
            for (unsigned up = 1; up < level && base.has_parent_path(); ++up) base = base.parent_path();
            if (is_module_file(base, "__init__.py")) files.push_back(base / "__init__.py");
            resolve(base, dotted, files);
        }
        for (const fs::path& f : files)
            if (is_below(f, where.tree) && !helper_is_static(f.string(), where)) return false;
    }
    return true;
}

bool ImportSettler::helper_is_static(const std::string& path, const Where& where) {
    auto [it, fresh] = helpers_.try_emplace(path, Reading::Reading);
    // A module being read (an import cycle) is settled by that reading.
    if (!fresh) return it->second != Reading::NotStatic;
    const HelperReading own = own_reading(path);
    const bool is_static = own.own_static && imports_are_static(path, own.imports, where);
    helpers_[path] = is_static ? Reading::Static : Reading::NotStatic;
    return is_static;
}

HelperReading ImportSettler::own_reading(const std::string& path) {
    const auto stamp = files::file_stamp(path);
    if (cache_ && stamp) {
        cache_->mark_helper_seen(path);
        if (auto kept = cache_->find_helper(path, *stamp)) return std::move(*kept);
    }
    if (stamp && stamp->size > kLargestHelperRead) return {};
    // Read after the stamp and before the file, as for the test files.
    const std::uint64_t clock = files::stamp_clock_ns();
    HelperReading own;
    if (auto parsed = python_ast::parse_file(path, python_ast::Check::Parse)) {
        StaticReading reading = read_static(parsed->module.body, parsed->source);
        // A unittest class it may define reaches whatever imports it, where collection must see
        // it to refuse it: the importer is imported on every run, never left out by a selection.
        own.own_static = !reading.reason && !may_define_unittest_class(parsed->module.body);
        if (own.own_static) own.imports = std::move(reading.imports);
    }
    if (cache_ && stamp && files::stamp_settled(*stamp, clock)) cache_->store_helper(path, *stamp, own);
    return own;
}

void ImportSettler::settle(const std::string& file, PrescanResult& result) {
    auto* tests = std::get_if<prescan_result::Tests>(&result);
    if (tests == nullptr || tests->dynamic) return;
    if (!tests->imports.empty() && !imports_are_static(file, tests->imports, where_of(file))) {
        log::debug("_vornale::prescan", "static reading",
                   {{"path", file}, {"not_static", "an import reaches a module of the test tree that is not static, "
                                                   "or a project file named like a standard-library module"}});
        tests->dynamic = true;
        tests->items_from_text = false;
    } else if (tests->no_tests_in_sight) {
        result = prescan_result::NoTests{};
    }
}

}  // namespace vornale::discovery
