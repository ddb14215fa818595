/*
 * Checks the conversion between RGB and integer L*u*v* in ColorRaster, its index of distinct
 * colours, its statistics per label and the LuvToBytes converter. The usual path fills the colour
 * planes and then calls UpdateLuv, which builds the index and converts into the L, u and v planes;
 * a test that reads those planes needs that order unless it writes them itself. One table of
 * reference colours anchors both directions. SetPixelLuv then serves as the reference for
 * LuvToBytes on single colours and runs of ints, and the runs of ints serve as the reference for
 * runs of reals.
 */
#include "numeric/ColorRaster.h"
#include "numeric/ElementCast.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

namespace {

using Rgb = std::array<int, 3>;

/// A one-row image of the given colours.
template <class T>
void Fill(ColorRaster<T>& image, const std::vector<Rgb>& pixels)
{
    // Pixel k is column k of the single row, so planes, labels and expected values share one
    // index. The cast keeps out-of-range values when T is int. L, u and v are not filled here, so
    // UpdateLuv has to follow before they are read.
    image.SetSize(1, static_cast<int>(pixels.size()));
    for (int k = 0; k < image.pixel_count; ++k) {
        image.R.data[k] = static_cast<T>(pixels[k][0]);
        image.G.data[k] = static_cast<T>(pixels[k][1]);
        image.B.data[k] = static_cast<T>(pixels[k][2]);
    }
}

Rgb ToRgb(const ColorRaster<unsigned char>& image, const std::array<int, 3>& luv)
{
    const double in[3] = {static_cast<double>(luv[0]), static_cast<double>(luv[1]),
                          static_cast<double>(luv[2])};
    // -1 is no byte value, so an entry the conversion left alone would show up. The 56 below is 8
    // + 16 + 32, the three channel bits; with bits missing, LuvToRgbPixel copies its input instead
    // of converting it, as the edge cases further down show.
    int out[3] = {-1, -1, -1};
    image.LuvToRgbPixel(in, out, 56);
    return {out[0], out[1], out[2]};
}

// A reference colour for both directions: rgb must convert to luv, and luv must convert to back.
// The two RGB triples differ because integer L*, u* and v* lose precision, as with blue, where 255
// comes back as 249.
struct NamedColor {
    const char* name;
    Rgb rgb;
    std::array<int, 3> luv;  // integer L*, u*, v* of the conversion's own arithmetic
    Rgb back;                // LuvToRgbPixel of those integers
};

// Reference values worked out apart from this code, with the constants of the conversion
// (integer forward matrix, 256-step L* table, seven-digit cube root, D65 white).
const NamedColor kNamedColors[] = {
    {"black", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {"white", {255, 255, 255}, {100, 0, 0}, {254, 255, 255}},
    {"red", {255, 0, 0}, {53, 175, 38}, {252, 0, 0}},
    {"lime", {0, 255, 0}, {88, -83, 107}, {0, 255, 1}},
    {"blue", {0, 0, 255}, {32, -9, -129}, {0, 0, 249}},
    {"yellow", {255, 255, 0}, {97, 8, 107}, {254, 253, 0}},
    {"cyan", {0, 255, 255}, {91, -70, -15}, {1, 253, 253}},
    {"magenta", {255, 0, 255}, {60, 84, -109}, {253, 0, 254}},
    {"silver", {192, 192, 192}, {90, 0, 0}, {194, 194, 194}},
    {"gray", {128, 128, 128}, {76, 0, 0}, {127, 127, 127}},
    {"maroon", {128, 0, 0}, {39, 128, 28}, {127, 0, 0}},
    {"olive", {128, 128, 0}, {74, 6, 81}, {128, 128, 0}},
    {"green", {0, 128, 0}, {67, -63, 82}, {0, 130, 0}},
    {"purple", {128, 0, 128}, {44, 62, -80}, {125, 0, 125}},
    {"teal", {0, 128, 128}, {69, -54, -11}, {0, 127, 126}},
    {"navy", {0, 0, 128}, {22, -6, -89}, {0, 0, 125}},
    {"orange", {255, 165, 0}, {86, 39, 90}, {255, 165, 1}},
    {"brown", {165, 42, 42}, {59, 69, 15}, {166, 42, 42}},
    {"near black", {1, 1, 1}, {4, 0, 0}, {1, 1, 1}},  // linear part below the threshold
    // An exact cube root would round these u* one step closer to zero.
    {"leaf", {31, 207, 50}, {83, -60, 66}, {30, 207, 50}},
    {"umber", {82, 46, 15}, {52, 28, 36}, {82, 45, 14}},
    {"dark", {2, 3, 4}, {10, -2, -3}, {2, 2, 3}},
};

}  // namespace

TEST(ColorRaster, RgbToLuvMatchesReferenceValuesAndRoundTrips)
{
    std::vector<Rgb> pixels;
    for (const NamedColor& c : kNamedColors) {
        pixels.push_back(c.rgb);
    }
    ColorRaster<unsigned char> image;
    Fill(image, pixels);
    image.UpdateLuv();
    ASSERT_EQ(image.L.rows, 1);
    ASSERT_EQ(image.L.cols, image.pixel_count);
    for (int k = 0; k < image.pixel_count; ++k) {
        const NamedColor& c = kNamedColors[k];
        EXPECT_EQ(image.L.data[k], c.luv[0]) << c.name;
        EXPECT_EQ(image.u.data[k], c.luv[1]) << c.name;
        EXPECT_EQ(image.v.data[k], c.luv[2]) << c.name;
        const Rgb back = ToRgb(image, {image.L.data[k], image.u.data[k], image.v.data[k]});
        EXPECT_EQ(back, c.back) << c.name;
        for (int ch = 0; ch < 3; ++ch) {
            // The bound is reached by blue, 255 against 249, the largest gap in the table.
            EXPECT_LE(std::abs(back[ch] - c.rgb[ch]), 6) << c.name;
        }
    }

    // LuvToRgb converts the planes back into the colour planes.
    image.Clear();
    // The colour planes are black at this point, so the colours checked after LuvToRgb can come
    // only from the L, u and v values written below.
    image.UpdateLuv();
    for (int k = 0; k < image.pixel_count; ++k) {
        image.L.data[k] = kNamedColors[k].luv[0];
        image.u.data[k] = kNamedColors[k].luv[1];
        image.v.data[k] = kNamedColors[k].luv[2];
    }
    image.LuvToRgb();
    for (int k = 0; k < image.pixel_count; ++k) {
        const Rgb stored = {image.R.data[k], image.G.data[k], image.B.data[k]};
        EXPECT_EQ(stored, kNamedColors[k].back) << kNamedColors[k].name;
    }
}

TEST(ColorRaster, LightnessFollowsTheContinuousFormula)
{
    // L* from the 256-step table stays within its quantisation of the exact CIE formula.
    std::vector<Rgb> pixels;
    // A step of 15 meets both ends, since 17 * 15 = 255. That makes 18 levels per channel and 18 *
    // 18 * 18 = 5832 colours.
    for (int r = 0; r < 256; r += 15) {
        for (int g = 0; g < 256; g += 15) {
            for (int b = 0; b < 256; b += 15) {
                pixels.push_back({r, g, b});
            }
        }
    }
    ColorRaster<unsigned char> image;
    Fill(image, pixels);
    image.UpdateLuv();
    for (int k = 0; k < image.pixel_count; ++k) {
        const double y =
            (0.2125 * pixels[k][0] + 0.7154 * pixels[k][1] + 0.0721 * pixels[k][2]) / 255.0;
        // The two branches meet at y = 0.008856, where both give about 8. On the linear one a step
        // of 1/255 in y moves L* by 903.3 / 255 = 3.5, so half a step together with rounding to an
        // integer can already differ by about 2.3.
        const double l_star = y > 0.008856 ? 116.0 * std::cbrt(y) - 16.0 : 903.3 * y;
        EXPECT_NEAR(image.L.data[k], l_star, 2.5)
            << pixels[k][0] << "," << pixels[k][1] << "," << pixels[k][2];
    }
}

TEST(ColorRaster, BuildColorIndexListsDistinctColoursByBucket)
{
    // Codes 0x000001 and 0x00003F share bucket 0, 0x000040 is bucket 1, 0x010203 bucket 1032.
    ColorRaster<unsigned char> image;
    // A code holds R, G and B from the high byte down, and its bucket is the code shifted right by
    // 6. Colours are numbered by ascending code, not by first appearance, so the first pixel, (1,
    // 2, 3), gets colour 3.
    Fill(image, {{1, 2, 3}, {0, 0, 63}, {0, 0, 1}, {0, 0, 64}, {0, 0, 63}, {1, 2, 3}, {0, 0, 63}});
    image.UpdateLuv();
    ASSERT_EQ(image.num_colors, 4);
    EXPECT_EQ(std::vector<int>(image.color_codes, image.color_codes + 4),
              (std::vector<int>{0x000001, 0x00003F, 0x000040, 0x010203}));
    // The counts run parallel to color_codes and add up to the seven pixels.
    EXPECT_EQ(std::vector<int>(image.color_count, image.color_count + 4),
              (std::vector<int>{1, 3, 1, 2}));
    EXPECT_EQ(image.bucket_first[0], 0);
    EXPECT_EQ(image.bucket_first[1], 2);
    EXPECT_EQ(image.bucket_first[0x010203 >> 6], 3);
    // An empty bucket reads 0, the same value bucket 0 has for its real first colour. A lookup
    // therefore cannot recognise an empty bucket from bucket_first alone and needs the colour's
    // code as well.
    EXPECT_EQ(image.bucket_first[2], 0);  // empty
    EXPECT_EQ(std::vector<int>(image.pixel_color, image.pixel_color + 7),
              (std::vector<int>{3, 1, 0, 2, 1, 3, 1}));
    for (int k = 0; k < 7; ++k) {
        // Pixels of equal RGB share one entry, so the planes must repeat the entry's values
        // wherever in the image the pixels lie.
        const int c = image.pixel_color[k];
        EXPECT_EQ(image.L.data[k], image.color_L[c]);
        EXPECT_EQ(image.u.data[k], image.color_u[c]);
        EXPECT_EQ(image.v.data[k], image.color_v[c]);
    }

    ColorRaster<unsigned char> flat;
    flat.SetSize(3, 4);
    flat.Clear();
    for (int k = 0; k < 12; ++k) {
        flat.R.data[k] = 10;
    }
    flat.UpdateLuv();
    ASSERT_EQ(flat.num_colors, 1);
    EXPECT_EQ(flat.color_count[0], 12);
    for (int k = 0; k < 12; ++k) {
        EXPECT_EQ(flat.pixel_color[k], 0);
    }

    flat.FreeColorIndex();
    // The number of colours outlives the arrays it describes, so a nonzero num_colors does not
    // mean that the index can be read.
    EXPECT_EQ(flat.num_colors, 1);
    EXPECT_EQ(flat.luv_tables, nullptr);
    EXPECT_EQ(flat.color_L, nullptr);
    EXPECT_EQ(flat.color_codes, nullptr);
    EXPECT_EQ(flat.pixel_color, nullptr);
    EXPECT_EQ(flat.bucket_first, nullptr);
    EXPECT_EQ(flat.color_count, nullptr);

    ColorRaster<double> empty;
    // An image that was never given a size passes through UpdateLuv as well: it ends with no
    // colours, no bucket table and an L plane without data.
    empty.UpdateLuv();
    EXPECT_EQ(empty.num_colors, 0);
    EXPECT_EQ(empty.bucket_first, nullptr);
    EXPECT_EQ(empty.L.data, nullptr);
}

TEST(ColorRaster, ChannelsAreKeyedByTheirLowEightBits)
{
    // Out-of-range channels index and convert as their low 8 bits, in the index and in the
    // per-pixel lookup alike.
    ColorRaster<int> wide;
    // The second pixel reduces to the first: 266 - 256 = 10, 532 - 512 = 20 and -226 + 256 = 30,
    // so both have code 0x0A141E. In the third, -1 has the low byte 255, which makes it pure red.
    Fill(wide, {{10, 20, 30}, {266, 20 + 512, 30 - 256}, {-1, 0, 0}});
    wide.UpdateLuv();
    ASSERT_EQ(wide.num_colors, 2);
    EXPECT_EQ(wide.color_codes[0], 0x0A141E);
    EXPECT_EQ(wide.color_codes[1], 0xFF0000);
    EXPECT_EQ(wide.pixel_color[1], 0);
    EXPECT_EQ(wide.pixel_color[2], 1);
    EXPECT_EQ(wide.L.data[0], wide.L.data[1]);
    EXPECT_EQ(wide.u.data[0], wide.u.data[1]);
    EXPECT_EQ(wide.v.data[2], 38);  // red's v*

    // Fill takes ints, so the fraction is written afterwards. Truncating 255.9 gives 255, while
    // rounding it would give 256, whose low eight bits are 0, and the pixel would turn black.
    ColorRaster<double> real;
    Fill(real, {{255, 0, 0}});
    real.R.data[0] = 255.9;  // truncated before masking
    real.UpdateLuv();
    EXPECT_EQ(real.color_codes[0], 0xFF0000);
    EXPECT_EQ(real.L.data[0], 53);
    EXPECT_EQ(real.u.data[0], 175);
}

TEST(ColorRaster, RgbToLuvKeepsThePreviousColourForAnUnindexedPixel)
{
    // Indexed colours in code order: blue 0, green 1, red 2.
    ColorRaster<unsigned char> image;
    Fill(image, {{0, 0, 255}, {255, 0, 0}, {0, 128, 0}, {0, 128, 0}});
    image.UpdateLuv();
    ASSERT_EQ(image.num_colors, 3);
    ASSERT_EQ(std::vector<int>(image.pixel_color, image.pixel_color + 4),
              (std::vector<int>{0, 2, 1, 1}));

    // Colours the index does not hold: the first pixel takes colour 0, a later one the
    // colour found last, and neither gets a new colour entry.
    image.R.data[0] = 1;
    image.R.data[2] = 7;
    // RgbToLuv converts against the existing index. Pixel 0 is now (1, 0, 255), is not found and
    // takes colour 0, blue. Pixel 1 is found as red, pixel 2, now (7, 128, 0), is not found and
    // repeats that red, and pixel 3 is found as green.
    image.RgbToLuv(tessel::kLuvAllChannels);
    // The index is left as it was, so for pixel 2 pixel_color still names green while the planes
    // hold red. UpdateLuv, which rebuilds the index, brings the two together again.
    EXPECT_EQ(std::vector<int>(image.pixel_color, image.pixel_color + 4),
              (std::vector<int>{0, 2, 1, 1}));
    const std::vector<int> blue = {32, -9, -129};
    const std::vector<int> red = {53, 175, 38};
    const std::vector<int> green = {67, -63, 82};
    const std::vector<std::vector<int>> expected = {blue, red, red, green};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ((std::vector<int>{image.L.data[k], image.u.data[k], image.v.data[k]}),
                  expected[k])
            << "pixel " << k;
    }
}

