#include "cues/mcmcSurfacePatch.h"
#include "numeric/NumericalRoutines.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

Matrix<int> Labels(int rows, int cols, int value)
{
    Matrix<int> m(rows, cols);
    for (int i = 0; i < rows * cols; ++i) {
        m.data[i] = value;
    }
    return m;
}

Matrix<double> Plane(int rows, int cols, const std::function<double(int, int)>& f)
{
    Matrix<double> m(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            m.Data(r, c) = f(r, c);
        }
    }
    return m;
}

void ExpectFiniteControls(const mcmcSurfacePatch& patch)
{
    ASSERT_EQ(patch.control.rows, 16);
    for (int k = 0; k < 16; ++k) {
        EXPECT_TRUE(std::isfinite(patch.control.Data(k, 0))) << "control " << k;
    }
}

}  // namespace

TEST(mcmcSurfacePatch, ReproducesPolynomialsOfTheBasisExactly)
{
    // Everything of degree up to 3 in each coordinate lies in the bicubic Bernstein space.
    struct Case {
        const char* name;
        std::function<double(int, int)> f;
    };
    const Case cases[] = {
        {"constant", [](int, int) { return 42.0; }},
        {"linear ramp", [](int r, int c) { return 10.0 + 3.0 * r - 2.0 * c; }},
        {"bilinear", [](int r, int c) { return 0.5 * r * c - r + 7.0; }},
        {"cubic", [](int r, int c) { return 0.01 * r * r * r - 0.2 * c * c + c; }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const Matrix<int> labels = Labels(9, 13, 1);
        const Matrix<double> values = Plane(9, 13, test.f);
        mcmcSurfacePatch patch;
        patch.Fit(labels, 1, nullptr, values);
        EXPECT_EQ(patch.num_points, 9 * 13);  // every corner cell is covered: no anchors
        patch.Solve();
        EXPECT_EQ(patch.design, nullptr);
        for (int r = 0; r < 9; ++r) {
            for (int c = 0; c < 13; ++c) {
                EXPECT_NEAR(patch.Evaluate(r, c), test.f(r, c), 1e-9) << r << "," << c;
            }
        }
    }
}

TEST(mcmcSurfacePatch, FitStartsAtTheMeanAndSolveReleasesTheSystem)
{
    Matrix<int> labels = Labels(8, 8, 0);
    labels.Data(2, 3) = 5;
    labels.Data(4, 4) = 5;
    const Matrix<double> values = Plane(8, 8, [](int r, int c) { return r * 8.0 + c; });
    mcmcSurfacePatch patch;
    EXPECT_EQ(patch.DataSize(), 0);
    patch.Fit(labels, 5, nullptr, values);
    ASSERT_NE(patch.design, nullptr);
    EXPECT_EQ(patch.design->rows, patch.num_points);
    EXPECT_EQ(patch.design->cols, 16);
    EXPECT_EQ(patch.targets.rows, patch.num_points);
    EXPECT_EQ(patch.DataSize(), 32);
    const double mean = (19.0 + 36.0) / 2.0;
    for (int k = 0; k < 16; ++k) {
        EXPECT_DOUBLE_EQ(patch.control.Data(k, 0), mean);
    }
    // Each design row holds the 16 basis products of one point, which sum to 1.
    for (int n = 0; n < patch.num_points; ++n) {
        double s = 0;
        for (int k = 0; k < 16; ++k) {
            s += patch.design->Data(n, k);
        }
        EXPECT_NEAR(s, 1.0, 1e-12);
    }
    patch.Solve();
    EXPECT_EQ(patch.design, nullptr);
    patch.Solve();  // nothing left to solve
    ExpectFiniteControls(patch);
}

TEST(mcmcSurfacePatch, SolveIsTheInverseNormalMatrixTimesTheTransposeTimesTheTargets)
{
    // A well-determined system takes the products in their written order, (N^-1 D^T) t, not
    // N^-1 (D^T t): the groupings round differently, and the models' energies follow the
    // control values to the last bit.
    struct Case {
        const char* name;
        int rows;
        int cols;
        int r0, r1, c0, c1;  // the region box
    };
    const Case cases[] = {
        {"whole plane", 9, 13, 0, 9, 0, 13},
        {"box with anchors", 24, 20, 7, 15, 5, 14},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Matrix<int> labels = Labels(test.rows, test.cols, 0);
        for (int r = test.r0; r < test.r1; ++r) {
            for (int c = test.c0; c < test.c1; ++c) {
                labels.Data(r, c) = 1;
            }
        }
        const Matrix<double> values = Plane(test.rows, test.cols, [](int r, int c) {
            return 40.0 + std::sin(0.7 * r + 0.3 * c) * 25.0 + ((r * 7 + c * 3) % 5) * 1.3;
        });
        mcmcSurfacePatch patch;
        patch.Fit(labels, 1, nullptr, values);
        ASSERT_NE(patch.design, nullptr);
        const Matrix<double> d = *patch.design;
        const Matrix<double> dt = d.Transpose();
        const Matrix<double> expected = (dt * d).Inverse() * dt * patch.targets;
        patch.Solve();
        ASSERT_EQ(patch.control.rows, 16);
        for (int k = 0; k < 16; ++k) {
            EXPECT_EQ(patch.control.Data(k, 0), expected.Data(k, 0)) << "control " << k;
        }
    }
}

TEST(mcmcSurfacePatch, BasisAtTheEdgesOfThePlane)
{
    const Matrix<int> labels = Labels(5, 7, 1);
    const Matrix<double> values = Plane(5, 7, [](int, int) { return 1.0; });
    mcmcSurfacePatch patch;
    patch.basis_row.SetDimension(4, 1);
    patch.basis_row.Data(0, 0) = -1;
    patch.Basis(0, 0);  // not fitted: nothing written
    EXPECT_EQ(patch.basis_row.Data(0, 0), -1);

    patch.Fit(labels, 1, nullptr, values);
    patch.Basis(0, 6);
    const double first[4] = {1, 0, 0, 0};
    const double last[4] = {0, 0, 0, 1};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(patch.basis_row.Data(i, 0), first[i]);
        EXPECT_DOUBLE_EQ(patch.basis_col.Data(i, 0), last[i]);
    }
    patch.Basis(2, 3);  // t = u = 0.5
    const double middle[4] = {0.125, 0.375, 0.375, 0.125};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(patch.basis_row.Data(i, 0), middle[i]);
        EXPECT_DOUBLE_EQ(patch.basis_col.Data(i, 0), middle[i]);
    }
}

