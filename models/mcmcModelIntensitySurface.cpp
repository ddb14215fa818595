#include "models/mcmcModelIntensitySurface.h"

#include "cues/mcmcImageFeatures.h"
#include "models/BranchFreeClamp.h"
#include "models/ColorModelSupport.h"
#include "models/GreyModelSupport.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelRecord.h"
#include "platform/File.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>
#include <numbers>

namespace {

constexpr double kTableMax = 255;
constexpr double kTableBin = 6;
/// Grey levels whose terms the table gathers: 0..260.
constexpr int kTableLevels = 260;
/// Residuals below this are the near ones.
constexpr double kNearResidual = 5;
/// Residuals up to this are the inner ones, beyond it the far ones.
constexpr double kInnerResidual = 35;
/// More pixels than this, more than this share near and less than this share far make the
/// inner residuals decide the variance.
constexpr int kRobustPixels = 1000;
constexpr double kNearShare = 0.9;
constexpr double kFarShare = 0.04;
constexpr double kVarianceFloor = 5;

/// The table's value for a residual magnitude: bin floor(r / 6), the outside masses beyond.
/// The arithmetic of mcmcHistogram::ValueAt, inline for the per-pixel passes.
inline double Lookup(const mcmcHistogram& table, double r)
{
    const double b = std::floor((r - table.x_min) / table.d);
    if (b < 0) {
        return table.below;
    }
    if (b < table.count) {
        return table.bins[static_cast<int>(b)];
    }
    return table.above;
}

/// The table energies of a run's pixels and their split terms, from the grey values and
/// surface values at them. Apart from the sums so that the selections need no branches.
__attribute__((target_clones("avx2", "default"))) void
RunEnergies(const double* values, const double* surface, int length, const mcmcHistogram& table,
            double pixel_cost, double* energies, double* split_terms)
{
    for (int x = 0; x < length; ++x) {
        const double t = Lookup(table, std::fabs(values[x] - surface[x]));
        energies[x] = t;
        split_terms[x] = tessel::ClampBetween(t + pixel_cost, 1, 3);
    }
}

}  // namespace

mcmcModelIntensitySurface::mcmcModelIntensitySurface()
{
    type = 11;
    pixel_cost = 0.07;
}

mcmcModelIntensitySurface&
mcmcModelIntensitySurface::operator=(const mcmcModelIntensitySurface& other)
{
    if (&other == this) {
        return *this;
    }
    mcmcRegionModel::operator=(other);
    surface = other.surface;
    mean = other.mean;
    variance = other.variance;
    tessel::AssignTable(residual_table, other.residual_table);
    return *this;
}

void mcmcModelIntensitySurface::AssignAsCreated(const mcmcModelIntensitySurface& other)
{
    if (&other == this) {
        return;
    }
    ResetAsCreated();
    *this = other;
}

void mcmcModelIntensitySurface::ResetAsCreated()
{
    EmptyBatchBuffers();
    batch_means.clear();
    batch_variances.clear();
    batch_residual_tables.clear();
    batch_surfaces.clear();
    // A new model's sampler takes two draws; named, as a value-initialised temporary is
    // zeroed byte by byte first.
    DiscretePdfGaussian fresh;
    residual_sampler = fresh;
}

// The record tail holds the mean grey value and the residual variance.
bool mcmcModelIntensitySurface::Write(tessel::File& f) const
{
    return tessel::WriteMeanVarianceRecord(*this, f, mean, variance);
}

bool mcmcModelIntensitySurface::Read(tessel::File& f)
{
    if (!tessel::ReadMeanVarianceRecord(*this, f, mean, variance)) {
        return false;
    }
    surface = mcmcSurfacePatch();
    tessel::AssignTable(residual_table, mcmcHistogram());
    return true;
}

void mcmcModelIntensitySurface::AllocBatchMeans(int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    batch_surfaces.clear();
    batch_surfaces.resize(n);
    batch_means.assign(n, 0.0);
}

