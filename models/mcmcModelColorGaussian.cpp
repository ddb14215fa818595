#include "models/mcmcModelColorGaussian.h"

#include "cues/mcmcClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "models/BranchFreeClamp.h"
#include "models/ColorEnergyLanes.h"
#include "models/ColorModelSupport.h"
#include "models/Matrix3.h"
#include "models/RegionAccess.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelRecord.h"
#include "platform/File.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <typeinfo>

namespace {

/// Below this determinant the pixel energy scores the covariance scaled up to it.
constexpr double kPixelDeterminantFloor = 100.0;

constexpr int kGaussianType = 1;

/// Four doubles; the element-wise operations round exactly as scalar ones do.
using Lanes = tessel::EnergyLanes;
using IntLanes = int __attribute__((vector_size(16)));

/// Four pixels' differences from the mean m, one channel per lane vector, from column x on.
/// Always inlined, so each build of a caller makes it in its own instructions.
[[gnu::always_inline]] inline void LaneDifferences(const int* const channels[3], int x,
                                                   const double m[3], Lanes d[3])
{
    for (int k = 0; k < 3; ++k) {
        IntLanes values;
        __builtin_memcpy(&values, channels[k] + x, sizeof values);
        d[k] = __builtin_convertvector(values, Lanes) - m[k];
    }
}

/// The clamped energies of a run's pixels and their split terms, from the channel values along
/// the run: four pixels at a time, each lane with the arithmetic of the pass's pixel by pixel
/// form (the differences from the mean, Gaussian3::HalfQuadratic term for term, the clamps as
/// selections). The sums over them stay pixel by pixel in the caller.
__attribute__((target_clones("avx2", "default"))) void
RunEnergies(const int* L, const int* u, const int* v, int length, const tessel::Gaussian3& g,
            double* energies, double* split_terms)
{
    const int* const channels[3] = {L, u, v};
    int x = 0;
    for (; x + 4 <= length; x += 4) {
        Lanes d[3];
        LaneDifferences(channels, x, g.mean, d);
        tessel::StoreLaneEnergies(d, g, energies + x, split_terms + x);
    }
    for (; x < length; ++x) {
        const double d[3] = {L[x] - g.mean[0], u[x] - g.mean[1], v[x] - g.mean[2]};
        energies[x] = tessel::SelectLess(tessel::kColorEnergyClamp, g.HalfQuadratic(d));
        split_terms[x] = tessel::ClampBetween(energies[x], 1, 3);
    }
}

/// Rows and columns of the planes a pass reads: the L*u*v* planes and, when the space has
/// maps, its probability maps.
void PassPlaneSize(const mcmcImageFeatures* image, const mcmcClusterSpace* space, int& rows,
                   int& cols)
{
    rows = 0;
    cols = 0;
    if (image == nullptr) {
        return;
    }
    const ColorRaster<unsigned char>& c = image->color_raster;
    rows = std::min({c.L.rows, c.u.rows, c.v.rows});
    cols = std::min({c.L.cols, c.u.cols, c.v.cols});
    if (space != nullptr && space->prob_maps != nullptr && space->num_clusters > 0) {
        rows = std::min(rows, space->prob_maps[0].rows);
        cols = std::min(cols, space->prob_maps[0].cols);
    }
}

/// The integer sums of a run's channel values (the order of integer sums does not matter, so
/// the compiler adds them several lanes at a time).
__attribute__((target_clones("avx2", "default"))) void
RunSums(const int* L, const int* u, const int* v, int length, std::int64_t sums[3])
{
    std::int64_t s0 = 0;
    std::int64_t s1 = 0;
    std::int64_t s2 = 0;
    for (int x = 0; x < length; ++x) {
        s0 += L[x];
        s1 += u[x];
        s2 += v[x];
    }
    sums[0] = s0;
    sums[1] = s1;
    sums[2] = s2;
}

/// Adds the products of the differences from the mean m of a run's pixels to the six sums of
/// the upper triangle of the scatter (00, 01, 02, 11, 12, 22), pixel by pixel: the products
/// are taken four pixels at a time, each lane as the scalar product, and summed in order.
__attribute__((target_clones("avx2", "default"))) void
RunScatter(const int* L, const int* u, const int* v, int length, const double m[3], double s[6])
{
    const int* const channels[3] = {L, u, v};
    int x = 0;
    for (; x + 4 <= length; x += 4) {
        Lanes d[3];
        LaneDifferences(channels, x, m, d);
        const Lanes products[6] = {d[0] * d[0], d[0] * d[1], d[0] * d[2],
                                   d[1] * d[1], d[1] * d[2], d[2] * d[2]};
        for (int lane = 0; lane < 4; ++lane) {
            for (int k = 0; k < 6; ++k) {
                s[k] += products[k][lane];
            }
        }
    }
    for (; x < length; ++x) {
        const double d0 = L[x] - m[0];
        const double d1 = u[x] - m[1];
        const double d2 = v[x] - m[2];
        s[0] += d0 * d0;
        s[1] += d0 * d1;
        s[2] += d0 * d2;
        s[3] += d1 * d1;
        s[4] += d1 * d2;
        s[5] += d2 * d2;
    }
}

}  // namespace

