/*
 * Checks the functions that decode UTF-8, measure the columns a line takes on a terminal and cut
 * it to fit. The tests go from single characters to whole lines: validity and width over the
 * shared hostile table, then cuts around tabs and escape sequences, then what a line does to the
 * terminal, such as moving the cursor, taking more rows or leaving attributes on. Inside the loops
 * SCOPED_TRACE adds the failing case to the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/text/terminal_line.hpp"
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
            // Trying each width in turn also lands in the middle of two-column characters: the
            // wide emoji case is 4 columns, so at 3 the emoji has to go.
            auto cut = text::cut_to_width(c.bytes, cols);
            EXPECT_LE(text::display_width(cut), cols);
            // A cut of ill-formed text may rightly keep the bad byte, so validity is asked only of
            // well-formed input.
            if (!c.first_invalid) {
                EXPECT_TRUE(text::is_valid(cut)) << cols;
            }
        }
        // At full width, marks that take no column must survive too, such as the last combining
        // acute, which comes after both columns are used.
        EXPECT_EQ(text::cut_to_width(c.bytes, c.width), c.bytes);
    }
}

TEST(Utf8, DecodeReplacesEachBadByte) {
    // C0 never starts a valid sequence, so it is replaced alone and AF is left for the next call.
    // That is why each bad byte counts one column in the table.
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
    // The wide character needs two columns and only one is free, so the cut ends before it. The
    // colour escape stays because it takes no column, and the narrower x behind is not pulled
    // forward.
    EXPECT_EQ(text::cut_to_width(line, 1), "\x1b[31m");
    // A combining mark stays with its letter at the edge of the cut.
    EXPECT_EQ(text::cut_to_width("e\xCC\x81z", 1), "e\xCC\x81");
}

TEST(Utf8, RowCutsMeasureWhatTheTerminalDraws) {
    struct Case {
        const char* name;
        std::string_view line;
        std::size_t columns;
        std::string_view kept;
    };
    // A tab's width depends on the column it starts from. In "ab\tcd\tef" the first tab runs from
    // 2 to 8, cd reaches 10 and the second tab would reach 16, so it is left out at 15 columns and
    // kept at 16. A backspace gives a column back: "abc\bde" goes to 3, back to 2 and ends at 4.
    const Case cases[] = {
        {"tabs widen to the next multiple of 8", "ab\tcd\tef", 15, "ab\tcd"},
        {"a tab that reaches the edge exactly", "ab\tcd\tef", 16, "ab\tcd\t"},
        {"a tab past the edge is left out", "abcdefghi\tz", 12, "abcdefghi"},
        {"a tab at a stop takes a whole stop", "abcdefgh\tz", 17, "abcdefgh\tz"},
        {"the row of twelve cells at 79 columns", "val00\tval01\tval02\tval03\tval04\tval05\tval06\tval07\tval08\tval09\tval10",
         79, "val00\tval01\tval02\tval03\tval04\tval05\tval06\tval07\tval08\tval09"},
        {"a backspace steps back", "abc\bde", 4, "abc\bde"},
        {"escapes take no column", "\x1b[31m\tx\x1b[0m", 9, "\x1b[31m\tx\x1b[0m"},
        {"wide characters as before", "\t\xE6\x97\xA5\xE6\x97\xA5", 11, "\t\xE6\x97\xA5"},
        {"zero-width marks stay with their letter", "\te\xCC\x81z", 9, "\te\xCC\x81"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::cut_to_row(c.line, c.columns), c.kept);
    }
}

// Whatever an escape string holds takes no column, so the title with its 120 letters measures 7,
// for "working" alone. A cut keeps such a string whole or leaves it out, because a terminal would
// take the text printed after an unfinished one as part of it.
TEST(Utf8, EscapeStringsAreNeitherMeasuredNorSplit) {
    struct Case {
        const char* name;
        std::string_view line;
        std::size_t columns;
        std::string_view kept;
        std::size_t width;
    };
    const std::string title = "\x1b]2;" + std::string(120, 'T') + "\aworking";
    const std::string titled_st = "\x1b]2;" + std::string(120, 'T') + "\x1b\\working";
    const std::string link = "\x1b]8;;https://example.org/a/long/path\x1b\\link text\x1b]8;;\x1b\\ after";
    // Dropping three bytes from the title leaves "work", the four columns asked for. The link cut
    // inside its text likewise ends after "link", without its closing sequence.
    const Case cases[] = {
        {"a window title ended by BEL", title, 20, title, 7},
        {"a window title ended by ST", titled_st, 20, titled_st, 7},
        {"a title cut after its text", title, 4, std::string_view(title).substr(0, title.size() - 3), 7},
        {"a hyperlink counts its text only", link, 40, link, 15},
        {"a hyperlink cut inside its text", link, 4,
         std::string_view(link).substr(0, link.find("link text") + 4), 15},
        {"a title not yet ended is left out whole", "ab\x1b]2;half a ti", 40, "ab", 2},
        {"a control sequence not yet ended is left out", "ab\x1b[3", 40, "ab", 2},
        {"a character set's choice takes no column", "\x1b(Bab", 1, "\x1b(Ba", 2},
        {"a string cut short by another escape", "\x1b]2;x\x1b[31mab", 1, "\x1b]2;x\x1b[31ma", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::cut_to_row(c.line, c.columns), c.kept);
        // These lines hold no tabs or backspaces, so both cuts must agree.
        EXPECT_EQ(text::cut_to_width(c.line, c.columns), c.kept);
        EXPECT_EQ(text::terminal_width(c.line), c.width);
    }
    // Only visible columns count: 7 fit in a row of ten, while the link's 15 take two.
    EXPECT_EQ(text::rows_drawn(title, 10), 1u);
    EXPECT_EQ(text::rows_drawn(link, 10), 2u);
}

TEST(Utf8, WhatALineDoesBeyondItsRow) {
    struct Case {
        const char* name;
        std::string_view line;
        bool moves;
    };
    // A carriage return, colours and an erase to the line's end stay on the row and do not count
    // as movement. Vertical moves, absolute positions, a saved place, scrolling and erasing the
    // screen do. The "[A" in the title is text inside an escape string, so it must not be read as
    // a sequence.
    const Case cases[] = {
        {"plain text", "\r  outer 3/10", false},
        {"colours", "\x1b[31mred\x1b[0m", false},
        {"an erase of the line's end", "\rtext\x1b[K", false},
        {"a title whose text reads as a movement", "\x1b]2;[A up 8\aworking", false},
        {"a nested bar's way back up", "\r  inner 4/5\x1b[A", true},
        {"down", "x\x1b[2B", true},
        {"to a place", "\x1b[10;1H", true},
        {"the place saved", "\x1b" "7x", true},
        {"a reverse index", "\x1bM", true},
        {"the screen erased", "\x1b[2J", true},
        {"a scroll", "\x1b[S", true},
        {"a vertical tab", "a\vb", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::moves_cursor(c.line), c.moves);
    }
    // A sequence with an address opens a link and one without an address closes it. Parameters
    // such as id=1 do not matter, and either ST or BEL may end the sequence.
    EXPECT_TRUE(text::hyperlink_left_open("\x1b]8;id=1;https://x\x1b\\li"));
    EXPECT_FALSE(text::hyperlink_left_open("\x1b]8;;https://x\x1b\\link\x1b]8;;\x1b\\"));
    EXPECT_FALSE(text::hyperlink_left_open("\x1b]8;;https://x\a"  "link\x1b]8;;\a"));
    EXPECT_FALSE(text::hyperlink_left_open("plain"));
}

TEST(Utf8, RowsALineTakesOnTheTerminal) {
    struct Case {
        const char* name;
        std::string_view line;
        std::size_t columns;
        std::size_t rows;
    };
    // A full row wraps only when another character comes, so ten letters at 10 columns take one
    // row and eleven take two. A wide character does not split: after nine letters one column is
    // free, and it moves to the next row whole. Tabs never wrap by themselves, so six of them
    // after x still leave one row.
    const Case cases[] = {
        {"empty", "", 80, 1},
        {"exactly the width waits for the next character", std::string_view("xxxxxxxxxx"), 10, 1},
        {"one more wraps", "xxxxxxxxxxy", 10, 2},
        {"twelve tabbed cells at 80 columns", "val00\tval01\tval02\tval03\tval04\tval05\tval06\tval07\tval08\tval09\tval10\tval11",
         80, 2},
        {"the same at 40 columns", "val00\tval01\tval02\tval03\tval04\tval05\tval06\tval07\tval08\tval09\tval10\tval11",
         40, 3},
        {"tabs stop at the last column", "x\t\t\t\t\t\t", 16, 1},
        {"a carriage return stays on the row", "xxxxxxxx\ryy", 10, 1},
        {"escapes take no room", "\x1b[31mxxxxxxxxxx\x1b[0m", 10, 1},
        {"a wide character that does not fit wraps whole", "xxxxxxxxx\xE6\x97\xA5", 10, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(text::rows_drawn(c.line, c.columns), c.rows);
    }
}

TEST(Utf8, AttributesLeftOnAfterALine) {
    struct Case {
        std::string_view line;
        bool on;
    };
    // Parameters apply from left to right, so "1;0" ends with nothing on and "0;1" ends in bold. A
    // missing parameter and "00" both count as the reset.
    const Case cases[] = {
        {"plain", false},
        {"\x1b[31mred", true},
        {"\x1b[31mred\x1b[0m", false},
        {"\x1b[31mred\x1b[m", false},
        {"\x1b[1;0m", false},
        {"\x1b[0;1mbold", true},
        {"\x1b[38;5;1mred\x1b[K", true},  // an erase is no attribute
        {"\x1b[44m\x1b[00m", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(text::leaves_attributes_on(c.line), c.on);
    }
}

// The second function argument is the new line, the first is what was still on before it. The
// result is the sequences to print so that a later line starts in the same state: new ones are
// appended and a plain reset empties the list, so text after "\x1b[m" begins afresh.
TEST(Utf8, AttributesAfterALineRepeatWhatIsStillOn) {
    struct Case {
        std::string_view before;
        std::string_view line;
        std::string_view kept;
    };
    const Case cases[] = {
        {"", "plain", ""},
        {"", "\x1b[31mred text", "\x1b[31m"},
        {"", "\x1b[1mbold \x1b[41mon red\x1b[K", "\x1b[1m\x1b[41m"},  // an erase is no attribute
        {"\x1b[31m", "still red", "\x1b[31m"},
        {"\x1b[31m", "\x1b[0m", ""},
        {"\x1b[31m", "\x1b[m plain \x1b[4munderlined", "\x1b[4m"},
        {"\x1b[31m", "\x1b[0;44mblue", "\x1b[31m\x1b[0;44m"},  // repeated, the reset in it comes first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(text::attributes_after(c.before, c.line), c.kept);
    }
    // Colours switched again and again with none switched off keep the latest, whole.
    std::string many;
    // Each sequence is 5 bytes, so 200 of them make 1000, past the limit of 512 checked below, and
    // older ones have to be dropped whole. The last index is 199, and 199 % 8 = 7, hence the final
    // 37.
    for (int i = 0; i < 200; ++i) many += "\x1b[3" + std::to_string(i % 8) + "mx";
    const std::string kept = text::attributes_after("", many);
    EXPECT_LE(kept.size(), 512u);
    EXPECT_TRUE(kept.starts_with("\x1b[")) << kept;
    EXPECT_TRUE(kept.ends_with("\x1b[37m")) << kept;
}

TEST(Utf8, FirstInvalidFindsABadByteAtAnyPlaceInALongAsciiRun) {
    struct Case {
        const char* name;
        std::string_view inserted;
        bool valid;
        // Where in `inserted` the bad byte is.
        std::size_t bad_at = 0;
    };
    // In the last row two bytes of a valid character and eleven letters come first, so the bad
    // byte is at 13. With 20 bytes in front, the expected place is 33.
    const Case cases[] = {
        {"lone continuation byte", "\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"truncated three-byte sequence", "\xE2\x82", false},
        {"two-byte character", "\xC3\xA9", true},
        {"four-byte character", "\xF0\x9F\x98\x80", true},
        {"a character, a long run, then a lone continuation byte", "\xC3\xA9" "aaaaaaaaaaa\x80", false, 13},
    };
    for (const auto& c : cases) {
        // Offsets 0 to 20 put the inserted bytes at each position within an eight- or sixteen-byte
        // step, so a search that skips ASCII in blocks is tested at the edges as well as inside.
        for (std::size_t before = 0; before <= 20; ++before) {
            for (std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{17}}) {
                SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " bytes, then " +
                             std::to_string(after));
                // The filler is ASCII and cannot complete a truncated sequence, so the lead byte
                // is reported both when the text ends there and when more follows.
                std::string text = std::string(before, 'a') + std::string(c.inserted) + std::string(after, 'b');
                auto found = text::first_invalid(text);
                if (c.valid) {
                    EXPECT_FALSE(found.has_value());
                } else {
                    ASSERT_TRUE(found.has_value());
                    EXPECT_EQ(*found, before + c.bad_at);
                }
            }
        }
    }
}
