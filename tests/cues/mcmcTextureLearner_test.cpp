#include "cues/PPMFile.h"
#include "cues/mcmcTextureLearner.h"
#include "numeric/zelt_Rand.h"
#include "platform/ProgressCtrl.h"
#include "tests/support/TextureFixtures.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace {

using tessel::test::GreyTextureFeatures;
using tessel::test::HalvesLabels;
using tessel::test::ScopedWorkFolder;

constexpr std::uint32_t kGoldenPictureHash = 1135052547u;
constexpr int kGoldenNextDraw = 10587;

TEST(mcmcTextureLearner, SetupCountsLabelsAndMarksThoseOf3600Pixels)
{
    // 64 x 120: the left half has 3840 pixels; moving pixels to label 2 gives the
    // boundary cases 3600 and 3599.
    const struct {
        int moved;
        int valid0;
    } cases[] = {{240, 1}, {241, 0}};
    for (const auto& c : cases) {
        Matrix<int> labels = HalvesLabels(64, 120);
        int moved = 0;
        for (int i = 0; i < 64 * 120 && moved < c.moved; ++i) {
            if (labels.data[i] == 0) {
                labels.data[i] = 2;
                ++moved;
            }
        }
        labels.data[64 * 120 - 1] = -1;  // a pixel without a label counts for none
        mcmcTextureLearner learner;
        learner.Setup(labels, nullptr);
        EXPECT_EQ(learner.label_count, 3);
        EXPECT_EQ(learner.pixel_counts.Data(0, 0), 3840 - c.moved);
        EXPECT_EQ(learner.pixel_counts.Data(1, 0), 3839);
        EXPECT_EQ(learner.valid.Data(0, 0), c.valid0) << c.moved;
        EXPECT_EQ(learner.valid.Data(1, 0), 1);
        EXPECT_EQ(learner.valid.Data(2, 0), 0);
    }
}

/// One grey learning run on the stripes | noise fixture, shared by the tests below.
struct GreyRun {
    GreyRun()
    {
        auto previous = std::filesystem::current_path();
        std::filesystem::current_path(folder);
        features = GreyTextureFeatures(64, 120);
        labels = HalvesLabels(64, 120);
        // Label 2: a 3599-pixel variant would be skipped; here a few stray pixels.
        labels.Data(0, 0) = 2;
        tessel::ScopedProgressCtrl scope(&progress);
        SeedRandom(2000);
        learner.Setup(labels, features.get());
        learner.LearnGray(potentials, maps, pictures);
        next_draw = RandomInt();
        std::filesystem::current_path(previous);
    }
    /// Of this process alone: parallel runs of the suite would overwrite each other's files.
    tessel::test::ScratchFolder scratch{"learner_run"};
    std::filesystem::path folder = scratch.Root();
    std::unique_ptr<mcmcImageFeatures> features;
    Matrix<int> labels;
    tessel::RecordingProgressCtrl progress;
    mcmcTextureLearner learner;
    mcmcHistogram potentials[3];
    Matrix<double> maps[3];
    Raster<unsigned char> pictures[3];
    int next_draw = 0;
};

