#include "bridge/precompile.hpp"

#include <Python.h>
#include <marshal.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <expected>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bridge/assert_rewriter.hpp"
#include "core/files/cache_dir.hpp"
#include "core/files/checksum.hpp"
#include "core/files/read_regular.hpp"
#include "core/files/write_whole.hpp"
#include "core/py/py.hpp"

namespace vornale::bridge {

namespace {

using py::Ref;

// The loader's `CODE_FOLDER`, under the run's cache folder.
constexpr const char* kCodeFolder = "code";
constexpr std::string_view kPycache = "/__pycache__";

// The path as the loader resolves it (`_modload.canonical`): every link followed.
std::optional<std::string> resolved(std::string_view path) {
    std::string given(path);
    char* real = ::realpath(given.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
}

// `_modload._cache_path`: `{directory}/__pycache__/{stem}{suffix}`.
std::string cache_location(const std::string& path, const std::string& suffix) {
    std::size_t slash = path.rfind('/');
    std::string directory = path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    if (name.ends_with(".py")) name.resize(name.size() - 3);
    return directory + std::string(kPycache) + "/" + name + suffix;
}

// The loader's key of the source: its 16-byte BLAKE2b digest (also what names a kept entry).
std::optional<std::string> source_key(std::string_view raw) {
    auto module = py::import("_blake2");
    if (!module) return std::nullopt;
    auto hasher = py::getattr(module->get(), "blake2b");
    if (!hasher) return std::nullopt;
    Ref data = Ref::steal(PyBytes_FromStringAndSize(raw.data(), static_cast<Py_ssize_t>(raw.size())));
    Ref kwargs = Ref::steal(Py_BuildValue("{s:i}", "digest_size", 16));
    if (!data || !kwargs) return std::nullopt;
    PyObject* args[] = {data.get()};
    auto hashed = py::call(hasher->get(), args, kwargs.get());
    if (!hashed) return std::nullopt;
    auto digest = py::call_method(hashed->get(), "digest");
    if (!digest || !PyBytes_Check(digest->get())) return std::nullopt;
    return std::string(PyBytes_AS_STRING(digest->get()), static_cast<std::size_t>(PyBytes_GET_SIZE(digest->get())));
}

// `_modload._kept_path`: `{folder}/{digest of the path, relative to the root below it}{suffix}`.
std::optional<std::string> kept_location(const CodeCache& cache, const std::string& path) {
    std::string_view name = path;
    if (name.starts_with(cache.root)) name.remove_prefix(cache.root.size());
    auto digest = source_key(name);
    if (!digest) return std::nullopt;
    std::string file = cache.folder + "/";
    file.reserve(file.size() + 2 * digest->size() + cache.suffix.size());
    for (unsigned char byte : *digest) file += fmt::format("{:02x}", byte);
    return file + cache.suffix;
}

bool stored_already(const std::string& file, std::string_view header) {
    auto existing = files::read_regular_file(file);
    return existing && std::string_view(*existing).starts_with(header);
}

// The last line of a function, nested definitions included (`_failure.function_line_range`).
std::optional<long> last_line(PyObject* code) {
    long last = 0;
    auto lines = py::call_method(code, "co_lines");
    if (!lines) return std::nullopt;
    Ref iterator = Ref::steal(PyObject_GetIter(lines->get()));
    if (!iterator) return std::nullopt;
    while (Ref entry = Ref::steal(PyIter_Next(iterator.get()))) {
        if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 3) continue;
        PyObject* line = PyTuple_GET_ITEM(entry.get(), 2);
        if (line == Py_None || !PyLong_Check(line)) continue;
        long value = PyLong_AsLong(line);
        if (value == -1 && PyErr_Occurred()) return std::nullopt;
        if (value != 0) last = std::max(last, value);
    }
    if (PyErr_Occurred()) return std::nullopt;
    auto consts = py::getattr(code, "co_consts");
    if (!consts || !PyTuple_Check(consts->get())) return std::nullopt;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts->get()); ++i) {
        PyObject* inner = PyTuple_GET_ITEM(consts->get(), i);
        if (!PyCode_Check(inner)) continue;
        auto nested = last_line(inner);
        if (!nested) return std::nullopt;
        last = std::max(last, *nested);
    }
    return last;
}

