// Structured log events: a target (a module path such as "_vornale::pipeline"), a level, a message
// and name=value fields. The filter comes from SPDLOG_LEVEL; by default only errors pass.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vornale::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

using Field = std::pair<std::string_view, std::string_view>;

// Installs the process-wide subscriber once; later calls do nothing. Returns false when one was
// already installed.
bool install_subscriber();
bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    emit(Level::Trace, target, message, fields);
}

// The filter's directive parser, exposed for tests: "warn", "_vornale::pipeline=debug,info", ...
struct Filter;
bool filter_admits(std::string_view directives, Level level, std::string_view target, bool* parsed = nullptr);

}  // namespace vornale::log
