#include "engine/mcmcMoveClusterMerge.h"
#include "engine/mcmcMoveClusterSplit.h"
#include "engine/mcmcMoveSiblingMerge.h"
#include "numeric/XPT_OutOfBound.h"
#include "tests/engine/ClusterFixtures.h"
#include "tests/engine/EngineFixtures.h"
#include "tests/engine/SplitMergeFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <memory>

using tessel::test::ClusterGrid;
using tessel::test::DrawsTaken;
using tessel::test::GridLayer;
using tessel::test::PartitionBytes;
using tessel::test::ScratchFolder;

namespace {

/// Everything a rejection must give back: every pool record with its model, cursors and walk
/// state, the region caches a copy does not carry, the label map and every region's pixels.
struct Snapshot {
    std::vector<std::uint8_t> bytes;
    tessel::test::PartitionImage image;
    bool operator==(const Snapshot&) const = default;
};

/// The image first: its fills walk every region's boundary, which moves walk state.
Snapshot TakeSnapshot(mcmcLayerSeg& layer, const ScratchFolder& folder)
{
    Snapshot s;
    s.image = tessel::test::TakeImage(layer);
    s.bytes = PartitionBytes(*layer.partition, folder);
    return s;
}

}  // namespace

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

namespace {

/// Left half of every block in cluster 0, right half in cluster 2: every block of at least
/// 22 pixels splits into its two halves.
int HalfBlocks(int, int c, int cell_w)
{
    return (c % cell_w) < cell_w / 2 ? 0 : 2;
}

}  // namespace

// Whatever the proposal came to (no pieces on the nine-block fixture, two halves on blocks of
// 8 x 8), a rejection leaves the partition file image, the region caches and the label map
// exactly as they were; the backup holds the partition from before the proposal.
TEST(mcmcMoveClusterSplit, ARejectedSplitRestoresThePartitionExactly)
{
    ScratchFolder folder("cluster_reject");
    struct Case {
        int cell;
        bool positive;
    };
    for (const Case c : {Case{4, false}, Case{8, true}}) {
        SCOPED_TRACE(c.cell);
        ClusterGrid<> g(3, 3, c.cell, c.cell,
                        [&](int r, int col) { return HalfBlocks(r, col, c.cell); });
        for (const unsigned seed : {1u, 8u, 2000u}) {
            const Snapshot before = TakeSnapshot(g.layer, folder);
            const int regions = g.Partition().num_regions;
            SeedRandom(seed);
            g.split_move->Propose();
            ASSERT_TRUE(g.split_move->proposed);
            EXPECT_EQ(g.split_move->Gw1_dw2 > 0, c.positive);
            if (c.positive) {
                EXPECT_GT(g.Partition().num_regions, regions);
            }
            // The save follows the preparation, so the restore gives back the partition as the
            // preparation's walks left it, and the pixels as they were.
            const std::vector<std::uint8_t> saved = PartitionBytes(*g.backup.partition, folder);
            g.split_move->accepted = false;
            g.split_move->Commit();
            EXPECT_TRUE(PartitionBytes(*g.layer.partition, folder) == saved);
            EXPECT_TRUE(tessel::test::TakeImage(g.layer) == before.image);
            EXPECT_EQ(g.Partition().num_regions, regions);
        }
    }
}

