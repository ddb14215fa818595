#include "app/CDib.h"
#include "cues/RunTimeRandom.h"
#include "cues/mcmcMeanShift.h"
#include "numeric/zelt_Rand.h"
#include "platform/File.h"
#include "platform/TextSink.h"
#include "tests/support/SamplePhotographs.h"
#include "tests/support/TestImages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using tessel::test::FillColorImage;
using tessel::test::LoadSamplePhotograph;
using tessel::test::Rgb;

constexpr int kLuvMask = 56;
constexpr unsigned kSeed = 29254088;

using tessel::RecordingTextSink;
using tessel::TextStream;

bool SegmentQuietly(mcmcMeanShift& image, int option, RecordingTextSink* texts = nullptr)
{
    RecordingTextSink dropped;
    tessel::ScopedTextSink guard(texts != nullptr ? texts : &dropped);
    return image.Segment(nullptr, 0, kLuvMask, kSeed, 0, option);
}

/// The "my_contor = <basin> contor_trials = <failures>" line of every search, in order.
std::vector<std::string> BasinLines(const RecordingTextSink& texts)
{
    std::vector<std::string> lines;
    for (const std::string& t : texts.Texts(TextStream::Output)) {
        if (t.rfind("my_contor", 0) == 0) {
            lines.push_back(t);
        }
    }
    return lines;
}

/// The "\n <first radius> <final radius> " text, the first of the standard output.
std::string RadiiLine(const RecordingTextSink& texts)
{
    const std::vector<std::string> out = texts.Texts(TextStream::Output);
    return out.empty() ? std::string() : out.front();
}

/// The closing "\nOriginal Colors: ...\nSegment. Colors: ...\n" text.
std::string ColourSummary(const RecordingTextSink& texts)
{
    const std::vector<std::string> errors = texts.Texts(TextStream::Error);
    return errors.empty() ? std::string() : errors.back();
}

std::set<int> DistinctLabels(const mcmcMeanShift& image)
{
    return std::set<int>(image.labels.data,
                         image.labels.data + image.labels.rows * image.labels.cols);
}

