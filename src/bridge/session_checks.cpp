// Fixture-name validation, unused fixtures and the session's diagnostics list.
#include <Python.h>

#include <optional>

#include "bridge/session.hpp"
#include "core/pass_error.hpp"
#include "core/py/py.hpp"
#include "core/py/values.hpp"

namespace vornale::bridge {

namespace {

// Keeps the first text of each pair, in order and with duplicates: ("db", "x"), ("tmp", "y")
// becomes ["db", "tmp"].
py::Result<py::Ref> first_members(const std::vector<DepPair>& pairs) {
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list) return std::unexpected(py::Error::fetch());
    // The list was made at its full size, so each slot must be filled exactly once.
    // `PyList_SET_ITEM` takes over the reference, hence `release`.
    for (std::size_t i = 0; i < pairs.size(); ++i)
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::str(pairs[i].first).release());
    return list;
}

// Keeps both texts of each pair, as a list of 2-tuples in the same order.
py::Result<py::Ref> pair_tuples(const std::vector<DepPair>& pairs) {
    py::Ref list = py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list) return std::unexpected(py::Error::fetch());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        py::Ref a = py::str(pairs[i].first);
        py::Ref b = py::str(pairs[i].second);
        // `PyTuple_Pack` takes its own references to both strings, so `a` and `b` may release
        // theirs. The new tuple's single reference then passes to the list. If packing fails, the
        // list is released with its remaining slots still null, which Python allows.
        PyObject* t = PyTuple_Pack(2, a.get(), b.get());
        if (!t) return std::unexpected(py::Error::fetch());
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), t);
    }
    return list;
}

// Takes a result instead of an object so that a failed conversion and a failed insert reach the
// caller the same way. The dict adds its own reference, and the one in `value` is dropped on
// return.
py::Result<void> set(PyObject* dict, const char* key, py::Result<py::Ref> value) {
    if (!value) return pass_error(value);
    if (PyDict_SetItemString(dict, key, value->get()) < 0) return std::unexpected(py::Error::fetch());
    return {};
}

// The lists of one dependency vector, made once for a run of items with equal vectors: the tests of a
// module mostly request the same fixtures, and the Python side only reads the lists.
class DepLists {
public:
    py::Result<py::Ref> names(const std::vector<DepPair>& pairs) { return lists(pairs, names_, first_members); }
    py::Result<py::Ref> tuples(const std::vector<DepPair>& pairs) { return lists(pairs, tuples_, pair_tuples); }

private:
    // Both slots belong to the vector `key_` points to. Vectors are compared by content, so a run
    // of equal ones keeps the first as key: for deps A, A, B the lists of A are made once, shared
    // by two records, then dropped at B.
    template <class Make>
    py::Result<py::Ref> lists(const std::vector<DepPair>& pairs, py::Ref& slot, Make make) {
        if (key_ == nullptr || *key_ != pairs) {
            key_ = &pairs;
            // Both slots are emptied, even though only one was asked for. Otherwise `tuples` could
            // return the lists of the previous vector after `names` had moved the key on.
            names_ = py::Ref();
            tuples_ = py::Ref();
        }
        // A slot is filled on first use, so a caller that needs only names never builds the
        // tuples. When `make` fails the slot stays empty and a later request tries again.
        if (!slot) {
            auto made = make(pairs);
            if (!made) return made;
            slot = std::move(*made);
        }
        // Returns another reference to the same Python list, not a copy of it, so a change made
        // through one record would show in the others.
        return slot;
    }

    const std::vector<DepPair>* key_ = nullptr;  // the vector the lists were made from (items outlive the call)
    py::Ref names_;
    py::Ref tuples_;
};

// One cache for each kind of dependency. With a single cache, the `fixref_deps` lookup in
// `validation_record` would change the key between the two `fixture_deps` lookups, and the lists
// would be rebuilt for each record.
struct RecordLists {
    DepLists fixtures;
    DepLists fixrefs;
};