// `_modload._function_lines`: {(function name, first line): its message-less assert lines, or None
// where two functions of one name and first line differ}.
Ref function_lines(PyObject* code, PyObject* names) {
    Ref found = Ref::steal(PyDict_New());
    if (!found) return {};
    std::vector<Ref> pending{Ref::borrow(code)};
    while (!pending.empty()) {
        Ref current = std::move(pending.back());
        pending.pop_back();
        auto consts = py::getattr(current.get(), "co_consts");
        if (!consts || !PyTuple_Check(consts->get())) return {};
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(consts->get()); ++i) {
            PyObject* inner = PyTuple_GET_ITEM(consts->get(), i);
            if (!PyCode_Check(inner)) continue;
            pending.push_back(Ref::borrow(inner));
            auto name = py::getattr(inner, "co_name");
            if (!name) return {};
            PyObject* listed = PyDict_GetItemWithError(names, name->get());
            if (listed == nullptr) {
                if (PyErr_Occurred()) return {};
                continue;
            }
            int listed_any = PyObject_IsTrue(listed);
            if (listed_any < 0) return {};
            if (listed_any == 0) continue;
            auto first_object = py::getattr(inner, "co_firstlineno");
            if (!first_object) return {};
            long first = PyLong_AsLong(first_object->get());
            if (first == -1 && PyErr_Occurred()) return {};
            auto nested_last = last_line(inner);
            if (!nested_last) return {};
            const long last = std::max(first, *nested_last);
            Ref lines = Ref::steal(PyList_New(0));
            Ref iterator = Ref::steal(PyObject_GetIter(listed));
            if (!lines || !iterator) return {};
            while (Ref n = Ref::steal(PyIter_Next(iterator.get()))) {
                if (!PyLong_Check(n.get())) continue;
                int overflow = 0;
                long long value = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
                if (overflow != 0 || (value == -1 && PyErr_Occurred())) {
                    PyErr_Clear();
                    continue;
                }
                if (value > 0 && first <= value && value <= last && PyList_Append(lines.get(), n.get()) < 0) return {};
            }
            if (PyErr_Occurred()) return {};
            Ref key = Ref::steal(PyTuple_Pack(2, name->get(), first_object->get()));
            if (!key) return {};
            PyObject* before = PyDict_GetItemWithError(found.get(), key.get());
            if (before == nullptr && PyErr_Occurred()) return {};
            PyObject* value = lines.get();
            if (before != nullptr) {
                int same = PyObject_RichCompareBool(before, lines.get(), Py_EQ);
                if (same < 0) return {};
                if (same == 0) value = Py_None;
            }
            if (PyDict_SetItem(found.get(), key.get(), value) < 0) return {};
        }
    }
    return found;
}

// The collector stays off while the tree is rewritten and compiled (see `_modload._compiled`).
class CollectorOff {
public:
    CollectorOff() : was_(PyGC_Disable()) {}
    ~CollectorOff() {
        if (was_) PyGC_Enable();
    }
    CollectorOff(const CollectorOff&) = delete;
    CollectorOff& operator=(const CollectorOff&) = delete;

private:
    int was_;
};

// {first line: `def` line} of the decorated functions (`_modload._decorated_def_lines`).
Ref def_lines(const DecoratedLines& decorated) {
    Ref table = Ref::steal(PyDict_New());
    if (!table) return {};
    for (const auto& [first, def] : decorated) {
        Ref key = Ref::steal(PyLong_FromLongLong(first));
        Ref value = Ref::steal(PyLong_FromLongLong(def));
        if (!key || !value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0) return {};
    }
    return table;
}

