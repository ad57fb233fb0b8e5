/*
 * Checks the escape sequences each colour function puts around a text, and the rule that decides
 * whether stdout gets colour. Both tests walk a table of cases. The first calls the functions
 * through a pointer with the on/off switch as an argument, and the second hands the decision a
 * filled-in ColorEnv, so neither depends on the terminal or environment the tests run in.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/colors.hpp"

using namespace vornale::colors;

TEST(Colors, ExactSequencesAndPlainWhenOff) {
    struct Case {
        ColorFn fn;
        const char* prefix;
    };
    const Case cases[] = {
        {color_blue, "\x1b[34m"},           {color_cyan, "\x1b[36m"},
        {color_fail, "\x1b[31m\x1b[1m"},    {color_pass, "\x1b[32m\x1b[1m"},
        {color_skip, "\x1b[33m\x1b[1m"},    {color_warn, "\x1b[33m"},
        {color_timeout, "\x1b[38;5;11m"},   {color_dim_cyan, "\x1b[36m\x1b[2m"},
        {color_bold_cyan, "\x1b[36m\x1b[1m"}, {color_dim_green, "\x1b[32m\x1b[2m"},
        {color_bold_white, "\x1b[37m\x1b[1m"}, {color_error_token, "\x1b[35m\x1b[1m"},
        {color_dim, "\x1b[2m"},
    };
    for (const auto& c : cases) {
        // A prefix may hold two sequences, as for color_fail, yet one reset closes both, because
        // \x1b[0m clears all attributes at once.
        EXPECT_EQ(c.fn("a·b", true), std::string(c.prefix) + "a·b\x1b[0m");
        EXPECT_EQ(c.fn("", true), std::string(c.prefix) + "\x1b[0m") << "empty text still gets the sequences";
        EXPECT_EQ(c.fn("a·b", false), "a·b");
        EXPECT_EQ(c.fn("", false), "");
    }
}

TEST(Colors, StdoutDecisionFromEnvironment) {
    struct Case {
        ColorEnv env;
        bool on;
    };
    // Rows with five values leave the sixth field at its default. The last row shows precedence:
    // "1" in the second field turns colour off in the third row, and "1" in the sixth turns it on
    // again.
    for (const auto& c : std::vector<Case>{
             {{true, nullptr, "xterm", nullptr, nullptr}, true},
             {{false, nullptr, "xterm", nullptr, nullptr}, false},
             {{true, "1", "xterm", nullptr, nullptr}, false},
             {{true, "", "xterm", nullptr, nullptr}, true},
             {{true, nullptr, "dumb", nullptr, nullptr}, false},
             {{true, nullptr, "xterm", "0", nullptr}, false},
             {{false, nullptr, nullptr, nullptr, "1"}, true},
             {{false, nullptr, nullptr, nullptr, "0"}, false},
             {{false, nullptr, nullptr, nullptr, nullptr, "1"}, true},
             {{false, nullptr, "dumb", nullptr, nullptr, "0"}, true},  // any value but the empty text
             {{false, nullptr, nullptr, nullptr, nullptr, ""}, false},
             {{true, "1", "xterm", nullptr, nullptr, "1"}, true},
         }) {
        EXPECT_EQ(colors_enabled_for(c.env), c.on);
    }
}