TEST(ColorRaster, IndexAndConversionEachMarkProgress)
{
    ColorRaster<unsigned char> image;
    Fill(image, {{1, 2, 3}});
    // gtest allows one capture of stderr at a time, so each CaptureStderr must be closed by
    // GetCapturedStderr before the next. BuildColorIndex writes one mark; UpdateLuv writes two,
    // since it builds the index again and then converts.
    testing::internal::CaptureStderr();
    image.BuildColorIndex(tessel::kLuvAllChannels);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), ":");
    testing::internal::CaptureStderr();
    image.UpdateLuv();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "::");

    ColorRaster<double> empty;
    testing::internal::CaptureStderr();
    // The marks do not depend on there being pixels to process.
    empty.UpdateLuv();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "::");
}

TEST(ColorRaster, LuvToRgbPixelEdgeCases)
{
    ColorRaster<unsigned char> image;
    // The channels value selects the path: with 56 the colour is converted and clamped to 0..255,
    // with bits missing the input is copied. The copy truncates toward zero and does not clamp, so
    // 12.7 becomes 12 and -3.9 becomes -3.
    struct Case {
        const char* what;
        std::array<double, 3> luv;
        int channels;
        Rgb rgb;
    } const cases[] = {
        {"dark below 0.1", {0.05, 40.0, -40.0}, 56, {0, 0, 0}},
        // The dark cut is strict: at exactly 0.1 the colour is converted.
        {"just below 0.1", {0.099, 0.2, -0.6}, 56, {0, 0, 0}},
        {"exactly 0.1", {0.1, 0.2, -0.6}, 56, {5, 0, 12}},
        {"copy when a channel bit is missing", {12.7, -3.9, 200.2}, 8, {12, -3, 200}},
        {"copy with two bits", {1.5, 2.5, 3.5}, 8 | 16, {1, 2, 3}},
        // v' = 0 divides by zero: the infinities clamp and their NaN differences give 0.
        {"v' zero", {50.0, 0.0, -0.4683 * (13.0 * 50.0)}, 56, {0, 0, 255}},
        {"v' zero, u' negative",
         {50.0, -2.0 * 0.1978 * (13.0 * 50.0), -0.4683 * (13.0 * 50.0)},
         56,
         {0, 255, 0}},
        {"far out of range", {1e300, 1e300, -1e300}, 56, {0, 0, 0}},
        {"bright clamps", {200.0, 0.0, 0.0}, 56, {255, 255, 255}},
        {"not a number", {std::nan(""), 0.0, 0.0}, 56, {0, 0, 0}},
    };
    // A guard for the two "v' zero" cases. They need v' = v* / (13 L*) + 0.4683 to be exactly 0 in
    // doubles, and with the smallest rounding error left over they would no longer reach the
    // division by zero.
    ASSERT_EQ(-0.4683 * (13.0 * 50.0) / (13.0 * 50.0) + 0.4683, 0.0);
    for (const Case& c : cases) {
        // -7 occurs in none of the expected colours, so an entry that is not written fails the
        // comparison.
        int out[3] = {-7, -7, -7};
        image.LuvToRgbPixel(c.luv.data(), out, c.channels);
        EXPECT_EQ((Rgb{out[0], out[1], out[2]}), c.rgb) << c.what;
    }
}

