// The cache's questions about collection's module part that touch the timings too: a module whose
// entry changes or goes takes the timings of the tests it no longer holds with it.
#include "execution/cache.hpp"

namespace vornale::execution {

namespace {

// The runner's own wording for an item that is gone at run time (see the Python executor).
constexpr std::string_view kRecollectHint = "re-run to re-collect";

}  // namespace

bool names_stale_item(const TestOutcome& outcome) {
    if (outcome.kind() != OutcomeKind::Error) return false;
    const FailureDiagnostic* diagnostic = outcome.diagnostic();
    return diagnostic != nullptr && diagnostic->message.ends_with(kRecollectHint);
}

std::optional<FileStamp> TestCache::file_stamp(const std::string& path) { return collect::ModuleCache::file_stamp(path); }

void TestCache::invalidate_modules(const std::vector<std::string>& present) {
    // A file that is gone holds none of its tests any more.
    for (const std::string& path : modules_.drop_gone(present)) {
        if (path.empty()) {
            // Node ids without "::" have an empty module path too, and the index leaves them out.
            std::erase_if(timings_, [&](const auto& kv) { return NodeId(kv.first).module_path().empty(); });
            forget_module_index();
        } else {
            drop_module_timings(path, nullptr);
        }
    }
}

std::optional<std::vector<TestItemPtr>> TestCache::cached_module_items(std::string_view module_path,
                                                                       const FileStamp& stamp,
                                                                       std::string_view fixtures) const {
    return modules_.items(module_path, stamp, fixtures);
}

void TestCache::update_module_cache(std::string_view module_path, const std::vector<TestItemPtr>& items,
                                    const std::optional<FileStamp>& stamp, std::string_view fixtures) {
    modules_.store(module_path, items, stamp, fixtures);
    forget_missing_tests(module_path, items);
}

void TestCache::drop_stale_modules(const std::vector<TestTiming>& timings) {
    for (const auto& t : timings)
        if (t.stale_item) modules_.drop(t.node_id.module_path());
}

}  // namespace vornale::execution