bool LoadSample(const std::string& name, mcmcMeanShift& image)
{
    RecordingTextSink dropped;
    tessel::ScopedTextSink guard(&dropped);
    return LoadSamplePhotograph(name, image);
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
        RecordingTextSink texts;
        ASSERT_TRUE(SegmentQuietly(image, option, &texts));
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
        const std::string summary = ColourSummary(texts);
        EXPECT_NE(summary.find("\nSegment. Colors: 2\n"), std::string::npos) << summary;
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
        RecordingTextSink texts;
        ASSERT_TRUE(SegmentQuietly(image, c.option, &texts));
        const std::vector<std::string> basins = BasinLines(texts);
        ASSERT_FALSE(basins.empty());
        EXPECT_EQ(basins[0], c.first_basin) << "option " << c.option;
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
        RecordingTextSink texts;
        ASSERT_TRUE(SegmentQuietly(image, c.option, &texts));
        EXPECT_EQ(RadiiLine(texts), c.radii) << "option " << c.option;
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
    RecordingTextSink texts;
    ASSERT_TRUE(SegmentQuietly(image, 2, &texts));

    std::vector<int> trials;
    const std::string key = "contor_trials = ";
    for (const std::string& line : BasinLines(texts)) {
        const std::size_t at = line.find(key);
        ASSERT_NE(at, std::string::npos) << line;
        trials.push_back(std::atoi(line.c_str() + at + key.size()));
    }
    EXPECT_EQ(trials, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

    // With no class at all every pixel still gets a label, and the planes go black.
    EXPECT_EQ(DistinctLabels(image), std::set<int>{0});
    for (int p = 0; p < 100; ++p) {
        ASSERT_EQ(image.R.data[p] | image.G.data[p] | image.B.data[p], 0);
    }
    EXPECT_EQ(ColourSummary(texts), "\nOriginal Colors: 100\nSegment. Colors: 0\n");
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
        RecordingTextSink texts;
        ASSERT_TRUE(SegmentQuietly(image, 0, &texts));
        const char* what = scattered ? "scattered" : "block";
        // The green basin: the 100 centres, or the block without its rim.
        const std::string basin = scattered ? "my_contor = 100 " : "my_contor = 64 ";
        const std::vector<std::string> basins = BasinLines(texts);
        EXPECT_NE(std::find(basins.begin(), basins.end(), basin + "contor_trials = 0"),
                  basins.end())
            << what;
        const std::set<int> expected = scattered ? std::set<int>{0, 1} : std::set<int>{0, 1, 2};
        EXPECT_EQ(DistinctLabels(image), expected) << what;
        const std::string count = std::to_string(expected.size());
        const std::string summary = ColourSummary(texts);
        EXPECT_NE(summary.find("\nSegment. Colors: " + count + "\n"), std::string::npos) << summary;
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
    RecordingTextSink texts;
    ASSERT_TRUE(SegmentQuietly(image, 2, &texts));
    const std::vector<std::string> basins = BasinLines(texts);
    ASSERT_GE(basins.size(), 2u);
    EXPECT_EQ(basins[0], "my_contor = 811 contor_trials = 0");
    EXPECT_EQ(basins[1], "my_contor = 789 contor_trials = 0");
    const std::string summary = ColourSummary(texts);
    EXPECT_NE(summary.find("\nSegment. Colors: 2\n"), std::string::npos) << summary;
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
            RecordingTextSink dropped;
            bool ok = false;
            {
                tessel::ScopedTextSink guard(&dropped);
                ok = image.Segment(rects, n_rect, kLuvMask, kSeed, 0, 0);
            }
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
        RecordingTextSink texts;
        ASSERT_TRUE(SegmentQuietly(second, 1, &texts)) << name;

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
        const std::string summary = ColourSummary(texts);
        EXPECT_NE(summary.find("\nSegment. Colors: " + count + "\n"), std::string::npos) << summary;
    }
}

TEST(mcmcMeanShift, LaterCallsKeepOneSamplePerSearch)
{
    // Red 20 x 40 with a green block in rows 5..9, columns 30..39. Every call starts the
    // generator afresh, whose first draw 12860 picks active pixel trunc(12860 * 800 / 32767) =
    // 313, (7, 33), inside the block. Drawing 25 samples, the red candidates outweigh it: red
    // (750 pixels) plus the 26 rim pixels of the block. Drawing one, the green block (50) is
    // the first class, grown by the 22 red pixels with 3 block neighbours: 8 above, 8 below,
    // 3 left and, through the linear offsets, (7..9, 0).
    const auto fill = [](mcmcMeanShift& image) {
        FillColorImage(image, 20, 40, [](int r, int c) {
            return r >= 5 && r < 10 && c >= 30 ? Rgb{30, 220, 40} : Rgb{200, 40, 40};
        });
    };
    mcmcMeanShift fresh;
    fill(fresh);
    RecordingTextSink fresh_texts;
    ASSERT_TRUE(SegmentQuietly(fresh, 0, &fresh_texts));
    const std::vector<std::string> fresh_basins = BasinLines(fresh_texts);
    ASSERT_FALSE(fresh_basins.empty());
    EXPECT_EQ(fresh_basins[0], "my_contor = 776 contor_trials = 0");

    // A call that fails once leaves the object drawing one sample per search from then on.
    mcmcMeanShift reused;
    FillColorImage(reused, 10, 10, [](int r, int c) {
        const int g = 255 * (r * 10 + c) / 99;
        return Rgb{g, g, g};
    });
    ASSERT_TRUE(SegmentQuietly(reused, 2));
    fill(reused);
    RecordingTextSink reused_texts;
    ASSERT_TRUE(SegmentQuietly(reused, 0, &reused_texts));
    const std::vector<std::string> reused_basins = BasinLines(reused_texts);
    ASSERT_FALSE(reused_basins.empty());
    EXPECT_EQ(reused_basins[0], "my_contor = 72 contor_trials = 0");
    // The fresh object leaves the 24 inner block pixels too few for a class of their own.
    EXPECT_EQ(DistinctLabels(fresh), std::set<int>{0});
    EXPECT_EQ(DistinctLabels(reused), (std::set<int>{0, 1}));
}

