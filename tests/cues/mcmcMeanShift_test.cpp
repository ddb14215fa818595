#include "cues/mcmcMeanShift.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "app/CDib.h"
#include "cues/RunTimeRandom.h"
#include "numeric/zelt_Rand.h"
#include "platform/File.h"

#include "tests/support/SamplePhotographs.h"
#include "tests/support/TestImages.h"

namespace {

using tessel::test::FillColorImage;
using tessel::test::LoadSamplePhotograph;
using tessel::test::Rgb;

constexpr int kLuvMask = 56;
constexpr unsigned kSeed = 29254088;

bool SegmentQuietly(mcmcMeanShift& image, int option, std::string* out = nullptr,
                    std::string* err = nullptr)
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = image.Segment(nullptr, 0, kLuvMask, kSeed, 0, option);
    const std::string o = testing::internal::GetCapturedStdout();
    const std::string e = testing::internal::GetCapturedStderr();
    if (out != nullptr) {
        *out = o;
    }
    if (err != nullptr) {
        *err = e;
    }
    return ok;
}

std::set<int> DistinctLabels(const mcmcMeanShift& image)
{
    return std::set<int>(image.labels.data,
                         image.labels.data + image.labels.rows * image.labels.cols);
}

bool LoadSample(const std::string& name, mcmcMeanShift& image)
{
    testing::internal::CaptureStderr();
    const bool ok = LoadSamplePhotograph(name, image);
    testing::internal::GetCapturedStderr();
    return ok;
}

const Rgb kRed = {200, 40, 40};
const Rgb kBlue = {40, 60, 200};

// Two halves of strongly different colour, each channel jittered by up to +-8 from a fixed
// engine so the fixture is the same everywhere.
void FillNoisyHalves(mcmcMeanShift& image, int rows, int cols)
{
    std::mt19937 engine(7);
    FillColorImage(image, rows, cols, [&](int, int c) {
        const Rgb base = c < cols / 2 ? kRed : kBlue;
        auto jitter = [&](int v) { return v + static_cast<int>(engine() % 17) - 8; };
        return Rgb{jitter(base.r), jitter(base.g), jitter(base.b)};
    });
}

}  // namespace

TEST(RunTimeRandom, SequenceAfterSeed)
{
    // Worked out from state = state * 214013 + 2531011 (mod 2^32), value = bits 16..30.
    struct Case {
        std::uint32_t seed;
        std::vector<int> values;
    };
    const Case cases[] = {
        {29254088u, {12860, 20082, 10480, 9096, 3896, 3249, 6621, 19458}},
        {1u, {41, 18467, 6334, 26500, 19169}},
        {0xffffffffu, {35, 29739, 3374, 11141}},
    };
    for (const Case& c : cases) {
        tessel::RunTimeRandom random(c.seed);
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            EXPECT_EQ(random.Next(), c.values[i]) << "seed " << c.seed << " draw " << i;
        }
        random.Seed(c.seed);
        EXPECT_EQ(random.Next(), c.values[0]) << "reseeding restarts the sequence";
    }
}

TEST(mcmcMeanShift, RejectsInvalidArguments)
{
    struct Case {
        const char* what;
        int n_rect;
        int mask;
        int option;
    };
    const Case cases[] = {
        {"mask 0", 0, 0, 2},
        {"mask without L*u*v* bits", 0, 7 | 64, 2},
        {"51 rectangles", 51, kLuvMask, 2},
        {"negative count", -1, kLuvMask, 2},
        {"option 3", 0, kLuvMask, 3},
        {"option -1", 0, kLuvMask, -1},
        {"rectangles missing", 2, kLuvMask, 2},
    };
    for (const Case& c : cases) {
        mcmcMeanShift image;
        FillNoisyHalves(image, 6, 8);
        const std::vector<unsigned char> before(image.R.data, image.R.data + 48);
        EXPECT_FALSE(image.Segment(nullptr, c.n_rect, c.mask, kSeed, 0, c.option)) << c.what;
        EXPECT_EQ(std::vector<unsigned char>(image.R.data, image.R.data + 48), before) << c.what;
        EXPECT_EQ(image.labels.rows, 0) << c.what;
    }
}

