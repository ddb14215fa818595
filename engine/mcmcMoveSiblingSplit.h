#pragma once

#include "engine/mcmcMove.h"

/// Move 2: separates a region's sibling group into two groups through the split kernel of
/// edge scale 0, which also undoes it on rejection (no partition is saved). Inside a run the
/// engine clears every sibling count before each step, so there the move finds no region and
/// proposes nothing.
class mcmcMoveSiblingSplit : public mcmcMove {
public:
    mcmcMoveSiblingSplit(mcmcLayerSeg* layer, mcmcSplitKernel* split_kernels[kScales],
                         mcmcMergeKernel* merge_kernels[kScales], mcmcImageFeatures* features,
                         mcmcClusterSplitKernel* cluster_split,
                         mcmcClusterMergeKernel* cluster_merge, mcmcModelSelector* selector,
                         std::int32_t* step);

    void Propose() override;
    /// A rejected split joins the two groups again under the group's old model.
    void Commit() override;

    /// The chance of merging the two groups back: over every i of a and j of b, the sibling
    /// merge partner and region probabilities of (j, i) and of (i, j), on the split partition.
    double ReverseSiblingMergeProbability(const Matrix<int>& a, const Matrix<int>& b);

    /// The region drawn, -1 when none.
    std::int32_t region = -1;
};