void mcmcModelIntensitySurface::AllocBatchVariances(int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    batch_variances.assign(n, 0.0);
    batch_residual_tables.clear();
    batch_residual_tables.resize(n);
}

void mcmcModelIntensitySurface::BuildResidualTable(mcmcHistogram& table, double v)
{
    table.Set(0, kTableMax, kTableBin);
    std::vector<double> mass(static_cast<std::size_t>(table.count), 0.0);
    const double norm = 0.5 * std::log(v) + std::log(std::sqrt(2 * std::numbers::pi));
    // Past the clamp every level has one argument: its exponential is taken once. A bin's
    // mass is summed in a register while the levels stay in it, in the same order.
    double last_argument = std::numeric_limits<double>::quiet_NaN();
    double p = 0.0;
    int bin = 0;
    double bin_mass = 0.0;
    for (int g = 0; g <= kTableLevels; ++g) {
        const double e = static_cast<double>(g) * g / (2 * v);
        const double argument = -(ClampEnergy(e) + norm);
        if (!(argument == last_argument)) {
            p = std::exp(argument);
            last_argument = argument;
        }
        // floor(g / 6): g / 6.0 of a whole g never rounds up to the next whole number.
        const int level_bin = g / static_cast<int>(kTableBin);
        if (level_bin != bin) {
            if (bin < table.count) {
                mass[bin] = bin_mass;
            }
            bin = level_bin;
            bin_mass = 0.0;
        }
        bin_mass += p;
    }
    if (bin < table.count) {
        mass[bin] = bin_mass;
    }
    // Every bin gathers six grey levels, so no mass is 0.
    for (int j = 0; j < table.count; ++j) {
        table.bins[j] = -std::log(mass[j]);
    }
}

bool mcmcModelIntensitySurface::EstimateMeans(int a, int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    batch_pixel_counts.assign(n, 0);
    AllocBatchMeans(b);
    if (image == nullptr) {
        return false;
    }
    const Matrix<double>& plane = image->intensity;
    // A fit needs the label map, the mask and the plane of one size.
    const bool fits =
        label_map != nullptr && plane.rows == label_map->rows && plane.cols == label_map->cols &&
        (mask == nullptr || (mask->rows == label_map->rows && mask->cols == label_map->cols));
    // With a window over the whole map and a batch of positive labels (the fit would also take
    // labels 0 and below, which the pass leaves out) the fit sums the plane over the pass's
    // pixels in the pass's order on its way.
    const bool whole = fits && a > 0 && row0 <= 0 && col0 <= 0 && row1 >= label_map->rows - 1 &&
                       col1 >= label_map->cols - 1;
    if (fits) {
        const Matrix<double>* planes[1] = {&plane};
        std::vector<mcmcSurfacePatch>* outs[1] = {&batch_surfaces};
        ForComponentRanges(a, b, [&](int lo, int hi) {
            if (lo == 0 && hi == b) {
                SurfaceBatchSums sums;
                FitSurfacePatches(*label_map, a, b, mask, planes, outs, whole ? &sums : nullptr);
                if (whole) {
                    batch_means = sums.value_sums;
                    batch_pixel_counts = sums.counts;
                }
                return;
            }
            // A range's patches and sums are the whole batch's entries lo .. hi - 1.
            std::vector<mcmcSurfacePatch> part;
            std::vector<mcmcSurfacePatch>* range_outs[1] = {&part};
            SurfaceBatchSums range;
            // Rows without a label of the range add nothing to its fit.
            int r0 = 0;
            int r1 = label_map->rows - 1;
            NarrowToComponentRows(a + lo, a + hi - 1, r0, r1);
            FitSurfacePatches(*label_map, a + lo, hi - lo, mask, planes, range_outs,
                              whole ? &range : nullptr, r0, r1 + 1);
            std::copy(part.begin(), part.end(), batch_surfaces.begin() + lo);
            if (whole) {
                std::copy(range.counts.begin(), range.counts.end(),
                          batch_pixel_counts.begin() + lo);
                std::copy(range.value_sums.begin(), range.value_sums.end(),
                          batch_means.begin() + lo);
            }
        });
    }
    if (!whole) {
        ForEachComponentRunShared(a, b, plane.rows, plane.cols,
                                  [&](int i, int r, int first, int last) {
                                      const double* values = plane.row_ptrs[r];
                                      double sum = batch_means[i];
                                      for (int c = first; c < last; ++c) {
                                          sum += values[c];
                                      }
                                      batch_means[i] = sum;
                                      batch_pixel_counts[i] += last - first;
                                  });
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (batch_pixel_counts[i] > 0) {
            batch_means[i] /= batch_pixel_counts[i];
        }
    }
    if (n == 0) {
        return false;
    }
    mean = batch_means[0];
    surface = batch_surfaces[0];
    return batch_pixel_counts[0] > 0;
}

