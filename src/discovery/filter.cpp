/*
 * Selects tests by node-id target at two stages: targets are prepared for pre-scanned files before
 * import, and collected items are filtered afterwards. Both stages split the targets into
 * literals, grouped by file part, and globs, compiled with brackets escaped through one helper, so
 * a bad pattern is reported once for the two. The set of reported patterns is the state shared
 * between calls; a mutex guards it, and begin_selection_run has to clear it before a run compiles
 * its first target.
 */
#include "discovery/filter.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/console.hpp"

namespace vornale::discovery::filter {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";

std::string_view without_verbatim_prefix(std::string_view text) noexcept {
    return text.starts_with(kVerbatimPrefix) ? text.substr(kVerbatimPrefix.size()) : text;
}

// Bad patterns already reported in this run.
std::mutex g_reported_mutex;
std::unordered_set<std::string> g_reported;

void warn_invalid_glob(std::string_view id, const glob::GlobError& error) {
    {
        // Lookup and insertion happen under one lock, so of two threads with the same pattern just
        // one gets past it.
        std::lock_guard lock(g_reported_mutex);
        if (!g_reported.emplace(id).second) return;
    }
    // One write per line, so lines from pool threads never interleave.
    std::string line = fmt::format("warning: invalid glob pattern '{}': {}\n", id, error.reason);
    console::write_err(line);
}

// `pattern` may be a shortened form of the target; `shown_id` is the target as given, which the
// warning prints and the reported set stores.
std::optional<GlobMatcher> compile_target(std::string_view pattern, std::string_view shown_id) {
    auto compiled = glob::Glob::compile(escape_node_id_brackets(pattern));
    if (!compiled) {
        warn_invalid_glob(shown_id, compiled.error());
        return std::nullopt;
    }
    return GlobMatcher{std::string(shown_id), std::move(*compiled)};
}

}  // namespace

bool matches_node_id_prefix(std::string_view candidate, std::string_view target, bool both_ways) noexcept {
    if (candidate == target) return true;
    auto extends = [](std::string_view longer, std::string_view shorter) {
        // A bare text prefix is not enough: `t.py::test_a` is extended by `t.py::test_a[1]` but
        // not by `t.py::test_ab`, whose rest is `b`.
        if (longer.size() <= shorter.size() || !longer.starts_with(shorter)) return false;
        std::string_view rest = longer.substr(shorter.size());
        return rest.starts_with('[') || rest.starts_with("::");
    };
    return extends(candidate, target) || (both_ways && extends(target, candidate));
}

std::string_view file_part(std::string_view id) noexcept { return id.substr(0, id.find("::")); }

void LiteralTargets::add(std::string target) {
    ++count_;
    if (target.find("::") == std::string::npos) {
        without_file_.push_back(std::move(target));
        return;
    }
    // Copied out before the move, since file_part returns a view into `target`.
    std::string file(file_part(target));
    by_file_[std::move(file)].push_back(std::move(target));
}

bool LiteralTargets::matches(std::string_view id, bool both_ways) const {
    if (auto it = by_file_.find(file_part(id)); it != by_file_.end())
        for (const auto& target : it->second)
            if (matches_node_id_prefix(id, target, both_ways)) return true;
    for (const auto& target : without_file_)
        if (matches_node_id_prefix(id, target, both_ways)) return true;
    return false;
}

bool contains_glob_chars(std::string_view text) noexcept {
    // The `?` inside the verbatim prefix is part of a path, not a wildcard, so the search starts
    // after it.
    return without_verbatim_prefix(text).find_first_of("*?[") != std::string_view::npos;
}

std::string escape_node_id_brackets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Relies on the glob parser taking a `]` right after the opening `[` as a member: `a[1]`
        // becomes `a[[]1[]]`, which matches the text `a[1]`.
        if (c == '[')
            out += "[[]";
        else if (c == ']')
            out += "[]]";
        else
            out += c;
    }
    return out;
}

std::vector<GlobMatcher> build_glob_matchers(std::span<const std::string> ids) {
    std::vector<GlobMatcher> out;
    for (const auto& id : ids)
        if (auto m = compile_target(id, id)) out.push_back(std::move(*m));
    return out;
}

void begin_selection_run() {
    std::lock_guard lock(g_reported_mutex);
    g_reported.clear();
}

SourceFileSet SourceFileSet::of_targets(std::span<const NodeId> targets, bool plain_paths_given) {
    SourceFileSet set;
    set.all_ = !plain_paths_given && !targets.empty();
    for (const auto& target : targets) {
        std::string_view text = target.view();
        auto sep = text.find("::");
        if (sep == std::string_view::npos) continue;
        std::string_view path = text.substr(0, sep);
        // A `[` alone also takes the glob branch, where escaping makes it literal again.
        if (contains_glob_chars(path)) {
            // The whole target reports a bad pattern; its path part stays silent.
            if (auto compiled = glob::Glob::compile(escape_node_id_brackets(path)))
                set.globs_.push_back(std::move(*compiled));
        } else {
            set.paths_.emplace(path);
        }
    }
    return set;
}

