// The relabel in bands of rows leaves exactly what the relabel in place leaves, on any thread
// count: every pixel, the map of split labels and the result, also where a value is out of the
// tables, a fresh label does not fit the element, or the raster has fewer rows than bands.

#include "numeric/zelt_Raster.h"
#include "tests/support/PoolThreads.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace {

/// A raster of a few values in seeded blocks, then seeded single pixels of them over it: the
/// pixels make diagonal links everywhere, band borders among them, and stray pieces to merge.
template <class T>
Raster<T> Speckled(int rows, int cols, int values, int block, double speckle, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> value(1, values);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Raster<T> r(rows, cols);
    std::vector<int> blocks(static_cast<std::size_t>((rows / block + 1) * (cols / block + 1)));
    for (int& b : blocks) {
        b = value(gen);
    }
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            const int b =
                blocks[static_cast<std::size_t>((i / block) * (cols / block + 1) + j / block)];
            r.Data(i, j) = static_cast<T>(unit(gen) < speckle ? value(gen) : b);
        }
    }
    return r;
}

/// 32 rows, so bands of two: a U of value 2 whose arms lie side by side in one band and whose
/// foot lies in the next. The U is small and a larger piece of 2 is kept, so the U merges; its
/// root's neighbours are pieces left over, so its search goes on in raster order, and the right
/// arm's first pixel (next to a kept 6) comes before the left arm's second (next to a kept 7).
Raster<int> TwoArmsInOneBand()
{
    Raster<int> r(32, 9);
    const auto fill = [&r](int r0, int r1, int c0, int c1, int v) {
        for (int i = r0; i <= r1; ++i) {
            for (int j = c0; j <= c1; ++j) {
                r.Data(i, j) = v;
            }
        }
    };
    fill(0, 31, 0, 8, 1);
    fill(4, 5, 2, 2, 2);
    fill(4, 5, 6, 6, 2);
    fill(6, 6, 2, 6, 2);
    fill(22, 31, 0, 8, 2);
    fill(0, 5, 4, 5, 6);
    fill(5, 10, 0, 1, 7);
    r.Data(4, 1) = 3;
    r.Data(3, 2) = 4;
    r.Data(4, 3) = 5;
    fill(12, 15, 0, 2, 3);
    fill(12, 15, 4, 6, 4);
    fill(17, 20, 0, 2, 5);
    return r;
}

/// 32 rows, so bands of two: two pieces of 1 with four pixels each, the left one across the
/// first border. It starts first in raster order but its root, (2, 0), comes after the right
/// one's, (1, 4), so the right one keeps the value: the left one's root must be its own.
///   0 0 1 0 1 1 1 1   (row 1)
///   1 1 1 0 0 0 0 0   (row 2)
Raster<int> EqualPiecesOneAcrossABorder()
{
    Raster<int> r(32, 8);
    for (int k = 0; k < r.rows * r.cols; ++k) {
        r.data[k] = 0;
    }
    for (const int j : {2, 4, 5, 6, 7}) {
        r.Data(1, j) = 1;
    }
    for (const int j : {0, 1, 2}) {
        r.Data(2, j) = 1;
    }
    return r;
}

struct Outcome {
    int result = 0;
    std::vector<std::int64_t> pixels;
    std::vector<short> map;
};

template <class T>
Outcome Relabel(Raster<T> r, bool merge_small, bool with_map, bool in_bands)
{
    Matrix<short> map;
    Outcome out;
    out.result = in_bands ? r.RelabelRegionsInBands(merge_small, with_map ? &map : nullptr)
                          : r.RelabelRegions(merge_small, with_map ? &map : nullptr);
    for (int k = 0; k < r.rows * r.cols; ++k) {
        out.pixels.push_back(static_cast<std::int64_t>(r.data[k]));
    }
    out.map.assign(map.data, map.data + map.rows * map.cols);
    return out;
}

template <class T>
void ExpectSameOnEveryThreadCount(const std::string& name, const Raster<T>& raster)
{
    for (const bool merge_small : {true, false}) {
        for (const bool with_map : {true, false}) {
            const Outcome serial = Relabel(raster, merge_small, with_map, false);
            for (const int threads : {1, 2, 4, 8}) {
                const tessel::test::PoolThreads pool(threads);
                const Outcome banded = Relabel(raster, merge_small, with_map, true);
                SCOPED_TRACE(name + " merge " + std::to_string(merge_small) + " map " +
                             std::to_string(with_map) + " threads " + std::to_string(threads));
                EXPECT_EQ(banded.result, serial.result);
                EXPECT_EQ(banded.pixels, serial.pixels);
                EXPECT_EQ(banded.map, serial.map);
            }
        }
    }
}

