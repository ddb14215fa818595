/*
 * Fits exponential models to the feature histograms of labelled regions, lowering the potential of
 * bins the model underrates and raising it where the model overrates. The base model treats a
 * region's features as independent one-dimensional distributions, while the colour model couples
 * six features through one joint weight over a three-dimensional grid. Setup sizes the tables,
 * SetFeature or SetGrid gives them ranges and images, and Learn then counts pixels and iterates.
 * Synthesize needs a finished Learn, since it divides by the partition sum computed at its end.
 * Label and feature images are held by pointer and must outlive the learning.
 */
#include "cues/mcmcMaxEntModel.h"

#include "numeric/zelt_Rand.h"
#include "platform/Assert.h"

#include <cmath>

namespace {

constexpr int kColorFeatures = 6;

/// Adds w to the bin of x, or to the mass below or above the range unless those are ignored.
void AddAt(mcmcHistogram& h, double x, double w)
{
    // With x_min 0 and d 2, x = 5 gives 2.5 and lands in bin 2. The index stays a double until it
    // is known to be in range, because converting a huge value to int is undefined.
    const double b = std::floor((x - h.x_min) / h.d);
    // NaN fails both range tests below and would otherwise reach the bin access.
    if (std::isnan(b)) {
        return;
    }
    if (b < 0) {
        if (!h.ignore_outside) {
            h.below += w;
        }
    } else if (b >= h.count) {
        if (!h.ignore_outside) {
            h.above += w;
        }
    } else {
        h.bins[static_cast<int>(b)] += w;
    }
}

}  // namespace

// The window bounds are inclusive. Tables get one row per region and one column per feature, and
// row 0 stands for first_label.
void mcmcMaxEntModel::Setup(int regions, int first_label_, Matrix<int>* labels, int n,
                            int first_col_, int last_col_, int first_row_, int last_row_)
{
    // The feature table has kMaxFeatures slots.
    TESSEL_ASSERT(n >= 0 && n <= kMaxFeatures);
    region_count = regions;
    first_label = first_label_;
    label_image = labels;
    feature_count = n;
    first_col = first_col_;
    last_col = last_col_;
    first_row = first_row_;
    last_row = last_row_;
    potentials.SetDimension(regions, n);
    observed.SetDimension(regions, n);
    model_histograms.SetDimension(regions, n);
    partition.SetDimension(regions, n);
}

void mcmcMaxEntModel::SetFeature(int k, Matrix<double>* image, double x1, double x2, double d)
{
    TESSEL_ASSERT(k >= 0 && k < feature_count);
    feature_images[k] = image;
    for (int r = 0; r < region_count; ++r) {
        potentials.Data(r, k).Set(x1, x2, d);
        observed.Data(r, k).Set(x1, x2, d);
        model_histograms.Data(r, k).Set(x1, x2, d);
        // Counting adds to these bins without clearing them, so they have to start at zero here.
        observed.Data(r, k).Init(0);
    }
}

double mcmcMaxEntModel::LearningRate(int c)
{
    if (c < 300) {
        return 0.1;
    }
    // Iterations 0 to 299 move by 0.1, 300 to 799 by 0.05 and later ones by 0.01: coarse steps
    // first, then finer ones to settle.
    return c < 800 ? 0.05 : 0.01;
}

void mcmcMaxEntModel::CountObserved()
{
    const int last_label = first_label + region_count - 1;
    for (int r = first_row; r <= last_row; ++r) {
        for (int c = first_col; c <= last_col; ++c) {
            const int v = label_image->Data(r, c);
            // With first_label 3 and two regions, labels 3 and 4 go to rows 0 and 1 and the rest
            // are skipped. Labels of 0 or less never count, even if first_label would admit them.
            if (v <= 0 || v < first_label || v > last_label) {
                continue;
            }
            for (int k = 0; k < feature_count; ++k) {
                AddAt(observed.Data(v - first_label, k), feature_images[k]->Data(r, c), 1.0);
            }
        }
    }
    // Turns counts into proportions, so regions of different size can be compared with the model
    // on the same scale.
    for (int i = 0; i < region_count * feature_count; ++i) {
        observed.data[i].Normalize();
    }
}

