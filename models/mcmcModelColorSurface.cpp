#include "models/mcmcModelColorSurface.h"

#include "cues/mcmcImageFeatures.h"
#include "models/BranchFreeClamp.h"
#include "models/ColorEnergyLanes.h"
#include "models/ColorModelSupport.h"
#include "models/Matrix3.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelRecord.h"
#include "platform/File.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <span>
#include <typeinfo>

namespace {

/// Four doubles; the element-wise operations round exactly as scalar ones do.
using Lanes = tessel::EnergyLanes;
using LaneBits = long long __attribute__((vector_size(32)));

void Load(Lanes& v, const double* p)
{
    __builtin_memcpy(&v, p, sizeof(Lanes));
}

/// The energy of one pixel (clamped) and its split term.
inline void PixelEnergy(const double d[3], const tessel::Gaussian3& g, double& energy,
                        double& split_term)
{
    // ClampColorEnergy, as a selection.
    energy = tessel::SelectLess(tessel::kColorEnergyClamp, g.HalfQuadratic(d));
    split_term = tessel::ClampBetween(energy, 1, 3);
}

/// The energies of a run's pixels (clamped) and their split terms, from the channel values
/// and surface values at them: four pixels at a time, each lane with the arithmetic of
/// PixelEnergy. Apart from the sums, whose order stays pixel by pixel.
__attribute__((target_clones("avx2", "default"))) void
RunEnergies(const double* const values[3], double* const surface[3], int length,
            const tessel::Gaussian3& g, double* energies, double* split_terms)
{
    const LaneBits magnitude_bits = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL,
                                     0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    int x = 0;
    for (; x + 4 <= length; x += 4) {
        Lanes d[3];
        for (int k = 0; k < 3; ++k) {
            Lanes v;
            Lanes fitted;
            Load(v, values[k] + x);
            Load(fitted, surface[k] + x);
            // fabs: the sign bit cleared.
            d[k] = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(v - fitted) & magnitude_bits);
        }
        tessel::StoreLaneEnergies(d, g, energies + x, split_terms + x);
    }
    for (; x < length; ++x) {
        double d[3];
        for (int k = 0; k < 3; ++k) {
            d[k] = std::fabs(values[k][x] - surface[k][x]);
        }
        PixelEnergy(d, g, energies[x], split_terms[x]);
    }
}

/// Adds the products of the residuals (surface - value) of a run's pixels to the 3 x 3
/// scatter, pixel by pixel. The scatter is symmetric: its upper triangle is summed (in
/// registers) and mirrored.
__attribute__((target_clones("avx2", "default"))) void
RunScatter(const double* const values[3], double* const surface[3], int length, double* scatter)
{
    double s00 = scatter[0];
    double s01 = scatter[1];
    double s02 = scatter[2];
    double s11 = scatter[4];
    double s12 = scatter[5];
    double s22 = scatter[8];
    for (int x = 0; x < length; ++x) {
        const double d0 = surface[0][x] - values[0][x];
        const double d1 = surface[1][x] - values[1][x];
        const double d2 = surface[2][x] - values[2][x];
        s00 += d0 * d0;
        s01 += d0 * d1;
        s02 += d0 * d2;
        s11 += d1 * d1;
        s12 += d1 * d2;
        s22 += d2 * d2;
    }
    scatter[0] = s00;
    scatter[1] = scatter[3] = s01;
    scatter[2] = scatter[6] = s02;
    scatter[4] = s11;
    scatter[5] = scatter[7] = s12;
    scatter[8] = s22;
}

/// The three surfaces' values along a run, one row of run_values each (cols apart).
void RunSurfaceValues(const mcmcSurfacePatch* const patches[3], int row, int first, int last,
                      const std::vector<double>& row_bases, const std::vector<double>& bases,
                      std::vector<double>& run_values, double* out[3])
{
    const std::size_t stride = run_values.size() / 3;
    for (int k = 0; k < 3; ++k) {
        out[k] = run_values.data() + k * stride;
        mcmcSurfaceRow(*patches[k], row, row_bases).Values(first, last, bases, out[k]);
    }
}