TEST(mcmcMeanShift, TwoNoisyColoursGiveTwoClasses)
{
    for (int option : {0, 1, 2}) {
        mcmcMeanShift image;
        FillNoisyHalves(image, 40, 40);
        std::string err;
        ASSERT_TRUE(SegmentQuietly(image, option, nullptr, &err));
        ASSERT_EQ(image.labels.rows, 40);
        ASSERT_EQ(image.labels.cols, 40);
        EXPECT_EQ(DistinctLabels(image), (std::set<int>{0, 1})) << "option " << option;
        const int left = image.labels.Data(0, 0);
        const int right = image.labels.Data(0, 39);
        EXPECT_NE(left, right);
        for (int r = 0; r < 40; ++r) {
            for (int c = 0; c < 40; ++c) {
                ASSERT_EQ(image.labels.Data(r, c), c < 20 ? left : right)
                    << "option " << option << " at " << r << "," << c;
                // Each class is painted in the mean colour of its half.
                const Rgb base = c < 20 ? kRed : kBlue;
                EXPECT_NEAR(image.R.Data(r, c), base.r, 4);
                EXPECT_NEAR(image.G.Data(r, c), base.g, 4);
                EXPECT_NEAR(image.B.Data(r, c), base.b, 4);
            }
        }
        EXPECT_NE(err.find("\nSegment. Colors: 2\n"), std::string::npos) << err;
    }
}

TEST(mcmcMeanShift, FirstBasinGrowsByOneRing)
{
    // Pure red and blue halves of 40 x 40: the first basin is one half (800 pixels) plus the
    // pixels of the other half with more than 2, 1 or 0 basin neighbours (options 0, 1, 2).
    // Neighbours are linear offsets, so the far column touches the next rows' first pixels:
    // 38 pixels of the near column and 38 of the far column have 3 such neighbours, 3
    // pixels have 2 and 1 pixel has 1.
    struct Case {
        int option;
        const char* first_basin;
    };
    const Case cases[] = {
        {0, "my_contor = 876 contor_trials = 0"},
        {1, "my_contor = 879 contor_trials = 0"},
        {2, "my_contor = 880 contor_trials = 0"},
    };
    for (const Case& c : cases) {
        mcmcMeanShift image;
        FillColorImage(image, 40, 40, [](int, int col) { return col < 20 ? kRed : kBlue; });
        std::string out;
        ASSERT_TRUE(SegmentQuietly(image, c.option, &out));
        const std::size_t first = out.find("my_contor");
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(out.substr(first, std::string(c.first_basin).size()), c.first_basin)
            << "option " << c.option;
    }
}

TEST(mcmcMeanShift, FreshObjectsGiveIdenticalResults)
{
    mcmcMeanShift first;
    mcmcMeanShift second;
    ASSERT_TRUE(LoadSample("coffee.bmp", first));
    ASSERT_TRUE(LoadSample("coffee.bmp", second));
    const int n = first.pixel_count;
    ASSERT_GT(n, 0);
    ASSERT_TRUE(SegmentQuietly(first, 2));
    // Draws of the C library's generator in between must not matter.
    std::srand(12345);
    for (int i = 0; i < 17; ++i) {
        (void)std::rand();
    }
    ASSERT_TRUE(SegmentQuietly(second, 2));
    EXPECT_TRUE(std::equal(first.labels.data, first.labels.data + n, second.labels.data));
    EXPECT_TRUE(std::equal(first.R.data, first.R.data + n, second.R.data));
    EXPECT_TRUE(std::equal(first.G.data, first.G.data + n, second.G.data));
    EXPECT_TRUE(std::equal(first.B.data, first.B.data + n, second.B.data));
}

