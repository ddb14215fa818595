/*
 * Checks how a filter bank turns an input plane and a set of kernels into responses and then
 * histograms. The cases follow the order the bank needs: Init sets the plane and the filter count,
 * SetFilter fills the slots, ComputeResponses filters the plane, and ComputeHistograms or
 * RegionHistograms bins the responses. Expected values are worked out by hand or come from a
 * second route, such as a dense convolution or a bank built afresh. Later cases cover Pad and
 * Crop, after which responses are computed again, and UpdatePixel, which keeps existing responses
 * in step with a changed pixel.
 */
#include "cues/mcmcFilterBank.h"
#include "tests/support/TestImages.h"
#include "tests/support/TextureFixtures.h"

#include <gtest/gtest.h>
#include <initializer_list>
#include <vector>

namespace {

using tessel::test::MakeMatrix;

/// rows x cols plane holding 0, 1, 2, ... in row-major order, times `step`.
Matrix<double> Ramp(int rows, int cols, double step)
{
    Matrix<double> m(rows, cols);
    // The flat index needs the elements to lie row after row without gaps, so cell (r, c) gets (r
    // * cols + c) * step; in a 4 x 4 ramp of step 10, cell (2, 1) holds 90.
    for (int i = 0; i < rows * cols; ++i) {
        m.data[i] = i * step;
    }
    return m;
}

// Copies the elements so that EXPECT_EQ compares length and values exactly. The shape is lost: a 2
// x 3 and a 3 x 2 plane with the same elements compare equal, so tests that care check rows or
// cols as well.
std::vector<double> Elements(const Matrix<double>& m)
{
    return std::vector<double>(m.data, m.data + m.rows * m.cols);
}

// A 1 x 1 kernel of 1 makes a response equal to the input, so histogram ranges and counts can be
// read straight off the image.
const Matrix<double> kIdentity = MakeMatrix(1, 1, {1});

}  // namespace

TEST(mcmcFilterBank, SetFilterKeepsNonZeroEntriesAndTheirRotation)
{
    mcmcFilterBank bank;
    bank.Init(Ramp(3, 3, 1), 4);
    EXPECT_EQ(bank.num_filters, 4);
    const Matrix<double> corner = MakeMatrix(3, 3, {1, 0, 0, 0, 0, 0, 0, 0, 0});
    const Matrix<double> sides = MakeMatrix(2, 3, {0, 2, 0, -1, 0, 3});
    bank.SetFilter(corner, 0, nullptr, nullptr);
    bank.SetFilter(sides, 1, nullptr, nullptr);
    bank.SetFilter(MakeMatrix(1, 1, {7}), 2, nullptr, nullptr);
    bank.SetFilter(MakeMatrix(3, 3, {0, 0, 0, 0, 0, 0, 0, 0, 0}), 3, nullptr, nullptr);

    double value = 0;
    int row = 0;
    int col = 0;
    ASSERT_EQ(bank.kernels[0].num_entries, 1);
    // (0, 0) of a 3 x 3 kernel turns to (2 - 0, 2 - 0) = (2, 2), and the sparse entries of the
    // flipped kernel have to agree with that.
    ASSERT_TRUE(bank.flipped_kernels[0].GetEntry(0, &value, &row, &col));
    EXPECT_EQ(value, 1);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(col, 2);

    // Row-major entries; the flipped dense kernel is the kernel turned by 180 degrees.
    ASSERT_EQ(bank.kernels[1].num_entries, 3);
    // Zeros are left out of the list: the entries are 2 at (0, 1), -1 at (1, 0) and 3 at (1, 2),
    // so index 1 is the -1.
    ASSERT_TRUE(bank.kernels[1].GetEntry(1, &value, &row, &col));
    EXPECT_EQ(value, -1);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(Elements(bank.kernels[1]), Elements(sides));
    // Turning by 180 degrees reverses the row-major order, so 0 2 0 -1 0 3 is read backwards.
    EXPECT_EQ(Elements(bank.flipped_kernels[1]), (std::vector<double>{3, 0, -1, 0, 2, 0}));

    EXPECT_EQ(Elements(bank.flipped_kernels[2]), Elements(bank.kernels[2]));

    // A kernel without entries still has to yield a full plane of nine zeros, not a missing or
    // unfilled one.
    EXPECT_EQ(bank.kernels[3].num_entries, 0);
    bank.ComputeResponses();
    EXPECT_EQ(Elements(bank.responses[3]), std::vector<double>(9, 0.0));

    // Setting an index again replaces the kernel, also by an all-zero one.
    bank.SetFilter(MakeMatrix(1, 1, {0}), 2, nullptr, nullptr);
    EXPECT_EQ(bank.kernels[2].num_entries, 0);
    EXPECT_EQ(bank.flipped_kernels[2].num_entries, 0);
    bank.ComputeResponses();
    // The first ComputeResponses left 7 times the ramp here, up to 56, so this fails if an empty
    // kernel is skipped without clearing its plane.
    EXPECT_EQ(Elements(bank.responses[2]), std::vector<double>(9, 0.0));
}

