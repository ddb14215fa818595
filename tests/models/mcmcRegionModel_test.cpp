/*
 * Checks the numeric helpers and the batch walks reached through mcmcModelIntensity and
 * mcmcModelDelta. The helper tests call a method on a model with no inputs set and compare with
 * fixed numbers. The histogram and walk tests build a label map first and then hand the model
 * pointers to it through SetInputs, so the maps have to outlive the calls that read them. The walk
 * tests draw random maps from a fixed seed and take the pixel walk as the reference for the run
 * walk.
 */
#include "models/mcmcModelDelta.h"
#include "models/mcmcModelIntensity.h"
#include "tests/models/ModelFixtures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <vector>

namespace {

// Fills an n x n matrix in storage order. The list must hold n * n values, since k is not checked
// against the size.
Matrix<double> Square(std::initializer_list<double> values, int n)
{
    Matrix<double> m(n, n);
    int k = 0;
    for (double v : values) {
        m.data[k++] = v;
    }
    return m;
}

// One input and the result expected for it, coded by the diagonal: a nonzero value means that
// value times the identity, and 0, which no replacement uses, means the input comes back
// untouched.
struct RegularizeCase {
    const char* name;
    Matrix<double> input;
    double diagonal;  // 0: unchanged
};

TEST(mcmcRegionModel, RegularizeCovarianceReplacesNearlySingularMatrices)
{
    // On a 3x3 diagonal this gives a determinant of 10. For 2x2 matrices the replacement depends
    // on the input: determinant 5 gives sqrt(10), again a determinant of 10, while 0.001 and NaN
    // give the cube root too. The limit is strict, so 9.9 is replaced and 10 is kept.
    const double cube_root_10 = std::pow(10.0, 1.0 / 3.0);
    const RegularizeCase cases[] = {
        {"singular 3x3", Square({1, 2, 3, 2, 4, 6, 0, 0, 0}, 3), cube_root_10},
        {"zero 3x3", Square({0, 0, 0, 0, 0, 0, 0, 0, 0}, 3), cube_root_10},
        {"2x2 det 0.001", Square({0.001, 0, 0, 1}, 2), cube_root_10},
        {"2x2 det 5", Square({5, 0, 0, 1}, 2), std::sqrt(10.0)},
        {"3x3 det 0.01", Square({0.01, 0, 0, 0, 1, 0, 0, 0, 1}, 3), cube_root_10},
        {"3x3 det 9.9", Square({9.9, 0, 0, 0, 1, 0, 0, 0, 1}, 3), cube_root_10},
        {"3x3 det 10", Square({10, 0, 0, 0, 1, 0, 0, 0, 1}, 3), 0},
        {"2x2 det 20 with negative entries", Square({4, -2, -2, 6}, 2), 0},
        {"NaN entries", Square({NAN, 0, 0, 1}, 2), cube_root_10},
    };
    mcmcModelIntensity model;
    for (const RegularizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        // RegularizeCovariance works in place, so it gets a copy and c.input stays as the
        // reference for the unchanged cases.
        Matrix<double> m = c.input;
        model.RegularizeCovariance(m);
        const int n = m.rows;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                if (c.diagonal == 0) {
                    EXPECT_EQ(m.Data(i, j), c.input.Data(i, j));
                } else {
                    EXPECT_DOUBLE_EQ(m.Data(i, j), i == j ? c.diagonal : 0.0);
                }
            }
        }
    }
}

TEST(mcmcRegionModel, GaussianMassCoversTheGreyLevels)
{
    mcmcModelIntensity model;
    EXPECT_NEAR(model.GaussianMass(130, 25), 1.0, 1e-12);
    // The second argument is a variance, so the deviation is 5. Half the bell lies above 0, and
    // level 0 counted in full adds half its height: 0.5 + 0.3989 / 5 / 2 = 0.5399.
    EXPECT_NEAR(model.GaussianMass(0, 25), 0.5399, 1e-4);
    // A mean far outside the grey levels leaves every exponent above 700.
    EXPECT_EQ(model.GaussianMass(5000, 1), 0.0);
}

