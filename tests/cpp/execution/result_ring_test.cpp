// The run's side of the results area a worker writes into: lines come out whole and in order across
// wraps and parts, unfinished records wait, and damage is an error that keeps every line before it.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "execution/result_ring.hpp"

using namespace vornale::execution;

namespace {

// Writes records the way the worker does (mark last), at positions that only grow.
struct Writer {
    std::vector<std::byte> area;
    std::uint64_t pos = 0;
    explicit Writer(std::size_t size) : area(size) {}

    void record(std::string_view payload, std::uint8_t mark) {
        const std::size_t size = area.size();
        const std::size_t padded = 8 + ((payload.size() + 7) & ~std::size_t{7});
        std::size_t at = pos % size;
        if (padded > size - at) {
            area[at] = std::byte{kRingWrap};
            pos += size - at;
            at = 0;
        }
        const auto len = static_cast<std::uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i) area[at + 4 + i] = static_cast<std::byte>((len >> (8 * i)) & 0xFF);
        std::memcpy(area.data() + at + 8, payload.data(), payload.size());
        area[at] = std::byte{mark};
        pos += padded;
    }
    void line(std::string_view text) { record(std::string(text) + "\n", kRingLine); }
    std::span<std::byte> data() { return area; }
};

std::vector<std::string> take(Writer& w, RingCursor& cursor) {
    std::vector<std::string> out;
    auto taken = take_ring_lines(w.data(), cursor, out);
    EXPECT_TRUE(taken) << taken.error();
    return out;
}

TEST(ResultRing, LinesComeOutWholeAndInOrderAcrossWrapsAndParts) {
    Writer w(128);
    RingCursor cursor;
    w.line("one");
    w.line("two");
    EXPECT_EQ(take(w, cursor), (std::vector<std::string>{"one\n", "two\n"}));
    // Taken records are zeroed: the next lap never reads them again.
    EXPECT_EQ(take(w, cursor), std::vector<std::string>{});
    // Lap after lap, each line fits only after a wrap now and then.
    std::vector<std::string> expected, got;
    for (int i = 0; i < 40; ++i) {
        std::string text = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 7) * 5, 'x');
        w.line(text);
        expected.push_back(text + "\n");
        auto batch = take(w, cursor);
        got.insert(got.end(), batch.begin(), batch.end());
    }
    EXPECT_EQ(got, expected);
    // A line in parts is one line once its last part is there, not before.
    w.record("first half, ", kRingPart);
    EXPECT_EQ(take(w, cursor), std::vector<std::string>{});
    w.record("second half\n", kRingLine);
    EXPECT_EQ(take(w, cursor), std::vector<std::string>{"first half, second half\n"});
    EXPECT_EQ(cursor.pos, w.pos);
}

TEST(ResultRing, AnUnfinishedRecordWaitsForItsMark) {
    Writer w(256);
    RingCursor cursor;
    w.line("done");
    // Length and payload written, mark not yet: the worker is still at it (or died there).
    const std::uint64_t at = w.pos;
    w.line("half written");
    w.area[at % w.area.size()] = std::byte{kRingEmpty};
    EXPECT_EQ(take(w, cursor), std::vector<std::string>{"done\n"});
    EXPECT_EQ(cursor.pos, at);
    w.area[at % w.area.size()] = std::byte{kRingLine};
    EXPECT_EQ(take(w, cursor), std::vector<std::string>{"half written\n"});
}

