/*
 * Checks the text report that `format_collection_profile` makes from per-file times in
 * microseconds. The per-file times are summed into the prescan and collection lines, and what is
 * left of the total becomes `other`. The tests compare the whole text where layout matters and
 * search for single lines elsewhere.
 */
#include "collect/profile.hpp"

#include <gtest/gtest.h>

namespace vornale::collect {
namespace {

TEST(CollectionProfile, HeaderAndPartsWithoutFiles) {
    // With no files the whole total falls to `other`: 2400 µs prints as 2ms and 100.0%.
    EXPECT_EQ(format_collection_profile({{}, 2400}),
              "Collection profile (0 files, 2ms total):\n"
              "  prescan:    0ms (0.0%)\n"
              "  collection: 0ms (0.0%)\n"
              "  other:      2ms (100.0%)\n");
    // A total of zero must give 0.0% and not a division by zero.
    EXPECT_EQ(format_collection_profile({{}, 0}),
              "Collection profile (0 files, 0ms total):\n"
              "  prescan:    0ms (0.0%)\n"
              "  collection: 0ms (0.0%)\n"
              "  other:      0ms (0.0%)\n");
}

TEST(CollectionProfile, SlowestFilesAreStableTopFive) {
    CollectionProfile p;
    p.total_us = 20000;
    p.files = {{"a.py", 2000, 3000}, {"b.py", 0, 0}, {"c.py", 5000, 0}, {"d.py", 1000, 0},
               {"e.py", 0, 1000},    {"f.py", 0, 500}, {"g.py", 0, 100}};
    // The prescan times add up to 8000 µs and the collection times to 4600, leaving 7400 of 20000,
    // or 37%. Files a and c tie at 5000 and keep their input order, as do d and e at 1000. With
    // five shown, g.py at 100 µs is cut.
    EXPECT_EQ(format_collection_profile(p),
              "Collection profile (7 files, 20ms total):\n"
              "  prescan:    8ms (40.0%)\n"
              "  collection: 5ms (23.0%)\n"
              "  other:      7ms (37.0%)\n"
              "\n"
              "Slowest files:\n"
              "  a.py    5ms (25.0%)\n"
              "  c.py    5ms (25.0%)\n"
              "  d.py    1ms (5.0%)\n"
              "  e.py    1ms (5.0%)\n"
              "  f.py    0ms (2.5%)\n");
}

TEST(CollectionProfile, AllZeroFilesHaveNoSlowestSectionAndNegativeOtherKeepsItsSign) {
    CollectionProfile zero{{{"a.py", 0, 0}, {"b.py", 0, 0}}, 500};
    EXPECT_EQ(format_collection_profile(zero),
              "Collection profile (2 files, 0ms total):\n"
              "  prescan:    0ms (0.0%)\n"
              "  collection: 0ms (0.0%)\n"
              "  other:      0ms (100.0%)\n");
    // The file's times add up to 3000 µs against a total of 1000, so `other` is -2000 µs, or
    // -200%, and is not clamped to zero.
    CollectionProfile negative{{{"a.py", 1500, 1500}}, 1000};
    const std::string text = format_collection_profile(negative);
    EXPECT_NE(text.find("  other:      -2ms (-200.0%)\n"), std::string::npos) << text;
}

TEST(CollectionProfile, TiesRoundToEven) {
    // 2.5 ms and 0.5 ms are exact in binary: both go to the even neighbour.
    CollectionProfile p{{{"a.py", 2500, 0}, {"b.py", 0, 500}}, 3000};
    const std::string text = format_collection_profile(p);
    // Rounding halves up would print 3ms here and 1ms for collection.
    EXPECT_NE(text.find("  prescan:    2ms"), std::string::npos) << text;
    EXPECT_NE(text.find("  collection: 0ms"), std::string::npos) << text;
}

TEST(CollectionProfile, LazyLineWhenFlagged) {
    // The fourth member marks a file as lazy. One file has it set and one does not, so both counts
    // are 1.
    CollectionProfile p{{{"a.py", 0, 0, true}, {"b.py", 0, 0, false}}, 0};
    EXPECT_NE(format_collection_profile(p).find("  lazy: 1 files skipped, eager: 1 files imported\n"),
              std::string::npos);
}

}  // namespace
}  // namespace vornale::collect
