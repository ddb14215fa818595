// A seeded run of split, merge and switch proposals on a crop of coffee.bmp with the colour
// models, pinned by what it drew and decided: any change to the draws, the probabilities, the
// energies or the edits shows here.

#include "cues/EdgeLinker.h"
#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "engine/mcmcMergeKernel.h"
#include "engine/mcmcMoveMerge.h"
#include "engine/mcmcMoveSplit.h"
#include "engine/mcmcMoveSwitch.h"
#include "engine/mcmcSplitKernel.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "platform/TextSink.h"
#include "tests/engine/SplitMergeFixtures.h"
#include "tests/support/SamplePhotographs.h"
#include "tests/support/ScratchFolder.h"

#include <bit>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <vector>

using tessel::test::LoadSamplePhotograph;
using tessel::test::PartitionBytes;
using tessel::test::ScratchFolder;

namespace {

// The crop is 96 x 128 pixels under a 6 x 8 grid, so the run starts from 48 regions of 16 x 16
// pixels.
constexpr int kRow0 = 40;
constexpr int kCol0 = 60;
constexpr int kRows = 96;
constexpr int kCols = 128;
constexpr int kGridRows = 6;
constexpr int kGridCols = 8;

// Running 64-bit hash: each byte is xored in, then the state is multiplied with wrap-around, so
// the order of the values counts. The start value and the multiplier are part of the pinned
// results; changing either changes the expected hashes.
struct Fnv {
    std::uint64_t h = 1469598103934665603ull;
    // Shifts take the bytes lowest first, whatever the byte order of the machine. A plain int
    // argument would be ambiguous between the two overloads, which is why callers cast.
    void Add(std::uint64_t v)
    {
        for (int i = 0; i < 8; ++i) {
            h ^= (v >> (8 * i)) & 0xff;
            h *= 1099511628211ull;
        }
    }
    // Hashes the bit pattern, so a difference in the last bit of a probability or energy shows,
    // and so does 0.0 against -0.0.
    void Add(double d) { Add(std::bit_cast<std::uint64_t>(d)); }
};

/// An edge-label map per scale, a grid partition with models fitted from seed 2000 and the
/// three moves, as the engine wires them.
struct CoffeeWorld {
    explicit CoffeeWorld(const ColorRaster<unsigned char>& full)
        : services(tessel::RegionModelServices())
    {
        ColorRaster<unsigned char> image;
        tessel::test::CropPhotograph(full, kRow0, kCol0, kRows, kCols, image);
        features.Build(image, true);
        Matrix<int> start(kRows, kCols);
        Matrix<int> grid(kRows, kCols);
        for (int r = 0; r < kRows; ++r) {
            for (int c = 0; c < kCols; ++c) {
                // Start labels for the cluster space: nine bands, the last one open-ended, each
                // cut in two by the sign test on u. A pixel with L = 50 and u > 0 gets 2 * 4 + 1 =
                // 9, and the labels stay within 0 to 17.
                const int band = std::min(image.L.Data(r, c) / 12, 8);
                start.Data(r, c) = 2 * band + (image.u.Data(r, c) > 0 ? 1 : 0);
                // Region ids start at 1. Pixel (20, 40) lies in grid row 20 * 6 / 96 = 1 and
                // column 40 * 8 / 128 = 2, which gives 1 + 8 + 2 = 11.
                grid.Data(r, c) = 1 + kGridCols * (r * kGridRows / kRows) + c * kGridCols / kCols;
            }
        }
        space.Init(&features, start, nullptr);
        std::vector<std::int32_t> planes[3];
        const Raster<unsigned char>* channels[3] = {&image.R, &image.G, &image.B};
        std::vector<std::int32_t*> rows_of[3];
        IntPlane plane[3];
        for (int k = 0; k < 3; ++k) {
            // Sized once before the row pointers are taken; a later resize could move the buffer
            // and leave them dangling.
            planes[k].resize(static_cast<std::size_t>(kRows * kCols));
            for (int r = 0; r < kRows; ++r) {
                rows_of[k].push_back(planes[k].data() + r * kCols);
                for (int c = 0; c < kCols; ++c) {
                    planes[k][static_cast<std::size_t>(r * kCols + c)] = channels[k]->Data(r, c);
                }
            }
            plane[k] = IntPlane{kRows, kCols, rows_of[k].data()};
        }
        const double scales[3] = {6, 4, 2};
        for (int k = 0; k < 3; ++k) {
            // This buffer lives for one pass of the loop, so the labels are copied into edges[k],
            // which the kernels use later.
            std::vector<std::int32_t> out(static_cast<std::size_t>(kRows * kCols));
            std::vector<std::int32_t*> out_rows;
            for (int r = 0; r < kRows; ++r) {
                out_rows.push_back(out.data() + r * kCols);
            }
            IntPlane labels{kRows, kCols, out_rows.data()};
            int count = 0;
            ComputeEdgePartition(plane[0], plane[1], plane[2], scales[k], labels, &count, 1, image);
            edges[k].SetDimension(kRows, kCols);
            for (int r = 0; r < kRows; ++r) {
                for (int c = 0; c < kCols; ++c) {
                    edges[k].Data(r, c) = out_rows[static_cast<std::size_t>(r)][c];
                }
            }
            counts[k] = count;
        }
        layer.partition->ResetPools();
        layer.partition->BuildFromLabelMap(grid, kGridRows * kGridCols, -1, nullptr, true, true);
        layer.SetImage(&features);
        backup.SetImage(&features);
        // Cleared first, then written from the new partition, so that map and partition agree
        // before models are fitted.
        layer.label_map.Zero();
        layer.partition->FillLabelMap(layer.label_map);
        settings.color_image = true;
        selector.Init(&layer, &space, nullptr, &features, settings);
        // Seeded directly before the fit, so the starting models do not depend on random numbers
        // used earlier in the construction.
        SeedRandom(2000);
        selector.FitAllRegions();
        layer.partition->ComputeEnergy(true);
        for (int k = 0; k < 3; ++k) {
            split[k].Init(&features, &edges[k], counts[k], &layer, params, &selector);
            // The split and merge kernels of a scale know each other, because a move needs the
            // probability of the opposite step for its reverse ratio. The pointers lead to members
            // of this object, so the world must stay where it was built.
            split[k].SetPartner(&merge[k]);
            merge[k].Init(&features, &edges[k], counts[k], &layer, params, &selector);
            merge[k].SetPartner(&split[k]);
            split_ptrs[k] = &split[k];
            merge_ptrs[k] = &merge[k];
        }
        split_move = std::make_unique<mcmcMoveSplit>(&layer, &backup, split_ptrs, merge_ptrs,
                                                     &features, nullptr, nullptr, &selector, &step);
        merge_move = std::make_unique<mcmcMoveMerge>(&layer, &backup, split_ptrs, merge_ptrs,
                                                     &features, nullptr, nullptr, &selector, &step);
        switch_move = std::make_unique<mcmcMoveSwitch>(&layer, split_ptrs, merge_ptrs, &features,
                                                       nullptr, nullptr, &selector, &step);
    }