TEST(mcmcSurfacePatch, AnchorsEmptyCornerCellsAtTheMean)
{
    // A region in the middle of 100 x 100 touches no corner cell: 4 x 49 anchors at positions
    // 0, 3, ... 18 of each corner cell.
    Matrix<int> labels = Labels(100, 100, 0);
    for (int r = 40; r < 60; ++r) {
        for (int c = 40; c < 60; ++c) {
            labels.Data(r, c) = 2;
        }
    }
    const Matrix<double> values = Plane(100, 100, [](int r, int) { return r; });
    mcmcSurfacePatch patch;
    patch.Fit(labels, 2, nullptr, values);
    EXPECT_EQ(patch.num_points, 400 + 196);
    const double mean = 49.5;
    // The first row of the design is anchor (0, 0), the last anchor (93, 93).
    EXPECT_DOUBLE_EQ(patch.targets.Data(0, 0), mean);
    EXPECT_DOUBLE_EQ(patch.design->Data(0, 0), 1.0);
    EXPECT_DOUBLE_EQ(patch.targets.Data(patch.num_points - 1, 0), mean);
    int region_points = 0;
    for (int n = 0; n < patch.num_points; ++n) {
        region_points += patch.targets.Data(n, 0) != mean;
    }
    EXPECT_EQ(region_points, 400);  // no row value equals the mean
    patch.Solve();
    // The anchored corners are pulled toward the mean, where the ramp alone would reach 0 and
    // 93; the region still follows its ramp.
    for (const int r : {0, 93}) {
        for (const int c : {0, 93}) {
            EXPECT_NEAR(patch.Evaluate(r, c), mean, 6.0) << r << "," << c;
        }
    }
    EXPECT_LT(patch.Evaluate(42, 50), patch.Evaluate(57, 50));

    // A region covering one corner cell leaves that corner without anchors.
    for (int r = 0; r < 5; ++r) {
        labels.Data(r, 0) = 2;
    }
    patch.Fit(labels, 2, nullptr, values);
    EXPECT_EQ(patch.num_points, 405 + 3 * 49);
}

TEST(mcmcSurfacePatch, MaskedPixelsAreNeitherPointsNorAnchors)
{
    const Matrix<int> labels = Labels(8, 8, 1);
    Matrix<int> mask = Labels(8, 8, 0);
    for (int c = 0; c < 8; ++c) {
        mask.Data(0, c) = 1;
        mask.Data(7, c) = 1;
    }
    const Matrix<double> values = Plane(8, 8, [](int r, int c) { return r + c; });
    mcmcSurfacePatch patch;
    patch.Fit(labels, 1, &mask, values);
    // Rows 1..6 are points; the corner cells still hold points, so no anchors.
    EXPECT_EQ(patch.num_points, 48);

    // Everything masked: an empty region.
    const Matrix<int> all = Labels(8, 8, 1);
    patch.Fit(labels, 1, &all, values);
    EXPECT_EQ(patch.num_points, 0);
    EXPECT_EQ(patch.Evaluate(3, 3), 0.0);
}

TEST(mcmcSurfacePatch, EmptyRegionLeavesThePatchNotFitted)
{
    const Matrix<int> labels = Labels(6, 6, 1);
    const Matrix<double> values = Plane(6, 6, [](int, int) { return 9.0; });
    mcmcSurfacePatch patch;
    patch.Fit(labels, 1, nullptr, values);
    patch.Solve();
    EXPECT_EQ(patch.DataSize(), 32);
    patch.Fit(labels, 7, nullptr, values);  // a refit to no pixel forgets the surface
    EXPECT_EQ(patch.num_points, 0);
    EXPECT_EQ(patch.design, nullptr);
    // Nor does it keep the last fit's basis, or leave one unset.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(patch.basis_row.data[i], 0.0);
        EXPECT_EQ(patch.basis_col.data[i], 0.0);
    }
    patch.Solve();
    EXPECT_EQ(patch.Evaluate(2, 2), 0.0);
    EXPECT_EQ(patch.DataSize(), 0);
    // The batch fit of a label without pixels, after one with them in the same vector.
    const Matrix<double>* planes[1] = {&values};
    std::vector<mcmcSurfacePatch> batch;
    std::vector<mcmcSurfacePatch>* outs[1] = {&batch};
    FitSurfacePatches(labels, 1, 1, nullptr, planes, outs);
    FitSurfacePatches(labels, 7, 1, nullptr, planes, outs);
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].num_points, 0);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(batch[0].basis_row.data[i], 0.0);
        EXPECT_EQ(batch[0].basis_col.data[i], 0.0);
    }
}