mcmcModelColorGaussian::mcmcModelColorGaussian()
{
    type = kGaussianType;
    pixel_cost = 0;
}

mcmcModelColorGaussian& mcmcModelColorGaussian::operator=(const mcmcModelColorGaussian& other)
{
    if (&other == this) {
        return *this;
    }
    mcmcRegionModel::operator=(other);
    mean = other.mean;
    covariance = other.covariance;
    if (other.m_derived && covariance.rows == 3 && covariance.cols == 3 &&
        std::memcmp(covariance.data, other.m_derived_from, sizeof other.m_derived_from) == 0) {
        // The derivation is a function of the covariance alone: the same bits in, the same out.
        inverse_covariance.SetDimension(3, 3);
        std::memcpy(inverse_covariance.data, other.m_derived_inverse,
                    sizeof other.m_derived_inverse);
        determinant = other.m_derived_determinant;
        m_derived = true;
        std::memcpy(m_derived_from, other.m_derived_from, sizeof m_derived_from);
        std::memcpy(m_derived_inverse, other.m_derived_inverse, sizeof m_derived_inverse);
        m_derived_determinant = other.m_derived_determinant;
    } else if (covariance.rows * covariance.cols > 0) {
        DeriveFromCovariance();
    } else {
        inverse_covariance = other.inverse_covariance;
        determinant = other.determinant;
    }
    return *this;
}

void mcmcModelColorGaussian::AssignAsCreated(const mcmcModelColorGaussian& other)
{
    if (&other == this) {
        return;
    }
    ResetAsCreated();
    *this = other;
}

void mcmcModelColorGaussian::ResetAsCreated()
{
    ResetAsCreatedWith(nullptr, 0);
}

void mcmcModelColorGaussian::ResetAsCreatedWith(tessel::FreshSamplerDraws* started, int i)
{
    EmptyBatchBuffers();
    if (started == nullptr || !started->Give(i, axis_samplers)) {
        // New samplers, in the order a new model constructs them: each takes its two draws.
        // Named, since a value-initialised temporary is zeroed byte by byte before its
        // constructor runs.
        for (DiscretePdfGaussian& s : axis_samplers) {
            DiscretePdfGaussian fresh;
            s = fresh;
        }
    }
    eigenvectors.Free();
    batch_means.clear();
    batch_covariances.clear();
    // The assignment sets the inverse and determinant whatever this model held.
    m_derived = false;
    std::memset(m_derived_from, 0, sizeof m_derived_from);
    std::memset(m_derived_inverse, 0, sizeof m_derived_inverse);
    m_derived_determinant = 0;
    m_sampled = false;
    std::memset(m_sampled_from, 0, sizeof m_sampled_from);
    m_axis_tables = tessel::AxisTables();
}

void mcmcModelColorGaussian::SettleAsCopied()
{
    if (m_derived && covariance.rows == 3 && covariance.cols == 3 &&
        std::memcmp(covariance.data, m_derived_from, sizeof m_derived_from) == 0) {
        inverse_covariance.SetDimension(3, 3);
        std::memcpy(inverse_covariance.data, m_derived_inverse, sizeof m_derived_inverse);
        determinant = m_derived_determinant;
        return;
    }
    // The assignment's target kept no derivation: it derives again, or copies the inverse and
    // determinant as they stand.
    m_derived = false;
    std::memset(m_derived_from, 0, sizeof m_derived_from);
    std::memset(m_derived_inverse, 0, sizeof m_derived_inverse);
    m_derived_determinant = 0;
    if (covariance.rows * covariance.cols > 0) {
        DeriveFromCovariance();
    }
}