/// What a run's draws use besides the model: the column bases of the last few patch widths
/// drawn at (a picture's surfaces share a handful) and room for a run's surface values.
class RunScratch {
public:
    const std::vector<double>& Bases(int width)
    {
        for (const Widths& w : m_widths) {
            if (w.width == width) {
                return w.bases;
            }
        }
        // The width only once its bases stand, so that a failed allocation leaves no entry
        // naming bases of another width.
        Widths& w = m_widths[m_next];
        w.bases = SurfaceBases(width);
        w.width = width;
        m_next = (m_next + 1) % kWidths;
        return w.bases;
    }
    double* Values(std::size_t n)
    {
        if (m_values.size() < n) {
            m_values.resize(n);
        }
        return m_values.data();
    }

private:
    static constexpr std::size_t kWidths = 4;
    struct Widths {
        int width = -1;
        std::vector<double> bases;
    };
    Widths m_widths[kWidths];
    std::size_t m_next = 0;
    std::vector<double> m_values;
};

RunScratch& TheRunScratch()
{
    thread_local RunScratch scratch;
    return scratch;
}

/// Below this determinant the pixel energy scores the covariance scaled up to it.
constexpr double kPixelDeterminantFloor = 50.0;

}  // namespace

mcmcModelColorSurface::mcmcModelColorSurface()
{
    type = 12;
    pixel_cost = 0.25;
}

mcmcModelColorSurface& mcmcModelColorSurface::operator=(const mcmcModelColorSurface& other)
{
    if (&other == this) {
        return *this;
    }
    mcmcRegionModel::operator=(other);
    mean = other.mean;
    covariance = other.covariance;
    inverse_covariance = other.inverse_covariance;
    determinant = other.determinant;
    const bool square3 = covariance.rows == 3 && covariance.cols == 3;
    if (square3 && other.m_determinant_known &&
        std::memcmp(covariance.data, other.m_determinant_from, sizeof m_determinant_from) == 0) {
        determinant = other.m_determinant_of;
    } else if (covariance.rows * covariance.cols > 0) {
        determinant = tessel::ClampedDeterminantOf(covariance);
    }
    if (square3) {
        m_determinant_known = true;
        std::memcpy(m_determinant_from, covariance.data, sizeof m_determinant_from);
        m_determinant_of = determinant;
    }
    for (int c = 0; c < 3; ++c) {
        surfaces[c] = other.surfaces[c];
    }
    return *this;
}

void mcmcModelColorSurface::AssignAsCreated(const mcmcModelColorSurface& other)
{
    if (&other == this) {
        return;
    }
    ResetAsCreated();
    *this = other;
}

void mcmcModelColorSurface::ResetAsCreated()
{
    ResetAsCreatedWith(nullptr, 0);
}

void mcmcModelColorSurface::ResetAsCreatedWith(tessel::FreshSamplerDraws* started, int i)
{
    EmptyBatchBuffers();
    batch_means.clear();
    batch_covariances.clear();
    for (std::vector<mcmcSurfacePatch>& patches : batch_surfaces) {
        patches.clear();
    }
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
    // As a new model holds them: the assignment below sets them only for a 3 x 3 covariance.
    m_axis_tables = tessel::AxisTables();
    m_determinant_known = false;
    std::memset(m_determinant_from, 0, sizeof m_determinant_from);
    m_determinant_of = 0;
}

void mcmcModelColorSurface::SettleAsCopied()
{
    const bool square3 = covariance.rows == 3 && covariance.cols == 3;
    if (square3 && m_determinant_known &&
        std::memcmp(covariance.data, m_determinant_from, sizeof m_determinant_from) == 0) {
        determinant = m_determinant_of;
    } else if (covariance.rows * covariance.cols > 0) {
        determinant = tessel::ClampedDeterminantOf(covariance);
    }
    // The assignment's target keeps a determinant only for a 3 x 3 covariance.
    m_determinant_known = square3;
    if (square3) {
        std::memcpy(m_determinant_from, covariance.data, sizeof m_determinant_from);
        m_determinant_of = determinant;
    } else {
        std::memset(m_determinant_from, 0, sizeof m_determinant_from);
        m_determinant_of = 0;
    }
}

