#pragma once

#include "engine/mcmcSplitMerge.h"
#include "numeric/Matrix.h"

class mcmcSplitKernel;

/// Prepares and scores the merge of two regions, each with its sibling group, into one region
/// under one new model, and scores the reverse of its partner split kernel's split and sibling
/// split. One per edge scale, owned by the engine; the merge move uses the one of scale 0.
///
/// Mode 0: cand0 and cand1 the two regions, cand2 the merged model with the merged boundary
/// cost, energies[0] the merged energy. Modes 1 and 3: cand0 the region or group as it was
/// before the partner's split.
class mcmcMergeKernel : public mcmcSplitMerge {
public:
    mcmcMergeKernel() = default;

    /// Mode 0 on a (with its siblings) and b (with its siblings). False when either id names no
    /// region, or when the merged model costs more than 9 T over the two as they are.
    bool PrepareMerge(int a, int b);
    /// Mode 3: the reverse of a sibling split into the two listed groups.
    void PrepareSiblingMerge(const Matrix<int>& list1, const Matrix<int>& list2);
    /// The probability of proposing the merge the mode describes; the merged state's energy
    /// over T through energy_out.
    double MergeProposal(double* energy_out);
    /// Carries out a mode-0 merge: the survivors become the new region ids and take the merged
    /// model. The first survivor's id.
    int ApplyMerge();
    /// Undoes a merge of the two groups held in the group lists: they stop being siblings and
    /// take back cand0's and cand1's models.
    void UndoSiblingMerge();
    void SetPartner(mcmcSplitKernel* kernel) { partner = kernel; }

    mcmcSplitKernel* partner = nullptr;

private:
    void CreateMergedModel(Matrix<int>& map);
    /// a, then b and its siblings.
    Matrix<int> MergedRegionIds() const;
    double MergeWeight() const { return params[1]; }
    double SiblingMergeWeight() const { return params[3]; }
};