TEST(mcmcSurfacePatch, CopiesKeepTheSurfaceButNoPendingSystem)
{
    const Matrix<int> labels = Labels(7, 9, 3);
    const Matrix<double> values = Plane(7, 9, [](int r, int c) { return 2.0 * r + c; });
    mcmcSurfacePatch fitted;
    fitted.Fit(labels, 3, nullptr, values);
    fitted.Solve();

    mcmcSurfacePatch pending;
    pending.Fit(labels, 3, nullptr, Plane(7, 9, [](int, int) { return -5.0; }));
    ASSERT_NE(pending.design, nullptr);
    pending = fitted;
    EXPECT_EQ(pending.design, nullptr);
    pending.Solve();  // the other fit's system is gone: the copy stays
    mcmcSurfacePatch constructed(fitted);
    fitted = fitted;
    for (int r = 0; r < 7; ++r) {
        for (int c = 0; c < 9; ++c) {
            EXPECT_EQ(pending.Evaluate(r, c), fitted.Evaluate(r, c));
            EXPECT_EQ(constructed.Evaluate(r, c), fitted.Evaluate(r, c));
        }
    }
    EXPECT_EQ(pending.DataSize(), 32);
    EXPECT_EQ(pending.patch_rows, 7);
    EXPECT_EQ(pending.patch_cols, 9);
}

TEST(mcmcSurfacePatch, SmallPlanesFitWithoutDividingByZero)
{
    // Planes under 4 pixels high or wide have empty grid quotients and a patch coordinate that
    // can divide by zero; the fit must stay finite.
    struct Case {
        int rows;
        int cols;
    };
    const Case cases[] = {{1, 1}, {1, 6}, {3, 3}, {2, 5}, {6, 2}};
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << test.rows << " x " << test.cols);
        Matrix<int> labels = Labels(test.rows, test.cols, 0);
        labels.Data(0, 0) = 1;
        const Matrix<double> values =
            Plane(test.rows, test.cols, [](int r, int c) { return 4.0 + r + c; });
        mcmcSurfacePatch patch;
        patch.Fit(labels, 1, nullptr, values);
        ASSERT_GT(patch.num_points, 0);
        ASSERT_NE(patch.design, nullptr);
        EXPECT_EQ(patch.design->rows, patch.num_points);
        patch.Solve();
        ExpectFiniteControls(patch);
        for (int r = 0; r < test.rows; ++r) {
            for (int c = 0; c < test.cols; ++c) {
                EXPECT_TRUE(std::isfinite(patch.Evaluate(r, c)));
            }
        }
        EXPECT_NEAR(patch.Evaluate(0, 0), 4.0, 1e-6);
    }
}

TEST(mcmcSurfacePatch, SingularSystemsKeepFiniteControlsThroughThePoints)
{
    // One point in each corner cell: no anchors, 4 points for 16 controls. The normal matrix
    // is singular; the fit interpolates the points and stays finite.
    Matrix<int> labels = Labels(8, 8, 0);
    const int points[4][2] = {{0, 0}, {0, 7}, {7, 0}, {7, 7}};
    const double heights[4] = {10, 20, 30, 60};
    Matrix<double> values = Plane(8, 8, [](int, int) { return 0.0; });
    for (int p = 0; p < 4; ++p) {
        labels.Data(points[p][0], points[p][1]) = 1;
        values.Data(points[p][0], points[p][1]) = heights[p];
    }
    mcmcSurfacePatch patch;
    patch.Fit(labels, 1, nullptr, values);
    EXPECT_EQ(patch.num_points, 4);
    patch.Solve();
    ExpectFiniteControls(patch);
    for (int p = 0; p < 4; ++p) {
        EXPECT_NEAR(patch.Evaluate(points[p][0], points[p][1]), heights[p], 1e-6);
    }

    // All points on one row: every column direction is determined, the row direction not.
    Matrix<int> row_labels = Labels(8, 8, 0);
    for (int c = 0; c < 8; ++c) {
        row_labels.Data(0, c) = 1;
        row_labels.Data(7, c) = 1;
    }
    const Matrix<double> ramp = Plane(8, 8, [](int, int c) { return 3.0 * c; });
    patch.Fit(row_labels, 1, nullptr, ramp);
    patch.Solve();
    ExpectFiniteControls(patch);
    for (int c = 0; c < 8; ++c) {
        EXPECT_NEAR(patch.Evaluate(0, c), 3.0 * c, 1e-6);
        EXPECT_NEAR(patch.Evaluate(7, c), 3.0 * c, 1e-6);
    }
}