void mcmcModelColorGaussian::DeriveFromCovariance()
{
    if (covariance.rows * covariance.cols == 0) {
        return;
    }
    tessel::InverseInto(tessel::RegularCovariance(*this, covariance), inverse_covariance);
    determinant = tessel::ClampedDeterminantOf(covariance);
    m_derived = covariance.rows == 3 && covariance.cols == 3 && inverse_covariance.rows == 3 &&
                inverse_covariance.cols == 3;
    if (m_derived) {
        std::memcpy(m_derived_from, covariance.data, sizeof m_derived_from);
        std::memcpy(m_derived_inverse, inverse_covariance.data, sizeof m_derived_inverse);
        m_derived_determinant = determinant;
    }
}

// Record tail after the head, little-endian, no padding:
//   offset 0    int32, int32   rows, cols of the mean (3, 1; 0, 0 when empty)
//   offset 8    float64 x 3    mean (L*, u*, v*)
//   offset 32   int32, int32   rows, cols of the covariance (3, 3)
//   offset 40   float64 x 9    covariance, row by row
//   offset 112  int32, int32   rows, cols of the inverse covariance (3, 3)
//   offset 120  float64 x 9    inverse covariance, row by row
//   offset 192  float64        determinant
bool mcmcModelColorGaussian::Write(tessel::File& f) const
{
    return mcmcModel::Write(f) && tessel::WriteRecordMatrix(f, mean) &&
           tessel::WriteRecordMatrix(f, covariance) &&
           tessel::WriteRecordMatrix(f, inverse_covariance) && f.WriteF64(determinant);
}

bool mcmcModelColorGaussian::Read(tessel::File& f)
{
    tessel::ModelRecordHead head;
    Matrix<double> m;
    Matrix<double> c;
    Matrix<double> inv;
    double det = 0;
    if (!tessel::ReadModelRecordHead(f, head) || !tessel::ReadRecordMatrix(f, 3, 1, m) ||
        !tessel::ReadRecordMatrix(f, 3, 3, c) || !tessel::ReadRecordMatrix(f, 3, 3, inv) ||
        !f.ReadF64(det)) {
        return false;
    }
    // Values that are not numbers would poison every energy the model scores.
    if (!tessel::AllFinite(m) || !tessel::AllFinite(c) || !tessel::AllFinite(inv) ||
        !std::isfinite(det)) {
        return false;
    }
    tessel::TakeModelRecordHead(*this, head);
    mean = m;
    covariance = c;
    inverse_covariance = inv;
    determinant = det;
    return true;
}

void mcmcModelColorGaussian::AllocBatchMeans(int b)
{
    batch_means.assign(b > 0 ? static_cast<std::size_t>(b) : 0, ColumnVector<double>());
}

void mcmcModelColorGaussian::AllocBatchCovariances(int b)
{
    batch_covariances.assign(b > 0 ? static_cast<std::size_t>(b) : 0, Matrix<double>());
}

bool mcmcModelColorGaussian::EstimateMeans(int a, int b)
{
    return SumMeans(a, b, nullptr);
}

/// One energy pass's sums and the components' Gaussians, each entry written by the range of
/// its component.
struct mcmcModelColorGaussian::EnergyBatch {
    bool variant = false;
    std::vector<tessel::Gaussian3> gaussians;
    std::vector<double> sums;
    std::vector<double> splits;
    std::vector<int> counts;
    mcmcClusterSpace* space = nullptr;
    int rows = 0;
    int cols = 0;
};

bool mcmcModelColorGaussian::SumMeans(int a, int b, const std::vector<int>* clusters)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    num_pixels = 0;
    mean = tessel::ZeroColor();
    batch_pixel_counts.assign(n, 0);
    AllocBatchMeans(b);
    std::vector<double> sums(3 * n, 0.0);
    int rows = 0;
    int cols = 0;
    PassPlaneSize(image, nullptr, rows, cols);
    if (image != nullptr) {
        ForComponentRanges(a, b, [&](int lo, int hi) {
            SumMeanRuns(a, lo, hi, rows, cols, sums, batch_pixel_counts);
            MeansOfRange(sums, batch_pixel_counts, clusters, lo, hi);
        });
    } else {
        MeansOfRange(sums, batch_pixel_counts, clusters, 0, static_cast<int>(n));
    }
    if (n > 0) {
        mean = batch_means[0];
        num_pixels = batch_pixel_counts[0];
    }
    return num_pixels > 0;
}