bool mcmcModelColorSurface::Planes(const Matrix<double>* planes[3]) const
{
    if (image == nullptr) {
        return false;
    }
    planes[0] = &image->L_plane;
    planes[1] = &image->u_plane;
    planes[2] = &image->v_plane;
    return true;
}

// Record tail after the head, little-endian, no padding:
//   offset 0  int32, int32  rows, cols of the mean (3, 1; 0, 0 when empty)
//   offset 8  float64 x 3   mean (L*, u*, v*)
bool mcmcModelColorSurface::Write(tessel::File& f) const
{
    return mcmcModel::Write(f) && tessel::WriteRecordMatrix(f, mean);
}

bool mcmcModelColorSurface::Read(tessel::File& f)
{
    tessel::ModelRecordHead head;
    Matrix<double> m;
    if (!tessel::ReadModelRecordHead(f, head) || !tessel::ReadRecordMatrix(f, 3, 1, m) ||
        !tessel::AllFinite(m)) {
        return false;
    }
    tessel::TakeModelRecordHead(*this, head);
    mean = m;
    covariance.Free();
    inverse_covariance.Free();
    determinant = 0;
    for (mcmcSurfacePatch& s : surfaces) {
        s = mcmcSurfacePatch();
    }
    return true;
}

void mcmcModelColorSurface::AllocBatchMeans(int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    for (std::vector<mcmcSurfacePatch>& channel : batch_surfaces) {
        channel.clear();
        channel.resize(n);
    }
    batch_means.assign(n, ColumnVector<double>());
}

void mcmcModelColorSurface::AllocBatchCovariances(int b)
{
    batch_covariances.assign(b > 0 ? static_cast<std::size_t>(b) : 0, Matrix<double>());
}

/// One energy pass's sums, the components' Gaussians and patches, each entry written by the
/// range of its component, and the planes it reads.
struct mcmcModelColorSurface::EnergyBatch {
    std::vector<tessel::Gaussian3> gaussians;
    std::vector<const mcmcSurfacePatch*> patches;
    std::vector<double> sums;
    std::vector<double> splits;
    std::vector<int> counts;
    const Matrix<double>* planes[3] = {};
    bool has_planes = false;
    int rows = 0;
    int cols = 0;
    const std::vector<double>* bases = nullptr;
    const std::vector<double>* row_bases = nullptr;
};

/// The planes a batch's patches are fitted to and where each channel's patches go.
struct mcmcModelColorSurface::PatchFit {
    const Matrix<double>* fitted[3] = {};
    std::vector<mcmcSurfacePatch>* outs[3] = {};
    std::size_t count = 0;
    /// With all three planes fitted, a window over the whole map and a batch of positive
    /// labels (the fit would also take labels 0 and below, which the pass leaves out), the fit
    /// has summed every channel over the pass's pixels in the pass's order already.
    bool whole = false;
};

bool mcmcModelColorSurface::StartPatchFit(int a, PatchFit& fit)
{
    const Matrix<double>* planes[3] = {};
    if (!Planes(planes) || label_map == nullptr ||
        (mask != nullptr && (mask->rows != label_map->rows || mask->cols != label_map->cols))) {
        return false;
    }
    // A fit needs the label map, the mask and the plane of one size.
    for (int c = 0; c < 3; ++c) {
        if (planes[c]->rows == label_map->rows && planes[c]->cols == label_map->cols) {
            fit.fitted[fit.count] = planes[c];
            fit.outs[fit.count] = &batch_surfaces[c];
            ++fit.count;
        }
    }
    fit.whole = fit.count == 3 && a > 0 && row0 <= 0 && col0 <= 0 && row1 >= label_map->rows - 1 &&
                col1 >= label_map->cols - 1;
    return true;
}