namespace {

/// Values with no structure the surface could fit exactly, so every sum rounds.
Matrix<double> RoughPlane(int rows, int cols, int seed)
{
    return Plane(rows, cols, [seed](int r, int c) {
        const unsigned h = static_cast<unsigned>(r * 7919 + c * 104729 + seed * 1299709);
        return 0.37 * r - 0.11 * c + static_cast<double>((h * 2654435761u) >> 20) / 97.0;
    });
}

std::vector<double> Values(const Matrix<double>& m)
{
    return std::vector<double>(m.data, m.data + m.rows * m.cols);
}

/// The batch sums the same least-squares system in another order, so its control values and
/// surface values agree with the single fit's to rounding, relative to the largest of them.
constexpr double kAgreement = 1e-9;

double Largest(const mcmcSurfacePatch& patch)
{
    double largest = 1.0;
    for (int k = 0; k < patch.control.rows * patch.control.cols; ++k) {
        largest = std::max(largest, std::fabs(patch.control.data[k]));
    }
    return largest;
}

/// The condition number of the normal matrix of a patch's pending system (its largest over
/// its smallest eigenvalue; infinite when singular).
double Condition(const mcmcSurfacePatch& pending)
{
    const Matrix<double> normal = pending.design->Transpose() * *pending.design;
    constexpr int n = 16;
    double a_store[n + 1][n + 1] = {};
    double v_store[n + 1][n + 1] = {};
    double* a[n + 1];
    double* v[n + 1];
    for (int i = 0; i <= n; ++i) {
        a[i] = a_store[i];
        v[i] = v_store[i];
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            a[i + 1][j + 1] = normal.Data(i, j);
        }
    }
    double eigen[n + 1] = {};
    int rotations = 0;
    jacobi(a, n, eigen, v, rotations);
    const double largest = *std::max_element(eigen + 1, eigen + n + 1);
    const double smallest = *std::min_element(eigen + 1, eigen + n + 1);
    return smallest > 0 ? largest / smallest : std::numeric_limits<double>::infinity();
}

/// Rounding moves a least-squares solution of 16 unknowns by up to about 16 times its
/// condition number times the unit roundoff: the agreement to ask of a system of this
/// condition (a singular one solved through its determined directions only, up to 1e10).
double Agreement(double condition)
{
    return std::max(kAgreement, std::min(condition, 1e12) * 1e-14);
}

void ExpectSamePatch(const mcmcSurfacePatch& batch, const mcmcSurfacePatch& single,
                     double agreement = kAgreement)
{
    EXPECT_EQ(batch.num_points, single.num_points);
    EXPECT_EQ(batch.patch_rows, single.patch_rows);
    EXPECT_EQ(batch.patch_cols, single.patch_cols);
    EXPECT_EQ(batch.design, nullptr);
    ASSERT_EQ(batch.control.rows * batch.control.cols, single.control.rows * single.control.cols);
    const double tolerance = agreement * Largest(single);
    for (int k = 0; k < batch.control.rows * batch.control.cols; ++k) {
        EXPECT_NEAR(batch.control.data[k], single.control.data[k], tolerance) << "control " << k;
    }
    ASSERT_EQ(batch.basis_row.rows, single.basis_row.rows);
    ASSERT_EQ(batch.basis_col.rows, single.basis_col.rows);
    if (single.num_points > 0) {
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(batch.basis_row.data[k], single.basis_row.data[k]) << "basis row " << k;
            EXPECT_EQ(batch.basis_col.data[k], single.basis_col.data[k]) << "basis col " << k;
        }
    }
}

}  // namespace

