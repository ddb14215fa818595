#include "numeric/zelt_Raster.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

template <class T>
Raster<T> MakeRaster(int rows, int cols, const std::vector<T>& values)
{
    Raster<T> r;
    r.SetDimension(rows, cols);
    for (int k = 0; k < rows * cols; ++k) {
        r.data[k] = values[k];
    }
    return r;
}

template <class T>
std::vector<T> Elements(const Matrix<T>& m)
{
    return std::vector<T>(m.data, m.data + m.rows * m.cols);
}

/// Relabelling written out as plainly as the rule reads: FindRoot for every pixel and a
/// scan of the whole raster for every merge search. The fast implementation must agree.
int ReferenceRelabel(Raster<int>& r, bool merge_small, Matrix<short>* map)
{
    r.RemoveDiagonalLinks();
    if (map != nullptr) {
        map->SetDimension(1200, 1);
        for (int k = 0; k < 1200; ++k) {
            map->data[k] = -1;
        }
    }
    const int rows = r.rows;
    const int cols = r.cols;
    const int dr[4] = {0, -1, 0, 1};
    const int dc[4] = {-1, 0, 1, 0};
    Matrix<std::int32_t> parent;
    Matrix<std::int32_t> size;
    int next = -1;
    bool done = false;
    while (!done) {
        done = true;
        next = r.BuildUnionFind(parent, size);
        std::vector<int> label(rows * cols, -1);
        std::vector<int> best(1200, 0);
        std::vector<int> best_at(1200, -1);
        for (int p = 0; p < rows * cols; ++p) {
            if (parent.data[p] < 0) {
                const int v = r.data[p];
                if (v < 0 || v >= 1200) {
                    return 1201;
                }
                if (size.data[p] > best[v]) {
                    best[v] = size.data[p];
                    best_at[v] = p;
                }
            }
        }
        for (int v = 0; v < 1200; ++v) {
            if (best[v] > 0) {
                label[best_at[v]] = -2;
            }
        }
        auto root_of = [&](int p) {
            int rr = 0;
            int rc = 0;
            r.FindRoot(parent, p / cols, p % cols, rr, rc);
            return rr * cols + rc;
        };
        auto qualifying = [&](int p, int root) {
            for (int k = 0; k < 4; ++k) {
                const int qr = p / cols + dr[k];
                const int qc = p % cols + dc[k];
                if (qr >= 0 && qr < rows && qc >= 0 && qc < cols) {
                    const int q = qr * cols + qc;
                    if (r.data[q] != r.data[root] && label[root_of(q)] == -2) {
                        return q;
                    }
                }
            }
            return -1;
        };
        for (int p = 0; p < rows * cols; ++p) {
            const int root = root_of(p);
            if (label[root] == -1) {
                done = false;
                if (merge_small && size.data[root] < 900) {
                    int q = qualifying(root, root);
                    for (int s = 0; q < 0 && s < rows * cols; ++s) {
                        if (root_of(s) == root) {
                            q = qualifying(s, root);
                        }
                    }
                    if (q >= 0) {
                        label[root] = r.data[q];
                    }
                } else {
                    ++next;
                    label[root] = next;
                    if (map != nullptr && next < 1200) {
                        map->data[next] = static_cast<short>(r.data[root]);
                    }
                }
            }
            if (label[root] >= 0) {
                r.data[p] = label[root];
            }
        }
    }
    return next;
}

}  // namespace

TEST(Raster, ZeroClearsStorageAndLeavesAnEmptyRasterAlone)
{
    Raster<int> empty;
    EXPECT_EQ(empty.Zero(), 0);
    EXPECT_EQ(empty.data, nullptr);

    Raster<double> r = MakeRaster<double>(2, 3, {1, 2, 3, 4, 5, 6});
    Matrix<double>& as_matrix = r;
    EXPECT_EQ(as_matrix.Zero(), 2);  // reached through the table of operations
    EXPECT_EQ(Elements(r), std::vector<double>(6, 0.0));
}

TEST(Raster, ToByteRasterScalesToTheRangeAndThresholds)
{
    const Raster<unsigned char> scaled = MakeRaster<int>(1, 3, {10, 20, 30}).ToByteRaster(false);
    EXPECT_EQ(scaled.rows, 1);
    EXPECT_EQ(scaled.cols, 3);
    EXPECT_EQ(Elements(scaled), (std::vector<unsigned char>{0, 127, 255}));

    // A wide int range must not overflow when the minimum is subtracted.
    const Raster<unsigned char> wide =
        MakeRaster<int>(1, 3, {-2000000000, 0, 2000000000}).ToByteRaster(false);
    EXPECT_EQ(Elements(wide), (std::vector<unsigned char>{0, 127, 255}));

    const Raster<unsigned char> binary =
        MakeRaster<float>(1, 3, {-3.0f, 0.0f, 0.5f}).ToByteRaster(true);
    EXPECT_EQ(Elements(binary), (std::vector<unsigned char>{0, 0, 255}));

    const Raster<unsigned char> probabilities =
        MakeRaster<double>(2, 2, {0.0, 0.25, 0.5, 1.0}).ToByteRaster(false);
    EXPECT_EQ(Elements(probabilities), (std::vector<unsigned char>{0, 63, 127, 255}));
}

