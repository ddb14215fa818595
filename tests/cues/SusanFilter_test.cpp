/*
 * Fixes the behaviour of the SUSAN smoothing, edge and corner filter on small synthetic images.
 * SusanFilter works in place: type 0 smooths, type 1 marks edges and type 2 marks corners with 1,
 * and it returns the pixel count, or -1 with a message on failure. Helpers build the inputs and
 * turn marks into row-major pixel lists that are compared whole. The steps beneath it (brightness
 * table, padding, corner list, thinning) are also called directly where their responses and states
 * matter. Noise images reseed the shared random generator, so they do not depend on the order of
 * the tests.
 */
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

// Calls `value` once per pixel in row-major order. BusyImage relies on that order to get the same
// noise from the same seed.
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

// Picks up only the value 1; any other non-zero value would go unnoticed, which is why the border
// test calls IsMarkImage first.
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
    // The sizes must match before the loop, which indexes both buffers with the bounds of `a`.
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
        // Blocks of 5 rows by 7 columns alternate between 0 and 160: (5, 0) gives (1 + 0) % 2 = 1,
        // hence 160. The noise adds at most 59, so the top value 219 still fits a byte.
        const int shape = ((r / 5 + c / 7) % 2) * 160;
        return shape + RandomInt() % 60;
    });
}

