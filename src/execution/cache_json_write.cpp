// The timing cache written straight into one buffer: no value tree and no allocation per value
// (the module records by collection's writer).
// The document is laid out as before, two spaces per level and members in byte order of their keys,
// down to the keys of the two large maps, each on a line of its own at four spaces; the record under
// such a key is written on that same line. A record spread over lines of its own took a third of the
// file in indentation, which a large suite paid at the end of every run.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "collect/module_cache_json.hpp"
#include "core/threads/pieces.hpp"
#include "execution/cache_json.hpp"

namespace vornale::execution::cache_json {

namespace {

using json_record::Writer;

// A large map's keys are sorted in runs side by side, then merged in rounds, the merges of a round
// side by side too: each comparison of a large suite's keys is a walk to two far places in memory,
// which one thread would wait out millions of times at the end of every run.
constexpr std::size_t kSortRun = 8 * 1024;
constexpr std::size_t kMaxSortRuns = 8;

template <class Map>
std::vector<typename Map::const_pointer> sorted_entries(const Map& map) {
    std::vector<typename Map::const_pointer> out;
    out.reserve(map.size());
    for (const auto& kv : map) out.push_back(&kv);
    // Plain byte order, as memcmp compares: "test_10" before "test_2", upper case first. The keys
    // are unique, so the order is the same however the runs fall.
    auto before = [](auto a, auto b) { return a->first < b->first; };
    const std::size_t runs = threads::piece_count(out.size(), kSortRun, kMaxSortRuns);
    std::vector<std::size_t> bounds(runs + 1);
    for (std::size_t k = 0; k <= runs; ++k) bounds[k] = out.size() * k / runs;
    const auto at = [&](std::size_t k) { return out.begin() + static_cast<std::ptrdiff_t>(bounds[k]); };
    threads::run_pieces(runs, [&](std::size_t k) { std::sort(at(k), at(k + 1), before); });
    for (std::size_t width = 1; width < runs; width *= 2) {
        std::vector<std::size_t> firsts;
        for (std::size_t k = 0; k + width < runs; k += 2 * width) firsts.push_back(k);
        threads::run_pieces(firsts.size(), [&](std::size_t i) {
            const std::size_t k = firsts[i];
            std::inplace_merge(at(k), at(k + width), at(std::min(k + 2 * width, runs)), before);
        });
    }
    return out;
}

// A key as a reader of the document finds it (unescaped): relative to `root` behind kRootedPrefix
// when it lies below it, else as it is; bytes that are not UTF-8 as the escaping replaced them.
std::string stored_key(std::string_view key, std::string_view root) {
    std::string kept = root.empty() || !key.starts_with(root)
                           ? std::string(key)
                           : std::string(json_record::kRootedPrefix).append(key.substr(root.size()));
    if (json_record::is_plain(kept)) return kept;
    using J = nlohmann::json;
    return J::parse(J(kept).dump(-1, ' ', false, J::error_handler_t::replace)).get<std::string>();
}

// A generous guess of the text an entry takes besides its key: pieces of about equal size are cut
// by it, and each piece's buffer grows at most once or twice.
std::size_t weight(const CacheEntry&) { return 120; }
using collect::module_json::weight;

// Entries [begin, end) of a map at the document's second level: each key on a line of its own at four
// spaces, its record on the same line; `first` when the range opens the map.
template <class Entry, class Member>
void write_entries(std::string& text, Entry* const* begin, Entry* const* end, bool first, std::string_view root,
                   Member member) {
    std::size_t size = text.size();
    for (auto it = begin; it != end; ++it) size += (*it)->first.size() + weight((*it)->second);
    text.reserve(size);
    Writer out(text);
    Writer record(text, true);
    for (auto it = begin; it != end; ++it) {
        out.key((*it)->first, 4, first, root);
        first = false;
        const std::size_t opened = text.size();
        record.raw("{");
        member(record, (*it)->second);
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype((*it)->second)>, ModuleCacheEntry>)
            collect::module_json::seal(record, collect::module_json::key_sum(stored_key((*it)->first, root)),
                                       std::string_view(text).substr(opened));
        record.line(4);
        record.raw("}");
    }
}

// The text of a large map is written on several threads, a piece each, and the pieces follow each
// other in the document; a small one is written where it stands.
constexpr std::size_t kPieceWeight = 256 * 1024;
constexpr std::size_t kMaxPieces = 8;

// A map at the document's second level, appended to `pieces` (whose last piece is open for more text).
template <class Map, class Member>
void write_map(std::vector<std::string>& pieces, const Map& map, std::string_view root, Member member) {
    if (map.empty()) {
        pieces.back().append("{}");
        return;
    }
    pieces.back().append("{");
    const auto entries = sorted_entries(map);
    std::size_t total = 0;
    for (auto* kv : entries) total += kv->first.size() + weight(kv->second);
    const std::size_t count = threads::piece_count(total, kPieceWeight, kMaxPieces);
    // Cut where the running weight passes each share.
    std::vector<std::size_t> cuts{0};
    std::size_t running = 0;
    for (std::size_t i = 0; i < entries.size() && cuts.size() < count; ++i) {
        running += entries[i]->first.size() + weight(entries[i]->second);
        if (running >= total * cuts.size() / count && i + 1 < entries.size()) cuts.push_back(i + 1);
    }
    cuts.push_back(entries.size());
    const auto* data = entries.data();
    if (cuts.size() == 2) {
        write_entries(pieces.back(), data, data + entries.size(), true, root, member);
    } else {
        std::vector<std::string> written(cuts.size() - 1);
        auto write_piece = [&](std::size_t k) {
            write_entries(written[k], data + cuts[k], data + cuts[k + 1], k == 0, root, member);
        };
        threads::run_pieces(written.size(), write_piece);
        for (auto& piece : written) pieces.push_back(std::move(piece));
        pieces.emplace_back();
    }
    Writer out(pieces.back());
    out.line(2);
    out.raw("}");
}

}  // namespace