TEST(Raster, ToByteRasterOfAConstantRasterIsDefined)
{
    // No range to scale by: every element 0. Thresholding needs no range and still applies.
    EXPECT_EQ(Elements(MakeRaster<int>(2, 2, {7, 7, 7, 7}).ToByteRaster(false)),
              std::vector<unsigned char>(4, 0));
    EXPECT_EQ(Elements(MakeRaster<int>(2, 2, {7, 7, 7, 7}).ToByteRaster(true)),
              std::vector<unsigned char>(4, 255));
    EXPECT_EQ(Elements(MakeRaster<double>(1, 2, {-1.5, -1.5}).ToByteRaster(true)),
              std::vector<unsigned char>(2, 0));
    EXPECT_EQ(Raster<float>().ToByteRaster(false).data, nullptr);
}

TEST(Raster, SmoothConvolvesWithTheMeanFreeSquareKernel)
{
    Raster<double> r;
    r.SetDimension(9, 11);
    for (int k = 0; k < 99; ++k) {
        r.data[k] = (k * 37) % 17;
    }
    for (const int mode : {0, 2}) {
        Matrix<double> kernel;
        kernel.MakeGaussian(2, 1.0, mode);
        ASSERT_EQ(kernel.rows, 7);
        kernel.SubtractMean();
        const Matrix<double> expected = r.Convolve(kernel);

        Raster<double> smoothed = r;
        smoothed.Smooth(1.0, mode);
        ASSERT_EQ(smoothed.rows, 9);
        ASSERT_EQ(smoothed.cols, 11);
        for (int k = 0; k < 99; ++k) {
            EXPECT_DOUBLE_EQ(smoothed.data[k], expected.data[k]) << "mode " << mode << " at " << k;
        }
    }

    // A 1 x 1 kernel loses its only value to the mean removal; so does an unknown mode.
    for (const auto& [sigma, mode] : {std::pair{0.5, 0}, std::pair{1.0, 1}}) {
        Raster<float> f = MakeRaster<float>(2, 2, {1.0f, 2.0f, 3.0f, 4.0f});
        f.Smooth(sigma, mode);
        EXPECT_EQ(Elements(f), std::vector<float>(4, 0.0f)) << sigma << " " << mode;
    }
}

TEST(Raster, SmoothRefusesAKernelWithoutSide)
{
    Raster<double> r = MakeRaster<double>(1, 1, {1.0});
    EXPECT_DEATH(r.Smooth(-1.0, 0), "size > 0");
}