TEST(mcmcSurfacePatch, BatchFitAgreesWithSingleFits)
{
    struct Case {
        const char* name;
        int rows;
        int cols;
        /// The label of a pixel; labels outside first .. first + count - 1 are other regions.
        std::function<int(int, int)> label;
        /// Pixels left out of every region, or none.
        std::function<bool(int, int)> masked;
        int first;
        int count;
    };
    const Case cases[] = {
        // Blocks touching every corner cell and blocks in the middle that get anchors.
        {"grid of blocks", 40, 56, [](int r, int c) { return 1 + (r / 10) * 7 + c / 8; }, nullptr,
         1, 28},
        // Labels 3, 9 and 10 have no pixel; 200 lies outside the batch and is anchored over.
        {"labels with no pixel", 33, 29,
         [](int r, int c) {
             if (r > 10 && r < 20 && c > 8 && c < 20) {
                 return 200;
             }
             const int label = 1 + ((r * 3 + c) / 11) % 8;
             return label == 3 ? 4 : label;
         },
         nullptr, 1, 10},
        {"masked stripes", 30, 30, [](int r, int c) { return (r / 6) * 5 + c / 6; },
         [](int r, int c) { return (r + 2 * c) % 7 == 0 || (r > 20 && c < 9); }, 0, 25},
        // Regions of one or two pixels: the normal matrix is singular and the nearest
        // solution to the flat surface stands in.
        {"tiny regions", 24, 24,
         [](int r, int c) {
             if (r == 12 && c == 12) {
                 return 2;
             }
             if (r == 3 && (c == 20 || c == 21)) {
                 return 3;
             }
             return 1;
         },
         nullptr, 1, 3},
        {"plane under four pixels", 3, 17, [](int r, int c) { return 1 + (r + c) % 3; }, nullptr, 1,
         3},
        {"one row", 1, 23, [](int, int c) { return 1 + c / 5; }, nullptr, 1, 5},
        {"batch of none", 12, 12, [](int, int) { return 1; }, nullptr, 1, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        Matrix<int> labels(test.rows, test.cols);
        Matrix<int> mask(test.rows, test.cols);
        for (int r = 0; r < test.rows; ++r) {
            for (int c = 0; c < test.cols; ++c) {
                labels.Data(r, c) = test.label(r, c);
                mask.Data(r, c) = test.masked && test.masked(r, c) ? 1 : 0;
            }
        }
        const Matrix<int>* m = test.masked ? &mask : nullptr;
        const Matrix<double> planes[3] = {RoughPlane(test.rows, test.cols, 1),
                                          RoughPlane(test.rows, test.cols, 2),
                                          RoughPlane(test.rows, test.cols, 3)};

        std::vector<mcmcSurfacePatch> one(2);  // replaced, not appended to
        FitSurfacePatches(labels, test.first, test.count, m, planes[0], one);
        std::vector<mcmcSurfacePatch> three[3];
        const Matrix<double>* plane_ptrs[3] = {&planes[0], &planes[1], &planes[2]};
        std::vector<mcmcSurfacePatch>* outs[3] = {&three[0], &three[1], &three[2]};
        FitSurfacePatches(labels, test.first, test.count, m, plane_ptrs, outs);

        ASSERT_EQ(one.size(), static_cast<std::size_t>(test.count));
        for (int p = 0; p < 3; ++p) {
            ASSERT_EQ(three[p].size(), static_cast<std::size_t>(test.count));
        }
        for (int i = 0; i < test.count; ++i) {
            SCOPED_TRACE("label " + std::to_string(test.first + i));
            for (int p = 0; p < 3; ++p) {
                mcmcSurfacePatch single;
                single.Fit(labels, test.first + i, m, planes[p]);
                single.Solve();
                ExpectSamePatch(three[p][static_cast<std::size_t>(i)], single);
                if (p == 0) {
                    ExpectSamePatch(one[static_cast<std::size_t>(i)], single);
                    // The planes are solved apart: sharing the points changes nothing.
                    EXPECT_EQ(Values(one[static_cast<std::size_t>(i)].control),
                              Values(three[0][static_cast<std::size_t>(i)].control));
                }
                for (int r = 0; r < test.rows; r += 5) {
                    for (int c = 0; c < test.cols; c += 3) {
                        EXPECT_NEAR(three[p][static_cast<std::size_t>(i)].Evaluate(r, c),
                                    single.Evaluate(r, c), kAgreement * Largest(single));
                    }
                }
            }
        }
    }
}

TEST(mcmcSurfacePatch, BatchFitAgreesWithSingleFitsOnRandomLabelMaps)
{
    // Small maps painted with blocks, lines and single pixels (regions of 1 to 20 pixels, thin
    // lines, regions in the corner cells or away from them, points that leave the normal
    // matrix singular), some with a mask, some on a flat plane the surface fits exactly.
    std::mt19937 random(20240613);
    auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    int well_conditioned = 0;
    int singular = 0;
    for (int trial = 0; trial < 150; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int rows = uniform(1, 26);
        const int cols = uniform(1, 26);
        const int num_labels = uniform(1, 6);
        Matrix<int> labels = Labels(rows, cols, uniform(0, 1) == 0 ? 0 : num_labels + 1);
        const int shapes = uniform(1, 12);
        for (int k = 0; k < shapes; ++k) {
            const int label = uniform(1, num_labels);
            int r0 = uniform(0, rows - 1);
            int c0 = uniform(0, cols - 1);
            int height = 1;
            int width = 1;
            switch (uniform(0, 3)) {
            case 0:  // a block
                height = uniform(1, 5);
                width = uniform(1, 5);
                break;
            case 1:  // a row
                width = uniform(1, 20);
                break;
            case 2:  // a column
                height = uniform(1, 20);
                break;
            default:  // a pixel, often in a corner of the plane
                if (uniform(0, 1) == 0) {
                    r0 = uniform(0, 1) * (rows - 1);
                    c0 = uniform(0, 1) * (cols - 1);
                }
                break;
            }
            for (int r = r0; r < std::min(rows, r0 + height); ++r) {
                for (int c = c0; c < std::min(cols, c0 + width); ++c) {
                    labels.Data(r, c) = label;
                }
            }
        }
        Matrix<int> mask = Labels(rows, cols, 0);
        const bool masked = uniform(0, 3) == 0;
        for (int i = 0; masked && i < rows * cols; ++i) {
            mask.data[i] = uniform(0, 9) == 0 ? 1 : 0;
        }
        const Matrix<int>* m = masked ? &mask : nullptr;
        const int seed = trial;
        const bool flat = uniform(0, 4) == 0;
        const Matrix<double> plane =
            flat ? Plane(rows, cols, [](int, int) { return 42.5; }) : RoughPlane(rows, cols, seed);
        const int first = uniform(0, 1);
        const int count = num_labels + 1 - first;

        std::vector<mcmcSurfacePatch> batch;
        FitSurfacePatches(labels, first, count, m, plane, batch);
        ASSERT_EQ(batch.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("label " + std::to_string(first + i));
            mcmcSurfacePatch single;
            single.Fit(labels, first + i, m, plane);
            const double condition = single.num_points > 0 ? Condition(single) : 1.0;
            if (condition < 1e6) {
                ++well_conditioned;
            } else if (condition > 1e10) {
                ++singular;
            }
            single.Solve();
            const mcmcSurfacePatch& fitted = batch[static_cast<std::size_t>(i)];
            const double agreement = Agreement(condition);
            ExpectSamePatch(fitted, single, agreement);
            const double tolerance = agreement * Largest(single);
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    mcmcSurfacePatch a = fitted;
                    ASSERT_NEAR(a.Evaluate(r, c), single.Evaluate(r, c), tolerance)
                        << r << ", " << c;
                }
            }
            if (flat) {
                mcmcSurfacePatch a = fitted;
                for (int k = 0; k < rows * cols; ++k) {
                    if (labels.data[k] == first + i && (m == nullptr || m->data[k] == 0)) {
                        EXPECT_NEAR(a.Evaluate(k / cols, k % cols), 42.5, tolerance);
                        break;
                    }
                }
            }
        }
    }
    // Both kinds of system came up.
    EXPECT_GT(well_conditioned, 100);
    EXPECT_GT(singular, 20);
}

