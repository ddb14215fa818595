/*
 * Runs the split move and the merge move on small synthetic partitions and checks what each leaves
 * behind. A test seeds the generator, lets Propose edit the partition, sets accepted by hand or
 * calls AcceptTest, then calls Commit, which keeps the edit or takes it back. The label maps given
 * to SplitWorld decide how many atoms a scale sees inside a region, and so whether a split can be
 * found. A forward probability Gw1_dw2 above zero tells the tests that the partition was edited.
 */
#include "engine/mcmcMoveMerge.h"
#include "engine/mcmcMoveSplit.h"
#include "tests/engine/SplitMergeFixtures.h"

#include <cstdio>
#include <gtest/gtest.h>

using tessel::test::ExpectRestored;
using tessel::test::PartitionBytes;
using tessel::test::PartitionImage;
using tessel::test::ScratchFolder;
using tessel::test::SplitWorld;
using tessel::test::TakeImage;

namespace {

/// 3 x 3 blocks of 8 x 8 pixels whose left and right halves differ in grey level.
double HalvesGrey(int r, int c)
{
    // The block index runs from 0 to 8, so region 5, the middle block with index 4, is about 100
    // on its left half and 160 on its right.
    return 20.0 + 20.0 * ((r / 8) * 3 + c / 8) + (c % 8 < 4 ? 0.0 : 60.0) + ((r + c) % 3);
}

/// The two finer scales cut every block into its halves, the coarsest sees the blocks.
SplitWorld Halves()
{
    // With 24 columns c / 4 runs from 0 to 5, which gives 18 labels of 8 x 4 pixels. A region
    // therefore holds two atoms on the first two scales and one on the third.
    return SplitWorld(3, 3, 8, 8, HalvesGrey,
                      {[](int r, int c) { return (r / 8) * 6 + c / 4; },
                       [](int r, int c) { return (r / 8) * 6 + c / 4; },
                       [](int r, int c) { return (r / 8) * 3 + c / 8; }});
}

double NineBlockGrey(int r, int c)
{
    return 20.0 + 25.0 * ((r / 4) * 3 + c / 4) + ((r + c) % 3);
}

int Block(int r, int c)
{
    return (r / 4) * 3 + c / 4;
}

// One label for the whole image, so no region, merged or not, contains two atoms.
int Nothing(int, int)
{
    return 0;
}

/// Only region `keep` can be drawn for a split.
void OnlySplittable(SplitWorld& w, int keep)
{
    // A split weight of 0 takes a region out of the split draw, which fixes the drawn region in
    // advance.
    for (const int id : w.ids) {
        if (id != keep) {
            w.Region(id).model->split_weight = 0;
        }
    }
}

}  // namespace

TEST(mcmcMoveSplit, ARejectedSplitLeavesThePartitionAsItWas)
{
    ScratchFolder folder;
    SplitWorld w = Halves();
    OnlySplittable(w, 5);
    const PartitionImage before = TakeImage(w.layer);
    mcmcMoveSplit& move = *w.split_move;
    int edited = 0;
    // The seeds share one world, so each round also relies on the previous rejection having
    // restored the partition.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SeedRandom(seed);
        move.Propose();
        ASSERT_EQ(move.region, 5);
        ASSERT_TRUE(move.proposed);
        EXPECT_EQ(move.source_counts.data[0], 2);
        // The third scale sees region 5 as a single atom, which cannot be cut and is counted as 0.
        EXPECT_EQ(move.source_counts.data[2], 0);
        if (move.Gw1_dw2 > 0) {
            ++edited;
            EXPECT_EQ(w.Partition().num_regions, 10) << seed;
            EXPECT_GT(move.Gw2_dw1, 0) << seed;
        }
        const std::vector<std::uint8_t> saved = PartitionBytes(*w.backup.partition, folder);
        move.accepted = false;
        move.Commit();
        ExpectRestored(w, saved, before, folder, seed);
    }
    // Guards against a run in which no seed edited anything and the restore checks had nothing to
    // show.
    EXPECT_GT(edited, 0);
}

TEST(mcmcMoveSplit, AnAcceptedSplitKeepsTheSeedPieceFirstWithItsModel)
{
    SplitWorld w = Halves();
    OnlySplittable(w, 5);
    w.step = 40;
    w.layer.iteration = 40;
    mcmcMoveSplit& move = *w.split_move;
    // Tries seeds until a split edits the partition; the other tries are rejected so that the next
    // one starts from nine regions again. The assertion after the loop fails if none of the twelve
    // seeds worked.
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SeedRandom(seed);
        move.Propose();
        if (move.Gw1_dw2 > 0) {
            break;
        }
        move.accepted = false;
        move.Commit();
    }
    ASSERT_GT(move.Gw1_dw2, 0);
    const mcmcSplitKernel& k = *w.split[move.scale];
    ASSERT_EQ(k.new_region_ids.rows, 2);
    // The merge kernel of the scale knows the pieces and the region as it was.
    EXPECT_EQ(w.merge[move.scale]->new_region_ids.rows, 2);
    EXPECT_EQ(w.merge[move.scale]->mode, 1);
    const int seed_piece = k.new_region_ids.data[0];
    const int rest = k.new_region_ids.data[1];
    // Half of an 8 x 8 block: 32 pixels.
    EXPECT_EQ(w.Region(seed_piece).model->num_pixels, 32);
    EXPECT_DOUBLE_EQ(w.Region(seed_piece).model->energy, k.cand2.model->energy);
    EXPECT_DOUBLE_EQ(w.Region(rest).model->energy, k.cand3.model->energy);
    const double t = w.Temperature();
    EXPECT_NEAR(move.E2, (k.energies.data[0] + k.energies.data[1]) / t, 1e-12);
    char line[200];
    std::snprintf(line, sizeof line, "iteration=40 T=%.2f, split region 5", t);
    EXPECT_STREQ(move.status_lines[0], line);
    move.accepted = true;
    move.Commit();
    EXPECT_EQ(w.Partition().num_regions, 10);
    EXPECT_TRUE(w.Partition().CheckConsistency());
}

