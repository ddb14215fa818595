/*
 * Computes a cluster merge's proposal probability, kept in a member as well as returned, and on
 * request its energy divided by the temperature.
 */
#include "engine/mcmcClusterMergeKernel.h"

#include "models/mcmcModelSelector.h"
#include "models/mcmcRegionModel.h"

double mcmcClusterMergeKernel::ClusterMergeWeight() const
{
    return params[7];
}

double mcmcClusterMergeKernel::ClusterMergeProposal(double* energy_out)
{
    // Mode 0 would be a merge prepared here; the moves only ever set mode 1 (SetRegion).
    const mcmcSplitMergeCandidate& merged = mode == 0 ? cand2 : cand0;
    // Without a selector the weight, and so the probability, is 0.
    const double weight = selector != nullptr ? selector->TypeWeight(merged.model) : 0.0;
    probability = ClusterMergeWeight() * weight;
    // In mode 1, model energy 6 and value 2 give 8.
    const double energy =
        mode == 0 ? energies.data[0]
                  : (merged.model != nullptr ? merged.model->energy : 0.0) + merged.value;
    if (energy_out != nullptr) {
        *energy_out = energy / Temperature();
    }
    return probability;
}