void mcmcModelColorSurface::FitPatchesOfRange(int a, int b, int lo, int hi, const PatchFit& fit,
                                              std::vector<double>& sums,
                                              std::vector<std::int32_t>& counts) const
{
    if (lo == 0 && hi == b) {
        SurfaceBatchSums batch;
        FitSurfacePatches(*label_map, a, b, mask, std::span(fit.fitted, fit.count),
                          std::span(fit.outs, fit.count), fit.whole ? &batch : nullptr);
        if (fit.whole) {
            sums = batch.value_sums;
            counts = batch.counts;
        }
        return;
    }
    // A range's patches and sums are the whole batch's entries lo .. hi - 1.
    std::vector<mcmcSurfacePatch> parts[3];
    std::vector<mcmcSurfacePatch>* range_outs[3] = {&parts[0], &parts[1], &parts[2]};
    SurfaceBatchSums range;
    // Rows without a label of the range add nothing to its fit.
    int r0 = 0;
    int r1 = label_map->rows - 1;
    NarrowToComponentRows(a + lo, a + hi - 1, r0, r1);
    FitSurfacePatches(*label_map, a + lo, hi - lo, mask, std::span(fit.fitted, fit.count),
                      std::span(range_outs, fit.count), fit.whole ? &range : nullptr, r0, r1 + 1);
    const auto first = static_cast<std::size_t>(lo);
    for (std::size_t k = 0; k < fit.count; ++k) {
        std::copy(parts[k].begin(), parts[k].end(), fit.outs[k]->begin() + lo);
    }
    if (fit.whole) {
        std::copy(range.counts.begin(), range.counts.end(), counts.begin() + lo);
        std::copy(range.value_sums.begin(), range.value_sums.end(),
                  sums.begin() + static_cast<std::ptrdiff_t>(3 * first));
    }
}

bool mcmcModelColorSurface::EstimateMeans(int a, int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    batch_pixel_counts.assign(n, 0);
    AllocBatchMeans(b);
    const Matrix<double>* planes[3] = {};
    std::vector<double> sums(3 * n, 0.0);
    bool summed = false;
    PatchFit fit;
    if (StartPatchFit(a, fit)) {
        ForComponentRanges(a, b, [&](int lo, int hi) {
            FitPatchesOfRange(a, b, lo, hi, fit, sums, batch_pixel_counts);
        });
        summed = fit.whole;
    }
    if (!summed && Planes(planes)) {
        const int rows = std::min({planes[0]->rows, planes[1]->rows, planes[2]->rows});
        const int cols = std::min({planes[0]->cols, planes[1]->cols, planes[2]->cols});
        ForEachComponentRun(a, b, rows, cols, [&](int i, int r, int first, int last) {
            double* s = &sums[3 * static_cast<std::size_t>(i)];
            const double* values[3] = {planes[0]->row_ptrs[r], planes[1]->row_ptrs[r],
                                       planes[2]->row_ptrs[r]};
            double sum[3] = {s[0], s[1], s[2]};
            for (int c = first; c < last; ++c) {
                for (int k = 0; k < 3; ++k) {
                    sum[k] += values[k][c];
                }
            }
            for (int k = 0; k < 3; ++k) {
                s[k] = sum[k];
            }
            batch_pixel_counts[i] += last - first;
        });
    }
    tessel::MeansFromSums(sums, batch_pixel_counts, batch_means);
    if (n > 0) {
        TakeMeanZero();
    }
    return n > 0 && batch_pixel_counts[0] > 0;
}

void mcmcModelColorSurface::TakeMeanZero()
{
    mean = batch_means[0];
    for (int c = 0; c < 3; ++c) {
        surfaces[c] = batch_surfaces[c][0];
    }
}

void mcmcModelColorSurface::EstimateFromRegions(const int*, int count, mcmcLayerRegion*)
{
    EstimateMeans(1, count);
}

