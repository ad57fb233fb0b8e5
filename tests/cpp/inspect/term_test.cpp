/*
 * Exercises terminal input decoding, the screen buffer with its diff, and the reading of source
 * lines and launching of an editor. The input tests feed raw bytes to term::decode, which removes
 * what it consumes from the string it is given, so repeated calls on one string walk through its
 * events. The table test turns those events into short words and compares whole sequences at once.
 * The source tests use real files below the temporary directory, and the editor test also changes
 * the environment of the whole process, so both clean up at their end.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../core/hostile_text.hpp"
#include "core/text/utf8.hpp"
#include "inspect/source.hpp"
#include "inspect/term.hpp"

using namespace vornale::inspect;
using term::Event;
using term::KeyCode;

namespace {

std::string describe(const Event& e) {
    switch (e.kind) {
        case Event::Kind::Mouse: return "mouse";
        case Event::Kind::Focus: return "focus";
        case Event::Kind::Paste: return "paste";
        case Event::Kind::Other: return "other";
        case Event::Kind::Key: break;
    }
    // Indexed by the numeric value of KeyCode, so the order here must follow the enumerators: a
    // code inserted in the middle would shift the later names, and one added at the end would read
    // past the array.
    const char* names[] = {"bs", "enter", "left", "right", "up", "down", "tab", "esc", "char", "otherkey"};
    std::string out = names[static_cast<int>(e.key.code)];
    if (e.key.code == KeyCode::Char) {
        out += ':';
        // The number after U+ is decimal, because std::to_string writes it: é is 0xE9, so the
        // tables expect "char:U+233".
        if (e.key.ch < 0x80) out += static_cast<char>(e.key.ch);
        else out += "U+" + std::to_string(static_cast<unsigned>(e.key.ch));
    }
    if (e.key.ctrl) out += "+ctrl";
    if (e.key.alt) out += "+alt";
    return out;
}

// Takes its argument by value because decoding eats the string. Events are joined with single
// spaces, so an input that yields no event gives an empty string.
std::string decode_all(std::string bytes) {
    std::string out;
    // The flag says that no more bytes will come. With true a lone ESC becomes the esc key; with
    // false the same byte yields nothing, as the next test shows.
    while (auto e = term::decode(bytes, true)) {
        if (!out.empty()) out += ' ';
        out += describe(*e);
    }
    return out;
}

}  // namespace

TEST(InspectTermTest, DecoderTable) {
    struct Case {
        std::string bytes, expected;
    };
    // Rows with several events also check that each sequence takes exactly its own bytes, since a
    // leftover byte would appear as an extra char. Control bytes map to letters by adding 0x60:
    // 0x03 gives c and 0x11 gives q. In the last row the first ESC stands alone, since what
    // follows is a sequence of its own and not a plain key.
    std::vector<Case> cases{
        {"jq", "char:j char:q"},
        {"\r\t\x7f\x08", "enter tab bs bs"},
        {"\x03\x11", "char:c+ctrl char:q+ctrl"},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", "up down right left"},
        {"\x1bOA\x1bOD", "up left"},
        {"\x1b", "esc"},
        {"\x1b[<0;10;5M\x1b[<35;1;1m", "mouse mouse"},
        {"\x1b[M qH", "mouse"},  // X10 payload bytes are not keys
        {"\x1b[32;5;7M", "mouse"},
        {"\x1b[I\x1b[O", "focus focus"},
        {"\x1b[200~hello q\x1b[201~x", "paste char:x"},
        {"\x1b[5~", "otherkey"},
        {"\xc3\xa9", "char:U+233"},
        {"\x1b[1;5A", "up"},
        // Alt sends ESC before the key: the key itself, marked, never an Esc.
        {"\x1bx\x1bq", "char:x+alt char:q+alt"},
        {"\x1b\xc3\xa9\x1b\r", "char:U+233+alt enter+alt"},
        {"\x1b\x1b[A", "esc up"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_all(c.bytes), c.expected) << c.expected;
}

TEST(InspectTermTest, UnfinishedSequencesWaitForMoreBytes) {
    // The report is cut off inside its second number. The failed call must leave these bytes in
    // place, because the rest is appended to the same string and has to complete them.
    std::string b = "\x1b[<0;1";
    EXPECT_FALSE(term::decode(b, false));
    b += ";1M";
    auto e = term::decode(b, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Event::Kind::Mouse);
    std::string esc = "\x1b";
    EXPECT_FALSE(term::decode(esc, false));
    // Alt with a character whose bytes have not all arrived waits too.
    std::string alt = "\x1b\xc3";
    EXPECT_FALSE(term::decode(alt, false));
    alt += "\xa9";
    auto a = term::decode(alt, false);
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->key.alt);
    // The bytes C3 A9 carry the bits 0x3 and 0x29, which combine to 0xC0 + 0x29 = 0xE9.
    EXPECT_EQ(a->key.ch, U'\u00e9');
    EXPECT_TRUE(alt.empty());
}

TEST(InspectTermTest, ControlCharactersNeverReachTheScreen) {
    term::Buffer a(8, 1);
    // ESC, DEL, the two-byte control U+009B and the tab take no cell. Two letters remain, the
    // second with its accent, and six blanks fill the row up to eight columns.
    a.set_text(0, 0, "a\x1b\x7f\xc2\x9b\tb\xcc\x81", {}, 8);
    EXPECT_EQ(a.row(0), "ab\xcc\x81      ");  // the combining accent stays with its letter
}

TEST(InspectTermTest, HostileTextTakesTheColumnsItMeasures) {
    // The screen buffer fills as many cells as the text is wide, and sends only valid UTF-8.
    for (const auto& c : vornale::testing::hostile_texts()) {
        SCOPED_TRACE(c.name);
        // The measured width, the columns set_text reports and the width listed with the sample
        // must agree, or whatever is drawn after the text would land in the wrong column. A sample
        // wider than the 16 columns would be clipped and break the equality.
        EXPECT_EQ(term::text_width(c.bytes), static_cast<int>(c.width));
        term::Buffer b(16, 1);
        EXPECT_EQ(b.set_text(0, 0, c.bytes, {}, 16), c.width);
        EXPECT_TRUE(vornale::text::is_valid(b.row(0)));
        EXPECT_TRUE(vornale::text::is_valid(displayable(c.bytes)));
    }
}

TEST(InspectTermTest, BufferClipsWideGlyphsAndDiffsOnlyChanges) {
    term::Buffer a(6, 2);
    // The hourglass takes two columns, so a, b, the glyph, c and d fill all six and "ef" is cut.
    a.set_text(0, 0, "ab⏳cdef", {}, 6);
    EXPECT_EQ(a.row(0), "ab⏳cd");
    term::Buffer b = a;
    b.set_text(5, 1, "Z", {term::Color::Yellow}, 6);
    std::string d = term::diff(a, b);
    // Buffer positions count from zero as column, row; the cursor sequence counts from one as row,
    // column. Hence (5, 1) becomes 2;6.
    EXPECT_NE(d.find("\x1b[2;6H"), std::string::npos);
    EXPECT_EQ(d.find("ab"), std::string::npos);
    EXPECT_NE(d.find("Z"), std::string::npos);
    // Against a default-constructed buffer nothing counts as already drawn, so the unchanged first
    // row is sent too.
    EXPECT_NE(term::diff(term::Buffer(), b).find("ab⏳cd"), std::string::npos);
}

TEST(InspectSourceTest, NumberedLines) {
    auto dir = std::filesystem::temp_directory_path() / "vornale_inspect_src";
    std::filesystem::create_directories(dir);
    // Binary mode keeps the line endings as given. The temporary stream is closed at the end of
    // its statement, so the file is complete before its path is returned.
    auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(dir / name, std::ios::binary) << text;
        return (dir / name).string();
    };
    std::string nine, ten;
    for (int i = 1; i <= 9; ++i) nine += "l\n";
    ten = nine + "x\n";
    // The number column is as wide as the largest line number plus one leading space: nine lines
    // give " 9", ten lines give "  1".
    EXPECT_EQ(term::line_text(read_source_lines("a", write("nine.py", nine))[8]), " 9 │ l");
    EXPECT_EQ(term::line_text(read_source_lines("a", write("ten.py", ten))[0]), "  1 │ l");
    auto crlf = read_source_lines("a", write("crlf.py", "a\r\nb\r\n"));
    ASSERT_EQ(crlf.size(), 2u);
    EXPECT_EQ(term::line_text(crlf[1]), " 2 │ b");
    EXPECT_TRUE(read_source_lines("a", write("empty.py", "")).empty());
    // The literal is split before "f" because a hex escape takes every hex digit that follows it.
    // Tabs advance to the next multiple of eight: "ab" gets six blanks, while "e[31mf" already
    // fills six columns and gets two.
    auto tabs = read_source_lines("a", write("tabs.py", "\tx = 1\nab\tc\n\xe2\x8f\xb3\td\ne\x1b[31m\x7f\xc2\x9b" "f\tg\n"));
    ASSERT_EQ(tabs.size(), 4u);
    EXPECT_EQ(term::line_text(tabs[0]), " 1 │         x = 1");
    EXPECT_EQ(term::line_text(tabs[1]), " 2 │ ab      c");
    EXPECT_EQ(term::line_text(tabs[2]), " 3 │ ⏳      d");  // the wide glyph takes two of the eight columns
    EXPECT_EQ(term::line_text(tabs[3]), " 4 │ e[31mf  g");  // controls dropped and not counted

    auto missing = read_source_lines("gone.py", (dir / "gone.py").string());
    ASSERT_EQ(missing.size(), 1u);
    // A file that cannot be read yields one line holding the error, under the name in the first
    // argument and not the full path.
    EXPECT_TRUE(term::line_text(missing[0]).starts_with("  Error reading gone.py: "));
    std::filesystem::remove_all(dir);
}

TEST(InspectSourceTest, EditorChoiceAndFailures) {
    auto dir = std::filesystem::temp_directory_path() / "vornale_inspect_editor";
    std::filesystem::create_directories(dir);
    auto script = (dir / "ed.sh").string();
    auto log = (dir / "argv").string();
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << log << "\nexit ${ED_STATUS:-0}\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    setenv("VISUAL", script.c_str(), 1);
    // EDITOR names a program that does not exist, so a successful launch shows that VISUAL is
    // preferred.
    setenv("EDITOR", "/nonexistent/editor", 1);
    ASSERT_TRUE(open_in_editor("src/x.py", 1));
    // Reading the log at once works only because open_in_editor waits for the editor to finish.
    std::ifstream in(log);
    std::string a, b;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_EQ(a, "+1");
    EXPECT_EQ(b, "src/x.py");
    setenv("ED_STATUS", "3", 1);
    auto failed = open_in_editor("x", 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), script + " exited with exit status: 3");
    unsetenv("ED_STATUS");
    setenv("VISUAL", "", 1);  // an empty VISUAL is used as it is, EDITOR is not consulted
    auto empty = open_in_editor("x", 1);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().starts_with("failed to launch : "));
    unsetenv("VISUAL");
    unsetenv("EDITOR");
    std::filesystem::remove_all(dir);
}

TEST(InspectTermTest, WheelReportsInAllThreeEncodings) {
    struct Case {
        std::string bytes;
        term::MouseEvent::Action action;
        std::uint16_t x, y;
    };
    using A = term::MouseEvent::Action;
    // Reports count cells from one and events from zero, so 10;5 becomes 9, 4. Button 81 is 65
    // plus 16 for Ctrl. The X10 form adds 32 to each of its three bytes, and the urxvt form adds
    // 32 to the button alone: 96 is 64 + 32. The std::string around the X10 prefix is needed,
    // since adding a char to a literal would move a pointer.
    std::vector<Case> cases{
        {"\x1b[<64;10;5M", A::WheelUp, 9, 4},
        {"\x1b[<65;1;1M", A::WheelDown, 0, 0},
        {"\x1b[<81;3;4M", A::WheelDown, 2, 3},  // with Ctrl held
        {"\x1b[<0;10;5M", A::Other, 9, 4},       // a click
        {"\x1b[<35;10;5M", A::Other, 9, 4},      // motion
        {"\x1b[<64;10;5m", A::Other, 0, 0},      // a release
        {std::string("\x1b[M") + char(32 + 65) + char(32 + 7) + char(32 + 2), A::WheelDown, 6, 1},
        {"\x1b[96;12;3M", A::WheelUp, 11, 2},  // urxvt
    };
    for (const auto& c : cases) {
        std::string b = c.bytes;
        auto e = term::decode(b, true);
        ASSERT_TRUE(e) << c.bytes;
        EXPECT_EQ(e->kind, Event::Kind::Mouse) << c.bytes;
        EXPECT_EQ(e->mouse.action, c.action) << c.bytes;
        // Coordinates are compared for wheel events only, so the x and y listed in the A::Other
        // rows have no effect.
        if (c.action != A::Other) {
            EXPECT_EQ(e->mouse.x, c.x) << c.bytes;
            EXPECT_EQ(e->mouse.y, c.y) << c.bytes;
        }
        EXPECT_TRUE(b.empty()) << c.bytes;
    }
}
