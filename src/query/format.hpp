// The three text forms of a list of query entries. Each returns complete text ending with its own
// newline; none uses colour.
#pragma once

#include <string>
#include <vector>

#include "query/resource.hpp"

namespace vornale::query {

// One line per entry: the columns' values joined by a tab; "no results\n" for no entries.
std::string format_tab(const std::vector<QueryEntry>& entries, const std::vector<std::string>& columns);

// One compact JSON object per entry with every field, keys in byte order; empty for no entries.
std::string format_jsonl(const std::vector<QueryEntry>& entries);

// Columns padded to their widest value (bytes) plus two, the last unpadded, then an empty line
// and "{n} result(s)"; "no results\n" for no entries.
std::string format_columnar(const std::vector<QueryEntry>& entries, const std::vector<std::string>& columns);

// A JSON string literal: quote, backslash and controls below 0x20 escaped, everything else raw.
void append_json_string(std::string& out, std::string_view text);

}  // namespace vornale::query