bool mcmcModelColorSurface::FitBatchFolded(const int*, int count, mcmcLayerRegion*)
{
    // Another type derived from this one may pass otherwise.
    if (typeid(*this) != typeid(mcmcModelColorSurface) || count <= 0) {
        return false;
    }
    const auto n = static_cast<std::size_t>(count);
    // What EstimateMeans, EstimateCovariances and ComputeEnergies set up in turn, taken only
    // where each would pass over the batch on the pool: the means summed by the patch fits,
    // the scatter and energies over the planes. The means and the scatter count their
    // pixels apart; the energy pass's counts take the batch buffer, as at the end of the three.
    PatchFit fit;
    const Matrix<double>* planes[3] = {};
    if (!Planes(planes) || !StartPatchFit(1, fit) || !fit.whole) {
        return false;
    }
    AllocBatchMeans(count);
    std::vector<double> sums(3 * n, 0.0);
    std::vector<std::int32_t> mean_counts(n, 0);
    AllocBatchCovariances(count);
    std::vector<double> scatter(9 * n, 0.0);
    std::vector<std::int32_t> scatter_counts(n, 0);
    EnergyBatch energies;
    // The patches the energy pass points at are the fit's: it refills batch_surfaces in place,
    // at the size AllocBatchMeans gave them, so that no vector moves.
    StartEnergyPass(count, energies);
    const std::vector<double>& bases = *energies.bases;
    const std::vector<double>& row_bases = *energies.row_bases;
    // A component's patches, covariance and energy each read only its own sums and what came
    // before them for it: one range of components takes all three in turn on one thread.
    ForComponentRanges(1, count, [&](int lo, int hi) {
        FitPatchesOfRange(1, count, lo, hi, fit, sums, mean_counts);
        tessel::MeansFromSums(sums, mean_counts, batch_means, static_cast<std::size_t>(lo),
                              static_cast<std::size_t>(hi));
        // The scatter and the energies pass over the same runs of planes of one size.
        ComponentRuns runs;
        ScatterRuns(1, lo, hi, energies.rows, energies.cols, planes, bases, row_bases, scatter,
                    scatter_counts, &runs);
        tessel::CovariancesFromScatter(*this, scatter, scatter_counts, batch_covariances,
                                       static_cast<std::size_t>(lo), static_cast<std::size_t>(hi));
        EnergyRange(1, lo, hi, energies, &runs);
    });
    // The model's own fields as the three passes leave them, by their own tails in turn.
    TakeMeanZero();
    TakeCovarianceZero();
    TakeComponentZero();
    return true;
}

void mcmcModelColorSurface::ScatterRuns(
    int a, int lo, int hi, int rows, int cols, const Matrix<double>* const planes[3],
    const std::vector<double>& bases, const std::vector<double>& row_bases,
    std::vector<double>& scatter, std::vector<std::int32_t>& counts, ComponentRuns* record) const
{
    std::vector<double> run_values(3 * static_cast<std::size_t>(std::max(cols, 0)));
    ForEachRangeRun(a, lo, hi, rows, cols, nullptr, record, [&](int i, int r, int first, int last) {
        const mcmcSurfacePatch* patches[3] = {&batch_surfaces[0][i], &batch_surfaces[1][i],
                                              &batch_surfaces[2][i]};
        double* surface[3];
        RunSurfaceValues(patches, r, first, last, row_bases, bases, run_values, surface);
        const double* values[3] = {planes[0]->row_ptrs[r] + first, planes[1]->row_ptrs[r] + first,
                                   planes[2]->row_ptrs[r] + first};
        RunScatter(values, surface, last - first, &scatter[9 * static_cast<std::size_t>(i)]);
        counts[i] += last - first;
    });
}

bool mcmcModelColorSurface::EstimateCovariances(int a, int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    num_pixels = 0;
    batch_pixel_counts.assign(n, 0);
    AllocBatchCovariances(b);
    std::vector<double> scatter(9 * n, 0.0);
    bool ranged = false;
    const Matrix<double>* planes[3] = {};
    if (Planes(planes) && batch_surfaces[0].size() >= n && batch_surfaces[1].size() >= n &&
        batch_surfaces[2].size() >= n) {
        const int rows = std::min({planes[0]->rows, planes[1]->rows, planes[2]->rows});
        const int cols = std::min({planes[0]->cols, planes[1]->cols, planes[2]->cols});
        const std::vector<double>& bases =
            KeptSurfaceBases(label_map != nullptr ? label_map->cols : 0);
        const std::vector<double>& row_bases =
            KeptSurfaceBases(label_map != nullptr ? label_map->rows : 0);
        ranged = true;
        ForComponentRanges(a, b, [&](int lo, int hi) {
            ScatterRuns(a, lo, hi, rows, cols, planes, bases, row_bases, scatter,
                        batch_pixel_counts);
            // The range's components are summed: their covariances are its own to make.
            tessel::CovariancesFromScatter(*this, scatter, batch_pixel_counts, batch_covariances,
                                           static_cast<std::size_t>(lo),
                                           static_cast<std::size_t>(hi));
        });
    }
    if (!ranged) {
        tessel::CovariancesFromScatter(*this, scatter, batch_pixel_counts, batch_covariances);
    }
    if (n > 0) {
        TakeCovarianceZero();
    }
    return true;
}

