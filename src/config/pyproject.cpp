/*
 * Turns the text of a pyproject.toml into typed settings, or into a value saying that the table is
 * missing, the text is not TOML, or the table is refused. parse_vornale_config parses the text,
 * finds the table and hands its keys one by one to read_key, which picks the reader for that key's
 * type. The readers return a value or throw ReadError through fail; the entry point catches it, so
 * the first problem ends the read and no half-filled result gets out. check_no_legacy_keys is a
 * separate pass with its own parse, which parse_vornale_config does not call.
 */
#include "config/pyproject.hpp"

#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/toml_json.hpp"

namespace vornale::config::pyproject {

// The two kinds end differently: the retired-key text has no final newline, the other one does.
// For example, timeout = "x" gives the line invalid type: string "x", expected u64 and then the
// line in `timeout`, each closed by a newline.
std::string ConfigError::text() const {
    if (const auto* legacy = std::get_if<LegacyKey>(&error))
        return fmt::format("`{}` is no longer supported; move settings under {} instead", legacy->key, legacy->replacement);
    const auto& toml = std::get<Toml>(error);
    std::string out = toml.message + "\n";
    if (!toml.key_path.empty()) out += fmt::format("in `{}`\n", toml.key_path);
    return out;
}

namespace {

// A refusal raised while reading the table; caught at the entry point and turned into a value.
struct ReadError {
    std::string message;
    // Dotted for nested settings, as in doctest.scope. Empty for an unknown top-level key and for
    // an entry that is not a table.
    std::string key_path;
};

// Being [[noreturn]], this and wrong_type can stand as the last statement of a reader that returns
// a value.
[[noreturn]] void fail(std::string message, std::string path) { throw ReadError{std::move(message), std::move(path)}; }

// Keeps a float recognisable as one in a message: text with neither a point nor an exponent gets
// ".0", so "3" becomes "3.0" while "1e+20" stays. NaN and the infinities return earlier because
// they would otherwise pick up that suffix.
std::string float_text(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", v);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// How a found value is named in a type error.
std::string unexpected(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return fmt::format("string \"{}\"", node.as_string()->get());
        case toml::node_type::integer: return fmt::format("integer `{}`", node.as_integer()->get());
        case toml::node_type::floating_point: return fmt::format("floating point `{}`", float_text(node.as_floating_point()->get()));
        case toml::node_type::boolean: return fmt::format("boolean `{}`", node.as_boolean()->get() ? "true" : "false");
        case toml::node_type::array: return "sequence";
        case toml::node_type::table: return "map";
        // Dates and times arrive here and are described as strings, in line with read_string,
        // which takes them as text.
        default: return fmt::format("string \"{}\"", toml_text(node));
    }
}

// Used for the value inside a one-entry enum table. Unlike unexpected, it gives only the type
// without the value, and keeps dates and times apart from strings.
std::string type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "string";
        case toml::node_type::integer: return "integer";
        case toml::node_type::floating_point: return "float";
        case toml::node_type::boolean: return "boolean";
        case toml::node_type::array: return "array";
        case toml::node_type::table: return "table";
        default: return "datetime";
    }
}

[[noreturn]] void wrong_type(const toml::node& node, std::string_view expected, const std::string& path) {
    fail(fmt::format("invalid type: {}, expected {}", unexpected(node), expected), path);
}

bool is_datetime(const toml::node& node) {
    return node.type() == toml::node_type::date || node.type() == toml::node_type::time ||
           node.type() == toml::node_type::date_time;
}

// An unquoted date or time is accepted as its TOML text; numbers and booleans are refused rather
// than converted.
std::string read_string(const toml::node& node, const std::string& path) {
    if (const auto* s = node.as_string()) return s->get();
    if (is_datetime(node)) return toml_text(node);
    wrong_type(node, "a string", path);
}

// An empty array gives an empty list, which the caller stores as a set value, unlike a key that is
// absent. A bad element is reported under the path of the whole list, without its index.
std::vector<std::string> read_string_list(const toml::node& node, const std::string& path) {
    const auto* array = node.as_array();
    if (!array) wrong_type(node, "a sequence", path);
    std::vector<std::string> out;
    for (const auto& element : *array) out.push_back(read_string(element, path));
    return out;
}