// The names and the tuples under "fixture_names" and "fixture_deps" come from the same vector, so
// they match by position. The keys are the interface to the Python side and must agree with what
// it reads.
py::Result<py::Ref> validation_record(const TestItem& item, RecordLists& lists) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return std::unexpected(py::Error::fetch());
    if (auto ok = set(dict.get(), "node_id", py::str(item.node_id.str())); !ok) return pass_error(ok);
    if (auto ok = set(dict.get(), "fixture_names", lists.fixtures.names(item.fixture_deps)); !ok)
        return pass_error(ok);
    if (auto ok = set(dict.get(), "fixref_names", lists.fixrefs.names(item.fixref_deps)); !ok)
        return pass_error(ok);
    if (auto ok = set(dict.get(), "fixture_deps", lists.fixtures.tuples(item.fixture_deps)); !ok)
        return pass_error(ok);
    return dict;
}

// Carries only the fixture names, with no node id: this answer is about fixtures, so it need not
// lead back to a test.
py::Result<py::Ref> usage_record(const TestItem& item, RecordLists& lists) {
    py::Ref dict = py::Ref::steal(PyDict_New());
    if (!dict) return std::unexpected(py::Error::fetch());
    if (auto ok = set(dict.get(), "fixture_names", lists.fixtures.names(item.fixture_deps)); !ok)
        return pass_error(ok);
    return dict;
}

// Gives one record per item, in the items' order. The caches in `lists` live for this call alone,
// which keeps their pointers into the items valid.
template <class Build>
py::Result<py::Ref> records(const std::vector<TestItemPtr>& items, Build&& build) {
    py::Ref list = py::Ref::steal(PyList_New(0));
    if (!list) return std::unexpected(py::Error::fetch());
    RecordLists lists;
    for (const auto& item : items) {
        auto record = build(*item, lists);
        if (!record) return pass_error(record);
        // `PyList_Append` adds its own reference, so `record` can release its own at the end of
        // each round. The first failure drops the whole list.
        if (PyList_Append(list.get(), record->get()) < 0) return std::unexpected(py::Error::fetch());
    }
    return list;
}

py::Result<py::Ref> call_with(PyObject* obj, const char* method, PyObject* arg) {
    PyObject* args[] = {arg};
    return py::call_method(obj, method, args);
}

}  // namespace

namespace {

// The path the Python side checks a record's names at: the node id's text before its first "::".
std::string_view checked_path(const TestItem& item) {
    const std::string_view id = item.node_id.view();
    // An id without "::" is its own path, because `substr` then runs to the end.
    // "tests/a.py::test_x" gives "tests/a.py".
    return id.substr(0, id.find("::"));
}

// Whether the Python side answers `b` as it answered `a`, just before it: it checks each (path, names)
// once and reuses the answer for the next record of equal path and names.
bool same_check(const TestItem& a, const TestItem& b) {
    return checked_path(a) == checked_path(b) && a.fixture_deps == b.fixture_deps && a.fixref_deps == b.fixref_deps;
}

using Missing = std::vector<std::pair<NodeId, std::string>>;

// Sends the records in one call and returns (node id, missing name) pairs as plain text. An error
// at any stage becomes a `CollectError`, so a failed check cannot pass for one that found nothing
// missing.
std::expected<std::vector<std::pair<std::string, std::string>>, CollectError> ask_validation(
    const FixtureSession& session, const std::vector<TestItemPtr>& items) {
    auto list = records(items, validation_record);
    if (!list) return std::unexpected(py::values::py_collect_err(list.error()));
    auto answer = call_with(session.get(), "validate_fixture_names", list->get());
    if (!answer) return std::unexpected(py::values::py_collect_err(answer.error()));
    auto pairs = py::values::text_pairs(answer->get());
    if (!pairs) return std::unexpected(py::values::py_collect_err(pairs.error()));
    return std::move(*pairs);
}

// The answer for every test of the rows whose first tests were sent: each sent test's names, in the
// order answered under its node id, stand for the rest of its row, in the items' order. Nothing when the
// answer names a test otherwise than it was sent.
std::optional<Missing> spread_over_rows(const std::vector<std::pair<std::string, std::string>>& pairs,
                                        const std::vector<TestItemPtr>& requesting,
                                        const std::vector<TestItemPtr>& sent,
                                        const std::vector<std::size_t>& row_sizes) {
    // With `requesting` t1, t2, t3, `sent` t1, t3 and row sizes 2, 1, the pairs (t1, "db"), (t3,
    // "tmp") spread to (t1, "db"), (t2, "db"), (t3, "tmp").
    Missing out;
    std::size_t next = 0;  // index into `requesting` of the row's first test
    std::size_t pair = 0;
    for (std::size_t row = 0; row < sent.size(); ++row) {
        // Takes the run of pairs that carry this test's node id. The run is empty when nothing is
        // missing, and the row then adds nothing to the result.
        const std::size_t first_pair = pair;
        while (pair < pairs.size() && pairs[pair].first == sent[row]->node_id.view()) ++pair;
        for (std::size_t i = next; i < next + row_sizes[row]; ++i)
            for (std::size_t p = first_pair; p < pair; ++p) out.emplace_back(requesting[i]->node_id, pairs[p].second);
        next += row_sizes[row];
    }
    // Pairs left over mean that an id was unknown or out of the order sent. What was spread so far
    // may then be incomplete, so all of it is given up.
    if (pair != pairs.size()) return std::nullopt;
    return out;
}

}  // namespace

