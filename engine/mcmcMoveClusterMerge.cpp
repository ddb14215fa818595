/*
 * Reports a clustering merge in the status line without changing the partition: both ids are set
 * to -1 and proposed stays false.
 */
#include "engine/mcmcMoveClusterMerge.h"

#include "engine/LayerAccess.h"

#include <cstdio>

mcmcMoveClusterMerge::mcmcMoveClusterMerge(mcmcLayerSeg* layer_, mcmcLayerSeg* backup,
                                           mcmcSplitKernel* split[kScales],
                                           mcmcMergeKernel* merge[kScales],
                                           mcmcImageFeatures* features_,
                                           mcmcClusterSplitKernel* cluster_split,
                                           mcmcClusterMergeKernel* cluster_merge,
                                           mcmcModelSelector* selector_, std::int32_t* step_)
    : mcmcMove(layer_, split, merge, features_, cluster_split, cluster_merge, selector_, step_)
    , saved_partition(tessel::LayerPartition(backup))
{}

void mcmcMoveClusterMerge::Propose()
{
    // Zeroes both proposal probabilities. Nothing here raises them again, so the base acceptance
    // test rejects without taking a draw.
    mcmcMove::Propose();
    region = -1;
    partner = -1;
    char words[kLineSize];
    std::snprintf(words, sizeof words, "clustering merge regions %d and %d", region, partner);
    WriteMoveLine(words);
}

// There is nothing to undo, since Propose does not touch the partition.
void mcmcMoveClusterMerge::Commit() {}
