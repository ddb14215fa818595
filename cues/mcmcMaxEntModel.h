#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/mcmcHistogram.h"

#include <cstdint>

/// Max-entropy model of the regions of a label map: per region, potentials on up to 20 pixel
/// features whose exp(-potential) marginals are learnt to match the region's observed feature
/// histograms, each feature on its own. The feature images and the label map belong to the
/// caller; built, learnt and dropped within one command.
class mcmcMaxEntModel {
public:
    static constexpr int kMaxFeatures = 20;

    mcmcMaxEntModel() = default;
    virtual ~mcmcMaxEntModel() = default;
    mcmcMaxEntModel(const mcmcMaxEntModel&) = delete;
    mcmcMaxEntModel& operator=(const mcmcMaxEntModel&) = delete;

    /// Regions have the labels first_label .. first_label + regions - 1; the rectangle (first
    /// and last column, first and last row) is inclusive and must lie inside the label map and
    /// every feature image. n features, 0 .. kMaxFeatures.
    virtual void Setup(int regions, int first_label, Matrix<int>* labels, int n, int first_col,
                       int last_col, int first_row, int last_row);
    /// Feature k (0 .. n - 1) reads `image`; its histograms span x1 .. x2 in bins of width d.
    virtual void SetFeature(int k, Matrix<double>* image, double x1, double x2, double d);
    virtual void Learn(int iterations);

    /// The step size of iteration c: 0.1, from 300 on 0.05, from 800 on 0.01.
    static double LearningRate(int c);

    Array2D<mcmcHistogramCell> potentials;
    Array2D<mcmcHistogram> observed;
    Array2D<mcmcHistogram> model_histograms;
    Matrix<double>* feature_images[kMaxFeatures] = {};
    std::int32_t feature_count = 0;
    std::int32_t first_col = 0;
    std::int32_t last_col = -1;
    std::int32_t first_row = 0;
    std::int32_t last_row = -1;
    std::int32_t region_count = 0;
    std::int32_t first_label = 0;
    Matrix<int>* label_image = nullptr;
    /// Normalising constants: regions x n here, regions x 1 for the colour model.
    Matrix<double> partition;

protected:
    /// Counts every labelled pixel of the rectangle into its region's observed histograms,
    /// then normalises them.
    void CountObserved();
};

/// Max-entropy colour model: six marginals of a colour (x, y, z, x + y, x + z, y + z) coupled
/// through a walk over the 3-D grid of x, y and z, from which a picture can be drawn.
class mcmcMaxEntColorModel : public mcmcMaxEntModel {
public:
    mcmcMaxEntColorModel() = default;

    using mcmcMaxEntModel::Setup;
    void Learn(int iterations) override;
    /// The base setup with six features and one normalising constant per region.
    virtual void Setup(int regions, int first_label, Matrix<int>* labels, int first_col,
                       int last_col, int first_row, int last_row);
    /// The six feature images with, per feature, the histogram range min .. max and bin width
    /// step (six entries each; the first three also span the grid).
    virtual void SetGrid(Matrix<double>* x, Matrix<double>* y, Matrix<double>* z,
                         Matrix<double>* xy, Matrix<double>* xz, Matrix<double>* yz,
                         const Matrix<double>& min, const Matrix<double>& max,
                         const Matrix<double>& step);
    /// Draws every pixel's L*u*v* from region 0's learnt distribution over the grid, row by
    /// row: the distribution's construction takes two draws of the system generator, then
    /// each pixel one.
    virtual void Synthesize(ColorRaster<unsigned char>& picture);

    /// exp(-E) of region `region` at grid point (x, y, z).
    double Weight(int region, double x, double y, double z) const;

    ColumnVector<double> grid_min;
    ColumnVector<double> grid_max;
    ColumnVector<double> grid_step;

private:
    /// Calls visit(x, y, z) at every grid point, each axis from its minimum while not above
    /// its maximum, in steps accumulated by repeated addition; x outermost.
    template <class Visit>
    void WalkGrid(Visit visit) const;
};
