// The handle on the Python-side fixture session, and the calls made on it. The core never looks
// inside the session object; it calls its methods and reads back answers through bridge::values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/py/error.hpp"
#include "core/py/ref.hpp"
#include "core/types/diagnostic.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "core/types/violation.hpp"

namespace vornale::bridge {

// (fixture name, lifetime text, 1-based def line) of one fixture declared in a home file.
struct Declaration {
    std::string name;
    std::string lifetime;
    std::uint32_t line = 0;
    friend bool operator==(const Declaration&, const Declaration&) = default;
};

class FixtureSession;
struct SessionStart;

class FixtureSession {
public:
    FixtureSession() = default;
    explicit FixtureSession(py::Ref session) : session_(std::move(session)) {}
    FixtureSession(FixtureSession&&) noexcept = default;
    FixtureSession& operator=(FixtureSession&&) noexcept = default;
    FixtureSession(const FixtureSession&) = delete;
    FixtureSession& operator=(const FixtureSession&) = delete;

    PyObject* get() const noexcept { return session_.get(); }
    explicit operator bool() const noexcept { return static_cast<bool>(session_); }

    // `vornale._bridge.conftest_loader.create_session(paths, rootdir=...)`, which must answer a
    // 3-tuple (session, violations, anything). With `keep_going` (passed as `keep_going=True`) a
    // conftest that fails to import is noted in the session's `load_errors` and the others still load.
    static py::Result<SessionStart> create(const std::vector<std::string>& conftest_paths, const std::string& rootdir,
                                           bool keep_going = false);

    // Imports a test module ahead of its first test, outside that test's time; a module that fails
    // or skips as it is imported is left to its tests.
    py::Result<void> import_module(const std::string& module_path) const;
    // Teardown at module, package, task and process ends.
    py::Result<void> end_module(const std::string& module_path) const;
    py::Result<void> end_package(const std::string& package_dir) const;
    py::Result<void> end_task() const;
    py::Result<void> end_process() const;

    // Name queries: any error reads as an empty list.
    std::vector<std::string> shared_fixture_names() const;
    std::vector<std::vector<std::string>> shared_fixture_groups() const;
    std::vector<std::string> process_lifetime_fixture_names() const;

    // The fixtures the registry holds from one home file.
    std::expected<std::vector<Declaration>, CollectError> module_source_declarations(const std::string& path) const;
    // A digest of the fixture definitions visible to the tests of a module (the registry's
    // `fixture_key`); none when the registry cannot answer.
    std::optional<std::string> fixture_key(const std::string& module_path) const;
    // Imports a test module that defines fixtures and registers them (the importer's
    // `register_module_fixtures`), then answers `fixture_key` for it; a failure is the module's
    // collection error.
    std::expected<std::string, CollectError> register_module_fixtures(const std::string& module_path) const;

    // Resolves `backend_name` against the plugin registry and stores it on the session.
    py::Result<void> init_async_backend(const std::string& backend_name) const;
    // Remembers the anchor directory of a registered plugin fixture home.
    std::expected<void, CollectError> record_plugin_anchor(const std::string& dir) const;
    // Anchor directories recorded for plugin fixture homes; any error reads as none.
    std::vector<std::string> plugin_anchor_dirs() const;

private:
    py::Ref session_;
};

struct SessionStart {
    FixtureSession session;
    std::vector<RawViolation> violations;
};

// (node id, missing fixture name) for every requested fixture the session cannot resolve.
std::expected<std::vector<std::pair<NodeId, std::string>>, CollectError> validate_fixture_names(
    const FixtureSession& session, const std::vector<TestItemPtr>& items);
std::expected<std::vector<std::string>, CollectError> registered_fixture_names(const FixtureSession& session);
// Where the fixtures called `name` are defined ("file:line"), whether or not a test can see them; any
// error gives none.
std::vector<std::string> fixture_definition_places(const FixtureSession& session, const std::string& name);
// What to use instead of the pytest fixture a test asked for by `name`; nothing for another name or on
// any error.
std::optional<std::string> fixture_hint(const FixtureSession& session, const std::string& name);
// The conftest files the session left out because they are written with pytest's API, each as the
// collection error that lists its uses; any error gives none.
std::vector<CollectError> refused_conftests(const FixtureSession& session);
// Fixtures no collected test uses, as unused_fixture violations.
py::Result<std::vector<RawViolation>> find_unused_fixtures(const FixtureSession& session,
                                                           const std::vector<TestItemPtr>& items);
// Takes the diagnostics gathered on the Python side; all or nothing, any error gives none.
std::vector<DiagnosticEntry> drain_session_diagnostics(const FixtureSession& session);

}  // namespace vornale::bridge