// Accepts 0 to max inclusive; `type` only words the message. TOML integers are signed 64-bit, so
// with kU64 as the limit just the sign can fail, and the largest value that can arrive is 2^63 -
// 1.
std::uint64_t read_unsigned(const toml::node& node, std::uint64_t max, std::string_view type, const std::string& path) {
    const auto* integer = node.as_integer();
    if (!integer) wrong_type(node, type, path);
    std::int64_t v = integer->get();
    // The sign is tested before the cast, since -1 would turn into 2^64 - 1. With the 32-bit
    // limit, 4294967295 passes and 4294967296 is refused.
    if (v < 0 || static_cast<std::uint64_t>(v) > max)
        fail(fmt::format("invalid value: integer `{}`, expected {}", v, type), path);
    return static_cast<std::uint64_t>(v);
}

// An integer is widened, so 2 and 2.0 give the same setting. No range is checked here: negative
// values, nan and inf come through as written.
double read_float(const toml::node& node, const std::string& path) {
    if (const auto* f = node.as_floating_point()) return f->get();
    if (const auto* i = node.as_integer()) return static_cast<double>(i->get());
    wrong_type(node, "f64", path);
}

bool read_bool(const toml::node& node, const std::string& path) {
    if (const auto* b = node.as_boolean()) return b->get();
    wrong_type(node, "a boolean", path);
}

// Two values read "`a` or `b`"; any other count reads "one of `a`, `b`, `c`".
std::string name_list(std::span<const ValueInfo> values) {
    if (values.size() == 2) return fmt::format("`{}` or `{}`", values[0].name, values[1].name);
    std::string out = "one of ";
    for (std::size_t i = 0; i < values.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", values[i].name);
    return out;
}

// Accepts a variant as a plain string or as a table with one entry, whose key is the variant's
// name and whose value is an empty table or array: "name" and { name = {} } mean the same.
// Everything else, dates included, is refused at the end.
template <class E>
E read_enum(const toml::node& node, const std::string& path) {
    // Both forms look their name up here, so an unknown name gets the same message, listing the
    // possible values, either way.
    auto by_name = [&](const std::string& name) {
        if (auto v = from_text<E>(name)) return *v;
        fail(fmt::format("unknown variant `{}`, expected {}", name, name_list(possible_values<E>())), path);
    };
    if (const auto* s = node.as_string()) return by_name(s->get());
    if (const auto* table = node.as_table()) {
        // These two checks leave exactly one entry, which makes it valid to dereference begin()
        // below.
        if (table->empty()) fail("wanted exactly 1 element, found 0 elements", path);
        if (table->size() > 1) fail("wanted exactly 1 element, more than 1 element", path);
        auto first = table->begin();  // the iterator owns the pair it hands out
        const toml::node& inner = first->second;
        // The name is resolved before the inner value is looked at, so an entry wrong in both is
        // reported for its name.
        E v = by_name(std::string(first->first.str()));
        if (const auto* t = inner.as_table()) {
            if (!t->empty()) fail("expected empty table", path);
        } else if (const auto* a = inner.as_array()) {
            if (!a->empty()) fail("expected empty array", path);
        } else {
            fail(fmt::format("expected table, found {}", type_name(inner)), path);
        }
        return v;
    }
    fail("invalid type: unit variant, expected string only", path);
}

// An integer of at least 1 is a fixed count, and "auto" in any letter case is automatic. A date
// goes the way of a wrong string and gets the message that quotes the text found.
WorkerCount read_workers(const toml::node& node, const std::string& path) {
    if (const auto* i = node.as_integer()) {
        // Must come before the cast to unsigned, which would turn a negative count into a huge
        // one.
        if (i->get() < 1) fail("worker count must be at least 1", path);
        return WorkerCount::fixed(static_cast<std::uint64_t>(i->get()));
    }
    if (node.as_string() || is_datetime(node)) {
        std::string text = node.as_string() ? node.as_string()->get() : toml_text(node);
        // Only this copy is lowered, by ASCII letters alone and so independent of the locale; the
        // refusal quotes the text as the user wrote it.
        std::string lowered = text;
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lowered == "auto") return WorkerCount::automatic();
        fail(fmt::format("expected \"auto\", got \"{}\"", text), path);
    }
    wrong_type(node, "\"auto\" or a positive integer", path);
}