std::expected<std::vector<std::pair<NodeId, std::string>>, CollectError> validate_fixture_names(
    const FixtureSession& session, const std::vector<TestItemPtr>& items) {
    // A test that requests no fixture has nothing to check; most tests of a large suite are such, and a
    // record per test would cost more than the check. Of a row of tests that the check answers alike
    // (mostly a module's), only the first is sent.
    std::vector<TestItemPtr> requesting;
    // `sent` and `row_sizes` run in parallel, and the sizes add up to the length of `requesting`.
    // `spread_over_rows` relies on both to find each row.
    std::vector<TestItemPtr> sent;
    std::vector<std::size_t> row_sizes;
    for (const auto& item : items) {
        if (item->fixture_deps.empty() && item->fixref_deps.empty()) continue;
        requesting.push_back(item);
        // Comparing with the first test of the row is enough, since equality carries over from
        // test to test. A skipped test without fixtures does not end a row, but a differing one
        // does, even if an equal test follows later.
        if (!sent.empty() && same_check(*sent.back(), *item)) {
            ++row_sizes.back();
            continue;
        }
        sent.push_back(item);
        row_sizes.push_back(1);
    }
    // Runs even when no test requests a fixture; the session then gets an empty list.
    auto pairs = ask_validation(session, sent);
    if (!pairs) return pass_error(pairs);
    // Equal sizes mean that each row holds one test, so the pairs already cover everything and go
    // straight to the conversion below.
    if (sent.size() < requesting.size()) {
        if (auto spread = spread_over_rows(*pairs, requesting, sent, row_sizes)) return std::move(*spread);
        // An answer that cannot be laid over the rows: every test is asked about after all.
        pairs = ask_validation(session, requesting);
        if (!pairs) return pass_error(pairs);
    }
    Missing out;
    out.reserve(pairs->size());
    // Node ids are rebuilt here from the returned text, while the spread answer copies them from
    // the items.
    for (auto& [node_id, name] : *pairs) out.emplace_back(NodeId(std::move(node_id)), std::move(name));
    return out;
}

// Reports errors, unlike the lookups below that answer empty, so a caller can tell a failed query
// from a session with no fixtures.
std::expected<std::vector<std::string>, CollectError> registered_fixture_names(const FixtureSession& session) {
    auto answer = py::call_method(session.get(), "registered_fixture_names");
    if (!answer) return std::unexpected(py::values::py_collect_err(answer.error()));
    auto names = py::values::text_list(answer->get());
    if (!names) return std::unexpected(py::values::py_collect_err(names.error()));
    return std::move(*names);
}

// A null handle is checked first, so the function can be called before a session exists.
std::vector<std::string> fixture_definition_places(const FixtureSession& session, const std::string& name) {
    if (!session) return {};
    py::Ref text = py::str(name);
    auto answer = call_with(session.get(), "fixture_places", text.get());
    if (!answer) return {};
    auto places = py::values::text_list(answer->get());
    if (!places) return {};
    return std::move(*places);
}

std::optional<std::string> fixture_hint(const FixtureSession& session, const std::string& name) {
    if (!session) return std::nullopt;
    py::Ref text = py::str(name);
    auto answer = call_with(session.get(), "fixture_hint", text.get());
    if (!answer) return std::nullopt;
    auto hint = py::values::text(answer->get());
    // An empty text counts as no hint, so a caller that gets a value has something to show.
    if (!hint || hint->empty()) return std::nullopt;
    return std::move(*hint);
}

