// Where Python source gets parsed. The parser is CPython's own, so every parse needs an attached
// interpreter. A thread that already holds one (the main thread with its lock) parses there; a
// thread of the main interpreter that let its lock go takes it back; any other thread parses in a
// sub-interpreter of its own, with its own lock, made once per thread and kept until the
// interpreter exits. So the parser's threads parse side by side and never wait for the main
// interpreter's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace vornale::discovery::parser_threads {

// Attaches an interpreter to the calling thread for its lifetime (nothing when one is attached
// already). `ok()` is false when none can be had (Python not running, or shutting down).
class Attached {
public:
    Attached() noexcept;
    ~Attached();
    Attached(const Attached&) = delete;
    Attached& operator=(const Attached&) = delete;

    bool ok() const noexcept { return ok_; }

private:
    bool ok_ = false;
    bool restored_ = false;
};

// Runs `task(i)` for every i below `count`. Little work (few files, few bytes) runs on the calling
// thread in order, so that a small suite never pays for starting sub-interpreters; more runs on
// the parser's own threads (as many as the work's size pays for, started once and kept, each with
// its sub-interpreter) and the caller, with the main interpreter's lock released meanwhile.
// `bytes` is the work's size, the sum of the files' sizes. Callers on several threads take turns.
void for_each(std::size_t count, std::uint64_t bytes, const std::function<void(std::size_t)>& task);

// Project code may run in this process from now on: the parser's own threads end now, with their
// interpreters, and from now on at the end of each `for_each` that started them, so that code which
// forks (or counts threads) finds the process it would find under a plain interpreter.
void end_own_threads();

// The summed sizes of the files (missing ones count 0), the `bytes` of `for_each`.
std::uint64_t file_bytes(std::span<const std::string> paths);

// Whether `for_each` would use the pool for this much work.
bool worth_the_pool(std::size_t count, std::uint64_t bytes) noexcept;

// What the parser keeps per interpreter (its node types and attribute names). Destroyed with the
// interpreter's lock held, before the interpreter ends.
struct InterpreterData {
    virtual ~InterpreterData() = default;
};

// The slot for the attached interpreter's data: the main interpreter's or the calling thread's
// own sub-interpreter's. Null for any other interpreter (the caller then keeps its data itself).
std::unique_ptr<InterpreterData>* interpreter_data() noexcept;

}  // namespace vornale::discovery::parser_threads