void mcmcModelColorGaussian::SumMeanRuns(int a, int lo, int hi, int rows, int cols,
                                         std::vector<double>& sums,
                                         std::vector<std::int32_t>& counts,
                                         ComponentRuns* record) const
{
    const ColorRaster<unsigned char>& raster = image->color_raster;
    ForEachRangeRun(a, lo, hi, rows, cols, nullptr, record, [&](int i, int r, int first, int last) {
        const auto* L = raster.L.row_ptrs[r];
        const auto* u = raster.u.row_ptrs[r];
        const auto* v = raster.v.row_ptrs[r];
        // The channels hold small integers: every partial sum is an integer far below 2^53, so
        // the double sums are exact and a run summed in integers first adds the same.
        std::int64_t run[3];
        RunSums(L + first, u + first, v + first, last - first, run);
        double* s = &sums[3 * i];
        s[0] += static_cast<double>(run[0]);
        s[1] += static_cast<double>(run[1]);
        s[2] += static_cast<double>(run[2]);
        counts[i] += last - first;
    });
}

void mcmcModelColorGaussian::MeansOfRange(const std::vector<double>& sums,
                                          const std::vector<std::int32_t>& counts,
                                          const std::vector<int>* clusters, int lo, int hi)
{
    // A component's mean is made from its own sums and pulled into its own cluster, neither
    // drawing: so the range that summed it makes it.
    tessel::MeansFromSums(sums, counts, batch_means, static_cast<std::size_t>(lo),
                          static_cast<std::size_t>(hi));
    if (clusters != nullptr) {
        Matrix<double> moved;
        for (auto i = static_cast<std::size_t>(lo); i < static_cast<std::size_t>(hi); ++i) {
            batch_means[i] = PullIntoCluster(moved, cluster_space, batch_means[i], (*clusters)[i]);
        }
    }
}

void mcmcModelColorGaussian::EstimateLabel(int label)
{
    Matrix<float> histogram;
    ClusterHistogram(histogram, label);
    int k = -1;
    if (cluster_space != nullptr && cluster_histogram.rows * cluster_histogram.cols > 0) {
        k = cluster_space->SampleCluster(cluster_histogram);
    }
    if (mean.rows * mean.cols < 3) {
        mean = tessel::ZeroColor();
    }
    Matrix<double> moved;
    mean = PullIntoCluster(moved, cluster_space, mean, k);
    if (batch_means.empty()) {
        AllocBatchMeans(1);
    }
    batch_means[0] = mean;
}

std::vector<int> mcmcModelColorGaussian::CurrentClusters(const int* ids, int count,
                                                         mcmcLayerRegion* partition) const
{
    std::vector<int> clusters(count > 0 ? static_cast<std::size_t>(count) : 0, -1);
    ClustersOfRange(ids, 0, count, partition, mean, clusters);
    return clusters;
}

void mcmcModelColorGaussian::ClustersOfRange(const int* ids, int lo, int hi,
                                             mcmcLayerRegion* partition,
                                             const Matrix<double>& own_mean,
                                             std::vector<int>& clusters) const
{
    for (int j = lo; j < hi && cluster_space != nullptr; ++j) {
        // The selector groups regions by type, so the current model is of this type; any
        // other leaves the new mean in its own nearest cluster.
        const auto* current =
            dynamic_cast<const mcmcModelColorGaussian*>(tessel::RegionModelOf(partition, ids[j]));
        const Matrix<double>* m = current == this      ? &own_mean
                                  : current != nullptr ? &current->mean
                                                       : nullptr;
        if (m != nullptr && m->rows * m->cols >= 3) {
            clusters[static_cast<std::size_t>(j)] = cluster_space->NearestCluster(*m);
        }
    }
}

void mcmcModelColorGaussian::EstimateFromRegions(const int* ids, int count,
                                                 mcmcLayerRegion* partition)
{
    const std::vector<int> clusters = CurrentClusters(ids, count, partition);
    SumMeans(1, count, cluster_space != nullptr ? &clusters : nullptr);
    if (count > 0) {
        mean = batch_means[0];
    }
}