// (code, bare-assert table, function lines, def lines) marshalled, as the loader stores them.
std::optional<std::string> compiled_payload(const std::string& path, PyObject* tree, int optimize) {
    CollectorOff collector_off;
    DecoratedLines decorated;
    auto bare = rewrite_tree(tree, &decorated);
    if (!bare) return std::nullopt;
    Ref defs = def_lines(decorated);
    if (!defs) return std::nullopt;
    auto builtins = py::import("builtins");
    if (!builtins) return std::nullopt;
    auto compile = py::getattr(builtins->get(), "compile");
    if (!compile) return std::nullopt;
    Ref filename = py::str(path);
    Ref mode = Ref::steal(PyUnicode_FromString("exec"));
    Ref flags = Ref::steal(PyLong_FromLong(0));
    Ref level = Ref::steal(PyLong_FromLong(optimize));
    if (!filename || !mode || !flags || !level) return std::nullopt;
    PyObject* args[] = {tree, filename.get(), mode.get(), flags.get(), Py_True, level.get()};
    auto code = py::call(compile->get(), args);
    if (!code) return std::nullopt;
    Ref lines = PyDict_GET_SIZE(bare->get()) > 0 ? function_lines(code->get(), bare->get()) : Ref::steal(PyDict_New());
    if (!lines) return std::nullopt;
    Ref payload = Ref::steal(PyTuple_Pack(4, code->get(), bare->get(), lines.get(), defs.get()));
    if (!payload) return std::nullopt;
    Ref marshalled = Ref::steal(PyMarshal_WriteObjectToString(payload.get(), Py_MARSHAL_VERSION));
    if (!marshalled || !PyBytes_Check(marshalled.get())) return std::nullopt;
    return std::string(PyBytes_AS_STRING(marshalled.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(marshalled.get())));
}

}  // namespace

std::optional<CodeCache> code_cache(const std::string& rootdir) {
    auto loader = py::import("vornale._bridge._modload");
    auto sys = py::import("sys");
    if (!loader || !sys) {
        PyErr_Clear();
        return std::nullopt;
    }
    auto magic = py::getattr(loader->get(), "_CACHE_MAGIC");
    auto suffix = py::getattr(loader->get(), "_CACHE_SUFFIX");
    auto no_bytecode = py::getattr(sys->get(), "dont_write_bytecode");
    const int writes = no_bytecode ? PyObject_Not(no_bytecode->get()) : -1;
    auto flags = py::getattr(sys->get(), "flags");
    std::optional<Ref> optimize;
    if (flags) {
        if (auto level = py::getattr(flags->get(), "optimize")) optimize = std::move(*level);
    }
    if (!magic || !suffix || writes < 0 || !optimize || !PyBytes_Check(magic->get()) || !PyUnicode_Check(suffix->get()) ||
        !PyLong_Check(optimize->get())) {
        PyErr_Clear();
        return std::nullopt;
    }
    const char* text = PyUnicode_AsUTF8(suffix->get());
    long level = PyLong_AsLong(optimize->get());
    if (text == nullptr || level < INT_MIN || level > INT_MAX || PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    CodeCache out{std::string(PyBytes_AS_STRING(magic->get()), static_cast<std::size_t>(PyBytes_GET_SIZE(magic->get()))),
                  text, static_cast<int>(level), writes == 1, {}, {}};
    if (!out.write_files && !rootdir.empty()) {
        auto root = resolved(rootdir);
        std::expected<std::string, std::string> made = std::unexpected(std::string("unresolved"));
        if (root) made = files::make_cache_dir(*root);
        if (made) {
            std::string folder = *made + "/" + kCodeFolder;
            struct stat st {};
            // The folder is the run's own: a link planted in its place would send the files elsewhere.
            if ((::mkdir(folder.c_str(), 0777) == 0 || errno == EEXIST) && ::lstat(folder.c_str(), &st) == 0 &&
                S_ISDIR(st.st_mode)) {
                out.folder = std::move(folder);
                out.root = *root == "/" ? *root : *root + "/";
            }
        }
    }
    return out;
}

std::vector<char> code_stored(const CodeCache& cache, std::span<const std::string> paths) {
    std::vector<char> out(paths.size(), 1);
    if (!cache.write_files) return out;
    // A suite's files share a few folders: each is resolved and its `__pycache__` listed once.
    std::unordered_map<std::string, std::string> resolved_folders;
    std::unordered_map<std::string, std::unordered_set<std::string>> listings;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat st {};
        if (::lstat(paths[i].c_str(), &st) != 0) continue;
        std::string real;
        if (S_ISLNK(st.st_mode)) {
            auto target = resolved(paths[i]);
            if (!target) continue;
            real = std::move(*target);
        } else {
            std::size_t slash = paths[i].rfind('/');
            std::string folder = slash == std::string::npos ? "." : paths[i].substr(0, slash);
            auto [at, fresh] = resolved_folders.try_emplace(folder);
            if (fresh) at->second = resolved(folder).value_or("");
            if (at->second.empty()) continue;
            real = at->second + "/" + paths[i].substr(slash == std::string::npos ? 0 : slash + 1);
        }
        std::string location = cache_location(real, cache.suffix);
        std::size_t slash = location.rfind('/');
        auto [listing, fresh] = listings.try_emplace(location.substr(0, slash));
        if (fresh)
            if (DIR* dir = ::opendir(listing->first.c_str())) {
                while (const dirent* entry = ::readdir(dir)) listing->second.emplace(entry->d_name);
                ::closedir(dir);
            }
        out[i] = listing->second.contains(location.substr(slash + 1)) ? 1 : 0;
    }
    return out;
}