void mcmcModelIntensitySurface::EstimateFromRegions(const int*, int count, mcmcLayerRegion*)
{
    EstimateMeans(1, count);
}

bool mcmcModelIntensitySurface::EstimateCovariances(int a, int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    num_pixels = 0;
    batch_pixel_counts.assign(n, 0);
    AllocBatchVariances(b);
    struct Sums {
        double inner_squares = 0;
        int inner = 0;
        int near = 0;
        int far = 0;
    };
    std::vector<Sums> sums(n);
    if (image != nullptr && batch_surfaces.size() >= n) {
        const Matrix<double>& plane = image->intensity;
        const std::vector<double>& bases =
            KeptSurfaceBases(label_map != nullptr ? label_map->cols : 0);
        const std::vector<double>& row_bases =
            KeptSurfaceBases(label_map != nullptr ? label_map->rows : 0);
        ForComponentRanges(a, b, [&](int lo, int hi) {
            std::vector<double> run_surface(static_cast<std::size_t>(std::max(plane.cols, 0)));
            ForEachComponentRun(a + lo, hi - lo, plane.rows, plane.cols,
                                [&](int j, int r, int first, int last) {
                                    const int i = lo + j;
                                    mcmcSurfaceRow(batch_surfaces[i], r, row_bases)
                                        .Values(first, last, bases, run_surface.data());
                                    const double* values = plane.row_ptrs[r] + first;
                                    Sums s = sums[i];
                                    double squares = batch_variances[i];
                                    for (int x = 0; x < last - first; ++x) {
                                        const double res = values[x] - run_surface[x];
                                        const double magnitude = std::fabs(res);
                                        s.near += magnitude < kNearResidual ? 1 : 0;
                                        if (magnitude <= kInnerResidual) {
                                            s.inner_squares += res * res;
                                            ++s.inner;
                                        } else {
                                            ++s.far;
                                        }
                                        squares += res * res;
                                    }
                                    sums[i] = s;
                                    batch_variances[i] = squares;
                                    batch_pixel_counts[i] += last - first;
                                });
        });
    }
    // A table takes its exponentials: the components' tables are shared out as well.
    ForComponentRanges(a, b, [&](int lo, int hi) {
        for (int i = lo; i < hi; ++i) {
            const int count = batch_pixel_counts[i];
            const Sums& s = sums[i];
            double v = 1.0;
            if (count > 1) {
                if (count > kRobustPixels && static_cast<double>(s.near) / count > kNearShare &&
                    static_cast<double>(s.far) / count < kFarShare) {
                    v = s.inner_squares / s.inner;
                } else {
                    v = batch_variances[i] / (count - 1);
                }
            }
            if (v < kVarianceFloor) {
                v = kVarianceFloor;
            }
            batch_variances[i] = v;
            BuildResidualTable(batch_residual_tables[i], v);
        }
    });
    if (n > 0) {
        variance = batch_variances[0];
        residual_table = batch_residual_tables[0];
        num_pixels = batch_pixel_counts[0];
    }
    return true;
}