std::vector<std::string> write_pieces(std::uint32_t version, const TextMap<CacheEntry>& timings,
                                      const TextMap<ModuleCacheEntry>& modules, std::string_view root,
                                      const Workers& workers) {
    std::vector<std::string> pieces(1);
    {
        Writer out(pieces.back());
        out.raw("{");
        out.field("\"version\": ", 2, true);
        out.unsigned_number(version);
        out.field("\"timings\": ", 2, false);
    }
    // The two maps are written side by side, each into pieces of its own, which then follow the
    // text before them: the first continues its last piece.
    std::vector<std::string> timing_pieces(1);
    std::vector<std::string> module_pieces(1);
    threads::run_pieces(2, [&](std::size_t k) {
        if (k == 1) {
            write_map(module_pieces, modules, root, collect::module_json::write);
            return;
        }
        write_map(timing_pieces, timings, root, [](Writer& out, const CacheEntry& entry) {
            out.field("\"duration_ms\": ", 6, true);
            out.duration(entry.duration_ms);
            out.field("\"age\": ", 6, false);
            out.unsigned_number(entry.age);
            out.field("\"last_outcome\": ", 6, false);
            if (entry.last_outcome)
                out.string(to_text(*entry.last_outcome));
            else
                out.raw("null");
            out.field("\"flaky_count\": ", 6, false);
            out.unsigned_number(entry.flaky_count);
        });
    });
    auto follow = [&pieces](std::vector<std::string>& more) {
        pieces.back().append(more.front());
        for (std::size_t i = 1; i < more.size(); ++i) pieces.push_back(std::move(more[i]));
    };
    follow(timing_pieces);
    Writer(pieces.back()).field("\"modules\": ", 2, false);
    follow(module_pieces);
    Writer out(pieces.back());
    const bool start = workers.start_ms && std::isfinite(*workers.start_ms);
    const std::array<std::pair<const char*, const std::optional<double>*>, 7> costs{{
        {"\"result_ms\": ", &workers.costs.result_ms},
        {"\"worker_test_ms\": ", &workers.costs.worker_test_ms},
        {"\"inprocess_test_ms\": ", &workers.costs.inprocess_test_ms},
        {"\"lead_ms\": ", &workers.costs.lead_ms},
        {"\"reimport_ms\": ", &workers.costs.reimport_ms},
        {"\"longest_module_ms\": ", &workers.costs.longest_module_ms},
        {"\"ready_lead_ms\": ", &workers.costs.ready_lead_ms},
    }};
    const bool any_cost = std::any_of(costs.begin(), costs.end(), [](const auto& c) { return c.second->has_value(); });
    if (start || workers.automatic || any_cost || !workers.by_workers.empty()) {
        out.field("\"workers\": ", 2, false);
        out.raw("{");
        bool first = true;
        if (start) {
            out.field("\"start_ms\": ", 4, first);
            out.duration(*workers.start_ms);
            first = false;
        }
        if (workers.automatic) {
            out.field("\"automatic\": ", 4, first);
            out.unsigned_number(*workers.automatic);
            first = false;
        }
        for (const auto& [key, value] : costs) {
            if (!*value || !std::isfinite(**value)) continue;
            out.field(key, 4, first);
            out.duration(**value);
            first = false;
        }
        if (!workers.by_workers.empty()) {
            out.field("\"by_workers\": ", 4, first);
            out.raw("{");
            bool first_count = true;
            for (const auto& [count, figures] : workers.by_workers) {
                // Built in steps: GCC 12 takes `"..." + std::to_string(...)` at -O3 for an overlapping copy.
                std::string key = "\"";
                key += std::to_string(count);
                key += "\": ";
                out.field(key, 6, first_count);
                first_count = false;
                out.raw("{");
                bool first_figure = true;
                for (const auto& [key, value] : {std::pair{"\"start_ms\": ", &figures.start_ms},
                                                 std::pair{"\"worker_test_ms\": ", &figures.worker_test_ms}}) {
                    if (!*value || !std::isfinite(**value)) continue;
                    out.field(key, 8, first_figure);
                    out.duration(**value);
                    first_figure = false;
                }
                if (!first_figure) out.line(6);
                out.raw("}");
            }
            out.line(4);
            out.raw("}");
        }
        out.line(2);
        out.raw("}");
    }
    out.line(0);
    out.raw("}");
    return pieces;
}

std::string write(std::uint32_t version, const TextMap<CacheEntry>& timings,
                  const TextMap<ModuleCacheEntry>& modules, std::string_view root,
                  const Workers& workers) {
    auto pieces = write_pieces(version, timings, modules, root, workers);
    std::size_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    std::string text;
    text.reserve(size);
    for (const auto& piece : pieces) text.append(piece);
    return text;
}

}  // namespace vornale::execution::cache_json
