// Preloaded by `make sanitize` after the two sanitizer runtimes: makes UndefinedBehaviorSanitizer
// write its reports where UBSAN_OPTIONS's log_path says, as AddressSanitizer does with its own.
//
// GCC's libubsan, loaded beside libasan, reads log_path but hands it to the first
// `__sanitizer_set_report_path` of the process, which is libasan's copy; its own reports then go to
// standard error, where a child whose failure a test expects hides them. This hands the path to
// libubsan's own copy. Built and used only by the sanitizer target.
#include <dlfcn.h>
#include <link.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The value of log_path in a sanitizer's option text ("a=1:log_path=/x/ubsan:b=2"), or "".
std::string log_path(const char* options) {
    std::string text = options ? options : "";
    std::string found;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find(':', at);
        if (end == std::string::npos) end = text.size();
        std::string option = text.substr(at, end - at);
        if (option.starts_with("log_path=")) found = option.substr(9);
        at = end + 1;
    }
    return found;
}

int find_ubsan(dl_phdr_info* info, std::size_t, void* out) {
    if (info->dlpi_name && std::strstr(info->dlpi_name, "libubsan.so")) {
        *static_cast<std::string*>(out) = info->dlpi_name;
        return 1;
    }
    return 0;
}

__attribute__((constructor)) void hand_log_path_to_ubsan() {
    static std::string path = log_path(std::getenv("UBSAN_OPTIONS"));
    if (path.empty()) return;
    std::string library;
    dl_iterate_phdr(find_ubsan, &library);
    if (library.empty()) return;
    void* ubsan = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!ubsan) return;
    // Looked up in libubsan itself, not in the process's search order, which finds libasan's first.
    auto set = reinterpret_cast<void (*)(const char*)>(dlsym(ubsan, "__sanitizer_set_report_path"));
    if (set) set(path.c_str());
    dlclose(ubsan);
}

}  // namespace