TEST(Raster, IsBridgePixelNeedsTwoDiagonalsAndNoFourNeighbour)
{
    // 1 0 1
    // 0 1 0
    // 0 1 1
    const Raster<int> r = MakeRaster<int>(3, 3, {1, 0, 1, 0, 1, 0, 0, 1, 1});
    struct Case {
        int row;
        int col;
        bool bridge;
    } const cases[] = {
        {0, 1, true},   // its 0 only at the two lower diagonals
        {1, 1, false},  // has its value below
        {0, 0, false},  // one diagonal only
        {1, 0, false},  // 4-neighbour (2, 0) holds its value
        {1, 2, false},  // one diagonal, (0, 1)
        {-1, 0, false}, {0, 3, false}, {3, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(r.IsBridgePixel(c.row, c.col), c.bridge) << c.row << "," << c.col;
    }

    const Raster<int> checker = MakeRaster<int>(3, 3, {1, 0, 1, 0, 1, 0, 1, 0, 1});
    EXPECT_TRUE(checker.IsBridgePixel(1, 1));   // four diagonals
    EXPECT_TRUE(checker.IsBridgePixel(1, 0));   // two diagonals at the border
    EXPECT_FALSE(checker.IsBridgePixel(0, 0));  // one diagonal in the corner
}

TEST(Raster, RemoveDiagonalLinksCopiesDownUnlessBridging)
{
    struct Case {
        int rows;
        int cols;
        std::vector<int> before;
        std::vector<int> after;
    } const cases[] = {
        // Lower-right contact: the pixel below takes the value.
        {2, 2, {1, 0, 0, 1}, {1, 0, 1, 1}},
        // Lower-left contact.
        {2, 2, {2, 1, 1, 3}, {2, 1, 1, 1}},
        // Both contacts: the lower-right test of the first pixel comes first.
        {2, 2, {0, 1, 1, 0}, {0, 1, 0, 0}},
        // Checkerboard: the middle row is all bridge pixels, the bottom row is filled, and
        // the second copy sees the first one's write.
        {3, 3, {1, 0, 1, 0, 1, 0, 1, 0, 1}, {1, 0, 1, 0, 1, 0, 0, 1, 1}},
        // Already 4-connected or different values: nothing changes.
        {2, 3, {5, 5, 6, 6, 5, 6}, {5, 5, 6, 6, 5, 6}},
        {1, 4, {1, 0, 1, 0}, {1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        Raster<int> r = MakeRaster<int>(c.rows, c.cols, c.before);
        r.RemoveDiagonalLinks();
        EXPECT_EQ(Elements(r), c.after);
    }
    Raster<int> empty;
    empty.RemoveDiagonalLinks();
    EXPECT_EQ(empty.data, nullptr);
}

TEST(Raster, BuildUnionFindLinksUpThenLeftByRank)
{
    struct Case {
        int rows;
        int cols;
        std::vector<int> values;
        std::vector<std::int32_t> parent;
        std::vector<std::int32_t> size;
        int largest;
    } const cases[] = {
        // Left ties attach the current root under the left one.
        {2, 3, {5, 5, 5, 5, 7, 5}, {-2, 0, 0, 0, -1, 0}, {5, 0, 0, 0, 1, 0}, 7},
        // Two trees of rank 2 meet at (1, 2): the tie raises the rank to 3.
        {2, 3, {1, 0, 1, 1, 1, 1}, {-3, -1, 0, 0, 0, 2}, {5, 1, 0, 0, 0, 0}, 1},
        // The up-linked root has the higher rank and takes the left tree.
        {2, 2, {2, 1, 1, 1}, {-1, -2, 1, 1}, {1, 3, 0, 0}, 2},
    };
    for (const Case& c : cases) {
        const Raster<int> r = MakeRaster<int>(c.rows, c.cols, c.values);
        Matrix<std::int32_t> parent;
        Matrix<std::int32_t> size;
        EXPECT_EQ(r.BuildUnionFind(parent, size), c.largest);
        ASSERT_EQ(parent.rows, c.rows);
        ASSERT_EQ(parent.cols, c.cols);
        EXPECT_EQ(Elements(parent), c.parent);
        EXPECT_EQ(Elements(size), c.size);
    }

    // FindRoot walks the links without compressing them.
    const Raster<int> r = MakeRaster<int>(2, 3, {1, 0, 1, 1, 1, 1});
    Matrix<std::int32_t> parent;
    Matrix<std::int32_t> size;
    r.BuildUnionFind(parent, size);
    int root_row = -1;
    int root_col = -1;
    EXPECT_EQ(r.FindRoot(parent, 1, 2, root_row, root_col), -3);
    EXPECT_EQ(root_row, 0);
    EXPECT_EQ(root_col, 0);
    EXPECT_EQ(parent.Data(1, 2), 2);
    EXPECT_EQ(r.FindRoot(parent, 0, 1, root_row, root_col), -1);
    EXPECT_EQ(root_row, 0);
    EXPECT_EQ(root_col, 1);

    // Byte rasters start the largest value below every byte; floating ones truncate it.
    Matrix<std::int32_t> p2;
    Matrix<std::int32_t> s2;
    EXPECT_EQ(MakeRaster<unsigned char>(1, 2, {0, 0}).BuildUnionFind(p2, s2), 0);
    EXPECT_EQ(MakeRaster<double>(1, 2, {2.7, 1.0}).BuildUnionFind(p2, s2), 2);
    EXPECT_EQ(Raster<int>().BuildUnionFind(p2, s2), -1);
    EXPECT_EQ(p2.data, nullptr);
}

TEST(Raster, BuildUnionFindAgreesWithThePlainRule)
{
    // The rule read plainly: every pixel climbs to the roots of its upper and left neighbours'
    // trees, up link first, ties attaching the current tree under the left one. Maps of few
    // values give squares of one value, ragged edges and trees of several ranks.
    const auto plain = [](const Raster<int>& r, std::vector<std::int32_t>& up,
                          std::vector<std::int32_t>& count) {
        const int n = r.rows * r.cols;
        up.assign(n, -1);
        count.assign(n, 1);
        const auto root_of = [&up](int p) {
            while (up[p] >= 0) {
                p = up[p];
            }
            return p;
        };
        for (int p = 0; p < n; ++p) {
            const int i = p / r.cols;
            const int j = p % r.cols;
            int current = p;
            if (i > 0 && r.data[p - r.cols] == r.data[p]) {
                const int root = root_of(p - r.cols);
                up[p] = root;
                up[root] = -std::max(-up[root], 2);
                count[p] = 0;
                ++count[root];
                current = root;
            }
            if (j > 0 && r.data[p - 1] == r.data[p]) {
                const int left = root_of(p - 1);
                if (left != current) {
                    const bool current_higher = -up[current] > -up[left];
                    const int keep = current_higher ? current : left;
                    const int drop = current_higher ? left : current;
                    up[keep] = -std::max(-up[keep], -up[drop] + 1);
                    up[drop] = keep;
                    count[keep] += count[drop];
                    count[drop] = 0;
                }
            }
        }
    };
    std::mt19937 gen(777);
    for (int trial = 0; trial < 200; ++trial) {
        const int rows = 1 + static_cast<int>(gen() % 16);
        const int cols = 1 + static_cast<int>(gen() % 16);
        const int values = 1 + static_cast<int>(gen() % 3);
        Raster<int> r;
        r.SetDimension(rows, cols);
        for (int k = 0; k < rows * cols; ++k) {
            r.data[k] = static_cast<int>(gen() % values);
        }
        Matrix<std::int32_t> parent;
        Matrix<std::int32_t> size;
        r.BuildUnionFind(parent, size);
        std::vector<std::int32_t> up;
        std::vector<std::int32_t> count;
        plain(r, up, count);
        ASSERT_EQ(Elements(parent), up) << "trial " << trial;
        ASSERT_EQ(Elements(size), count) << "trial " << trial;
    }
}

TEST(Raster, RemoveDiagonalLinksMatchesAPixelByPixelScan)
{
    // The copy-down rule tested at every pixel in raster order, reading and writing through
    // Data: the implementation's way of passing over agreeing pixels must leave the same map,
    // copies seen by later tests included. Few values and long runs, so rows agree in long
    // stretches, and speckle to make contacts and bridges.
    std::mt19937 rng(19);
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 12);
        const int cols = 1 + static_cast<int>(rng() % 40);
        const int values = 2 + static_cast<int>(rng() % 3);
        std::vector<int> start(static_cast<std::size_t>(rows) * cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                int& v = start[static_cast<std::size_t>(r) * cols + c];
                if (rng() % 5 == 0) {
                    v = static_cast<int>(rng() % values);
                } else if (c > 0 && rng() % 4 != 0) {
                    v = start[static_cast<std::size_t>(r) * cols + c - 1];
                } else {
                    v = r > 0 ? start[static_cast<std::size_t>(r - 1) * cols + c] : 0;
                }
            }
        }
        Raster<int> expected = MakeRaster<int>(rows, cols, start);
        for (int row = 0; row + 1 < rows; ++row) {
            for (int col = 0; col < cols; ++col) {
                const int a = expected.Data(row, col);
                for (const int n : {col - 1, col + 1}) {
                    if (n >= 0 && n < cols && expected.Data(row + 1, n) == a &&
                        expected.Data(row + 1, col) != a && expected.Data(row, n) != a &&
                        !expected.IsBridgePixel(row + 1, col)) {
                        expected.Data(row + 1, col) = a;
                    }
                }
            }
        }
        Raster<int> r = MakeRaster<int>(rows, cols, start);
        r.RemoveDiagonalLinks();
        EXPECT_EQ(Elements(r), Elements(expected)) << trial;
    }
}

