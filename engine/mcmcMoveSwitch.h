#pragma once

#include "engine/mcmcMove.h"
#include "engine/mcmcSplitMerge.h"

/// Move 4: keeps the partition and gives one region's sibling group a newly chosen and fitted
/// model, possibly of another type. Its energies are the group's model energy plus its
/// boundary cost over T(t); between the proposal and the commit the group carries the new
/// model.
class mcmcMoveSwitch : public mcmcMove {
public:
    mcmcMoveSwitch(mcmcLayerSeg* layer, mcmcSplitKernel* split_kernels[kScales],
                   mcmcMergeKernel* merge_kernels[kScales], mcmcImageFeatures* features,
                   mcmcClusterSplitKernel* cluster_split, mcmcClusterMergeKernel* cluster_merge,
                   mcmcModelSelector* selector, std::int32_t* step);
    ~mcmcMoveSwitch() override;

    void Propose() override;
    /// A rejected switch gives every group member a copy of the model it had.
    void Commit() override;

    /// Both candidates release their models.
    virtual void ResetCandidates();
    /// Every member of the region's group gets a copy of the new candidate's model.
    virtual void AttachNewModel();
    /// The same with the old candidate's model.
    virtual void RestoreOldModel();

    /// The sum of the switch probabilities of the region's group members.
    double GroupSwitchProbability(int region);

    /// The region drawn, -1 when none.
    std::int32_t region = -1;
    /// A one-component clone of the region's model and the group's boundary cost.
    mcmcSplitMergeCandidate old_candidate;
    /// The new model and the group's boundary cost.
    mcmcSplitMergeCandidate new_candidate;

private:
    void GiveGroupModel(mcmcRegionModel* model);

    /// The group's pixels (1) for the new model's fit; kept between proposals.
    Matrix<int> m_group_map;
};
