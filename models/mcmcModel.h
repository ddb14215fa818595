#pragma once

#include "models/PixelList.h"
#include "numeric/Matrix.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessel {
class File;
}  // namespace tessel

class mcmcClusterSpace;
class mcmcImageFeatures;
class mcmcLayerRegion;
class mcmcRegionModel;

/// Weight of the region-size prior in every model energy; 17.5 until a run sets it to the
/// partition's scale (the engine and the model-type selector are its only writers).
extern double g_scale;

/// Root of the region models: the fields every model has (cluster histogram, energies, pixel
/// count, image, type code, per-pixel cost, per-component batch buffers), the head of the model
/// record, and the operations every model answers. Created, copied and destroyed through the
/// factory; a region owns its model, a selector or kernel its working models.
class mcmcModel {
public:
    mcmcModel() = default;
    virtual ~mcmcModel() = default;
    mcmcModel(const mcmcModel&) = delete;
    /// Copies the histogram (resized to the source's), split weight, energy, pixel count, data
    /// energy and image; not the type, the per-pixel cost or the batch buffers.
    mcmcModel& operator=(const mcmcModel& other);

    // The table of operations; mcmcRegionModel and the types append theirs after these.

    /// The whole record, its type code first. False on a failed transfer.
    virtual bool Write(tessel::File& f) const;
    /// The record from `rows` on (the caller has read the type code). False on a failed
    /// transfer or a size out of bounds; the model is then left as it was.
    virtual bool Read(tessel::File& f);
    virtual void SetImage(mcmcImageFeatures* features);
    virtual void SetLabelMap(Matrix<int>* labels) = 0;
    /// All four bounds inclusive.
    virtual void SetWindow(int col0, int col1, int row0, int row1) = 0;
    /// A pixel whose mask value is non-zero is skipped by every pass; null = no mask.
    virtual void SetMask(Matrix<int>* mask) = 0;
    virtual void SetClusterSpace(mcmcClusterSpace*) {}
    /// First pass over the labels a .. a + b - 1: location parameters per component.
    virtual bool EstimateMeans(int a, int b) = 0;
    virtual bool ComputeEnergy(int a, int b) = 0;
    /// Proposal of the label's parameters drawn from its cluster histogram.
    virtual void EstimateLabel(int label) = 0;
    /// Second pass: spread parameters per component.
    virtual bool EstimateCovariances(int a, int b) = 0;
    /// Third pass: energies, pixel counts, split weights and cluster histograms per component;
    /// component 0's go into the scalar fields.
    virtual bool ComputeEnergies(int a, int b) = 0;
    /// Incremental update after a boundary move; nothing unless a type overrides it.
    virtual void AdjustEnergy(int, const PixelList&, const PixelList&) {}
    /// out (at least 3 x 1 afterwards): the pixel's feature.
    virtual void PixelFeature(Matrix<double>& out, int row, int col) = 0;
    /// Squared distance of a feature to the model.
    virtual double FeatureDistance(const Matrix<double>& feature) = 0;
    /// True when PixelFeature is the image's colour raster's integer L, u, v at the pixel (0
    /// outside the raster), so that a caller may read the planes in its stead.
    virtual bool FeatureIsColorLuv() const { return false; }
    /// Energy of one pixel under the model; some types ignore the mask.
    virtual double PixelEnergy(int row, int col, const Matrix<int>* mask) = 0;
    /// Fits one batch to regions ids[0 .. count - 1], whose pixels (with their siblings') carry
    /// the labels 1 .. count in `labels`, and gives each region (and its siblings) its component.
    virtual void FitToRegions(const int* ids, int count, mcmcLayerRegion* partition,
                              mcmcClusterSpace* space, Matrix<int>* labels, Matrix<int>* mask) = 0;
    /// Probability of the model's mean under its cluster histogram.
    virtual double ClusterProbability() = 0;
    /// A new model of the same type holding component i of the last batch; the caller owns it
    /// (destroyed through DeleteModel).
    virtual mcmcRegionModel* CloneComponent(int i) = 0;
    /// Readies Synthesize. Draws nothing: the layer's render prepares each region just
    /// before its first pixel.
    virtual void PrepareSampler() = 0;
    /// out (at least 3 x 1): one drawn pixel value. True: three channel values 0..255 to write
    /// as they are; false: an L*u*v* colour for the caller to convert.
    virtual bool Synthesize(Matrix<double>& out, int row, int col) = 0;
    /// The model's mean at the pixel, with Synthesize's meaning of the result.
    virtual bool MeanAt(Matrix<double>& out, int row, int col) = 0;
    /// One-line summary, at most size bytes with its terminator; nothing for a null buffer.
    virtual void Describe(char*, std::size_t) {}
    /// Recomputes cluster_histogram over the label's window pixels; out receives a copy, which
    /// is also returned.
    virtual Matrix<float> ClusterHistogram(Matrix<float>& out, int label) = 0;
    /// The parameter vector that the moves compare; sizes and fills `out` wholly, whatever it
    /// held before.
    virtual void ParameterVector(Matrix<double>& out) = 0;
    /// The model's share of its region's size estimate.
    virtual int Size() = 0;

