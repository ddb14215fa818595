#include "engine/mcmcMoveClusterMerge.h"
#include "engine/mcmcMoveSiblingMerge.h"
#include "tests/engine/EngineFixtures.h"

#include <gtest/gtest.h>
#include <memory>

using tessel::test::DrawsTaken;
using tessel::test::GridLayer;

// The two merges that propose nothing: line 0 names no regions, the test rejects without a
// draw, and neither the proposal nor the commit touches the partition.
TEST(mcmcMoveNoProposal, ClusteringAndSiblingMergesRejectWithoutADraw)
{
    GridLayer g(3, 3);
    g.Region(1).AddSibling(9);
    g.Region(9).AddSibling(1);
    mcmcLayerSeg backup;
    std::int32_t step = 25;
    g.layer.iteration = 25;
    const double t = tessel::AnnealingTemperature(25, 12, 12, false);
    struct Case {
        std::unique_ptr<mcmcMove> move;
        const char* words;
    };
    Case cases[] = {
        {std::make_unique<mcmcMoveClusterMerge>(&g.layer, &backup, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, &step),
         "clustering merge regions -1 and -1"},
        {std::make_unique<mcmcMoveSiblingMerge>(&g.layer, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, &step),
         "merge sibling regions -1 and -1"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.words);
        mcmcMove& move = *c.move;
        const int regions = g.Partition().num_regions;
        EXPECT_EQ(DrawsTaken(4, [&] { move.Propose(); }), 0);
        EXPECT_FALSE(move.proposed);
        char line[200];
        std::snprintf(line, sizeof line, "iteration=25 T=%.2f, %s", t, c.words);
        EXPECT_STREQ(move.status_lines[0], line);
        EXPECT_EQ(DrawsTaken(4, [&] { move.AcceptTest(); }), 0);
        EXPECT_FALSE(move.accepted);
        EXPECT_EQ(move.Gw1_dw2, 0.0);
        EXPECT_EQ(move.Gw2_dw1, 0.0);
        move.Commit();
        EXPECT_EQ(g.Partition().num_regions, regions);
        EXPECT_TRUE(g.Region(1).IsSibling(9));
    }
}
