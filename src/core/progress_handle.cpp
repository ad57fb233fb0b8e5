/*
 * Gives callers shared ownership of one handle, which the function-local static builds once even
 * when first calls race.
 */
#include "core/progress_handle.hpp"

namespace vornale::console {

std::shared_ptr<ProgressHandle> progress_handle() {
    static auto* handle = new std::shared_ptr<ProgressHandle>(std::make_shared<ProgressHandle>());
    return *handle;
}

}  // namespace vornale::console
