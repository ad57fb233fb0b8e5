#include "discovery/parser_threads.hpp"

#include <Python.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/py/py.hpp"
#include "core/threads/cores.hpp"

namespace vornale::discovery::parser_threads {

namespace {

// Below this much source a sub-interpreter's start-up (milliseconds each) costs more than the
// parsing it would take off the calling thread.
constexpr std::uint64_t kPoolBytes = 256 * 1024;

struct SubInterpreter {
    PyThreadState* tstate = nullptr;
    std::unique_ptr<InterpreterData> data;
};

// Every sub-interpreter made so far, ended together when the main interpreter exits. Entries are
// never moved, so a thread keeps a pointer to its own.
std::mutex g_mutex;
std::list<SubInterpreter> g_subs;
bool g_closed = false;
// Bumped when the sub-interpreters end or vanish (a forked child keeps only the main one), so a
// thread's remembered sub-interpreter from before is not used again.
std::atomic<std::uint64_t> g_generation{0};

// The main interpreter's data; only touched with the main interpreter attached.
std::unique_ptr<InterpreterData> g_main_data;
bool g_exit_hook = false;

struct ThreadSub {
    SubInterpreter* sub = nullptr;
    std::uint64_t generation = 0;
    bool failed = false;
};
thread_local ThreadSub t_sub;

bool closed() {
    std::lock_guard lock(g_mutex);
    return g_closed;
}

void end_all(void*) {
    std::list<SubInterpreter> subs;
    {
        std::lock_guard lock(g_mutex);
        g_closed = true;
        subs.swap(g_subs);
    }
    g_generation.fetch_add(1);
    g_main_data.reset();
    if (subs.empty()) return;
    PyThreadState* main_tstate = PyEval_SaveThread();
    for (SubInterpreter& sub : subs) {
        PyEval_RestoreThread(sub.tstate);
        sub.data.reset();
        Py_EndInterpreter(sub.tstate);  // leaves no thread state attached
    }
    PyEval_RestoreThread(main_tstate);
}

PyObject* end_all_callback(PyObject*, PyObject*) {
    end_all(nullptr);
    Py_RETURN_NONE;
}

PyMethodDef kEndAll{"_vornale_end_parser_interpreters", end_all_callback, METH_NOARGS, nullptr};

// Called with the main interpreter attached. The ends go through `atexit`, whose functions run
// before the runtime looks for sub-interpreters left over (and warns about them).
void hook_exit() {
    if (g_exit_hook) return;
    g_exit_hook = true;
    py::Ref fn = py::Ref::steal(PyCFunction_New(&kEndAll, nullptr));
    auto atexit = py::import("atexit");
    if (fn && atexit) {
        PyObject* args[] = {fn.get()};
        if (py::call_method(atexit->get(), "register", args)) return;
    }
    PyErr_Clear();
    // Without the hook the sub-interpreters are still ended, by the runtime, with its warning.
}

void forget_after_fork() {
    // The child's runtime has dropped every interpreter but the main one: their states are gone,
    // so the records are let go without touching them.
    for (SubInterpreter& sub : g_subs) (void)sub.data.release();
    g_subs.clear();
    g_generation.fetch_add(1);
    t_sub = {};
}

void hook_fork() {
    static std::once_flag once;
    std::call_once(once, [] { pthread_atfork(nullptr, nullptr, forget_after_fork); });
}

// Settings of the new interpreter that need it attached: parse warnings (invalid escapes) are
// the import's business, not the scan's.
void quiet_warnings() {
    auto warnings = py::import("warnings");
    if (warnings) {
        PyObject* ignore = PyUnicode_FromString("ignore");
        if (ignore) {
            PyObject* args[] = {ignore};
            (void)py::call_method(warnings->get(), "simplefilter", args);
            Py_DECREF(ignore);
        }
    }
    PyErr_Clear();
}

// A parser's interpreter only parses, but `site` runs in every new interpreter as in the main one,
// and with it the start-up code of installed packages: each `.pth` file's import lines and
// `sitecustomize`/`usercustomize`. That code is written for a process's main interpreter and has no
// business here. coverage.py's own is the case in point: while the run measures coverage, its
// environment variable asks every new interpreter to start a measurement too, and such a
// measurement, begun in a parser's interpreter, tore the process down when that interpreter ended
// (its data file's connection freed there). While this thread makes its interpreter, a hook of the
// runtime refuses those files: `site` passes over a `.pth` file it cannot open, and over a
// customize module that is not there.
thread_local bool t_making_interpreter = false;

bool ends_with(PyObject* text, const char* suffix) {
    if (text == nullptr || !PyUnicode_Check(text)) return false;
    PyObject* end = PyUnicode_FromString(suffix);
    if (end == nullptr) {
        PyErr_Clear();
        return false;
    }
    Py_ssize_t found = PyUnicode_Tailmatch(text, end, 0, PY_SSIZE_T_MAX, 1);
    Py_DECREF(end);
    if (found < 0) PyErr_Clear();
    return found == 1;
}

int refuse_site_start_up(const char* event, PyObject* args, void*) {
    if (!t_making_interpreter || !PyTuple_Check(args) || PyTuple_GET_SIZE(args) < 1) return 0;
    PyObject* first = PyTuple_GET_ITEM(args, 0);
    if (std::strcmp(event, "open") == 0 && ends_with(first, ".pth")) {
        PyErr_SetString(PyExc_OSError, "a parser's interpreter runs no start-up code of installed packages");
        return -1;
    }
    if (std::strcmp(event, "import") == 0 && first != nullptr && PyUnicode_Check(first) &&
        (PyUnicode_CompareWithASCIIString(first, "sitecustomize") == 0 ||
         PyUnicode_CompareWithASCIIString(first, "usercustomize") == 0)) {
        PyObject* message = PyUnicode_FromString("a parser's interpreter runs no start-up code of installed packages");
        if (message != nullptr) {
            PyErr_SetImportErrorSubclass(PyExc_ModuleNotFoundError, message, first, nullptr);
            Py_DECREF(message);
        }
        return -1;
    }
    return 0;
}

// With the main interpreter attached. A hook cannot be taken back, so it is added once, when the
// first parser's interpreter is made, and does nothing outside that making.
void hook_site_start_up() {
    static bool added = false;
    if (added) return;
    added = true;
    if (PySys_AddAuditHook(refuse_site_start_up, nullptr) != 0) PyErr_Clear();
}

// This thread's sub-interpreter, made on first use; null when none can be had.
SubInterpreter* thread_sub() {
    std::uint64_t generation = g_generation.load();
    if (t_sub.generation != generation) t_sub = {nullptr, generation, false};
    if (t_sub.sub != nullptr || t_sub.failed) return t_sub.sub;
    t_sub.failed = true;  // until it works
    if (closed()) return nullptr;
    hook_fork();

    // Making an interpreter needs some interpreter attached: the main one, for a moment.
    PyGILState_STATE state = PyGILState_Ensure();
    PyThreadState* main_tstate = PyThreadState_Get();
    hook_exit();
    PyInterpreterConfig config = {};
    config.use_main_obmalloc = 0;
    config.allow_fork = 0;
    config.allow_exec = 0;
    config.allow_threads = 0;
    config.allow_daemon_threads = 0;
    config.check_multi_interp_extensions = 1;
    config.gil = PyInterpreterConfig_OWN_GIL;
    PyThreadState* tstate = nullptr;
    hook_site_start_up();
    t_making_interpreter = true;
    PyStatus status = Py_NewInterpreterFromConfig(&tstate, &config);
    t_making_interpreter = false;
    if (PyStatus_Exception(status) || tstate == nullptr) {
        if (PyThreadState_GetUnchecked() != main_tstate) PyThreadState_Swap(main_tstate);
        PyGILState_Release(state);
        return nullptr;
    }
    // The new interpreter is attached with its own lock; the main one's lock was let go.
    quiet_warnings();
    PyEval_SaveThread();
    PyEval_RestoreThread(main_tstate);
    PyGILState_Release(state);

    std::lock_guard lock(g_mutex);
    if (g_closed || g_generation.load() != generation) {
        // The interpreter exited meanwhile; this one is left to the runtime.
        return nullptr;
    }
    g_subs.push_back({tstate, nullptr});
    t_sub = {&g_subs.back(), generation, false};
    return t_sub.sub;
}

// While the pool runs, the calling thread takes the main lock back for each file it parses, and a
// pool thread making its interpreter waits for that lock; by default a waiter asks for it only
// after 5 ms. A short switch interval hands it over within a file. Made and undone with the main
// interpreter attached.
class ShortSwitches {
public:
    ShortSwitches() {
        auto sys = py::import("sys");
        if (sys) {
            auto interval = py::call_method(sys->get(), "getswitchinterval");
            PyObject* shorter[] = {PyFloat_FromDouble(0.0002)};
            if (interval && shorter[0] && py::call_method(sys->get(), "setswitchinterval", shorter))
                saved_ = std::move(*interval);
            Py_XDECREF(shorter[0]);
        }
        PyErr_Clear();
    }
    ~ShortSwitches() {
        if (!saved_) return;
        if (auto sys = py::import("sys")) {
            PyObject* args[] = {saved_.get()};
            (void)py::call_method(sys->get(), "setswitchinterval", args);
        }
        PyErr_Clear();
    }
    ShortSwitches(const ShortSwitches&) = delete;
    ShortSwitches& operator=(const ShortSwitches&) = delete;

private:
    py::Ref saved_;
};

}  // namespace

Attached::Attached() noexcept {
    if (!Py_IsInitialized() || Py_IsFinalizing()) return;
    if (PyThreadState_GetUnchecked() != nullptr) {
        ok_ = true;
        return;
    }
    // A thread of the main interpreter that let its lock go (the caller waiting for the pool, or
    // a thread of the inspector) takes it back rather than starting an interpreter of its own.
    PyThreadState* own = PyGILState_GetThisThreadState();
    if (own != nullptr && PyThreadState_GetInterpreter(own) == PyInterpreterState_Main()) {
        PyEval_RestoreThread(own);
        ok_ = restored_ = true;
        return;
    }
    SubInterpreter* sub = thread_sub();
    if (sub == nullptr) return;
    PyEval_RestoreThread(sub->tstate);
    ok_ = restored_ = true;
}

Attached::~Attached() {
    if (restored_) PyEval_SaveThread();
}

std::unique_ptr<InterpreterData>* interpreter_data() noexcept {
    PyThreadState* tstate = PyThreadState_GetUnchecked();
    if (tstate == nullptr) return nullptr;
    PyInterpreterState* interp = PyThreadState_GetInterpreter(tstate);
    if (interp == PyInterpreterState_Main()) {
        hook_exit();
        return &g_main_data;
    }
    if (t_sub.sub != nullptr && t_sub.generation == g_generation.load() && t_sub.sub->tstate == tstate)
        return &t_sub.sub->data;
    return nullptr;
}

std::uint64_t file_bytes(std::span<const std::string> paths) {
    std::uint64_t total = 0;
    for (const std::string& path : paths) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    }
    return total;
}