TEST(mcmcFilterBank, SetFilterIgnoresIndicesOutsideTheBank)
{
    mcmcFilterBank empty;
    const double lo = 1;
    const double hi = 2;
    empty.SetFilter(kIdentity, 0, &lo, &hi);  // no kernel arrays yet
    EXPECT_EQ(empty.kernels, nullptr);

    mcmcFilterBank bank;
    bank.Init(Ramp(2, 2, 1), 2);
    // -1 and 2 lie one step outside the valid indices 0 and 1. Both calls pass a full range, so a
    // stray write to range_fixed would show as well as a stray kernel.
    bank.SetFilter(kIdentity, -1, &lo, &hi);
    bank.SetFilter(kIdentity, 2, &lo, &hi);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(bank.kernels[i].num_entries, 0);
        // range_fixed is a column of doubles used as flags, one row per filter: 0.0 for a free
        // range, 1.0 for a fixed one.
        EXPECT_EQ(bank.range_fixed.Data(i, 0), 0.0);
    }
    // A range is fixed only when both ends are given.
    bank.SetFilter(kIdentity, 0, &lo, nullptr);
    EXPECT_EQ(bank.range_fixed.Data(0, 0), 0.0);
    bank.SetFilter(kIdentity, 1, &lo, &hi);
    EXPECT_EQ(bank.range_fixed.Data(1, 0), 1.0);
    EXPECT_EQ(bank.range_min.Data(1, 0), 1.0);
    EXPECT_EQ(bank.range_max.Data(1, 0), 2.0);

    // Init clears the fixed ranges and the kernels.
    bank.Init(Ramp(2, 2, 1), 2);
    // The filter count is 2 as before, so an Init that kept its old arrays because they still fit
    // would be caught here.
    EXPECT_EQ(bank.range_fixed.Data(1, 0), 0.0);
    EXPECT_EQ(bank.kernels[1].num_entries, 0);
}

TEST(mcmcFilterBank, ResponsesAreTheDenseConvolution)
{
    const Matrix<double> image =
        MakeMatrix(4, 5, {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4});
    // The first kernel is symmetric and would pass even without the flip that a convolution needs;
    // the other two would not. Their even sides also pin down which element counts as the centre.
    const Matrix<double> kernels[] = {
        MakeMatrix(3, 3, {0, 1, 0, 1, -4, 1, 0, 1, 0}),
        MakeMatrix(2, 3, {1, 0, -2, 0, 0.5, 0}),  // even height: centre row 0
        MakeMatrix(1, 4, {1, 2, 3, 4}),
    };
    mcmcFilterBank bank;
    bank.Init(image, 3);
    for (int i = 0; i < 3; ++i) {
        bank.SetFilter(kernels[i], i, nullptr, nullptr);
    }
    bank.ComputeResponses();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Matrix<double> expected = image.Convolve(kernels[i]);
        ASSERT_EQ(bank.responses[i].rows, 4);
        ASSERT_EQ(bank.responses[i].cols, 5);
        for (int k = 0; k < 20; ++k) {
            // A few last-bit steps of difference are allowed, since the two routes may add the
            // products in a different order.
            EXPECT_DOUBLE_EQ(bank.responses[i].data[k], expected.data[k]);
        }
    }

    bank.FreeResponses();
    EXPECT_EQ(bank.responses, nullptr);
    bank.ComputeResponses();  // nothing to fill until the next Init
    EXPECT_EQ(bank.responses, nullptr);
    // This bank has had no histograms so far, so a null pointer afterwards shows that none were
    // made from missing responses.
    bank.ComputeHistograms(0, true);
    EXPECT_EQ(bank.histograms, nullptr);
}