TEST(ColorRaster, SetPixelLuvStoresTheConvertedColour)
{
    ColorRaster<double> image;
    image.SetSize(2, 2);
    image.Clear();
    // These are red's integers from the table above, so the stored red is 252 and not 255. Row 1,
    // column 0 is written, and the check of (0, 0) shows that another pixel keeps its value.
    image.SetPixelLuv(1, 0, 53, 175, 38);
    EXPECT_EQ(image.R.Data(1, 0), 252.0);
    EXPECT_EQ(image.G.Data(1, 0), 0.0);
    EXPECT_EQ(image.B.Data(1, 0), 0.0);
    EXPECT_EQ(image.R.Data(0, 0), 0.0);
}

TEST(ColorRaster, ChromaticityLuminanceAndDistance)
{
    ColorRaster<unsigned char> image;
    Fill(image, {{0, 0, 0}, {100, 50, 105}, {255, 255, 255}});
    // The result is the channel's share of R + G + B, scaled to 255. (100, 50, 105) adds up to
    // 255, so 100 and 50 stay as they are, and white gives 255 / 765 * 255 = 85. Black has the sum
    // 0 and gets 255 in both results. Argument 1 selects red; 2, and 0 further down, select green.
    const Matrix<int> red = image.Chromaticity(1);
    const Matrix<int> green = image.Chromaticity(2);
    ASSERT_EQ(red.rows, 1);
    ASSERT_EQ(red.cols, 3);
    EXPECT_EQ(std::vector<int>(red.data, red.data + 3), (std::vector<int>{255, 100, 85}));
    EXPECT_EQ(std::vector<int>(green.data, green.data + 3), (std::vector<int>{255, 50, 85}));

    // Fractional channels: the sum is truncated once, the channel enters as it is.
    // (2.5, 1.25, 0.5): s = 4, so 2.5 / 4 * 255 = 159.4 and 1.25 / 4 * 255 = 79.7;
    // (0.6, 0.6, 0.6): s = 1, so 0.6 * 255 = 153.
    ColorRaster<double> real;
    real.SetSize(1, 2);
    const double channels[2][3] = {{2.5, 1.25, 0.5}, {0.6, 0.6, 0.6}};
    for (int k = 0; k < 2; ++k) {
        real.R.data[k] = channels[k][0];
        real.G.data[k] = channels[k][1];
        real.B.data[k] = channels[k][2];
    }
    const Matrix<int> real_red = real.Chromaticity(1);
    const Matrix<int> real_green = real.Chromaticity(0);
    EXPECT_EQ(std::vector<int>(real_red.data, real_red.data + 2), (std::vector<int>{159, 153}));
    EXPECT_EQ(std::vector<int>(real_green.data, real_green.data + 2), (std::vector<int>{79, 153}));

    EXPECT_EQ(image.Luminance(1), 71);  // 29.9 + 29.35 + 11.97
    EXPECT_EQ(image.Luminance(2), 255);

    // LuvDistanceSq reads the L, u and v planes, so they have to be filled first. Black lies at
    // (0, 0, 0), and its distance to (3, -4, 12) is 9 + 16 + 144 = 169, with no square root taken.
    image.UpdateLuv();
    EXPECT_DOUBLE_EQ(image.LuvDistanceSq(2, 100.0, 0.0, 0.0), 0.0);
    EXPECT_DOUBLE_EQ(image.LuvDistanceSq(0, 3.0, -4.0, 12.0), 169.0);
}