TEST(Raster, RelabelRegionsSplitsOrMergesSecondaryPieces)
{
    // 5 5 7 5
    // 5 5 7 7      the lone 5 at the top right is a second piece of 5
    const std::vector<int> start = {5, 5, 7, 5, 5, 5, 7, 7};

    Raster<int> split = MakeRaster<int>(2, 4, start);
    Matrix<short> map;
    EXPECT_EQ(split.RelabelRegions(false, &map), 8);
    EXPECT_EQ(Elements(split), (std::vector<int>{5, 5, 7, 8, 5, 5, 7, 7}));
    ASSERT_EQ(map.rows, 1200);
    ASSERT_EQ(map.cols, 1);
    for (int k = 0; k < 1200; ++k) {
        EXPECT_EQ(map.data[k], k == 8 ? 5 : -1) << k;
    }

    Raster<int> merged = MakeRaster<int>(2, 4, start);
    EXPECT_EQ(merged.RelabelRegions(true, &map), 7);
    EXPECT_EQ(Elements(merged), (std::vector<int>{5, 5, 7, 7, 5, 5, 7, 7}));
    EXPECT_EQ(map.data[8], -1);

    // Without a map and with every value already one region nothing changes.
    Raster<int> stable = MakeRaster<int>(2, 2, {0, 3, 0, 3});
    EXPECT_EQ(stable.RelabelRegions(true, nullptr), 3);
    EXPECT_EQ(Elements(stable), (std::vector<int>{0, 3, 0, 3}));

    Raster<int> empty;
    EXPECT_EQ(empty.RelabelRegions(true, &map), -1);
    EXPECT_EQ(map.data[0], -1);
}