TEST(mcmcFilterBank, BinWidthTable)
{
    // Filters 0 and 1 both see the input (identity kernels), whose values span `span`.
    struct Case {
        // lo and hi are passed on only when fixed is set. width, bins and low_end are the expected
        // results; bins agrees with floor(range / width) + 1, as 100 / 6.6 = 15.15 gives 16 and
        // 255 / 8.5 = 30 gives 31, so a value at the very top still falls into a bin.
        bool color_mode;
        int filter;
        double span;
        bool fixed;
        double lo;
        double hi;
        double width;
        int bins;
        double low_end;
    };
    // The free widths agree with a fifteenth of the range in colour mode and a thirtieth in grey
    // mode, cut to one decimal, but at least 5 for colour filter 0 and 1 for filter 1. So 40 / 15
    // = 2.67 becomes 2.6, and 20 / 30 = 0.67 becomes 1.
    const Case cases[] = {
        {true, 0, 60, false, 0, 0, 5.0, 13, 0},       // 4 raised to 5
        {true, 0, 74, false, 0, 0, 5.0, 15, 0},       // under 75: still 5
        {true, 0, 100, false, 0, 0, 6.6, 16, 0},      // 6.67 lowered to 6.6
        {true, 1, 10, false, 0, 0, 1.0, 11, 0},       // 0.67 raised to 1
        {true, 1, 40, false, 0, 0, 2.6, 16, 0},       // 2.67 lowered to 2.6
        {true, 1, 40, true, -5, 5, 2.6, 16, 0},       // fixed ranges count only in grey mode
        {false, 0, 100, false, 0, 0, 6.0, 17, 0},     // filter 0: always 6
        {false, 0, 100, true, 35, 255, 6.0, 37, 35},  // fixed range of the grey D filter
        {false, 1, 100, false, 0, 0, 3.3, 31, 0},     // 3.33 lowered to 3.3
        {false, 1, 20, false, 0, 0, 1.0, 21, 0},      // 0.67 raised to 1
        {false, 1, 20, true, -127.5, 127.5, 8.5, 31, -127.5},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message() << "color " << test.color_mode << " filter " << test.filter
                                        << " span " << test.span);
        mcmcFilterBank bank;
        // Both ends of the span occur in the plane, so the measured range is exactly 0..span.
        bank.Init(MakeMatrix(1, 3, {0, test.span / 2, test.span}), 2);
        for (int i = 0; i < 2; ++i) {
            if (test.fixed && i == test.filter) {
                bank.SetFilter(kIdentity, i, &test.lo, &test.hi);
            } else {
                bank.SetFilter(kIdentity, i, nullptr, nullptr);
            }
        }
        bank.ComputeResponses();
        bank.ComputeHistograms(0, test.color_mode);
        const int i = test.filter;
        EXPECT_NEAR(bank.bin_width[i], test.width, 1e-12);
        EXPECT_EQ(bank.histograms[i].count, test.bins);
        EXPECT_EQ(bank.hist_min[i], test.low_end);
        EXPECT_EQ(bank.histograms[i].x_min, test.low_end);
        // Exact on purpose: histogram and bank have to hold the same width, since a last-bit
        // difference could move a value into the neighbouring bin.
        EXPECT_EQ(bank.histograms[i].d, bank.bin_width[i]);
    }
}

