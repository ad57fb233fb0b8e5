// Reading a large timing cache: the reader on simdjson beside the hand-written one it replaced, on
// the same text, alternating, best and median of each.
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "execution/cache.hpp"
#include "execution/cache_json.hpp"

#include "legacy/cache_json_read.inc"

namespace {

using namespace vornale;
using namespace vornale::execution;

// A cache like the one a suite of `modules` files of 40 tests each leaves behind.
std::string cache_text(long modules) {
    TestCache cache;
    std::vector<TestTiming> timings;
    for (long m = 0; m < modules; ++m) {
        std::string path = "tests/test_mod_" + std::to_string(m) + ".py";
        std::vector<TestItemPtr> items;
        for (int i = 0; i < 40; ++i) {
            auto it = std::make_shared<TestItem>();
            std::string name = "test_case_" + std::to_string(i);
            std::optional<std::string_view> param;
            // Multiples of three from 0 to 39 get the parameter, so 14 of each module's 40 tests
            // are parametrized and 26 are plain.
            if (i % 3 == 0) param = "p";
            it->node_id = NodeId::make(path, name, param);
            it->fn_name = SharedStr(name);
            if (param) it->param_id = std::string(*param);
            it->lineno = 3 + 4 * i;
            it->fixture_deps = {{"db", "db"}, {"row", "row"}};
            it->arranged = {{ArrangedEntry::Kind::Type, "int"}};
            // Each test gets its own duration: module 2, test 5 has 0.25 + 85 = 85.25. The outcome
            // cycles through the enum values 0 to 9. This has to run before `it` is moved from
            // below.
            timings.push_back({it->node_id, 0.25 + static_cast<double>(m * 40 + i), static_cast<OutcomeKind>(i % 10)});
            items.push_back(std::move(it));
        }
        // The stamp's first field differs per module, and only odd modules carry a digest, so the
        // text holds both forms.
        cache.update_module_cache(path, items, FileStamp{100u + static_cast<std::uint64_t>(m), 1u, 2u},
                                  m % 2 ? "digest" : "");
    }
    // `timings` spans all modules by now, so it is merged once, after the loop.
    cache.merge_timings(timings, 50);
    cache.record_timing_outcomes(timings);
    return cache.render();
}

template <class Read>
double seconds(Read read, const std::string& text, std::size_t& tests) {
    auto start = std::chrono::steady_clock::now();
    auto doc = read(text);
    // The clock is read while `doc` is still alive, so freeing the parsed document is not part of
    // the time.
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed read shows up as 0 tests rather than as an error.
    tests = doc ? doc->timings.size() : 0;
    return elapsed;
}

PyObject* run(PyObject*, PyObject* args) {
    long modules = 0, rounds = 0;
    if (!PyArg_ParseTuple(args, "ll", &modules, &rounds)) return nullptr;
    const std::string text = cache_text(modules);
    std::vector<double> old_times, new_times;
    std::size_t old_tests = 0, new_tests = 0;
    // The loop runs without the GIL, so neither reader may touch Python objects. The macro pair
    // forms a block, hence the results are declared before it.
    Py_BEGIN_ALLOW_THREADS
    for (long r = 0; r < rounds; ++r) {
        old_times.push_back(seconds([](const std::string& t) { return cache_json::legacy::read(t, {}); }, text, old_tests));
        new_times.push_back(seconds([](const std::string& t) { return cache_json::read(t, {}); }, text, new_tests));
    }
    Py_END_ALLOW_THREADS
    auto best = [](std::vector<double> v) { return *std::min_element(v.begin(), v.end()); };
    // Sorts its own copy. With an even count it takes the upper middle: 4 rounds give index 2, the
    // third smallest.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    return Py_BuildValue("{s:n,s:n,s:n,s:d,s:d,s:d,s:d}", "bytes", static_cast<Py_ssize_t>(text.size()), "old_tests",
                         static_cast<Py_ssize_t>(old_tests), "new_tests", static_cast<Py_ssize_t>(new_tests),
                         "old_best", best(old_times), "new_best", best(new_times), "old_median", median(old_times),
                         "new_median", median(new_times));
}

PyMethodDef kMethods[] = {{"run", run, METH_VARARGS, "run(modules, rounds) -> figures"}, {nullptr, nullptr, 0, nullptr}};
// A size of -1 means the module has no per-module state and does not support sub-interpreters.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_vornale_bench_cache_read", nullptr, -1, kMethods};

}  // namespace

PyMODINIT_FUNC PyInit__vornale_bench_cache_read() { return PyModule_Create(&kModule); }
