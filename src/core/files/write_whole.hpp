// Writing a file whole: readers see the old content or the new, never a part.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace vornale::files {

// Writes the whole content through a temporary file beside the target and renames it over the
// target, so a reader never sees half a file. The temporary is a new file of a name nobody can
// guess, made only where nothing stands (a link planted under a temporary name is never followed);
// what stands at the target's own name, a link included, is replaced. For the run's own files
// (caches). The error is the system's text.
std::expected<void, std::string> write_whole_file(const std::string& path, std::string_view content);
// The same with the content in pieces, written one after the other.
std::expected<void, std::string> write_whole_file(const std::string& path, std::span<const std::string_view> pieces);

// `write_whole_file` for a process forked from one with other threads, which may only make system
// calls until it ends: a lock another thread held at the fork (the allocator's) is never let go in
// the child, and the first allocation there would wait for it forever. Nothing is allocated: the
// temporary's name is made in `scratch`, laid out before the fork with at least `path.size() +
// kForkedScratch` bytes. False when the file could not be written (the temporary is removed).
inline constexpr std::size_t kForkedScratch = 40;
bool write_whole_file_forked(const std::string& path, std::string_view content, std::span<char> scratch) noexcept;

// Writes to what the path names, for a file the user named (a report): a symbolic link is followed
// to its target, which is written whole as above beside it (a dangling link gets its target made);
// a FIFO, a terminal or another device is opened for writing and written as a shell's `>` would
// (opening a FIFO waits for a reader; a stop signal ends the wait with an error); a directory is
// refused, and folders of the path that are missing are made. A link or a FIFO that another user
// put in a sticky folder anyone may write is neither followed nor opened (the kernel's rule with
// `fs.protected_symlinks` and `fs.protected_fifos` set, whatever this machine sets). The error says
// what went wrong with the path.
std::expected<void, std::string> write_through_file(const std::string& path, std::string_view content);

// Makes the folders `write_through_file` would make and answers what writing to `path` would run
// into before any byte is written: a directory, a folder that cannot be made, a link that leads
// nowhere it can write, or one another user planted. Empty when the path can be written.
std::string prepare_write_through(const std::string& path);

}  // namespace vornale::files
