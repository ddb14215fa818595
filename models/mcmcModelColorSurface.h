#pragma once

#include "cues/mcmcSurfacePatch.h"
#include "models/ColorModelSupport.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcRegionModel.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"

#include <cstdint>
#include <vector>

/// Type 12, the surface model of colour images: one smooth surface per L*u*v* channel, fitted
/// by least squares, and a three-dimensional Gaussian of the residuals about them. No cluster
/// space. Batch protocol, energy terms and record head of mcmcRegionModel.
class mcmcModelColorSurface : public mcmcRegionModel {
public:
    /// Empty parameters, unfitted surfaces; the three samplers take two draws each.
    mcmcModelColorSurface();
    ~mcmcModelColorSurface() override = default;
    /// The base's copy, mean, covariance and inverse, the determinant from the covariance, the
    /// surfaces. Not the samplers, eigenvectors or batch arrays.
    mcmcModelColorSurface& operator=(const mcmcModelColorSurface& other);
    /// What a new model of this type followed by the assignment from other would hold, made in
    /// this model's place (its storage reused) and with the draws of a new model's samplers.
    void AssignAsCreated(const mcmcModelColorSurface& other);

    /// Head, then the mean as a matrix field: 32 bytes with the usual size. A model read back
    /// has its mean and head only and is fitted again before it scores.
    bool Write(tessel::File& f) const override;
    bool Read(tessel::File& f) override;
    bool EstimateMeans(int a, int b) override;
    bool ComputeEnergy(int a, int b) override { return ComputeEnergies(a, b); }
    void EstimateLabel(int) override {}
    bool EstimateCovariances(int a, int b) override;
    /// A model without batch arrays (a clone, a model read back) scores with its own surfaces
    /// and covariance.
    bool ComputeEnergies(int a, int b) override;
    void PixelFeature(Matrix<double>& out, int row, int col) final;
    double FeatureDistance(const Matrix<double>& feature) override;
    /// True: the feature is ColorPixelFeature's (final with it, so the two cannot part).
    bool FeatureIsColorLuv() const final { return true; }
    /// The mask is not used.
    double PixelEnergy(int row, int col, const Matrix<int>* mask) override;
    double ClusterProbability() override { return 1.0; }
    mcmcRegionModel* CloneComponent(int i) override;
    bool GiveComponentInPlace(int i, mcmcRegionModel& held) override;
    bool StartComponentInPlace(int i, mcmcRegionModel& held) override;
    void FinishComponentInPlace(int i, mcmcRegionModel& held) override;
    void PrepareSampler() override;
    /// An L*u*v* colour about the surfaces (false), not clamped.
    bool Synthesize(Matrix<double>& out, int row, int col) override;
    void SynthesizeRun(int row, int first, int last, Matrix<double>& work, double* values,
                       bool* final_values) override;
    /// Through usable tables only.
    bool SynthesizeLuvRun(int row, int first, int last, double* const luv[3]) override;
    /// The three surface values at the pixel, an L*u*v* colour (false).
    bool MeanAt(Matrix<double>& out, int row, int col) override;
    void Describe(char* buffer, std::size_t size) override;
    void ParameterVector(Matrix<double>& out) override;
    void ClearBatch() override;
    /// min(x, 15).
    double ClampEnergy(double x) override;
    /// EstimateMeans over 1..count; the regions are not read.
    void EstimateFromRegions(const int* ids, int count, mcmcLayerRegion* partition) override;
    /// The three passes in one where each would share the batch among threads: each range
    /// of components fits its patches, then sums its scatter and energies.
    bool FitBatchFolded(const int* ids, int count, mcmcLayerRegion* partition) override;

    // Operations added to the base's table, in this order.

    /// b unfitted surfaces per channel and b empty means, in place of the old ones.
    virtual void AllocBatchMeans(int b);
    virtual void AllocBatchCovariances(int b);