TEST(mcmcRegionModel, ClampsOfVarianceAndEnergy)
{
    mcmcModelDelta model;
    // The variance has a floor of 2 and is changed in place, while the energy has a ceiling of 30
    // and is returned.
    double v = 1.5;
    model.ClampVariance(v);
    EXPECT_EQ(v, 2.0);
    v = 2.5;
    model.ClampVariance(v);
    EXPECT_EQ(v, 2.5);
    EXPECT_EQ(model.ClampEnergy(29.5), 29.5);
    EXPECT_EQ(model.ClampEnergy(30.5), 30.0);
}

TEST(mcmcRegionModel, OrthogonalBasisIsOrthonormalAndNormalisesTheDirection)
{
    mcmcModelIntensity model;
    Matrix<double> e1, e2;
    Matrix<double> v(3, 1);
    v.data[0] = 0;
    v.data[1] = 0;
    v.data[2] = 1;
    model.OrthogonalBasis(e1, e2, v);
    EXPECT_EQ(e1.data[0], 0.0);
    EXPECT_EQ(e1.data[1], 1.0);
    EXPECT_EQ(e1.data[2], 0.0);
    EXPECT_EQ(e2.data[0], 1.0);
    EXPECT_EQ(e2.data[1], 0.0);
    EXPECT_EQ(e2.data[2], 0.0);

    const double directions[][3] = {{3, 4, 12}, {-1, 0.2, 0}, {0.1, -5, 0.3}, {2, 2, 2}};
    // The call scales v to unit length in place, for example (3, 4, 12) with length 13 becomes
    // (3/13, 4/13, 12/13), so v is refilled from the table on every pass.
    for (const auto& d : directions) {
        v.data[0] = d[0];
        v.data[1] = d[1];
        v.data[2] = d[2];
        model.OrthogonalBasis(e1, e2, v);
        auto dot = [](const Matrix<double>& a, const Matrix<double>& b) {
            return a.data[0] * b.data[0] + a.data[1] * b.data[1] + a.data[2] * b.data[2];
        };
        EXPECT_NEAR(dot(v, v), 1.0, 1e-12);
        EXPECT_NEAR(dot(e1, e1), 1.0, 1e-12);
        EXPECT_NEAR(dot(e2, e2), 1.0, 1e-12);
        EXPECT_NEAR(dot(e1, v), 0.0, 1e-12);
        EXPECT_NEAR(dot(e2, v), 0.0, 1e-12);
        EXPECT_NEAR(dot(e1, e2), 0.0, 1e-12);
    }

    // A zero vector has no direction: e1 still comes back with three rows, and v stays 0 instead
    // of becoming 0 / 0.
    v.data[0] = v.data[1] = v.data[2] = 0;
    model.OrthogonalBasis(e1, e2, v);
    EXPECT_EQ(e1.rows, 3);
    EXPECT_EQ(v.data[0], 0.0);
}

TEST(mcmcRegionModel, SetInputsSizesTheHistogramAndClusterHistogramSumsWindowPixels)
{
    mcmcImageFeatures f;
    tessel::test::SetGrey(f, 6, 8, [](int r, int c) { return 40.0 + 10 * r + c; });
    tessel::test::FixedIntensitySpace space;
    space.Setup(&f, {45, 90});
    Matrix<int> labels = tessel::test::MakeLabelMap(6, 8, [](int r, int) { return r < 3 ? 1 : 2; });
    Matrix<int> mask = tessel::test::MakeLabelMap(6, 8, [](int, int c) { return c == 0 ? 1 : 0; });

    mcmcModelIntensity model;
    model.SetImage(&f);
    // The window is given as first and last column, then first and last row, ends included. Label
    // 1 fills rows 0..2, which leaves rows 1..2 of the window, and column 20 is cut to 7, so 2 * 6
    // = 12 pixels count. The mask marks column 0, outside the window, and removes nothing.
    model.SetInputs(&labels, 2, 20, 1, 4, &space, &mask);
    EXPECT_EQ(model.cluster_histogram.rows, 2);
    EXPECT_EQ(model.cluster_histogram.cols, 1);

    Matrix<float> out;
    const Matrix<float> copy = model.ClusterHistogram(out, 1);
    // Rows 1..2 (label 1 inside the window), columns 2..7 (the window is clipped to the map).
    float expected[2] = {0, 0};
    for (int r = 1; r <= 2; ++r) {
        for (int c = 2; c < 8; ++c) {
            expected[0] += space.prob_maps[0].Data(r, c);
            expected[1] += space.prob_maps[1].Data(r, c);
        }
    }
    for (int k = 0; k < 2; ++k) {
        EXPECT_FLOAT_EQ(model.cluster_histogram.data[k], expected[k]);
        EXPECT_EQ(out.data[k], model.cluster_histogram.data[k]);
        EXPECT_EQ(copy.data[k], model.cluster_histogram.data[k]);
    }
    // Each pixel's memberships sum to 1: the histogram's total is the pixel count.
    EXPECT_NEAR(expected[0] + expected[1], 12.0, 1e-5);

    // A histogram already k x 1 keeps its contents on the next batch.
    model.SetInputs(&labels, 0, 7, 0, 5, &space, nullptr);
    EXPECT_EQ(model.cluster_histogram.data[0], copy.data[0]);
    EXPECT_EQ(model.label_map, &labels);
    EXPECT_EQ(model.mask, nullptr);
}