// The TOML type decides the alternative: 0 is a threshold of 0, not a disabled flag. The range
// test makes the narrowing to 8 bits lossless, and an integer such as 256 falls through to the
// final refusal because it is no boolean either.
AutoArrangeToml read_auto_arrange(const toml::node& node, const std::string& path) {
    if (const auto* i = node.as_integer(); i && i->get() >= 0 && i->get() <= 255)
        return auto_arrange::Threshold{static_cast<std::uint8_t>(i->get())};
    if (const auto* b = node.as_boolean()) return auto_arrange::Enabled{b->get()};
    fail("data did not match any variant of untagged enum AutoArrangeToml", path);
}

// Sorts an entry by its shape: "src/" is a directory, "a.py" a file, "a.py::f" a symbol and
// "a.py::C::m" a member of C. Checks on the path come first, then the :: split, then the endings;
// the text is stored as written, so a directory keeps its trailing slash. A bare "src" fits no
// shape and is refused.
ScopeEntry read_entry(const toml::node& node, const std::string& path) {
    const auto* s = node.as_string();
    if (!s) wrong_type(node, "a string", path);
    const std::string& text = s->get();
    auto is_sep = [](char c) { return c == '/' || c == '\\'; };
    // Catches a leading slash or backslash and the drive form, as in "C:/x". The length tests
    // guard the indexing for short and empty entries.
    if ((!text.empty() && is_sep(text[0])) || (text.size() >= 3 && text[1] == ':' && is_sep(text[2])))
        fail(fmt::format("entry '{}' must be a rootdir-relative path, not absolute", text), path);
    // Compares whole pieces between slashes, so "a/../b.py" is refused while "a..b.py" passes. The
    // last piece has no slash after it and ends the loop.
    for (std::size_t start = 0;;) {
        std::size_t slash = text.find('/', start);
        std::string_view piece = std::string_view(text).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == "..") fail(fmt::format("entry '{}' must not contain '..' components", text), path);
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    auto ends_py = [](std::string_view p) { return p.size() >= 3 && p.ends_with(".py"); };
    if (std::size_t sep = text.find("::"); sep != std::string::npos) {
        std::string file = text.substr(0, sep);
        std::vector<std::string> segments;
        // Splits what follows the first "::", keeping empty pieces: "a.py::" yields one empty
        // segment and "a.py::C::" yields "C" and an empty one, both refused just below.
        for (std::size_t start = sep + 2;;) {
            std::size_t next = text.find("::", start);
            segments.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
            if (next == std::string::npos) break;
            start = next + 2;
        }
        for (const auto& seg : segments)
            if (seg.empty()) fail(fmt::format("entry '{}' has an empty segment after ::", text), path);
        if (!ends_py(file)) fail(fmt::format("entry '{}' — path before :: must end in .py (got '{}')", text, file), path);
        if (segments.size() == 1) return scope_entry::Symbol{file, segments[0]};
        if (segments.size() == 2) return scope_entry::Member{file, segments[0], segments[1]};
        fail(fmt::format("entry '{}' has too many :: segments", text), path);
    }
    if (text.ends_with("/")) return scope_entry::Directory{text};
    if (ends_py(text)) return scope_entry::File{text};
    fail(fmt::format("entry '{}' is ambiguous — add trailing / for a directory, .py for a file, or ::name for a symbol",
                     text),
         path);
}