    // Declared first, so the model services are in place before the other members are built and go
    // away after them.
    tessel::ScopedModelServices services;
    mcmcImageFeatures features;
    mcmcColorClusterSpace space;
    Raster<int> edges[3];
    int counts[3] = {};
    mcmcLayerSeg layer;
    mcmcLayerSeg backup;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
    mcmcParams params;
    mcmcSplitKernel split[3];
    mcmcMergeKernel merge[3];
    mcmcSplitKernel* split_ptrs[3] = {};
    mcmcMergeKernel* merge_ptrs[3] = {};
    // Held by pointer because the moves are created at the end of the constructor, once the
    // kernels and the selector are initialised. Declared after the kernels, they are also
    // destroyed before them.
    std::unique_ptr<mcmcMoveSplit> split_move;
    std::unique_ptr<mcmcMoveMerge> merge_move;
    std::unique_ptr<mcmcMoveSwitch> switch_move;
    std::int32_t step = 0;
};

}  // namespace

TEST(mcmcMoveTrace, ASeededRunOfSplitsMergesAndSwitchesDrawsAndDecidesAsRecorded)
{
    ColorRaster<unsigned char> full;
    ASSERT_TRUE(LoadSamplePhotograph("coffee.bmp", full));
    // The sink is declared before the scope object that refers to it, so it outlives that object.
    tessel::DiscardingTextSink sink;
    tessel::ScopedTextSink quiet(&sink);
    CoffeeWorld w(full);

    struct Tally {
        int proposed = 0;
        int accepted = 0;
    };
    Tally tally[3];
    mcmcMove* moves[3] = {w.split_move.get(), w.merge_move.get(), w.switch_move.get()};
    Fnv trace;
    // A fresh seed separates the recorded run from the number of draws the model fit used.
    SeedRandom(4242);
    constexpr int kProposals = 90;
    for (int i = 0; i < kProposals; ++i) {
        // The iterations run from 300 to 745 in steps of 5, so the temperature falls during the
        // run.
        w.layer.iteration = 300 + 5 * i;
        w.step = w.layer.iteration;
        // The kind comes from the same generator as the moves, so one extra draw inside a move
        // shifts the choices after it.
        const int kind = RandomInt() % 3;
        mcmcMove& move = *moves[kind];
        move.Propose();
        move.AcceptTest();
        move.Commit();
        // Recorded after Commit, so Commit has to leave the probabilities, energies and decision
        // in place.
        trace.Add(static_cast<std::uint64_t>(kind));
        trace.Add(move.Gw1_dw2);
        trace.Add(move.Gw2_dw1);
        trace.Add(move.E1);
        trace.Add(move.E2);
        trace.Add(static_cast<std::uint64_t>(move.accepted ? 1 : 0));
        // Counts proposals with a forward probability, not the proposed flag.
        tally[kind].proposed += move.Gw1_dw2 > 0 ? 1 : 0;
        tally[kind].accepted += move.accepted ? 1 : 0;
    }
    // One more draw pins the generator's final state, so a changed number of draws in the last
    // move shows too.
    trace.Add(static_cast<std::uint64_t>(static_cast<std::uint32_t>(RandomInt())));

    ScratchFolder folder;
    Fnv file;
    for (const std::uint8_t b : PartitionBytes(*w.layer.partition, folder)) {
        file.Add(static_cast<std::uint64_t>(b));
    }
    Fnv labels;
    const Matrix<int>& m = w.layer.label_map;
    for (int i = 0; i < m.rows * m.cols; ++i) {
        labels.Add(static_cast<std::uint64_t>(static_cast<std::uint32_t>(m.data[i])));
    }

    // split, merge, switch: proposals that edited, proposals accepted
    const int expected[3][2] = {{30, 17}, {20, 15}, {29, 28}};
    // The tallies come before the hashes because they name the move that differs, while a hash
    // only tells that something did.
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(tally[k].proposed, expected[k][0]) << "move " << k;
        EXPECT_EQ(tally[k].accepted, expected[k][1]) << "move " << k;
    }
    // 48 starting regions + 17 accepted splits - 15 accepted merges = 50; switches leave the count
    // alone.
    EXPECT_EQ(w.layer.partition->num_regions, 50);
    EXPECT_EQ(trace.h, 0xf68cb52d816d8893ull);
    EXPECT_EQ(file.h, 0x9c2af4bcf48dee78ull);
    EXPECT_EQ(labels.h, 0xc12f9d2b1368a383ull);
}
