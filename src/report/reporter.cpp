#include "report/reporter.hpp"

#include "report/ci.hpp"
#include "report/composite.hpp"
#include "report/json.hpp"
#include "report/junit.hpp"
#include "report/print.hpp"
#include "report/tty.hpp"

namespace vornale::report {

ReporterPtr make_reporter(ReporterOpts opts, bool use_terminal, const std::optional<std::string>& json_path,
                          const std::optional<std::string>& junit_path, std::vector<ReporterPtr> plugin_reporters,
                          Output& out) {
    ReporterPtr json, junit;
    if (json_path) json = std::make_unique<JsonReporter>(*json_path);
    if (junit_path) junit = std::make_unique<JunitReporter>(*junit_path);

    std::uint64_t strict_count = opts.strict_suite_lines.size();
    print_collected(opts.collected, opts.functions, opts.async_count, out);
    std::vector<ReporterPtr> children;
    if (use_terminal)
        children.push_back(std::make_unique<TtyReporter>(std::move(opts)));
    else
        children.push_back(std::make_unique<CiReporter>(std::move(opts), out));
    if (json) children.push_back(std::move(json));
    if (junit) children.push_back(std::move(junit));
    for (auto& p : plugin_reporters) children.push_back(std::move(p));
    return std::make_unique<CompositeReporter>(std::move(children), strict_count);
}

}  // namespace vornale::report
