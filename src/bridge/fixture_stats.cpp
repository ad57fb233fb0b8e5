/*
 * Copies fixture timings and cache counters out of the Python session object into report records
 * and hands them to the reporter. Each getter calls a session method, walks the returned sequence
 * and converts attribute by attribute; the first failure discards everything read so far. The two
 * `pass_` functions sit on top and turn such a failure into passing nothing on, so the reporter
 * never gets a partial table.
 */
#include "bridge/fixture_stats.hpp"

#include <Python.h>

#include "core/pass_error.hpp"
#include "core/py/py.hpp"

namespace vornale::bridge::fixture_stats {

namespace {

// A float or a str is refused with an error naming the attribute. Subclasses of int pass the
// check, so True reads as 1.
py::Result<std::uint64_t> read_u64(PyObject* obj, const char* name) {
    auto value = py::getattr(obj, name);
    if (!value) return pass_error(value);
    if (!PyLong_Check(value->get()))
        return std::unexpected(py::Error::type_error(std::string("'") + name + "' must be an int"));
    unsigned long long n = PyLong_AsUnsignedLongLong(value->get());
    // The largest 64-bit value is both a valid reading and the error mark, so the pending
    // exception decides: 2**64 - 1 is returned, while -1 and 2**64 end as overflow errors.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(py::Error::fetch());
    return static_cast<std::uint64_t>(n);
}

py::Result<double> read_f64(PyObject* obj, const char* name) {
    auto value = py::getattr(obj, name);
    if (!value) return pass_error(value);
    return py::to_float(value->get());
}

py::Result<std::string> read_str(PyObject* obj, const char* name) {
    auto value = py::getattr(obj, name);
    if (!value) return pass_error(value);
    return py::to_string(value->get());
}

// A sequence that is not a str, as a list of new references.
py::Result<std::vector<py::Ref>> read_sequence(PyObject* obj) {
    // A str is itself a sequence and would be split into characters, "ab" giving two items. Sets
    // and generators are refused too, though `PySequence_Fast` alone would take any iterable.
    if (PyUnicode_Check(obj) || !PySequence_Check(obj))
        return std::unexpected(py::Error::type_error("expected a sequence"));
    auto fast = py::check(PySequence_Fast(obj, "expected a sequence"));
    if (!fast) return pass_error(fast);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast->get());
    std::vector<py::Ref> items;
    items.reserve(static_cast<std::size_t>(n));
    // The macro gives a borrowed reference. Each item gets its own, so it outlives `fast` and
    // stays valid if reading an attribute runs Python code that changes the list.
    for (Py_ssize_t i = 0; i < n; ++i) items.push_back(py::Ref::borrow(PySequence_Fast_GET_ITEM(fast->get(), i)));
    return items;
}

}  // namespace

py::Result<std::vector<report::FixtureTimingEntry>> get_fixture_timings(PyObject* session) {
    auto result = py::call_method(session, "get_fixture_timings");
    if (!result) return pass_error(result);
    auto items = read_sequence(result->get());
    if (!items) return pass_error(items);
    std::vector<report::FixtureTimingEntry> out;
    for (const auto& item : *items) {
        report::FixtureTimingEntry e;
        auto name = read_str(item.get(), "name");
        if (!name) return pass_error(name);
        auto setup = read_f64(item.get(), "total_setup_ms");
        if (!setup) return pass_error(setup);
        auto setup_count = read_u64(item.get(), "setup_count");
        if (!setup_count) return pass_error(setup_count);
        auto teardown = read_f64(item.get(), "total_teardown_ms");
        if (!teardown) return pass_error(teardown);
        auto teardown_count = read_u64(item.get(), "teardown_count");
        if (!teardown_count) return pass_error(teardown_count);
        // Filled by position: setup time and count, then teardown time and count. The two pairs
        // have the same types, so swapping them would still compile.
        out.push_back(report::FixtureTimingEntry{std::move(*name), *setup, *setup_count, *teardown, *teardown_count});
    }
    return out;
}

py::Result<CacheStatsRead> get_cache_stats(PyObject* session) {
    auto result = py::call_method(session, "get_cache_stats");
    if (!result) return pass_error(result);
    CacheStatsRead out;
    auto hits = read_u64(result->get(), "total_hits");
    if (!hits) return pass_error(hits);
    auto misses = read_u64(result->get(), "total_misses");
    if (!misses) return pass_error(misses);
    auto breakdown = py::getattr(result->get(), "breakdown");
    if (!breakdown) return pass_error(breakdown);
    auto items = read_sequence(breakdown->get());
    if (!items) return pass_error(items);
    // The totals are the session's own figures; they are neither summed from the breakdown nor
    // compared with it.
    out.hits = *hits;
    out.misses = *misses;
    for (const auto& item : *items) {
        auto name = read_str(item.get(), "name");
        if (!name) return pass_error(name);
        auto h = read_u64(item.get(), "hits");
        if (!h) return pass_error(h);
        auto m = read_u64(item.get(), "misses");
        if (!m) return pass_error(m);
        out.breakdown.push_back(report::FixtureCacheEntry{std::move(*name), *h, *m});
    }
    return out;
}

void pass_fixture_timings(report::Reporter& reporter, PyObject* session) {
    auto timings = get_fixture_timings(session);
    // An empty list is treated like a failed read: the reporter is not called.
    if (timings && !timings->empty()) reporter.set_fixture_timings(std::move(*timings));
}

void pass_cache_stats(report::Reporter& reporter, PyObject* session) {
    auto stats = get_cache_stats(session);
    // One lookup of either sort is enough: 0 hits and 3 misses are passed on, 0 and 0 are not.
    if (stats && stats->hits + stats->misses != 0)
        reporter.set_fixture_cache_stats(stats->hits, stats->misses, std::move(stats->breakdown));
}

}  // namespace vornale::bridge::fixture_stats