void mcmcModelColorSurface::TakeCovarianceZero()
{
    covariance = batch_covariances[0];
    tessel::InverseInto(covariance, inverse_covariance);
}

bool mcmcModelColorSurface::ComputeEnergies(int a, int b)
{
    EnergyBatch e;
    StartEnergyPass(b, e);
    if (e.has_planes) {
        ForComponentRanges(a, b, [&](int lo, int hi) { EnergyRange(a, lo, hi, e); });
    } else {
        EnergyRange(a, 0, static_cast<int>(e.sums.size()), e);
    }
    TakeComponentZero();
    return true;
}

void mcmcModelColorSurface::StartEnergyPass(int b, EnergyBatch& e)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    AllocateBatch(b);
    // A clone or a model read back has no batch arrays: it scores with its own parameters, as
    // the gaussian model does.
    if (batch_covariances.empty()) {
        batch_covariances.assign(n, covariance);
        batch_means.assign(n, mean);
        for (int c = 0; c < 3; ++c) {
            batch_surfaces[c].assign(n, surfaces[c]);
        }
    }
    e.gaussians.assign(n, tessel::Gaussian3());
    if (n > 1) {
        m_component_derivations.resize(n);
    }
    // Components beyond the batch arrays score with the model's own surfaces.
    e.patches.assign(3 * n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            e.patches[3 * i + c] =
                i < batch_surfaces[c].size() ? &batch_surfaces[c][i] : &surfaces[c];
        }
    }
    e.sums.assign(n, 0.0);
    e.splits.assign(n, 0.0);
    e.counts.assign(n, 0);
    e.has_planes = Planes(e.planes);
    if (e.has_planes) {
        e.rows = std::min({e.planes[0]->rows, e.planes[1]->rows, e.planes[2]->rows});
        e.cols = std::min({e.planes[0]->cols, e.planes[1]->cols, e.planes[2]->cols});
        e.bases = &KeptSurfaceBases(label_map != nullptr ? label_map->cols : 0);
        e.row_bases = &KeptSurfaceBases(label_map != nullptr ? label_map->rows : 0);
    }
}

void mcmcModelColorSurface::EnergyRange(int a, int lo, int hi, EnergyBatch& e,
                                        const ComponentRuns* listed)
{
    const std::size_t n = e.sums.size();
    // A component's Gaussian and its finish read and write its own entries and draw nothing:
    // the range that passes over it makes both.
    for (auto i = static_cast<std::size_t>(lo); i < static_cast<std::size_t>(hi); ++i) {
        const Matrix<double>& c = i < batch_covariances.size() ? batch_covariances[i] : covariance;
        e.gaussians[i] = tessel::MakeGaussian3(*this, Matrix<double>(), c);
        if (n > 1 && i > 0) {
            tessel::RecordDerivation(m_component_derivations[i], c, e.gaussians[i].inverse);
        }
    }
    if (e.has_planes) {
        std::vector<double> run_values(3 * static_cast<std::size_t>(std::max(e.cols, 0)));
        std::vector<double> energies(static_cast<std::size_t>(std::max(e.cols, 0)));
        std::vector<double> split_terms(energies.size());
        const Matrix<double>* const* planes = e.planes;
        ForEachRangeRun(
            a, lo, hi, e.rows, e.cols, listed, nullptr, [&](int i, int r, int first, int last) {
                double* surface[3];
                RunSurfaceValues(&e.patches[3 * static_cast<std::size_t>(i)], r, first, last,
                                 *e.row_bases, *e.bases, run_values, surface);
                const double* values[3] = {planes[0]->row_ptrs[r] + first,
                                           planes[1]->row_ptrs[r] + first,
                                           planes[2]->row_ptrs[r] + first};
                const int length = last - first;
                RunEnergies(values, surface, length, e.gaussians[i], energies.data(),
                            split_terms.data());
                AddRunTerms(energies.data(), split_terms.data(), length, e.sums[i], e.splits[i]);
                e.counts[i] += length;
            });
    }
    for (auto i = static_cast<std::size_t>(lo); i < static_cast<std::size_t>(hi); ++i) {
        const double energy_sum =
            tessel::GaussianComponentEnergy(e.sums[i], e.counts[i], e.gaussians[i].determinant);
        FinishComponent(static_cast<int>(i), energy_sum, e.splits[i], e.counts[i]);
    }
}