TEST(mcmcFilterBank, HistogramsCountTheInnerFrameAndNormalise)
{
    // 4 x 4 ramp 0..15 with the identity filter; colour mode gives width 5 from 0: bins of
    // [0,5), [5,10), [10,15), [15,20).
    mcmcFilterBank bank;
    bank.Init(Ramp(4, 4, 1), 1);
    bank.SetFilter(kIdentity, 0, nullptr, nullptr);
    bank.ComputeResponses();

    bank.ComputeHistograms(0, true);
    mcmcHistogram* h = &bank.histograms[0];
    // floor(15 / 5) + 1 = 4 bins; the last one holds the value 15 alone, hence its weight of 1/16.
    ASSERT_EQ(h->count, 4);
    EXPECT_DOUBLE_EQ(h->bins[0], 5.0 / 16);
    EXPECT_DOUBLE_EQ(h->bins[1], 5.0 / 16);
    EXPECT_DOUBLE_EQ(h->bins[2], 5.0 / 16);
    EXPECT_DOUBLE_EQ(h->bins[3], 1.0 / 16);

    // Border 1: the inner 2 x 2 (5, 6, 9, 10), range still over the whole response.
    bank.ComputeHistograms(1, true);
    // Fetched again after each ComputeHistograms, so the test does not rely on the array staying
    // where it was.
    h = &bank.histograms[0];
    EXPECT_EQ(bank.hist_min[0], 0.0);
    EXPECT_EQ(bank.hist_max[0], 15.0);
    // 5, 6 and 9 fall into [5, 10) and 10 into the next bin. Each weighs 1/4, because the divisor
    // is the number of counted pixels and not 16.
    EXPECT_DOUBLE_EQ(h->bins[1], 0.75);
    EXPECT_DOUBLE_EQ(h->bins[2], 0.25);

    // Border over half the image: nothing counted, nothing normalised.
    bank.ComputeHistograms(3, true);
    // From row 3 up to row 4 - 3 = 1 there is nothing to visit. Dividing by that zero count would
    // give NaN, which compares unequal to 0.0 and fails below.
    h = &bank.histograms[0];
    for (int b = 0; b < h->count; ++b) {
        EXPECT_EQ(h->bins[b], 0.0);
    }

    // A fixed range in grey mode sends the values outside it below and above.
    const double lo = 4;
    const double hi = 9;
    bank.SetFilter(kIdentity, 0, &lo, &hi);
    bank.ComputeResponses();
    bank.ComputeHistograms(0, false);
    h = &bank.histograms[0];
    ASSERT_EQ(h->count, 1);  // width 6 from 4
    // The single bin covers [4, 10), past the fixed end of 9: 0..3 lie below it, 4..9 inside and
    // 10..15 above. Pixels outside still count in the divisor of 16.
    EXPECT_DOUBLE_EQ(h->below, 4.0 / 16);
    EXPECT_DOUBLE_EQ(h->bins[0], 6.0 / 16);
    EXPECT_DOUBLE_EQ(h->above, 6.0 / 16);

    bank.FreeHistograms();
    EXPECT_EQ(bank.histograms, nullptr);
    EXPECT_EQ(bank.hist_min, nullptr);
    EXPECT_EQ(bank.hist_max, nullptr);
    EXPECT_EQ(bank.bin_width, nullptr);
}

TEST(mcmcFilterBank, RegionHistogramsCountOneLabel)
{
    mcmcFilterBank bank;
    bank.Init(Ramp(4, 4, 10), 2);
    bank.SetFilter(kIdentity, 0, nullptr, nullptr);
    // Halves the plane to 0..75, so a range or width taken from the wrong filter would show.
    bank.SetFilter(MakeMatrix(1, 1, {0.5}), 1, nullptr, nullptr);
    bank.ComputeResponses();
    bank.ComputeHistograms(0, true);

    // Label 1 on the left half, 2 on the right half.
    Matrix<int> labels(4, 4);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            labels.Data(r, c) = c < 2 ? 1 : 2;
        }
    }
    // Overwrites the whole-plane histograms computed above; the eight pixels of label 2 then make
    // up the total weight of 1.
    bank.RegionHistograms(labels, 2, 0, true);
    // Filter 0: values 20, 30, 60, 70, ..., 150 -> range 20..150, width 130/15 = 8.67 -> 8.6.
    EXPECT_EQ(bank.hist_min[0], 20.0);
    EXPECT_EQ(bank.hist_max[0], 150.0);
    EXPECT_NEAR(bank.bin_width[0], 8.6, 1e-12);
    EXPECT_EQ(bank.histograms[0].count, 16);
    double total = 0;
    for (int b = 0; b < bank.histograms[0].count; ++b) {
        total += bank.histograms[0].bins[b];
    }
    EXPECT_DOUBLE_EQ(total, 1.0);
    EXPECT_DOUBLE_EQ(bank.histograms[0].bins[0], 1.0 / 8);  // 20 alone in [20, 28.6)
    // Filter 1: half the values, range 10..75, width 65/15 = 4.33 lowered to 4.3.
    EXPECT_EQ(bank.hist_min[1], 10.0);
    EXPECT_EQ(bank.hist_max[1], 75.0);
    EXPECT_NEAR(bank.bin_width[1], 4.3, 1e-12);

    // Border 1 leaves label 1 only its inner pixels (1, 1) and (2, 1).
    bank.RegionHistograms(labels, 1, 1, true);
    // Unlike in ComputeHistograms, the range comes from the counted pixels alone: without the
    // frame, label 1 runs from 50 to 90 and not from 0 to 130.
    EXPECT_EQ(bank.hist_min[0], 50.0);
    EXPECT_EQ(bank.hist_max[0], 90.0);

    // After an Init with more filters the old arrays are too short: they are made anew.
    bank.Init(Ramp(4, 4, 10), 3);
    // Init leaves the histogram arrays at their old length, so until the next histogram call a
    // loop over them cannot rely on num_filters.
    EXPECT_EQ(bank.HistogramCount(), 2);
    for (int i = 0; i < 3; ++i) {
        bank.SetFilter(kIdentity, i, nullptr, nullptr);
    }
    bank.ComputeResponses();
    bank.RegionHistograms(labels, 2, 0, true);
    EXPECT_EQ(bank.HistogramCount(), 3);
    EXPECT_EQ(bank.hist_min[2], 20.0);
    EXPECT_EQ(bank.hist_max[2], 150.0);
}

