/*
 * Checks how the JSON reader decodes strings and where it places its errors. Each table row is
 * parsed as a complete document, and either the decoded text or the full error text is compared,
 * so line and column numbers are part of what is tested. A second test parses an object, where a
 * string that ends too early or too late would spoil the members after it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json_reader.hpp"

using namespace vornale::protocol;

namespace {

struct StringCase {
    std::string json;      // one JSON string value, quotes included
    std::string expected;  // the decoded text, or the error's display text
    bool ok;
};

}  // namespace

// Strings are read in runs between escapes: a run must end exactly at a quote, a backslash or a
// control character, whatever comes before or after it.
TEST(JsonReaderString, DecodesRunsAndEscapesAndPlacesErrors) {
    const std::string long_run(5000, 'x');
    const std::vector<StringCase> cases = {
        {R"("")", "", true},
        {R"("plain text")", "plain text", true},
        {"\"" + long_run + "\"", long_run, true},
        {R"("\"")", "\"", true},
        {R"("a\"b\\c\/d")", "a\"b\\c/d", true},
        {R"("\b\f\n\r\t")", "\b\f\n\r\t", true},
        {R"("run\nrun\trun")", "run\nrun\trun", true},
        {R"("\u00e9t\u00E9")", "\xc3\xa9t\xc3\xa9", true},
        {R"("x\ud83d\ude00y")", "x\xf0\x9f\x98\x80y", true},
        {"\"caf\xc3\xa9 \xe2\x82\xac\"", "caf\xc3\xa9 \xe2\x82\xac", true},
        {"\"ab\x01" "cd\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4",
         false},
        {"\"\n\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0", false},
        {R"("abc)", "EOF while parsing a string at line 1 column 4", false},
        {R"("abc\)", "EOF while parsing a string at line 1 column 5", false},
        {R"("ab\qc")", "invalid escape at line 1 column 5", false},
        {R"("ab\u12")", "invalid escape at line 1 column 8", false},
        {R"("ab\udc00")", "lone leading surrogate in hex escape at line 1 column 9", false},
        {R"("ab\ud800x")", "unexpected end of hex escape at line 1 column 9", false},
    };
    for (const auto& c : cases) {
        auto value = parse_value(c.json);
        if (c.ok) {
            // The streamed error text is evaluated only when the assertion fails, so error() is
            // not called on a successful result.
            ASSERT_TRUE(value.has_value()) << c.json << ": " << value.error().display();
            ASSERT_EQ(value->kind, Value::Kind::String) << c.json;
            EXPECT_EQ(value->text, c.expected) << c.json;
        } else {
            ASSERT_FALSE(value.has_value()) << c.json;
            EXPECT_EQ(value.error().display(), c.expected) << c.json;
        }
    }
}

TEST(JsonReaderString, KeysAndValuesOfAnObjectEndAtTheirQuotes) {
    auto value = parse_value(R"({"node_id":"t.py::a[\"x\"]","message":"line one\nline two","n":1})");
    ASSERT_TRUE(value.has_value()) << value.error().display();
    // Members are kept in document order and read by index below, so a wrong count must end the
    // test here. The escaped quotes in the first value must not close it.
    ASSERT_EQ(value->object.size(), 3U);
    EXPECT_EQ(value->object[0].name, "node_id");
    EXPECT_EQ(value->object[0].value.text, "t.py::a[\"x\"]");
    EXPECT_EQ(value->object[1].name, "message");
    EXPECT_EQ(value->object[1].value.text, "line one\nline two");
    EXPECT_EQ(value->object[2].name, "n");
}
