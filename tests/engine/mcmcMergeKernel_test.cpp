/*
 * Checks how a merge kernel prepares, prices and undoes joining two regions, on small synthetic
 * images held by a SplitWorld. A test picks a kernel from the world, prepares a pair, then
 * compares the kernel's candidates, energies, labels and work box with values computed from the
 * partition itself. Kernel state outlasts a call, so several tests prepare repeatedly on one
 * kernel to show that nothing carries over, even after an exception.
 */
#include "engine/mcmcMergeKernel.h"
#include "numeric/XPT_OutOfBound.h"
#include "tests/engine/SplitMergeFixtures.h"

#include <gtest/gtest.h>

using tessel::test::SplitWorld;

namespace {

// Factors expected in front of the model's type weight: kP1 for a prepared pair and for mode 1,
// kP3 for the sibling merge of mode 3.
constexpr double kP1 = 0.324;
constexpr double kP3 = 0.035;

// Blocks differ by steps of 25 while the pattern inside a block adds only 0 to 2, so grey ranges
// never overlap. Pixel (5, 9) lies in block 1 * 3 + 2 = 5 and gets 20 + 125 + 2 = 147.
double NineBlockGrey(int r, int c)
{
    return 20.0 + 25.0 * ((r / 4) * 3 + c / 4) + ((r + c) % 3);
}

// Yields 0 to 8 on the 12 x 12 image, whereas the tests address the regions as 1 to 9.
int Block(int r, int c)
{
    return (r / 4) * 3 + c / 4;
}

/// The nine-block fixture: 3 x 3 regions of 4 x 4 pixels, every scale's edge regions the
/// blocks themselves.
SplitWorld NineBlocks()
{
    return SplitWorld(3, 3, 4, 4, NineBlockGrey, {Block, Block, Block});
}

Matrix<int> Ids(std::initializer_list<int> ids)
{
    Matrix<int> m(static_cast<int>(ids.size()), 1);
    int i = 0;
    for (const int id : ids) {
        m.data[i++] = id;
    }
    return m;
}

/// The kernel's labels hold the pair's pixels (with their siblings) as 1 and nothing else.
void ExpectLabelsOfPairOnly(SplitWorld& w, const mcmcMergeKernel& k, int a, int b)
{
    // Built afresh from zero, so a cell left over from an earlier pair shows up as a mismatch.
    Matrix<int> expected(k.labels.rows, k.labels.cols);
    expected.Zero();
    w.Region(a).FillLabelMapWithSiblings(expected, 1);
    w.Region(b).FillLabelMapWithSiblings(expected, 1);
    for (int r = 0; r < expected.rows; ++r) {
        for (int c = 0; c < expected.cols; ++c) {
            ASSERT_EQ(k.labels.Data(r, c), expected.Data(r, c))
                << a << "+" << b << " at " << r << "," << c;
        }
    }
}

}  // namespace

TEST(mcmcMergeKernel, PreparesOneModelOverBothRegionsWithTheSetsBoundaryCost)
{
    SplitWorld w = NineBlocks();
    mcmcMergeKernel& k = *w.merge[0];
    ASSERT_TRUE(k.PrepareMerge(1, 2));
    ASSERT_NE(k.cand2.model, nullptr);
    // Two blocks of 4 x 4 pixels give 2 * 16 = 32.
    EXPECT_EQ(k.cand2.model->num_pixels, 32);
    EXPECT_DOUBLE_EQ(k.cand0.value, w.Region(1).boundary_cost);
    EXPECT_DOUBLE_EQ(k.cand1.value, w.Region(2).boundary_cost);
    EXPECT_DOUBLE_EQ(k.cand2.value, w.Partition().BoundaryCostOfRegionSet(Ids({1, 2})));
    EXPECT_DOUBLE_EQ(k.energies.data[0], k.cand2.model->energy + k.cand2.value);
    EXPECT_EQ(k.work_col0, 0);
    EXPECT_EQ(k.work_row0, 0);

    double e = 0;
    const double p = k.MergeProposal(&e);
    EXPECT_DOUBLE_EQ(p, kP1 * w.selector.TypeWeight(k.cand2.model));
    EXPECT_DOUBLE_EQ(e, k.energies.data[0] / w.Temperature());
    // Preparing reads only: the partition still has its nine regions.
    EXPECT_EQ(w.Partition().num_regions, 9);

    // Ids outside the partition are refused by the return value, not by an exception.
    EXPECT_FALSE(k.PrepareMerge(1, 40));
    EXPECT_FALSE(k.PrepareMerge(-1, 2));
}

TEST(mcmcMergeKernel, EachPreparationLeavesOnlyItsOwnPairInTheLabels)
{
    SplitWorld w = NineBlocks();
    mcmcMergeKernel& k = *w.merge[0];
    // The wide pair 1 and 9 comes before the small pair 4 and 5, so cells of the larger
    // preparation would be noticed if they stayed.
    const int pairs[][2] = {{1, 2}, {5, 9}, {3, 6}, {7, 8}, {1, 9}, {4, 5}};
    for (const auto& pair : pairs) {
        k.PrepareMerge(pair[0], pair[1]);
        ExpectLabelsOfPairOnly(w, k, pair[0], pair[1]);
    }
}