// The word must be exactly "public"; "off" has its own message telling how to disable coverage. A
// list is read entry by entry, and an empty one stays an empty list rather than becoming public.
DoctestScope read_scope(const toml::node& node, const std::string& path) {
    if (node.as_string() || is_datetime(node)) {
        std::string text = node.as_string() ? node.as_string()->get() : toml_text(node);
        if (text == "public") return DoctestScopePublic{};
        if (text == "off")
            fail("scope value 'off' is no longer supported; remove the whole [tool.vornale.doctest] table to disable "
                 "coverage",
                 path);
        fail(fmt::format("expected \"public\" or a list, got scope = \"{}\"", text), path);
    }
    if (const auto* array = node.as_array()) {
        std::vector<ScopeEntry> entries;
        for (const auto& element : *array) entries.push_back(read_entry(element, path));
        return entries;
    }
    wrong_type(node, "\"public\" or a list of entry strings", path);
}

// Keys that are not given keep the defaults of DoctestConfig. An empty table therefore still
// returns a configuration, so the mere presence of the table sets the doctest field.
DoctestConfig read_doctest(const toml::node& node) {
    const auto* table = node.as_table();
    if (!table) wrong_type(node, "struct DoctestConfig", "doctest");
    DoctestConfig out;
    for (const auto& [key, value] : *table) {
        std::string_view k = key.str();
        if (k == "scope") {
            out.scope = read_scope(value, "doctest.scope");
        } else if (k == "skip") {
            const auto* array = value.as_array();
            if (!array) wrong_type(value, "a sequence", "doctest.skip");
            for (const auto& element : *array) out.skip.push_back(read_entry(element, "doctest.skip"));
        } else {
            fail(fmt::format("unknown field `{}`, expected `scope` or `skip`", k), "doctest");
        }
    }
    return out;
}

// Serves only the wording of unknown_key, in this order. read_key does not consult it, so a new
// setting needs both a branch there and a name here.
constexpr std::string_view kKeys[] = {
    "testpaths",      "python_files",  "norecursedirs", "markers",        "timeout",         "cache_max_age",
    "min_parallel_tests", "timeout_multiplier", "spawn_overhead_ms", "strict", "workers",       "schedule",
    "failed",         "tb",            "verbosity",     "maxfail",        "durations",       "serial",
    "color",          "plugins",       "plugin_settings", "async_backend", "affected_base",  "retries",
    "retries_delay",  "keep_tmp",      "auto_arrange",  "show_locals",    "show_internals",  "use_gitignore",
    "doctest",        "inspect_timeout",
};

[[noreturn]] void unknown_key(std::string_view key) {
    std::string list;
    for (std::size_t i = 0; i < std::size(kKeys); ++i) list += fmt::format("{}`{}`", i ? ", " : "", kKeys[i]);
    // The path is empty since the message already names the key, so text() adds no "in" line.
    fail(fmt::format("unknown field `{}`, expected one of {}", key, list), "");
}

constexpr std::uint64_t kU64 = UINT64_MAX;
constexpr std::uint64_t kU32 = UINT32_MAX;

