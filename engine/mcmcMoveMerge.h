#pragma once

#include "engine/PartitionSave.h"
#include "engine/mcmcMove.h"

#include <cstdint>

/// Move 1: joins a drawn region with a drawn neighbour through the merge kernel of scale 0;
/// the split kernels of the three scales give the chance of splitting it back. The partition
/// is merged inside Propose (after a save into the backup partition); Commit puts the saved
/// copy back when the test rejects.
class mcmcMoveMerge : public mcmcMove {
public:
    mcmcMoveMerge(mcmcLayerSeg* layer, mcmcLayerSeg* backup, mcmcSplitKernel* split[kScales],
                  mcmcMergeKernel* merge[kScales], mcmcImageFeatures* features,
                  mcmcClusterSplitKernel* cluster_split, mcmcClusterMergeKernel* cluster_merge,
                  mcmcModelSelector* selector, std::int32_t* step);

    void Propose() override;
    void Commit() override;

    /// The first edge scale whose reverse split carries probability.
    std::int32_t scale = 0;
    /// The two regions drawn, -1 when not drawn in this step.
    std::int32_t region = -1;
    std::int32_t partner = -1;
    /// The engine's backup partition; borrowed.
    mcmcLayerRegion* saved_partition = nullptr;

private:
    tessel::PartitionSave save;
};
