#pragma once

#include "engine/mcmcMergeKernel.h"
#include "engine/mcmcMoveMerge.h"
#include "engine/mcmcMoveSplit.h"
#include "engine/mcmcSplitKernel.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRegionModel.h"
#include "models/mcmcRunSettings.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "platform/File.h"
#include "tests/models/ModelFixtures.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

namespace tessel::test {

/// Grey value of a pixel, edge label of a pixel.
using PixelFn = std::function<double(int, int)>;
using LabelFn = std::function<int(int, int)>;

/// A grid partition on a grey image with fitted models, one edge label map per scale, the
/// engine's three split and merge kernels paired and initialised, and the split and merge
/// moves with a backup layer. Every region is fitted from seed 2000.
struct SplitWorld {
    SplitWorld(int cell_rows, int cell_cols, int cell_h, int cell_w, const PixelFn& grey,
               const std::array<LabelFn, 3>& edges)
        : services(RegionModelServices())
    {
        ids = testing::BuildGrid(*layer.partition, cell_rows, cell_cols, cell_h, cell_w);
        rows = cell_rows * cell_h;
        cols = cell_cols * cell_w;
        SetGrey(features, rows, cols, grey);
        features.edge_strength.SetDimension(rows, cols);
        features.edge_strength.Zero();
        space.Setup(&features, {30, 100, 180, 240});
        layer.SetImage(&features);
        backup.SetImage(&features);
        layer.label_map.Zero();
        layer.partition->FillLabelMap(layer.label_map);
        settings.color_image = false;
        selector.Init(&layer, &space, nullptr, &features, settings);
        SeedRandom(2000);
        selector.FitAllRegions();
        for (const int id : ids) {
            Region(id).ComputeBoundaryCost();
        }
        for (int k = 0; k < 3; ++k) {
            edge_maps[k].SetDimension(rows, cols);
            int largest = 0;
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    edge_maps[k].Data(r, c) = edges[k](r, c);
                    largest = std::max(largest, edges[k](r, c));
                }
            }
            split[k] = std::make_unique<mcmcSplitKernel>();
            merge[k] = std::make_unique<mcmcMergeKernel>();
            split_ptrs[k] = split[k].get();
            merge_ptrs[k] = merge[k].get();
            split[k]->Init(&features, &edge_maps[k], largest + 1, &layer, params, &selector);
            split[k]->SetPartner(merge[k].get());
            merge[k]->Init(&features, &edge_maps[k], largest + 1, &layer, params, &selector);
            merge[k]->SetPartner(split[k].get());
        }
        split_move = std::make_unique<mcmcMoveSplit>(&layer, &backup, split_ptrs, merge_ptrs,
                                                     &features, nullptr, nullptr, &selector, &step);
        merge_move = std::make_unique<mcmcMoveMerge>(&layer, &backup, split_ptrs, merge_ptrs,
                                                     &features, nullptr, nullptr, &selector, &step);
    }

    mcmcLayerRegion& Partition() { return *layer.partition; }
    mcmcRegion& Region(int id) { return *layer.partition->Region(id); }
    double Temperature() const { return tessel::LayerTemperature(&layer); }

    ScopedModelServices services;
    int rows = 0;
    int cols = 0;
    mcmcImageFeatures features;
    FixedIntensitySpace space;
    mcmcLayerSeg layer;
    mcmcLayerSeg backup;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
    mcmcParams params;
    std::array<Raster<int>, 3> edge_maps;
    std::array<std::unique_ptr<mcmcSplitKernel>, 3> split;
    std::array<std::unique_ptr<mcmcMergeKernel>, 3> merge;
    mcmcSplitKernel* split_ptrs[3] = {};
    mcmcMergeKernel* merge_ptrs[3] = {};
    std::unique_ptr<mcmcMoveSplit> split_move;
    std::unique_ptr<mcmcMoveMerge> merge_move;
    std::vector<int> ids;
    std::int32_t step = 0;
};

/// The partition's file image: every pool record with its model, cursors and walk state.
inline std::vector<std::uint8_t> PartitionBytes(const mcmcLayerRegion& p,
                                                const ScratchFolder& folder)
{
    const std::string path = folder.Path("partition.bin");
    {
        tessel::File f;
        f.Open(path, tessel::File::Mode::Create);
        p.Write(f);
    }
    std::vector<std::uint8_t> bytes;
    tessel::ReadWholeFile(path, bytes);
    return bytes;
}

/// Where every segment's node cursor and every region's node walk stand: the walk state the
/// partition's file image leaves out.
inline std::vector<int> WalkCursors(mcmcLayerRegion& p)
{
    std::vector<int> walks;
    for (int s = 0; s < p.segment_capacity; ++s) {
        walks.push_back(p.Segment(s)->node_cursor);
    }
    for (int id = 0; id < p.region_capacity; ++id) {
        walks.push_back(p.Region(id)->NodeWalkSegment());
    }
    return walks;
}

/// What a rejected proposal must leave as it found besides the records: the region caches a
/// partition copy does not carry, the layer's label map and the pixels of every region.
struct PartitionImage {
    std::vector<double> boundary_costs;
    std::vector<double> areas;
    std::vector<int> label_map;
    std::vector<int> region_pixels;
    int num_regions = 0;

    bool operator==(const PartitionImage&) const = default;
};

inline PartitionImage TakeImage(mcmcLayerSeg& layer)
{
    PartitionImage image;
    mcmcLayerRegion& p = *layer.partition;
    for (int i = 0; i < p.region_capacity; ++i) {
        image.boundary_costs.push_back(p.region_pool[static_cast<std::size_t>(i)].boundary_cost);
        image.areas.push_back(p.region_pool[static_cast<std::size_t>(i)].area);
    }
    const Matrix<int>& m = layer.label_map;
    image.label_map.assign(m.data, m.data + static_cast<std::ptrdiff_t>(m.rows) * m.cols);
    Matrix<int> fill(p.Rows(), p.Cols());
    fill.Zero();
    p.FillLabelMap(fill);
    image.region_pixels.assign(fill.data,
                               fill.data + static_cast<std::ptrdiff_t>(fill.rows) * fill.cols);
    image.num_regions = p.num_regions;
    return image;
}

/// A rejected proposal restores, record for record, the partition it saved just before it
/// edited (the preparations' walks may turn segments and move cursors before that), and
/// everything else as it was before the proposal.
inline void ExpectRestored(const SplitWorld& w, const std::vector<std::uint8_t>& saved,
                           const PartitionImage& before, const ScratchFolder& folder, unsigned seed)
{
    const std::vector<std::uint8_t> now = PartitionBytes(*w.layer.partition, folder);
    EXPECT_TRUE(now == saved) << "records differ from the save, seed " << seed;
    const PartitionImage after = TakeImage(const_cast<mcmcLayerSeg&>(w.layer));
    EXPECT_EQ(after.num_regions, before.num_regions) << seed;
    EXPECT_EQ(after.boundary_costs, before.boundary_costs) << seed;
    EXPECT_EQ(after.areas, before.areas) << seed;
    EXPECT_EQ(after.label_map, before.label_map) << seed;
    EXPECT_EQ(after.region_pixels, before.region_pixels) << seed;
}

}  // namespace tessel::test
