// Finding the root directory and loading [tool.vornale] over the built-in defaults.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/cli/parser.hpp"
#include "config/mod.hpp"
#include "config/pyproject.hpp"
#include "core/console.hpp"
#include "core/files/read_regular.hpp"
#include "core/log.hpp"
#include "core/py/py.hpp"
#include "core/text/utf8.hpp"

namespace vornale::config {

namespace fs = std::filesystem;

// The parts are joined with "::" as in a node id: path "a.py", owner "C" and name "m" give
// "a.py::C::m". Directories and files are returned as they stand, the final "/" included.
std::string render_entry(const ScopeEntry& entry) {
    struct Visitor {
        std::string operator()(const scope_entry::Directory& d) const { return d.path; }
        std::string operator()(const scope_entry::File& f) const { return f.path; }
        std::string operator()(const scope_entry::Symbol& s) const { return s.path + "::" + s.name; }
        std::string operator()(const scope_entry::Member& m) const { return m.path + "::" + m.owner + "::" + m.name; }
    };
    return std::visit(Visitor{}, entry);
}

// Walks up from the starting directory to the nearest one that holds a marker file; when none
// does, the starting directory itself is the root. Filesystem errors go into error codes, so a
// path that does not exist does not throw here.
std::string find_rootdir(const std::optional<std::string>& given) {
    std::error_code ec;
    fs::path start = given ? fs::path(*given) : fs::path(".");
    if (fs::is_regular_file(start, ec)) {
        start = start.parent_path();
        // A file named without a directory part lies in the current directory.
        if (start.empty()) start = ".";
    }
    // canonical needs an existing path and resolves symbolic links, so the walk below climbs the
    // real tree and not the one the user spelled.
    fs::path canonical = fs::canonical(start, ec);
    if (!ec && !canonical.empty()) {
        start = canonical;
    } else {
        // Caches are written under the root directory after the tests ran; a relative one would
        // follow a test's change of directory.
        std::error_code absolute_ec;
        fs::path absolute = fs::absolute(start, absolute_ec);
        if (!absolute_ec) {
            start = absolute.lexically_normal();
            // Normalizing "." or "sub/" leaves a trailing slash, which counts as a path without a
            // filename. Taking the parent only strips that slash ("/w/sub/" becomes "/w/sub"); the
            // filesystem root is left alone.
            if (!start.has_filename() && start.has_parent_path() && start != start.root_path()) start = start.parent_path();
        }
    }
    for (fs::path dir = start;;) {
        // All markers are tried in one directory before moving up, so a tox.ini close by wins over
        // a pyproject.toml further up. A probe that fails counts as no marker.
        for (const char* marker : {"pyproject.toml", "setup.cfg", "tox.ini"}) {
            std::error_code probe;
            if (fs::exists(dir / marker, probe)) return dir.string();
        }
        fs::path parent = dir.parent_path();
        // The parent of the filesystem root is the root itself, so this comparison is what ends
        // the walk.
        if (parent.empty() || parent == dir) break;
        dir = parent;
    }
    return start.string();
}

namespace {

// The file's bytes; absent when it is missing, unreadable, not a regular file (a FIFO or a device
// would block or never end) or too large. `problem` names why an existing file was refused, for the
// warning of the loader. Whether the bytes are UTF-8 is the caller's to judge.
std::optional<std::string> read_text(const fs::path& path, std::string* problem = nullptr) {
    auto text = files::read_regular_file(path.string());
    if (!text) {
        std::error_code ec;
        // Unavailable also covers a file that is simply missing, which must stay silent.
        // symlink_status does not follow links, so a dangling link counts as existing and is
        // reported.
        if (problem && (text.error() != files::ReadError::Unavailable || fs::symlink_status(path, ec).type() != fs::file_type::not_found))
            *problem = files::describe(text.error());
        return std::nullopt;
    }
    return std::move(*text);
}

// The defaults stand in for a file that exists but cannot be used; said on standard error too,
// because the default log filter hides warnings.
void warn_running_with_defaults(const fs::path& file, std::string_view what, std::string_view detail) {
    log::warn("_vornale::config", fmt::format("pyproject.toml {} — running with default vornale config", what),
              {{"path", file.string()}, {"error", std::string(detail)}});
    // The log entry above has the whole detail; the terminal line gets only its first line.
    // Without a newline, find returns npos and substr keeps everything.
    detail = detail.substr(0, detail.find('\n'));
    console::write_err(fmt::format("warning: {}: pyproject.toml {} — running with default vornale config{}{}\n",
                                   file.string(), what, detail.empty() ? "" : ": ", detail));
}

fs::path joined(const std::string& root, const std::string& entry) { return fs::path(root) / entry; }

// Lays the parsed table over the defaults: a key that was not set leaves its default in place. The
// table is consumed, as strings and lists are moved out of it.
void overlay(Config& c, pyproject::VornaleConfig&& v) {
    if (v.testpaths) {
        c.paths.testpaths = resolve_testpaths(*v.testpaths, c.rootdir);
        // The configured test paths also become the paths to walk, in place of the root directory
        // that try_load put there. Paths from the command line replace them later, in
        // merge_targets.
        c.paths.paths = c.paths.testpaths;
    }
    if (v.python_files) c.paths.python_files = std::move(*v.python_files);
    if (v.norecursedirs) c.paths.norecursedirs = std::move(*v.norecursedirs);
    if (v.use_gitignore) c.paths.use_gitignore = *v.use_gitignore;
    if (v.markers) std::tie(c.markers.names, c.markers.undescribed) = parse_marker_descriptions(*v.markers);
    if (v.strict) c.markers.strict = *v.strict;
    if (v.affected_base) c.filter.affected_base = std::move(*v.affected_base);
    if (v.schedule) c.filter.schedule = *v.schedule;
    if (v.failed) c.filter.failed = *v.failed;
    if (v.plugins) c.features.plugins = std::move(*v.plugins);
    // Moved without a test, because the map is not optional and the defaults hold no plugin
    // settings that could be lost.
    c.features.plugin_settings = std::move(v.plugin_settings);
    if (v.async_backend) c.features.async_backend = std::move(*v.async_backend);
    if (v.cache_max_age) c.features.cache_max_age = *v.cache_max_age;
    if (v.doctest) c.doctest = std::make_shared<const DoctestConfig>(std::move(*v.doctest));
    if (v.serial && *v.serial) c.execution = execution_mode::Serial{};
    // Comes after `serial` on purpose of order: when a project sets both, the worker setting
    // overwrites Serial.
    if (v.workers) {
        if (v.workers->is_auto()) c.execution = execution_mode::Auto{};
        else c.execution = execution_mode::Workers{v.workers->count};
    }
    if (v.auto_arrange) {
        // The setting is either a number, taken as it is, or a switch: true stands for the default
        // threshold 70, false for 0.
        if (const auto* t = std::get_if<pyproject::auto_arrange::Threshold>(&*v.auto_arrange)) c.auto_arrange = t->value;
        else c.auto_arrange = std::get<pyproject::auto_arrange::Enabled>(*v.auto_arrange).value ? 70 : 0;
    }
    if (v.timeout) c.timeout = *v.timeout;
    if (v.timeout_multiplier) c.timeout_multiplier = *v.timeout_multiplier;
    if (v.maxfail) c.maxfail = *v.maxfail;
    if (v.durations) c.durations = *v.durations;
    if (v.retries) c.retries = *v.retries;
    if (v.retries_delay) c.retries_delay = *v.retries_delay;
    if (v.spawn_overhead_ms) c.spawn_overhead_ms = *v.spawn_overhead_ms;
    if (v.min_parallel_tests) c.min_parallel_tests = *v.min_parallel_tests;
    if (v.inspect_timeout) c.inspect_timeout = *v.inspect_timeout;
    if (v.show_locals) c.show_locals = *v.show_locals;
    if (v.show_internals) c.show_internals = *v.show_internals;
    if (v.tb) c.tb = *v.tb;
    if (v.verbosity) c.verbosity = *v.verbosity;
    if (v.color) c.color = *v.color;
    if (v.keep_tmp) c.keep_tmp = *v.keep_tmp;
}

// Whatever Python and C++ have buffered must reach the terminal before the process ends here.
void flush_everything() {
    // The Python calls need the interpreter lock; without it only the C streams are flushed. A
    // pending exception is set aside first, since PyErr_Clear below would otherwise discard it,
    // and is put back afterwards.
    if (py::lock_held()) {
        PyObject* exc = PyErr_GetRaisedException();
        for (const char* name : {"stdout", "stderr"}) {
            PyObject* stream = PySys_GetObject(name);  // borrowed
            if (stream && stream != Py_None) {
                // A failed flush returns null, hence Py_XDECREF, and its exception is cleared so
                // that the second stream still gets its turn.
                PyObject* r = PyObject_CallMethod(stream, "flush", nullptr);
                Py_XDECREF(r);
                PyErr_Clear();
            }
        }
        PyErr_SetRaisedException(exc);
    }
    std::fflush(nullptr);
}

}  // namespace

// A quick look at one key, without validating the rest of the table. A missing file, invalid UTF-8
// and broken TOML all answer false without a message, and so do an empty list and a value that is
// not an array.
bool has_plugins_configured(const std::string& rootdir) {
    auto text = read_text(joined(rootdir, "pyproject.toml"));
    if (!text || text::first_invalid(*text)) return false;
    try {
        toml::table root = toml::parse(*text);
        const toml::node* plugins = root.at_path("tool.vornale.plugins").node();
        return plugins && plugins->is_array() && !plugins->as_array()->empty();
    } catch (const toml::parse_error&) {
        return false;
    }
}

// A missing file gives the defaults silently. A file that cannot be read, is not UTF-8 or is not
// TOML gives them with a warning. Only legacy keys and invalid settings become an error, prefixed
// with the file's path.
std::expected<Config, std::string> try_load(const std::string& rootdir) {
    Config c;
    c.rootdir = rootdir;
    // Replaces the built-in ".", which would depend on the current directory, with the root
    // directory.
    c.paths.paths = {rootdir};
    fs::path file = joined(rootdir, "pyproject.toml");
    std::string problem;
    auto text = read_text(file, &problem);
    if (!text) {
        // An empty problem means that the file does not exist, which is no reason to warn.
        if (!problem.empty()) warn_running_with_defaults(file, problem, {});
        return c;
    }
    if (auto bad = text::first_invalid(*text)) {
        warn_running_with_defaults(file, "parse failed", fmt::format("invalid UTF-8 at byte offset {}", *bad));
        return c;
    }
    // Runs on the raw text before the real parse, so a legacy key is reported ahead of other
    // mistakes in the table.
    if (auto legacy = pyproject::check_no_legacy_keys(*text))
        return std::unexpected(fmt::format("{}: {}", file.string(), legacy->text()));
    auto outcome = pyproject::parse_vornale_config(*text);
    if (auto* error = std::get_if<pyproject::ConfigError>(&outcome))
        return std::unexpected(fmt::format("{}: {}", file.string(), error->text()));
    if (auto* not_toml = std::get_if<pyproject::NotToml>(&outcome)) {
        warn_running_with_defaults(file, "parse failed", not_toml->error);
        return c;
    }
    if (auto* table = std::get_if<pyproject::VornaleConfig>(&outcome)) overlay(c, std::move(*table));
    return c;
}

std::optional<Config> load(const std::string& rootdir) {
    auto loaded = try_load(rootdir);
    if (loaded) return std::move(*loaded);
    // Flushed first so that output already buffered appears before the error message.
    flush_everything();
    console::write_err("error: " + loaded.error() + "\n");
    return std::nullopt;
}

// Splits at the first colon: "slow: takes long" yields the name "slow". An entry without a colon
// is a name with no description and goes into both lists, so the second list is a subset of the
// first.
std::pair<std::vector<std::string>, std::vector<std::string>> parse_marker_descriptions(
    const std::vector<std::string>& entries) {
    auto trim = [](std::string_view s) {
        const char* ws = " \t\n\r\f\v";
        std::size_t b = s.find_first_not_of(ws);
        if (b == std::string_view::npos) return std::string();
        // Needs no npos check: the test above has shown that a character other than white space
        // exists.
        std::size_t e = s.find_last_not_of(ws);
        return std::string(s.substr(b, e - b + 1));
    };
    std::vector<std::string> names, undescribed;
    for (const auto& entry : entries) {
        std::size_t colon = entry.find(':');
        if (colon != std::string::npos) {
            names.push_back(trim(std::string_view(entry).substr(0, colon)));
        } else {
            std::string name = trim(entry);
            undescribed.push_back(name);
            names.push_back(std::move(name));
        }
    }
    return {std::move(names), std::move(undescribed)};
}

// An absolute entry stays as it is, because joining a path with an absolute one drops the left
// side. Nothing is checked for existence.
std::vector<std::string> resolve_testpaths(const std::vector<std::string>& entries, const std::string& rootdir) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(joined(rootdir, e).string());
    return out;
}

}  // namespace vornale::config