TEST(mcmcRegionModel, PullIntoClusterMovesACopyIntoTheCluster)
{
    mcmcImageFeatures f;
    tessel::test::SetGrey(f, 2, 2, [](int, int) { return 100.0; });
    tessel::test::FixedIntensitySpace space;
    space.Setup(&f, {50, 150});
    mcmcModelIntensity model;
    Matrix<double> value(1, 1);
    // 60 is nearest the centre 50, cluster 0. The border with the centre 150 is their midpoint
    // 100, so a pull into cluster 1 has to carry the copy past 100.
    value.data[0] = 60;
    Matrix<double> out;
    const Matrix<double> moved = model.PullIntoCluster(out, &space, value, 1);
    EXPECT_EQ(value.data[0], 60.0);
    EXPECT_EQ(space.NearestCluster(moved), 1);
    EXPECT_GT(moved.data[0], 100.0);
    EXPECT_EQ(out.data[0], moved.data[0]);
    // k < 0: the value's own cluster, so it stays where it is.
    model.PullIntoCluster(out, &space, value, -1);
    EXPECT_EQ(out.data[0], 60.0);
    // No space: the copy is unchanged.
    model.PullIntoCluster(out, nullptr, value, 1);
    EXPECT_EQ(out.data[0], 60.0);
}

/// The batch walks of the base, open to the test.
class BatchWalks : public mcmcModelIntensity {
public:
    using Pixel = std::array<int, 3>;

    std::vector<Pixel> ByPixel(int a, int b, int rows, int cols) const
    {
        std::vector<Pixel> out;
        ForEachComponentPixel(a, b, rows, cols, [&](int i, int r, int c) {
            out.push_back({i, r, c});
        });
        return out;
    }

    /// The runs' pixels, and each run's first and last column and row after them.
    std::vector<Pixel> ByRun(int a, int b, int rows, int cols,
                             std::vector<std::array<int, 3>>& runs) const
    {
        std::vector<Pixel> out;
        // A run covers columns first..last - 1 of row r and is stored as {r, first, last}. The
        // runs are appended, not cleared first, so the caller passes an empty vector.
        ForEachComponentRun(a, b, rows, cols, [&](int i, int r, int first, int last) {
            runs.push_back({r, first, last});
            for (int c = first; c < last; ++c) {
                out.push_back({i, r, c});
            }
        });
        return out;
    }
};