TEST(ColorRaster, IsInsideAndSize)
{
    ColorRaster<int> image;
    // Before SetSize there are no rows or columns, so even (0, 0) is outside.
    EXPECT_FALSE(image.IsInside(0, 0));
    image.SetSize(3, 2);
    EXPECT_EQ(image.pixel_count, 6);
    EXPECT_EQ(image.R.rows, 3);
    EXPECT_EQ(image.B.cols, 2);
    EXPECT_TRUE(image.IsInside(2, 1));
    EXPECT_FALSE(image.IsInside(3, 0));
    EXPECT_FALSE(image.IsInside(0, 2));
    EXPECT_FALSE(image.IsInside(-1, 0));
    // A zero dimension leaves no pixels and releases the planes' data, although 4 rows were asked
    // for.
    image.SetSize(4, 0);
    EXPECT_EQ(image.pixel_count, 0);
    EXPECT_EQ(image.R.data, nullptr);
}

TEST(ColorRaster, CopyColorPlanesCopiesSizeAndPlanesOnly)
{
    ColorRaster<unsigned char> src;
    Fill(src, {{1, 2, 3}, {4, 5, 6}});
    ColorRaster<unsigned char> dst;
    Fill(dst, {{9, 9, 9}, {9, 9, 9}, {9, 9, 9}});
    dst.UpdateLuv();
    // Until the next UpdateLuv, dst is in a mixed state: size and colour planes come from src with
    // 2 pixels, while L still has 3 columns and the index still describes the one old colour.
    // Reading L, u, v or the index in between would give values of the old image.
    CopyColorPlanes(dst, src);
    EXPECT_EQ(dst.rows, 1);
    EXPECT_EQ(dst.cols, 2);
    EXPECT_EQ(dst.pixel_count, 2);
    EXPECT_EQ(dst.R.cols, 2);
    EXPECT_EQ(dst.G.data[1], 5);
    EXPECT_EQ(dst.B.data[0], 3);
    EXPECT_EQ(dst.L.cols, 3);  // left for UpdateLuv
    EXPECT_EQ(dst.num_colors, 1);
    dst.UpdateLuv();
    EXPECT_EQ(dst.num_colors, 2);
    EXPECT_EQ(dst.L.cols, 2);
}