Ahead compile_ahead(const CodeCache& cache, std::string_view path, std::string_view raw, PyObject* tree) {
    auto real = resolved(path);
    if (!real || real->find('/') == std::string::npos) return {};
    auto key = source_key(raw);
    if (!key) {
        PyErr_Clear();
        return {};
    }
    // Where the entry is stored: beside the source, in the run's cache folder while bytecode writing is
    // off, or nowhere (this run's memory only).
    std::string file;
    if (cache.write_files) {
        file = cache_location(*real, cache.suffix);
    } else if (!cache.folder.empty()) {
        auto kept = kept_location(cache, *real);
        if (!kept) {
            PyErr_Clear();
            return {};
        }
        file = std::move(*kept);
    }
    std::string header = cache.magic + *key;
    if (!file.empty() && stored_already(file, header)) return StoredAlready{};
    auto payload = compiled_payload(*real, tree, cache.optimize);
    if (!payload) {
        PyErr_Clear();
        return {};
    }
    CompiledAhead out{std::move(*real), std::move(header), std::move(file)};
    out.entry += *payload;
    // Sealed as the loader seals its own entries (`_modload._sealed`): the checksum of all before it.
    const std::uint32_t sum = files::checksum(out.entry);
    for (int i = 0; i < 4; ++i) out.entry.push_back(static_cast<char>((sum >> (8 * i)) & 0xff));
    return out;
}

namespace {

// `store`; `known` is a folder that exists already (made or found for an earlier entry), and becomes
// this entry's.
bool store_in(const CompiledAhead& compiled, std::string& known) {
    if (compiled.file.empty()) return false;
    // The run's cache folder is made with the settings; a `__pycache__` folder may be missing.
    const std::string_view folder = std::string_view(compiled.file).substr(0, compiled.file.rfind('/'));
    if (folder != known) {
        if (folder.ends_with(kPycache) && ::mkdir(std::string(folder).c_str(), 0777) != 0 && errno != EEXIST)
            return false;
        known = folder;
    }
    return files::write_whole_file(compiled.file, compiled.entry).has_value();
}

}  // namespace

