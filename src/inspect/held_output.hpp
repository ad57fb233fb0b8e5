// Keeps whatever the process prints to its standard output and error while the inspector owns the
// screen (conftest prints, warnings, logging from the loader thread) off the full-screen view, and
// prints it once the terminal is back to normal.
#pragma once

#include <expected>
#include <string>

namespace vornale::inspect {

class HeldOutput {
public:
    HeldOutput() = default;
    ~HeldOutput();
    HeldOutput(const HeldOutput&) = delete;
    HeldOutput& operator=(const HeldOutput&) = delete;

    // A duplicate of standard output taken before any capture: the terminal the screen is drawn on.
    static std::expected<int, std::string> terminal_fd();

    // From now on descriptors 1 and 2 write into memory files. Nothing is captured on failure.
    std::expected<void, std::string> capture();
    // Descriptors 1 and 2 point where they did before `capture`; what was held stays held (the
    // editor runs with the real terminal meanwhile).
    void pause();
    // Captures again after `pause`.
    void resume();
    // Puts the descriptors back and writes what was held to them, standard output first.
    void release();

private:
    int saved_out_ = -1, saved_err_ = -1;
    int held_out_ = -1, held_err_ = -1;
    bool active_ = false;
};

}  // namespace vornale::inspect