TEST(ColorRaster, LabelMeanCovariancePerLabel)
{
    // Labels      L*u*v* values
    // 1 1 2       (10,0,0) (10,0,0) (50,5,5)
    // 0 1 9       (99,9,1) (10,0,0) (77,3,7)
    ColorRaster<unsigned char> image;
    image.SetSize(2, 3);
    // The planes are sized and written by hand and UpdateLuv is not called, so the statistics
    // below come from L, u and v alone; R, G and B are never filled.
    for (Raster<int>* plane : {&image.L, &image.u, &image.v}) {
        plane->SetDimension(2, 3);
    }
    const int luv[6][3] = {{10, 0, 0}, {10, 0, 0}, {50, 5, 5}, {99, 9, 1}, {10, 0, 0}, {77, 3, 7}};
    for (int k = 0; k < 6; ++k) {
        image.L.data[k] = luv[k][0];
        image.u.data[k] = luv[k][1];
        image.v.data[k] = luv[k][2];
    }
    Raster<int> labels;
    labels.SetDimension(2, 3);
    const int label_values[6] = {1, 1, 2, 0, 1, 9};
    for (int k = 0; k < 6; ++k) {
        labels.data[k] = label_values[k];
    }
    const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};

    Matrix<double> means[3];
    Matrix<double> covariances[3];
    Matrix<int> counts;
    // The bounds are first and last column, then first and last row. Labels count from 1 to n = 3,
    // and label i is stored at i - 1. The pixels labelled 0 and 9 fall outside that range and add
    // to no mean or count.
    image.LabelMeanCovariance(labels, 0, 2, 0, 1, 3, means, covariances, counts);
    ASSERT_EQ(counts.rows, 3);
    ASSERT_EQ(counts.cols, 1);
    EXPECT_EQ(std::vector<int>(counts.data, counts.data + 3), (std::vector<int>{3, 1, 0}));
    ASSERT_EQ(means[0].rows, 3);
    ASSERT_EQ(means[0].cols, 1);
    ASSERT_EQ(covariances[0].rows, 3);
    ASSERT_EQ(covariances[0].cols, 3);
    // Label 1: three equal colours, a zero covariance; label 2: one pixel; label 3: none.
    EXPECT_EQ(std::vector<double>(means[0].data, means[0].data + 3),
              (std::vector<double>{10, 0, 0}));
    EXPECT_EQ(std::vector<double>(means[1].data, means[1].data + 3),
              (std::vector<double>{50, 5, 5}));
    EXPECT_EQ(std::vector<double>(means[2].data, means[2].data + 3),
              (std::vector<double>{0, 0, 0}));
    // None of the three labels has an invertible covariance: one has no spread, one a single pixel
    // and one no pixels. Each gets the identity instead, so that the result can still be inverted.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(std::vector<double>(covariances[i].data, covariances[i].data + 9), identity)
            << "label " << i + 1;
    }

    // One label over the whole image: a regular covariance, divided by count - 1, is kept.
    for (int k = 0; k < 6; ++k) {
        labels.data[k] = 1;
    }
    Matrix<double> one_mean[1];
    Matrix<double> one_cov[1];
    image.LabelMeanCovariance(labels, 0, 2, 0, 1, 1, one_mean, one_cov, counts);
    EXPECT_EQ(counts.data[0], 6);
    // The expected values follow the definition in two passes, the mean first and then the
    // products of deviations divided by 6 - 1 = 5. They are compared within a tolerance, since
    // another order of summation rounds differently.
    double mean[3] = {0, 0, 0};
    for (int k = 0; k < 6; ++k) {
        for (int c = 0; c < 3; ++c) {
            mean[c] += luv[k][c] / 6.0;
        }
    }
    for (int a = 0; a < 3; ++a) {
        EXPECT_NEAR(one_mean[0].data[a], mean[a], 1e-12);
        for (int b = 0; b < 3; ++b) {
            double sum = 0.0;
            for (int k = 0; k < 6; ++k) {
                sum += (luv[k][a] - mean[a]) * (luv[k][b] - mean[b]);
            }
            EXPECT_NEAR(one_cov[0].Data(a, b), sum / 5.0, 1e-9) << a << "," << b;
        }
    }

    // The rectangle (inclusive) limits the pixels; without covariances means and counts are
    // still filled; without means nothing is.
    Matrix<int> only_counts;
    // Columns 1..2 of row 1 hold the pixels 4 and 5, whose L values 10 and 77 give a mean of 43.5.
    image.LabelMeanCovariance(labels, 1, 2, 1, 1, 1, one_mean, nullptr, only_counts);
    EXPECT_EQ(only_counts.data[0], 2);
    EXPECT_DOUBLE_EQ(one_mean[0].data[0], (10 + 77) / 2.0);
    Matrix<int> untouched;
    image.LabelMeanCovariance(labels, 0, 2, 0, 1, 1, nullptr, one_cov, untouched);
    // With no means to fill, the counts are not even sized, so the call cannot be used to count
    // pixels only.
    EXPECT_EQ(untouched.rows, 0);
}