TEST(ResultRing, DamageIsAnErrorThatKeepsEveryLineBeforeIt) {
    struct Case {
        const char* name;
        void (*spoil)(std::vector<std::byte>& area, std::size_t at);
        const char* says;
    };
    const Case cases[] = {
        {"unknown mark", [](auto& a, std::size_t at) { a[at] = std::byte{9}; }, "unknown record mark 9"},
        {"length past the end",
         [](auto& a, std::size_t at) {
             a[at] = std::byte{kRingLine};
             a[at + 7] = std::byte{0x7F};
         },
         "runs past the end of the area"},
        {"line without its newline",
         [](auto& a, std::size_t at) {
             a[at] = std::byte{kRingLine};
             a[at + 4] = std::byte{3};
             std::memcpy(a.data() + at + 8, "abc", 3);
         },
         "does not end with a newline"},
        {"empty line",
         [](auto& a, std::size_t at) { a[at] = std::byte{kRingLine}; },
         "does not end with a newline"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w(256);
        RingCursor cursor;
        w.line("kept");
        const std::size_t at = static_cast<std::size_t>(w.pos % w.area.size());
        c.spoil(w.area, at);
        std::vector<std::string> out;
        auto taken = take_ring_lines(w.data(), cursor, out);
        ASSERT_FALSE(taken);
        EXPECT_NE(taken.error().find(c.says), std::string::npos) << taken.error();
        EXPECT_EQ(out, std::vector<std::string>{"kept\n"});
        EXPECT_EQ(cursor.pos, at);
    }
}

// The worker's place as it sets it in the header of the shared area, after the read position.
void set_written(int fd, std::uint64_t pos) {
    void* head = ::mmap(nullptr, kRingHeaderBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(head, MAP_FAILED);
    std::memcpy(static_cast<std::byte*>(head) + 24, &pos, sizeof pos);
    ::munmap(head, kRingHeaderBytes);
}

TEST(ResultRing, AnAreaTheWorkerCanFindAndTheRunReads) {
    auto ring = ResultRing::create(4096);
    ASSERT_TRUE(ring);
    EXPECT_GT(ring->fd(), kResultRingFd);
    Writer w(4096);
    w.line("through the shared memory");
    std::memcpy(ring->data().data(), w.area.data(), 64);
    std::vector<std::string> out;
    // Not the worker's until its place is past it.
    ASSERT_TRUE(ring->take(out));
    EXPECT_EQ(out, std::vector<std::string>{});
    set_written(ring->fd(), w.pos);
    ASSERT_TRUE(ring->take(out));
    EXPECT_EQ(out, std::vector<std::string>{"through the shared memory\n"});
    // Sizes the area cannot have are refused, not rounded.
    EXPECT_FALSE(ResultRing::create(4095));
}

TEST(ResultRing, AnAreaOutOfStepWithItsWorkerIsDamage) {
    struct Case {
        const char* name;
        std::uint64_t first, second;  // the worker's place at the first and at the second look
        const char* says;             // empty when the area is in step
    };
    // One line of 24 bytes is in the area at the second look.
    const Case cases[] = {
        {"in step", 0, 24, ""},
        {"a line the area does not hold", 0, 56, "wrote up to position 56, but the area holds its lines only up to position 24"},
        {"far beyond the area", 0, std::uint64_t{1} << 40, "but the area holds its lines only up to position 24"},
        {"a place that went back", 24, 16, "went back from position 24 to 16"},
        {"a record running past the place", 0, 16, "run up to position 24, past the worker's place at position 16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = ResultRing::create(4096);
        ASSERT_TRUE(ring);
        std::vector<std::string> out;
        Writer w(4096);
        if (c.first > 0) {
            w.line("first line ok");
            std::memcpy(ring->data().data(), w.area.data(), 64);
        }
        set_written(ring->fd(), c.first);
        ASSERT_TRUE(ring->take(out));
        if (c.first == 0) {
            w.line("line one ok");
            std::memcpy(ring->data().data(), w.area.data(), 64);
        }
        set_written(ring->fd(), c.second);
        auto taken = ring->take(out);
        if (*c.says == 0) {
            EXPECT_TRUE(taken) << taken.error();
        } else {
            ASSERT_FALSE(taken);
            EXPECT_NE(taken.error().find(c.says), std::string::npos) << taken.error();
        }
        EXPECT_EQ(out.size(), 1u);
    }
}

// Code under test may write marks where the worker is still to write (a wrap mark at its place, empty
// parts after it): the run reads none of them, and the worker's next records, written over them, come
// out as ever.
TEST(ResultRing, MarksPastTheWorkersPlaceAreNotRead) {
    const auto wrap_at = [](std::vector<std::byte>& a, std::size_t at) { a[at] = std::byte{kRingWrap}; };
    const auto empty_parts_from = [](std::vector<std::byte>& a, std::size_t at) {
        for (std::size_t p = at; p + 8 <= a.size(); p += 8) a[p] = std::byte{kRingPart};
    };
    for (auto spoil : {+wrap_at, +empty_parts_from}) {
        auto ring = ResultRing::create(4096);
        ASSERT_TRUE(ring);
        Writer w(4096);
        w.line("before");
        std::memcpy(ring->data().data(), w.area.data(), w.area.size());
        set_written(ring->fd(), w.pos);
        std::vector<std::string> out;
        ASSERT_TRUE(ring->take(out));
        std::vector<std::byte> spoilt(ring->data().begin(), ring->data().end());
        spoil(spoilt, static_cast<std::size_t>(w.pos));
        std::memcpy(ring->data().data(), spoilt.data(), spoilt.size());
        // A wake, or the reader's own look, finds the marks before the worker writes again.
        auto taken = ring->take(out);
        ASSERT_TRUE(taken) << taken.error();
        // The worker writes its next line over them.
        w.area = spoilt;
        w.line("after");
        std::memcpy(ring->data().data(), w.area.data(), w.area.size());
        set_written(ring->fd(), w.pos);
        taken = ring->take(out);
        ASSERT_TRUE(taken) << taken.error();
        EXPECT_EQ(out, (std::vector<std::string>{"before\n", "after\n"}));
    }
}

}  // namespace
