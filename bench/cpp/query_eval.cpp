// Evaluation speed of a compiled query expression with a regular expression, over synthetic test
// entries, and the heap allocations made while evaluating (counted by replacing the global
// allocation functions of this module).
#include <Python.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "query/compile.hpp"
#include "query/eval.hpp"

namespace {
// Constant-initialized, so it is ready even for allocations made by other static initializers;
// atomic because any thread may allocate.
std::atomic<std::uint64_t> g_allocations{0};
}

// Counts calls, not bytes. Relaxed order is enough for a plain tally. `malloc(0)` may return null,
// so a zero size asks for one byte and null can only mean failure.
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Forwards to the scalar form, which does the counting, so an array allocation counts once.
void* operator new[](std::size_t size) { return operator new(size); }
// Every form of delete must use `free`, since the memory comes from `malloc`.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vornale::query;

constexpr const char* kExpression = "name(/test_case_[0-9]*7$/) & !async() | mark(=db) & source(~mod1)";

std::vector<QueryEntry> make_entries(std::size_t n) {
    std::vector<QueryEntry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        QueryEntry e;
        // Paths repeat every 500 entries: entry 500 shares the file of entry 0 but keeps its own
        // test number.
        std::string source = "tests/unit/test_mod" + std::to_string(i % 500) + ".py";
        e.set("name", source + "::test_case_" + std::to_string(i));
        e.set("source", source);
        // Marks repeat every 3 entries and the async flag every 4, so their combinations repeat
        // every 12. Entry 9 has "slow, db" and is not async.
        e.set("mark", i % 3 == 0 ? "slow, db" : (i % 3 == 1 ? "" : "smoke"));
        e.set("async", i % 4 == 0 ? "true" : "false");
        entries.push_back(std::move(e));
    }
    return entries;
}

PyObject* run(PyObject*, PyObject* args) {
    // Both arguments are optional; an omitted one leaves its default untouched.
    Py_ssize_t n = 100000;
    int rounds = 5;
    if (!PyArg_ParseTuple(args, "|ni", &n, &rounds)) return nullptr;
    auto expr = compile(kExpression, ResourceKind::Tests);
    if (!expr) {
        PyErr_SetString(PyExc_RuntimeError, expr.error().message().c_str());
        return nullptr;
    }
    std::uint64_t before_build = g_allocations.load();
    auto entries = make_entries(static_cast<std::size_t>(n));
    // Shows the counter sees this module's allocations at all.
    std::uint64_t building = g_allocations.load() - before_build;
    // One pass to warm the regular-expression engine's state cache.
    std::size_t matched = 0;
    // This total is also the reference each timed round must reproduce.
    for (const auto& e : entries) matched += eval(*expr, e);

    double best = 1e300;
    // Summed over all rounds, unlike `best`; divide by rounds times entries for a per-evaluation
    // figure.
    std::uint64_t allocations = 0;
    for (int r = 0; r < rounds; ++r) {
        std::size_t m = 0;
        // The counter is read outside the timed span on both sides, so its cost stays out of
        // `elapsed`.
        std::uint64_t before = g_allocations.load();
        auto start = std::chrono::steady_clock::now();
        for (const auto& e : entries) m += eval(*expr, e);
        auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        allocations += g_allocations.load() - before;
        if (m != matched) {
            PyErr_SetString(PyExc_RuntimeError, "evaluation is not deterministic");
            return nullptr;
        }
        if (elapsed < best) best = elapsed;
    }
    // The rate comes from the fastest round: 100000 entries in 0.05 s gives 2000000 per second.
    return Py_BuildValue("{s:K,s:s,s:n,s:n,s:d,s:d,s:K}", "building_allocations",
                         static_cast<unsigned long long>(building), "expression", kExpression, "entries", n, "matched",
                         static_cast<Py_ssize_t>(matched), "best_seconds", best, "entries_per_second",
                         static_cast<double>(n) / best, "allocations", static_cast<unsigned long long>(allocations));
}

PyMethodDef kMethods[] = {{"run", run, METH_VARARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyModuleDef kModule{PyModuleDef_HEAD_INIT, "_vornale_bench_query_eval", nullptr, -1, kMethods,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__vornale_bench_query_eval() { return PyModule_Create(&kModule); }