TEST(ColorRaster, LabelMeanDirectionIsTheDirectionOfTheColourSum)
{
    ColorRaster<unsigned char> image;
    Fill(image, {{200, 0, 0}, {0, 100, 0}, {0, 0, 0}, {0, 0, 50}, {7, 7, 7}});
    Raster<int> labels;
    labels.SetDimension(1, 5);
    const int label_values[5] = {0, 0, 1, 2, 3};  // 0-based; label 3 is outside n = 3
    for (int k = 0; k < 5; ++k) {
        labels.data[k] = label_values[k];
    }
    Matrix<double> directions[3];
    // Labels count from 0 here, unlike in LabelMeanCovariance. Label 0 adds (200, 0, 0) and (0,
    // 100, 0) to (200, 100, 0), length 223.6, hence the direction (0.894, 0.447, 0). Averaging
    // unit vectors would give 0.707 twice, so the check shows that brighter pixels weigh more.
    image.LabelMeanDirection(labels, 0, 4, 0, 0, 3, directions);
    const double norm = std::sqrt(200.0 * 200.0 + 100.0 * 100.0);
    EXPECT_NEAR(directions[0].data[0], 200.0 / norm, 1e-12);
    EXPECT_NEAR(directions[0].data[1], 100.0 / norm, 1e-12);
    EXPECT_DOUBLE_EQ(directions[0].data[2], 0.0);
    EXPECT_EQ(std::vector<double>(directions[1].data, directions[1].data + 3),
              (std::vector<double>{0, 0, 0}));  // black has no direction
    EXPECT_EQ(std::vector<double>(directions[2].data, directions[2].data + 3),
              (std::vector<double>{0, 0, 1}));
    image.LabelMeanDirection(labels, 0, 4, 0, 0, 3, nullptr);  // nothing to fill

    // The direction is a running mean weighted by the norms, then made unit length; the
    // exact doubles follow from that order of operations.
    const std::vector<Rgb> colours = {{250, 17, 90}, {3, 7, 11}, {0, 100, 0}, {129, 201, 33}};
    ColorRaster<unsigned char> one_label;
    Fill(one_label, colours);
    Raster<int> zeros;
    zeros.SetDimension(1, 4);
    zeros.Zero();
    Matrix<double> direction[1];
    one_label.LabelMeanDirection(zeros, 0, 3, 0, 0, 1, direction);
    double expected[3] = {0, 0, 0};
    double w = 0.0;
    for (const Rgb& c : colours) {
        double x[3] = {double(c[0]), double(c[1]), double(c[2])};
        // m is both the colour's length and its weight in the mean. None of the four colours is
        // black, so the division that follows has a nonzero divisor.
        const double m = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        for (double& e : x) {
            e /= m;
        }
        for (int k = 0; k < 3; ++k) {
            // w is the sum of the lengths so far, 0 for the first colour, which leaves m * x / m.
            // Multiplying by m undoes the division above except for rounding, and that rounding
            // matters: the comparison below is for equal doubles, so a plain sum of the colours
            // could differ in the last bits.
            expected[k] = (m * x[k] + expected[k] * w) / (m + w);
        }
        w += m;
    }
    const double n = std::sqrt(expected[0] * expected[0] + expected[1] * expected[1] +
                               expected[2] * expected[2]);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(direction[0].data[k], expected[k] / n) << k;
    }
}