TEST(mcmcFilterBank, RegionHistogramsOfALabelWithoutPixelsStayEmpty)
{
    mcmcFilterBank bank;
    bank.Init(Ramp(3, 3, 1), 2);
    bank.SetFilter(kIdentity, 0, nullptr, nullptr);
    bank.SetFilter(kIdentity, 1, nullptr, nullptr);
    bank.ComputeResponses();
    // Fills the histograms first, so that weights left over from the whole plane would be caught
    // below.
    bank.ComputeHistograms(0, true);
    Matrix<int> labels(3, 3);
    for (int i = 0; i < 9; ++i) {
        labels.data[i] = 1;
    }
    labels.Data(0, 0) = 4;  // only on the frame that border 1 leaves out
    // Label 4 exists but is cut off by the border, and label 9 does not occur at all. Both give a
    // region of zero pixels, with no minimum or maximum to build a range from.
    for (const int label : {4, 9}) {
        for (const bool color_mode : {true, false}) {
            SCOPED_TRACE(testing::Message() << "label " << label << " color " << color_mode);
            bank.RegionHistograms(labels, label, 1, color_mode);
            for (int i = 0; i < 2; ++i) {
                const mcmcHistogram& h = bank.histograms[i];
                // One bin at least has to exist, otherwise the loop below would pass without
                // checking a thing.
                ASSERT_GE(h.count, 1);
                for (int b = 0; b < h.count; ++b) {
                    EXPECT_EQ(h.bins[b], 0.0);
                }
                EXPECT_EQ(h.below + h.above, 0.0);
            }
        }
    }
}

TEST(mcmcFilterBank, PadMirrorsAndCropUndoesIt)
{
    mcmcFilterBank bank;
    bank.Init(MakeMatrix(2, 2, {1, 2, 3, 4}), 1);
    bank.Pad(1, 1);
    ASSERT_EQ(bank.input.rows, 4);
    ASSERT_EQ(bank.input.cols, 4);
    // The edge pixel itself is repeated, so the row 1 2 becomes 1 1 2 2 and not 2 1 2 1.
    EXPECT_EQ(Elements(bank.input),
              (std::vector<double>{1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4}));
    bank.Crop(1, 1);
    ASSERT_EQ(bank.input.rows, 2);
    EXPECT_EQ(Elements(bank.input), (std::vector<double>{1, 2, 3, 4}));

    // Pads of unequal sides; responses follow the padded input.
    bank.Pad(0, 2);
    EXPECT_EQ(Elements(bank.input), (std::vector<double>{2, 1, 1, 2, 2, 1, 4, 3, 3, 4, 4, 3}));
    bank.SetFilter(kIdentity, 0, nullptr, nullptr);
    bank.ComputeResponses();
    EXPECT_EQ(bank.responses[0].cols, 6);
    bank.Crop(0, 2);
    EXPECT_EQ(Elements(bank.input), (std::vector<double>{1, 2, 3, 4}));
}

