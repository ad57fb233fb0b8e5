#include "core/json/tape.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace vornale::json_tape;
using json = nlohmann::json;

namespace {

std::string msgpack(const json& doc) {
    std::string out;
    json::to_msgpack(doc, out);
    return out;
}

}  // namespace

TEST(JsonTape, ValuesComeInDocumentOrderAndTheListIsReused) {
    std::vector<Value> values;
    // A long document first, so the second one reuses (and must overwrite) its storage.
    json first = json::array({"a long text that lives on the heap", "another one", 7, json::array({true, nullptr}),
                              json::binary({1, 2, 3}), 2.5, -4});
    ASSERT_TRUE(read_msgpack(msgpack(first), values));
    Cursor in(values);
    EXPECT_EQ(in.array(), 7u);
    EXPECT_EQ(in.text(), "a long text that lives on the heap");
    EXPECT_EQ(in.text(), "another one");
    EXPECT_EQ(in.number(), 7u);
    EXPECT_EQ(in.array(), 2u);
    EXPECT_TRUE(in.boolean());
    EXPECT_TRUE(in.null());
    EXPECT_EQ(in.bytes(), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(in.real(), 2.5);
    EXPECT_FALSE(in.at_end());
    EXPECT_TRUE(in.ok());

    ASSERT_TRUE(read_msgpack(msgpack(json::array({"x", "y"})), values));
    ASSERT_EQ(values.size(), 3u);
    Cursor again(values);
    EXPECT_EQ(again.array(), 2u);
    EXPECT_EQ(again.text(), "x");
    EXPECT_EQ(again.text(), "y");
    EXPECT_TRUE(again.at_end() && again.ok());
}

TEST(JsonTape, AMismatchFailsTheCursorForGood) {
    std::vector<Value> values;
    ASSERT_TRUE(read_msgpack(msgpack(json::array({1, "t"})), values));
    Cursor in(values);
    EXPECT_EQ(in.array(), 2u);
    EXPECT_EQ(in.text(), "");  // a number stands here
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(in.text(), "");  // and nothing after it is read
    EXPECT_FALSE(in.ok());
}

TEST(JsonTape, RefusesWhatIsNotOneDocumentAndStopsAtTheLimit) {
    std::vector<Value> values;
    std::string doc = msgpack(json::array({1, 2, 3}));
    EXPECT_FALSE(read_msgpack(doc.substr(0, doc.size() - 1), values));
    EXPECT_FALSE(read_msgpack(doc + doc, values));
    EXPECT_FALSE(read_msgpack("\xc1", values));
    EXPECT_FALSE(read_msgpack(msgpack(json{{"k", 1}}), values));  // maps are not read
    // A damaged tail past the limit is never looked at.
    ASSERT_TRUE(read_msgpack(doc.substr(0, doc.size() - 1), values, 2));
    ASSERT_EQ(values.size(), 2u);
    Cursor in(values);
    EXPECT_EQ(in.array(), 3u);
    EXPECT_EQ(in.number(), 1u);
    EXPECT_TRUE(in.at_end() && in.ok());
}

TEST(JsonTape, ReadsOnlyWithinFixedBounds) {
    std::vector<Value> values;
    // 30,000 nested arrays (a 30 KB file): refused without descending into them.
    std::string deep(30000, '\x91');
    deep += '\xc0';
    EXPECT_FALSE(read_msgpack(deep, values));
    EXPECT_TRUE(values.empty());
    std::string wide(30000, '\x91');
    EXPECT_FALSE(read_msgpack(wide, values, 5000));  // within the limit the depth still counts
    // 128 levels are read; one more is refused.
    json nested = json::array();
    for (int i = 0; i < 128; ++i) nested = json::array({nested, 1});
    ASSERT_TRUE(read_msgpack(msgpack(nested), values));
    EXPECT_FALSE(read_msgpack(msgpack(json::array({nested})), values));
    // Declared lengths beyond the bytes that are left: a text, bytes, an extension.
    for (std::string bad : {std::string("\xdb\xff\xff\xff\xff" "abc", 8), std::string("\xc6\x7f\xff\xff\xff\x01", 6),
                            std::string("\xc9\x00\x00\x10\x00\x05", 6), std::string("\xda\x00", 2)})
        EXPECT_FALSE(read_msgpack(bad, values)) << bad.size();
    EXPECT_FALSE(read_msgpack(std::string("\x91\xdf\x00\x00\x00\x01", 6), values));  // a map inside
    // Extensions and every scalar form still read.
    json all = json::array({json::binary({1, 2}, 7), json::binary({1, 2, 3, 4}, 1), -1, -200, 70000, 1ull << 40,
                            -(1ll << 40), 1.5f, std::string(300, 'x'), json::binary(std::vector<std::uint8_t>(70000, 1))});
    EXPECT_TRUE(read_msgpack(msgpack(all), values));
}
