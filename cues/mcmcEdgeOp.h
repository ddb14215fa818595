#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"

namespace tessel {

/// The dominant eigenvector of one pixel's colour structure tensor (gxx, gyy, gxy): its
/// magnitude is the square root of the larger eigenvalue, (x, y) the vector along it.
/// The discriminant is clamped at 0: rounding can push it just below, and the NaN it would
/// give spreads through the threshold of the whole map.
void ColorGradientAt(double gxx, double gyy, double gxy, double& magnitude, double& x, double& y);

/// Matrix::ConvolveRows with a one-row kernel, the same doubles (each element's terms in tap
/// order from +0), sixteen columns at a time with their running sums held in registers. A NaN
/// result may carry another sign or payload than the matrix pass's.
Matrix<double> ConvolveRowsInRegisters(const Matrix<double>& plane, const Matrix<double>& kernel);
/// Matrix::ConvolveColumns with a one-column kernel, the same doubles, as the row pass.
Matrix<double> ConvolveColumnsInRegisters(const Matrix<double>& plane,
                                          const Matrix<double>& kernel);

}  // namespace tessel

/// One junction: its pixel and the angles (radians) of its `num` branches.
struct mcmcJunction {
    int row = 0;
    int col = 0;
    int num = 0;
    Matrix<double> angles;  // num x 1

    /// Copies the first `num` angles; asserts num >= 0.
    void Set(int num, int row, int col, const Matrix<double>& angles);
};

/// The junctions found in an image, with a mark map (1 at junction pixels, 0 elsewhere).
/// Owns its junction array.
class mcmcJunctionList {
public:
    mcmcJunctionList() = default;
    virtual ~mcmcJunctionList();
    mcmcJunctionList(const mcmcJunctionList&) = delete;
    mcmcJunctionList& operator=(const mcmcJunctionList&) = delete;

    virtual void Clear();

    /// `num` default junctions in place of the old ones; asserts num >= 0.
    void Allocate(int num);
    /// nullptr when i is outside 0..count-1.
    mcmcJunction* GetItem(int i);
    mcmcJunction* First();
    mcmcJunction* Next();
    /// Clears the mark map (when it has storage) and marks every junction's pixel that lies
    /// inside it.
    void MarkJunctions();

    Raster<int> mark_map;
    mcmcJunction* junctions = nullptr;
    int count = 0;
    int cursor = 0;
};

/// The colour edge operator: a colour raster of doubles (planes R, G, B in 0..255) with the
/// multi-channel gradient, its thinned edge strength and the junction detector.
class mcmcEdgeOp : public ColorRaster<double> {
public:
    mcmcEdgeOp() = default;

    /// Copies the image's size and its three byte planes.
    void SetImage(const ColorRaster<unsigned char>& image);

    /// Thinned edge strength at scale `sigma`; `threshold` is the fraction of the magnitude
    /// range below which nothing survives. x_out / y_out, when given, receive the gradient
    /// components. Mode 0 interpolates along the gradient; any other mode compares the axis
    /// neighbours only.
    Raster<double> DetectColorEdges(double sigma, double threshold, Matrix<double>* x_out,
                                    Matrix<double>* y_out, unsigned char mode);

    /// The gradient components DetectColorEdges hands out at scale `sigma`, and their
    /// magnitude when `magnitude` is given, without its L*u*v* update or thinning.
    void ColorGradient(double sigma, Matrix<double>& x, Matrix<double>& y,
                       Matrix<double>* magnitude) const;

    /// Pixels with corner value 1 whose window of edge orientations shows 2 to 5 separated
    /// peaks become junctions of `list`; the mark map takes the size of x.
    void DetectJunctions(const Matrix<double>& x, const Matrix<double>& y,
                         const Raster<unsigned char>& corners, const Raster<unsigned char>& edges,
                         mcmcJunctionList& list);

    void FindJunctions(double sigma, const Raster<unsigned char>& corners,
                       const Raster<unsigned char>& edges, mcmcJunctionList& list);
};

/// Non-maximum suppression of a gradient magnitude map (see mcmcEdgeOp::DetectColorEdges).
/// Only pixels at least 2 away from the border are examined; the rest stay 0.
Raster<double> NonMaxSuppress(const Matrix<double>& magnitude, const Matrix<double>& x,
                              const Matrix<double>& y, double threshold, unsigned char mode);

/// The peaks of a 12-bin circular orientation histogram, in the order they are taken: bins
/// under 2.5 never count, and a bin within one bin of an earlier peak is not a new one.
/// Returns the number of peaks and writes their bin indices (at most 12) to `peaks`.
int CountPeaks(const double histogram[12], int peaks[12]);