TEST(mcmcSurfacePatch, SurfaceRowsAgreeWithEvaluateAndTheirTablesChangeNothing)
{
    // Fitted patches of a rough plane, one of a plane one pixel high, one never fitted and one
    // whose control values are short; rows and columns inside and beyond the patch, and tables
    // of the patch's size and of another.
    const Matrix<int> labels = Labels(13, 17, 1);
    mcmcSurfacePatch rough;
    rough.Fit(labels, 1, nullptr, RoughPlane(13, 17, 4));
    rough.Solve();
    mcmcSurfacePatch thin;
    thin.Fit(Labels(1, 17, 1), 1, nullptr, RoughPlane(1, 17, 5));
    thin.Solve();
    mcmcSurfacePatch short_control = rough;
    short_control.control.SetDimension(15, 1);
    const mcmcSurfacePatch patches[] = {rough, thin, mcmcSurfacePatch(), short_control};
    for (std::size_t p = 0; p < std::size(patches); ++p) {
        SCOPED_TRACE("patch " + std::to_string(p));
        const mcmcSurfacePatch& patch = patches[p];
        const bool fitted = patch.num_points > 0 && patch.control.rows == 16;
        for (const int table_size : {patch.patch_cols, patch.patch_cols + 3}) {
            const std::vector<double> column_bases = SurfaceBases(table_size);
            const std::vector<double> row_bases = SurfaceBases(patch.patch_rows);
            for (int r = -2; r < patch.patch_rows + 2; ++r) {
                const mcmcSurfaceRow plain(patch, r);
                const mcmcSurfaceRow tabled(patch, r, row_bases);
                std::vector<double> run(static_cast<std::size_t>(patch.patch_cols));
                tabled.Values(0, patch.patch_cols, column_bases, run.data());
                for (int c = -2; c < patch.patch_cols + 2; ++c) {
                    const double value = plain.Value(c);
                    ASSERT_EQ(tabled.Value(c), value) << r << ", " << c;
                    ASSERT_EQ(SurfaceRowValue(patch, r, c), value) << r << ", " << c;
                    if (c >= 0 && c < patch.patch_cols) {
                        ASSERT_EQ(run[static_cast<std::size_t>(c)], value) << r << ", " << c;
                    }
                    mcmcSurfacePatch copy = patch;
                    const double expected = fitted ? copy.Evaluate(r, c) : 0.0;
                    ASSERT_NEAR(value, expected, 1e-12 * (1 + std::fabs(expected)))
                        << r << ", " << c;
                }
            }
        }
    }
}

// The models take their means from the sums a batch fit makes on its way: they must be the
// plain raster-order sums and counts of each label's unmasked pixels, and asking for them
// must leave the patches as they are.
TEST(mcmcSurfacePatch, BatchFitSumsEveryLabelsPlanesInRasterOrder)
{
    std::mt19937 random(77);
    auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    for (int trial = 0; trial < 60; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int rows = uniform(1, 20);
        const int cols = uniform(1, 30);
        Matrix<int> labels = Labels(rows, cols, 0);
        int label = 0;
        int left = 0;
        for (int i = 0; i < rows * cols; ++i) {
            if (left == 0) {
                label = uniform(0, 5);
                left = uniform(1, 9);
            }
            --left;
            labels.data[i] = label;
        }
        Matrix<int> mask = Labels(rows, cols, 0);
        const bool masked = trial % 3 == 0;
        for (int i = 0; masked && i < rows * cols; ++i) {
            mask.data[i] = uniform(0, 6) == 0 ? 1 : 0;
        }
        const Matrix<int>* m = masked ? &mask : nullptr;
        const int num_planes = uniform(1, 3);
        std::vector<Matrix<double>> planes;
        std::vector<const Matrix<double>*> plane_ptrs;
        for (int p = 0; p < num_planes; ++p) {
            planes.push_back(RoughPlane(rows, cols, 10 * trial + p));
        }
        for (const Matrix<double>& plane : planes) {
            plane_ptrs.push_back(&plane);
        }
        const int first = uniform(0, 2);
        const int count = uniform(0, 5);
        std::vector<std::vector<mcmcSurfacePatch>> with(3);
        std::vector<std::vector<mcmcSurfacePatch>> without(3);
        std::vector<std::vector<mcmcSurfacePatch>*> with_ptrs;
        std::vector<std::vector<mcmcSurfacePatch>*> without_ptrs;
        for (int p = 0; p < num_planes; ++p) {
            with_ptrs.push_back(&with[p]);
            without_ptrs.push_back(&without[p]);
        }
        SurfaceBatchSums sums;
        sums.counts.assign(9, 7);  // replaced, not added to
        FitSurfacePatches(labels, first, count, m, plane_ptrs, with_ptrs, &sums);
        FitSurfacePatches(labels, first, count, m, plane_ptrs, without_ptrs);

        ASSERT_EQ(sums.counts.size(), static_cast<std::size_t>(count));
        ASSERT_EQ(sums.value_sums.size(), static_cast<std::size_t>(count * num_planes));
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("label " + std::to_string(first + i));
            int n = 0;
            std::vector<double> expected(static_cast<std::size_t>(num_planes), 0.0);
            for (int k = 0; k < rows * cols; ++k) {
                if (labels.data[k] == first + i && (m == nullptr || mask.data[k] == 0)) {
                    ++n;
                    for (int p = 0; p < num_planes; ++p) {
                        expected[p] += planes[p].data[k];
                    }
                }
            }
            EXPECT_EQ(sums.counts[i], n);
            for (int p = 0; p < num_planes; ++p) {
                EXPECT_EQ(sums.value_sums[num_planes * i + p], expected[p]) << "plane " << p;
                EXPECT_EQ(with[p][i].num_points, without[p][i].num_points);
                for (int c = 0; c < with[p][i].control.rows * with[p][i].control.cols; ++c) {
                    EXPECT_EQ(with[p][i].control.data[c], without[p][i].control.data[c]);
                }
            }
        }
    }
}