void mcmcModelColorSurface::PixelFeature(Matrix<double>& out, int row, int col)
{
    tessel::ColorPixelFeature(image, out, row, col);
}

double mcmcModelColorSurface::FeatureDistance(const Matrix<double>& feature)
{
    return tessel::ColorFeatureDistance(mean, feature);
}

double mcmcModelColorSurface::PixelEnergy(int row, int col, const Matrix<int>*)
{
    const Matrix<double>* planes[3] = {};
    double d[3] = {0, 0, 0};
    if (Planes(planes)) {
        for (int k = 0; k < 3; ++k) {
            const Matrix<double>& p = *planes[k];
            const double x =
                row >= 0 && col >= 0 && row < p.rows && col < p.cols ? p.row_ptrs[row][col] : 0.0;
            d[k] = x - SurfaceRowValue(surfaces[k], row, col);
        }
    }
    // A model not fitted since it was read has no inverse: its quadratic term is taken as 0.
    return tessel::FlooredPixelEnergy(inverse_covariance, determinant, kPixelDeterminantFloor, d);
}

mcmcRegionModel* mcmcModelColorSurface::CloneComponent(int i)
{
    auto* clone = new (std::nothrow) mcmcModelColorSurface;
    if (clone == nullptr) {
        return nullptr;
    }
    clone->CopyComponent(*this, i);
    return clone;
}