bool mcmcModelIntensitySurface::ComputeEnergies(int a, int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    AllocateBatch(b);
    // A clone scores one label with its own parameters.
    if (batch_variances.empty()) {
        batch_variances.assign(n, variance);
        batch_surfaces.assign(n, surface);
        batch_residual_tables.assign(n, residual_table);
    }
    std::vector<double> sums(n, 0.0);
    std::vector<double> splits(n, 0.0);
    std::vector<int> counts(n, 0);
    if (image != nullptr) {
        const Matrix<double>& plane = image->gray_plane;
        const std::vector<double>& bases =
            KeptSurfaceBases(label_map != nullptr ? label_map->cols : 0);
        const std::vector<double>& row_bases =
            KeptSurfaceBases(label_map != nullptr ? label_map->rows : 0);
        ForComponentRanges(a, b, [&](int lo, int hi) {
            std::vector<double> run_surface(static_cast<std::size_t>(std::max(plane.cols, 0)));
            std::vector<double> energies(run_surface.size());
            std::vector<double> split_terms(run_surface.size());
            ForEachComponentRun(
                a + lo, hi - lo, plane.rows, plane.cols, [&](int j, int r, int first, int last) {
                    const int i = lo + j;
                    const auto k = static_cast<std::size_t>(i);
                    const mcmcSurfacePatch& s =
                        k < batch_surfaces.size() ? batch_surfaces[k] : surface;
                    const mcmcHistogram& table = k < batch_residual_tables.size()
                                                     ? batch_residual_tables[k]
                                                     : residual_table;
                    mcmcSurfaceRow(s, r, row_bases).Values(first, last, bases, run_surface.data());
                    const double* values = plane.row_ptrs[r] + first;
                    const int length = last - first;
                    RunEnergies(values, run_surface.data(), length, table, pixel_cost,
                                energies.data(), split_terms.data());
                    AddRunTerms(energies.data(), split_terms.data(), length, sums[i], splits[i]);
                    counts[i] += length;
                });
        });
    }
    for (std::size_t i = 0; i < n; ++i) {
        FinishComponent(static_cast<int>(i), sums[i], splits[i], counts[i]);
    }
    TakeComponentZero();
    return true;
}

void mcmcModelIntensitySurface::AdjustEnergy(int label, const PixelList& added,
                                             const PixelList& removed)
{
    tessel::AdjustGreyEnergy(
        *this, label, added, removed, [&](const Matrix<double>& plane, int r, int c) {
            return Lookup(residual_table, std::fabs(tessel::GreyPlaneValue(plane, r, c) -
                                                    SurfaceRowValue(surface, r, c)));
        });
}

void mcmcModelIntensitySurface::PixelFeature(Matrix<double>& out, int row, int col)
{
    tessel::GreyPixelFeature(image, out, row, col);
}

double mcmcModelIntensitySurface::FeatureDistance(const Matrix<double>& feature)
{
    if (feature.rows * feature.cols < 1) {
        return 0;
    }
    const double d = mean - feature.data[0];
    return d * d;
}

double mcmcModelIntensitySurface::PixelEnergy(int row, int col, const Matrix<int>* m)
{
    if (image == nullptr) {
        return pixel_cost;
    }
    const Matrix<double>& plane = image->gray_plane;
    // The surface is taken at the pixel itself for every position of the block.
    const double s = SurfaceRowValue(surface, row, col);
    return tessel::BlockAveragedEnergy(
        plane.rows, plane.cols, m, row, col, pixel_cost,
        [&](int r, int c) { return Lookup(residual_table, std::fabs(plane.row_ptrs[r][c] - s)); });
}

mcmcRegionModel* mcmcModelIntensitySurface::CloneComponent(int i)
{
    auto* clone = new (std::nothrow) mcmcModelIntensitySurface;
    if (clone == nullptr) {
        return nullptr;
    }
    clone->CopyComponent(*this, i);
    return clone;
}