TEST(mcmcSurfacePatch, BatchFitSweepsTheRowsItIsGivenAndAllRowsOfTheLabelsFitAsTheWholeMap)
{
    std::mt19937 random(91);
    auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    for (int trial = 0; trial < 40; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int rows = uniform(2, 24);
        const int cols = uniform(1, 20);
        // Label 0 around a band of rows that holds the batch's labels 1 .. 3 (and others).
        Matrix<int> labels = Labels(rows, cols, 0);
        const int band0 = uniform(0, rows - 1);
        const int band1 = uniform(band0, rows - 1);
        for (int r = band0; r <= band1; ++r) {
            for (int c = 0; c < cols; ++c) {
                labels.Data(r, c) = uniform(1, 5);
            }
        }
        // The first and last rows that hold a label of the batch.
        int top = rows;
        int bottom = -1;
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                if (labels.Data(r, c) >= 1 && labels.Data(r, c) <= 3) {
                    top = std::min(top, r);
                    bottom = std::max(bottom, r);
                }
            }
        }
        if (bottom < 0) {
            continue;
        }
        Matrix<int> mask = Labels(rows, cols, 0);
        for (int i = 0; i < rows * cols; ++i) {
            mask.data[i] = uniform(0, 7) == 0 ? 1 : 0;
        }
        const Matrix<int>* m = trial % 2 == 0 ? &mask : nullptr;
        const Matrix<double> plane = RoughPlane(rows, cols, trial);
        const Matrix<double>* plane_ptrs[1] = {&plane};
        std::vector<mcmcSurfacePatch> whole;
        std::vector<mcmcSurfacePatch>* whole_ptrs[1] = {&whole};
        SurfaceBatchSums whole_sums;
        FitSurfacePatches(labels, 1, 3, m, plane_ptrs, whole_ptrs, &whole_sums);
        const struct {
            int begin;
            int end;
        } bounds[] = {
            {top, bottom + 1}, {-4, rows + 4}, {0, rows}, {top, bottom}, {top + 1, bottom + 1}};
        for (const auto& b : bounds) {
            SCOPED_TRACE("rows " + std::to_string(b.begin) + " .. " + std::to_string(b.end));
            std::vector<mcmcSurfacePatch> part;
            std::vector<mcmcSurfacePatch>* part_ptrs[1] = {&part};
            SurfaceBatchSums sums;
            FitSurfacePatches(labels, 1, 3, m, plane_ptrs, part_ptrs, &sums, b.begin, b.end);
            // Each label's pixels outside the rows are left out, and only those.
            std::vector<int> expected = whole_sums.counts;
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols && (r < b.begin || r >= b.end); ++c) {
                    const int v = labels.Data(r, c);
                    if (v >= 1 && v <= 3 && (m == nullptr || mask.Data(r, c) == 0)) {
                        --expected[static_cast<std::size_t>(v - 1)];
                    }
                }
            }
            EXPECT_EQ(sums.counts, expected);
            if (expected != whole_sums.counts) {
                continue;
            }
            ASSERT_EQ(part.size(), whole.size());
            for (std::size_t i = 0; i < part.size(); ++i) {
                EXPECT_EQ(part[i].num_points, whole[i].num_points);
                ASSERT_EQ(part[i].control.rows * part[i].control.cols,
                          whole[i].control.rows * whole[i].control.cols);
                for (int c = 0; c < part[i].control.rows * part[i].control.cols; ++c) {
                    EXPECT_EQ(std::memcmp(&part[i].control.data[c], &whole[i].control.data[c],
                                          sizeof(double)),
                              0)
                        << "label " << i + 1 << ", control " << c;
                }
            }
        }
    }
}