void mcmcModelColorSurface::CopyComponent(const mcmcModelColorSurface& batch, int i)
{
    *this = batch;
    if (i <= 0 || !TakeComponent(batch, i)) {
        return;
    }
    const auto k = static_cast<std::size_t>(i);
    if (k < batch.batch_means.size()) {
        mean = batch.batch_means[k];
    }
    if (k < batch.batch_covariances.size()) {
        covariance = batch.batch_covariances[k];
        if (const tessel::CovarianceDerivation* d =
                tessel::DerivationOf(batch.m_component_derivations, k, covariance)) {
            inverse_covariance.SetDimension(3, 3);
            std::memcpy(inverse_covariance.data, d->inverse, sizeof d->inverse);
            determinant = d->determinant;
        } else if (covariance.rows * covariance.cols > 0) {
            tessel::InverseInto(tessel::RegularCovariance(*this, covariance), inverse_covariance);
            determinant = tessel::ClampedDeterminantOf(covariance);
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (k < batch.batch_surfaces[c].size()) {
            surfaces[c] = batch.batch_surfaces[c][k];
        }
    }
}

bool mcmcModelColorSurface::GiveComponentInPlace(int i, mcmcRegionModel& held)
{
    if (&held == this || held.type != type) {
        return false;
    }
    // The factory makes every model of this type code of this class.
    auto& target = static_cast<mcmcModelColorSurface&>(held);
    // The clone's creation draws, then the held model's new samplers'.
    tessel::TakeCreationDraws(type);
    target.ResetAsCreated();
    target.CopyComponent(*this, i);
    target.SettleAsCopied();
    return true;
}

bool mcmcModelColorSurface::StartComponentInPlace(int i, mcmcRegionModel& held)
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

void mcmcModelColorSurface::FinishComponentInPlace(int i, mcmcRegionModel& held)
{
    auto& target = static_cast<mcmcModelColorSurface&>(held);
    // Where nothing was begun here the samplers are made as the whole step makes them.
    target.ResetAsCreatedWith(&m_started, i);
    target.CopyComponent(*this, i);
    target.SettleAsCopied();
}

void mcmcModelColorSurface::PrepareSampler()
{
    tessel::PrepareSharedAxisDraws(covariance, eigenvectors, axis_samplers, m_axis_tables);
}

bool mcmcModelColorSurface::Synthesize(Matrix<double>& out, int row, int col)
{
    double offset[3];
    tessel::DrawAxisOffset(m_axis_tables, axis_samplers, eigenvectors, offset);
    tessel::EnsureFeatureSize(out);
    for (int k = 0; k < 3; ++k) {
        out.data[k] = offset[k] + SurfaceRowValue(surfaces[k], row, col);
    }
    return false;
}

void mcmcModelColorSurface::SynthesizeRun(int row, int first, int last, Matrix<double>&,
                                          double* values, bool* final_values)
{
    if (last <= first) {
        return;
    }
    tessel::DrawAxisOffsets(m_axis_tables, axis_samplers, eigenvectors, last - first, values);
    const mcmcSurfaceRow rows[3] = {{surfaces[0], row}, {surfaces[1], row}, {surfaces[2], row}};
    RunScratch& scratch = TheRunScratch();
    const std::size_t n = static_cast<std::size_t>(last - first);
    double* surface = scratch.Values(3 * n);
    for (int k = 0; k < 3; ++k) {
        // Values reads the bases only for the width they were made for.
        rows[k].Values(first, last, scratch.Bases(rows[k].width), surface + k * n);
    }
    for (std::size_t j = 0; j < n; ++j) {
        double* v = values + 3 * j;
        for (std::size_t k = 0; k < 3; ++k) {
            v[k] += surface[k * n + j];
        }
        final_values[j] = false;
    }
}

bool mcmcModelColorSurface::SynthesizeLuvRun(int row, int first, int last, double* const luv[3])
{
    if (last <= first) {
        return true;
    }
    if (!tessel::DrawAxisOffsetPlanes(m_axis_tables, axis_samplers, eigenvectors, last - first,
                                      luv)) {
        return false;
    }
    const mcmcSurfaceRow rows[3] = {{surfaces[0], row}, {surfaces[1], row}, {surfaces[2], row}};
    RunScratch& scratch = TheRunScratch();
    const std::size_t n = static_cast<std::size_t>(last - first);
    double* surface = scratch.Values(n);
    for (int k = 0; k < 3; ++k) {
        rows[k].Values(first, last, scratch.Bases(rows[k].width), surface);
        double* v = luv[k];
        for (std::size_t j = 0; j < n; ++j) {
            v[j] += surface[j];
        }
    }
    return true;
}

bool mcmcModelColorSurface::MeanAt(Matrix<double>& out, int row, int col)
{
    tessel::EnsureFeatureSize(out);
    for (int k = 0; k < 3; ++k) {
        out.data[k] = SurfaceRowValue(surfaces[k], row, col);
    }
    return false;
}

void mcmcModelColorSurface::Describe(char* buffer, std::size_t size)
{
    tessel::DescribeColorModel(buffer, size, "surface", energy, data_energy, num_pixels, mean,
                               determinant);
}

void mcmcModelColorSurface::ParameterVector(Matrix<double>& out)
{
    out.SetDimension(3, 1);
    tessel::ColorMeanValues(mean, out.data);
}

void mcmcModelColorSurface::ClearBatch()
{
    mcmcRegionModel::ClearBatch();
    batch_means.clear();
    batch_covariances.clear();
    for (std::vector<mcmcSurfacePatch>& channel : batch_surfaces) {
        channel.clear();
    }
}

double mcmcModelColorSurface::ClampEnergy(double x)
{
    return tessel::ClampColorEnergy(x);
}
