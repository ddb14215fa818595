/*
 * Runs as a move that offers no change: Propose calls the base step, sets both ids to -1 and
 * writes them in the move line. It never sets proposed itself and never edits the partition, which
 * is why Commit can be empty.
 */
#include "engine/mcmcMoveSiblingMerge.h"

#include <cstdio>

mcmcMoveSiblingMerge::mcmcMoveSiblingMerge(mcmcLayerSeg* layer_, mcmcSplitKernel* split[kScales],
                                           mcmcMergeKernel* merge[kScales],
                                           mcmcImageFeatures* features_,
                                           mcmcClusterSplitKernel* cluster_split,
                                           mcmcClusterMergeKernel* cluster_merge,
                                           mcmcModelSelector* selector_, std::int32_t* step_)
    : mcmcMove(layer_, split, merge, features_, cluster_split, cluster_merge, selector_, step_)
{}

void mcmcMoveSiblingMerge::Propose()
{
    mcmcMove::Propose();
    region = -1;
    partner = -1;
    char words[kLineSize];
    std::snprintf(words, sizeof words, "merge sibling regions %d and %d", region, partner);
    WriteMoveLine(words);
}

void mcmcMoveSiblingMerge::Commit() {}