    /// Head of the record: 40 bytes plus 4 per histogram cell.
    int HeadBytes() const;

    /// k x 1 sum of the per-pixel cluster probabilities; empty until inputs are set.
    Matrix<float> cluster_histogram;
    double split_weight = 0;
    std::int32_t num_pixels = 0;
    /// Pixel terms plus the small-region penalty.
    double data_energy = 0;
    /// data_energy plus the region-size prior and the per-pixel cost.
    double energy = 0;
    /// Not owned.
    mcmcImageFeatures* image = nullptr;
    /// 1..12, set by the concrete constructor.
    std::int32_t type = 0;
    double pixel_cost = 0;

    // One entry per component of the last energy pass; empty when absent.
    std::vector<Matrix<float>> batch_histograms;
    std::vector<double> batch_split_weights;
    std::vector<double> batch_energies;
    std::vector<std::int32_t> batch_pixel_counts;
    std::vector<double> batch_data_energies;

protected:
    /// The five batch buffers for b components, values 0, each histogram sized like
    /// cluster_histogram and zeroed; the scalar energy, pixel count, split weight and
    /// cluster_histogram reset to 0.
    void AllocateBatch(int b);
    /// AllocateBatch but for the histograms' sizes and values: ShapeBatchHistograms(0, b)
    /// completes it, or each range of a pass shapes its own components' before it adds to them.
    void AllocateBatchButHistograms(int b);
    /// AllocateBatch's histograms lo .. hi - 1, each sized like cluster_histogram and zeroed.
    void ShapeBatchHistograms(int lo, int hi);
    /// The five batch buffers emptied, as a new model has them.
    void EmptyBatchBuffers();
    /// The common terms of every energy pass for component i with pixel sum e, split sum s and
    /// n pixels: the small-region penalty, data energy, region-size prior, per-pixel cost
    /// (pixel_cost * n, or * sqrt(n) with sqrt_cost) and the split weight.
    void FinishComponent(int i, double e, double s, int n, bool sqrt_cost = false);
    /// Component 0's pixel count, energy, split weight, histogram and data energy into the
    /// scalar fields.
    void TakeComponentZero();
    /// Component i of batch's buffers (histogram, split weight, energy, pixel count, data
    /// energy) into this model's scalar fields, for the clones of i > 0; false when the batch
    /// has no entry i.
    bool TakeComponent(const mcmcModel& batch, int i);
};

namespace tessel {

/// Small-region penalty: added when a component has this many pixels or fewer.
inline constexpr int kSmallRegionPixels = 11;
inline constexpr double kSmallRegionPenalty = 500.0;
/// Largest cluster histogram a model record may carry.
inline constexpr int kMaxRecordHistogram = 4096;

/// x clamped to [lo, hi].
inline double ClampTo(double x, double lo, double hi)
{
    return x < lo ? lo : (x > hi ? hi : x);
}

/// out takes at least three elements (3 x 1 when it has fewer); kept otherwise, so a caller's
/// vector reused pixel after pixel is not reallocated.
void EnsureFeatureSize(Matrix<double>& out);

}  // namespace tessel
