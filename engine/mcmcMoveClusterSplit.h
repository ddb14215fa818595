#pragma once

#include "engine/PartitionSave.h"
#include "engine/mcmcMove.h"

/// Move 6: cuts a region without siblings along the clusters of the feature-space clustering.
/// The clustering split kernel builds the pieces in the partition while it proposes; the
/// partition is saved into the backup layer's partition first and put back when the test
/// rejects. The way back is fixed at ten times the forward probability.
class mcmcMoveClusterSplit : public mcmcMove {
public:
    mcmcMoveClusterSplit(mcmcLayerSeg* layer, mcmcLayerSeg* backup,
                         mcmcSplitKernel* split_kernels[kScales],
                         mcmcMergeKernel* merge_kernels[kScales], mcmcImageFeatures* features,
                         mcmcClusterSplitKernel* cluster_split,
                         mcmcClusterMergeKernel* cluster_merge, mcmcModelSelector* selector,
                         std::int32_t* step);

    void Propose() override;
    /// A rejected proposal gets the saved partition back.
    void Commit() override;

    /// The region drawn, -1 when none.
    std::int32_t region = -1;
    /// The backup layer's partition; borrowed.
    mcmcLayerRegion* saved_partition = nullptr;
    /// The region caches the copy does not carry, put back with it.
    tessel::PartitionSave save;
};