// Fills the one field that belongs to the key and leaves the others alone. The key doubles as the
// path in errors; read_doctest supplies its own dotted paths.
void read_key(VornaleConfig& c, std::string_view key, const toml::node& v) {
    const std::string p(key);
    if (key == "testpaths") c.testpaths = read_string_list(v, p);
    else if (key == "python_files") c.python_files = read_string_list(v, p);
    else if (key == "norecursedirs") c.norecursedirs = read_string_list(v, p);
    else if (key == "markers") c.markers = read_string_list(v, p);
    else if (key == "timeout") c.timeout = read_unsigned(v, kU64, "u64", p);
    else if (key == "cache_max_age") c.cache_max_age = static_cast<std::uint32_t>(read_unsigned(v, kU32, "u32", p));
    else if (key == "min_parallel_tests") c.min_parallel_tests = read_unsigned(v, kU64, "usize", p);
    else if (key == "timeout_multiplier") c.timeout_multiplier = read_float(v, p);
    else if (key == "spawn_overhead_ms") c.spawn_overhead_ms = read_float(v, p);
    else if (key == "strict") c.strict = read_enum<StrictMode>(v, p);
    else if (key == "workers") c.workers = read_workers(v, p);
    else if (key == "schedule") c.schedule = read_enum<ScheduleStrategy>(v, p);
    else if (key == "failed") c.failed = read_enum<FailedMode>(v, p);
    else if (key == "tb") c.tb = read_enum<TbStyle>(v, p);
    else if (key == "verbosity") c.verbosity = read_enum<Verbosity>(v, p);
    else if (key == "maxfail") c.maxfail = read_unsigned(v, kU64, "usize", p);
    else if (key == "durations") c.durations = read_unsigned(v, kU64, "usize", p);
    else if (key == "serial") c.serial = read_bool(v, p);
    else if (key == "color") c.color = read_enum<ColorMode>(v, p);
    else if (key == "plugins") c.plugins = read_string_list(v, p);
    else if (key == "plugin_settings") {
        // Only the outer value must be a table. What each plugin's entry holds is not checked here
        // but converted to JSON whole, whatever its type.
        const auto* table = v.as_table();
        if (!table) wrong_type(v, "a map", p);
        for (const auto& [name, value] : *table) c.plugin_settings[std::string(name.str())] = to_json(value);
    } else if (key == "async_backend") c.async_backend = read_string(v, p);
    else if (key == "affected_base") c.affected_base = read_string(v, p);
    else if (key == "retries") c.retries = read_unsigned(v, kU64, "usize", p);
    else if (key == "retries_delay") c.retries_delay = read_unsigned(v, kU64, "u64", p);
    else if (key == "keep_tmp") c.keep_tmp = read_enum<KeepTmpMode>(v, p);
    else if (key == "auto_arrange") c.auto_arrange = read_auto_arrange(v, p);
    else if (key == "show_locals") c.show_locals = read_bool(v, p);
    else if (key == "show_internals") c.show_internals = read_bool(v, p);
    else if (key == "use_gitignore") c.use_gitignore = read_bool(v, p);
    else if (key == "doctest") c.doctest = read_doctest(v);
    else if (key == "inspect_timeout") c.inspect_timeout = read_unsigned(v, kU64, "u64", p);
    else unknown_key(key);
}

// Null when there is no tool table or it has no such entry. The node found may be of any type,
// which each caller tests for itself, and it points into `root`, which must outlive it.
const toml::node* find_entry(const toml::table& root) {
    const toml::node* tool = root.get("tool");
    if (!tool || !tool->is_table()) return nullptr;
    return tool->as_table()->get("vornale");
}

}  // namespace

// Looks only for the presence of the key, whatever its value. Text that is not TOML counts as
// having no retired key; parse_vornale_config reports the syntax error for the same text. Without
// this check the key would come back from there as an unknown field.
std::optional<ConfigError> check_no_legacy_keys(std::string_view text) {
    try {
        toml::table root = toml::parse(text);
        const toml::node* entry = find_entry(root);
        if (entry && entry->is_table() && entry->as_table()->contains("doctest_modules"))
            return ConfigError{ConfigError::LegacyKey{"tool.vornale.doctest_modules", "[tool.vornale.doctest]"}};
    } catch (const toml::parse_error&) {
    }
    return std::nullopt;
}

ParseOutcome parse_vornale_config(std::string_view text) {
    // Declared outside the try block because the entry and the pointers collected in `keys` refer
    // into it until the read is over.
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return NotToml{fmt::format("{} (line {}, column {})", e.description(), e.source().begin.line,
                                   e.source().begin.column)};
    }
    const toml::node* entry = find_entry(root);
    if (!entry) return NoTable{};
    try {
        const auto* table = entry->as_table();
        // Reached for something like vornale = 3 under [tool], which is a refusal and not a
        // missing table.
        if (!table) wrong_type(*entry, "struct VornaleConfig", "");
        VornaleConfig out;
        // std::map keeps the keys in ascending byte order, which decides which problem is reported.
        std::map<std::string, const toml::node*> keys;
        for (const auto& [key, value] : *table) keys.emplace(std::string(key.str()), &value);
        // Stops at the first key that throws: with both color and workers wrong, color is
        // reported, whatever their order in the file.
        for (const auto& [key, value] : keys) read_key(out, key, *value);
        return out;
    } catch (const ReadError& e) {
        return ConfigError{ConfigError::Toml{e.message, e.key_path}};
    }
}

}  // namespace vornale::config::pyproject