namespace {

unsigned cores() noexcept { return static_cast<unsigned>(threads::usable_cores()); }

// How long a job's caller waits for its helpers to make their interpreters: seven made at once take
// about 20 ms on an idle machine.
constexpr std::chrono::milliseconds kMostWaitForInterpreters{50};

// One thread per `kPoolBytes` of source at most: each costs a sub-interpreter's start-up the first
// time it parses, which only a share of work that size pays back.
unsigned threads_for(std::uint64_t bytes) noexcept {
    std::uint64_t wanted = std::max<std::uint64_t>(2, bytes / kPoolBytes);
    return static_cast<unsigned>(std::min<std::uint64_t>(wanted, cores()));
}

// Ends the given sub-interpreters (of threads that are gone) on the calling thread, as `end_all`
// does at exit; those ended already, with all the others or lost to a fork, are left alone.
void end_subs(const std::vector<SubInterpreter*>& which) {
    std::list<SubInterpreter> ending;
    {
        std::lock_guard lock(g_mutex);
        if (g_closed) return;
        for (SubInterpreter* sub : which) {
            auto it = std::find_if(g_subs.begin(), g_subs.end(), [&](const SubInterpreter& s) { return &s == sub; });
            if (it != g_subs.end()) ending.splice(ending.end(), g_subs, it);
        }
    }
    if (ending.empty()) return;
    // The main interpreter's lock, when the caller holds it, is let go meanwhile and taken back.
    PyThreadState* main_tstate = PyThreadState_GetUnchecked() != nullptr ? PyEval_SaveThread() : nullptr;
    for (SubInterpreter& sub : ending) {
        PyEval_RestoreThread(sub.tstate);
        sub.data.reset();
        Py_EndInterpreter(sub.tstate);  // leaves no thread state attached
    }
    if (main_tstate != nullptr) PyEval_RestoreThread(main_tstate);
}

// The parser's own threads, started on demand, so that each keeps its sub-interpreter from one job
// to the next: a general pool hands work to whichever worker is free, and every new one would
// start an interpreter again. The caller works too and waits for the rest. Once project code may
// run in the process (`end_own_threads`), the threads and their interpreters end with each job:
// code that forks must find a process of one thread.
class Pool {
public:
    void run(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) {
        std::lock_guard one_job(run_mutex_);  // callers on several threads take turns
        {
            std::lock_guard lock(mutex_);
            while (threads_.size() + 1 < threads) {
                threads_.emplace_back(&Pool::work, this, static_cast<unsigned>(threads_.size()));
            }
            task_ = &task;
            count_ = count;
            next_.store(0);
            helpers_ = threads - 1;
            prepared_ = 0;
            ++job_;
        }
        wake_.notify_all();
        // Making an interpreter takes the main interpreter's lock again and again, and this thread,
        // parsing, holds that lock for a whole file at a time: made beside it, one took 40-90 ms
        // where alone it takes 10, and its first file, taken before, came last of all. So the
        // caller waits, with that lock let go, until every helper has its interpreter (at once
        // from the second job on), and only then do all of them take files. A helper that has not
        // made it by kMostWaitForInterpreters (its core taken by other work) joins in once it has:
        // it takes no file before.
        {
            std::unique_lock lock(mutex_);
            idle_.wait_for(lock, kMostWaitForInterpreters, [&] { return prepared_ >= helpers_; });
        }
        drain(task, count);
        {
            std::unique_lock lock(mutex_);
            idle_.wait(lock, [&] { return active_ == 0; });
            task_ = nullptr;  // a helper waking late finds nothing to do
        }
        if (!keep_.load()) end_threads();
    }

