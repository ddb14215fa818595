/*
 * Checks the move that gives a region, or its whole sibling group, a newly fitted model in place
 * of the old one. Propose draws the region, fits the new candidate and already puts it on the
 * group; Commit leaves it there or brings the old model back. The forward and reverse
 * probabilities are therefore weighed under different models, and a test that recomputes them has
 * to do so at the right moment between Propose and Commit.
 */
#include "engine/mcmcMoveSwitch.h"
#include "tests/engine/EngineFixtures.h"

#include <cstring>
#include <gtest/gtest.h>

using tessel::test::GridLayer;

using SwitchFixture = tessel::test::FittedGrid;

TEST(mcmcMoveSwitch, ProposesAFittedModelForTheGroupWithBothRatios)
{
    // The temperature follows the layer's iteration, so it is set before the proposals; step is
    // kept equal to it.
    SwitchFixture f;
    f.grid.layer.iteration = 30;
    f.step = 30;
    mcmcMoveSwitch move(&f.grid.layer, nullptr, nullptr, &f.features, nullptr, nullptr, &f.selector,
                        &f.step);
    const double t = tessel::AnnealingTemperature(30, 12, 12, false);
    for (const unsigned seed : {3u, 17u, 2000u}) {
        SeedRandom(seed);
        move.Propose();
        ASSERT_TRUE(move.proposed);
        const int r = move.region;
        ASSERT_GE(r, 1);
        mcmcRegion& region = f.grid.Region(r);
        ASSERT_NE(move.old_candidate.model, nullptr);
        ASSERT_NE(move.new_candidate.model, nullptr);
        // Both energies include the same boundary cost, since a switch changes the model and not
        // the outline. The cost cancels in E1 - E2.
        EXPECT_DOUBLE_EQ(move.E1, (move.old_candidate.model->energy + region.boundary_cost) / t);
        EXPECT_DOUBLE_EQ(move.E2, (move.new_candidate.model->energy + region.boundary_cost) / t);
        EXPECT_EQ(move.new_candidate.model->num_pixels, 16);
        // The group carries the new model until the commit.
        EXPECT_EQ(region.model->type, move.new_candidate.model->type);
        EXPECT_DOUBLE_EQ(region.model->energy, move.new_candidate.model->energy);
        EXPECT_GT(move.Gw1_dw2, 0);
        EXPECT_GT(move.Gw2_dw1, 0);
        char line[200];
        std::snprintf(line, sizeof line, "iteration=30 T=%.2f, switch region %d", t, r);
        EXPECT_STREQ(move.status_lines[0], line);

        // Rejected: the old model comes back; accepted: the new one stays.
        const double old_energy = move.old_candidate.model->energy;
        const int old_type = move.old_candidate.model->type;
        move.accepted = false;
        move.Commit();
        EXPECT_EQ(region.model->type, old_type);
        EXPECT_DOUBLE_EQ(region.model->energy, old_energy);
    }
    SeedRandom(5);
    move.Propose();
    const double new_energy = move.new_candidate.model->energy;
    move.accepted = true;
    move.Commit();
    EXPECT_DOUBLE_EQ(f.grid.Region(move.region).model->energy, new_energy);
}

TEST(mcmcMoveSwitch, ASiblingGroupIsFittedAndSwitchedTogether)
{
    SwitchFixture f;
    mcmcMoveSwitch move(&f.grid.layer, nullptr, nullptr, &f.features, nullptr, nullptr, &f.selector,
                        &f.step);
    // Every region but 1 and 9 loses its split weight, so the draw picks one of them.
    for (const int id : f.grid.ids) {
        if (id != 1 && id != 9) {
            f.grid.Region(id).model->split_weight = 0;
        }
    }
    // The sibling link is stored on both regions, so it has to be set from each side.
    f.grid.Region(1).AddSibling(9);
    f.grid.Region(9).AddSibling(1);
    SeedRandom(11);
    move.Propose();
    ASSERT_TRUE(move.region == 1 || move.region == 9);
    ASSERT_NE(move.new_candidate.model, nullptr);
    // The fit pools the pixels of both members: 2 * 16 = 32.
    EXPECT_EQ(move.new_candidate.model->num_pixels, 32);
    EXPECT_DOUBLE_EQ(move.old_candidate.value,
                     f.grid.Region(1).boundary_cost + f.grid.Region(9).boundary_cost);
    EXPECT_DOUBLE_EQ(f.grid.Region(1).model->energy, f.grid.Region(9).model->energy);
    // Either member may be the one drawn for the same group switch, so the group's probability is
    // the sum over its members.
    EXPECT_DOUBLE_EQ(move.GroupSwitchProbability(1),
                     move.SwitchRegionProbability(1) + move.SwitchRegionProbability(9));
}

// An empty layer has no region to draw. At iteration 0 the temperature is 3500 + 0.05, the test
// rejects without using a random number, and Commit must cope with region -1.
TEST(mcmcMoveSwitch, WithoutARegionNothingIsProposedAndTheTestRejects)
{
    SwitchFixture f;
    mcmcLayerSeg empty;
    mcmcMoveSwitch move(&empty, nullptr, nullptr, &f.features, nullptr, nullptr, &f.selector,
                        &f.step);
    move.Propose();
    EXPECT_FALSE(move.proposed);
    EXPECT_EQ(move.region, -1);
    EXPECT_STREQ(move.status_lines[0], "iteration=0 T=3500.05, switch region -1");
    EXPECT_EQ(tessel::test::DrawsTaken(4, [&] { move.AcceptTest(); }), 0);
    EXPECT_FALSE(move.accepted);
    move.Commit();
}

TEST(mcmcMoveSwitch, EachRatioWeighsTheGroupUnderTheModelsOfItsOwnSide)
{
    SwitchFixture f;
    mcmcMoveSwitch move(&f.grid.layer, nullptr, nullptr, &f.features, nullptr, nullptr, &f.selector,
                        &f.step);
    // A sibling group shares one model, as a rejection leaves it.
    f.grid.Region(2).AddSibling(6);
    f.grid.Region(6).AddSibling(2);
    f.grid.Region(6).SetModel(f.grid.Region(2).model);
    int differing = 0;
    for (const unsigned seed : {1u, 4u, 9u, 23u, 2000u}) {
        SeedRandom(seed);
        move.Propose();
        ASSERT_TRUE(move.proposed);
        // Now the group carries the new model: the way back is weighed under it.
        const double p2 = move.GroupSwitchProbability(move.region);
        EXPECT_DOUBLE_EQ(move.Gw2_dw1, f.selector.TypeWeight(move.old_candidate.model) * p2);
        // The rejection serves to put the old models back, so that p1 can be computed under them.
        move.accepted = false;
        move.Commit();
        // The old models back: the forward proposal is weighed under them.
        const double p1 = move.GroupSwitchProbability(move.region);
        EXPECT_DOUBLE_EQ(move.Gw1_dw2, f.selector.TypeWeight(move.new_candidate.model) * p1);
        differing += p1 != p2 ? 1 : 0;
    }
    // If p1 and p2 were equal for each seed, a move that mixed up the two sides would pass as
    // well.
    EXPECT_GT(differing, 0);
}
