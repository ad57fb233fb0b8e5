# tree-sitter and tree-sitter-python, compiled from the published source distributions that
# tools/fetch_parser_sources.py unpacks into VORNALE_PARSER_SRC.
set(VORNALE_PARSER_SRC "$ENV{HOME}/.cache/vornale-dev/parser-src" CACHE PATH "unpacked parser sources")
set(_ts_runtime "${VORNALE_PARSER_SRC}/tree-sitter/lib")
set(_ts_python "${VORNALE_PARSER_SRC}/tree-sitter-python/src")
if(EXISTS "${_ts_runtime}/src/lib.c" AND EXISTS "${_ts_python}/parser.c")
  add_library(vornale_parser STATIC
    "${_ts_runtime}/src/lib.c" "${_ts_python}/parser.c" "${_ts_python}/scanner.c")
  target_include_directories(vornale_parser SYSTEM PUBLIC "${_ts_runtime}/include")
  target_include_directories(vornale_parser PRIVATE "${_ts_runtime}/src" "${_ts_python}")
  target_compile_options(vornale_parser PRIVATE -w -O2)
  set_target_properties(vornale_parser PROPERTIES C_STANDARD 11 C_VISIBILITY_PRESET hidden)
else()
  # Until the parser sources are present the rest of the system still builds.
  add_library(vornale_parser INTERFACE)
endif()