SourceFileSet SourceFileSet::of_paths(std::span<const std::string> paths) {
    SourceFileSet set;
    for (const auto& p : paths) set.paths_.emplace(p);
    return set;
}

bool SourceFileSet::governs(std::string_view module_path) const {
    if (all_) return true;
    // Path equality ignores doubled separators, so `t//a.py` equals `t/a.py`, but nothing is
    // normalized: `./a.py` and `a.py` differ.
    if (!paths_.empty() && paths_.contains(fs::path(module_path))) return true;
    for (const auto& g : globs_)
        if (g.matches(module_path)) return true;
    return false;
}

bool item_matches_node_ids(const TestItem& item, const LiteralTargets& literal,
                           std::span<const GlobMatcher> globs, const SourceFileSet& source_files) {
    // An item of a file named only as a plain path is not held to the node ids.
    if (!source_files.empty() && !source_files.governs(item.module_path())) return true;
    std::string_view id = item.node_id.view();
    // One direction only: the item must equal or extend a target. The reverse would let the target
    // `t.py::TestA::test_x` select an item `t.py::TestA`.
    if (literal.matches(id, false)) return true;
    for (const auto& m : globs)
        if (m.glob.matches(id)) return true;
    return false;
}

std::vector<TestItemPtr> filter_by_node_ids(std::vector<TestItemPtr> items, std::span<const NodeId> targets,
                                            const SourceFileSet& source_files) {
    if (targets.empty()) return items;
    LiteralTargets literal;
    std::vector<std::string> glob_ids;
    for (const auto& t : targets) {
        // A `[` is enough to make a glob here, so `t.py::test_a[1]` has to match the whole id,
        // while a literal target also selects the ids that extend it.
        if (contains_glob_chars(t.view())) glob_ids.push_back(t.to_owned());
        else literal.add(t.to_owned());
    }
    auto globs = build_glob_matchers(glob_ids);
    std::vector<TestItemPtr> kept;
    for (auto& item : items)
        if (item_matches_node_ids(*item, literal, globs, source_files)) kept.push_back(std::move(item));
    return kept;
}

PreImportTargets prepare_pre_import_targets(std::span<const std::string> targets) {
    PreImportTargets out;
    // Taken from the input, before a pattern can fail to compile; otherwise a list of nothing but
    // bad patterns would look like no targets at all.
    out.given = !targets.empty();
    for (const auto& target : targets) {
        std::string_view text = target;
        if (without_verbatim_prefix(text).find_first_of("*?") == std::string_view::npos) {
            // A parameter target stays whole: `t.py::test_a[1]` still keeps its file, because
            // pre-scanned candidates are compared both ways.
            out.literal.add(target);
            continue;
        }
        // The pre-scan knows no parameter ids: `t.py::test_*[1]` must still keep t.py.
        std::string_view pattern = text;
        auto last_sep = text.rfind("::");
        auto bracket = text.find('[', last_sep == std::string_view::npos ? 0 : last_sep);
        if (bracket != std::string_view::npos && text.ends_with(']')) pattern = text.substr(0, bracket);
        if (auto m = compile_target(pattern, target)) out.globs.push_back(std::move(*m));
    }
    return out;
}

void FailedIndex::add(std::string_view id) {
    ids_.emplace(id);
    // Cuts at each `[`, since the text alone does not tell which one opens the parameters:
    // `d[1]/t.py::test_a[2]` stores itself, `d` and `d[1]/t.py::test_a`, the last being what a
    // pre-scanned test looks up.
    for (std::size_t i = id.find('['); i != std::string_view::npos; i = id.find('[', i + 1)) ids_.emplace(id.substr(0, i));
}

bool FailedIndex::holds_or_parametrizes(std::string_view candidate) const {
    return ids_.contains(std::string(candidate));
}

// Gathers errors instead of stopping at the first, so an unknown marker used on two items yields
// two errors.
std::vector<CollectError> validate_markers(std::span<const TestItemPtr> items,
                                           const std::unordered_set<std::string>& registered) {
    std::vector<CollectError> errors;
    for (const auto& item : items) {
        for (std::string_view name : item->markers.iter()) {
            if (name == "skip" || name == "xfail" || name == "timeout" || name == "inprocess") continue;
            if (name == "skipif") {
                // Registering it would only silence it: the test would then run whatever its condition.
                errors.push_back(CollectError::message(fmt::format(
                    "unknown marker 'skipif' on {}\nHint: skip takes the condition itself: "
                    "@vor.mark.skip(condition, reason=\"...\")",
                    item->node_id.view())));
                continue;
            }
            if (registered.contains(std::string(name))) continue;
            errors.push_back(CollectError::message(fmt::format(
                "unknown marker '{}' on {}\nHint: register it in pyproject.toml:\n  [tool.vornale]\n  markers = "
                "[\"{}: <description>\"]",
                name, item->node_id.view(), name)));
        }
    }
    return errors;
}

}  // namespace vornale::discovery::filter
