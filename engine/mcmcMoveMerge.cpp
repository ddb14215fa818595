/*
 * Proposes joining two regions and weighs that against the chance of splitting them again. Propose
 * draws the pair, asks the merge kernel of scale 0 for the forward side and the split kernels for
 * the reverse side, and merges the partition on the spot. Commit then has work only on a
 * rejection, when it brings back the saved partition. The order inside Propose matters because
 * some probabilities must be read before the merge and one after it.
 */
#include "engine/mcmcMoveMerge.h"

#include "engine/mcmcMergeKernel.h"
#include "engine/mcmcMoveSplit.h"
#include "engine/mcmcSplitKernel.h"
#include "models/mcmcLayerSeg.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcLayerRegion.h"

#include <cstdio>

namespace {

/// Both ratios of a merge that no edge scale could split back: the test then accepts.
constexpr double kFallbackProbability = 0.1;

bool InUse(mcmcLayerRegion* partition, int id)
{
    const mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    return r != nullptr && r->Valid();
}

}  // namespace

mcmcMoveMerge::mcmcMoveMerge(mcmcLayerSeg* layer_, mcmcLayerSeg* backup,
                             mcmcSplitKernel* split[kScales], mcmcMergeKernel* merge[kScales],
                             mcmcImageFeatures* features_, mcmcClusterSplitKernel* cluster_split,
                             mcmcClusterMergeKernel* cluster_merge, mcmcModelSelector* selector_,
                             std::int32_t* step_)
    : mcmcMove(layer_, split, merge, features_, cluster_split, cluster_merge, selector_, step_)
    , saved_partition(backup != nullptr ? backup->partition.get() : nullptr)
{}

void mcmcMoveMerge::Propose()
{
    mcmcMove::Propose();
    DiscretePdfUniform scales;
    scales.Set(0, kScales - 1, 1);
    mcmcLayerRegion* partition = Partition();

    region = SampleMergeRegion();
    partner = -1;
    if (InUse(partition, region)) {
        partner = SampleMergePartner(region);
    }
    if (InUse(partition, region) && InUse(partition, partner)) {
        mcmcMergeKernel& merge = *merge_kernels[0];
        double q = 0;
        if (merge.PrepareMerge(region, partner)) {
            // Read while both regions still exist; after ApplyMerge the pair could no longer be
            // rated.
            q = tessel::MergePairProbability(*this, region, partner);
            int count = 0;
            for (int k = 0; k < kScales; ++k) {
                // The split kernel fills work_raster only at scale 0. The later scales reuse that
                // map and take its pixel count through count, so the loop must start at 0.
                count =
                    split_kernels[k]->PrepareReverseSplit(region, partner, work_raster, k, count);
                const int atoms = split_kernels[k]->n;
                source_counts.data[k] = atoms >= 2 ? atoms : 0;
                proposed = proposed || atoms >= 2;
            }
            SetSourceWeights(scales);
        }
        if (proposed) {
            Gw2_dw1 = 0;
            bool first = true;
            for (int k = 0; k < kScales; ++k) {
                if (split_kernels[k]->n < 2) {
                    continue;
                }
                const double x = split_kernels[k]->SplitProposal(&E1, label_raster, first);
                Gw2_dw1 += scales.Value(k) * x;
                // Once a scale has contributed, the later ones pass apply as false: SplitProposal
                // then returns its probability alone and leaves E1 as that first scale set it.
                if (first && Gw2_dw1 > 0) {
                    first = false;
                    scale = k;
                }
            }
            // Saved even when the sum is 0 and nothing gets merged, since Commit undoes any
            // rejected proposal from this copy.
            save.Save(*partition, *saved_partition);
            if (Gw2_dw1 > 0) {
                Gw1_dw2 = merge.MergeProposal(&E2) * q;
                const int r = merge.ApplyMerge();
                // The split to be rated starts from the merged region, so its draw probability
                // exists only after ApplyMerge has returned its id.
                Gw2_dw1 *= SplitRegionProbability(r);
            }
        } else if (q > 0) {
            save.Save(*partition, *saved_partition);
            Gw1_dw2 = kFallbackProbability;
            Gw2_dw1 = kFallbackProbability;
            proposed = true;
            merge.ApplyMerge();
        }
    }
    char words[96];
    std::snprintf(words, sizeof words, "merge regions %d and %d", region, partner);
    WriteMoveLine(words);
}

void mcmcMoveMerge::Commit()
{
    if (!proposed) {
        return;
    }
    if (!accepted) {
        // Relies on Propose having saved: both of its branches that leave proposed set do so
        // before they merge.
        save.Undo(*Partition(), *saved_partition);
    }
}
