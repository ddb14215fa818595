#include "engine/mcmcMergeKernel.h"
#include "engine/mcmcMoveSiblingSplit.h"
#include "engine/mcmcSplitKernel.h"
#include "models/mcmcModelSelector.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/SplitMergeFixtures.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

using tessel::test::DrawsTaken;
using tessel::test::SplitWorld;

namespace {

double NineBlocks(int r, int c)
{
    return 20.0 + 25.0 * ((r / 4) * 3 + c / 4) + ((r + c) % 3);
}

int Blocks(int r, int c)
{
    return (r / 4) * 3 + c / 4;
}

struct SiblingWorld {
    SiblingWorld()
        : w(3, 3, 4, 4, NineBlocks, {Blocks, Blocks, Blocks})
        , move(&w.layer, w.split_ptrs, w.merge_ptrs, &w.features, nullptr, nullptr, &w.selector,
               &w.step)
    {}

    /// The opposite corners 1 and 9 become one sibling group with one model.
    void LinkCorners()
    {
        w.Region(1).AddSibling(9);
        w.Region(9).AddSibling(1);
        w.Region(9).CopyModel(w.Region(1));
    }

    SplitWorld w;
    mcmcMoveSiblingSplit move;
};

}  // namespace

// The engine clears every sibling count before a step, so inside a run the move finds no
// region: it only builds its distribution, writes line 0 and the test rejects without a draw.
TEST(mcmcMoveSiblingSplit, WithoutSiblingsNothingIsProposed)
{
    SiblingWorld s;
    s.LinkCorners();
    for (const int id : s.w.ids) {
        s.w.Region(id).num_siblings = 0;
    }
    s.w.layer.iteration = 7;
    s.w.step = 7;
    EXPECT_EQ(DrawsTaken(3, [&] { s.move.Propose(); }), 2);
    EXPECT_FALSE(s.move.proposed);
    EXPECT_EQ(s.move.region, -1);
    char line[200];
    std::snprintf(line, sizeof line, "iteration=7 T=%.2f, split sibling region -1",
                  tessel::AnnealingTemperature(7, 12, 12, false));
    EXPECT_STREQ(s.move.status_lines[0], line);
    EXPECT_EQ(DrawsTaken(3, [&] { s.move.AcceptTest(); }), 0);
    EXPECT_FALSE(s.move.accepted);
    s.move.Commit();
    EXPECT_EQ(s.w.Region(1).num_siblings, 0);
}

// A group of two is split one against one inside the proposal; a rejection joins it again under
// the group's old model, an acceptance keeps the two regions apart with their own models.
TEST(mcmcMoveSiblingSplit, SplitsTheGroupAndUndoesItOnRejection)
{
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept ? "accepted" : "rejected");
        SiblingWorld s;
        s.LinkCorners();
        const double group_energy = s.w.Region(1).model->energy;
        SeedRandom(accept ? 12 : 5);
        s.move.Propose();
        ASSERT_TRUE(s.move.proposed);
        ASSERT_TRUE(s.move.region == 1 || s.move.region == 9);
        mcmcSplitKernel& split = *s.w.split_ptrs[0];
        mcmcMergeKernel& merge = *s.w.merge_ptrs[0];
        ASSERT_EQ(split.group_list1.rows, 1);
        ASSERT_EQ(split.group_list2.rows, 1);
        EXPECT_FALSE(s.w.Region(1).IsSibling(9));
        EXPECT_FALSE(s.w.Region(9).IsSibling(1));
        EXPECT_GT(s.move.Gw1_dw2, 0);
        // The way back: the merge kernel's probability for the group as it was times the chance
        // of drawing the two regions for a sibling merge.
        const double y =
            s.move.ReverseSiblingMergeProbability(split.group_list1, split.group_list2);
        EXPECT_GT(y, 0);
        double e1 = 0;
        EXPECT_DOUBLE_EQ(s.move.Gw2_dw1, merge.MergeProposal(&e1) * y);
        EXPECT_DOUBLE_EQ(s.move.E1, e1);
        ASSERT_NE(merge.cand0.model, nullptr);
        EXPECT_DOUBLE_EQ(merge.cand0.model->energy, group_energy);

        s.move.accepted = accept;
        s.move.Commit();
        EXPECT_EQ(s.w.Region(1).IsSibling(9), !accept);
        EXPECT_EQ(s.w.Region(9).IsSibling(1), !accept);
        if (!accept) {
            EXPECT_DOUBLE_EQ(s.w.Region(1).model->energy, group_energy);
            EXPECT_DOUBLE_EQ(s.w.Region(9).model->energy, group_energy);
        } else {
            ASSERT_NE(split.cand2.model, nullptr);
            ASSERT_NE(split.cand3.model, nullptr);
            EXPECT_DOUBLE_EQ(s.w.Region(split.group_list1.data[0]).model->energy,
                             split.cand2.model->energy);
            EXPECT_DOUBLE_EQ(s.w.Region(split.group_list2.data[0]).model->energy,
                             split.cand3.model->energy);
        }
    }
}