bool mcmcModelColorGaussian::FitBatchFolded(const int* ids, int count, mcmcLayerRegion* partition)
{
    // Another type derived from this one may pass otherwise; a batch without an image takes
    // the passes one by one.
    if (typeid(*this) != typeid(mcmcModelColorGaussian) || image == nullptr || count <= 0) {
        return false;
    }
    const auto n = static_cast<std::size_t>(count);
    // What EstimateFromRegions, EstimateCovariances and ComputeEnergies set up in turn. The
    // means and the scatter count their pixels apart: the energy pass's counts take the batch
    // buffer, as they do at the end of the three.
    // Each range reads its own regions' current models for their clusters, ahead of its means;
    // a region holding this batch reads the mean as it was before the fit.
    std::vector<int> clusters(n, -1);
    const std::vector<int>* pulls = cluster_space != nullptr ? &clusters : nullptr;
    const Matrix<double> own_mean = mean;
    mean = tessel::ZeroColor();
    AllocBatchMeans(count);
    std::vector<double> sums(3 * n, 0.0);
    std::vector<std::int32_t> mean_counts(n, 0);
    int rows = 0;
    int cols = 0;
    PassPlaneSize(image, nullptr, rows, cols);
    covariance.SetDimension(3, 3);
    covariance.Zero();
    AllocBatchCovariances(count);
    std::vector<double> means(3 * n, 0.0);
    std::vector<double> scatter(9 * n, 0.0);
    std::vector<std::int32_t> scatter_counts(n, 0);
    EnergyBatch energies;
    StartEnergyPass(count, false, energies, true);
    // A component's mean, covariance and energy each read only its own sums and what came
    // before them for it: one range of components takes all three in turn on one thread.
    // The map, mask and window stay as they are: the runs the first pass finds are the later
    // passes' too, wherever these read planes of the same size.
    const bool same_planes = energies.rows == rows && energies.cols == cols;
    ForComponentRanges(1, count, [&](int lo, int hi) {
        ClustersOfRange(ids, lo, hi, partition, own_mean, clusters);
        // Made and first written by the thread that adds to them.
        ShapeBatchHistograms(lo, hi);
        ComponentRuns runs;
        SumMeanRuns(1, lo, hi, rows, cols, sums, mean_counts, &runs);
        MeansOfRange(sums, mean_counts, pulls, lo, hi);
        for (auto i = static_cast<std::size_t>(lo); i < static_cast<std::size_t>(hi); ++i) {
            tessel::ColorMeanValues(batch_means[i], &means[3 * i]);
        }
        ScatterRuns(1, lo, hi, rows, cols, means, scatter, scatter_counts, &runs);
        tessel::CovariancesFromScatter(*this, scatter, scatter_counts, batch_covariances,
                                       static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
        EnergyRange(1, lo, hi, energies, same_planes ? &runs : nullptr);
    });
    // The model's own fields as the three passes leave them: the covariance pass's tail, then
    // the energy pass's inverse.
    mean = batch_means[0];
    covariance = batch_covariances[0];
    InvertCovariance();
    InvertRegularCovariance();
    TakeComponentZero();
    return true;
}

bool mcmcModelColorGaussian::EstimateCovariances(int a, int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    num_pixels = 0;
    covariance.SetDimension(3, 3);
    covariance.Zero();
    batch_pixel_counts.assign(n, 0);
    AllocBatchCovariances(b);
    std::vector<double> means(3 * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        tessel::ColorMeanValues(i < batch_means.size() ? batch_means[i] : mean, &means[3 * i]);
    }
    std::vector<double> scatter(9 * n, 0.0);
    int rows = 0;
    int cols = 0;
    PassPlaneSize(image, nullptr, rows, cols);
    if (image != nullptr) {
        ForComponentRanges(a, b, [&](int lo, int hi) {
            ScatterRuns(a, lo, hi, rows, cols, means, scatter, batch_pixel_counts);
            // The range's components are summed: their covariances are its own to make.
            tessel::CovariancesFromScatter(*this, scatter, batch_pixel_counts, batch_covariances,
                                           static_cast<std::size_t>(lo),
                                           static_cast<std::size_t>(hi));
        });
    } else {
        tessel::CovariancesFromScatter(*this, scatter, batch_pixel_counts, batch_covariances);
    }
    if (n > 0) {
        covariance = batch_covariances[0];
        num_pixels = batch_pixel_counts[0];
    } else {
        RegularizeCovariance(covariance);
    }
    InvertCovariance();
    return true;
}

void mcmcModelColorGaussian::InvertCovariance()
{
    tessel::InverseInto(covariance, inverse_covariance);
    determinant = tessel::ClampedDeterminantOf(covariance);
}

void mcmcModelColorGaussian::ScatterRuns(int a, int lo, int hi, int rows, int cols,
                                         const std::vector<double>& means,
                                         std::vector<double>& scatter,
                                         std::vector<std::int32_t>& counts,
                                         const ComponentRuns* listed) const
{
    const ColorRaster<unsigned char>& raster = image->color_raster;
    ForEachRangeRun(a, lo, hi, rows, cols, listed, nullptr, [&](int i, int r, int first, int last) {
        const auto* L = raster.L.row_ptrs[r];
        const auto* u = raster.u.row_ptrs[r];
        const auto* v = raster.v.row_ptrs[r];
        const double m[3] = {means[3 * i], means[3 * i + 1], means[3 * i + 2]};
        // The scatter is symmetric term by term: d[j] d[k] and d[k] d[j] are one value.
        double s[6];
        const int upper[6] = {0, 1, 2, 4, 5, 8};
        for (int k = 0; k < 6; ++k) {
            s[k] = scatter[9 * i + upper[k]];
        }
        RunScatter(L + first, u + first, v + first, last - first, m, s);
        double* out = &scatter[9 * i];
        out[0] = s[0];
        out[1] = out[3] = s[1];
        out[2] = out[6] = s[2];
        out[4] = s[3];
        out[5] = out[7] = s[4];
        out[8] = s[5];
        counts[i] += last - first;
    });
}

bool mcmcModelColorGaussian::ComputeEnergies(int a, int b)
{
    EnergyPass(a, b, false);
    return true;
}

bool mcmcModelColorGaussian::ComputeEnergy(int a, int b)
{
    EnergyPass(a, b, true);
    return num_pixels >= 1;
}

void mcmcModelColorGaussian::EnergyPass(int a, int b, bool variant)
{
    InvertRegularCovariance();
    EnergyBatch e;
    StartEnergyPass(b, variant, e);
    if (image != nullptr) {
        ForComponentRanges(a, b, [&](int lo, int hi) { EnergyRange(a, lo, hi, e); });
    } else {
        EnergyRange(a, 0, static_cast<int>(e.sums.size()), e);
    }
    TakeComponentZero();
}

void mcmcModelColorGaussian::InvertRegularCovariance()
{
    if (covariance.rows * covariance.cols > 0) {
        tessel::InverseInto(tessel::RegularCovariance(*this, covariance), inverse_covariance);
    }
}

void mcmcModelColorGaussian::StartEnergyPass(int b, bool variant, EnergyBatch& e,
                                             bool histograms_by_range)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    // Every pixel adds k probabilities into its component's histogram.
    if (cluster_space != nullptr) {
        const int k = cluster_space->num_clusters;
        if (k > 0 && (cluster_histogram.rows != k || cluster_histogram.cols != 1)) {
            cluster_histogram.SetDimension(k, 1);
        }
    }
    if (histograms_by_range) {
        AllocateBatchButHistograms(b);
    } else {
        AllocateBatch(b);
    }
    // A model fresh from CloneComponent or Read scores with its own parameters.
    if (batch_covariances.empty()) {
        batch_covariances.assign(n, covariance);
        batch_means.assign(n, mean);
    }
    e.variant = variant;
    e.gaussians.assign(n, tessel::Gaussian3());
    // The Gaussian's inverse is DeriveFromCovariance's, the same operations on the same
    // regularised covariance.
    if (n > 1) {
        m_component_derivations.resize(n);
    }
    e.sums.assign(n, 0.0);
    e.splits.assign(n, 0.0);
    e.counts.assign(n, 0);
    e.space = cluster_space;
    if (e.space != nullptr && (e.space->prob_maps == nullptr || e.space->num_clusters <= 0)) {
        e.space = nullptr;
    }
    PassPlaneSize(image, e.space, e.rows, e.cols);
}

