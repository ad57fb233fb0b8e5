// Text for a POSIX shell command line.
#pragma once

#include <string>
#include <string_view>

namespace vornale::text {

// One word for the shell whatever it holds: inside single quotes, each quote written as '\''.
inline std::string shell_quote(std::string_view word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
    return out;
}

}  // namespace vornale::text
