/*
 * Allocates one shared handle and never frees it, so code running at exit can still lock it.
 */
#include "report/handle.hpp"

namespace vornale::report {

std::shared_ptr<ProgressHandle> progress_handle() {
    static auto* handle = new std::shared_ptr<ProgressHandle>(std::make_shared<ProgressHandle>());
    return *handle;
}

}  // namespace vornale::report