void mcmcModelColorGaussian::EnergyRange(int a, int lo, int hi, EnergyBatch& e,
                                         const ComponentRuns* listed)
{
    const std::size_t n = e.sums.size();
    // A component's Gaussian and its finish read and write its own entries and draw nothing:
    // the range that passes over it makes both.
    for (auto i = static_cast<std::size_t>(lo); i < static_cast<std::size_t>(hi); ++i) {
        const Matrix<double>& c = i < batch_covariances.size() ? batch_covariances[i] : covariance;
        e.gaussians[i] =
            tessel::MakeGaussian3(*this, i < batch_means.size() ? batch_means[i] : mean, c);
        if (n > 1 && i > 0) {
            tessel::RecordDerivation(m_component_derivations[i], c, e.gaussians[i].inverse);
        }
    }
    if (image != nullptr) {
        const ColorRaster<unsigned char>& raster = image->color_raster;
        const bool variant = e.variant;
        std::vector<double> energies(variant ? 0 : static_cast<std::size_t>(std::max(e.cols, 0)));
        std::vector<double> split_terms(energies.size());
        mcmcClusterSpace* space = e.space;
        ForEachRangeRun(
            a, lo, hi, e.rows, e.cols, listed, nullptr, [&](int i, int r, int first, int last) {
                const tessel::Gaussian3 g = e.gaussians[i];
                const auto* L = raster.L.row_ptrs[r];
                const auto* u = raster.u.row_ptrs[r];
                const auto* v = raster.v.row_ptrs[r];
                double sum = e.sums[i];
                double split = e.splits[i];
                // The clamps answer as the plain ones without branching: neighbouring pixels fall
                // on either side of them too often for a predicted branch.
                if (variant) {
                    for (int c = first; c < last; ++c) {
                        const double d[3] = {L[c] - g.mean[0], u[c] - g.mean[1], v[c] - g.mean[2]};
                        sum += g.HalfQuadratic(d);
                        const double length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                        split += tessel::ClampBetween(length, 1, 3);
                    }
                } else {
                    const int length = last - first;
                    RunEnergies(L + first, u + first, v + first, length, g, energies.data(),
                                split_terms.data());
                    AddRunTerms(energies.data(), split_terms.data(), length, sum, split);
                }
                e.sums[i] = sum;
                e.splits[i] = split;
                if (space != nullptr) {
                    space->AddRunProbabilities(batch_histograms[i], r, first, last);
                }
                e.counts[i] += last - first;
            });
    }
    for (auto i = static_cast<std::size_t>(lo); i < static_cast<std::size_t>(hi); ++i) {
        const double energy_sum =
            tessel::GaussianComponentEnergy(e.sums[i], e.counts[i], e.gaussians[i].determinant);
        FinishComponent(static_cast<int>(i), energy_sum, e.splits[i], e.counts[i]);
    }
}