TEST(mcmcMoveClusterSplit, AnAcceptedSplitKeepsThePiecesWithTheirModels)
{
    ClusterGrid<> g(3, 3, 8, 8, [](int r, int c) { return HalfBlocks(r, c, 8); });
    g.layer.iteration = 12;
    g.step = 12;
    const double t = tessel::AnnealingTemperature(12, 24, 24, false);
    const int regions = g.Partition().num_regions;
    SeedRandom(31);
    mcmcMoveClusterSplit& move = *g.split_move;
    move.Propose();
    ASSERT_TRUE(move.proposed);
    ASSERT_GT(move.Gw1_dw2, 0);
    const int region = move.region;
    ASSERT_GE(region, 1);
    char line[200];
    std::snprintf(line, sizeof line, "iteration=12 T=%.2f, clustering split region %d", t, region);
    EXPECT_STREQ(move.status_lines[0], line);

    // The reverse is ten times the forward probability; E1 is the region as it was.
    EXPECT_DOUBLE_EQ(move.Gw2_dw1, 10 * move.Gw1_dw2);
    ASSERT_NE(g.merge.cand0.model, nullptr);
    EXPECT_DOUBLE_EQ(move.E1, (g.merge.cand0.model->energy + g.merge.cand0.value) / t);

    // Two pieces, each a region holding a clone of its candidate's model.
    const ColumnVector<int>& pieces = g.split.new_region_ids;
    ASSERT_EQ(pieces.rows, 2);
    EXPECT_EQ(g.Partition().num_regions, regions + 1);
    double e2 = 0;
    for (int i = 0; i < 2; ++i) {
        mcmcRegion& piece = g.Region(pieces.data[i]);
        ASSERT_NE(piece.model, nullptr);
        ASSERT_NE(g.split.candidates[i].model, nullptr);
        EXPECT_NE(piece.model, g.split.candidates[i].model);
        EXPECT_DOUBLE_EQ(piece.model->energy, g.split.candidates[i].model->energy);
        EXPECT_EQ(piece.model->num_pixels, 32);
        EXPECT_DOUBLE_EQ(g.split.candidates[i].value, piece.boundary_cost);
        e2 += piece.model->energy + piece.boundary_cost;
        EXPECT_EQ(g.merge.new_region_ids.data[i], pieces.data[i]);
    }
    EXPECT_DOUBLE_EQ(move.E2, e2 / t);
    // The region's draw probability, on the partition the backup kept.
    tessel::test::PlainMove before(&g.backup);
    EXPECT_DOUBLE_EQ(move.Gw1_dw2,
                     g.split.probability * before.ClusterSplitRegionProbability(region));

    // The move's label raster is the kernel's pieces; each piece region fills its own half.
    Matrix<int> filled(24, 24);
    filled.Zero();
    for (int i = 0; i < 2; ++i) {
        g.Region(pieces.data[i]).FillLabelMap(filled, i + 1);
    }
    for (int r = 0; r < 24; ++r) {
        for (int c = 0; c < 24; ++c) {
            ASSERT_EQ(move.label_raster.Data(r, c), g.split.labels.Data(r, c));
            ASSERT_EQ(filled.Data(r, c), g.split.labels.Data(r, c));
        }
    }
    move.accepted = true;
    move.Commit();
    EXPECT_EQ(g.Partition().num_regions, regions + 1);
    EXPECT_TRUE(g.Partition().CheckConsistency());
}

// A region pool that cannot take the pieces: the kernel catches the exception, the proposal
// carries no probability and the rejection restores the partition.
TEST(mcmcMoveClusterSplit, AFullRegionPoolGivesNoProbabilityAndIsUndone)
{
    ScratchFolder folder("cluster_full");
    ClusterGrid<> g(3, 3, 8, 8, [](int r, int c) { return HalfBlocks(r, c, 8); });
    mcmcLayerRegion& p = g.Partition();
    for (;;) {
        try {
            p.NewRegion();
        } catch (const XPT_OutOfBound&) {
            break;
        }
    }
    const Snapshot before = TakeSnapshot(g.layer, folder);
    SeedRandom(31);
    g.split_move->Propose();
    ASSERT_TRUE(g.split_move->proposed);
    // The pieces were drawn; building them failed.
    EXPECT_EQ(g.split.piece_count, 2);
    EXPECT_EQ(g.split_move->Gw1_dw2, 0.0);
    EXPECT_EQ(g.split_move->Gw2_dw1, 0.0);
    EXPECT_FALSE(g.split_move->AcceptTest());
    g.split_move->Commit();
    EXPECT_TRUE(TakeSnapshot(g.layer, folder) == before);
}

TEST(mcmcMoveClusterSplit, WithoutARegionNothingIsSavedOrProposed)
{
    ClusterGrid<> g(3, 3, 4, 4);
    mcmcLayerSeg empty;
    mcmcMoveClusterSplit move(&empty, &g.backup, nullptr, nullptr, &g.features, &g.split, &g.merge,
                              &g.selector, &g.step);
    const int backup_regions = g.backup.partition->num_regions;
    move.Propose();
    EXPECT_FALSE(move.proposed);
    EXPECT_EQ(move.region, -1);
    EXPECT_STREQ(move.status_lines[0], "iteration=0 T=3500.05, clustering split region -1");
    EXPECT_EQ(g.backup.partition->num_regions, backup_regions);
    move.Commit();
}
