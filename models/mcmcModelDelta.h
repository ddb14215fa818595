#pragma once

#include "models/mcmcRegionModel.h"
#include "numeric/mcmcHistogram.h"
#include "numeric/zelt_Rand.h"

#include <vector>

/// Type 10, the empirical grey-level distribution of grey images: -ln of each bin's frequency
/// over the intensity model's 37 bins (20 for an empty bin, the fractions below 35 and from 257
/// up kept as they are) and the mean grey value. One counting pass; no cluster space.
class mcmcModelDelta : public mcmcRegionModel {
public:
    mcmcModelDelta();
    ~mcmcModelDelta() override = default;
    /// The base's copy, then mean and table; not the sampler or the batch arrays.
    mcmcModelDelta& operator=(const mcmcModelDelta& other);
    /// What a new model of this type followed by the assignment from other would hold, made in
    /// this model's place (its storage reused) and with the draws of a new model's samplers.
    void AssignAsCreated(const mcmcModelDelta& other);

    /// Head, then mean (float64): 8 bytes.
    bool Write(tessel::File& f) const override;
    bool Read(tessel::File& f) override;
    /// False when component 0 has no pixel.
    bool EstimateMeans(int a, int b) override;
    /// The energy pass; false when component 0 has no pixel.
    bool ComputeEnergy(int a, int b) override;
    void EstimateLabel(int) override {}
    bool EstimateCovariances(int, int) override { return true; }
    bool ComputeEnergies(int a, int b) override;
    void AdjustEnergy(int label, const PixelList& added, const PixelList& removed) override;
    void PixelFeature(Matrix<double>& out, int row, int col) override;
    double FeatureDistance(const Matrix<double>& feature) override;
    double PixelEnergy(int row, int col, const Matrix<int>* mask) override;
    double ClusterProbability() override { return 1.0; }
    mcmcRegionModel* CloneComponent(int i) override;
    bool GiveComponentInPlace(int i, mcmcRegionModel& held) override;
    void PrepareSampler() override;
    bool Synthesize(Matrix<double>& out, int row, int col) override;
    bool MeanAt(Matrix<double>& out, int row, int col) override;
    void Describe(char* buffer, std::size_t size) override;
    void ParameterVector(Matrix<double>& out) override;
    /// The table's data size: 82 once fitted, 8 without bins.
    int Size() override;
    void ClearBatch() override;
    void EstimateFromRegions(const int* ids, int count, mcmcLayerRegion* partition) override;

    // Added after the region model's operations.

    /// values and likelihood_tables for b components, every table set over [35, 255] in bins
    /// of 6 with all masses 0.
    virtual void AllocBatchTables(int b);

    double mean = 0;
    mcmcHistogram likelihood_table;
    std::vector<double> values;
    std::vector<mcmcHistogram> likelihood_tables;
    DiscretePdf sampler;

private:
    /// AssignAsCreated's first step: the batch arrays emptied and new samplers, with their
    /// draws, as a new model has them; the fields the assignment sets are left to it.
    void ResetAsCreated();
    /// Component i of batch into this model, which holds what a new model holds in every field
    /// the assignment does not set: CloneComponent's work on its new model.
    void CopyComponent(const mcmcModelDelta& batch, int i);
};