void mcmcModelIntensitySurface::CopyComponent(const mcmcModelIntensitySurface& batch, int i)
{
    *this = batch;
    if (i <= 0 || !TakeComponent(batch, i)) {
        return;
    }
    const auto k = static_cast<std::size_t>(i);
    if (k < batch.batch_surfaces.size()) {
        surface = batch.batch_surfaces[k];
    }
    if (k < batch.batch_means.size()) {
        mean = batch.batch_means[k];
    }
    if (k < batch.batch_variances.size()) {
        variance = batch.batch_variances[k];
    }
    if (k < batch.batch_residual_tables.size()) {
        tessel::AssignTable(residual_table, batch.batch_residual_tables[k]);
    }
}

bool mcmcModelIntensitySurface::GiveComponentInPlace(int i, mcmcRegionModel& held)
{
    if (&held == this || held.type != type) {
        return false;
    }
    // The factory makes every model of this type code of this class.
    auto& target = static_cast<mcmcModelIntensitySurface&>(held);
    // The clone's creation draws, then the held model's new sampler's.
    tessel::TakeCreationDraws(type);
    target.ResetAsCreated();
    // The assignment from the clone would copy each of these fields as it stands.
    target.CopyComponent(*this, i);
    return true;
}

void mcmcModelIntensitySurface::PrepareSampler()
{
    residual_sampler.Set(0, std::sqrt(variance), 1.0);
}

bool mcmcModelIntensitySurface::Synthesize(Matrix<double>& out, int row, int col)
{
    tessel::EnsureFeatureSize(out);
    double v = SurfaceRowValue(surface, row, col) + residual_sampler.SampleFromTable();
    if (!(v >= 0)) {
        v = 0;
    } else if (v > 255) {
        v = 255;
    }
    out.data[0] = v;
    out.data[1] = v;
    out.data[2] = v;
    return true;
}

void mcmcModelIntensitySurface::SynthesizeRun(int row, int first, int last, Matrix<double>&,
                                              double* values, bool* final_values)
{
    if (last <= first) {
        return;
    }
    const int n = last - first;
    // The draws first, in the values' room, then spread from the back so none is overwritten
    // before it is read.
    residual_sampler.SamplesFromTable(n, values);
    // SurfaceRowValue's row, made once for the run.
    const mcmcSurfaceRow surface_row(surface, row);
    for (int j = n - 1; j >= 0; --j) {
        double v = surface_row.Value(first + j) + values[j];
        if (!(v >= 0)) {
            v = 0;
        } else if (v > 255) {
            v = 255;
        }
        values[3 * j] = v;
        values[3 * j + 1] = v;
        values[3 * j + 2] = v;
        final_values[j] = true;
    }
}

bool mcmcModelIntensitySurface::MeanAt(Matrix<double>& out, int row, int col)
{
    tessel::SetGreyFeature(out, SurfaceRowValue(surface, row, col));
    return true;
}

void mcmcModelIntensitySurface::Describe(char* buffer, std::size_t size)
{
    if (buffer == nullptr || size == 0) {
        return;
    }
    const double per_pixel = num_pixels != 0 ? data_energy / num_pixels : 0.0;
    std::snprintf(buffer, size, "%.2f(%.5f) surface %.1f:%.1f", energy, per_pixel, mean, variance);
}

void mcmcModelIntensitySurface::ParameterVector(Matrix<double>& out)
{
    out.SetDimension(1, 1);
    out.data[0] = mean;
}

int mcmcModelIntensitySurface::Size()
{
    return surface.DataSize();
}

void mcmcModelIntensitySurface::ClearBatch()
{
    mcmcRegionModel::ClearBatch();
    batch_means.clear();
    batch_variances.clear();
    batch_residual_tables.clear();
    batch_surfaces.clear();
}