TEST(SusanFilter, FlatImageHasNoEdgesOrCornersAndSmoothsToItself)
{
    for (const int type : {0, 1, 2}) {
        Raster<unsigned char> image = MakeImage(30, 24, [](int, int) { return 137; });
        EXPECT_EQ(SusanFilter(image, type, 2.0f, 20), 30 * 24) << type;
        // Averaging equal neighbours gives 137 again, while the edge and corner types replace the
        // picture by marks, here all 0.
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
    // The filter overwrites its image with marks, so the direct SusanCorners call below needs this
    // copy of the pixels.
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
    // At a corner pixel the bright quarter of the disc has 4, 4, 3 and 2 pixels at offsets 0 to 3
    // along either axis, 13 in all. The offsets sum to 4 * 1 + 3 * 2 + 2 * 3 = 16, or 1600 with
    // weight 100. 1600 * 51 / 1300 is about 62.8 and is cut towards zero, giving 62 or -62.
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
    // The list keeps its full length however few corners are found; the entry after the last
    // corner is told apart by info 7, where corners have 0.
    EXPECT_EQ(corners[4].info, 7);
}

TEST(SusanFilter, NothingIsMarkedNearTheBorder)
{
    for (const unsigned seed : {1u, 2u, 3u}) {
        for (const int type : {1, 2}) {
            Raster<unsigned char> image = BusyImage(41, 37, seed);
            ASSERT_EQ(SusanFilter(image, type, 2.0f, 20), 41 * 37);
            ASSERT_TRUE(IsMarkImage(image));
            // Edges keep 2 pixels from the border and corners 5, so with 41 rows corners can only
            // lie in rows 5 to 35.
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

/// Pixels of `rows` x `cols` for which `on` holds, in row-major order.
std::vector<Pixel> Where(int rows, int cols, const std::function<bool(int, int)>& on)
{
    std::vector<Pixel> pixels;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            if (on(r, c)) {
                pixels.emplace_back(r, c);
            }
        }
    }
    return pixels;
}

TEST(SusanFilter, EdgesLieOnTheEarlierSideOfASeamAndOnThinLines)
{
    // A seam gives equal responses on both sides; the earlier pixel along the step keeps the
    // edge. A one-pixel line is found through its second moments, on the line itself.
    const struct {
        const char* name;
        std::function<int(int, int)> image;
        std::function<bool(int, int)> edge;
    } cases[] = {
        {"vertical seam", [](int, int c) { return c >= 10 ? 200 : 40; },
         [](int r, int c) { return c == 9 && r >= 2 && r <= 17; }},
        {"horizontal seam", [](int r, int) { return r >= 10 ? 200 : 40; },
         [](int r, int c) { return r == 9 && c >= 2 && c <= 17; }},
        {"horizontal line", [](int r, int) { return r == 10 ? 200 : 40; },
         [](int r, int c) { return r == 10 && c >= 2 && c <= 17; }},
        {"vertical line", [](int, int c) { return c == 7 ? 40 : 200; },
         [](int r, int c) { return c == 7 && r >= 2 && r <= 17; }},
    };
    for (const auto& tc : cases) {
        Raster<unsigned char> image = MakeImage(20, 20, tc.image);
        ASSERT_EQ(SusanFilter(image, 1, 2.0f, 20), 400);
        // Comparing whole lists also rules out extra marks. The lines run from 2 to 17 because the
        // edge margin of 2 applies at both ends of the 20 pixels.
        EXPECT_EQ(Marked(image), Where(20, 20, tc.edge)) << tc.name;
    }
}

/// Edge states and responses for SusanThin: every pixel no edge, response `response`.
struct ThinFixture {
    ThinFixture(int rows, int cols, int response)
        : rows(rows)
        , cols(cols)
        , r(static_cast<std::size_t>(rows) * cols, response)
        , mid(static_cast<std::size_t>(rows) * cols, kSusanNoEdge)
    {}
    // There is no bounds check: a column past the end of a row lands in the next row.
    unsigned char& State(int row, int col) { return mid[row * cols + col]; }
    std::int32_t& Response(int row, int col) { return r[row * cols + col]; }
    // SusanThin takes columns before rows, the reverse of the constructor's order.
    void Thin() { SusanThin(r.data(), mid.data(), cols, rows); }
    std::vector<std::pair<Pixel, int>> Points() const
    {
        std::vector<std::pair<Pixel, int>> points;
        for (int i = 0; i < rows * cols; ++i) {
            // States below 8 are edge points; kSusanNoEdge has to lie above them for the untouched
            // pixels to be skipped here.
            if (mid[i] < 8) {
                points.push_back({{i / cols, i % cols}, mid[i]});
            }
        }
        return points;
    }
    int rows;
    int cols;
    std::vector<std::int32_t> r;
    std::vector<unsigned char> mid;
};

TEST(SusanThin, LoneEndsGrowThreePointsBothWaysThroughTheBackwardReturn)
{
    // Two detected points on a diagonal: each end grows away from its neighbour, states 4, 5
    // and 6. The end that grows up-left is reached again only by going back to each new point.
    ThinFixture f(24, 24, 10);
    f.State(10, 10) = 1;
    f.State(11, 11) = 2;
    f.Thin();
    // The first point grown from state 1 or 2 gets state 4, each further one adds 1, and growth
    // ends at 6. The lower end grows ahead of the row-major scan, whereas (9, 9), (8, 8) and (7,
    // 7) each lie behind the point that produced them.
    EXPECT_EQ(f.Points(), (std::vector<std::pair<Pixel, int>>{{{7, 7}, 6},
                                                              {{8, 8}, 5},
                                                              {{9, 9}, 4},
                                                              {{10, 10}, 1},
                                                              {{11, 11}, 2},
                                                              {{12, 12}, 4},
                                                              {{13, 13}, 5},
                                                              {{14, 14}, 6}}));
}

TEST(SusanThin, GrowthTakesTheStrongestWeightedNeighbour)
{
    // The neighbour is west; the east pixel weighs 4 times its response, north-east and
    // south-east 3 times; north and south touch the neighbour and are never taken. The first
    // in row-major order wins a tie.
    const struct {
        const char* name;
        int north, north_east, east;
        Pixel grown;
    } cases[] = {
        {"opposite", 10, 10, 10, {10, 11}},
        {"diagonal beats 4/3", 10, 14, 10, {9, 11}},
        {"diagonal short of 4/3", 10, 13, 10, {10, 11}},
        {"tie to the earlier pixel", 0, 12, 9, {9, 11}},
        {"north touches the neighbour", 100, 10, 10, {10, 11}},
    };
    // Worked scores: a diagonal of 14 gives 14 * 3 = 42 and beats 10 * 4 = 40, but 13 gives only
    // 39. In the tie 12 * 3 equals 9 * 4, and (9, 11) comes before (10, 11) in the scan.
    for (const auto& tc : cases) {
        ThinFixture f(20, 20, 0);
        f.State(10, 9) = 7;  // stays: one neighbour, state too high to grow
        f.State(10, 10) = 5;
        f.Response(9, 10) = tc.north;
        f.Response(9, 11) = tc.north_east;
        f.Response(10, 11) = tc.east;
        f.Thin();
        const unsigned char grown = f.State(tc.grown.first, tc.grown.second);
        // Starting from state 5 gives a point of state 6, which cannot grow again, so each case
        // shows one single choice.
        EXPECT_EQ(grown, 6) << tc.name;
    }
}

TEST(SusanThin, DiagonalPairStraightensWhenTheMiddleIsStrongEnough)
{
    const struct {
        int middle;
        bool straightened;
    } cases[] = {{70, false}, {71, true}};
    for (const auto& tc : cases) {
        ThinFixture f(20, 20, 0);
        f.State(9, 9) = 7;
        f.State(9, 11) = 7;
        f.State(10, 10) = 1;
        f.Response(10, 10) = 100;
        // The middle is weighed against the 100 at the bent point: 70 is not enough and 71 is, so
        // it must exceed seven tenths. When it does, (10, 10) is cleared and (9, 10) takes its
        // place with state 3. The outer points have state 7 so that they do not grow and blur the
        // result.
        f.Response(9, 10) = tc.middle;
        f.Thin();
        using Points = std::vector<std::pair<Pixel, int>>;
        const Points expected = tc.straightened ? Points{{{9, 9}, 7}, {{9, 10}, 3}, {{9, 11}, 7}}
                                                : Points{{{9, 9}, 7}, {{9, 11}, 7}, {{10, 10}, 1}};
        EXPECT_EQ(f.Points(), expected) << tc.middle;
    }
}

TEST(SusanThin, TwoPixelThickLineKeepsItsLowerRow)
{
    // In row-major order the upper row goes first: each of its points leaves its neighbours
    // connected, the last one is a redundant corner.
    ThinFixture f(20, 20, 5);
    for (int c = 6; c <= 13; ++c) {
        // State 7 rules out growth at the line ends, so only the removal of redundant points is at
        // work.
        f.State(10, c) = 7;
        f.State(11, c) = 7;
    }
    f.Thin();
    std::vector<std::pair<Pixel, int>> expected;
    for (int c = 6; c <= 13; ++c) {
        expected.push_back({{11, c}, 7});
    }
    EXPECT_EQ(f.Points(), expected);
}

TEST(SusanThin, GoesBackToEachPixelOnce)
{
    // Found by search: here growth, straightening and removal undo one another around (6, 7)
    // for ever when the scan may go back to a pixel again and again.
    const int responses[14][14] = {
        {0, 26, 0, 0, 51, 0, 0, 0, 0, 0, 0, 0, 15, 0},
        {0, 17, 0, 0, 0, 0, 0, 0, 80, 0, 0, 68, 0, 75},
        {0, 98, 0, 41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {0, 24, 0, 0, 0, 0, 25, 91, 0, 0, 0, 23, 0, 0},
        {0, 0, 0, 0, 0, 0, 91, 16, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {46, 0, 31, 0, 0, 0, 0, 0, 16, 52, 0, 0, 0, 42},
        {0, 96, 0, 0, 94, 0, 73, 0, 5, 0, 0, 0, 0, 0},
        {0, 90, 80, 0, 0, 15, 0, 0, 0, 81, 0, 0, 0, 53},
        {0, 98, 0, 79, 0, 0, 0, 71, 0, 0, 0, 56, 0, 0},
        {0, 33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 60, 94, 21},
        {0, 50, 0, 26, 0, 41, 0, 0, 0, 0, 0, 0, 0, 0},
        {21, 0, 0, 0, 0, 0, 0, 62, 0, 0, 13, 0, 0, 0},
        {0, 64, 35, 73, 86, 0, 0, 0, 0, 0, 22, 0, 0, 0},
    };
    ThinFixture f(14, 14, 0);
    for (int r = 0; r < 14; ++r) {
        for (int c = 0; c < 14; ++c) {
            f.Response(r, c) = responses[r][c];
        }
    }
    for (const Pixel& p : {Pixel{5, 8}, Pixel{6, 7}, Pixel{7, 5}, Pixel{7, 6}}) {
        f.State(p.first, p.second) = 2;
    }
    // If the limit on going back were lost, this call would not return, so the failure would show
    // as a hanging test and not as a wrong list.
    f.Thin();
    EXPECT_EQ(f.Points(), (std::vector<std::pair<Pixel, int>>{{{5, 8}, 2},
                                                              {{6, 7}, 2},
                                                              {{6, 8}, 3},
                                                              {{6, 9}, 4},
                                                              {{7, 4}, 4},
                                                              {{7, 5}, 2},
                                                              {{7, 6}, 2}}));
}

TEST(SusanFilter, FailuresReturnTheirMessagesAndLeaveTheImage)
{
    const std::string distance = "Distance_thresh (15.500000) too big for integer arithmetic.\n"
                                 "Either reduce it to <=15 or recompile with variable \"total\"\n"
                                 "as a float: see top \"defines\" section.\n";
    // The 2 x 2 case breaks both limits and expects the distance message, which fixes the order of
    // the checks. The size message prints columns before rows: 2 rows by 5 columns appear as 5x2.
    const struct {
        const char* name;
        int rows, cols;
        float dt;
        std::string message;
    } cases[] = {
        {"distance", 20, 20, 15.5f, distance},
        {"distance before size", 2, 2, 15.5f, distance},
        {"two rows", 2, 5, 2.0f, "Mask size (1.5*distance_thresh+1=1) too big for image (5x2).\n"},
        {"two columns", 9, 2, 15.0f,
         "Mask size (1.5*distance_thresh+1=1) too big for image (2x9).\n"},
    };
    for (const auto& tc : cases) {
        const Raster<unsigned char> original = BusyImage(tc.rows, tc.cols, 9);
        Raster<unsigned char> image(original);
        std::string error;
        // The capture has to be closed by GetCapturedStdout before the next round starts another
        // one.
        testing::internal::CaptureStdout();
        EXPECT_EQ(SusanFilter(image, 0, tc.dt, 20, &error), -1) << tc.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), tc.message) << tc.name;
        EXPECT_EQ(error, tc.message) << tc.name;
        EXPECT_TRUE(SameImage(image, original)) << tc.name;
    }

    // The limits themselves are usable.
    Raster<unsigned char> image = BusyImage(3, 3, 9);
    // Three pixels each way is the smallest image accepted, and a threshold of exactly 15 still
    // passes where 15.5 does not.
    EXPECT_EQ(SusanFilter(image, 0, 15.0f, 20), 9);
}

/// Dark image with `squares` bright 5 x 5 squares on a grid of pitch 8 (four corners each)
/// and `partial` of three squares cut by image corners (one corner each).
Raster<unsigned char> SquareGrid(int squares, int partial)
{
    const int rows = 512;
    const int cols = 520;
    // (520 - 24) / 8 = 62 squares fit in a row. Size 5 at pitch 8 leaves 3 dark pixels between
    // squares, so the corner mask, which reaches 3 pixels, never touches a neighbouring square.
    // The last square, k = 3749, falls in grid row 60 and starts at pixel row 492, clear of the
    // bottom margin.
    const int per_row = (cols - 24) / 8;
    Raster<unsigned char> image = MakeImage(rows, cols, [](int, int) { return 30; });
    auto fill = [&image](int r0, int c0, int size) {
        for (int r = r0; r < r0 + size; ++r) {
            for (int c = c0; c < c0 + size; ++c) {
                image.Data(r, c) = 200;
            }
        }
    };
    for (int k = 0; k < squares; ++k) {
        fill(12 + 8 * (k / per_row), 12 + 8 * (k % per_row), 5);
    }
    // Only one corner of each of these squares counts. The one at (0, 0) ends at (6, 6), inside
    // the margin of 5, while its other three corners lie on the image border, where nothing is
    // marked.
    const Pixel cut[] = {{0, 0}, {0, cols - 7}, {rows - 7, 0}};
    for (int k = 0; k < partial; ++k) {
        fill(cut[k].first, cut[k].second, 7);
    }
    return image;
}

TEST(SusanFilter, CornerListHoldsAtMost14999Corners)
{
    {
        // 3749 * 4 + 3 = 14999 corners, the most the list accepts.
        Raster<unsigned char> image = SquareGrid(3749, 3);
        std::string error;
        ASSERT_EQ(SusanFilter(image, 2, 2.0f, 20, &error), 512 * 520);
        EXPECT_EQ(Marked(image).size(), 14999u);
        EXPECT_TRUE(error.empty());
    }
    // 3750 * 4 = 15000 corners, one too many. The call fails as a whole and does not return a
    // shortened list, and the message goes to stderr, unlike the size and distance messages.
    const Raster<unsigned char> original = SquareGrid(3750, 0);
    Raster<unsigned char> image(original);
    std::string error;
    testing::internal::CaptureStderr();
    EXPECT_EQ(SusanFilter(image, 2, 2.0f, 20, &error), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Too many corners.\n");
    EXPECT_EQ(error, "Too many corners.\n");
    EXPECT_TRUE(SameImage(image, original));
}

TEST(SusanFilter, SmoothingAveragesSimilarNeighboursWithoutTheNucleus)
{
    // Form 2 with threshold 20: c(-10) = 77, c(5) = 93; pixels 80 or more away count 0.
    const struct {
        const char* name;
        int pixels[9];
        int centre;
    } cases[] = {
        {"weighted", {110, 110, 110, 95, 100, 0, 0, 0, 0}, (77 * 330 + 93 * 95) / (3 * 77 + 93)},
        {"median when nothing is similar", {0, 10, 20, 200, 100, 210, 220, 230, 240}, 205},
    };
    // In the weighted case (25410 + 8835) / (231 + 93) = 34245 / 324, cut to 105; the centre value
    // 100 has no share in it. In the other case the eight neighbours are sorted and the two middle
    // ones, 200 and 210, average to 205.
    for (const auto& tc : cases) {
        Raster<unsigned char> image =
            MakeImage(3, 3, [&tc](int r, int c) { return tc.pixels[3 * r + c]; });
        ASSERT_EQ(SusanFilter(image, 0, 2.0f, 20), 9);
        // Only the centre is checked, because its eight neighbours all lie in the image and no
        // padding enters the result.
        EXPECT_EQ(image.Data(1, 1), tc.centre) << tc.name;
    }
}

TEST(SusanEnlarge, MirrorsTheRowsAndColumnsNextToEachEdge)
{
    // 2 x 3 image padded by 2.
    const unsigned char in[] = {1, 2, 3, 4, 5, 6};
    const std::vector<unsigned char> expected = {
        5, 4, 4, 5, 6, 6, 5,  //
        2, 1, 1, 2, 3, 3, 2,  //
        2, 1, 1, 2, 3, 3, 2,  //
        5, 4, 4, 5, 6, 6, 5,  //
        5, 4, 4, 5, 6, 6, 5,  //
        2, 1, 1, 2, 3, 3, 2,  //
    };
    // The mirror repeats the edge pixel itself: 1 2 3 becomes 2 1 1 2 3 3 2. Padding by 2 on each
    // side turns 3 columns by 2 rows into 7 by 6.
    EXPECT_EQ(SusanEnlarge(in, 3, 2, 2), expected);
}

TEST(SusanBrightnessTable, FormsTwoAndSix)
{
    const auto two = SusanBrightnessTable(20, 2);
    const auto six = SusanBrightnessTable(20, 6);
    const struct {
        int d, form2, form6;
    } cases[] = {{0, 100, 100}, {10, 77, 98}, {-10, 77, 98}, {20, 36, 36},
                 {30, 10, 0},   {256, 0, 0},  {-256, 0, 0}};
    for (const auto& tc : cases) {
        // The offset of 256 lets a difference from -256 to 256 serve as an index. The entries
        // follow 100 * exp(-(d / 20)^form), cut to an integer: for d = 10, exp(-1/4) gives 77 and
        // exp(-1/64) gives 98. Both forms meet at 36 when d equals the threshold, and form 6 falls
        // off faster beyond it.
        EXPECT_EQ(two[tc.d + 256], tc.form2) << tc.d;
        EXPECT_EQ(six[tc.d + 256], tc.form6) << tc.d;
    }
}

TEST(SusanCorners, ResponseIsTheThresholdLessTheWholeMaskSum)
{
    // The sum is given up once it reaches the threshold; with no negative term that never
    // changes which pixels qualify or their responses.
    const auto bp = SusanBrightnessTable(20, 6);
    for (const unsigned seed : {4u, 8u}) {
        const Raster<unsigned char> image = BusyImage(40, 44, seed);
        std::vector<std::int32_t> r(40 * 44, 0);
        std::vector<SusanCorner> corners;
        ASSERT_TRUE(SusanCorners(image.data, r.data(), bp, 1850, corners, 44, 40, nullptr));
        int candidates = 0;
        // These bounds leave out the 5-pixel margin, so the 7 x 7 window below stays inside the 40
        // x 44 image.
        for (int i = 5; i < 35; ++i) {
            for (int j = 5; j < 39; ++j) {
                int n = 0;
                for (int dr = -3; dr <= 3; ++dr) {
                    for (int dc = -3; dc <= 3; ++dc) {
                        if (dr * dr + dc * dc <= 10) {  // the 37-pixel disc
                            // The centre itself is included and adds 100. All 37 pixels alike
                            // would give 3700, so the threshold of 1850 is half the largest sum.
                            n += bp[256 + image.Data(i, j) - image.Data(i + dr, j + dc)];
                        }
                    }
                }
                const int v = r[i * 44 + j];
                // A sum at or above the threshold must leave the response at 0. A zero below the
                // threshold is let through, since a small sum alone does not make a pixel qualify;
                // any other response must be the exact difference, such as 1850 - 1300 = 550.
                if (n >= 1850) {
                    EXPECT_EQ(v, 0) << i << ", " << j;
                } else if (v != 0) {
                    EXPECT_EQ(v, 1850 - n) << i << ", " << j;
                    ++candidates;
                }
            }
        }
        // Without this check a response array left all zero would pass the comparisons above.
        EXPECT_GT(candidates, 0) << seed;
    }
}

}  // namespace