TEST(mcmcMeanShift, ClassColoursAreTheMeansOfTheirRefinedPixels)
{
    // Red and blue halves of 20 x 40; rows 6 and 13 of the red half are a lighter red that lies
    // beyond the first radius from red but within the final one. The search and the first
    // assignment leave those 40 pixels out; the final radius gives them to the red class
    // through their red neighbours, so the red class colour is the mean of 400 pixels, not
    // red itself. Every class colour is the L*u*v* mean of the pixels labelled with it.
    mcmcMeanShift image;
    FillColorImage(image, 20, 40, [](int r, int c) {
        if (c >= 20) {
            return Rgb{40, 60, 200};
        }
        return r == 6 || r == 13 ? Rgb{200, 58, 40} : Rgb{200, 40, 40};
    });
    RecordingTextSink texts;
    ASSERT_TRUE(SegmentQuietly(image, 0, &texts));
    const std::string radii = RadiiLine(texts);
    double radius = 0.0;
    double final_radius = 0.0;
    ASSERT_EQ(std::sscanf(radii.c_str(), " %lf %lf", &radius, &final_radius), 2) << radii;
    const int red = 0;
    const int light = 6 * 40;
    const double d = std::sqrt(
        image.LuvDistanceSq(light, image.L.data[red], image.u.data[red], image.v.data[red]));
    // Outside the first radius even from a mode pulled a tenth of the way towards it.
    ASSERT_GT(0.9 * d, radius);
    ASSERT_LT(d, final_radius);

    ASSERT_EQ(DistinctLabels(image), (std::set<int>{0, 1}));
    EXPECT_EQ(image.labels.data[light], image.labels.data[red]);
    for (int label : {0, 1}) {
        double sum[3] = {0.0, 0.0, 0.0};
        int count = 0;
        int first = -1;
        for (int p = 0; p < 800; ++p) {
            if (image.labels.data[p] == label) {
                sum[0] += image.L.data[p];
                sum[1] += image.u.data[p];
                sum[2] += image.v.data[p];
                first = first < 0 ? p : first;
                ++count;
            }
        }
        const double mean[3] = {sum[0] / count, sum[1] / count, sum[2] / count};
        int rgb[3];
        image.LuvToRgbPixel(mean, rgb, kLuvMask);
        EXPECT_EQ(image.R.data[first], rgb[0]) << "label " << label;
        EXPECT_EQ(image.G.data[first], rgb[1]) << "label " << label;
        EXPECT_EQ(image.B.data[first], rgb[2]) << "label " << label;
    }
}

