/*
 * Gives the console reporters one shared output object that writes to the console's stream, after
 * whatever the tests have printed.
 */
#include "report/output.hpp"

#include <cstdio>

#include "core/console.hpp"
#include "core/relay.hpp"

namespace vornale::report {

namespace {
class StdoutOutput final : public Output {
public:
    void write(std::string_view t) override {
        // What tests printed before goes out first.
        console::sync_relay();
        // Written by length, as a view need not end in a zero byte.
        std::fwrite(t.data(), 1, t.size(), console::out());
    }
    void flush() override { std::fflush(console::out()); }
};
}  // namespace

Output& stdout_output() {
    static StdoutOutput out;
    return out;
}

}  // namespace vornale::report