TEST(Raster, RelabelRegionsKeepsTheFirstRootOfEqualPieces)
{
    // Two pieces of 1 with four pixels each. The left one starts first in row-major order
    // but its union-find root is (1, 0); the right one's root is (0, 4), which comes first,
    // so the right piece keeps the value.
    //   0 0 1 0 1 1 1 1
    //   1 1 1 0 0 0 0 0
    Raster<int> r = MakeRaster<int>(2, 8, {0, 0, 1, 0, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0});
    Matrix<short> map;
    EXPECT_EQ(r.RelabelRegions(false, &map), 3);
    EXPECT_EQ(Elements(r), (std::vector<int>{2, 2, 3, 0, 1, 1, 1, 1, 3, 3, 3, 0, 0, 0, 0, 0}));
    EXPECT_EQ(map.data[2], 0);
    EXPECT_EQ(map.data[3], 1);
}

TEST(Raster, RelabelRegionsMergeSearchesTheRootThenThePiece)
{
    // 7 2 7 2     pieces: A = 7s at (0,0),(1,0); S = 2s at (0,1),(1,1); B = 7 at (0,2);
    // 7 2 3 2     kept: the 2s on the right, the 3, the 9s and the large 7.
    // 9 9 9 2     No root of A or S has a kept neighbour, so their later pixels decide:
    // 7 7 7 7     A's (1,0) finds the 9 below it, S's (1,1) the 3 on its right. B's root
    // 7 7 7 7     finds the 2 on its right directly.
    Raster<int> r =
        MakeRaster<int>(5, 4, {7, 2, 7, 2, 7, 2, 3, 2, 9, 9, 9, 2, 7, 7, 7, 7, 7, 7, 7, 7});
    Matrix<short> map;
    EXPECT_EQ(r.RelabelRegions(true, &map), 9);
    EXPECT_EQ(Elements(r),
              (std::vector<int>{9, 3, 2, 2, 9, 3, 3, 2, 9, 9, 9, 2, 7, 7, 7, 7, 7, 7, 7, 7}));
    EXPECT_EQ(Elements(map), std::vector<short>(1200, -1));
}

TEST(Raster, RelabelRegionsLargePiecesStayApart)
{
    // 5 (1000 pixels) | 7 (50 pixels) | 5 (950 pixels): the smaller 5 is too large to merge.
    Raster<int> r;
    r.SetDimension(50, 41);
    for (int i = 0; i < 50; ++i) {
        for (int j = 0; j < 41; ++j) {
            r.Data(i, j) = j < 20 ? 5 : (j == 20 ? 7 : 5);
        }
    }
    Matrix<short> map;
    EXPECT_EQ(r.RelabelRegions(true, &map), 8);
    EXPECT_EQ(r.Data(0, 0), 5);
    EXPECT_EQ(r.Data(49, 40), 8);
    EXPECT_EQ(map.data[8], 5);

    // A 40-pixel second piece of 5 inside a sea of 7: merged, or split off with its map entry.
    auto island_map = [] {
        Raster<int> m;
        m.SetDimension(30, 50);
        for (int i = 0; i < 30; ++i) {
            for (int j = 0; j < 50; ++j) {
                const bool big = i >= 2 && i <= 26 && j >= 2 && j <= 41;
                const bool small = i >= 2 && i <= 9 && j >= 44 && j <= 48;
                m.Data(i, j) = big || small ? 5 : 7;
            }
        }
        return m;
    };
    Raster<int> merged = island_map();
    EXPECT_EQ(merged.RelabelRegions(true, &map), 7);
    EXPECT_EQ(merged.Data(5, 45), 7);
    EXPECT_EQ(merged.Data(5, 5), 5);
    Raster<int> split = island_map();
    EXPECT_EQ(split.RelabelRegions(false, &map), 8);
    EXPECT_EQ(split.Data(5, 45), 8);
    EXPECT_EQ(map.data[8], 5);
}

