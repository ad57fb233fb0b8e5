// The timing cache read by simdjson's on-demand reader: its text is indexed in one pass (syntax,
// UTF-8), the timings read in the walk through it while another thread puts them into their table,
// the module records from their places side by side, straight into the cache's maps and checked as
// they go (by collection's reader); no tree of the document is built. A key given twice inside one
// record refuses the document, while the two large maps may repeat keys, the later record standing.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "collect/module_cache_json.hpp"
#include "core/json/record_read.hpp"
#include "core/threads/pieces.hpp"
#include "execution/cache_json.hpp"

namespace vornale::execution::cache_json {

namespace {

using namespace json_record;

// The ten texts the file may hold as a last outcome.
std::optional<OutcomeKind> kind_from_text(std::string_view text) {
    for (int i = 0; i <= static_cast<int>(OutcomeKind::Unknown); ++i) {
        auto kind = static_cast<OutcomeKind>(i);
        if (to_text(kind) == text) return kind;
    }
    return std::nullopt;
}

constexpr std::array<std::string_view, 4> kTop{"version", "timings", "modules", "workers"};
constexpr std::array<std::string_view, 10> kWorkers{"start_ms",          "automatic", "result_ms",   "worker_test_ms",
                                                    "inprocess_test_ms", "lead_ms",   "reimport_ms", "longest_module_ms",
                                                    "ready_lead_ms",     "by_workers"};
constexpr std::array<std::string_view, 2> kCountCosts{"start_ms", "worker_test_ms"};
// A cost per test above this is no measurement but damage.
constexpr double kMostCostMs = 1000.0;
constexpr std::array<std::string_view, 4> kRecord{"duration_ms", "age", "last_outcome", "flaky_count"};

bool record(od::value value, CacheEntry& entry) {
    auto seen = fields(value, kRecord, [&](std::size_t index, od::value v) {
        switch (index) {
            case 0: return number(v, entry.duration_ms);
            case 1: return unsigned_field(v, entry.age);
            case 2: {
                bool null = false;
                if (!v.is_null().get(null) && null) {
                    entry.last_outcome.reset();
                    return true;
                }
                std::string_view outcome;
                if (v.get_string().get(outcome)) return false;
                entry.last_outcome = kind_from_text(outcome);
                return entry.last_outcome.has_value();
            }
            default: return unsigned_field(v, entry.flaky_count);
        }
    });
    return all_of(seen, 0b11);
}

// A key the document keeps relative to the root directory ("./" and the rest), made absolute as the
// run knows it. Other keys are taken as they are.
std::string rooted(std::string_view key, std::string_view root) {
    if (!root.empty() && key.starts_with(kRootedPrefix)) {
        std::string out;
        out.reserve(root.size() + key.size() - kRootedPrefix.size());
        out.append(root).append(key.substr(kRootedPrefix.size()));
        return out;
    }
    return std::string(key);
}

// The members of one of the two large maps, `member(key, value)` reading each in order.
template <class Member>
bool map(od::value value, Member member) {
    od::object object;
    if (value.get_object().get(object)) return false;
    for (auto result : object) {
        od::field field;
        std::string_view key;
        if (std::move(result).get(field) || field.unescaped_key().get(key) || !member(key, field.value())) return false;
    }
    return true;
}

// `work` begun on a thread of its own, or, when no thread can be had, done when its answer is asked.
// The answer is waited for when asked, or when the future goes.
std::future<bool> aside(std::function<bool()> work) {
    try {
        return std::async(std::launch::async, work);
    } catch (const std::system_error&) {
        return std::async(std::launch::deferred, std::move(work));
    }
}

// The timing records the walk through the document has read, handed in order to the thread that
// puts them into their table while the walk goes on: the table fills as the walk goes, instead of
// after it. Records go in fixed chunks, so that those handed over never move.
class Feed {
public:
    struct Record {
        std::string key;
        CacheEntry entry;
    };

    // Room for `most` records at most.
    explicit Feed(std::size_t most) : chunks_(most / kChunk + 1) {}

