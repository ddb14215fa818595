#pragma once

#include "models/ColorModelSupport.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcRegionModel.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"

#include <cstdint>
#include <vector>

/// Type 1, the gaussian model of colour images: one three-dimensional Gaussian with a full
/// covariance over the pixels' L*u*v* values. Batch protocol, energy terms and record head of
/// mcmcRegionModel; a region holds a clone of one component.
class mcmcModelColorGaussian : public mcmcRegionModel {
public:
    /// Empty parameters; the three samplers are built, each taking two draws of the system
    /// generator.
    mcmcModelColorGaussian();
    ~mcmcModelColorGaussian() override = default;
    /// The base's copy, then mean and covariance; the inverse and determinant follow from the
    /// covariance. Not the samplers, eigenvectors or batch arrays.
    mcmcModelColorGaussian& operator=(const mcmcModelColorGaussian& other);
    /// What a new model of this type followed by the assignment from other would hold, made in
    /// this model's place (its storage reused) and with the draws of a new model's samplers.
    void AssignAsCreated(const mcmcModelColorGaussian& other);

    /// Head, then mean, covariance and inverse as matrix fields and the determinant (float64):
    /// 200 bytes with the usual sizes.
    bool Write(tessel::File& f) const override;
    bool Read(tessel::File& f) override;
    /// True when component 0 has a pixel.
    bool EstimateMeans(int a, int b) override;
    /// The variant energy pass: unclamped quadratic terms and the colour distance as split
    /// term; true when component 0 has a pixel.
    bool ComputeEnergy(int a, int b) override;
    void EstimateLabel(int label) override;
    bool EstimateCovariances(int a, int b) override;
    bool ComputeEnergies(int a, int b) override;
    void PixelFeature(Matrix<double>& out, int row, int col) final;
    double FeatureDistance(const Matrix<double>& feature) override;
    /// True: the feature is ColorPixelFeature's (final with it, so the two cannot part).
    bool FeatureIsColorLuv() const final { return true; }
    /// The mask is not used.
    double PixelEnergy(int row, int col, const Matrix<int>* mask) override;
    double ClusterProbability() override;
    mcmcRegionModel* CloneComponent(int i) override;
    bool GiveComponentInPlace(int i, mcmcRegionModel& held) override;
    bool StartComponentInPlace(int i, mcmcRegionModel& held) override;
    void FinishComponentInPlace(int i, mcmcRegionModel& held) override;
    void PrepareSampler() override;
    /// An L*u*v* colour (false), not clamped; the position is not used.
    bool Synthesize(Matrix<double>& out, int row, int col) override;
    void SynthesizeRun(int row, int first, int last, Matrix<double>& work, double* values,
                       bool* final_values) override;
    /// Through usable tables only.
    bool SynthesizeLuvRun(int row, int first, int last, double* const luv[3]) override;
    /// The mean, an L*u*v* colour (false).
    bool MeanAt(Matrix<double>& out, int row, int col) override;
    void Describe(char* buffer, std::size_t size) override;
    void ParameterVector(Matrix<double>& out) override;
    void ClearBatch() override;
    /// min(x, 15).
    double ClampEnergy(double x) override;
    void EstimateFromRegions(const int* ids, int count, mcmcLayerRegion* partition) override;
    /// The three passes in one: each range of components sums its means, scatter and energies
    /// in turn.
    bool FitBatchFolded(const int* ids, int count, mcmcLayerRegion* partition) override;

    /// b empty entries in place of the old ones.
    void AllocBatchMeans(int b);
    void AllocBatchCovariances(int b);