TEST(mcmcSurfacePatch, BatchFitReadsTheBatchsPixelsWhateverTheOtherLabels)
{
    // Wide rows of long stretches outside the batch (the extreme ints, the labels just beside
    // the batch, random ones) with the batch's labels at every column of a row, some masked;
    // batches starting anywhere, up to the largest int. The fit must find exactly the batch's
    // pixels: its counts and raster-order sums are those of a plain walk, and its patches are
    // bit for bit those of the same map with every other label one value, at its size and at
    // a size fitted in between.
    std::mt19937 random(4711);
    auto uniform = [&](int lo, int hi) {
        return std::uniform_int_distribution<int>(lo, hi)(random);
    };
    constexpr int kMax = std::numeric_limits<int>::max();
    constexpr int kMin = std::numeric_limits<int>::min();
    for (int trial = 0; trial < 80; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        const int rows = uniform(1, 12);
        const int cols = uniform(1, 150);
        const int count = uniform(1, 4);
        const int starts[] = {uniform(-3, 3), kMax - uniform(0, 5), kMin + uniform(0, 3),
                              uniform(-100000, 100000)};
        const int first = starts[uniform(0, 3)];
        const long long last = std::min<long long>(static_cast<long long>(first) + count - 1, kMax);
        auto in_batch = [&](int label) { return label >= first && label <= last; };
        auto other_label = [&] {
            const long long candidates[] = {
                kMin, kMax, static_cast<long long>(first) - 1, last + 1, uniform(-50, 50), 0};
            for (;;) {
                const long long v = candidates[uniform(0, 5)];
                if (v >= kMin && v <= kMax && !in_batch(static_cast<int>(v))) {
                    return static_cast<int>(v);
                }
            }
        };
        auto batch_label = [&] {
            return static_cast<int>(first + uniform(0, static_cast<int>(last - first)));
        };
        Matrix<int> labels = Labels(rows, cols, other_label());
        for (int i = 0; i < rows * cols;) {
            // Runs of one label: long ones outside the batch, short ones inside, some lone.
            const bool inside = uniform(0, 3) == 0;
            const int length = inside ? uniform(1, 9) : uniform(1, 90);
            const int label = inside ? batch_label() : other_label();
            for (int k = 0; k < length && i < rows * cols; ++k) {
                labels.data[i++] = label;
            }
        }
        Matrix<int> mask = Labels(rows, cols, 0);
        const bool masked = trial % 4 == 1;
        for (int i = 0; masked && i < rows * cols; ++i) {
            mask.data[i] = uniform(0, 5) == 0 ? 1 : 0;
        }
        const Matrix<int>* m = masked ? &mask : nullptr;
        Matrix<int> plain = labels;
        const int outside = other_label();
        for (int i = 0; i < rows * cols; ++i) {
            if (!in_batch(plain.data[i])) {
                plain.data[i] = outside;
            }
        }
        const Matrix<double> planes[2] = {RoughPlane(rows, cols, trial),
                                          RoughPlane(rows, cols, trial + 100)};
        const Matrix<double>* plane_ptrs[2] = {&planes[0], &planes[1]};
        std::vector<mcmcSurfacePatch> fitted[2];
        std::vector<mcmcSurfacePatch> expected[2];
        std::vector<mcmcSurfacePatch>* fitted_ptrs[2] = {&fitted[0], &fitted[1]};
        std::vector<mcmcSurfacePatch>* expected_ptrs[2] = {&expected[0], &expected[1]};
        SurfaceBatchSums sums;
        FitSurfacePatches(labels, first, count, m, plane_ptrs, fitted_ptrs, &sums);
        if (trial % 2 == 0) {
            // A fit of another size in between.
            const Matrix<int> other = Labels(rows + 3, cols + 5, 1);
            const Matrix<double> other_plane = RoughPlane(rows + 3, cols + 5, 7);
            std::vector<mcmcSurfacePatch> thrown;
            FitSurfacePatches(other, 1, 1, nullptr, other_plane, thrown);
        }
        FitSurfacePatches(plain, first, count, m, plane_ptrs, expected_ptrs);

        ASSERT_EQ(sums.counts.size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE("label " + std::to_string(static_cast<long long>(first) + i));
            int n = 0;
            double expected_sums[2] = {0, 0};
            for (int k = 0; k < rows * cols; ++k) {
                const bool visible = m == nullptr || mask.data[k] == 0;
                if (visible && labels.data[k] == static_cast<long long>(first) + i) {
                    ++n;
                    for (int p = 0; p < 2; ++p) {
                        expected_sums[p] += planes[p].data[k];
                    }
                }
            }
            EXPECT_EQ(sums.counts[i], n);
            for (int p = 0; p < 2; ++p) {
                EXPECT_EQ(sums.value_sums[2 * i + p], expected_sums[p]) << "plane " << p;
                const mcmcSurfacePatch& a = fitted[p][i];
                const mcmcSurfacePatch& b = expected[p][i];
                EXPECT_EQ(a.num_points, b.num_points);
                EXPECT_EQ(Values(a.control), Values(b.control));
                EXPECT_EQ(Values(a.basis_row), Values(b.basis_row));
                EXPECT_EQ(Values(a.basis_col), Values(b.basis_col));
            }
        }
    }
}

TEST(mcmcSurfacePatch, KeptBasesAreThoseMadeAfreshAndTheLastStillHolds)
{
    // Sizes asked in turn as passes ask them (width, height, again), a third size between, the
    // same size twice, none and one.
    const std::vector<int> sequences[] = {
        {321, 481, 321, 481, 321}, {5, 9, 13, 5, 9, 13}, {7, 7, 7}, {0, 1, 0, 2}, {40, 3, 40, 3, 8},
    };
    for (const std::vector<int>& sizes : sequences) {
        const std::vector<double>* previous = nullptr;
        std::vector<double> previous_copy;
        for (const int size : sizes) {
            SCOPED_TRACE(size);
            const std::vector<double>& kept = KeptSurfaceBases(size);
            EXPECT_EQ(kept, SurfaceBases(size));
            if (previous != nullptr) {
                EXPECT_EQ(*previous, previous_copy);
            }
            previous = &kept;
            previous_copy = kept;
        }
    }
}