void mcmcMaxEntModel::Learn(int iterations)
{
    CountObserved();
    for (int r = 0; r < region_count; ++r) {
        for (int k = 0; k < feature_count; ++k) {
            // Equal potentials make the first model uniform: no bin is preferred until the
            // observed data pulls on it.
            potentials.Data(r, k).Init(1.0);
            partition.Data(r, k) = potentials.Data(r, k).ExpSumAndMean();
        }
    }
    for (int c = 0; c < iterations; ++c) {
        const double rate = LearningRate(c);
        for (int r = 0; r < region_count; ++r) {
            for (int k = 0; k < feature_count; ++k) {
                mcmcHistogram& model = model_histograms.Data(r, k);
                mcmcHistogramCell& potential = potentials.Data(r, k);
                const mcmcHistogram& seen = observed.Data(r, k);
                model.Init(0);
                const double z = partition.Data(r, k);
                for (int i = 0; i < model.count; ++i) {
                    // A low potential means a high probability. The divisor belongs to the
                    // potentials as they stood after the previous update.
                    model.bins[i] = std::exp(-potential.bins[i]) / z;
                }
                model.Normalize();
                for (int i = 0; i < potential.count; ++i) {
                    // If a bin holds 0.5 of the observed mass but 0.3 of the model's, at rate 0.1
                    // its potential drops by 0.02, which raises its share in the next round.
                    potential.bins[i] -= rate * (seen.bins[i] - model.bins[i]);
                }
                // Has to follow the update, because the next iteration divides by this value.
                partition.Data(r, k) = potential.ExpSumAndMean();
            }
        }
    }
}

void mcmcMaxEntColorModel::Setup(int regions, int first_label_, Matrix<int>* labels, int first_col_,
                                 int last_col_, int first_row_, int last_row_)
{
    mcmcMaxEntModel::Setup(regions, first_label_, labels, kColorFeatures, first_col_, last_col_,
                           first_row_, last_row_);
    // Replaces the base's one value per feature: the six features share a single joint
    // distribution, so a region has one sum.
    partition.SetDimension(regions, 1);
}

void mcmcMaxEntColorModel::SetGrid(Matrix<double>* x, Matrix<double>* y, Matrix<double>* z,
                                   Matrix<double>* xy, Matrix<double>* xz, Matrix<double>* yz,
                                   const Matrix<double>& min, const Matrix<double>& max,
                                   const Matrix<double>& step)
{
    TESSEL_ASSERT(feature_count == kColorFeatures);
    // This order is a contract: Weight and Learn pair slots 3, 4 and 5 with x + y, x + z and y +
    // z, and min, max and step need six entries in the same order.
    Matrix<double>* images[kColorFeatures] = {x, y, z, xy, xz, yz};
    grid_min.SetDimension(kColorFeatures, 1);
    grid_max.SetDimension(kColorFeatures, 1);
    grid_step.SetDimension(kColorFeatures, 1);
    for (int j = 0; j < kColorFeatures; ++j) {
        feature_images[j] = images[j];
        grid_min.data[j] = min.data[j];
        grid_max.data[j] = max.data[j];
        grid_step.data[j] = step.data[j];
    }
    for (int r = 0; r < region_count; ++r) {
        for (int j = 0; j < kColorFeatures; ++j) {
            potentials.Data(r, j).Set(grid_min.data[j], grid_max.data[j], grid_step.data[j]);
            observed.Data(r, j).Set(grid_min.data[j], grid_max.data[j], grid_step.data[j]);
            model_histograms.Data(r, j).Set(grid_min.data[j], grid_max.data[j], grid_step.data[j]);
            observed.Data(r, j).Init(0);
        }
    }
}

template <class Visit>
void mcmcMaxEntColorModel::WalkGrid(Visit visit) const
{
    // Steps must be above zero or the walk never ends. The upper bound is included when the
    // additions land on it: 0 to 10 by 5 visits 0, 5 and 10, or 27 points with three such axes.
    for (double x = grid_min.data[0]; x <= grid_max.data[0]; x += grid_step.data[0]) {
        for (double y = grid_min.data[1]; y <= grid_max.data[1]; y += grid_step.data[1]) {
            for (double z = grid_min.data[2]; z <= grid_max.data[2]; z += grid_step.data[2]) {
                visit(x, y, z);
            }
        }
    }
}

double mcmcMaxEntColorModel::Weight(int region, double x, double y, double z) const
{
    const mcmcHistogramCell* p = potentials[region];
    const double e = p[0].ValueAt(x) + p[1].ValueAt(y) + p[2].ValueAt(z) + p[3].ValueAt(x + y) +
                     p[4].ValueAt(x + z) + p[5].ValueAt(y + z);
    // Unnormalised; dividing by the region's partition sum gives a probability. With all six
    // potentials at 1 the weight is exp(-6), about 0.0025.
    return std::exp(-e);
}