    ColumnVector<double> mean;
    Matrix<double> covariance;
    Matrix<double> inverse_covariance;
    /// max(|det covariance|, 1).
    double determinant = 0;
    /// Working data of the draws, written only by PrepareSampler (the draws keep their last
    /// value in each sampler's generator). While the tables are shared with the store of
    /// prepared draws, the draws read those and the samplers' bins and tables may be those of
    /// an earlier covariance.
    DiscretePdfGaussian axis_samplers[3];
    /// One eigenvector of the covariance per column.
    Matrix<double> eigenvectors;
    std::vector<ColumnVector<double>> batch_means;
    std::vector<Matrix<double>> batch_covariances;

private:
    /// EstimateMeans; with clusters (b entries), each mean then pulled into clusters[i] as
    /// PullIntoCluster pulls it, on the thread that summed it.
    bool SumMeans(int a, int b, const std::vector<int>* clusters);
    /// The channel sums and pixel counts of components lo .. hi - 1 of the batch a ..,
    /// added to their entries.
    void SumMeanRuns(int a, int lo, int hi, int rows, int cols, std::vector<double>& sums,
                     std::vector<std::int32_t>& counts, ComponentRuns* record = nullptr) const;
    /// Components lo .. hi - 1's means from their sums, each pulled into (*clusters)[i] when
    /// clusters are given.
    void MeansOfRange(const std::vector<double>& sums, const std::vector<std::int32_t>& counts,
                      const std::vector<int>* clusters, int lo, int hi);
    /// Per listed region, the nearest cluster of its current model's mean (-1 for none), or
    /// all -1 without a cluster space.
    std::vector<int> CurrentClusters(const int* ids, int count, mcmcLayerRegion* partition) const;
    /// CurrentClusters' entries lo .. hi - 1, with own_mean read for a region holding this
    /// very model.
    void ClustersOfRange(const int* ids, int lo, int hi, mcmcLayerRegion* partition,
                         const Matrix<double>& own_mean, std::vector<int>& clusters) const;
    /// The scatter about means[3i ..] and pixel counts of components lo .. hi - 1 of the
    /// batch a .., added to their entries.
    void ScatterRuns(int a, int lo, int hi, int rows, int cols, const std::vector<double>& means,
                     std::vector<double>& scatter, std::vector<std::int32_t>& counts,
                     const ComponentRuns* listed = nullptr) const;
    /// The covariance pass's tail: the inverse and determinant of the model's own covariance.
    void InvertCovariance();
    /// The energy pass's head: the inverse of the model's own regularised covariance (nothing
    /// when it is empty).
    void InvertRegularCovariance();
    struct EnergyBatch;
    /// An energy pass's set-up for b components, but for the model's own inverse; with
    /// `histograms_by_range`, the ranges shape their components' histograms themselves.
    void StartEnergyPass(int b, bool variant, EnergyBatch& e, bool histograms_by_range = false);
    /// Components lo .. hi - 1 of an energy pass over the batch a ..: their Gaussians, sums
    /// and finished energies.
    void EnergyRange(int a, int lo, int hi, EnergyBatch& e, const ComponentRuns* listed = nullptr);
    /// The two energy passes; `variant` selects ComputeEnergy's terms.
    void EnergyPass(int a, int b, bool variant);
    /// The inverse and determinant from the covariance (nothing when it is empty).
    void DeriveFromCovariance();
    /// DeriveFromCovariance's result for a 3 x 3 covariance, taken from the batch's record of
    /// component k when that record was made from the same bits; false (nothing changed)
    /// otherwise.
    bool TakeComponentDerivation(const mcmcModelColorGaussian& batch, std::size_t k);
    /// AssignAsCreated's first step: the batch arrays, samplers' data and kept derivations as a
    /// new model has them, new samplers with their draws; the rest is left to the assignment.
    void ResetAsCreated();
    /// ResetAsCreated with the new samplers that started drew for component i, drawing
    /// nothing; with new samplers and their draws where it drew none (or for null).
    void ResetAsCreatedWith(tessel::FreshSamplerDraws* started, int i);
    /// Component i of batch into this model, which holds what a new model holds in every field
    /// the assignment does not set: CloneComponent's work on its new model.
    void CopyComponent(const mcmcModelColorGaussian& batch, int i);
    /// After ResetAsCreated and CopyComponent: what an assignment from a copy of this model
    /// would change, the derivations it takes or makes again.
    void SettleAsCopied();

    /// The new samplers of the held models of the components StartComponentInPlace began:
    /// drawn there in the components' order, copied in by the finish on whichever thread.
    tessel::FreshSamplerDraws m_started;

    /// The last 3 x 3 covariance DeriveFromCovariance worked on and what it gave: a copy of
    /// a model whose covariance still has these bits takes them instead of deriving again.
    bool m_derived = false;
    double m_derived_from[9] = {};
    double m_derived_inverse[9] = {};
    double m_derived_determinant = 0;
    /// Per component of the last energy pass over a batch (the first excepted), what its
    /// covariance derives: the pass made the inverse for the component's Gaussian already, on
    /// the thread that scored it, so the components given out need not derive it again one by
    /// one.
    std::vector<tessel::CovarianceDerivation> m_component_derivations;
    /// The 3 x 3 covariance the samplers and eigenvectors were last prepared from: they are a
    /// function of it alone, so preparing again from the same bits leaves them as they are.
    /// Not copied, as the samplers are not.
    bool m_sampled = false;
    double m_sampled_from[9] = {};
    /// The samplers' tables for the draws, made with them or shared with the store.
    tessel::AxisTables m_axis_tables;
};