bool store(const CompiledAhead& compiled) {
    std::string known;
    return store_in(compiled, known);
}

std::optional<CompiledAhead> precompile(const CodeCache& cache, std::string_view path, std::string_view raw,
                                        PyObject* tree) {
    Ahead ahead_of = compile_ahead(cache, path, raw, tree);
    auto* compiled = std::get_if<CompiledAhead>(&ahead_of);
    if (compiled == nullptr) return std::nullopt;
    (void)store(*compiled);  // this run has the entry either way
    return std::move(*compiled);
}

// Entries waiting beyond this many mean the storing thread has fallen behind (it lost its core on a
// loaded machine): a pushing thread then stores its own entry rather than adding to a backlog that
// `finish` would store alone at the end.
constexpr std::size_t kBacklog = 16;

struct StoreBehind::State {
    bool hold = false;
    std::mutex mutex;                  // guards `queue` and `done`
    std::vector<CompiledAhead> queue;  // pushed, not yet taken by a storing thread
    std::vector<CompiledAhead> done;
    std::mutex storing;                // held by the one thread storing the queue
    std::string known_folder;          // made (or found) for the last entry; guarded by `storing`

    // Stores what is queued, batch after batch, until the queue is empty. `storing` held.
    void drain() {
        std::vector<CompiledAhead> batch;
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) return;
                batch.swap(queue);
            }
            for (const auto& compiled : batch) (void)store_in(compiled, known_folder);
            std::lock_guard lock(mutex);
            done.insert(done.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
            batch.clear();
        }
    }
};

StoreBehind::StoreBehind(bool hold) : state_(std::make_unique<State>()) { state_->hold = hold; }

StoreBehind::~StoreBehind() = default;

void StoreBehind::push(CompiledAhead compiled) {
    if (state_->hold) {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(compiled));
        return;
    }
    std::unique_lock storing(state_->storing, std::try_to_lock);
    if (!storing) {
        {
            std::lock_guard lock(state_->mutex);
            if (state_->queue.size() < kBacklog) {
                state_->queue.push_back(std::move(compiled));
                return;
            }
        }
        std::string known;
        (void)store_in(compiled, known);
        std::lock_guard lock(state_->mutex);
        state_->done.push_back(std::move(compiled));
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->queue.push_back(std::move(compiled));
    }
    state_->drain();
}

std::vector<CompiledAhead> StoreBehind::finish() {
    std::lock_guard storing(state_->storing);
    if (state_->hold) {
        std::lock_guard lock(state_->mutex);
        return std::exchange(state_->queue, {});
    }
    state_->drain();
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->done, {});
}