// Reads the attribute `refused` as pairs of text and uses only the second text of each as the
// message. One unreadable pair empties the whole answer.
std::vector<CollectError> refused_conftests(const FixtureSession& session) {
    if (!session) return {};
    auto list = py::getattr(session.get(), "refused");
    if (!list) return {};
    auto pairs = py::values::text_pairs(list->get());
    if (!pairs) return {};
    std::vector<CollectError> out;
    out.reserve(pairs->size());
    for (auto& pair : *pairs) out.push_back(CollectError::message("collection error: " + std::move(pair.second)));
    return out;
}

// Each returned pair is (location, fixture name) and becomes one violation. Errors are passed on,
// so an empty list means that the check ran and found nothing unused.
py::Result<std::vector<RawViolation>> find_unused_fixtures(const FixtureSession& session,
                                                           const std::vector<TestItemPtr>& items) {
    auto list = records(items, usage_record);
    if (!list) return pass_error(list);
    auto answer = call_with(session.get(), "find_unused_fixtures", list->get());
    if (!answer) return pass_error(answer);
    auto pairs = py::values::text_pairs(answer->get());
    if (!pairs) return pass_error(pairs);
    std::vector<RawViolation> out;
    out.reserve(pairs->size());
    for (auto& [location, name] : *pairs)
        out.push_back(RawViolation{std::move(location), ViolationKind::UnusedFixture, std::move(name)});
    return out;
}

// Reads every entry first and clears the Python list last. A failure while reading returns nothing
// and leaves the list untouched, so no entry is lost halfway.
std::vector<DiagnosticEntry> drain_session_diagnostics(const FixtureSession& session) {
    if (!session) return {};
    auto list = py::getattr(session.get(), "diagnostics");
    if (!list) return {};
    Py_ssize_t n = PyObject_Length(list->get());
    if (n < 0) {
        // A negative length means that Python has set an exception. It is dropped here, because
        // left pending it would surface in some later, unrelated call.
        PyErr_Clear();
        return {};
    }
    if (n == 0) return {};
    std::vector<DiagnosticEntry> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::Ref index = py::integer(i);
        auto item = py::check(PyObject_GetItem(list->get(), index.get()));
        // Leaving here, or at a failed attribute below, also throws away the entries already in
        // `out`: they are still in the Python list and would be reported twice if a later drain
        // succeeded.
        if (!item) return {};
        PyObject* obj = item->get();
        auto severity = py::getattr(obj, "severity");
        if (!severity) return {};
        auto severity_text = py::values::text(severity->get());
        if (!severity_text) return {};
        auto context = py::getattr(obj, "context");
        if (!context) return {};
        auto context_text = py::values::text(context->get());
        if (!context_text) return {};
        auto message = py::getattr(obj, "message");
        if (!message) return {};
        auto message_text = py::values::text(message->get());
        if (!message_text) return {};
        auto file = py::getattr(obj, "file");
        if (!file) return {};
        auto file_text = py::values::text(file->get());
        if (!file_text) return {};
        auto lineno = py::getattr(obj, "lineno");
        if (!lineno) return {};
        auto line = py::values::u32(lineno->get());
        if (!line) return {};
        DiagnosticEntry entry;
        // Any text other than "error" or "warning" counts as a notice, so an unfamiliar severity
        // is kept at the lowest level instead of failing the drain.
        entry.severity = *severity_text == "error"     ? Severity::Error
                         : *severity_text == "warning" ? Severity::Warning
                                                       : Severity::Notice;
        entry.context = std::move(*context_text);
        entry.message = std::move(*message_text);
        // An empty file and a line of 0 stand for unknown, and the fields of the entry are then
        // left unset. A line of 12 is stored as 12.
        if (!file_text->empty()) entry.file = std::move(*file_text);
        if (*line != 0) entry.line = *line;
        out.push_back(std::move(entry));
    }
    // If clearing fails, the entries are withheld, since the list may still hold them for the next
    // drain.
    auto cleared = py::call_method(list->get(), "clear");
    if (!cleared) return {};
    return out;
}

}  // namespace vornale::bridge