    // Ends the threads and their interpreters, now and after every later job.
    void end_own_threads() {
        std::lock_guard one_job(run_mutex_);
        keep_.store(false);
        end_threads();
    }

private:
    std::mutex run_mutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<std::thread> threads_;
    std::vector<SubInterpreter*> left_subs_;  // of threads that ended, still to be ended themselves
    bool stopping_ = false;
    std::atomic<bool> keep_{true};
    unsigned helpers_ = 0;  // how many workers the current job takes
    unsigned active_ = 0;   // workers inside the current job
    unsigned prepared_ = 0;  // workers of the current job whose interpreter is made (or cannot be)
    std::uint64_t job_ = 0;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t count_ = 0;
    std::atomic<std::size_t> next_{0};

    // This thread's interpreter, made now rather than inside its first task. Nothing without Python.
    static void make_interpreter() {
        if (Py_IsInitialized() && !Py_IsFinalizing()) (void)thread_sub();
    }

    void drain(const std::function<void(std::size_t)>& task, std::size_t count) {
        for (std::size_t i; (i = next_.fetch_add(1)) < count;) task(i);
    }

    // With `run_mutex_` held: no job runs. The threads go first, then their interpreters.
    void end_threads() {
        std::vector<std::thread> ending;
        {
            std::lock_guard lock(mutex_);
            if (threads_.empty()) return;
            stopping_ = true;
            ending.swap(threads_);
        }
        wake_.notify_all();
        for (auto& t : ending) t.join();
        std::vector<SubInterpreter*> subs;
        {
            std::lock_guard lock(mutex_);
            stopping_ = false;
            subs.swap(left_subs_);
        }
        if (Py_IsInitialized() && !Py_IsFinalizing()) end_subs(subs);
    }

