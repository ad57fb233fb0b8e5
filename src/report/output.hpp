// Where the console reporters write their end-of-run text: standard output in a run, a string in
// tests.
#pragma once

#include <string>
#include <string_view>

namespace vornale::report {

class Output {
public:
    virtual ~Output() = default;
    virtual void write(std::string_view text) = 0;
    // Errors of the flush are dropped: the run's status does not depend on them.
    virtual void flush() {}
};

Output& stdout_output();

class StringOutput final : public Output {
public:
    void write(std::string_view t) override { text.append(t); }
    std::string text;
};

}  // namespace vornale::report
