#include "partition/mcmcLayerRegion.h"

#include <gtest/gtest.h>

TEST(mcmcLayerRegion, FreshPartitionIsEmpty)
{
    mcmcLayerRegion p;
    EXPECT_EQ(p.FirstRegion(), -1);
    EXPECT_EQ(p.NewRegion(), 1);
}