TEST(mcmcMeanShift, LeavesOtherGeneratorsAlone)
{
    // Neither the C library's generator nor the system's own one may move.
    std::srand(99);
    const int library = std::rand();
    SeedRandom(2000);
    const int system = RandomInt();
    std::srand(99);
    SeedRandom(2000);
    mcmcMeanShift image;
    FillNoisyHalves(image, 20, 20);
    ASSERT_TRUE(SegmentQuietly(image, 0));
    EXPECT_EQ(std::rand(), library);
    EXPECT_EQ(RandomInt(), system);
}

TEST(mcmcMeanShift, PrintsRadiiFromTheColourSpread)
{
    // Black (L* 0) and white (L* 100) halves of 10 x 10: integer mean 50, variance
    // 100 * 50^2 / 99, so a = sqrt(0.01 * 2525.25) = 5.0252; radius = a * factor, final
    // radius 1.26 times that.
    struct Case {
        int option;
        const char* radii;
    };
    const Case cases[] = {
        {0, "\n 10.05 12.66 "},
        {1, "\n 15.08 19.00 "},
        {2, "\n 20.10 25.33 "},
    };
    for (const Case& c : cases) {
        mcmcMeanShift image;
        FillColorImage(image, 10, 10, [](int, int col) {
            return col < 5 ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
        });
        std::string out;
        ASSERT_TRUE(SegmentQuietly(image, c.option, &out));
        EXPECT_EQ(out.substr(0, std::string(c.radii).size()), c.radii) << "option " << c.option;
    }
}

TEST(mcmcMeanShift, NoClassEndsAfterElevenFailures)
{
    // A 10 x 10 grey ramp: every sample has colours nearby, so every search finds a seed,
    // but no basin can reach the 350 pixels option 2 asks for.
    mcmcMeanShift image;
    FillColorImage(image, 10, 10, [](int r, int c) {
        const int g = 255 * (r * 10 + c) / 99;
        return Rgb{g, g, g};
    });
    std::string out;
    std::string err;
    ASSERT_TRUE(SegmentQuietly(image, 2, &out, &err));

    std::vector<int> trials;
    const std::string key = "contor_trials = ";
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
        trials.push_back(std::atoi(out.c_str() + at + key.size()));
    }
    EXPECT_EQ(trials, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // With no class at all every pixel still gets a label, and the planes go black.
    EXPECT_EQ(DistinctLabels(image), std::set<int>{0});
    for (int p = 0; p < 100; ++p) {
        ASSERT_EQ(image.R.data[p] | image.G.data[p] | image.B.data[p], 0);
    }
    const std::string tail = "\nOriginal Colors: 100\nSegment. Colors: 0\n";
    ASSERT_GE(err.size(), tail.size());
    EXPECT_EQ(err.substr(err.size() - tail.size()), tail);
}

TEST(mcmcMeanShift, ClassesWithOnlySmallRegionsAreDropped)
{
    // 100 green 3 x 3 blocks: growing the red and blue basins takes their rims, the 100
    // centres left over make a class of their own, and that class is dropped because its
    // largest region is under the elimination size (10 pixels for option 0); its pixels go
    // to the nearest surviving class. One green 10 x 10 block loses only its rim to growth
    // and keeps its class.
    const Rgb green = {30, 220, 40};
    for (bool scattered : {true, false}) {
        auto is_green = [&](int r, int c) {
            return scattered ? r % 8 >= 2 && r % 8 < 5 && c % 8 >= 2 && c % 8 < 5
                             : r >= 20 && r < 30 && c >= 50 && c < 60;
        };
        mcmcMeanShift image;
        FillColorImage(image, 80, 80, [&](int r, int c) {
            return is_green(r, c) ? green : c < 40 ? kRed : kBlue;
        });
        std::string out;
        std::string err;
        ASSERT_TRUE(SegmentQuietly(image, 0, &out, &err));
        const char* what = scattered ? "scattered" : "block";
        // The green basin: the 100 centres, or the block without its rim.
        const std::string basin = scattered ? "my_contor = 100 " : "my_contor = 64 ";
        EXPECT_NE(out.find(basin + "contor_trials = 0"), std::string::npos) << what << out;
        const std::set<int> expected = scattered ? std::set<int>{0, 1} : std::set<int>{0, 1, 2};
        EXPECT_EQ(DistinctLabels(image), expected) << what;
        const std::string count = std::to_string(expected.size());
        EXPECT_NE(err.find("\nSegment. Colors: " + count + "\n"), std::string::npos) << err;
        const int green_label = scattered ? image.labels.Data(2, 2) : image.labels.Data(20, 50);
        for (int r = 0; r < 80; ++r) {
            for (int c = 0; c < 80; ++c) {
                if (is_green(r, c)) {
                    ASSERT_EQ(image.labels.Data(r, c), green_label) << what << r << "," << c;
                }
            }
        }
        if (!scattered) {
            EXPECT_NE(green_label, image.labels.Data(0, 0));
            EXPECT_NE(green_label, image.labels.Data(0, 79));
        }
    }
}