void mcmcModelColorGaussian::PixelFeature(Matrix<double>& out, int row, int col)
{
    tessel::ColorPixelFeature(image, out, row, col);
}

double mcmcModelColorGaussian::FeatureDistance(const Matrix<double>& feature)
{
    return tessel::ColorFeatureDistance(mean, feature);
}

double mcmcModelColorGaussian::PixelEnergy(int row, int col, const Matrix<int>*)
{
    // The pixel as ColorPixelFeature reads it (0 outside the image), without a matrix: the
    // diffusion asks this of every node it moves.
    double x[3] = {0, 0, 0};
    if (image != nullptr) {
        const ColorRaster<unsigned char>& c = image->color_raster;
        if (c.IsInside(row, col) && row < c.L.rows && col < c.L.cols) {
            x[0] = c.L.Data(row, col);
            x[1] = c.u.Data(row, col);
            x[2] = c.v.Data(row, col);
        }
    }
    double m[3];
    tessel::ColorMeanValues(mean, m);
    const double d[3] = {x[0] - m[0], x[1] - m[1], x[2] - m[2]};
    // A model never fitted has no inverse: its quadratic term is taken as 0.
    return tessel::FlooredPixelEnergy(inverse_covariance, determinant, kPixelDeterminantFloor, d);
}

double mcmcModelColorGaussian::ClusterProbability()
{
    if (cluster_space == nullptr || cluster_histogram.rows * cluster_histogram.cols == 0 ||
        mean.rows * mean.cols < 3) {
        return 0.0;
    }
    return cluster_space->ClusterProbability(cluster_histogram, mean);
}

mcmcRegionModel* mcmcModelColorGaussian::CloneComponent(int i)
{
    auto* clone = new (std::nothrow) mcmcModelColorGaussian;
    if (clone == nullptr) {
        return nullptr;
    }
    clone->CopyComponent(*this, i);
    return clone;
}

void mcmcModelColorGaussian::CopyComponent(const mcmcModelColorGaussian& batch, int i)
{
    // A later component derives its inverse and determinant from its own 3 x 3 covariance
    // below, which sets every derived field: the copy need not derive them from the batch's.
    const auto k = static_cast<std::size_t>(i);
    if (i > 0 && k < batch.batch_energies.size() && k < batch.batch_covariances.size() &&
        batch.batch_covariances[k].rows == 3 && batch.batch_covariances[k].cols == 3) {
        mcmcRegionModel::operator=(batch);
        mean = batch.mean;
    } else {
        *this = batch;
    }
    if (i <= 0 || !TakeComponent(batch, i)) {
        return;
    }
    if (k < batch.batch_means.size()) {
        mean = batch.batch_means[k];
    }
    if (k < batch.batch_covariances.size()) {
        covariance = batch.batch_covariances[k];
        if (!TakeComponentDerivation(batch, k)) {
            DeriveFromCovariance();
        }
    }
}

