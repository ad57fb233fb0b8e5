# tree-sitter and tree-sitter-python, compiled from the published source distributions that
# tools/fetch_parser_sources.py unpacks into VORNALE_PARSER_SRC.
set(VORNALE_PARSER_SRC "$ENV{HOME}/.cache/vornale-dev/parser-src" CACHE PATH "unpacked parser sources")
set(_ts_runtime "${VORNALE_PARSER_SRC}/tree-sitter/tree_sitter/core/lib")
set(_ts_python "${VORNALE_PARSER_SRC}/tree-sitter-python/src")
foreach(_ts_file "${_ts_runtime}/src/lib.c" "${_ts_runtime}/include/tree_sitter/api.h"
                 "${_ts_python}/parser.c" "${_ts_python}/scanner.c" "${_ts_python}/tree_sitter/parser.h")
  if(NOT EXISTS "${_ts_file}")
    message(FATAL_ERROR "parser source ${_ts_file} is missing; run tools/bootstrap "
                        "(or tools/fetch_parser_sources.py ${VORNALE_PARSER_SRC})")
  endif()
endforeach()
add_library(vornale_parser STATIC
  "${_ts_runtime}/src/lib.c" "${_ts_python}/parser.c" "${_ts_python}/scanner.c")
target_include_directories(vornale_parser SYSTEM PUBLIC "${_ts_runtime}/include")
target_include_directories(vornale_parser PRIVATE "${_ts_runtime}/src" "${_ts_python}")
target_compile_options(vornale_parser PRIVATE -w -O3)
target_compile_definitions(vornale_parser PRIVATE _DEFAULT_SOURCE)
set_target_properties(vornale_parser PROPERTIES C_STANDARD 11 C_VISIBILITY_PRESET hidden)
