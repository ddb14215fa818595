#include "cues/SusanFilter.h"
#include "numeric/zelt_Rand.h"

#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pixel = std::pair<int, int>;  // (row, col)

Raster<unsigned char> MakeImage(int rows, int cols, const std::function<int(int, int)>& value)
{
    Raster<unsigned char> image(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            image.Data(r, c) = static_cast<unsigned char>(value(r, c));
        }
    }
    return image;
}

std::vector<Pixel> Marked(const Raster<unsigned char>& image)
{
    std::vector<Pixel> marked;
    for (int r = 0; r < image.rows; ++r) {
        for (int c = 0; c < image.cols; ++c) {
            if (image.Data(r, c) == 1) {
                marked.emplace_back(r, c);
            }
        }
    }
    return marked;
}

bool SameImage(const Raster<unsigned char>& a, const Raster<unsigned char>& b)
{
    if (a.rows != b.rows || a.cols != b.cols) {
        return false;
    }
    for (int i = 0; i < a.rows * a.cols; ++i) {
        if (a.data[i] != b.data[i]) {
            return false;
        }
    }
    return true;
}

/// Every pixel 0 or 1.
bool IsMarkImage(const Raster<unsigned char>& image)
{
    for (int i = 0; i < image.rows * image.cols; ++i) {
        if (image.data[i] > 1) {
            return false;
        }
    }
    return true;
}

/// Noise with a few hard shapes, so that edges and corners crowd up to the border.
Raster<unsigned char> BusyImage(int rows, int cols, unsigned seed)
{
    SeedRandom(seed);
    return MakeImage(rows, cols, [](int r, int c) {
        const int shape = ((r / 5 + c / 7) % 2) * 160;
        return shape + RandomInt() % 60;
    });
}

TEST(SusanFilter, FlatImageHasNoEdgesOrCornersAndSmoothsToItself)
{
    for (const int type : {0, 1, 2}) {
        Raster<unsigned char> image = MakeImage(30, 24, [](int, int) { return 137; });
        EXPECT_EQ(SusanFilter(image, type, 2.0f, 20), 30 * 24) << type;
        const int expected = type == 0 ? 137 : 0;
        for (int i = 0; i < image.rows * image.cols; ++i) {
            ASSERT_EQ(image.data[i], expected) << "type " << type << " pixel " << i;
        }
    }
}

TEST(SusanFilter, OtherTypesLeaveTheImageAsItIs)
{
    const Raster<unsigned char> original = BusyImage(20, 20, 5);
    for (const int type : {-1, 3, 7}) {
        Raster<unsigned char> image(original);
        EXPECT_EQ(SusanFilter(image, type, 2.0f, 20), 400);
        EXPECT_TRUE(SameImage(image, original)) << type;
    }
}

TEST(SusanFilter, BrightSquareHasFourCornersAtItsCornerPixels)
{
    // Rows 10..21, columns 12..25 bright.
    Raster<unsigned char> image = MakeImage(
        32, 40, [](int r, int c) { return r >= 10 && r <= 21 && c >= 12 && c <= 25 ? 200 : 30; });
    const Raster<unsigned char> original(image);
    ASSERT_EQ(SusanFilter(image, 2, 2.0f, 20), 32 * 40);
    EXPECT_EQ(Marked(image), (std::vector<Pixel>{{10, 12}, {10, 25}, {21, 12}, {21, 25}}));

    // The list: column, row, the centroid scaled by 51 / n (13 similar pixels: n = 1300,
    // centroid (+-1600, +-1600)) and the nucleus brightness.
    const auto bp = SusanBrightnessTable(20, 6);
    std::vector<std::int32_t> r(32 * 40, 0);
    std::vector<SusanCorner> corners;
    ASSERT_TRUE(SusanCorners(original.data, r.data(), bp, 1850, corners, 40, 32, nullptr));
    ASSERT_EQ(corners.size(), static_cast<std::size_t>(kSusanMaxCorners));
    const struct {
        int x, y, dx, dy;
    } expected[] = {{12, 10, 62, 62}, {25, 10, -62, 62}, {12, 21, 62, -62}, {25, 21, -62, -62}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(corners[k].x, expected[k].x) << k;
        EXPECT_EQ(corners[k].y, expected[k].y) << k;
        EXPECT_EQ(corners[k].info, 0) << k;
        EXPECT_EQ(corners[k].dx, expected[k].dx) << k;
        EXPECT_EQ(corners[k].dy, expected[k].dy) << k;
        EXPECT_EQ(corners[k].I, 200) << k;
        EXPECT_EQ(r[expected[k].y * 40 + expected[k].x], 1850 - 1300) << k;
    }
    EXPECT_EQ(corners[4].info, 7);
}

TEST(SusanFilter, NothingIsMarkedNearTheBorder)
{
    for (const unsigned seed : {1u, 2u, 3u}) {
        for (const int type : {1, 2}) {
            Raster<unsigned char> image = BusyImage(41, 37, seed);
            ASSERT_EQ(SusanFilter(image, type, 2.0f, 20), 41 * 37);
            ASSERT_TRUE(IsMarkImage(image));
            const int margin = type == 1 ? 2 : 5;
            const std::vector<Pixel> marked = Marked(image);
            EXPECT_FALSE(marked.empty()) << "seed " << seed << " type " << type;
            for (const auto& [r, c] : marked) {
                EXPECT_TRUE(r >= margin && r < 41 - margin && c >= margin && c < 37 - margin)
                    << "type " << type << " at " << r << ", " << c;
            }
        }
    }
}

}  // namespace