    ColumnVector<double> mean;
    /// Of the residuals about the surfaces.
    Matrix<double> covariance;
    Matrix<double> inverse_covariance;
    /// L, u, v.
    mcmcSurfacePatch surfaces[3];
    /// max(|det covariance|, 1), set on assignment and cloning.
    double determinant = 0;
    std::vector<ColumnVector<double>> batch_means;
    std::vector<Matrix<double>> batch_covariances;
    /// Per channel, per component.
    std::vector<mcmcSurfacePatch> batch_surfaces[3];
    /// Working data of the draws, written only by PrepareSampler. While the tables are shared
    /// with the store of prepared draws, the draws read those and the samplers' bins and
    /// tables may be those of an earlier covariance.
    DiscretePdfGaussian axis_samplers[3];
    Matrix<double> eigenvectors;

private:
    /// The samplers' tables for the draws, made with them or shared with the store; not
    /// copied, as they are not.
    tessel::AxisTables m_axis_tables;
    /// A 3 x 3 covariance whose determinant an assignment took, and that determinant: a
    /// function of the covariance's bits alone, so copies of copies need not factor it again.
    bool m_determinant_known = false;
    double m_determinant_from[9] = {};
    double m_determinant_of = 0;
    /// Per component of the last energy pass over a batch (the first excepted), what its
    /// covariance derives, made with the component's Gaussian on the thread that scored it.
    std::vector<tessel::CovarianceDerivation> m_component_derivations;

    /// The three channel planes (doubles) of the image; false without them.
    bool Planes(const Matrix<double>* planes[3]) const;
    struct PatchFit;
    /// The planes the batch a ..'s patches can be fitted to; false where the label map, mask
    /// and planes allow no fit.
    bool StartPatchFit(int a, PatchFit& fit);
    /// The patches of components lo .. hi - 1 of the batch a .. a + b - 1 and, where the fit
    /// is whole, their channel sums and pixel counts.
    void FitPatchesOfRange(int a, int b, int lo, int hi, const PatchFit& fit,
                           std::vector<double>& sums, std::vector<std::int32_t>& counts) const;
    /// The scatter about their patches and the pixel counts of components lo .. hi - 1 of the
    /// batch a .., added to their entries.
    void ScatterRuns(int a, int lo, int hi, int rows, int cols,
                     const Matrix<double>* const planes[3], const std::vector<double>& bases,
                     const std::vector<double>& row_bases, std::vector<double>& scatter,
                     std::vector<std::int32_t>& counts, ComponentRuns* record = nullptr) const;
    /// The means pass's tail: the model's own mean and surfaces, component 0's.
    void TakeMeanZero();
    /// The covariance pass's tail: the model's own covariance, component 0's, and its inverse.
    void TakeCovarianceZero();
    struct EnergyBatch;
    /// An energy pass's set-up for b components.
    void StartEnergyPass(int b, EnergyBatch& e);
    /// Components lo .. hi - 1 of an energy pass over the batch a ..: their Gaussians, sums
    /// and finished energies.
    void EnergyRange(int a, int lo, int hi, EnergyBatch& e, const ComponentRuns* listed = nullptr);
    /// AssignAsCreated's first step: the batch arrays, samplers' data and kept determinant as
    /// a new model has them, new samplers with their draws; the rest is left to the assignment.
    void ResetAsCreated();
    /// ResetAsCreated with the new samplers that started drew for component i, drawing
    /// nothing; with new samplers and their draws where it drew none (or for null).
    void ResetAsCreatedWith(tessel::FreshSamplerDraws* started, int i);
    /// Component i of batch into this model, which holds what a new model holds in every field
    /// the assignment does not set: CloneComponent's work on its new model.
    void CopyComponent(const mcmcModelColorSurface& batch, int i);
    /// After ResetAsCreated and CopyComponent: what an assignment from a copy of this model
    /// would change, the determinant it takes or works out and keeps.
    void SettleAsCopied();

    /// The new samplers of the held models of the components StartComponentInPlace began:
    /// drawn there in the components' order, copied in by the finish on whichever thread.
    tessel::FreshSamplerDraws m_started;
};
