#include "discovery/target.hpp"

#include <sys/stat.h>

namespace vornale::discovery::target {

std::vector<std::string> missing_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) out.push_back(p);
    }
    return out;
}

std::string render_missing_paths(const std::vector<std::string>& missing) {
    std::string out = "error: no such path\n";
    for (const auto& path : missing) out += "  " + path + "\n";
    out += "\nA path that does not exist is a usage error, not an empty run.\n";
    out += "Nothing ran. See docs/user/reference/exit-codes.md.\n";
    return out;
}

}  // namespace vornale::discovery::target