// One learning run is long: every check of it lives in one test.
TEST(mcmcTextureLearner, GreyRunOnTheStripesNoiseFixture)
{
    GreyRun run;
    for (int l = 0; l < 2; ++l) {
        EXPECT_EQ(run.potentials[l].count, 37) << l;
        EXPECT_EQ(run.maps[l].rows, 64);
        EXPECT_EQ(run.maps[l].cols, 120);
        EXPECT_EQ(run.pictures[l].rows, 64);
        EXPECT_EQ(run.pictures[l].cols, 120);
        EXPECT_TRUE(std::filesystem::exists(run.folder / ("a_" + std::to_string(l) + ".bta")));
    }
    EXPECT_EQ(run.potentials[2].count, 0);
    EXPECT_EQ(run.maps[2].rows, 0);
    EXPECT_EQ(run.pictures[2].rows, 0);
    // Each label's energy map is lower, on average, on its own texture.
    auto mean = [&](int l, int c0, int c1) {
        double s = 0;
        for (int r = 8; r < 56; ++r) {
            for (int c = c0; c < c1; ++c) {
                s += run.maps[l].Data(r, c);
            }
        }
        return s / (48.0 * (c1 - c0));
    };
    EXPECT_LT(mean(0, 8, 52), mean(0, 68, 112));
    EXPECT_LT(mean(1, 68, 112), mean(1, 8, 52));
    // The features hold the image again.
    for (int i = 0; i < 64 * 120; ++i) {
        ASSERT_EQ(run.features->gray_bank.input.data[i], run.features->color_raster.R.data[i]);
    }
    // Tiling: the synthesised swatch is 50 x 50 and only its inner 48 x 48 is used.
    const Raster<unsigned char>& p = run.pictures[0];
    const struct {
        int r0, c0, r1, c1;
    } same[] = {{0, 0, 48, 48}, {0, 47, 48, 95}, {0, 48, 0, 0}, {47, 0, 47, 48}, {63, 119, 15, 71}};
    for (const auto& s : same) {
        EXPECT_EQ(p.Data(s.r0, s.c0), p.Data(s.r1, s.c1));
    }
    // Progress per label: learning 0 .. 100, the energy map 10 .. 74, synthesis 0 .. 30.
    using Kind = tessel::RecordingProgressCtrl::Kind;
    std::vector<std::pair<int, int>> ranges;
    for (const auto& e : run.progress.events) {
        if (e.kind == Kind::Range) {
            ranges.emplace_back(e.a, e.b);
        }
    }
    const std::vector<std::pair<int, int>> expected = {{0, 100}, {10, 74}, {0, 30},
                                                       {0, 100}, {10, 74}, {0, 30}};
    EXPECT_EQ(ranges, expected);
    // Seeded with 2000, the run's draws are fixed: the pictures and the next draw pin them.
    std::uint32_t hash = 2166136261u;
    for (int l = 0; l < 2; ++l) {
        for (int i = 0; i < 64 * 120; ++i) {
            hash = (hash ^ run.pictures[l].data[i]) * 16777619u;
        }
    }
    EXPECT_EQ(hash, kGoldenPictureHash);
    EXPECT_EQ(run.next_draw, kGoldenNextDraw);
}

TEST(mcmcTextureLearner, SwatchFillsFromTheRegionAndIsBounded)
{
    ScopedWorkFolder work;
    ColorRaster<unsigned char> image;
    tessel::test::FillColorImage(image, 40, 40, [](int r, int c) {
        return tessel::test::Rgb{r * 5, c * 5, 100};
    });
    mcmcImageFeatures features;
    features.Build(image, true);
    // Label 0 everywhere but a ring of label 1 whose centroid pixel lies in label 0.
    Matrix<int> labels(40, 40);
    for (int r = 0; r < 40; ++r) {
        for (int c = 0; c < 40; ++c) {
            const int d = std::max(std::abs(r - 20), std::abs(c - 20));
            labels.Data(r, c) = d >= 8 && d < 12 ? 1 : 0;
        }
    }
    mcmcTextureLearner learner;
    learner.Setup(labels, &features);
    learner.PrepareComponents();
    SeedRandom(5);
    EXPECT_TRUE(learner.BuildSwatch(0));
    ColorRaster<unsigned char> saved;
    ASSERT_TRUE(ReadPPM(saved, "c_0.ppm"));
    EXPECT_EQ(saved.rows, 100);
    // Every swatch pixel is some pixel of label 0.
    for (int i = 0; i < 100 * 100; ++i) {
        const int r = saved.R.data[i] / 5;
        const int c = saved.G.data[i] / 5;
        ASSERT_EQ(labels.Data(r, c), 0) << i;
    }
    // The ring never fills its own centroid's position: the draws run out instead of looping.
    EXPECT_FALSE(learner.BuildSwatch(1));
    EXPECT_TRUE(std::filesystem::exists("c_1.ppm"));
    // A label without pixels draws nothing.
    EXPECT_FALSE(learner.BuildSwatch(7));
}

}  // namespace