// The run walk passes over labels outside the batch a run at a time: it must visit the pixel
// walk's pixels in its order, in runs that stop only where the label changes, a pixel is
// masked or the window ends.
TEST(mcmcRegionModel, BatchRunsCoverThePixelWalkInMaximalRuns)
{
    std::mt19937 gen(17);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    for (int trial = 0; trial < 300; ++trial) {
        SCOPED_TRACE(trial);
        const int rows = pick(1, 9);
        const int cols = pick(1, 30);
        Matrix<int> labels = tessel::test::MakeRunLabelMap(
            rows, cols, [&] { return pick(0, 3) == 0 ? 0 : pick(-2, 7); },
            [&] { return pick(1, 8); });
        Matrix<int> mask =
            tessel::test::MakeLabelMap(rows, cols, [&](int, int) { return pick(0, 9) == 0; });
        BatchWalks walks;
        // The window may start before the map, end past it or be empty, and the plane sizes below
        // may be smaller than the map, even negative, or one larger. Both walks have to cut to the
        // same limits. The mask is passed on even trials, and the check of the run ends repeats
        // that condition.
        walks.SetInputs(&labels, pick(-3, cols), pick(-1, cols + 3), pick(-2, rows),
                        pick(-1, rows + 2), nullptr, trial % 2 == 0 ? &mask : nullptr);
        const int a = pick(-1, 4);
        const int b = pick(0, 5);
        const int plane_rows = pick(rows - 2, rows + 1);
        const int plane_cols = pick(cols - 3, cols + 1);
        std::vector<std::array<int, 3>> runs;
        EXPECT_EQ(walks.ByRun(a, b, plane_rows, plane_cols, runs),
                  walks.ByPixel(a, b, plane_rows, plane_cols));
        // The last column the walk may visit. A run's end is one past its last pixel, so end <=
        // last_col means another pixel was available, and stopping there needs a new label or a
        // masked pixel. An end of last_col + 1 is the window's own limit and needs no other
        // reason.
        const int last_col = std::min({walks.col1, cols - 1, plane_cols - 1});
        for (const std::array<int, 3>& run : runs) {
            const int r = run[0];
            const int end = run[2];
            if (end <= last_col) {
                EXPECT_TRUE(labels.Data(r, end) != labels.Data(r, end - 1) ||
                            (trial % 2 == 0 && mask.Data(r, end) != 0))
                    << "row " << r << " run " << run[1] << ".." << end;
            }
        }
    }
}

// The same over rows several search blocks wide, long stretches outside the batch, labels at
// the ends of the ints and batches that start below 1 or end past the largest int.
TEST(mcmcRegionModel, BatchRunsCoverThePixelWalkOnWideRowsAndTheEndsOfTheInts)
{
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    std::mt19937 gen(29);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
    for (int trial = 0; trial < 200; ++trial) {
        SCOPED_TRACE(trial);
        const int rows = pick(1, 6);
        const int cols = pick(1, 220);
        // One start near 1 and one at each end of the int range, so that a + b can pass the
        // largest int.
        const int starts[] = {pick(-3, 5), kMax - pick(0, 4), kMin + pick(0, 2)};
        const int a = starts[pick(0, 2)];
        const int b = pick(0, 6);
        auto label = [&] {
            // Labels on the edges of the batch are computed as long long because they can leave
            // the int range: a = kMax - 1 with b = 4 gives kMax + 3, which is replaced by label 1.
            const long long picks[] = {
                kMin, kMax,       0, static_cast<long long>(a) - 1, static_cast<long long>(a) + b,
                a,    pick(-3, 9)};
            const long long v = picks[pick(0, 6)];
            return v < kMin || v > kMax ? 1 : static_cast<int>(v);
        };
        // About one run in three is 20 to 150 pixels long, the rest at most 8.
        Matrix<int> labels = tessel::test::MakeRunLabelMap(
            rows, cols, label, [&] { return pick(0, 2) == 0 ? pick(20, 150) : pick(1, 8); });
        Matrix<int> mask =
            tessel::test::MakeLabelMap(rows, cols, [&](int, int) { return pick(0, 11) == 0; });
        BatchWalks walks;
        walks.SetInputs(&labels, pick(-3, 8), pick(cols - 8, cols + 3), 0, rows - 1, nullptr,
                        trial % 3 == 0 ? &mask : nullptr);
        // Filled because ByRun needs it, but not examined here: this test compares the visited
        // pixels and their order.
        std::vector<std::array<int, 3>> runs;
        EXPECT_EQ(walks.ByRun(a, b, rows, cols, runs), walks.ByPixel(a, b, rows, cols));
    }
}

}  // namespace