TEST(ColorRaster, LuvToBytesGivesTheBytesOfSetPixelLuv)
{
    // Below 0.1 and below 8 (the linear branch), inside the tabulated lightnesses, at their
    // edges and beyond them; twice, so a conversion leaves nothing behind.
    const int ls[] = {-600, -3, 0, 1, 7, 8, 9, 50, 100, 255, 256, 511, 512, 900};
    const int uvs[] = {-700, -512, -150, -1, 0, 1, 37, 180, 511, 512, 800};
    ColorRaster<unsigned char> reference;
    reference.SetSize(1, 1);
    const tessel::LuvToBytes convert;
    // The same converter serves both passes over the 14 * 11 * 11 = 1694 triples, while the
    // one-pixel reference is overwritten for each of them.
    for (int pass = 0; pass < 2; ++pass) {
        for (int l : ls) {
            for (int u : uvs) {
                for (int v : uvs) {
                    SCOPED_TRACE(testing::Message() << l << ", " << u << ", " << v);
                    reference.SetPixelLuv(0, 0, l, u, v);
                    unsigned char rgb[3];
                    convert.Convert(l, u, v, rgb);
                    EXPECT_EQ(rgb[0], reference.R[0][0]);
                    EXPECT_EQ(rgb[1], reference.G[0][0]);
                    EXPECT_EQ(rgb[2], reference.B[0][0]);
                }
            }
        }
    }
}

TEST(ColorRaster, LuvToBytesRunsGiveTheBytesOfSetPixelLuv)
{
    // The edge values of the single conversion's test and a dense sweep of ordinary and
    // out-of-gamut colours, converted in runs that end inside, at and past a chunk of 64.
    const int ls[] = {-600, -3, 0, 1, 7, 8, 9, 50, 100, 255, 256, 511, 512, 900};
    const int uvs[] = {-700, -512, -150, -1, 0, 1, 37, 180, 511, 512, 800};
    std::vector<int> colours;
    for (int l : ls) {
        for (int u : uvs) {
            for (int v : uvs) {
                colours.insert(colours.end(), {l, u, v});
            }
        }
    }
    // 108 lightnesses, 36 values of u* and 25 of v* add 97200 colours to the 1694 edge triples,
    // 98894 in all.
    for (int l = -2; l <= 105; l += 1) {
        for (int u = -130; u <= 190; u += 9) {
            for (int v = -150; v <= 120; v += 11) {
                colours.insert(colours.end(), {l, u, v});
            }
        }
    }
    const int count = static_cast<int>(colours.size() / 3);
    ColorRaster<unsigned char> reference;
    reference.SetSize(1, count);
    for (int j = 0; j < count; ++j) {
        reference.SetPixelLuv(0, j, colours[3 * j], colours[3 * j + 1], colours[3 * j + 2]);
    }
    const tessel::LuvToBytes convert;
    // A run of 65 is one full chunk and a single colour, 200 is three chunks and 8 colours, and
    // count converts everything in one call.
    for (const int run : {1, 5, 63, 64, 65, 200, count}) {
        SCOPED_TRACE(run);
        std::vector<unsigned char> r(static_cast<std::size_t>(count), 7);
        std::vector<unsigned char> g = r;
        std::vector<unsigned char> b = r;
        for (int start = 0; start < count; start += run) {
            // The last run takes what is left: with runs of 200, 494 full runs cover 98800 colours
            // and the last one has 94.
            const int n = std::min(run, count - start);
            // The input holds three ints per colour one after another, hence 3 * start, while the
            // output goes to three separate planes that advance by start.
            convert.ConvertRun(colours.data() + 3 * start, n, r.data() + start, g.data() + start,
                               b.data() + start);
        }
        for (int j = 0; j < count; ++j) {
            // ASSERT ends the test at the first wrong byte; EXPECT could report close to a hundred
            // thousand colours for each run length.
            ASSERT_EQ(r[j], reference.R[0][j])
                << colours[3 * j] << ", " << colours[3 * j + 1] << ", " << colours[3 * j + 2];
            ASSERT_EQ(g[j], reference.G[0][j]) << j;
            ASSERT_EQ(b[j], reference.B[0][j]) << j;
        }
    }
}

