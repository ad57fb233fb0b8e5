// Which tests a run keeps: node-id targets and last failures, before import
// (per pre-scanned file) and after collection (per item); and the marker check.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/text/text_map.hpp"
#include "core/types/item.hpp"
#include "core/types/outcome.hpp"
#include "discovery/glob.hpp"

namespace vornale::discovery {
struct PrescanItem;
}

namespace vornale::discovery::filter {

// ---------------------------------------------------------------------------------------------
// Node-id rules

// Equal, or one is the other followed by "[" or "::" (the second direction only with both_ways).
bool matches_node_id_prefix(std::string_view candidate, std::string_view target, bool both_ways) noexcept;
// "*", "?" or "[" after an optional leading `\\?\`.
bool contains_glob_chars(std::string_view text) noexcept;
// "[" -> "[[]", "]" -> "[]]": brackets in a node-id glob stand for themselves.
std::string escape_node_id_brackets(std::string_view text);

// Literal node-id targets grouped by their file part (the text before the first "::"). An id and
// a target that are equal, or of which one extends the other, always have the same file part, so
// an id is compared only with the targets of its own file: long target lists stay linear.
class LiteralTargets {
public:
    void add(std::string target);
    bool empty() const noexcept { return count_ == 0; }
    // `matches_node_id_prefix(id, target, both_ways)` for some target.
    bool matches(std::string_view id, bool both_ways) const;

private:
    text::TextMap<std::vector<std::string>> by_file_;
    std::vector<std::string> without_file_;  // no "::": compared with every id
    std::size_t count_ = 0;
};

// The text before the first "::", or the whole text.
std::string_view file_part(std::string_view id) noexcept;

struct GlobMatcher {
    std::string id;  // the target as given
    glob::Glob glob;
};

// Compiles each id (escaped); an id that does not compile is left out after one warning line on
// standard error (once per pattern and run, see begin_selection_run).
std::vector<GlobMatcher> build_glob_matchers(std::span<const std::string> ids);

// Forgets which bad patterns were reported, so that the next run reports them again.
void begin_selection_run();

// The files that node-id targets govern: the path part (before the first "::") of every target
// that has one, glob and parameter targets included; glob path parts are matched as globs,
// the others compared as paths, component by component.
//
// When the command line names no plain path at all (every target is a node id), every collected
// file came in for a node id, so every file is governed: a glob path part makes the walk cover the
// whole tree, and its other files must not all run.
class SourceFileSet {
public:
    static SourceFileSet of_targets(std::span<const NodeId> targets, bool plain_paths_given = true);
    static SourceFileSet of_paths(std::span<const std::string> paths);

    bool empty() const noexcept { return !all_ && paths_.empty() && globs_.empty(); }
    bool governs(std::string_view module_path) const;

private:
    bool all_ = false;
    std::set<std::filesystem::path> paths_;
    std::vector<glob::Glob> globs_;
};

bool item_matches_node_ids(const TestItem& item, const LiteralTargets& literal,
                           std::span<const GlobMatcher> globs, const SourceFileSet& source_files);

std::vector<TestItemPtr> filter_by_node_ids(std::vector<TestItemPtr> items, std::span<const NodeId> targets,
                                            const SourceFileSet& source_files);

// ---------------------------------------------------------------------------------------------
// Last failures

template <class Set>
std::pair<std::vector<TestItemPtr>, std::vector<TestItemPtr>> partition_by_failed(std::vector<TestItemPtr> items,
                                                                                  const Set& last_failed) {
    std::pair<std::vector<TestItemPtr>, std::vector<TestItemPtr>> out;
    for (auto& item : items) {
        bool failed = last_failed.contains(item->node_id.str());
        (failed ? out.first : out.second).push_back(std::move(item));
    }
    return out;
}

template <class Set>
std::vector<TestItemPtr> filter_last_failed(std::vector<TestItemPtr> items, const Set& last_failed) {
    return partition_by_failed(std::move(items), last_failed).first;
}

template <class Set>
std::vector<TestItemPtr> sort_failed_first(std::vector<TestItemPtr> items, const Set& last_failed) {
    auto [failed, others] = partition_by_failed(std::move(items), last_failed);
    failed.insert(failed.end(), std::make_move_iterator(others.begin()), std::make_move_iterator(others.end()));
    return failed;
}

// ---------------------------------------------------------------------------------------------
// Before import, per pre-scanned file

// "{path}::{name}" or "{path}::{class}::{name}".
std::string candidate_id(std::string_view path, const PrescanItem& item);

// The node-id targets prepared once for every file: before import only "*" and "?" make a glob,
// and a trailing "[...]" of a glob target is cut (the pre-scan knows no parameter ids).
struct PreImportTargets {
    LiteralTargets literal;
    std::vector<GlobMatcher> globs;
    // Targets were given (a target whose pattern does not compile still counts: it matches nothing).
    bool given = false;
};
PreImportTargets prepare_pre_import_targets(std::span<const std::string> targets);

bool file_matches_node_ids(std::span<const PrescanItem> items, std::string_view path, const PreImportTargets& targets);
bool file_matches_node_ids(std::span<const PrescanItem> items, std::string_view path,
                           std::span<const std::string> targets);

// The last-failed ids and every prefix of them that ends before a "[", so a pre-scanned test is
// looked up once instead of against every entry.
class FailedIndex {
public:
    template <class Set>
    static FailedIndex of(const Set& last_failed) {
        FailedIndex index;
        for (const auto& id : last_failed) index.add(id);
        return index;
    }
    bool empty() const noexcept { return ids_.empty(); }
    bool holds_or_parametrizes(std::string_view candidate) const;

private:
    void add(std::string_view id);
    std::unordered_set<std::string> ids_;
};

bool file_matches_last_failed(std::span<const PrescanItem> items, std::string_view path, const FailedIndex& failed);

// ---------------------------------------------------------------------------------------------
// Markers

std::vector<CollectError> validate_markers(std::span<const TestItemPtr> items,
                                           const std::unordered_set<std::string>& registered);

}  // namespace vornale::discovery::filter