namespace {

// The storing process: the read end of the pipe whose write end only it holds (end of file once it
// is done), and its process id, to stop it should it never end.
int g_storing = -1;
pid_t g_storing_pid = -1;

// Keeps the signal's disposition when ignored (`nohup`), else its default: the run's own handlers are
// Python's, and the storing process runs none of it.
void default_unless_ignored(int signum) {
    struct sigaction now {};
    if (::sigaction(signum, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) ::signal(signum, SIG_DFL);
}

// One entry as the storing process writes it, laid out before the fork: the folder to make (a
// `__pycache__` that may be missing; empty: none) and the room for its temporary's name.
struct Laid {
    const CompiledAhead* compiled = nullptr;
    std::string folder;
    std::string scratch;
};

std::vector<Laid> lay_out(const std::vector<CompiledAhead>& entries) {
    std::vector<Laid> out;
    out.reserve(entries.size());
    for (const auto& compiled : entries) {
        if (compiled.file.empty()) continue;
        Laid laid{&compiled, compiled.file.substr(0, compiled.file.rfind('/')), {}};
        if (!std::string_view(laid.folder).ends_with(kPycache)) laid.folder.clear();
        laid.scratch.resize(compiled.file.size() + files::kForkedScratch);
        out.push_back(std::move(laid));
    }
    return out;
}

// The storing process's work: system calls only, as `store_in` would make them.
void store_laid(std::vector<Laid>& laid) noexcept {
    const std::string* made = nullptr;
    for (Laid& entry : laid) {
        if (!entry.folder.empty() && (made == nullptr || *made != entry.folder)) {
            if (::mkdir(entry.folder.c_str(), 0777) != 0 && errno != EEXIST) continue;
            made = &entry.folder;
        }
        (void)files::write_whole_file_forked(entry.compiled->file, entry.compiled->entry, entry.scratch);
    }
}

void wait_at_exit() { (void)wait_until_stored(); }

}  // namespace

bool store_apart(const std::vector<CompiledAhead>& entries) {
    (void)wait_until_stored();
    static const bool waits_at_exit = std::atexit(wait_at_exit) == 0;
    if (!waits_at_exit) return false;
    // The run has threads of its own here (the timing cache's reader, the parser's pool), and one
    // of them may hold a lock of the allocator at the fork: in the child it is never let go. So the
    // children allocate nothing and make system calls only, and are made with `_Fork`, which runs
    // none of the handlers registered for forks (those free memory, for a child that goes on).
    std::vector<Laid> laid = lay_out(entries);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    const pid_t child = ::_Fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    if (child == 0) {
        // The child only starts the storing process, tells its id, and leaves, so that this one's
        // parent has no child left to wait for. Neither touches the interpreter.
        ::close(ends[0]);
        const pid_t storing = ::_Fork();
        if (storing != 0) {
            if (storing < 0 || ::write(ends[1], &storing, sizeof storing) != static_cast<ssize_t>(sizeof storing))
                ::_exit(1);
            ::_exit(0);
        }
        for (int signum : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) default_unless_ignored(signum);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            for (int fd : {0, 1, 2}) ::dup2(null, fd);  // holds none of the run's output open
        }
        store_laid(laid);
        ::_exit(0);  // the pipe's write end goes with it
    }
    ::close(ends[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    pid_t storing = -1;
    // Written before the child left: there to read without waiting.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
        ::read(ends[0], &storing, sizeof storing) != static_cast<ssize_t>(sizeof storing) || storing <= 0) {
        // A storing process that was started but never named still ends on its own.
        ::close(ends[0]);
        return false;
    }
    g_storing = ends[0];
    g_storing_pid = storing;
    return true;
}

bool wait_until_stored(std::chrono::milliseconds bound) {
    if (g_storing < 0) return true;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    bool ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        struct pollfd end {g_storing, POLLIN, 0};
        const int ready = ::poll(&end, 1, static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
        if (ready < 0 && errno == EINTR) continue;
        ended = ready > 0;
        break;
    }
    // Still holding the pipe open, so still there: its id is its own.
    if (!ended) ::kill(g_storing_pid, SIGKILL);
    ::close(g_storing);
    g_storing = -1;
    g_storing_pid = -1;
    return ended;
}

void hand_to_loader(std::vector<CompiledAhead> entries) {
    if (entries.empty()) return;
    Ref table = Ref::steal(PyDict_New());
    if (!table) {
        PyErr_Clear();
        return;
    }
    for (auto& ahead : entries) {
        Ref key = py::str(ahead.path);
        Ref value = Ref::steal(PyBytes_FromStringAndSize(ahead.entry.data(), static_cast<Py_ssize_t>(ahead.entry.size())));
        if (!key || !value || PyDict_SetItem(table.get(), key.get(), value.get()) < 0) {
            PyErr_Clear();
            return;
        }
        std::string().swap(ahead.entry);  // the bytes object holds its own copy
    }
    auto loader = py::import("vornale._bridge._modload");
    if (!loader) {
        PyErr_Clear();
        return;
    }
    PyObject* args[] = {table.get()};
    if (!py::call_method(loader->get(), "keep_compiled_ahead", args)) PyErr_Clear();
}

}  // namespace vornale::bridge