TEST(mcmcMeanShift, ClassSizeLimitsHoldAtTheirBounds)
{
    // Red and blue halves of 100 x 80 with green 3 x 3 blocks in a grid of 8 (their centres
    // survive the growth of red and blue) and one green block whose interior of h x w pixels
    // survives too; a bump of three green pixels under the block adds one interior pixel.
    // Green becomes a class when centres plus interior reach the minimum class size (50, 100,
    // 350 for options 0, 1, 2), and keeps it when its largest region, the interior, reaches
    // the elimination size (10, 20, and again 350).
    struct Case {
        int option;
        int centres;
        int height;
        int width;
        bool bump;
        const char* basin;
        bool kept;
    };
    const Case cases[] = {
        {0, 40, 2, 5, false, "my_contor = 50 ", true},
        {0, 41, 3, 3, false, "my_contor = 50 ", false},
        {0, 39, 2, 5, false, "my_contor = 49 ", false},
        {1, 80, 4, 5, false, "my_contor = 100 ", true},
        {1, 81, 1, 19, false, "my_contor = 100 ", false},
        {1, 79, 3, 7, false, "my_contor = 100 ", true},
        {2, 0, 14, 25, false, "my_contor = 350 ", true},
        {2, 2, 12, 29, false, "my_contor = 350 ", false},
        {2, 0, 12, 29, true, "my_contor = 349 ", false},
    };
    const Rgb green = {30, 220, 40};
    for (const Case& c : cases) {
        auto is_green = [&](int r, int col) {
            const int slot = (r / 8) * 10 + col / 8;
            if (r < 72 && slot < c.centres && r % 8 >= 2 && r % 8 < 5 && col % 8 >= 2 &&
                col % 8 < 5) {
                return true;
            }
            if (c.bump && r == 82 + c.height && col >= 4 && col < 7) {
                return true;
            }
            return r >= 80 && r < 82 + c.height && col >= 4 && col < 6 + c.width;
        };
        mcmcMeanShift image;
        FillColorImage(image, 100, 80, [&](int r, int col) {
            return is_green(r, col) ? green : col < 40 ? kRed : kBlue;
        });
        RecordingTextSink texts;
        ASSERT_TRUE(SegmentQuietly(image, c.option, &texts));
        const std::string what = "option " + std::to_string(c.option) + ", " +
                                 std::to_string(c.centres) + " + " + std::to_string(c.height) +
                                 " x " + std::to_string(c.width) + (c.bump ? " + 1" : "");
        const std::vector<std::string> basins = BasinLines(texts);
        EXPECT_NE(
            std::find(basins.begin(), basins.end(), std::string(c.basin) + "contor_trials = 0"),
            basins.end())
            << what;
        EXPECT_EQ(DistinctLabels(image).size(), c.kept ? 3u : 2u) << what;
        const int interior = image.labels.Data(81, 5);
        EXPECT_EQ(interior != image.labels.Data(0, 0) && interior != image.labels.Data(0, 79),
                  c.kept)
            << what;
    }
}

TEST(mcmcMeanShift, AbsorptionStartsFourBeyondTheFirstRadius)
{
    // Black over a reddish band over greenish (left) and bluish (right) halves of 60 x 60.
    // Grey A at (45, 28) and B at (46, 29), diagonal neighbours on the green side of the
    // border, are nearest to the reddish mode: a two-pixel region that the pass of size 4
    // absorbs, A first. A lies between r[0] and r[0] + 4 from the greenish mode but nearer the
    // bluish one; B is within r[0] of the bluish mode. The first round, at r[0] + 4, gives A
    // the greenish class of its neighbours before B turns bluish; a first round at r[0] would
    // leave A for a second round in which B's bluish class is the nearer.
    const Rgb black = {0, 0, 0};
    const Rgb reddish = {128, 100, 100};
    const Rgb greenish = {100, 128, 100};
    const Rgb bluish = {100, 100, 128};
    const Rgb a = {100, 100, 100};
    const Rgb b = {100, 95, 100};
    mcmcMeanShift image;
    FillColorImage(image, 60, 60, [&](int r, int c) {
        if (r == 45 && c == 28) {
            return a;
        }
        if (r == 46 && c == 29) {
            return b;
        }
        return r < 20 ? black : r < 30 ? reddish : c < 30 ? greenish : bluish;
    });
    RecordingTextSink texts;
    ASSERT_TRUE(SegmentQuietly(image, 2, &texts));
    const std::string radii = RadiiLine(texts);
    double radius = 0.0;
    ASSERT_EQ(std::sscanf(radii.c_str(), " %lf", &radius), 1) << radii;
    const auto distance = [&](int p, int q) {
        return std::sqrt(image.LuvDistanceSq(p, image.L.data[q], image.u.data[q], image.v.data[q]));
    };
    const int pa = 45 * 60 + 28;
    const int pb = 46 * 60 + 29;
    const int green = 40 * 60 + 5;
    const int blue = 40 * 60 + 50;
    const int red = 25 * 60 + 5;
    ASSERT_GT(distance(pa, green), radius);
    ASSERT_LT(distance(pa, green), radius + 4.0);
    ASSERT_LT(distance(pa, blue), distance(pa, green));
    ASSERT_LT(distance(pa, red), distance(pa, blue));
    ASSERT_LT(distance(pb, blue), radius);
    ASSERT_LT(distance(pb, red), distance(pb, blue));

    ASSERT_EQ(DistinctLabels(image).size(), 4u);
    EXPECT_EQ(image.labels.data[pa], image.labels.data[green]);
    EXPECT_EQ(image.labels.data[pb], image.labels.data[blue]);
}