    void work(unsigned index) {
        std::uint64_t seen = 0;
        for (;;) {
            const std::function<void(std::size_t)>* task;
            std::size_t count;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return job_ != seen || stopping_; });
                if (stopping_) break;
                seen = job_;
                if (task_ == nullptr || index >= helpers_) continue;
                task = task_;
                count = count_;
                ++active_;
            }
            make_interpreter();
            {
                std::lock_guard lock(mutex_);
                ++prepared_;
            }
            idle_.notify_all();
            drain(*task, count);
            {
                std::lock_guard lock(mutex_);
                --active_;
            }
            idle_.notify_all();
        }
        if (t_sub.sub != nullptr && t_sub.generation == g_generation.load()) {
            std::lock_guard lock(mutex_);
            left_subs_.push_back(t_sub.sub);
        }
        t_sub = {};
    }
};

// Never destroyed: its threads, while it keeps them, wait for work until the process ends.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

}  // namespace

void end_own_threads() { pool().end_own_threads(); }

bool worth_the_pool(std::size_t count, std::uint64_t bytes) noexcept {
    return count >= 2 && bytes >= kPoolBytes && cores() > 1;
}

void for_each(std::size_t count, std::uint64_t bytes, const std::function<void(std::size_t)>& task) {
    if (!worth_the_pool(count, bytes)) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    // The pool's threads need the main lock for a moment when they make their interpreters, and
    // the caller runs no Python while it waits.
    std::optional<ShortSwitches> short_switches;
    std::optional<py::Unlocked> unlocked;
    if (Py_IsInitialized() && PyThreadState_GetUnchecked() != nullptr) {
        short_switches.emplace();
        unlocked.emplace();
    }
    // `threads_for` is capped at the core count already.
    pool().run(count, static_cast<unsigned>(std::min<std::uint64_t>(threads_for(bytes), count)), task);
}

}  // namespace vornale::discovery::parser_threads
