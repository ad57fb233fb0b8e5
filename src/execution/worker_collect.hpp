// Collection by the run's workers: test files handed to workers started ahead of the run, each
// imported and collected there instead of in the calling process, their items sent back before any
// test runs.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "collect/collection.hpp"
#include "core/types/item.hpp"
#include "execution/parallel.hpp"
#include "execution/worker_process.hpp"

namespace vornale::execution {

// What a worker answered for one file (see collect::WorkerCollected).
using WorkerCollected = collect::WorkerCollected;

// When the calling process collects files itself, besides those of a worker that fails.
enum class CollectHere {
    // Until a worker is ready, in file order; then the workers take the rest. For a run whose
    // tests all run on workers: what this process imports a worker imports again.
    WhileWorkersStart,
    // The same, and after that from the end of the queue whenever no worker has answered, for a
    // run that may yet keep its tests in this process.
    Throughout,
};

// How the calling process collects beside its workers. With `workers_late_after`, it collects
// nothing while the workers start until that long after the first of them was started: a run
// whose tests all run on workers gains nothing by importing a file one of them imports again,
// and a slow import taken here before a worker is ready holds the whole run back.
struct CollectAlongside {
    CollectHere here = CollectHere::WhileWorkersStart;
    std::chrono::milliseconds workers_late_after{0};
    // Whether importing `files[index]` here would import a package this process does not hold
    // yet: what that takes cannot be told from the imports here, and a worker pays it as well.
    // None: every file is judged by what an import here typically takes.
    std::function<bool(std::size_t index)> brings_new_packages;
};

// Collects `files` in `workers`, in batches taken by whichever worker is free, and answers per file
// in the order of `files`. As many workers as half the cores hold beside the calling process are
// handed their first batches at once, to begin on as soon as they are up (where the task fits
// their input pipe whole; a run that may keep its tests here keeps half the files); the others
// take files once they have said that they wait for their first task. Meanwhile the calling
// process collects the files left itself, so that quick imports never wait for a start (and later,
// or only once the workers are late, as `alongside` says); a worker late to start gives its files
// back. `collect_here(index)` collects a file in the calling process, and its answer stays empty:
// so are the files of a worker that ends or speaks out of turn, which is killed and removed from
// `workers`. Reads on the calling thread: no
// thread of the run's own starts. Once an interrupt is requested nothing more is collected, and the
// files not collected by then stay empty.
std::vector<WorkerCollected> collect_in_workers(std::vector<WorkerProcess>& workers, const WorkerPayloads& payloads,
                                                const std::string& rootdir, const std::vector<std::string>& files,
                                                const std::function<void(std::size_t)>& collect_here,
                                                CollectAlongside alongside = {});

}  // namespace vornale::execution
