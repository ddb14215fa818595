#include "engine/mcmcMoveDiffusion.h"

#include "cues/mcmcImageFeatures.h"
#include "engine/mcmcDiffusion.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelSelector.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"

#include <utility>

namespace {

/// a and b trade their storage and sizes, each element staying where it was written.
void SwapStorage(Matrix<int>& a, Matrix<int>& b)
{
    std::swap(a.data, b.data);
    std::swap(a.row_ptrs, b.row_ptrs);
    std::swap(a.rows, b.rows);
    std::swap(a.cols, b.cols);
}

}  // namespace

mcmcMoveDiffusion::mcmcMoveDiffusion(mcmcLayerSeg* layer_, mcmcSplitKernel* split[kScales],
                                     mcmcMergeKernel* merge[kScales], mcmcImageFeatures* features_,
                                     mcmcClusterSplitKernel* cluster_split,
                                     mcmcClusterMergeKernel* cluster_merge, mcmcDiffusion* worker_,
                                     mcmcModelSelector* selector_, std::int32_t* step_)
    : mcmcMove(layer_, split, merge, features_, cluster_split, cluster_merge, selector_, step_)
    , worker(worker_)
{
    label_map.SetDimension(features != nullptr ? features->Rows() : 0,
                           features != nullptr ? features->Cols() : 0);
}

void mcmcMoveDiffusion::Propose()
{
    mcmcMove::Propose();
    const mcmcLayerRegion* partition = Partition();
    int n = (partition != nullptr ? partition->num_regions : 0) / 10;
    if (n > kMaxDraws) {
        n = kMaxDraws;
    }
    if (n <= 1) {
        n = 1;
    }
    regions.Clear();
    for (int k = 0; k < n; ++k) {
        const int r = SampleDiffusionRegion();
        if (r < 0) {
            continue;
        }
        proposed = true;
        if (!regions.Find(r)) {
            regions.Append(r);
        }
    }
    WriteMoveLine("Diffusion");
}

bool mcmcMoveDiffusion::AcceptTest()
{
    accepted = regions.head != nullptr;
    return accepted;
}

void mcmcMoveDiffusion::Commit()
{
    mcmcLayerRegion* partition = Partition();
    if (!proposed || !accepted || partition == nullptr) {
        return;
    }
    if (worker != nullptr) {
        try {
            worker->Run(regions);
        } catch (const XPT_OutOfBound&) {
            // A full pool or a broken boundary ends the passes; the rebuild below repairs the
            // partition from its regions as after a complete run.
        }
    }
    // The rebuild leaves its energy sum to the one after the refit. The refit reads no boundary
    // cost or total, and its walks of every region turn each segment as they would after the
    // rebuild's sum; the sum after it then writes every cost, kept length and cursor again.
    // A rebuild of a partition with regions writes every pixel of its map before it reads one,
    // so the raster's old storage can serve as the next rebuild's map: the rebuilt labels are
    // handed over, not copied from the cores whose fills wrote them. Without regions nothing is
    // rebuilt and the raster keeps the last labels handed to it; the map holds older ones.
    const bool rewrites_map = partition->num_regions > 0;
    partition->Regenerate(label_map, false);
    if (rewrites_map) {
        SwapStorage(label_raster, label_map);
    }
    if (selector != nullptr) {
        selector->RefitAllModels(nullptr);
    }
    partition->ComputeEnergy(true);
}