TEST(mcmcMeanShift, TinyAndDegenerateImagesTerminate)
{
    struct Case {
        int rows;
        int cols;
    };
    // A single region smaller than the absorption sizes has no neighbour to be taken into.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 2}, {1, 7}, {3, 2}};
    for (const Case& c : cases) {
        for (int option : {0, 1, 2}) {
            for (bool uniform : {true, false}) {
                mcmcMeanShift image;
                FillColorImage(image, c.rows, c.cols, [&](int r, int col) {
                    return uniform ? Rgb{90, 120, 30} : ((r + col) % 2 ? kRed : kBlue);
                });
                ASSERT_TRUE(SegmentQuietly(image, option))
                    << c.rows << "x" << c.cols << " option " << option;
                EXPECT_EQ(image.labels.rows * image.labels.cols, c.rows * c.cols);
                for (int p = 0; p < c.rows * c.cols; ++p) {
                    EXPECT_EQ(image.labels.data[p], 0);
                }
            }
        }
    }
}

TEST(mcmcMeanShift, SmallRegionsAreAbsorbedByTheirNeighbours)
{
    // A block of the left colour inside the right half: options 1 and 2 absorb blocks of
    // fewer than 8 pixels into the surrounding class; option 0 never absorbs.
    struct Case {
        int height;
        int width;
        bool absorbed;
    };
    const Case cases[] = {{1, 1, true}, {2, 2, true}, {1, 7, true}, {2, 4, false}, {3, 3, false}};
    for (const Case& c : cases) {
        for (int option : {0, 1, 2}) {
            mcmcMeanShift image;
            FillColorImage(image, 40, 40, [&](int r, int col) {
                const bool block = r >= 15 && r < 15 + c.height && col >= 26 && col < 26 + c.width;
                return col < 20 || block ? kRed : kBlue;
            });
            ASSERT_TRUE(SegmentQuietly(image, option));
            ASSERT_EQ(DistinctLabels(image).size(), 2u);
            const int left = image.labels.Data(0, 0);
            const int right = image.labels.Data(0, 39);
            const bool expect_absorbed = c.absorbed && option != 0;
            for (int r = 15; r < 15 + c.height; ++r) {
                for (int col = 26; col < 26 + c.width; ++col) {
                    EXPECT_EQ(image.labels.Data(r, col), expect_absorbed ? right : left)
                        << c.height << "x" << c.width << " option " << option;
                }
            }
            EXPECT_EQ(image.labels.Data(14, 26), right);
        }
    }
}

