#pragma once

#include "engine/mcmcSplitMerge.h"

class mcmcClusterSplitKernel;

/// Evaluates the way back of a clustering split: the merge of its pieces into the region as it
/// was, prepared by SetRegion with that region before the split. Owned by the engine and paired
/// with the clustering split kernel.
class mcmcClusterMergeKernel : public mcmcSplitMerge {
public:
    /// The probability of proposing the merge (the move weight times the type weight of the
    /// model the merged region has) and, through energy_out, that region's energy over T: in
    /// mode 0 the prepared merged model, otherwise the region kept by SetRegion.
    double ClusterMergeProposal(double* energy_out);
    /// The clustering merge move weight.
    double ClusterMergeWeight() const;
    void SetPartner(mcmcClusterSplitKernel* kernel) { partner = kernel; }

    mcmcClusterSplitKernel* partner = nullptr;
};
