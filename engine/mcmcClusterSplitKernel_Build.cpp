/*
 * Turns a drawn split into real regions of the partition, fits a model to each and sums their
 * energies. ClusterSplitProposal leaves the region ids in new_region_ids and the models in the
 * candidate table, index by index. ApplyClusterSplit reads both, so it must follow the proposal it
 * accepts, with no other preparation or proposal between.
 */
#include "engine/MapBoxes.h"
#include "engine/mcmcClusterMergeKernel.h"
#include "engine/mcmcClusterSplitKernel.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRegionModel.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <vector>

namespace {

// A region for which no model was made adds only its boundary cost to the energy.
double ModelEnergy(const mcmcRegionModel* model)
{
    return model != nullptr ? model->energy : 0.0;
}

}  // namespace

void mcmcClusterSplitKernel::EnsureCandidates(int n)
{
    if (n <= candidate_capacity) {
        return;
    }
    // Swapping hands each model over to the new table, so no model is held by two tables when the
    // old one is destroyed.
    std::unique_ptr<mcmcSplitMergeCandidate[]> grown(new mcmcSplitMergeCandidate[n]);
    for (int i = 0; i < candidate_capacity; ++i) {
        std::swap(grown[i].model, candidates[i].model);
        std::swap(grown[i].value, candidates[i].value);
    }
    candidates = std::move(grown);
    candidate_capacity = n;
}

void mcmcClusterSplitKernel::CreateCandidateModels(Matrix<int>& map, int n)
{
    EnsureCandidates(n);
    // Holds at least one entry even for n = 0. Without a selector the entries stay null, and so do
    // the candidates' models.
    std::vector<mcmcRegionModel*> out(static_cast<std::size_t>(std::max(n, 1)), nullptr);
    if (selector != nullptr && n > 0) {
        const IntBox window{work_col0, work_col1, work_row0, work_row1};
        selector->CreateModels(&map, n, window, out.data());
    }
    for (int i = 0; i < n; ++i) {
        DeleteModel(candidates[i].model);
        candidates[i].model = out[static_cast<std::size_t>(i)];
    }
}

double mcmcClusterSplitKernel::ClusterSplitProposal(double* energy_out, Matrix<int>*)
{
    SampleClusterSplit();
    // Written as a negation so that a NaN probability stops here too.
    if (!(probability > 0)) {
        return probability;
    }
    mcmcLayerRegion* partition = Partition();
    if (partition == nullptr) {
        probability = 0;
        return probability;
    }
    // The group map is 0 outside the box it was written in.
    work_col0 = kEmptyBoxMin;
    work_col1 = -1;
    work_row0 = kEmptyBoxMin;
    work_row1 = -1;
    // The box starts empty and grows with each sided pixel: row 5, column 7 and then row 6, column
    // 3 give rows 5..6 and columns 3..7. The model fit uses it as its window.
    for (int r = m_group_row0; r <= m_group_row1; ++r) {
        for (int c = m_group_col0; c <= m_group_col1; ++c) {
            if (group_map.Data(r, c) > 0) {
                work_col0 = std::min(work_col0, c);
                work_col1 = std::max(work_col1, c);
                work_row0 = std::min(work_row0, r);
                work_row1 = std::max(work_row1, r);
            }
        }
    }

    Matrix<int> ids;
    int k = 0;
    try {
        k = partition->BuildFromLabelMap(labels, piece_count, m_region, &ids, true, false);
        partition->DetectHoles(nullptr);
    } catch (const XPT_OutOfBound&) {
        probability = 0;
        return probability;
    }
    // Clamped to the entries ids really has, since the loop below reads that many.
    k = std::max(0, std::min(k, ids.rows * ids.cols));
    new_region_ids.SetDimension(k, 1);
    for (int i = 0; i < k; ++i) {
        new_region_ids.data[i] = ids.data[i];
    }
    if (partner != nullptr) {
        partner->new_region_ids = new_region_ids;
    }

    if (m_new_region_map.rows != labels.rows || m_new_region_map.cols != labels.cols) {
        m_new_region_map.SetDimension(labels.rows, labels.cols);
        m_new_region_map.Zero();
    } else {
        tessel::ZeroBox(m_new_region_map, m_new_regions_written);
    }
    // A fill that throws leaves the map unknown.
    m_new_regions_written = IntBox{0, m_new_region_map.cols - 1, 0, m_new_region_map.rows - 1};
    int filled = 0;
    for (int i = 0; i < k; ++i) {
        if (mcmcRegion* r = partition->Region(new_region_ids.data[i])) {
            filled += r->FillLabelMap(m_new_region_map, i + 1);
        }
    }
    // The new regions are the pieces of the area, so their fills should lie in its box.
    const IntBox area{work_col0, work_col1, work_row0, work_row1};
    // Equal counts show that every filled pixel lies inside the box, so the next clearing can keep
    // to it. If 120 pixels were filled but only 118 are found, the whole map is cleared next time.
    if (tessel::PositivesIn(m_new_region_map, area) == filled) {
        m_new_regions_written = area;
    } else {
        m_new_regions_written = IntBox{0, m_new_region_map.cols - 1, 0, m_new_region_map.rows - 1};
    }
    // Entries past k would otherwise keep models of an earlier, larger split. The pointers are
    // nulled because CreateCandidateModels deletes whatever it finds in the entries it refills.
    for (int i = 0; i < candidate_capacity; ++i) {
        DeleteModel(candidates[i].model);
        candidates[i].model = nullptr;
    }
    CreateCandidateModels(m_new_region_map, k);

    energies.data[0] = 0;
    for (int i = 0; i < k; ++i) {
        mcmcSplitMergeCandidate& cand = candidates[i];
        if (mcmcRegion* r = partition->Region(new_region_ids.data[i])) {
            // The cost is added to what value holds, so each proposal needs the reset done by
            // PrepareClusterSplit before it.
            cand.value += r->ComputeBoundaryCost();
        }
        energies.data[0] += ModelEnergy(cand.model) + cand.value;
    }
    energies.data[1] = 0;
    // With fewer than two new regions at least one weight is 0, which makes the proposal
    // probability 0.
    const double w0 = selector != nullptr && k > 0 ? selector->TypeWeight(candidates[0].model) : 0;
    const double w1 = selector != nullptr && k > 1 ? selector->TypeWeight(candidates[1].model) : 0;
    probability *= w0 * w1;
    if (energy_out != nullptr) {
        *energy_out = energies.data[0] / Temperature();
    }
    return probability;
}

int mcmcClusterSplitKernel::ApplyClusterSplit()
{
    mcmcLayerRegion* partition = Partition();
    const int k = new_region_ids.rows * new_region_ids.cols;
    if (partition == nullptr) {
        return k;
    }
    // Candidate i was fitted to label i + 1, which was filled from region id i, so the shared
    // index pairs each model with its region.
    for (int i = 0; i < k && i < candidate_capacity; ++i) {
        if (mcmcRegion* r = partition->Region(new_region_ids.data[i])) {
            r->SetModel(candidates[i].model);
            r->ComputeBoundaryCost();
        }
    }
    return k;
}
