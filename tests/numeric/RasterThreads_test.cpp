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

}  // namespace