TEST(ColorRaster, LuvToBytesRunsOfRealsGiveTheBytesOfTheirTruncations)
{
    // Fractions about the lightness floor, the linear branch and the tabulated lightnesses,
    // and (in every third stretch of 64 only, so that whole chunks of plain values are seen
    // too) values no int holds: the bytes of each value's ToElement<int> in any run lengths.
    const double edges[] = {-600.7, -3.5,  -0.99, -0.5,  0.0,  0.05,  0.1,    0.99,  1.0,
                            7.99,   8.0,   8.5,   50.25, 99.9, 255.5, 255.99, 256.0, 511.3,
                            -150.8, 37.01, 180.5, 800.9, -1.0, 1.5,   -700.2};
    // The first four values lie about the ends of the int range: 2147483647.5 truncates to the
    // largest int, and 2147483648.0 is one past it. 4294967296 + 40 would look like a plausible 40
    // to a conversion that kept just the low 32 bits.
    const double wide[] = {2147483647.5,
                           2147483648.0,
                           -2147483648.0,
                           -2147483649.0,
                           4294967296.0 + 40.0,
                           1e19,
                           -1e19,
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(),
                           std::numeric_limits<double>::quiet_NaN()};
    std::mt19937 gen(611);
    std::uniform_int_distribution<int> choose(0, 999);
    std::uniform_real_distribution<double> ordinary(-300.0, 300.0);
    // By component, as the conversion takes them: colour j's k-th value at values[k][j].
    std::vector<double> values[3];
    for (int j = 0; j < 1200; ++j) {
        for (int k = 0; k < 3; ++k) {
            const int pick = choose(gen);
            double x = edges[pick % std::size(edges)];
            // j = 130 gives 130 / 64 = 2 and 2 % 3 = 2, so colours 128..191 may take wide values,
            // as may 320..383 and so on. The one draw in pick decides both the kind of value and
            // its place in the table, and a wide value goes before an ordinary one.
            if (j / 64 % 3 == 2 && pick % 7 == 0) {
                x = wide[pick % std::size(wide)];
            } else if (pick % 5 == 0) {
                x = ordinary(gen);
            }
            values[k].push_back(x);
        }
    }
    const int count = static_cast<int>(values[0].size());
    std::vector<int> truncated;
    for (int j = 0; j < count; ++j) {
        for (int k = 0; k < 3; ++k) {
            // The truncated ints are laid out colour by colour, as the int form of ConvertRun
            // reads them, while values keeps one vector per component.
            truncated.push_back(tessel::ToElement<int>(values[k][j]));
        }
    }
    const tessel::LuvToBytes convert;
    std::vector<unsigned char> r0(static_cast<std::size_t>(count));
    std::vector<unsigned char> g0 = r0;
    std::vector<unsigned char> b0 = r0;
    // The expected bytes come from the int form in a single call. The preceding test ties that
    // form to SetPixelLuv, so this one only has to show that reals and their truncations agree.
    convert.ConvertRun(truncated.data(), count, r0.data(), g0.data(), b0.data());
    for (const int run : {1, 5, 63, 64, 65, 200, count}) {
        SCOPED_TRACE(run);
        std::vector<unsigned char> r(static_cast<std::size_t>(count), 7);
        std::vector<unsigned char> g = r;
        std::vector<unsigned char> b = r;
        for (int start = 0; start < count; start += run) {
            const int n = std::min(run, count - start);
            // This form takes the three components from separate arrays, so each pointer advances
            // by start and not by 3 * start.
            convert.ConvertRun(values[0].data() + start, values[1].data() + start,
                               values[2].data() + start, n, r.data() + start, g.data() + start,
                               b.data() + start);
        }
        for (int j = 0; j < count; ++j) {
            ASSERT_EQ(r[j], r0[j]) << values[0][j] << ", " << values[1][j] << ", " << values[2][j];
            ASSERT_EQ(g[j], g0[j]) << j;
            ASSERT_EQ(b[j], b0[j]) << j;
        }
    }
}