    // False past the room.
    bool push(std::string key, const CacheEntry& entry) {
        if (count_ / kChunk >= chunks_.size()) return false;
        auto& chunk = chunks_[count_ / kChunk];
        if (!chunk) chunk = std::make_unique<Chunk>();
        (*chunk)[count_ % kChunk] = {std::move(key), entry};
        if (++count_ % kHandOver == 0) hand_over(false);
        return true;
    }

    // No more records come; the last ones are handed over.
    void close() { hand_over(true); }

    // Calls `each(record)` for every record in order as it is handed over; returns once the feed is
    // closed and each record was taken.
    template <class Each>
    void take(Each each) {
        std::size_t taken = 0;
        while (true) {
            std::size_t ready = 0;
            bool closed = false;
            {
                std::unique_lock lock(mutex_);
                handed_over_.wait(lock, [&] { return handed_ > taken || closed_; });
                ready = handed_;
                closed = closed_;
            }
            for (; taken < ready; ++taken) each((*chunks_[taken / kChunk])[taken % kChunk]);
            if (closed) return;
        }
    }

private:
    static constexpr std::size_t kChunk = 4096;
    static constexpr std::size_t kHandOver = 1024;
    using Chunk = std::array<Record, kChunk>;

    void hand_over(bool last) {
        {
            std::lock_guard lock(mutex_);
            handed_ = count_;
            closed_ = closed_ || last;
        }
        handed_over_.notify_one();
    }

    std::vector<std::unique_ptr<Chunk>> chunks_;
    std::size_t count_ = 0;  // the walk's own
    std::mutex mutex_;
    std::condition_variable handed_over_;
    std::size_t handed_ = 0;
    bool closed_ = false;
};

// Closes the feed on every way out of the walk through the timings, so that the thread filling
// their table is never left waiting.
struct Closing {
    Feed& feed;
    ~Closing() { feed.close(); }
};

class Reader {
public:
    Reader(std::string_view root, std::string_view text) : root_(root), text_(text) {}

