/*
 * Pins the record's starting ids of -1, its 12-byte size, and an assignment that carries all three
 * fields and tolerates self-assignment.
 */
#include "numeric/mcmcDiffusionRecord.h"

#include <gtest/gtest.h>

TEST(mcmcDiffusionRecord, StartsWithNoRegionAndNoNodeAndCopiesAllThree)
{
    mcmcDiffusionRecord r;
    EXPECT_EQ(r.id_region, -1);
    EXPECT_EQ(r.id_node, -1);
    static_assert(sizeof(mcmcDiffusionRecord) == 12);

    mcmcDiffusionRecord s;
    s.id_region = 2;
    s.id_node = 8;
    s.value = -4;
    r = s;
    r = r;
    EXPECT_EQ(r.id_region, 2);
    EXPECT_EQ(r.id_node, 8);
    EXPECT_EQ(r.value, -4);
}
