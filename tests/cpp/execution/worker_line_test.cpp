#include <gtest/gtest.h>

#include <string>

#include "../core/hostile_text.hpp"
#include "core/text/utf8.hpp"
#include "execution/worker_process.hpp"

namespace {

// A worker's line reaches the run as valid UTF-8: every byte outside a well-formed sequence becomes
// one U+FFFD, the rest passes unchanged.
TEST(WorkerLine, HostileBytesBecomeReplacementCharacters) {
    for (const auto& c : vornale::testing::hostile_texts()) {
        SCOPED_TRACE(c.name);
        std::string line = vornale::execution::decode_worker_line(std::string(c.bytes));
        EXPECT_TRUE(vornale::text::is_valid(line));
        if (!c.first_invalid) {
            EXPECT_EQ(line, c.bytes);
        }
        // Each bad byte shows as one replacement character of one column.
        EXPECT_EQ(vornale::text::display_width(line), c.width);
    }
    EXPECT_EQ(vornale::execution::decode_worker_line("a\xC0\xAFz"), "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

}  // namespace