TEST(Raster, RelabelRegionsOverflowsPastItsTables)
{
    struct Case {
        std::vector<int> values;
        std::vector<int> after;
    } const cases[] = {
        {{3, 1200, 3}, {3, 1200, 3}},
        // A negative value must not index the tables: treated as the same overflow.
        {{3, -1, 3}, {3, -1, 3}},
        {{-7, -7}, {-7, -7}},
        // Fresh labels reach 1200: the map gets none of them, the next pass overflows and
        // the raster keeps what the first pass wrote.
        {{1199, 0, 1199, 0, 1199}, {1199, 0, 1200, 1201, 1202}},
    };
    for (const Case& c : cases) {
        Raster<int> r = MakeRaster<int>(1, static_cast<int>(c.values.size()), c.values);
        Matrix<short> map;
        EXPECT_EQ(r.RelabelRegions(false, &map), 1201);
        EXPECT_EQ(Elements(r), c.after);
        for (int k = 0; k < 1200; ++k) {
            ASSERT_EQ(map.data[k], -1) << k;
        }
    }

    // The last fresh label that fits the tables still gets its map entry.
    Raster<int> last = MakeRaster<int>(1, 3, {1198, 0, 1198});
    Matrix<short> map;
    EXPECT_EQ(last.RelabelRegions(false, &map), 1199);
    EXPECT_EQ(Elements(last), (std::vector<int>{1198, 0, 1199}));
    EXPECT_EQ(map.data[1199], 1198);

    Raster<double> not_a_label = MakeRaster<double>(1, 2, {1.0, std::nan("")});
    EXPECT_EQ(not_a_label.RelabelRegions(true, nullptr), 1201);
    Raster<double> huge = MakeRaster<double>(1, 2, {1.0, 4294967296.0 + 3.0});
    EXPECT_EQ(huge.RelabelRegions(true, nullptr), 1201);
}

TEST(Raster, RelabelRegionsOnFloatingAndByteRasters)
{
    Raster<float> f = MakeRaster<float>(1, 5, {2.0f, 1.0f, 2.0f, 1.0f, 1.0f});
    Matrix<short> map;
    EXPECT_EQ(f.RelabelRegions(false, &map), 4);
    EXPECT_EQ(Elements(f), (std::vector<float>{2.0f, 3.0f, 4.0f, 1.0f, 1.0f}));
    EXPECT_EQ(map.data[3], 1);
    EXPECT_EQ(map.data[4], 2);

    // Floating values index the tables truncated: -0.5 counts as value 0, not as an overflow.
    Raster<float> near_zero = MakeRaster<float>(1, 3, {-0.5f, 1.0f, -0.5f});
    EXPECT_EQ(near_zero.RelabelRegions(false, &map), 2);
    EXPECT_EQ(Elements(near_zero), (std::vector<float>{-0.5f, 1.0f, 2.0f}));
    EXPECT_EQ(map.data[2], 0);

    Raster<unsigned char> b = MakeRaster<unsigned char>(1, 3, {4, 9, 4});
    EXPECT_EQ(b.RelabelRegions(true, nullptr), 9);
    EXPECT_EQ(Elements(b), (std::vector<unsigned char>{4, 9, 9}));

    // A byte holds fresh labels up to 255. Label 256 would wrap to 0, a value already in use,
    // and every pass would split the same piece off again: it is an overflow instead.
    Raster<unsigned char> fits = MakeRaster<unsigned char>(1, 3, {254, 0, 254});
    EXPECT_EQ(fits.RelabelRegions(false, &map), 255);
    EXPECT_EQ(Elements(fits), (std::vector<unsigned char>{254, 0, 255}));
    EXPECT_EQ(map.data[255], 254);
    Raster<unsigned char> wraps = MakeRaster<unsigned char>(1, 4, {0, 255, 0, 255});
    EXPECT_EQ(wraps.RelabelRegions(false, &map), 1201);
    EXPECT_EQ(Elements(wraps), (std::vector<unsigned char>{0, 255, 0, 255}));
    EXPECT_EQ(Elements(map), std::vector<short>(1200, -1));
}

