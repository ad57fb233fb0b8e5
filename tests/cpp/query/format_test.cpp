/*
 * Checks the three text forms of query entries: tab-separated, padded columns and JSON lines. One
 * table holds entries, the columns asked for and the exact output of each form, so a case shows
 * how the same data differs between them. The column list shapes only the first two; JSON lines
 * write every field an entry has.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "query/format.hpp"

using namespace vornale::query;

namespace {

// A field that is not listed stays absent, which differs from an empty value: JSON lines omit it,
// while the table forms show an empty cell.
QueryEntry entry(std::vector<std::pair<std::string, std::string>> fields) {
    QueryEntry e;
    for (auto& [k, v] : fields) e.set(k, v);
    return e;
}

}  // namespace

TEST(QueryFormat, TableFormsAndJsonLines) {
    struct Case {
        const char* what;
        std::vector<QueryEntry> entries;
        std::vector<std::string> columns;
        std::string tab, columnar, jsonl;
    };
    // Column widths, traced: the widest of "name" and "ab" is 4, plus 2 makes 6, so "ab" gets four
    // spaces and an absent name six. The last column is not padded. Only the column form adds the
    // count line, and for no entries the JSON form is empty instead of "no results".
    std::vector<Case> cases = {
        {"no entries", {}, {"name"}, "no results\n", "no results\n", ""},
        {"one entry",
         {entry({{"name", "a.py::t"}})},
         {"name"},
         "a.py::t\n",
         "a.py::t\n\n1 result\n",
         "{\"name\":\"a.py::t\"}\n"},
        {"two entries, keys in byte order",
         {entry({{"name", "x"}, {"source", "s"}, {"async", "false"}, {"mark", "slow,db"}}), entry({{"name", "y"}})},
         {"name"},
         "x\ny\n",
         "x\ny\n\n2 results\n",
         "{\"async\":\"false\",\"mark\":\"slow,db\",\"name\":\"x\",\"source\":\"s\"}\n{\"name\":\"y\"}\n"},
        {"missing field is an empty cell; columns padded to the widest value or name plus two",
         {entry({{"name", "ab"}, {"source", "s1"}}), entry({{"source", "s2"}})},
         {"name", "source"},
         "ab\ts1\n\ts2\n",
         "ab    s1\n      s2\n\n2 results\n",
         "{\"name\":\"ab\",\"source\":\"s1\"}\n{\"source\":\"s2\"}\n"},
        {"escaping: quote, backslash, controls in lower-case hex, non-ASCII and DEL raw",
         {entry({{"name", "q\"b\\n\nt\tc\x01\x1f é\x7f"}})},
         {"name"},
         "q\"b\\n\nt\tc\x01\x1f é\x7f\n",
         "q\"b\\n\nt\tc\x01\x1f é\x7f\n\n1 result\n",
         "{\"name\":\"q\\\"b\\\\n\\nt\\tc\\u0001\\u001f é\x7f\"}\n"},
        {"widths count terminal columns: a wide character two, a combining mark none",
         {entry({{"k", "é"}, {"v", "1"}}), entry({{"k", "日"}, {"v", "2"}}), entry({{"k", "e\xCC\x81"}, {"v", "3"}})},
         {"k", "v"},
         "é\t1\n日\t2\ne\xCC\x81\t3\n",
         "é   1\n日  2\ne\xCC\x81   3\n\n3 results\n",
         "{\"k\":\"é\",\"v\":\"1\"}\n{\"k\":\"日\",\"v\":\"2\"}\n{\"k\":\"e\xCC\x81\",\"v\":\"3\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_tab(c.entries, c.columns), c.tab) << c.what;
        EXPECT_EQ(format_columnar(c.entries, c.columns), c.columnar) << c.what;
        EXPECT_EQ(format_jsonl(c.entries), c.jsonl) << c.what;
    }
}

TEST(QueryFormat, JsonControlEscapes) {
    std::string out;
    // The explicit length keeps the final NUL, which would otherwise end the literal. The function
    // adds the surrounding quotes itself.
    append_json_string(out, std::string("\b\f\r\x0b\x00", 5));
    EXPECT_EQ(out, "\"\\b\\f\\r\\u000b\\u0000\"");
}