    std::optional<Document> document(od::document& json) {
        Document doc;
        // Waited for on every way out, before `doc` goes.
        std::future<bool> timings;
        std::optional<std::uint32_t> version;
        od::value top;
        if (json.get_value().get(top)) return std::nullopt;
        auto seen = fields(top, kTop, [&](std::size_t index, od::value v) {
            switch (index) {
                case 0: {
                    std::uint32_t value = 0;
                    if (!unsigned_field(v, value)) return false;
                    version = value;
                    return true;
                }
                case 1: {
                    // The timings are read here, in the walk, and go into their table on a thread
                    // of their own meanwhile; this member comes once at most.
                    timings = aside([this, &doc] { return fill_timings(doc.timings); });
                    const Closing closing{feed_};
                    return map(v, [&](std::string_view key, od::value record_value) {
                        CacheEntry entry;
                        return record(record_value, entry) && feed_.push(rooted(key, root_), entry);
                    });
                }
                case 2: return places(v, module_texts_);
                default: {
                    // What the run keeps of its workers; a member it does not know is stepped over.
                    auto workers = fields(v, kWorkers, [&](std::size_t member, od::value value) {
                        if (member == 1) {
                            std::uint64_t count = 0;
                            if (!unsigned_field(value, count)) return false;
                            doc.workers.automatic = count;
                            return true;
                        }
                        if (member == 9) {
                            // The figures per worker count: a count or figure that is damaged is
                            // left out, as a damaged figure above is.
                            od::object object;
                            if (value.get_object().get(object)) return sound(value);
                            for (auto result : object) {
                                od::field field;
                                std::string_view key;
                                if (std::move(result).get(field) || field.unescaped_key().get(key)) return false;
                                std::uint64_t count = 0;
                                const auto parsed = std::from_chars(key.data(), key.data() + key.size(), count);
                                const bool counted = parsed.ec == std::errc{} && parsed.ptr == key.data() + key.size() &&
                                                     count >= 2 && count <= kMostWorkersKept;
                                CountCosts figures;
                                auto seen = fields(field.value(), kCountCosts, [&](std::size_t index, od::value v) {
                                    double ms = 0;
                                    if (number(v, ms) && ms >= 0.0 && (index == 0 || ms <= kMostCostMs))
                                        (index == 0 ? figures.start_ms : figures.worker_test_ms) = ms;
                                    return true;
                                });
                                if (!seen) return false;
                                if (counted && doc.workers.by_workers.size() < kMostCountsKept &&
                                    (figures.start_ms || figures.worker_test_ms))
                                    doc.workers.by_workers[count] = figures;
                            }
                            return true;
                        }
                        if (member >= 2) {
                            // A damaged figure only costs the plan its measurement: the constants
                            // stand in for it, the rest of the file is read as ever.
                            auto& costs = doc.workers.costs;
                            std::optional<double>* kept[] = {&costs.result_ms,         &costs.worker_test_ms,
                                                             &costs.inprocess_test_ms, &costs.lead_ms,
                                                             &costs.reimport_ms,       &costs.longest_module_ms,
                                                             &costs.ready_lead_ms};
                            // Only the figures per test have a bound; the others are whole spans.
                            double ms = 0;
                            if (number(value, ms) && ms >= 0.0 && std::isfinite(ms) && (member >= 5 || ms <= kMostCostMs))
                                *kept[member - 2] = ms;
                            return true;
                        }
                        double ms = 0;
                        if (!number(value, ms)) return false;
                        if (ms >= 0.0) doc.workers.start_ms = ms;
                        return true;
                    });
                    return workers.has_value();
                }
            }
        });
        // Nothing may follow the document.
        const bool whole = seen && json.current_location().error();
        // The module records are read while the timings go into their table, which is most of a
        // large suite's load.
        const bool modules_read = whole && read_modules(doc.modules);
        const bool timings_read = !timings.valid() || timings.get();
        if (!whole || !version || *version != TestCache::kVersion || !all_of(seen, 0b10)) return std::nullopt;
        if (!timings_read || !modules_read) return std::nullopt;
        doc.version = *version;
        return doc;
    }

private:
    // The records of both large maps are read once the document is through, side by side: here
    // their places are taken in order, each record's text a view inside the padded document (so the
    // padding after it is there to read), and each run of them is read by a parser of its thread.
    struct RecordText {
        std::string key;
        std::string_view text;
        std::uint32_t key_sum = 0;  // of the key as the document keeps it: the record's sum goes on from it
    };

    bool places(od::value value, std::vector<RecordText>& out) {
        return map(value, [&](std::string_view key, od::value v) {
            od::object object;
            std::string_view text;
            if (v.get_object().get(object) || object.raw_json().get(text)) return false;
            out.push_back({rooted(key, root_), text, collect::module_json::key_sum(key)});
            return true;
        });
    }

    // Runs `read(parser, index)` over [0, n) in runs of at least `smallest`, a thread and a parser each.
    template <class Read>
    static void in_runs(std::size_t n, std::size_t smallest, Read read) {
        const std::size_t runs = threads::piece_count(n, smallest, 8);
        threads::run_pieces(runs, [&](std::size_t k) {
            od::parser parser;
            for (std::size_t i = n * k / runs; i < n * (k + 1) / runs; ++i) read(parser, i);
        });
    }

    static simdjson::padded_string_view padded(std::string_view text) {
        return simdjson::padded_string_view(text, text.size() + simdjson::SIMDJSON_PADDING);
    }

    // Puts the timings into their table as the walk hands them over, room made once for as many
    // as the document names a duration: a node id given twice, the later record stands.
    bool fill_timings(TextMap<CacheEntry>& out) {
        static constexpr std::string_view kField = "\"duration_ms\"";
        const std::boyer_moore_horspool_searcher search(kField.begin(), kField.end());
        std::size_t named = 0;
        for (auto at = text_.begin(); (at = std::search(at, text_.end(), search)) != text_.end(); at += kField.size())
            ++named;
        out.reserve(named);
        feed_.take([&](Feed::Record& r) { out.insert_or_assign(std::move(r.key), r.entry); });
        return true;
    }

