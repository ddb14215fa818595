#pragma once

#include "models/mcmcRegionModel.h"
#include "numeric/mcmcHistogram.h"
#include "numeric/zelt_Rand.h"

#include <vector>

/// Type 7, the single Gaussian of grey images: a robust grey mean, a variance of at least 5 and
/// a table of -ln of the Gaussian's mass in bins of 6 grey levels over [35, 255], from which
/// every pixel energy is read. Batch protocol, energy terms and record head of mcmcRegionModel.
class mcmcModelIntensity : public mcmcRegionModel {
public:
    mcmcModelIntensity();
    ~mcmcModelIntensity() override = default;
    /// The base's copy, then mean, variance and table; not the sampler or the batch arrays.
    mcmcModelIntensity& operator=(const mcmcModelIntensity& other);
    /// What a new model of this type followed by the assignment from other would hold, made in
    /// this model's place (its storage reused) and with the draws of a new model's samplers.
    void AssignAsCreated(const mcmcModelIntensity& other);

    /// Head, then mean (float64), variance (float64) and a reserved float64 0: 24 bytes.
    bool Write(tessel::File& f) const override;
    bool Read(tessel::File& f) override;
    /// False when component 0 has no pixel.
    bool EstimateMeans(int a, int b) override;
    bool ComputeEnergy(int a, int b) override;
    void EstimateLabel(int label) override;
    bool EstimateCovariances(int a, int b) override;
    bool ComputeEnergies(int a, int b) override;
    void AdjustEnergy(int label, const PixelList& added, const PixelList& removed) override;
    void PixelFeature(Matrix<double>& out, int row, int col) override;
    double FeatureDistance(const Matrix<double>& feature) override;
    double PixelEnergy(int row, int col, const Matrix<int>* mask) override;
    double ClusterProbability() override;
    mcmcRegionModel* CloneComponent(int i) override;
    bool GiveComponentInPlace(int i, mcmcRegionModel& held) override;
    void PrepareSampler() override;
    bool Synthesize(Matrix<double>& out, int row, int col) override;
    void SynthesizeRun(int row, int first, int last, Matrix<double>& work, double* values,
                       bool* final_values) override;
    bool MeanAt(Matrix<double>& out, int row, int col) override;
    void Describe(char* buffer, std::size_t size) override;
    void ParameterVector(Matrix<double>& out) override;
    int Size() override { return 5; }
    void ClearBatch() override;
    void EstimateFromRegions(const int* ids, int count, mcmcLayerRegion* partition) override;

    /// The table of a Gaussian of this mean and variance: per bin of 6 grey levels over
    /// [35, 255], -ln of its mass there (60 for an empty bin).
    void BuildLikelihoodTable(mcmcHistogram& table, double mean, double variance);

    double mean = 0;
    /// At least 5 after a fit.
    double variance = 0;
    mcmcHistogram likelihood_table;
    std::vector<double> means;
    std::vector<double> variances;
    std::vector<mcmcHistogram> likelihood_tables;
    DiscretePdfGaussian sampler;

private:
    /// AssignAsCreated's first step: the batch arrays emptied and new samplers, with their
    /// draws, as a new model has them; the fields the assignment sets are left to it.
    void ResetAsCreated();
    /// Component i of batch into this model, which holds what a new model holds in every field
    /// the assignment does not set: CloneComponent's work on its new model.
    void CopyComponent(const mcmcModelIntensity& batch, int i);
};
