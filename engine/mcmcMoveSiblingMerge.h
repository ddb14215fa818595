#pragma once

#include "engine/mcmcMove.h"

/// Move 3, the sibling split's reverse in name: it makes no proposal, so its test always
/// rejects without a draw and its commit changes nothing.
class mcmcMoveSiblingMerge : public mcmcMove {
public:
    mcmcMoveSiblingMerge(mcmcLayerSeg* layer, mcmcSplitKernel* split_kernels[kScales],
                         mcmcMergeKernel* merge_kernels[kScales], mcmcImageFeatures* features,
                         mcmcClusterSplitKernel* cluster_split,
                         mcmcClusterMergeKernel* cluster_merge, mcmcModelSelector* selector,
                         std::int32_t* step);

    /// Writes line 0 with -1 for both regions.
    void Propose() override;
    void Commit() override;

    std::int32_t region = -1;
    std::int32_t partner = -1;
};
