/*
 * Cuts a drawn region at one edge scale and rates the merges that would undo it. Propose prepares
 * all scales, saves the partition, draws a scale, and lets that kernel build and link the pieces;
 * the reverse chance is read from the result. Commit looks for holes after an acceptance or
 * restores the copy. The two tessel functions supply the merge probabilities, one for a finished
 * split and one for a merge still to be made.
 */
#include "engine/mcmcMoveSplit.h"

#include "engine/mcmcMergeKernel.h"
#include "engine/mcmcSplitKernel.h"
#include "models/mcmcLayerSeg.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcLayerRegion.h"

#include <cstdio>

namespace {

bool InUse(mcmcLayerRegion* partition, int id)
{
    const mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    return r != nullptr && r->Valid();
}

}  // namespace

namespace tessel {

double ReverseMergeProbability(mcmcMove& move, const Matrix<int>& ids)
{
    const int n = ids.rows * ids.cols;
    if (n < 2) {
        return 0;
    }
    const int f = ids.data[0];
    const mcmcMove::KeepMergeRegionPdf keep(move);
    double sum = 0;
    // Only pairs with the first id count, as the seed piece is what the split set apart: ids 4, 9,
    // 11 give the pairs (4, 9) and (4, 11), not (9, 11).
    for (int i = 1; i < n; ++i) {
        const int r = ids.data[i];
        sum += move.MergePartnerProbability(f, r) * move.MergeRegionProbability(f) +
               move.MergePartnerProbability(r, f) * move.MergeRegionProbability(r);
    }
    return sum;
}

double MergePairProbability(mcmcMove& move, int a, int b)
{
    mcmcLayerRegion* partition = move.Partition();
    const mcmcRegion* rb = partition != nullptr ? partition->Region(b) : nullptr;
    if (rb == nullptr) {
        return 0;
    }
    const Matrix<int> group = rb->GroupIds();
    const mcmcMove::KeepMergeRegionPdf keep(move);
    double sum = 0;
    // Any member of b's group leads to the same merge, so their chances add up; without siblings
    // the loop has b alone.
    for (int i = 0; i < group.rows; ++i) {
        const int g = group.data[i];
        sum += move.MergePartnerProbability(g, a) * move.MergeRegionProbability(g) +
               move.MergePartnerProbability(a, g) * move.MergeRegionProbability(a);
    }
    return sum;
}

}  // namespace tessel

mcmcMoveSplit::mcmcMoveSplit(mcmcLayerSeg* layer_, mcmcLayerSeg* backup,
                             mcmcSplitKernel* split[kScales], mcmcMergeKernel* merge[kScales],
                             mcmcImageFeatures* features_, mcmcClusterSplitKernel* cluster_split,
                             mcmcClusterMergeKernel* cluster_merge, mcmcModelSelector* selector_,
                             std::int32_t* step_)
    : mcmcMove(layer_, split, merge, features_, cluster_split, cluster_merge, selector_, step_)
    , saved_partition(backup != nullptr ? backup->partition.get() : nullptr)
{
    // The three kernels write into the same label_raster, so each has to know where the others
    // left cells.
    for (mcmcSplitKernel* k : split_kernels) {
        if (k != nullptr) {
            k->ShareMapRecord(label_raster, &label_record);
        }
    }
}

mcmcMoveSplit::~mcmcMoveSplit()
{
    // The record is a member of this move, so the kernels must let go of it before it is
    // destroyed. They therefore have to outlive the move.
    for (mcmcSplitKernel* k : split_kernels) {
        if (k != nullptr) {
            k->UnshareMapRecord(&label_record);
        }
    }
}

void mcmcMoveSplit::Propose()
{
    mcmcMove::Propose();
    DiscretePdfUniform scales;
    scales.Set(0, kScales - 1, 1);
    mcmcLayerRegion* partition = Partition();

    region = SampleSplitRegion();
    if (InUse(partition, region)) {
        // Must be read before the region is cut.
        const double p = SplitRegionProbability(region);
        int count = 0;
        for (int k = 0; k < kScales; ++k) {
            count = split_kernels[k]->PrepareSplit(region, work_raster, k, count);
            const int atoms = split_kernels[k]->n;
            source_counts.data[k] = atoms >= 2 ? atoms : 0;
            proposed = proposed || atoms >= 2;
        }
        if (proposed) {
            // SplitProposal itself already removes sibling links and builds the pieces, so the
            // copy has to be taken before it, not just before ApplySplit.
            save.Save(*partition, *saved_partition);
            SetSourceWeights(scales);
            scale = static_cast<int>(scales.Sample());
            mcmcSplitKernel& split = *split_kernels[scale];
            mcmcMergeKernel& merge = *merge_kernels[scale];
            merge.SetRegion(region);
            const double x = split.SplitProposal(&E2, label_raster, true);
            // Chance of the scale, times that of the cut at this scale, times that of the region:
            // 0.5, 0.2 and 0.1 give 0.01.
            Gw1_dw2 = scales.Value(scale) * x * p;
            if (Gw1_dw2 > 0) {
                split.ApplySplit();
                // Needs the sibling links and models that ApplySplit has just set.
                const double y = tessel::ReverseMergeProbability(*this, split.new_region_ids);
                Gw2_dw1 = merge.MergeProposal(&E1) * y;
            }
        }
    }
    char words[64];
    std::snprintf(words, sizeof words, "split region %d", region);
    WriteMoveLine(words);
}

void mcmcMoveSplit::Commit()
{
    if (!proposed) {
        return;
    }
    mcmcLayerRegion* partition = Partition();
    if (accepted) {
        partition->DetectHoles(nullptr);
    } else {
        save.Undo(*partition, *saved_partition);
    }
}
