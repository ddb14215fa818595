/*
 * Scores joining two regions, each with its sibling group, under one new model, and carries the
 * join out on the partition. PrepareMerge captures both sides, fits the merged model and leaves
 * its energy in the shared candidates; MergeProposal and ApplyMerge then read that state, so
 * neither means anything before a preparation. The sibling path runs separately:
 * PrepareSiblingMerge records two group lists, and UndoSiblingMerge later uses those lists to part
 * the groups.
 */
#include "engine/mcmcMergeKernel.h"

#include "models/mcmcModelSelector.h"
#include "models/mcmcRegionModel.h"
#include "partition/mcmcLayerRegion.h"

#include <vector>

namespace {

/// Energy rise over T beyond which a merge is not worth proposing.
constexpr double kHopelessRise = 9.0;

double ModelEnergy(const mcmcSplitMergeCandidate& c)
{
    return c.model != nullptr ? c.model->energy : 0.0;
}

bool InUse(mcmcLayerRegion* partition, int id)
{
    const mcmcRegion* r = partition != nullptr ? partition->Region(id) : nullptr;
    return r != nullptr && r->Valid();
}

}  // namespace

// Reads the group of the second region afresh, so it must run before the partition is merged. With
// region_ids {4, 7} and 7 grouped with 9, the result is 4, 7, 9.
Matrix<int> mcmcMergeKernel::MergedRegionIds() const
{
    mcmcLayerRegion* partition = Partition();
    const int a = region_ids.data[0];
    const Matrix<int> group = partition->Region(region_ids.data[1])->GroupIds();
    Matrix<int> ids(group.rows + 1, 1);
    ids.data[0] = a;
    for (int i = 0; i < group.rows; ++i) {
        ids.data[i + 1] = group.data[i];
    }
    return ids;
}

void mcmcMergeKernel::CreateMergedModel(Matrix<int>& map)
{
    // Sized to the labels asked for, so no fixed out-array can be overrun.
    std::vector<mcmcRegionModel*> models(1, nullptr);
    const IntBox window{work_col0, work_col1, work_row0, work_row1};
    selector->CreateModels(&map, 1, window, models.data());
    // Clearing comes before the assignment so no value from an earlier candidate is added to the
    // new boundary cost.
    cand2.Clear();
    cand2.model = models[0];
}

bool mcmcMergeKernel::PrepareMerge(int a, int b)
{
    mode = 0;
    region_ids.SetDimension(2, 1);
    region_ids.data[0] = a;
    region_ids.data[1] = b;
    mcmcLayerRegion* partition = Partition();
    // An early false leaves the candidates of the previous preparation in place, so the caller
    // must not score or apply after it.
    if (!InUse(partition, a) || !InUse(partition, b)) {
        return false;
    }
    mcmcRegion& ra = *partition->Region(a);
    mcmcRegion& rb = *partition->Region(b);
    Reset();
    cand0.SetFromRegion(ra);
    cand1.SetFromRegion(rb);
    ClearLabels();
    // A fill that throws leaves the labels unknown.
    LabelsWrittenAnywhere();
    int written = ra.FillLabelMapWithSiblings(labels, 1);
    IntBox box = ra.GroupBoundingBox();
    // Both groups get label 1, so a single model is fitted to their union.
    written += rb.FillLabelMapWithSiblings(labels, 1);
    box = rb.GroupBoundingBox(&box);
    LabelsFilled(box, written);
    work_col0 = box.col0;
    work_col1 = box.col1;
    work_row0 = box.row0;
    work_row1 = box.row1;
    CreateMergedModel(labels);
    if (cand2.model == nullptr) {
        // No model of the drawn type could be made: nothing to score the merge with.
        return false;
    }
    cand2.value += partition->BoundaryCostOfRegionSet(MergedRegionIds());
    energies.data[0] = ModelEnergy(cand2) + cand2.value;
    const double apart = ModelEnergy(cand0) + cand0.value + ModelEnergy(cand1) + cand1.value;
    // At T = 2, a merged energy of 118 against 100 apart gives 9 and passes; 120 gives 10 and is
    // refused.
    return (energies.data[0] - apart) / Temperature() <= kHopelessRise;
}

void mcmcMergeKernel::PrepareSiblingMerge(const Matrix<int>& list1, const Matrix<int>& list2)
{
    mode = 3;
    group_list1 = list1;
    group_list2 = list2;
    Reset();
    mcmcLayerRegion* partition = Partition();
    if (group_list1.rows > 0 && partition != nullptr) {
        // One region stands for the whole group here; with an empty list cand0 stays as Reset left
        // it.
        if (mcmcRegion* first = partition->Region(group_list1.data[0])) {
            cand0.SetFromRegion(*first);
        }
    }
}

double mcmcMergeKernel::MergeProposal(double* energy_out)
{
    double energy = 0;
    if (mode == 0) {
        probability = MergeWeight() * selector->TypeWeight(cand2.model);
        energy = energies.data[0];
    } else if (mode == 1) {
        probability = MergeWeight() * selector->TypeWeight(cand0.model);
        energy = ModelEnergy(cand0) + cand0.value;
    } else if (mode == 3) {
        probability = SiblingMergeWeight() * selector->TypeWeight(cand0.model);
        energy = ModelEnergy(cand0) + cand0.value;
    } else {
        // An unknown mode yields probability 0 and energy 0.
        probability = 0;
    }
    *energy_out = energy / Temperature();
    return probability;
}

int mcmcMergeKernel::ApplyMerge()
{
    mcmcLayerRegion* partition = Partition();
    new_region_ids = partition->MergeAdjacentInList(MergedRegionIds());
    // Several ids can survive, and each takes the same model; boundary costs are recomputed
    // because the merge changed the outlines.
    for (int i = 0; i < new_region_ids.rows; ++i) {
        if (mcmcRegion* r = partition->Region(new_region_ids.data[i])) {
            r->SetModel(cand2.model);
            r->ComputeBoundaryCost();
        }
    }
    return new_region_ids.rows > 0 ? new_region_ids.data[0] : -1;
}

void mcmcMergeKernel::UndoSiblingMerge()
{
    mcmcLayerRegion* partition = Partition();
    for (int i = 0; i < group_list1.rows; ++i) {
        for (int j = 0; j < group_list2.rows; ++j) {
            mcmcRegion* a = partition->Region(group_list1.data[i]);
            mcmcRegion* b = partition->Region(group_list2.data[j]);
            if (a != nullptr && b != nullptr) {
                // The link is removed from both ends to keep it symmetric. Links inside either
                // list are untouched.
                a->RemoveSibling(group_list2.data[j]);
                b->RemoveSibling(group_list1.data[i]);
            }
        }
    }
    for (int i = 0; i < group_list1.rows; ++i) {
        if (mcmcRegion* r = partition->Region(group_list1.data[i])) {
            r->SetModel(cand0.model);
        }
    }
    for (int i = 0; i < group_list2.rows; ++i) {
        if (mcmcRegion* r = partition->Region(group_list2.data[i])) {
            r->SetModel(cand1.model);
        }
    }
}
