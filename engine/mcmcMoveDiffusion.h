#pragma once

#include "engine/mcmcMove.h"
#include "numeric/LinkList.h"

class mcmcDiffusion;

/// Move 5: hands a few drawn regions to the boundary-diffusion worker, then rebuilds the
/// partition from its own regions and refits every model. Accepted whenever it drew a region;
/// it takes no Metropolis-Hastings ratio and no random number for its test.
class mcmcMoveDiffusion : public mcmcMove {
public:
    /// Draws per proposal: num_regions / 10, between 1 and 7.
    static constexpr int kMaxDraws = 7;

    mcmcMoveDiffusion(mcmcLayerSeg* layer, mcmcSplitKernel* split_kernels[kScales],
                      mcmcMergeKernel* merge_kernels[kScales], mcmcImageFeatures* features,
                      mcmcClusterSplitKernel* cluster_split, mcmcClusterMergeKernel* cluster_merge,
                      mcmcDiffusion* worker, mcmcModelSelector* selector, std::int32_t* step);

    void Propose() override;
    /// Accepted when the list holds a region; lines 1 to 3 stay empty.
    bool AcceptTest() override;
    /// Diffusion, regeneration from the regions, refit and energy; only when accepted.
    void Commit() override;

    /// The distinct regions drawn, in draw order.
    LinkList<int> regions;
    mcmcDiffusion* worker;
    /// The label map through which the partition is rebuilt. A commit hands its labels over to
    /// label_raster, taking the raster's earlier ones in exchange.
    Raster<int> label_map;
};
