#pragma once

#include "engine/PartitionSave.h"
#include "engine/mcmcMove.h"
#include "engine/mcmcSplitMerge.h"

#include <cstdint>

/// Move 0: cuts a drawn region into the pieces one edge scale's split kernel proposes. The
/// partition is already split inside Propose (after a save into the backup partition), and
/// Commit puts the saved copy back when the test rejects.
class mcmcMoveSplit : public mcmcMove {
public:
    mcmcMoveSplit(mcmcLayerSeg* layer, mcmcLayerSeg* backup, mcmcSplitKernel* split[kScales],
                  mcmcMergeKernel* merge[kScales], mcmcImageFeatures* features,
                  mcmcClusterSplitKernel* cluster_split, mcmcClusterMergeKernel* cluster_merge,
                  mcmcModelSelector* selector, std::int32_t* step);
    ~mcmcMoveSplit() override;
    mcmcMoveSplit(const mcmcMoveSplit&) = delete;
    mcmcMoveSplit& operator=(const mcmcMoveSplit&) = delete;

    void Propose() override;
    void Commit() override;

    /// The edge scale of the proposal, 0..2.
    std::int32_t scale = 0;
    /// The region drawn, -1 when none.
    std::int32_t region = -1;
    /// The engine's backup partition; borrowed.
    mcmcLayerRegion* saved_partition = nullptr;

private:
    tessel::PartitionSave save;
    /// Where the three scales' kernels last wrote the seed-group map, kept in one record so
    /// that each of them clears and copies it only there.
    mcmcSplitMerge::MapRecord label_record;
};

namespace tessel {

/// The chance that the merge move proposes undoing a split into f, r1, r2, ...: per r_i, f
/// drawn with r_i as partner and r_i drawn with f, on the partition as it stands; 0 for fewer
/// than two ids.
double ReverseMergeProbability(mcmcMove& move, const Matrix<int>& ids);
/// The chance that the merge move proposes joining a with b's group: per member g of it, g
/// drawn with a as partner and a drawn with g.
double MergePairProbability(mcmcMove& move, int a, int b);

}  // namespace tessel
