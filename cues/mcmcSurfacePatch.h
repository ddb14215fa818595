#pragma once

#include "numeric/Matrix.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

/// A bicubic Bernstein surface of 4 x 4 control values spanning a whole image plane, fitted by
/// least squares to the values of one region. Image corners without region pixels are anchored
/// at the region's mean so the surface stays flat away from the region. Held by the surface
/// region models and the particle surfaces; copies keep the fitted surface only.
class mcmcSurfacePatch {
public:
    mcmcSurfacePatch() = default;
    virtual ~mcmcSurfacePatch() = default;
    /// Copies the surface (size, control values, basis, fitted state) but no pending system.
    mcmcSurfacePatch(const mcmcSurfacePatch& other);
    mcmcSurfacePatch& operator=(const mcmcSurfacePatch& other);

    /// Collects the pixels whose label is `label` (and whose mask, when given, is 0) plus the
    /// corner anchors, and sets up the least-squares system; the control values start at the
    /// region's mean. An empty region leaves the patch not fitted. labels, mask and values
    /// have one size.
    virtual void Fit(const Matrix<int>& labels, int label, const Matrix<int>* mask,
                     const Matrix<double>& values);
    /// Solves the system set up by Fit. Directions the points do not determine (a singular
    /// normal matrix) keep the region's mean, so the control values stay finite.
    virtual void Solve();
    /// The surface value at the pixel; 0.0 when not fitted.
    virtual double Evaluate(int row, int col);
    /// 32 once fitted (16 doubles in 32-bit words), 0 before.
    virtual int DataSize();
    /// Bernstein values at the pixel's row and column coordinates into basis_row / basis_col;
    /// nothing when not fitted. A plane one pixel high or wide has coordinate 0 across it.
    virtual void Basis(int row, int col);

    /// P(i, j) at index 4i + j.
    Matrix<double> control;
    /// num_points x 16, present from Fit until Solve.
    std::unique_ptr<Matrix<double>> design;
    Matrix<double> targets;
    /// 0 means not fitted.
    std::int32_t num_points = 0;
    std::int32_t patch_rows = 0;
    std::int32_t patch_cols = 0;
    ColumnVector<double> basis_row;
    ColumnVector<double> basis_col;
};

/// A patch's values along one row: the row's basis folded into four coefficients, so a
/// column's value takes four products. Every value of a patch taken through it agrees with
/// Evaluate to rounding; 0 throughout for a patch that is not fitted.
class mcmcSurfaceRow {
public:
    mcmcSurfaceRow(const mcmcSurfacePatch& patch, int row);
    /// The same, the row's basis taken from row_bases (SurfaceBases of a height) when it is
    /// the patch's height and holds the row.
    mcmcSurfaceRow(const mcmcSurfacePatch& patch, int row, const std::vector<double>& row_bases);
    /// The Bernstein values at column col of a plane cols wide.
    static void ColumnBasis(int col, int cols, double bc[4]);
    double Value(int col) const
    {
        double bc[4];
        ColumnBasis(col, width, bc);
        return ValueFromBasis(bc);
    }
    /// The value at the column whose ColumnBasis is bc.
    double ValueFromBasis(const double bc[4]) const
    {
        return fitted ? coefficients[0] * bc[0] + coefficients[1] * bc[1] +
                            coefficients[2] * bc[2] + coefficients[3] * bc[3]
                      : 0.0;
    }

    /// Values at columns first .. last - 1 into out[0 .. last - first - 1]; the column bases
    /// come from bases (SurfaceBases of a width) when it is the patch's width and covers
    /// the columns.
    void Values(int first, int last, const std::vector<double>& bases, double* out) const;

    /// The patch's width, which the column basis depends on.
    int width = 0;

private:
    bool fitted = false;
    double coefficients[4] = {};
};

/// The Bernstein values at every position 0 .. size - 1 along a side of a plane size long
/// (the ColumnBasis of every column of a plane that wide, the row basis of every row of one
/// that high): value j at position i at [j * size + i], so that a row's values along a run
/// come four columns at once.
std::vector<double> SurfaceBases(int size);
/// SurfaceBases(size), kept per thread for the last two sizes asked (a picture's passes ask
/// for its width and height again and again). The reference holds until the second call after
/// it on the same thread.
const std::vector<double>& KeptSurfaceBases(int size);

/// mcmcSurfaceRow(patch, row).Value(col).
double SurfaceRowValue(const mcmcSurfacePatch& patch, int row, int col);

/// Fits and solves one patch per label first .. first + count - 1 of one label map in a single
/// pass over it: patches[i] ends exactly as Fit(labels, first + i, mask, values) and then
/// Solve leave it, bit for bit, but without the points' targets. patches is resized to count.
void FitSurfacePatches(const Matrix<int>& labels, int first, int count, const Matrix<int>* mask,
                       const Matrix<double>& values, std::vector<mcmcSurfacePatch>& patches);

/// What a batch fit sums on its way besides the patches, for the models' means: per label
/// first + i, its pixels (mask 0) and, per plane p, the sum of the plane's values over them in
/// raster order.
struct SurfaceBatchSums {
    std::vector<std::int32_t> counts;
    /// At [number of planes * i + p].
    std::vector<double> value_sums;
};

/// The same for several value planes of the label map's size: patches[p] for planes[p]. The
/// planes share the points and the normal matrix, so each extra plane costs little. sums,
/// when given, receives the batch's counts and value sums. Only the rows row_begin ..
/// row_end - 1 are swept for the labels' pixels: a caller that knows no other row holds one
/// passes over the rest.
void FitSurfacePatches(const Matrix<int>& labels, int first, int count, const Matrix<int>* mask,
                       std::span<const Matrix<double>* const> planes,
                       std::span<std::vector<mcmcSurfacePatch>* const> patches,
                       SurfaceBatchSums* sums = nullptr, int row_begin = 0,
                       int row_end = std::numeric_limits<int>::max());
