#include "models/mcmcModelColorSurface.h"

#include "cues/mcmcImageFeatures.h"
#include "models/ColorModelSupport.h"
#include "models/mcmcModelRecord.h"
#include "platform/File.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <span>

namespace {

/// fn(c, surface) with the three surface values at each column of first .. last - 1; the
/// column bases come from the table (of bases.size() / 4 columns) when the patches are its
/// width.
template <class Fn>
void ForEachSurfaceValue(const mcmcSurfaceRow rows[3], const std::vector<double>& bases, int first,
                         int last, Fn fn)
{
    const int table_cols = static_cast<int>(bases.size() / 4);
    const bool tabled = rows[0].width == table_cols && rows[1].width == table_cols &&
                        rows[2].width == table_cols && first >= 0 && last <= table_cols;
    for (int c = first; c < last; ++c) {
        double surface[3];
        if (tabled) {
            const double* bc = &bases[4 * static_cast<std::size_t>(c)];
            for (int k = 0; k < 3; ++k) {
                surface[k] = rows[k].ValueFromBasis(bc);
            }
        } else {
            for (int k = 0; k < 3; ++k) {
                surface[k] = rows[k].Value(c);
            }
        }
        fn(c, surface);
    }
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
    if (covariance.rows * covariance.cols > 0) {
        determinant = covariance.ClampedDeterminant();
    }
    for (int c = 0; c < 3; ++c) {
        surfaces[c] = other.surfaces[c];
    }
    return *this;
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

bool mcmcModelColorSurface::EstimateMeans(int a, int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    batch_pixel_counts.assign(n, 0);
    AllocBatchMeans(b);
    const Matrix<double>* planes[3] = {};
    if (Planes(planes) && label_map != nullptr &&
        (mask == nullptr || (mask->rows == label_map->rows && mask->cols == label_map->cols))) {
        // A fit needs the label map, the mask and the plane of one size.
        const Matrix<double>* fitted[3] = {};
        std::vector<mcmcSurfacePatch>* outs[3] = {};
        std::size_t count = 0;
        for (int c = 0; c < 3; ++c) {
            if (planes[c]->rows == label_map->rows && planes[c]->cols == label_map->cols) {
                fitted[count] = planes[c];
                outs[count] = &batch_surfaces[c];
                ++count;
            }
        }
        FitSurfacePatches(*label_map, a, b, mask, std::span(fitted, count), std::span(outs, count));
    }
    std::vector<double> sums(3 * n, 0.0);
    if (Planes(planes)) {
        const int rows = std::min({planes[0]->rows, planes[1]->rows, planes[2]->rows});
        const int cols = std::min({planes[0]->cols, planes[1]->cols, planes[2]->cols});
        ForEachComponentPixel(a, b, rows, cols, [&](int i, int r, int c) {
            double* s = &sums[3 * i];
            for (int k = 0; k < 3; ++k) {
                s[k] += planes[k]->row_ptrs[r][c];
            }
            ++batch_pixel_counts[i];
        });
    }
    tessel::MeansFromSums(sums, batch_pixel_counts, batch_means);
    if (n > 0) {
        mean = batch_means[0];
        for (int c = 0; c < 3; ++c) {
            surfaces[c] = batch_surfaces[c][0];
        }
    }
    return n > 0 && batch_pixel_counts[0] > 0;
}

void mcmcModelColorSurface::EstimateFromRegions(const int*, int count, mcmcLayerRegion*)
{
    EstimateMeans(1, count);
}

bool mcmcModelColorSurface::EstimateCovariances(int a, int b)
{
    const std::size_t n = b > 0 ? static_cast<std::size_t>(b) : 0;
    num_pixels = 0;
    batch_pixel_counts.assign(n, 0);
    AllocBatchCovariances(b);
    std::vector<double> scatter(9 * n, 0.0);
    const Matrix<double>* planes[3] = {};
    if (Planes(planes) && batch_surfaces[0].size() >= n && batch_surfaces[1].size() >= n &&
        batch_surfaces[2].size() >= n) {
        const int rows = std::min({planes[0]->rows, planes[1]->rows, planes[2]->rows});
        const int cols = std::min({planes[0]->cols, planes[1]->cols, planes[2]->cols});
        const std::vector<double> bases =
            SurfaceColumnBases(label_map != nullptr ? label_map->cols : 0);
        ForEachComponentRun(a, b, rows, cols, [&](int i, int r, int first, int last) {
            const mcmcSurfaceRow surface_rows[3] = {
                {batch_surfaces[0][i], r}, {batch_surfaces[1][i], r}, {batch_surfaces[2][i], r}};
            const double* values[3] = {planes[0]->row_ptrs[r], planes[1]->row_ptrs[r],
                                       planes[2]->row_ptrs[r]};
            // The scatter is symmetric: its upper triangle is summed and mirrored.
            double s[6];
            for (int j = 0, m = 0; j < 3; ++j) {
                for (int k = j; k < 3; ++k, ++m) {
                    s[m] = scatter[9 * i + 3 * j + k];
                }
            }
            ForEachSurfaceValue(surface_rows, bases, first, last,
                                [&](int c, const double surface[3]) {
                                    double d[3];
                                    for (int k = 0; k < 3; ++k) {
                                        d[k] = surface[k] - values[k][c];
                                    }
                                    for (int j = 0, m = 0; j < 3; ++j) {
                                        for (int k = j; k < 3; ++k, ++m) {
                                            s[m] += d[j] * d[k];
                                        }
                                    }
                                });
            for (int j = 0, m = 0; j < 3; ++j) {
                for (int k = j; k < 3; ++k, ++m) {
                    scatter[9 * i + 3 * j + k] = s[m];
                    scatter[9 * i + 3 * k + j] = s[m];
                }
            }
            batch_pixel_counts[i] += last - first;
        });
    }
    tessel::CovariancesFromScatter(*this, scatter, batch_pixel_counts, batch_covariances);
    if (n > 0) {
        covariance = batch_covariances[0];
        inverse_covariance = covariance.Inverse();
    }
    return true;
}

bool mcmcModelColorSurface::ComputeEnergies(int a, int b)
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
    std::vector<tessel::Gaussian3> gaussians(n);
    for (std::size_t i = 0; i < n; ++i) {
        gaussians[i] =
            tessel::MakeGaussian3(*this, Matrix<double>(),
                                  i < batch_covariances.size() ? batch_covariances[i] : covariance);
    }
    // Components beyond the batch arrays score with the model's own surfaces.
    std::vector<const mcmcSurfacePatch*> patches(3 * n);
    for (std::size_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) {
            patches[3 * i + c] =
                i < batch_surfaces[c].size() ? &batch_surfaces[c][i] : &surfaces[c];
        }
    }
    std::vector<double> sums(n, 0.0);
    std::vector<double> splits(n, 0.0);
    std::vector<int> counts(n, 0);
    const Matrix<double>* planes[3] = {};
    if (Planes(planes)) {
        const int rows = std::min({planes[0]->rows, planes[1]->rows, planes[2]->rows});
        const int cols = std::min({planes[0]->cols, planes[1]->cols, planes[2]->cols});
        const std::vector<double> bases =
            SurfaceColumnBases(label_map != nullptr ? label_map->cols : 0);
        ForEachComponentRun(a, b, rows, cols, [&](int i, int r, int first, int last) {
            const mcmcSurfaceRow surface_rows[3] = {
                {*patches[3 * i], r}, {*patches[3 * i + 1], r}, {*patches[3 * i + 2], r}};
            const double* values[3] = {planes[0]->row_ptrs[r], planes[1]->row_ptrs[r],
                                       planes[2]->row_ptrs[r]};
            const tessel::Gaussian3 g = gaussians[i];
            double sum = sums[i];
            double split = splits[i];
            ForEachSurfaceValue(surface_rows, bases, first, last,
                                [&](int c, const double surface[3]) {
                                    double d[3];
                                    for (int k = 0; k < 3; ++k) {
                                        d[k] = std::fabs(values[k][c] - surface[k]);
                                    }
                                    const double e = tessel::ClampColorEnergy(g.HalfQuadratic(d));
                                    sum += e;
                                    split += tessel::ClampTo(e, 1, 3);
                                });
            sums[i] = sum;
            splits[i] = split;
            counts[i] += last - first;
        });
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double e =
            tessel::GaussianComponentEnergy(sums[i], counts[i], gaussians[i].determinant);
        FinishComponent(static_cast<int>(i), e, splits[i], counts[i]);
    }
    TakeComponentZero();
    return true;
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
    *clone = *this;
    if (i <= 0 || !clone->TakeComponent(*this, i)) {
        return clone;
    }
    const auto k = static_cast<std::size_t>(i);
    if (k < batch_means.size()) {
        clone->mean = batch_means[k];
    }
    if (k < batch_covariances.size()) {
        clone->covariance = batch_covariances[k];
        if (clone->covariance.rows * clone->covariance.cols > 0) {
            clone->inverse_covariance =
                tessel::RegularCovariance(*clone, clone->covariance).Inverse();
            clone->determinant = clone->covariance.ClampedDeterminant();
        }
    }
    for (int c = 0; c < 3; ++c) {
        if (k < batch_surfaces[c].size()) {
            clone->surfaces[c] = batch_surfaces[c][k];
        }
    }
    return clone;
}

void mcmcModelColorSurface::PrepareSampler()
{
    tessel::PrepareAxisSamplers(covariance, eigenvectors, axis_samplers);
}

bool mcmcModelColorSurface::Synthesize(Matrix<double>& out, int row, int col)
{
    double offset[3];
    tessel::DrawAxisOffset(axis_samplers, eigenvectors, offset);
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
    tessel::DrawAxisOffsets(axis_samplers, eigenvectors, last - first, values);
    const mcmcSurfaceRow rows[3] = {{surfaces[0], row}, {surfaces[1], row}, {surfaces[2], row}};
    for (int c = first; c < last; ++c) {
        double* v = values + 3 * static_cast<std::ptrdiff_t>(c - first);
        for (int k = 0; k < 3; ++k) {
            v[k] += rows[k].Value(c);
        }
        final_values[c - first] = false;
    }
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