TEST(mcmcMeanShift, LaterSamplesAverageOnlyNeighboursBelowTheActiveCount)
{
    // 10 columns: red rows 0..79, a black and white checkerboard in rows 80..159. The first
    // class is red plus the grown row 80 and pixel (81, 0), which touches (79, 9) through the
    // linear offsets: 811 pixels, leaving 789 active pixels, all at indices 811 and up. A
    // sample's neighbours count only at indices below the active count, so every later sample
    // is its own pixel's colour and finds black or white at once. Were the neighbours averaged
    // in, the checkerboard would give greys that no colour lies near.
    mcmcMeanShift image;
    FillColorImage(image, 160, 10, [](int r, int c) {
        return r < 80 ? Rgb{255, 0, 0} : (r + c) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
    });
    std::string out;
    std::string err;
    ASSERT_TRUE(SegmentQuietly(image, 2, &out, &err));
    const std::string first = "my_contor = 811 contor_trials = 0";
    const std::string second = "my_contor = 789 contor_trials = 0";
    EXPECT_EQ(out.find(first + second), out.find("my_contor")) << out;
    EXPECT_NE(err.find("\nSegment. Colors: 2\n"), std::string::npos) << err;
    for (int r = 0; r < 160; ++r) {
        for (int c = 0; c < 10; ++c) {
            ASSERT_EQ(image.labels.Data(r, c), r < 80 ? 0 : 1) << r << "," << c;
        }
    }
}

TEST(mcmcMeanShift, RectangleModeKeepsClassedColours)
{
    // One rectangle on the red half: red pixels keep their colour, the blue half, too far
    // from the one mode, goes black. Rectangles reaching past the image are clipped.
    const mcmcMeanShift::Rectangle cases[][2] = {
        {{0, 0, 20, 40}, {0, 0, 0, 0}},
        {{-5, -5, 25, 60}, {0, 0, 0, 0}},
        {{0, 0, 20, 40}, {2, 2, 10, 10}},
    };
    for (int n_rect : {1, 2}) {
        for (const auto& rects : cases) {
            mcmcMeanShift image;
            FillColorImage(image, 40, 40, [](int, int col) { return col < 20 ? kRed : kBlue; });
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
            const bool ok = image.Segment(rects, n_rect, kLuvMask, kSeed, 0, 0);
            testing::internal::GetCapturedStdout();
            testing::internal::GetCapturedStderr();
            ASSERT_TRUE(ok);
            EXPECT_EQ(image.labels.rows, 0) << "rectangle mode writes no labels";
            for (int r = 0; r < 40; ++r) {
                for (int col = 0; col < 40; ++col) {
                    const Rgb want = col < 20 ? kRed : Rgb{0, 0, 0};
                    ASSERT_EQ(image.R.Data(r, col), want.r) << r << "," << col;
                    ASSERT_EQ(image.G.Data(r, col), want.g);
                    ASSERT_EQ(image.B.Data(r, col), want.b);
                }
            }
        }
    }
}

TEST(mcmcMeanShift, SamplePhotographsGivePlausibleClasses)
{
    for (const char* name : {"coffee.bmp", "camera.bmp"}) {
        mcmcMeanShift first;
        ASSERT_TRUE(LoadSample(name, first)) << name;
        const int rows = first.rows;
        const int cols = first.cols;
        ASSERT_TRUE(SegmentQuietly(first, 2)) << name;

        // The second pass runs on the class colours of the first, as a run does.
        mcmcMeanShift second;
        CopyColorPlanes(second, first);
        second.UpdateLuv();
        std::string err;
        ASSERT_TRUE(SegmentQuietly(second, 1, nullptr, &err)) << name;

        for (const mcmcMeanShift* pass : {&first, &second}) {
            ASSERT_EQ(pass->labels.rows, rows);
            ASSERT_EQ(pass->labels.cols, cols);
            const std::set<int> labels = DistinctLabels(*pass);
            EXPECT_GE(labels.size(), 2u) << name;
            EXPECT_LE(labels.size(), 50u) << name;
            // Labels are the classes 0 .. n-1 with none left empty.
            EXPECT_EQ(*labels.begin(), 0) << name;
            EXPECT_EQ(*labels.rbegin(), static_cast<int>(labels.size()) - 1) << name;
        }
        const std::string count = std::to_string(DistinctLabels(second).size());
        EXPECT_NE(err.find("\nSegment. Colors: " + count + "\n"), std::string::npos) << err;
    }
}
