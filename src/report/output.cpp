#include "report/output.hpp"

#include <cstdio>

namespace vornale::report {

namespace {
class StdoutOutput final : public Output {
public:
    void write(std::string_view t) override { std::fwrite(t.data(), 1, t.size(), stdout); }
    void flush() override { std::fflush(stdout); }
};
}  // namespace

Output& stdout_output() {
    static StdoutOutput out;
    return out;
}

}  // namespace vornale::report