TEST(mcmcMeanShift, SeedSearchesDrawTheirSamplesInOrder)
{
    // 4 columns: red rows 0..39, then stripes of seven far-apart colours with heights 3, 1, 6,
    // 2, 7, 4, 5. Red is the first class (160 pixels and (40, 0..2)), found from the first 25
    // draws; it leaves the 109 pixels from index 163 on, whose neighbours all lie at indices
    // of 109 and above, so every sample is its own pixel's colour. No stripe reaches 50
    // pixels, so the next eleven searches fail: the first draws 25 samples and keeps the
    // stripe with the most unassigned pixels, each later one draws a single sample. A stripe's
    // basin is its unassigned pixels plus 3 pixels of the row above and 3 of the row below.
    const int heights[] = {3, 1, 6, 2, 7, 4, 5};
    const int basins[] = {12, 10, 30, 14, 34, 22, 23};
    const Rgb colours[] = {{0, 255, 0},   {0, 0, 255},   {255, 255, 255}, {0, 0, 0},
                           {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
    std::vector<int> stripe_of_row(40, -1);
    for (int k = 0; k < 7; ++k) {
        stripe_of_row.insert(stripe_of_row.end(), heights[k], k);
    }
    const int rows = static_cast<int>(stripe_of_row.size());
    ASSERT_EQ(rows, 68);
    mcmcMeanShift image;
    FillColorImage(image, rows, 4, [&](int r, int) {
        return r < 40 ? Rgb{255, 0, 0} : colours[stripe_of_row[r]];
    });
    RecordingTextSink texts;
    ASSERT_TRUE(SegmentQuietly(image, 0, &texts));

    std::vector<std::pair<int, int>> printed;
    for (const std::string& line : BasinLines(texts)) {
        int basin = 0;
        int trials = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "my_contor = %d contor_trials = %d", &basin, &trials),
                  2);
        printed.emplace_back(basin, trials);
    }

    // The draws of the searches, replayed: pixel = active[trunc(draw * 109 / 32767)].
    const int first_active = 163;
    const int n = 4 * rows - first_active;
    const auto stripe_drawn = [&](tessel::RunTimeRandom& random) {
        const int index = std::min(random.Next() * n / 32767, n - 1);
        return stripe_of_row[(first_active + index) / 4];
    };
    const auto active_pixels = [&](int k) { return k == 0 ? 4 * heights[0] - 3 : 4 * heights[k]; };
    tessel::RunTimeRandom random(kSeed);
    for (int s = 0; s < 25; ++s) {
        random.Next();
    }
    std::vector<std::pair<int, int>> expected = {{first_active, 0}};
    int best = stripe_drawn(random);
    for (int s = 1; s < 25; ++s) {
        const int k = stripe_drawn(random);
        best = active_pixels(k) > active_pixels(best) ? k : best;
    }
    expected.emplace_back(basins[best], 0);
    for (int trial = 1; trial <= 10; ++trial) {
        expected.emplace_back(basins[stripe_drawn(random)], trial);
    }
    EXPECT_EQ(printed, expected);
}