TEST(mcmcMergeKernel, AHopelessMergeIsNotPrepared)
{
    // Two large regions of very different grey levels.
    SplitWorld w(1, 2, 16, 16, [](int r, int c) { return (c < 16 ? 20.0 : 220.0) + (r + c) % 5; },
                 {Block, Block, Block});
    ASSERT_EQ(w.Partition().num_regions, 2);
    mcmcMergeKernel& k = *w.merge[0];
    // Late in the run T is near 0.05: joining the two costs far more than 9 T.
    w.layer.iteration = 100000;
    EXPECT_FALSE(k.PrepareMerge(1, 2));
    // The refused preparation has still filled the candidates and the joint energy, which lets the
    // test recompute the cost of joining.
    const double apart =
        k.cand0.model->energy + k.cand0.value + k.cand1.model->energy + k.cand1.value;
    EXPECT_GT((k.energies.data[0] - apart) / w.Temperature(), 9.0);
    // Early on the same merge is worth a proposal.
    w.layer.iteration = 0;
    EXPECT_TRUE(k.PrepareMerge(1, 2));
}

TEST(mcmcMergeKernel, SiblingsOfTheFirstRegionShareTheModelButNotTheBoundary)
{
    SplitWorld w = NineBlocks();
    w.Region(1).AddSibling(9);
    w.Region(9).AddSibling(1);
    mcmcMergeKernel& k = *w.merge[0];
    ASSERT_TRUE(k.PrepareMerge(1, 2));
    // Regions 1, 2 and the sibling 9 contribute 16 pixels each, though the boundary set below
    // names only 1 and 2.
    EXPECT_EQ(k.cand2.model->num_pixels, 48);
    EXPECT_DOUBLE_EQ(k.cand0.value, w.Region(1).boundary_cost + w.Region(9).boundary_cost);
    EXPECT_DOUBLE_EQ(k.cand2.value, w.Partition().BoundaryCostOfRegionSet(Ids({1, 2})));
    // The box spans both groups.
    EXPECT_EQ(k.work_col1, 11);
    EXPECT_EQ(k.work_row1, 11);
}

TEST(mcmcMergeKernel, ReverseProposalsWeighTheModelTheRegionHadBefore)
{
    SplitWorld w = NineBlocks();
    mcmcMergeKernel& k = *w.merge[1];
    const double t = w.Temperature();
    double e = 0;

    k.SetRegion(5);
    EXPECT_EQ(k.mode, 1);
    EXPECT_DOUBLE_EQ(k.MergeProposal(&e), kP1 * w.selector.TypeWeight(k.cand0.model));
    EXPECT_DOUBLE_EQ(e, (w.Region(5).model->energy + w.Region(5).boundary_cost) / t);

    k.PrepareSiblingMerge(Ids({4, 6}), Ids({5}));
    EXPECT_EQ(k.mode, 3);
    EXPECT_EQ(k.group_list1.rows, 2);
    EXPECT_EQ(k.group_list2.data[0], 5);
    EXPECT_DOUBLE_EQ(k.MergeProposal(&e), kP3 * w.selector.TypeWeight(k.cand0.model));
    // The energy comes from the first member of the first group, region 4, not from a sum over 4
    // and 6.
    EXPECT_DOUBLE_EQ(e, (w.Region(4).model->energy + w.Region(4).boundary_cost) / t);
}

TEST(mcmcMergeKernel, UndoSiblingMergeSeparatesTheGroupsAndGivesBackTheirModels)
{
    SplitWorld w = NineBlocks();
    mcmcMergeKernel& k = *w.merge[0];
    ASSERT_TRUE(k.PrepareMerge(1, 9));
    const int type0 = k.cand0.model->type;
    const double energy1 = k.cand1.model->energy;
    // The groups are set by hand. Id 800 is none of the nine regions, so the undo has to cope with
    // a listed id that has no region.
    k.group_list1 = Ids({1, 3});
    k.group_list2 = Ids({9, 800});
    for (const int a : {1, 3}) {
        w.Region(a).AddSibling(9);
        w.Region(9).AddSibling(a);
    }
    k.UndoSiblingMerge();
    EXPECT_FALSE(w.Region(1).IsSibling(9));
    EXPECT_FALSE(w.Region(9).IsSibling(3));
    // Region 3 was not part of the prepared pair; as a member of the first group it takes its
    // model type from cand0, while region 9 takes cand1's energy.
    EXPECT_EQ(w.Region(3).model->type, type0);
    EXPECT_DOUBLE_EQ(w.Region(9).model->energy, energy1);
}

TEST(mcmcMergeKernel, APreparationCutShortByAFillLeavesNoCellForTheNext)
{
    // Region 2 names a hole the pool lacks, so its fill throws once region 1's cells are in
    // the labels; the engine goes on with the same kernel after a failed step.
    SplitWorld w = NineBlocks();
    mcmcMergeKernel& k = *w.merge[0];
    const int missing = w.Partition().region_capacity + 1;
    // None of these pairs contains region 1, so a cell left by its interrupted fill would be 1
    // where 0 is expected.
    const int next_pairs[][2] = {{5, 9}, {4, 5}, {7, 8}};
    for (const auto& pair : next_pairs) {
        k.PrepareMerge(3, 6);
        w.Region(2).AddHole(missing);
        EXPECT_THROW(k.PrepareMerge(1, 2), XPT_OutOfBound);
        w.Region(2).RemoveHole(missing);
        k.PrepareMerge(pair[0], pair[1]);
        ExpectLabelsOfPairOnly(w, k, pair[0], pair[1]);
    }
}
