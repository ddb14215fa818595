/*
 * Proposes splitting one region by clustering and puts the partition back if the split is
 * rejected. Propose draws the region, prepares the split, saves the partition and then applies the
 * split to the live partition. AcceptTest must run next, because Commit reads its verdict to
 * choose between keeping the result and restoring the saved state.
 */
#include "engine/mcmcMoveClusterSplit.h"

#include "engine/LayerAccess.h"
#include "engine/mcmcClusterMergeKernel.h"
#include "engine/mcmcClusterSplitKernel.h"
#include "partition/mcmcLayerRegion.h"

#include <cstdio>

mcmcMoveClusterSplit::mcmcMoveClusterSplit(mcmcLayerSeg* layer_, mcmcLayerSeg* backup,
                                           mcmcSplitKernel* split[kScales],
                                           mcmcMergeKernel* merge[kScales],
                                           mcmcImageFeatures* features_,
                                           mcmcClusterSplitKernel* cluster_split,
                                           mcmcClusterMergeKernel* cluster_merge,
                                           mcmcModelSelector* selector_, std::int32_t* step_)
    : mcmcMove(layer_, split, merge, features_, cluster_split, cluster_merge, selector_, step_)
    , saved_partition(tessel::LayerPartition(backup))
{}

void mcmcMoveClusterSplit::Propose()
{
    mcmcMove::Propose();
    region = SampleClusterSplitRegion();
    mcmcLayerRegion* partition = Partition();
    const mcmcRegion* r = partition != nullptr ? partition->Region(region) : nullptr;
    if (r != nullptr && r->Valid() && cluster_split_kernel != nullptr &&
        cluster_merge_kernel != nullptr && saved_partition != nullptr) {
        // Taken while the partition is still unsplit, the state the region was drawn from.
        const double p = ClusterSplitRegionProbability(region);
        // Saved after the preparation, as the split move does: a rejection keeps what the
        // preparation's boundary walks did to segment directions and cursors, as a walk
        // without a proposal would.
        cluster_split_kernel->PrepareClusterSplit(region, work_raster, 0);
        proposed = true;
        // The save has to precede ApplyClusterSplit, or there would be no unsplit state to return
        // to.
        save.Save(*partition, *saved_partition);
        cluster_merge_kernel->SetRegion(region);
        // The forward probability is the chance of picking this region times the chance of this
        // split of it.
        Gw1_dw2 = cluster_split_kernel->ClusterSplitProposal(&E2, &label_raster) * p;
        cluster_split_kernel->CopyLabelsInto(label_raster);
        // At probability 0 the split is not applied and Gw2_dw1 stays 0, so the test rejects.
        if (Gw1_dw2 > 0) {
            cluster_split_kernel->ApplyClusterSplit();
            cluster_merge_kernel->ClusterMergeProposal(&E1);
            Gw2_dw1 = 10 * Gw1_dw2;
        }
    }
    char words[kLineSize];
    std::snprintf(words, sizeof words, "clustering split region %d", region);
    WriteMoveLine(words);
}

void mcmcMoveClusterSplit::Commit()
{
    // Propose does not clear accepted, so without a fresh test this would act on the previous
    // verdict.
    if (!proposed || accepted) {
        return;
    }
    if (mcmcLayerRegion* partition = Partition()) {
        save.Undo(*partition, *saved_partition);
    }
}
