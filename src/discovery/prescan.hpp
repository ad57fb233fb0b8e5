// The static pre-scan of test files.
#pragma once

#include <string>

namespace vornale::discovery {

struct PrescanModule {
    std::string path;
};

}  // namespace vornale::discovery