bool mcmcModelColorGaussian::TakeComponentDerivation(const mcmcModelColorGaussian& batch,
                                                     std::size_t k)
{
    const tessel::CovarianceDerivation* d =
        tessel::DerivationOf(batch.m_component_derivations, k, covariance);
    if (d == nullptr) {
        return false;
    }
    inverse_covariance.SetDimension(3, 3);
    std::memcpy(inverse_covariance.data, d->inverse, sizeof d->inverse);
    determinant = d->determinant;
    m_derived = true;
    std::memcpy(m_derived_from, d->from, sizeof m_derived_from);
    std::memcpy(m_derived_inverse, d->inverse, sizeof m_derived_inverse);
    m_derived_determinant = d->determinant;
    return true;
}

bool mcmcModelColorGaussian::GiveComponentInPlace(int i, mcmcRegionModel& held)
{
    if (&held == this || held.type != type) {
        return false;
    }
    // The factory makes every model of this type code of this class.
    auto& target = static_cast<mcmcModelColorGaussian&>(held);
    // The clone's creation draws, then the held model's new samplers'.
    tessel::TakeCreationDraws(type);
    target.ResetAsCreated();
    target.CopyComponent(*this, i);
    target.SettleAsCopied();
    return true;
}

bool mcmcModelColorGaussian::StartComponentInPlace(int i, mcmcRegionModel& held)
{
    if (&held == this || held.type != type || i < 0) {
        return false;
    }
    // The clone's creation draws, then those of the held model's new samplers, all taken here:
    // the finish then writes the held model alone and draws nothing.
    tessel::TakeCreationDraws(type);
    m_started.Take(i);
    return true;
}

void mcmcModelColorGaussian::FinishComponentInPlace(int i, mcmcRegionModel& held)
{
    auto& target = static_cast<mcmcModelColorGaussian&>(held);
    // Where nothing was begun here the samplers are made as the whole step makes them.
    target.ResetAsCreatedWith(&m_started, i);
    target.CopyComponent(*this, i);
    target.SettleAsCopied();
}

void mcmcModelColorGaussian::PrepareSampler()
{
    const bool square = covariance.rows == 3 && covariance.cols == 3;
    if (square && m_sampled &&
        std::memcmp(covariance.data, m_sampled_from, sizeof m_sampled_from) == 0) {
        // The render draws from the tables next: fetch them while the caller gets there.
        tessel::PrefetchAxisTables(m_axis_tables);
        return;
    }
    tessel::PrepareSharedAxisDraws(covariance, eigenvectors, axis_samplers, m_axis_tables);
    m_sampled = square;
    if (square) {
        std::memcpy(m_sampled_from, covariance.data, sizeof m_sampled_from);
    }
}

bool mcmcModelColorGaussian::Synthesize(Matrix<double>& out, int, int)
{
    double offset[3];
    tessel::DrawAxisOffset(m_axis_tables, axis_samplers, eigenvectors, offset);
    double m[3];
    tessel::ColorMeanValues(mean, m);
    tessel::EnsureFeatureSize(out);
    for (int k = 0; k < 3; ++k) {
        out.data[k] = offset[k] + m[k];
    }
    return false;
}

void mcmcModelColorGaussian::SynthesizeRun(int, int first, int last, Matrix<double>&,
                                           double* values, bool* final_values)
{
    if (last <= first) {
        return;
    }
    double m[3];
    tessel::ColorMeanValues(mean, m);
    tessel::DrawAxisColours(m_axis_tables, axis_samplers, eigenvectors, m, last - first, values);
    std::fill(final_values, final_values + (last - first), false);
}

bool mcmcModelColorGaussian::SynthesizeLuvRun(int, int first, int last, double* const luv[3])
{
    if (last <= first) {
        return true;
    }
    double m[3];
    tessel::ColorMeanValues(mean, m);
    return tessel::DrawAxisColourPlanes(m_axis_tables, axis_samplers, eigenvectors, m, last - first,
                                        luv);
}

bool mcmcModelColorGaussian::MeanAt(Matrix<double>& out, int, int)
{
    tessel::EnsureFeatureSize(out);
    tessel::ColorMeanValues(mean, out.data);
    return false;
}

void mcmcModelColorGaussian::Describe(char* buffer, std::size_t size)
{
    tessel::DescribeColorModel(buffer, size, "gaussian", energy, data_energy, num_pixels, mean,
                               determinant);
}

void mcmcModelColorGaussian::ParameterVector(Matrix<double>& out)
{
    out.SetDimension(3, 1);
    tessel::ColorMeanValues(mean, out.data);
}

void mcmcModelColorGaussian::ClearBatch()
{
    mcmcRegionModel::ClearBatch();
    batch_means.clear();
    batch_covariances.clear();
}

double mcmcModelColorGaussian::ClampEnergy(double x)
{
    return tessel::ClampColorEnergy(x);
}
