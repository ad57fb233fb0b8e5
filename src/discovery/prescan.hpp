// The static pre-scan of test files: tests, marks, parameters and cost weights read from the
// source without importing it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/files/stamp.hpp"
#include "discovery/python_ast.hpp"
#include "discovery/syntax_tree.hpp"

namespace vornale::discovery {

// One mark decorator of a test.
struct PrescanMarker {
    std::string name;
    bool non_literal_args = false;
    friend bool operator==(const PrescanMarker&, const PrescanMarker&) = default;
};

// One test definition.
struct PrescanItem {
    std::string name;
    std::vector<PrescanMarker> markers;
    std::vector<std::string> parametrize_names;
    std::vector<std::string> fixture_params;
    std::optional<std::string> class_name;
    std::uint32_t line = 0;
    double weight = 0.0;
    // What the sleeps of the module's own fixtures add to the test's first run (ms): the sleeps of
    // those it asks for or is given without asking, a fixture set up once for many tests counted
    // with the first of them only. Apart from `weight`, which is the test's own body.
    double fixture_sleep_ms = 0.0;
    bool is_async = false;
    bool is_method = false;
    // The test or its class carries a decorator read as neither a mark nor parametrize: importing
    // may give it marks or cases the pre-scan cannot see.
    bool unread_decorators = false;
    // The test or its class is parametrized: its collected node ids may carry parameter ids.
    bool parametrized = false;
    // Every parametrize case list of the test and its class is a literal written in the file, so
    // the collected cases follow from the file's text alone.
    bool literal_cases = true;
    // Importing may give the test marks the pre-scan did not read: a decorator it cannot read, or
    // module marks written in a form it cannot read exactly.
    bool marks_open = false;
    friend bool operator==(const PrescanItem&, const PrescanItem&) = default;
};

namespace prescan_result {
struct Tests {
    std::string source;             // deep mode only
    syntax::Module statements;      // deep mode only
    std::vector<PrescanItem> items;  // in source order; empty only for a dynamic module
    std::vector<std::string> module_marks;
    bool dynamic = false;
    bool defines_fixtures = false;
    // `module_marks` is exactly what the module's `vor_mark` holds after import: it is bound once,
    // at top level, to a mark or a list or tuple of marks, and named nowhere else in the file.
    bool module_marks_exact = true;
    // The module's collected items follow from this file's text alone (no dynamic rule, no
    // decorator the pre-scan cannot read, marks read exactly, every case list a literal), so items
    // collected from the same content may be reused.
    bool items_from_text = false;
    // For a static module, what its import-time code imports (`StaticReading::imports`): whether
    // those are what they seem is settled across files, every run (`ImportSettler`).
    std::vector<std::string> imports;
    // No test in sight, and static by its own text: the file holds no tests unless what it imports
    // binds one, and once `ImportSettler` finds its imports static it is `NoTests`.
    bool no_tests_in_sight = false;
    // The absolute imports its import-time code runs (`discovery::imported_modules`): read
    // when the file is parsed; not kept in the pre-scan cache, so absent for a verdict read back.
    std::optional<std::vector<std::string>> imported_modules;
};
struct NoTests {};
struct Unparsable {};
}  // namespace prescan_result

using PrescanResult = std::variant<prescan_result::Tests, prescan_result::NoTests, prescan_result::Unparsable>;

// One fixture that declares its lifetime in a fixture home.
struct PrescanDeclaration {
    std::string name;
    std::string lifetime;
    std::uint32_t line = 0;
    bool is_async = false;
};

namespace prescan_fixture_result {
struct Declarations {
    std::vector<PrescanDeclaration> declarations;  // non-empty, source order
};
struct NoDeclarations {
    bool has_decorated_def = false;
};
struct Failed {};
}  // namespace prescan_fixture_result

using PrescanFixtureResult = std::variant<prescan_fixture_result::Declarations,
                                          prescan_fixture_result::NoDeclarations, prescan_fixture_result::Failed>;

// One pre-scanned test file as the run keeps it.
struct PrescanModule {
    std::string path;
    std::vector<PrescanItem> items;  // empty for an unparsable file
    std::optional<PrescanFixtureResult> fixture_home;
    bool dynamic = false;
    // The stamp the verdict was read under, and whether CPython compiles the file when known.
    std::optional<files::FileStamp> stamp;
    std::optional<bool> compiles;
};

// Reads and parses one test file. Safe on any thread; no Python. A `hook` sees CPython's tree of
// the file (python_ast::parse_file).
PrescanResult prescan_with_ast(const std::filesystem::path& path, bool deep,
                               const python_ast::TreeHook* hook = nullptr);

// The same for a file already read and parsed; `compiled` says CPython compiled it (so a file
// without tests needs no compile to be sure of that verdict).
PrescanResult prescan_parsed(const std::filesystem::path& path, python_ast::ParsedFile parsed, bool deep,
                             bool compiled);

// Reads one fixture home file.
PrescanFixtureResult prescan_fixture_module(const std::filesystem::path& path);

// The import weight: 20.0 when a top-level import names one of the heavy libraries.
double module_import_weight(syntax::Body statements);

double compute_body_weight(syntax::Body body, bool is_async, std::size_t fixture_count, double import_weight);

bool is_literal_expr(const syntax::Expr& expr);

// Whether a class the module defines may derive from unittest.TestCase: only an import can tell.
bool may_define_unittest_class(syntax::Body statements);

std::optional<std::string_view> extract_mark_from_value(const syntax::Expr& expr);

std::vector<std::string> extract_fixture_param_names(const syntax::Arguments& args);

std::vector<std::string> extract_parametrize_kwarg_names(std::span<const syntax::Expr* const> decorators);

std::optional<PrescanMarker> extract_prescan_marker(const syntax::Expr& decorator);

}  // namespace vornale::discovery
