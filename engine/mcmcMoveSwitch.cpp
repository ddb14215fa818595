/*
 * Tries another model on a region's sibling group without touching any outline. Propose clones the
 * old model, fits a new one to the group's pixels, attaches it and rates the switch in both
 * directions. Commit leaves an accepted model in place and gives the old one back otherwise. Both
 * candidates stay alive until the next Propose or the destructor, so the undo has its source.
 */
#include "engine/mcmcMoveSwitch.h"

#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRegionModel.h"
#include "partition/mcmcLayerRegion.h"

#include <cstdio>

mcmcMoveSwitch::mcmcMoveSwitch(mcmcLayerSeg* layer_, mcmcSplitKernel* split[kScales],
                               mcmcMergeKernel* merge[kScales], mcmcImageFeatures* features_,
                               mcmcClusterSplitKernel* cluster_split,
                               mcmcClusterMergeKernel* cluster_merge, mcmcModelSelector* selector_,
                               std::int32_t* step_)
    : mcmcMove(layer_, split, merge, features_, cluster_split, cluster_merge, selector_, step_)
{}

mcmcMoveSwitch::~mcmcMoveSwitch()
{
    // A virtual call inside a destructor runs this class's version, not an override of a derived
    // class.
    ResetCandidates();
}

void mcmcMoveSwitch::ResetCandidates()
{
    old_candidate.Clear();
    new_candidate.Clear();
}

void mcmcMoveSwitch::GiveGroupModel(mcmcRegionModel* model)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(region) : nullptr;
    if (r == nullptr) {
        return;
    }
    // One shared routine serves the switch and its undo, so both reach the same members as long as
    // the group is unchanged in between.
    const Matrix<int> group = r->GroupIds();
    for (int i = 0; i < group.rows; ++i) {
        mcmcRegion* member = partition->Region(group.data[i]);
        if (member == nullptr) {
            continue;
        }
        // No model to give leaves the member without one, so a rejected switch of a region
        // that had none restores exactly that.
        if (model == nullptr) {
            member->ClearModel();
        } else {
            member->SetModel(model);
        }
    }
}

void mcmcMoveSwitch::AttachNewModel()
{
    GiveGroupModel(new_candidate.model);
}

void mcmcMoveSwitch::RestoreOldModel()
{
    GiveGroupModel(old_candidate.model);
}

double mcmcMoveSwitch::GroupSwitchProbability(int id)
{
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    if (r == nullptr) {
        return 0;
    }
    const Matrix<int> group = r->GroupIds();
    double p = 0;
    // Drawing any member switches the whole group, so the chances add up: members at 0.1, 0.05 and
    // 0.05 give 0.2.
    for (int i = 0; i < group.rows; ++i) {
        p += SwitchRegionProbability(group.data[i]);
    }
    return p;
}

void mcmcMoveSwitch::Propose()
{
    mcmcMove::Propose();
    // Drops the former step's models first, so a step that finds no region holds none.
    ResetCandidates();
    region = SampleSwitchRegion();
    mcmcLayerRegion* partition = Partition();
    mcmcRegion* r = region >= 0 && partition != nullptr ? partition->Region(region) : nullptr;
    if (r == nullptr) {
        char words[64];
        std::snprintf(words, sizeof words, "switch region %d", region);
        WriteMoveLine(words);
        return;
    }
    proposed = true;

    old_candidate.SetFromRegion(*r);
    const double old_energy = old_candidate.model != nullptr ? old_candidate.model->energy : 0.0;
    E1 = (old_energy + old_candidate.value) / Temperature();

    m_group_map.SetDimension(partition->rows, partition->cols);
    m_group_map.Zero();
    // The whole group is marked 1, so a single label is fitted and all siblings share one model.
    r->FillLabelMapWithSiblings(m_group_map, 1);
    const IntBox box = r->GroupBoundingBox();
    mcmcRegionModel* fitted = nullptr;
    if (selector != nullptr) {
        selector->CreateModels(&m_group_map, 1, box, &fitted);
    }
    // The candidate takes the fitted model over and releases it in ResetCandidates.
    new_candidate.model = fitted;
    new_candidate.value += r->SumBoundaryCostWithSiblings();
    const double new_energy = fitted != nullptr ? fitted->energy : 0.0;
    E2 = (new_energy + new_candidate.value) / Temperature();

    // The two sums have to stand on either side of AttachNewModel: the first rates the draw under
    // the old model, the second under the new one.
    const double p1 = GroupSwitchProbability(region);
    AttachNewModel();
    const double p2 = GroupSwitchProbability(region);
    const double new_weight = selector != nullptr ? selector->TypeWeight(new_candidate.model) : 0;
    const double old_weight = selector != nullptr ? selector->TypeWeight(old_candidate.model) : 0;
    // Forward is the new type's weight times the draw before the switch, reverse the old type's
    // weight times the draw after it. A weight of 0.3 and a draw of 0.2 give 0.06.
    Gw1_dw2 = new_weight * p1;
    Gw2_dw1 = old_weight * p2;

    char words[64];
    std::snprintf(words, sizeof words, "switch region %d", region);
    WriteMoveLine(words);
}

void mcmcMoveSwitch::Commit()
{
    if (!proposed) {
        return;
    }
    if (!accepted) {
        RestoreOldModel();
    }
}