// The region is drawn but cannot be cut, so both probabilities stay 0 and Commit has no edit to
// undo.
TEST(mcmcMoveSplit, NoScaleWithTwoAtomsMeansNoProposal)
{
    SplitWorld w(3, 3, 8, 8, HalvesGrey, {Nothing, Nothing, Nothing});
    OnlySplittable(w, 5);
    SeedRandom(3);
    w.split_move->Propose();
    EXPECT_EQ(w.split_move->region, 5);
    EXPECT_FALSE(w.split_move->proposed);
    EXPECT_EQ(w.split_move->Gw1_dw2, 0);
    EXPECT_EQ(w.split_move->Gw2_dw1, 0);
    EXPECT_FALSE(w.split_move->AcceptTest());
    w.split_move->Commit();
    EXPECT_EQ(w.Partition().num_regions, 9);
}

TEST(mcmcMoveMerge, ARejectedMergeLeavesThePartitionAsItWas)
{
    ScratchFolder folder;
    SplitWorld w(3, 3, 4, 4, NineBlockGrey, {Block, Block, Block});
    const PartitionImage before = TakeImage(w.layer);
    mcmcMoveMerge& move = *w.merge_move;
    int merged = 0;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SeedRandom(seed);
        move.Propose();
        ASSERT_GE(move.region, 1);
        ASSERT_GE(move.partner, 1);
        if (move.proposed && move.Gw1_dw2 > 0) {
            ++merged;
            EXPECT_EQ(w.Partition().num_regions, 8) << seed;
            // Every scale sees the two blocks as the two atoms of the merged area.
            EXPECT_EQ(move.source_counts.data[1], 2);
            EXPECT_GT(move.Gw2_dw1, 0);
        }
        const std::vector<std::uint8_t> saved = PartitionBytes(*w.backup.partition, folder);
        move.accepted = false;
        move.Commit();
        ExpectRestored(w, saved, before, folder, seed);
        // The neighbour link between the two regions must come back as well, not just the regions
        // themselves.
        EXPECT_TRUE(w.Region(move.region).IsNeighbour(move.partner)) << seed;
    }
    EXPECT_GT(merged, 0);
}

TEST(mcmcMoveMerge, AMergeNoScaleCanSplitBackIsCarriedOutAndAccepted)
{
    SplitWorld w(3, 3, 4, 4, NineBlockGrey, {Nothing, Nothing, Nothing});
    mcmcMoveMerge& move = *w.merge_move;
    SeedRandom(4);
    move.Propose();
    ASSERT_TRUE(move.proposed);
    EXPECT_EQ(w.Partition().num_regions, 8);
    // No scale can supply the reverse split, so the move uses equal probabilities and zero
    // energies: 0.1 / 0.1 * e^0 gives a rate of 1, which accepts whatever is drawn.
    EXPECT_EQ(move.Gw1_dw2, 0.1);
    EXPECT_EQ(move.Gw2_dw1, 0.1);
    EXPECT_EQ(move.E1, 0);
    EXPECT_EQ(move.E2, 0);
    EXPECT_TRUE(move.AcceptTest());
    EXPECT_EQ(move.rate, 1.0);
    EXPECT_STREQ(move.status_lines[1], "Gw1_dw2=0.1000000, E2=0.000e+00");
    EXPECT_STREQ(move.status_lines[3], "rate=1.0000000, Accept=1");
    move.Commit();
    EXPECT_EQ(w.Partition().num_regions, 8);
    // The survivor carries the merged model.
    const int survivor = w.merge[0]->new_region_ids.data[0];
    EXPECT_EQ(w.Region(survivor).model->num_pixels, 32);
    EXPECT_TRUE(w.Partition().CheckConsistency());
}

// The merge draw finds no candidate among three regions, so both ids in the status line are -1.
TEST(mcmcMoveMerge, ThreeRegionsOfferNothingToMerge)
{
    SplitWorld w(1, 3, 4, 4, NineBlockGrey, {Block, Block, Block});
    SeedRandom(1);
    w.merge_move->Propose();
    EXPECT_FALSE(w.merge_move->proposed);
    char line[200];
    std::snprintf(line, sizeof line, "iteration=0 T=%.2f, merge regions -1 and -1",
                  w.Temperature());
    EXPECT_STREQ(w.merge_move->status_lines[0], line);
}