TEST(mcmcFilterBank, PadWiderThanThePlaneKeepsMirroring)
{
    // The mirrored extension of [a b] is ... a b b a | a b | b a a b ...
    mcmcFilterBank bank;
    bank.Init(MakeMatrix(1, 2, {5, 7}), 1);
    bank.Pad(3, 4);
    ASSERT_EQ(bank.input.rows, 7);
    ASSERT_EQ(bank.input.cols, 10);
    // Columns -4 to -1 reflect to indices 0, 1, 1, 0, and the pattern goes on with period 4, so 5
    // 7 7 5 comes before the plane itself. The plane has one row, which makes the seven padded
    // rows alike.
    const std::vector<double> row = {5, 7, 7, 5, 5, 7, 7, 5, 5, 7};
    for (int r = 0; r < 7; ++r) {
        EXPECT_EQ(std::vector<double>(bank.input[r], bank.input[r] + 10), row) << r;
    }
    bank.Crop(3, 4);
    EXPECT_EQ(Elements(bank.input), (std::vector<double>{5, 7}));

    // Crops that leave nothing give an empty plane.
    bank.Crop(1, 0);
    EXPECT_EQ(bank.input.rows, 0);
    EXPECT_EQ(bank.input.cols, 0);
}

TEST(mcmcFilterBank, ReflectIndexTable)
{
    struct Case {
        int x;
        int n;
        int expected;
    };
    // The expected values repeat with period 2n: take m = x mod 2n, made non-negative, and use m
    // if m < n, else 2n - 1 - m. For x = -4 and n = 3, m = 2 gives 2; for x = 11, m = 5 gives 6 -
    // 1 - 5 = 0.
    const Case cases[] = {
        {0, 3, 0},  {2, 3, 2},  {-1, 3, 0}, {-3, 3, 2}, {3, 3, 2}, {5, 3, 0},
        {-4, 3, 2}, {6, 3, 0},  {-7, 3, 0}, {11, 3, 0}, {0, 1, 0}, {-5, 1, 0},
        {9, 1, 0},  {-2, 2, 1}, {4, 2, 0},  {-3, 2, 1},
    };
    for (const Case& test : cases) {
        EXPECT_EQ(tessel::ReflectIndex(test.x, test.n), test.expected)
            << "x " << test.x << " n " << test.n;
    }
}

TEST(mcmcFilterBankUpdatePixel, MatchesAFullRefilterOfTheTextureBank)
{
    // The grey texture bank holds sparse kernels (entry walk) and 5 x 5 oriented ones
    // (window walk); pixels at the corners and edges exercise the clipping of both.
    auto features = tessel::test::GreyTextureFeatures(64, 120);
    mcmcFilterBank& bank = features->gray_bank;
    // (31, 59), (32, 60) and (33, 61) are close enough for their 5 x 5 windows to overlap, so
    // later updates have to build on the responses left by earlier ones.
    const struct {
        int row;
        int col;
        double value;
    } changes[] = {{0, 0, 250},   {63, 119, 35},  {0, 60, 17.5}, {30, 1, 99},    {31, 59, 0},
                   {32, 60, 255}, {10, 118, 128}, {62, 5, 3},    {33, 61, 77.25}};
    for (const auto& ch : changes) {
        bank.UpdatePixel(ch.row, ch.col, ch.value);
    }
    mcmcFilterBank fresh;
    // Takes the updated input, so it is a valid reference only after the loop above has run. The
    // ranges stay free because responses alone are compared.
    fresh.Init(bank.input, bank.num_filters);
    for (int f = 0; f < bank.num_filters; ++f) {
        fresh.SetFilter(bank.kernels[f], f, nullptr, nullptr);
    }
    fresh.ComputeResponses();
    for (const auto& ch : changes) {
        EXPECT_EQ(bank.input.Data(ch.row, ch.col), ch.value);
    }
    for (int f = 0; f < bank.num_filters; ++f) {
        for (int i = 0; i < bank.input.rows * bank.input.cols; ++i) {
            // Updating in place may round differently from one full pass, hence a small tolerance
            // instead of equality.
            ASSERT_NEAR(bank.responses[f].data[i], fresh.responses[f].data[i], 1e-9)
                << "filter " << f << " element " << i;
        }
    }
}

TEST(mcmcFilterBankUpdatePixel, PixelOutsideTheImageChangesNothing)
{
    auto features = tessel::test::GreyTextureFeatures(16, 16);
    mcmcFilterBank& bank = features->gray_bank;
    // This has to be a copy by value: a reference would follow the bank's plane, and the loop
    // would compare it with itself.
    const Matrix<double> before = bank.responses[4];
    bank.UpdatePixel(-1, 3, 10);
    // Column 16 is the first past the row. Without a column check, (3, 16) would be element 64 in
    // row-major order, which is the start of row 4.
    bank.UpdatePixel(3, 16, 10);
    for (int i = 0; i < before.rows * before.cols; ++i) {
        ASSERT_EQ(before.data[i], bank.responses[4].data[i]);
    }
}