TEST(Raster, RelabelRegionsMergesOnlyPiecesBelow900Pixels)
{
    // A 1000-pixel piece of 5, a second piece of 5 of 899 or 900 pixels, 7 all around.
    struct Case {
        int second_size;
        bool merge_small;
        int result;
        int second_value;
    } const cases[] = {
        {899, true, 7, 7},
        {900, true, 8, 8},
        {899, false, 8, 8},
    };
    for (const Case& c : cases) {
        Raster<int> r;
        r.SetDimension(40, 90);
        for (int i = 0; i < 40; ++i) {
            for (int j = 0; j < 90; ++j) {
                const bool first = i < 20 && j < 50;
                const bool second = i < 30 && j >= 55 && j < 85;
                r.Data(i, j) = first || second ? 5 : 7;
            }
        }
        if (c.second_size == 899) {
            r.Data(29, 84) = 7;
        }
        Matrix<short> map;
        EXPECT_EQ(r.RelabelRegions(c.merge_small, &map), c.result) << c.second_size;
        EXPECT_EQ(r.Data(0, 0), 5);
        EXPECT_EQ(r.Data(0, 55), c.second_value) << c.second_size;
        EXPECT_EQ(r.Data(28, 84), c.second_value) << c.second_size;
        EXPECT_EQ(r.Data(39, 89), 7);
        EXPECT_EQ(map.data[8], c.result == 8 ? 5 : -1) << c.second_size;
    }
}

TEST(Raster, RelabelRegionsAgreesWithThePlainRule)
{
    // Random maps of a few values give pieces that merge through their root's neighbours,
    // through later pixels, or only after other pieces have moved in a later pass.
    std::mt19937 gen(12345);
    for (int trial = 0; trial < 60; ++trial) {
        const int rows = 3 + static_cast<int>(gen() % 12);
        const int cols = 3 + static_cast<int>(gen() % 12);
        const int values = 2 + static_cast<int>(gen() % 4);
        Raster<int> r;
        r.SetDimension(rows, cols);
        for (int k = 0; k < rows * cols; ++k) {
            r.data[k] = static_cast<int>(gen() % values) * 3;
        }
        for (const bool merge : {false, true}) {
            Raster<int> fast = r;
            Raster<int> plain = r;
            Matrix<short> fast_map;
            Matrix<short> plain_map;
            const int fast_result = fast.RelabelRegions(merge, &fast_map);
            const int plain_result = ReferenceRelabel(plain, merge, &plain_map);
            ASSERT_EQ(fast_result, plain_result) << "trial " << trial << " merge " << merge;
            ASSERT_EQ(Elements(fast), Elements(plain)) << "trial " << trial;
            ASSERT_EQ(Elements(fast_map), Elements(plain_map)) << "trial " << trial;

            // Afterwards every value is one 4-connected region.
            Matrix<std::int32_t> parent;
            Matrix<std::int32_t> size;
            fast.BuildUnionFind(parent, size);
            std::vector<int> roots_per_value(1200, 0);
            for (int k = 0; k < rows * cols; ++k) {
                if (parent.data[k] < 0) {
                    ASSERT_EQ(++roots_per_value[fast.data[k]], 1) << "trial " << trial;
                }
            }
        }
    }
}

TEST(Raster, RelabelRegionsOfSettledRastersAgreesWithThePlainRule)
{
    // Maps of rectangles, each its own value, give rasters that are settled at once; a few
    // pixels set to a neighbouring rectangle's value, to a repeated value, or out of the
    // tables then leave one pixel short of settled, split a value in two, or overflow.
    std::mt19937 gen(2024);
    for (int trial = 0; trial < 200; ++trial) {
        const int rows = 1 + static_cast<int>(gen() % 14);
        const int cols = 1 + static_cast<int>(gen() % 14);
        const int band_rows = 1 + static_cast<int>(gen() % 5);
        const int band_cols = 1 + static_cast<int>(gen() % 5);
        const int first = static_cast<int>(gen() % 1100);
        Raster<int> r;
        r.SetDimension(rows, cols);
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                r.Data(i, j) = first + (i / band_rows) * 5 + j / band_cols;
            }
        }
        const int edits = static_cast<int>(gen() % 4);
        for (int e = 0; e < edits; ++e) {
            const int p = static_cast<int>(gen() % static_cast<unsigned>(rows * cols));
            switch (gen() % 4) {
            case 0:
                r.data[p] = first;
                break;
            case 1:
                r.data[p] = p > 0 ? r.data[p - 1] : r.data[p];
                break;
            case 2:
                r.data[p] = gen() % 2 == 0 ? -1 - static_cast<int>(gen() % 3) : 1200;
                break;
            default:
                r.data[p] = first + static_cast<int>(gen() % 30);
                break;
            }
        }
        for (const bool merge : {false, true}) {
            Raster<int> fast = r;
            Raster<int> plain = r;
            Matrix<short> fast_map;
            Matrix<short> plain_map;
            const int fast_result = fast.RelabelRegions(merge, &fast_map);
            const int plain_result = ReferenceRelabel(plain, merge, &plain_map);
            ASSERT_EQ(fast_result, plain_result) << "trial " << trial << " merge " << merge;
            ASSERT_EQ(Elements(fast), Elements(plain)) << "trial " << trial;
            ASSERT_EQ(Elements(fast_map), Elements(plain_map)) << "trial " << trial;
        }
    }

    // Byte rasters: every value is in the tables; a settled one comes back unchanged.
    Raster<unsigned char> bytes = MakeRaster<unsigned char>(2, 3, {0, 0, 255, 7, 0, 255});
    EXPECT_EQ(bytes.RelabelRegions(true, nullptr), 255);
    EXPECT_EQ(Elements(bytes), (std::vector<unsigned char>{0, 0, 255, 7, 0, 255}));
    // Two runs of one value with rows of another between them are two pieces.
    Raster<int> apart = MakeRaster<int>(3, 4, {3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 3, 3});
    Matrix<short> map;
    EXPECT_EQ(apart.RelabelRegions(false, &map), 5);
    EXPECT_EQ(Elements(apart), (std::vector<int>{3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5}));
    EXPECT_EQ(map.data[5], 3);
}