TEST(RasterThreads, RelabelInBandsMatchesTheRelabelInPlace)
{
    struct Case {
        const char* name;
        std::function<Raster<int>()> make;
    };
    const Case cases[] = {
        {"dense speckle", [] { return Speckled<int>(48, 37, 3, 4, 0.35, 1); }},
        {"two-value speckle", [] { return Speckled<int>(41, 29, 2, 3, 0.5, 2); }},
        {"large pieces", [] { return Speckled<int>(120, 90, 4, 40, 0.05, 3); }},
        {"settled blocks", [] { return Speckled<int>(64, 64, 5, 16, 0.0, 4); }},
        {"fewer rows than bands", [] { return Speckled<int>(7, 23, 3, 2, 0.4, 5); }},
        {"seventeen rows", [] { return Speckled<int>(17, 19, 3, 2, 0.4, 6); }},
        {"one row", [] { return Speckled<int>(1, 31, 3, 2, 0.4, 7); }},
        {"one column", [] { return Speckled<int>(25, 1, 3, 2, 0.4, 8); }},
        {"one pixel", [] { return Speckled<int>(1, 1, 3, 1, 0.0, 9); }},
        {"value past the tables in a late band",
         [] {
             Raster<int> r = Speckled<int>(40, 30, 3, 4, 0.3, 10);
             r.Data(35, 12) = Raster<int>::kMaxLabelValues;
             return r;
         }},
        {"negative value in the first band",
         [] {
             Raster<int> r = Speckled<int>(40, 30, 3, 4, 0.3, 11);
             r.Data(0, 29) = -4;
             return r;
         }},
        {"largest value in the tables",
         [] {
             Raster<int> r = Speckled<int>(40, 30, 3, 4, 0.3, 12);
             r.Data(20, 3) = Raster<int>::kMaxLabelValues - 1;
             return r;
         }},
        {"fresh labels past the tables", [] { return Speckled<int>(90, 90, 2, 1, 0.0, 13); }},
        {"a small piece in two parts side by side in one band", TwoArmsInOneBand},
        {"equal pieces of one value, the first across a border", EqualPiecesOneAcrossABorder},
    };
    for (const Case& c : cases) {
        ExpectSameOnEveryThreadCount(c.name, c.make());
    }
    // A raster with no storage, and bytes whose fresh labels do not fit.
    ExpectSameOnEveryThreadCount("empty", Raster<int>());
    ExpectSameOnEveryThreadCount("bytes that fit", Speckled<unsigned char>(30, 30, 3, 3, 0.2, 14));
    ExpectSameOnEveryThreadCount("bytes past 255", Speckled<unsigned char>(40, 40, 2, 1, 0.0, 15));
    ExpectSameOnEveryThreadCount("floats", Speckled<float>(30, 20, 3, 3, 0.3, 16));
}

// Many small rasters of two to sixteen rows a band: most pieces meet a border, many of them
// several, with two parts side by side in one band or tied in size with another piece of their
// value, so their roots, their order and the searches of the small ones come from the joins
// across the borders.
TEST(RasterThreads, RelabelInBandsMatchesWherePiecesMeetBorders)
{
    struct Shape {
        int rows;
        int cols;
        int values;
        int block;
        double speckle;
    };
    const Shape shapes[] = {
        {32, 9, 2, 1, 0.0},
        {32, 14, 2, 2, 0.45},
        {33, 11, 3, 3, 0.3},
        {48, 7, 2, 4, 0.25},
        {40, 23, 4, 2, 0.35},
        {64, 17, 3, 5, 0.2},
        {35, 30, 2, 3, 0.15},
        {96, 12, 3, 6, 0.3},
        {50, 40, 5, 4, 0.4},
        {256, 9, 2, 12, 0.1},
        // Many values of a few small pieces each: the largest pieces of a value tie in size.
        {32, 24, 120, 1, 0.0},
        {48, 16, 60, 1, 0.0},
        {40, 30, 200, 2, 0.5},
    };
    struct Run {
        int seed;
        Outcome serial;
    };
    for (const bool merge_small : {true, false}) {
        std::vector<Run> runs;
        std::vector<Raster<int>> rasters;
        int seed = 100;
        for (const Shape& s : shapes) {
            for (int k = 0; k < 8; ++k, ++seed) {
                rasters.push_back(Speckled<int>(s.rows, s.cols, s.values, s.block, s.speckle,
                                                static_cast<unsigned>(seed)));
                runs.push_back({seed, Relabel(rasters.back(), merge_small, true, false)});
            }
        }
        for (const int threads : {2, 4, 8}) {
            const tessel::test::PoolThreads pool(threads);
            for (std::size_t k = 0; k < runs.size(); ++k) {
                const Outcome banded = Relabel(rasters[k], merge_small, true, true);
                SCOPED_TRACE("seed " + std::to_string(runs[k].seed) + " merge " +
                             std::to_string(merge_small) + " threads " + std::to_string(threads));
                EXPECT_EQ(banded.result, runs[k].serial.result);
                EXPECT_EQ(banded.pixels, runs[k].serial.pixels);
                EXPECT_EQ(banded.map, runs[k].serial.map);
            }
        }
    }
}

}  // namespace