void mcmcMaxEntColorModel::Learn(int iterations)
{
    CountObserved();
    for (int i = 0; i < region_count * feature_count; ++i) {
        observed.data[i].Normalize();
        potentials.data[i].Init(1.0);
    }
    for (int c = 0; c < iterations; ++c) {
        const double rate = LearningRate(c);
        for (int r = 0; r < region_count; ++r) {
            mcmcHistogram* model = model_histograms[r];
            for (int j = 0; j < kColorFeatures; ++j) {
                model[j].Init(0);
            }
            // One walk collects all six marginals of the joint model under the same potentials,
            // which change only after it ends. The cost is a full grid walk per region and
            // iteration.
            WalkGrid([&](double x, double y, double z) {
                const double w = Weight(r, x, y, z);
                AddAt(model[0], x, w);
                AddAt(model[1], y, w);
                AddAt(model[2], z, w);
                AddAt(model[3], x + y, w);
                AddAt(model[4], x + z, w);
                AddAt(model[5], y + z, w);
            });
            for (int j = 0; j < kColorFeatures; ++j) {
                // Scaling the marginals here makes the partition sum unnecessary during the
                // iterations.
                model[j].Normalize();
                mcmcHistogramCell& potential = potentials.Data(r, j);
                const mcmcHistogram& seen = observed.Data(r, j);
                for (int i = 0; i < potential.count; ++i) {
                    potential.bins[i] -= rate * (seen.bins[i] - model[j].bins[i]);
                }
            }
        }
    }
    // Computed once from the final potentials, as only the finished model needs its absolute
    // scale.
    partition.SetDimension(region_count, 1);
    for (int r = 0; r < region_count; ++r) {
        double z_sum = 0;
        WalkGrid([&](double x, double y, double z) { z_sum += Weight(r, x, y, z); });
        partition.Data(r, 0) = z_sum;
    }
}

void mcmcMaxEntColorModel::Synthesize(ColorRaster<unsigned char>& picture)
{
    DiscretePdf3D pdf;
    pdf.Set(grid_min.data[0], grid_max.data[0], grid_step.data[0], grid_min.data[1],
            grid_max.data[1], grid_step.data[1], grid_min.data[2], grid_max.data[2],
            grid_step.data[2]);
    // The picture is drawn from the first region's model only.
    const double z0 = partition.Data(0, 0);
    WalkGrid([&](double x, double y, double z) {
        int i = 0;
        int j = 0;
        int k = 0;
        pdf.CellIndex(i, j, k, x, y, z);
        // CellIndex may yield an index outside the grid, and such a point is dropped rather than
        // written out of bounds.
        if (i < 0 || i >= pdf.grid.ndim1 || j < 0 || j >= pdf.grid.ndim2 || k < 0 ||
            k >= pdf.grid.ndim3) {
            return;
        }
        pdf.grid.At(i, j, k) = Weight(0, x, y, z) / z0;
    });
    pdf.BuildSamplingTable();

    const int ny = pdf.grid.ndim2;
    const int nz = pdf.grid.ndim3;
    // Before any draw has landed, the grid's first point stands in for the previous pixel.
    int luv[3] = {static_cast<int>(pdf.x_min), static_cast<int>(pdf.y_min),
                  static_cast<int>(pdf.z_min)};
    for (int r = 0; r < picture.rows; ++r) {
        for (int c = 0; c < picture.cols; ++c) {
            const double t = pdf.rng.Next() / pdf.resolution;
            // A draw outside the table leaves luv alone, so the pixel repeats the previous colour.
            if (t >= 0 && t < pdf.table.rows) {
                const int cell = pdf.table.data[static_cast<int>(t)];
                // Undoes cell = (i * ny + j) * nz + k. With ny 4 and nz 5, cell 47 gives k = 2, j
                // = 9 % 4 = 1 and i = 47 / 20 = 2.
                const int k = cell % nz;
                const int j = (cell / nz) % ny;
                const int i = cell / (nz * ny);
                // The cast cuts toward zero, so -7.5 becomes -7.
                luv[0] = static_cast<int>(i * pdf.dx + pdf.x_min);
                luv[1] = static_cast<int>(j * pdf.dy + pdf.y_min);
                luv[2] = static_cast<int>(k * pdf.dz + pdf.z_min);
            }
            picture.SetPixelLuv(r, c, luv[0], luv[1], luv[2]);
        }
    }
}