TEST(Raster, RelabelRegionsOfFilledMapsAgreesWithThePlainRule)
{
    // Label maps as the region fills leave them: tiles of their own values, some sharing a
    // value with a tile of the same size elsewhere, sprinkled with stray blobs and strokes
    // of the background value 1 or of another tile's value. Tiles of 900 pixels and more
    // keep even their small neighbours apart; blobs enclosed by other blobs find no kept
    // neighbour in the first pass.
    std::mt19937 gen(31337);
    for (int trial = 0; trial < 150; ++trial) {
        const int rows = 6 + static_cast<int>(gen() % 45);
        const int cols = 6 + static_cast<int>(gen() % 60);
        const int band_rows = 2 + static_cast<int>(gen() % 30);
        const int band_cols = 2 + static_cast<int>(gen() % 30);
        const int tiles_across = (cols + band_cols - 1) / band_cols;
        const int first = 2 + static_cast<int>(gen() % 900);
        const int repeat = 1 + static_cast<int>(gen() % 4);
        Raster<int> r;
        r.SetDimension(rows, cols);
        for (int i = 0; i < rows; ++i) {
            for (int j = 0; j < cols; ++j) {
                const int tile = (i / band_rows) * tiles_across + j / band_cols;
                // Every repeat-th tile shares the value of the tile two before it.
                const int named = tile % repeat == 0 && tile >= 2 ? tile - 2 : tile;
                r.Data(i, j) = first + named;
            }
        }
        const int strays = static_cast<int>(gen() % 25);
        for (int e = 0; e < strays; ++e) {
            const int i0 = static_cast<int>(gen() % static_cast<unsigned>(rows));
            const int j0 = static_cast<int>(gen() % static_cast<unsigned>(cols));
            const int value =
                gen() % 3 == 0 ? 1 : r.data[gen() % static_cast<unsigned>(rows * cols)];
            const int h = 1 + static_cast<int>(gen() % 4);
            const int w = 1 + static_cast<int>(gen() % 4);
            const bool stroke = gen() % 3 == 0;
            for (int k = 0; k < (stroke ? 2 * (h + w) : h * w); ++k) {
                // A stroke steps diagonally, a blob fills its box.
                const int i = stroke ? i0 + k / 2 : i0 + k / w;
                const int j = stroke ? j0 + (k + 1) / 2 : j0 + k % w;
                if (i < rows && j < cols) {
                    r.Data(i, j) = value;
                }
            }
        }
        for (const bool merge : {false, true}) {
            Raster<int> fast = r;
            Raster<int> plain = r;
            Matrix<short> fast_map;
            Matrix<short> plain_map;
            const int fast_result = fast.RelabelRegions(merge, &fast_map);
            const int plain_result = ReferenceRelabel(plain, merge, &plain_map);
            ASSERT_EQ(fast_result, plain_result) << "trial " << trial << " merge " << merge;
            ASSERT_EQ(Elements(fast), Elements(plain)) << "trial " << trial << " merge " << merge;
            ASSERT_EQ(Elements(fast_map), Elements(plain_map)) << "trial " << trial;
        }
    }
}

TEST(Raster, RelabelRegionsOfByteRastersStopsWhereAFreshLabelWouldNotFit)
{
    // 255 still fits and is written with its map entry; the piece after it would need 256,
    // so the pass ends there with the rest of the raster as it was.
    Raster<unsigned char> r = MakeRaster<unsigned char>(1, 6, {254, 0, 254, 0, 7, 254});
    Matrix<short> map;
    EXPECT_EQ(r.RelabelRegions(false, &map), 1201);
    EXPECT_EQ(Elements(r), (std::vector<unsigned char>{254, 0, 255, 0, 7, 254}));
    EXPECT_EQ(map.data[255], 254);
}
