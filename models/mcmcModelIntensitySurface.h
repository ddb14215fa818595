#pragma once

#include "cues/mcmcSurfacePatch.h"
#include "models/mcmcRegionModel.h"
#include "numeric/mcmcHistogram.h"
#include "numeric/zelt_Rand.h"

#include <vector>

/// Type 11, the surface model of grey images: a smooth surface of the grey level fitted by least
/// squares, and a table of residual energies in bins of 6 grey levels from a Gaussian of robust
/// variance. No cluster space. Batch protocol, energy terms and record head of mcmcRegionModel.
class mcmcModelIntensitySurface : public mcmcRegionModel {
public:
    /// Empty table, unfitted surface; the sampler takes two draws.
    mcmcModelIntensitySurface();
    ~mcmcModelIntensitySurface() override = default;
    /// The base's copy, then surface, mean, variance and table; not the sampler or the batch
    /// arrays.
    mcmcModelIntensitySurface& operator=(const mcmcModelIntensitySurface& other);
    /// What a new model of this type followed by the assignment from other would hold, made in
    /// this model's place (its storage reused) and with the draws of a new model's samplers.
    void AssignAsCreated(const mcmcModelIntensitySurface& other);

    /// Head, then mean, variance and a reserved 0 (float64 each): 24 bytes. A model read back
    /// has no surface and an empty table until it is fitted again.
    bool Write(tessel::File& f) const override;
    bool Read(tessel::File& f) override;
    bool EstimateMeans(int a, int b) override;
    bool ComputeEnergy(int a, int b) override { return ComputeEnergies(a, b); }
    void EstimateLabel(int) override {}
    bool EstimateCovariances(int a, int b) override;
    /// A model without batch arrays (a clone) scores with its own surface and table.
    bool ComputeEnergies(int a, int b) override;
    /// Added pixels that the label map shows as `label` count in; removed pixels that it no
    /// longer shows as `label` count out. The surface, table and split weight stay.
    void AdjustEnergy(int label, const PixelList& added, const PixelList& removed) override;
    /// The grey value at the pixel (0 outside the image).
    void PixelFeature(Matrix<double>& out, int row, int col) override;
    /// (mean - f)^2.
    double FeatureDistance(const Matrix<double>& feature) override;
    double PixelEnergy(int row, int col, const Matrix<int>* mask) override;
    double ClusterProbability() override { return 1.0; }
    mcmcRegionModel* CloneComponent(int i) override;
    bool GiveComponentInPlace(int i, mcmcRegionModel& held) override;
    void PrepareSampler() override;
    /// The surface plus a residual draw in all three channels, clamped to [0, 255] (true).
    bool Synthesize(Matrix<double>& out, int row, int col) override;
    void SynthesizeRun(int row, int first, int last, Matrix<double>& work, double* values,
                       bool* final_values) override;
    /// The surface value in all three channels, not clamped (true).
    bool MeanAt(Matrix<double>& out, int row, int col) override;
    void Describe(char* buffer, std::size_t size) override;
    void ParameterVector(Matrix<double>& out) override;
    /// 32 once the surface is fitted, 0 before.
    int Size() override;
    void ClearBatch() override;
    /// EstimateMeans over 1..count; the regions are not read.
    void EstimateFromRegions(const int* ids, int count, mcmcLayerRegion* partition) override;

    // Operations added to the base's table, in this order.

    /// b unfitted surfaces and b means, in place of the old ones.
    virtual void AllocBatchMeans(int b);
    /// b variances and b empty tables, in place of the old ones.
    virtual void AllocBatchVariances(int b);

    /// The table of a residual Gaussian of this variance: per bin of 6 grey levels over
    /// [0, 255] (43 bins), -ln of its mass there.
    void BuildResidualTable(mcmcHistogram& table, double variance);

    /// Reported only.
    double mean = 0;
    /// At least 5 after a fit.
    double variance = 0;
    mcmcHistogram residual_table;
    mcmcSurfacePatch surface;
    std::vector<double> batch_means;
    std::vector<double> batch_variances;
    std::vector<mcmcHistogram> batch_residual_tables;
    std::vector<mcmcSurfacePatch> batch_surfaces;
    DiscretePdfGaussian residual_sampler;

private:
    /// AssignAsCreated's first step: the batch arrays emptied and new samplers, with their
    /// draws, as a new model has them; the fields the assignment sets are left to it.
    void ResetAsCreated();
    /// Component i of batch into this model, which holds what a new model holds in every field
    /// the assignment does not set: CloneComponent's work on its new model.
    void CopyComponent(const mcmcModelIntensitySurface& batch, int i);
};
