#pragma once

#include "cues/mcmcSurfacePatch.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Rand.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class mcmcImageFeatures;
class mcmcRegionModel;

// What the colour gaussian, colour mixture and colour surface models share: the pixel feature,
// the distance to a mean, the energy clamp, the quadratic form of a regularised covariance and
// the eigen-axis sampler.

namespace tessel {

/// Per-pixel energy clamp of the colour models.
inline constexpr double kColorEnergyClamp = 15.0;
/// 3 ln sqrt(2 pi): the normalising term of a three-dimensional Gaussian, per pixel.
extern const double kLogNormal3;

inline double ClampColorEnergy(double x)
{
    return x > kColorEnergyClamp ? kColorEnergyClamp : x;
}

/// out (at least 3 x 1) := the pixel's integer (L*, u*, v*) as doubles; (0, 0, 0) outside the
/// colour image or without one.
void ColorPixelFeature(const mcmcImageFeatures* image, Matrix<double>& out, int row, int col);
/// Sum over the elements of mean of (f_i - mean_i)^2; 0 for an empty mean.
double ColorFeatureDistance(const Matrix<double>& mean, const Matrix<double>& feature);

/// One Gaussian of three channels ready for the pixel loops: its mean, the inverse of its
/// regularised covariance row by row and that covariance's clamped determinant.
struct Gaussian3 {
    double mean[3] = {0, 0, 0};
    double inverse[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    double determinant = 1;

    /// (d^T inverse d) / 2.
    double HalfQuadratic(const double d[3]) const
    {
        double s = 0;
        for (int j = 0; j < 3; ++j) {
            const double t =
                inverse[3 * j] * d[0] + inverse[3 * j + 1] * d[1] + inverse[3 * j + 2] * d[2];
            s += d[j] * t;
        }
        return s / 2;
    }
};

/// The mean as three doubles; zeros for one of fewer than three elements.
void ColorMeanValues(const Matrix<double>& m, double out[3]);

/// The one-line description of a colour model: energy, energy per pixel, the kind, the mean
/// colour and the covariance determinant.
void DescribeColorModel(char* buffer, std::size_t size, const char* kind, double energy,
                        double data_energy, int num_pixels, const Matrix<double>& mean,
                        double determinant);
/// A 3 x 1 zero vector.
ColumnVector<double> ZeroColor();
/// Every element of m is finite: what a record read back must hold before it is scored with.
bool AllFinite(const Matrix<double>& m);
/// means[i] := sums[3i ..] / counts[i] for every component, zeros for one without pixels.
void MeansFromSums(const std::vector<double>& sums, const std::vector<std::int32_t>& counts,
                   std::vector<ColumnVector<double>>& means);
/// MeansFromSums for the components lo .. hi - 1 alone: each is its own, so ranges of them may
/// be taken on several threads at once.
void MeansFromSums(const std::vector<double>& sums, const std::vector<std::int32_t>& counts,
                   std::vector<ColumnVector<double>>& means, std::size_t lo, std::size_t hi);
/// covariances[i] := the 3 x 3 scatter[9i ..] over counts[i] - 1 (the scatter itself for one
/// pixel or none), passed through the model's regularisation.
void CovariancesFromScatter(mcmcRegionModel& model, const std::vector<double>& scatter,
                            const std::vector<std::int32_t>& counts,
                            std::vector<Matrix<double>>& covariances);
/// CovariancesFromScatter for the components lo .. hi - 1 alone; the regularisation writes
/// only the matrix it is given, so ranges may be taken on several threads at once.
void CovariancesFromScatter(mcmcRegionModel& model, const std::vector<double>& scatter,
                            const std::vector<std::int32_t>& counts,
                            std::vector<Matrix<double>>& covariances, std::size_t lo,
                            std::size_t hi);
/// A component's pixel sum with the Gaussian's normalising terms for its count pixels.
inline double GaussianComponentEnergy(double sum, int count, double determinant)
{
    double e = sum;
    e += count * kLogNormal3;
    e += 0.5 * count * std::log(determinant);
    return e;
}
/// One pixel's energy at distance d from the model: (d^T inverse d) / 2 (0 without a 3 x 3
/// inverse) + ln D + kLogNormal3, where D is the determinant (at least 1) and, below floor,
/// the covariance is scored as scaled up to a determinant of floor.
double FlooredPixelEnergy(const Matrix<double>& inverse, double determinant, double floor,
                          const double d[3]);

/// A 3 x 3 copy of c (zeros when c is not 3 x 3) passed through the model's regularisation, so
/// an inversion never meets a singular matrix.
Matrix<double> RegularCovariance(mcmcRegionModel& model, const Matrix<double>& c);

/// What a 3 x 3 covariance derives, kept by a batch per component for the copies of its
/// components: the inverse of the regularised covariance, as InverseInto(RegularCovariance())
/// gives it (a component's Gaussian3 holds it), and ClampedDeterminantOf the covariance itself.
/// A function of the covariance's bits alone.
struct CovarianceDerivation {
    bool made = false;
    double from[9] = {};
    double inverse[9] = {};
    double determinant = 0;
};
/// Records c's derivation into d from the inverse of its Gaussian; nothing made unless c is
/// 3 x 3.
void RecordDerivation(CovarianceDerivation& d, const Matrix<double>& c, const double inverse[9]);
/// Entry k of the records when it was made from c's bits; null otherwise.
const CovarianceDerivation* DerivationOf(const std::vector<CovarianceDerivation>& records,
                                         std::size_t k, const Matrix<double>& c);

/// The Gaussian of mean (zeros when it is not 3 x 1) and the regularised c: its inverse and
/// max(|det|, 1).
Gaussian3 MakeGaussian3(mcmcRegionModel& model, const Matrix<double>& mean,
                        const Matrix<double>& c);
/// The elements of a 3 x 3 matrix row by row into out.
void CopyMatrix3(const Matrix<double>& m, double out[9]);

/// Jacobi eigen-decomposition of a 3 x 3 covariance: eigenvectors one per column, and sampler k
/// := a Gaussian of mean 0 and standard deviation sqrt(|lambda_k|) in steps of 1. Nothing for a
/// covariance that is not 3 x 3. An axis without spread (or a non-finite one) gets a
/// vanishing deviation, so it always draws 0.
void PrepareAxisSamplers(const Matrix<double>& covariance, Matrix<double>& eigenvectors,
                         DiscretePdfGaussian samplers[3]);
/// One draw per axis (three draws in all), truncated toward zero, rotated by the eigenvectors:
/// out := eigenvectors x z; z alone without eigenvectors.
void DrawAxisOffset(DiscretePdfGaussian samplers[3], const Matrix<double>& eigenvectors,
                    double out[3]);
/// DrawAxisOffset for count pixels in turn, the same draws giving the same offsets, pixel j's
/// at out[3j ..].
void DrawAxisOffsets(DiscretePdfGaussian samplers[3], const Matrix<double>& eigenvectors, int count,
                     double* out);

struct PreparedAxisDraws;

/// The axis samplers' draws for a whole picture in small tables, so that the samplers of all
/// regions stay in cache between renders: per axis, the value of every fine-table entry,
/// truncated toward zero, as a byte. Usable when each sampler has a fine table of 1001
/// entries whose values are all whole numbers a byte holds (not -0); valid until the samplers
/// change. The bytes are either the tables' own or, for a model, shared with the per-thread
/// store of prepared draws, which never writes them once made.
struct AxisTables {
    bool usable = false;
    std::vector<std::int8_t> entry_value[3];
    /// When set, the bytes are its; entry_value is then not read.
    std::shared_ptr<const PreparedAxisDraws> shared;

