/*
 * Divides one sibling group into two and computes both proposal probabilities around the edit.
 * Propose lets the split kernel draw the two lists, hands them to the merge kernel, applies the
 * split and only then rates the way back. The lists and old model stay in the split kernel, so
 * Commit can undo a rejection as long as nothing prepares that kernel in between.
 */
#include "engine/mcmcMoveSiblingSplit.h"

#include "engine/mcmcMergeKernel.h"
#include "engine/mcmcSplitKernel.h"
#include "partition/mcmcLayerRegion.h"

#include <cstdio>

mcmcMoveSiblingSplit::mcmcMoveSiblingSplit(mcmcLayerSeg* layer_, mcmcSplitKernel* split[kScales],
                                           mcmcMergeKernel* merge[kScales],
                                           mcmcImageFeatures* features_,
                                           mcmcClusterSplitKernel* cluster_split,
                                           mcmcClusterMergeKernel* cluster_merge,
                                           mcmcModelSelector* selector_, std::int32_t* step_)
    : mcmcMove(layer_, split, merge, features_, cluster_split, cluster_merge, selector_, step_)
{}

double mcmcMoveSiblingSplit::ReverseSiblingMergeProbability(const Matrix<int>& a,
                                                            const Matrix<int>& b)
{
    // Every term builds fresh distributions (two draws each): the calls keep this order.
    double sum = 0;
    const int na = a.rows * a.cols;
    const int nb = b.rows * b.cols;
    // Each pair adds two products of two probabilities: lists of 2 and 3 ids give 6 pairs and 24
    // calls.
    for (int x = 0; x < na; ++x) {
        const int i = a.data[x];
        for (int y = 0; y < nb; ++y) {
            const int j = b.data[y];
            const double partner_ji = SiblingMergePartnerProbability(j, i);
            const double region_j = SiblingMergeRegionProbability(j);
            const double partner_ij = SiblingMergePartnerProbability(i, j);
            const double region_i = SiblingMergeRegionProbability(i);
            sum += partner_ji * region_j + partner_ij * region_i;
        }
    }
    return sum;
}

void mcmcMoveSiblingSplit::Propose()
{
    mcmcMove::Propose();
    region = SampleSiblingSplitRegion();
    mcmcSplitKernel* split = split_kernels[0];
    mcmcMergeKernel* merge = merge_kernels[0];
    if (region != -1 && split != nullptr && merge != nullptr) {
        proposed = true;
        // Taken before the split, while the region still has its whole group.
        const double p = SiblingSplitRegionProbability(region);
        split->PrepareSiblingSplit(region);
        Gw1_dw2 = split->SplitProposal(&E2, label_raster, true) * p;
        // SplitProposal has just filled the two lists; calling this earlier would hand over those
        // of a former proposal.
        merge->PrepareSiblingMerge(split->group_list1, split->group_list2);
        split->ApplySiblingSplit();
        // Rated on the split partition, so it has to follow ApplySiblingSplit.
        const double y = ReverseSiblingMergeProbability(split->group_list1, split->group_list2);
        Gw2_dw1 = merge->MergeProposal(&E1) * y;
    }
    char words[kLineSize];
    std::snprintf(words, sizeof words, "split sibling region %d", region);
    WriteMoveLine(words);
}

void mcmcMoveSiblingSplit::Commit()
{
    if (proposed && !accepted && split_kernels[0] != nullptr) {
        split_kernels[0]->UndoSiblingSplit();
    }
}
