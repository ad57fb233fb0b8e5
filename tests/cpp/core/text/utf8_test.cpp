#include <gtest/gtest.h>

#include <string>

#include "core/text/utf8.hpp"
#include "../hostile_text.hpp"

using vornale::testing::hostile_texts;
namespace text = vornale::text;

TEST(Utf8, HostileTable) {
    for (const auto& c : hostile_texts()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::first_invalid(c.bytes), c.first_invalid);
        EXPECT_EQ(text::is_valid(c.bytes), !c.first_invalid.has_value());
        EXPECT_EQ(text::display_width(c.bytes), c.width);
        EXPECT_EQ(text::terminal_width(c.bytes), c.width);
        // Every cut lands between characters and never exceeds its width.
        for (std::size_t cols = 0; cols <= c.width; ++cols) {
            auto cut = text::cut_to_width(c.bytes, cols);
            EXPECT_LE(text::display_width(cut), cols);
            if (!c.first_invalid) {
                EXPECT_TRUE(text::is_valid(cut)) << cols;
            }
        }
        EXPECT_EQ(text::cut_to_width(c.bytes, c.width), c.bytes);
    }
}

TEST(Utf8, DecodeReplacesEachBadByte) {
    auto [cp, len] = text::decode_at("\xC0\xAF", 0);
    EXPECT_EQ(cp, U'\uFFFD');
    EXPECT_EQ(len, 1u);
    auto wide = text::decode_at("a\xE6\x97\xA5", 1);
    EXPECT_EQ(wide.cp, U'\u65E5');
    EXPECT_EQ(wide.len, 3u);
}

TEST(Utf8, TerminalLinesSkipEscapes) {
    std::string line = "\x1b[31m\xE6\x97\xA5x\x1b[0m";
    EXPECT_EQ(text::terminal_width(line), 3u);
    // A cut keeps the escape that closes a colour when nothing after it is visible.
    EXPECT_EQ(text::cut_to_width(line, 3), line);
    EXPECT_EQ(text::cut_to_width(line, 1), "\x1b[31m");
    // A combining mark stays with its letter at the edge of the cut.
    EXPECT_EQ(text::cut_to_width("e\xCC\x81z", 1), "e\xCC\x81");
}