    // Damaged: a record whose bytes do not give its sum (or that has none, as those of older builds),
    // or that lists a test twice, read as if it were not there, whatever its fields say.
    enum class Read : std::uint8_t { Sound, Bad, Broken, Damaged };

    static bool lists_a_test_twice(const ModuleCacheEntry& entry) {
        std::unordered_set<std::string_view> seen;
        seen.reserve(entry.items.size());
        for (const TestItemPtr& item : entry.items)
            if (!seen.insert(item->node_id.view()).second) return true;
        return false;
    }

    static Read read_module(od::parser& parser, const RecordText& module_text, ModuleCacheEntry& entry) {
        const auto view = padded(module_text.text);
        od::document json;
        od::value v;
        if (!collect::module_json::sealed(module_text.text, module_text.key_sum)) {
            // Unsound text is a broken document whatever its sum, as it always was.
            if (parser.iterate(view).get(json) || json.get_value().get(v) || !sound(v) || !json.current_location().error())
                return Read::Broken;
            return Read::Damaged;
        }
        if (parser.iterate(view).get(json) || json.get_value().get(v)) return Read::Broken;
        if (collect::module_json::read(v, entry, module_text.key) && json.current_location().error()) {
            // A test listed twice would run and count twice, and a worker answers it once: such a
            // record holds no module's collection, whatever its sum says.
            if (lists_a_test_twice(entry)) {
                entry = {};
                return Read::Damaged;
            }
            return Read::Sound;
        }
        // Read it again for its syntax alone: a sound text with a wrong field is a bad record,
        // anything else a broken document.
        entry = {};
        if (parser.iterate(view).get(json) || json.get_value().get(v) || !sound(v) || !json.current_location().error())
            return Read::Broken;
        return Read::Bad;
    }

    // A module record that breaks the rules of its fields makes the document invalid only when it
    // is the last record of its path: a later sound one stands instead.
    bool read_modules(TextMap<ModuleCacheEntry>& out) {
        const std::size_t n = module_texts_.size();
        std::vector<ModuleCacheEntry> entries(n);
        std::vector<Read> reads(n, Read::Broken);
        in_runs(n, 32, [&](od::parser& parser, std::size_t i) { reads[i] = read_module(parser, module_texts_[i], entries[i]); });
        TextSet bad;
        out.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            std::string& path = module_texts_[i].key;
            if (reads[i] == Read::Broken) return false;
            if (reads[i] == Read::Damaged) {
                // Its module is collected afresh, as if the record had never been written.
                bad.erase(path);
                out.erase(path);
            } else if (reads[i] == Read::Sound) {
                bad.erase(path);
                out.insert_or_assign(std::move(path), std::move(entries[i]));
            } else {
                out.erase(path);
                bad.insert(std::move(path));
            }
        }
        return bad.empty();
    }

    std::string_view root_;
    std::string_view text_;
    // Every record holds more than this many bytes of the text.
    static constexpr std::size_t kLeastRecordBytes = 16;
    Feed feed_{text_.size() / kLeastRecordBytes};
    std::vector<RecordText> module_texts_;
};

}  // namespace

static_assert(kReadAhead >= simdjson::SIMDJSON_PADDING);

std::optional<Document> read(std::string_view text, std::string_view root, std::size_t readable_past_end) {
    // A byte-order mark may open the text; a lone first byte of one is no JSON.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    try {
        // A large cache's text is tens of megabytes: copied only when nothing may be read past it.
        std::optional<simdjson::padded_string> copy;
        simdjson::padded_string_view view;
        if (readable_past_end >= kReadAhead) {
            view = simdjson::padded_string_view(text, text.size() + readable_past_end);
        } else {
            copy.emplace(text);
            view = *copy;
        }
        od::parser parser;
        od::document json;
        if (parser.iterate(view).get(json)) return std::nullopt;
        return Reader(root, text).document(json);
    } catch (const std::exception&) {
        return std::nullopt;  // out of memory: the cache is rebuilt
    }
}

}  // namespace vornale::execution::cache_json