    /// The 1001 bytes of axis k of usable tables.
    const std::int8_t* Values(int k) const;
};
/// The tables of the samplers as they stand; not usable for samplers of another shape.
void PrepareAxisTables(const DiscretePdfGaussian samplers[3], AxisTables& tables);
/// PrepareAxisSamplers, then PrepareAxisTables, through a per-thread store of the last few
/// hundred 3 x 3 covariances prepared: both are a function of the covariance's bits alone
/// (the samplers' generators, which they leave alone, aside), so a covariance met again
/// takes copies of what it gave before. A run refits models to the covariances of regions
/// it tried before, and the copies of models a rejected move restores prepare again.
void PrepareAxisDraws(const Matrix<double>& covariance, Matrix<double>& eigenvectors,
                      DiscretePdfGaussian samplers[3], AxisTables& tables);
/// PrepareAxisDraws for a model that draws only through the functions below, which read the
/// tables whenever they are usable: a covariance the store holds gives its eigenvectors and
/// shares its tables, and leaves the samplers (their bins and tables no longer read) as an
/// earlier preparation left them, so no table is filled or made. A covariance that is not
/// 3 x 3 leaves shared tables as they are, as it leaves the samplers they were made from.
void PrepareSharedAxisDraws(const Matrix<double>& covariance, Matrix<double>& eigenvectors,
                            DiscretePdfGaussian samplers[3], AxisTables& tables);
/// DrawAxisOffset through the tables when they are usable, as DrawAxisOffsets below.
void DrawAxisOffset(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                    const Matrix<double>& eigenvectors, double out[3]);
/// DrawAxisOffsets through the tables of these samplers when they are usable (the same draws,
/// the same offsets and the samplers' generators left as those draws leave them), through the
/// samplers otherwise.
void DrawAxisOffsets(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                     const Matrix<double>& eigenvectors, int count, double* out);
/// DrawAxisOffsets through the tables, each offset then plus mean: out[3j + k] := offset k of
/// pixel j + mean[k].
void DrawAxisColours(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                     const Matrix<double>& eigenvectors, const double mean[3], int count,
                     double* out);
/// DrawAxisOffsets through usable tables into one array per component, planes[k][j] := out[3j
/// + k], when there are eigenvectors; false, with nothing drawn, otherwise.
bool DrawAxisOffsetPlanes(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                          const Matrix<double>& eigenvectors, int count, double* const planes[3]);
/// DrawAxisColours into one array per component, planes[k][j] := out[3j + k], when the tables
/// are usable and there are eigenvectors; false, with nothing drawn, otherwise.
bool DrawAxisColourPlanes(const AxisTables& tables, DiscretePdfGaussian samplers[3],
                          const Matrix<double>& eigenvectors, const double mean[3], int count,
                          double* const planes[3]);
/// Asks the cache for usable tables' bytes ahead of the draws.
void PrefetchAxisTables(const AxisTables& tables);

/// Surface values at one pixel without touching the patch: the arithmetic of
/// mcmcSurfacePatch::Evaluate, 0 for a patch that is not fitted.
double SurfaceValue(const mcmcSurfacePatch& patch, int row, int col);

/// SurfaceValue along one row: the row's factors of the sum taken once, each column's value
/// then computed with the same products in the same order, so the values are SurfaceValue's.
class SurfaceRow {
public:
    SurfaceRow(const mcmcSurfacePatch& patch, int row);
    double Value(int col) const
    {
        if (!m_fitted) {
            return 0.0;
        }
        double bc[4];
        ColumnBasis(col, bc);
        return ValueFromBasis(bc);
    }
    /// The column's basis values; rows with SameColumns share them.
    void ColumnBasis(int col, double bc[4]) const
    {
        Bernstein(m_wide ? col / m_col_span : 0.0, bc);
    }
    bool SameColumns(const SurfaceRow& other) const
    {
        return m_wide == other.m_wide && m_col_span == other.m_col_span;
    }
    /// Value at the column whose ColumnBasis is bc.
    double ValueFromBasis(const double bc[4]) const
    {
        if (!m_fitted) {
            return 0.0;
        }
        double s = 0.0;
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                s += m_row_terms[4 * i + j] * bc[j];
            }
        }
        return s;
    }
    static void Bernstein(double s, double b[4])
    {
        const double z = 1.0 - s;
        b[0] = z * z * z;
        b[1] = 3.0 * s * z * z;
        b[2] = 3.0 * s * s * z;
        b[3] = s * s * s;
    }

private:
    bool m_fitted = false;
    bool m_wide = false;
    double m_col_span = 1.0;
    /// control(i, j) x the row's basis value i.
    double m_row_terms[16] = {};
};

}  // namespace tessel
