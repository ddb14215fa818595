#pragma once

#include "engine/mcmcClusterMergeKernel.h"
#include "engine/mcmcClusterSplitKernel.h"
#include "engine/mcmcMoveClusterMerge.h"
#include "engine/mcmcMoveClusterSplit.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "tests/models/ModelFixtures.h"
#include "tests/support/PartitionFixtures.h"

#include <functional>
#include <memory>
#include <vector>

namespace tessel::test {

/// An intensity space whose clusters are all at distance 0 from each other, as the colour
/// space reports them.
class CoincidentSpace : public FixedIntensitySpace {
public:
    double ClusterDistance(int, int) const override { return 0.0; }
};

/// A grid of cell_rows x cell_cols blocks of cell_h x cell_w pixels on a grey image (block i at
/// grey 30 + 50 (i % 4)), an intensity space with centres 30, 80, 130, 180 whose per-pixel
/// labels the test sets, a selector that has fitted every region from seed 2000, and the two
/// clustering kernels bound to the layer and to each other, and the clustering moves with a
/// backup layer.
template <class Space = FixedIntensitySpace>
struct ClusterGrid {
    ClusterGrid(
        int cell_rows, int cell_cols, int cell_h, int cell_w,
        const std::function<int(int, int)>& cluster = [](int, int) { return 0; })
        : services(RegionModelServices())
    {
        ids = testing::BuildGrid(*layer.partition, cell_rows, cell_cols, cell_h, cell_w);
        rows = cell_rows * cell_h;
        cols = cell_cols * cell_w;
        SetGrey(features, rows, cols, [=](int r, int c) {
            return 30.0 + 50.0 * (((r / cell_h) * cell_cols + c / cell_w) % 4) + ((r + c) % 3);
        });
        features.edge_strength.SetDimension(rows, cols);
        features.edge_strength.Zero();
        space.Setup(&features, {30, 80, 130, 180});
        SetClusters(cluster);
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
        split.InitForClustering(&features, &layer, params, &selector);
        merge.InitForClustering(&features, &layer, params, &selector);
        split.SetPartner(&merge);
        merge.SetPartner(&split);
        work.SetDimension(rows, cols);
        work.Zero();
        split_move = std::make_unique<mcmcMoveClusterSplit>(
            &layer, &backup, nullptr, nullptr, &features, &split, &merge, &selector, &step);
        merge_move = std::make_unique<mcmcMoveClusterMerge>(
            &layer, &backup, nullptr, nullptr, &features, &split, &merge, &selector, &step);
    }

    void SetClusters(const std::function<int(int, int)>& cluster)
    {
        space.cluster_labels.SetDimension(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                space.cluster_labels.Data(r, c) = cluster(r, c);
            }
        }
    }

    mcmcLayerRegion& Partition() { return *layer.partition; }
    mcmcRegion& Region(int id) { return *layer.partition->Region(id); }

    ScopedModelServices services;
    mcmcLayerSeg layer;
    mcmcLayerSeg backup;
    std::vector<int> ids;
    int rows = 0;
    int cols = 0;
    mcmcImageFeatures features;
    Space space;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
    mcmcParams params;
    mcmcClusterSplitKernel split;
    mcmcClusterMergeKernel merge;
    Raster<int> work;
    std::int32_t step = 0;
    std::unique_ptr<mcmcMoveClusterSplit> split_move;
    std::unique_ptr<mcmcMoveClusterMerge> merge_move;
};

}  // namespace tessel::test
