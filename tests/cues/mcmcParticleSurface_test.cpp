#include "cues/PPMFile.h"
#include "cues/mcmcParticleSurface.h"
#include "numeric/zelt_Rand.h"
#include "tests/support/ClusterSpaceFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using tessel::test::MakeLabels;
using tessel::test::SetIntensity;

TEST(mcmcParticleSurface, RampsEightApartMergeAndTwelveApartStay)
{
    // Two ramps on alternate rows, so every part of the image holds pixels of both and each
    // surface fits its ramp exactly.
    const int rows = 21;
    const int cols = 30;
    const struct {
        double offset;
        int clusters;
    } cases[] = {{8, 1}, {12, 2}};
    for (const auto& tc : cases) {
        // The surfaces' pictures go to the current folder.
        tessel::test::WorkingFolder folder("ramps");
        mcmcImageFeatures f;
        SetIntensity(f, rows, cols,
                     [&tc](int r, int c) { return 60 + 3.0 * c + (r % 2 == 1 ? tc.offset : 0); });
        mcmcParticleSurface space;
        SeedRandom(2000);
        space.Init(&f, MakeLabels(rows, cols, [](int r, int) { return r % 2; }), nullptr);

        ASSERT_EQ(space.num_clusters, tc.clusters) << tc.offset;
        EXPECT_EQ(folder.FileCount(), tc.clusters) << tc.offset;
        for (int i = 0; i < tc.clusters; ++i) {
            Raster<unsigned char> picture;
            ASSERT_TRUE(ReadPPMGray(picture, ("a_" + std::to_string(i) + ".ppm").c_str()));
            ASSERT_EQ(picture.rows, rows);
            ASSERT_EQ(picture.cols, cols);
            // Merged, one surface fits both ramps: the upper one lifted by the lower's share
            // of the rows.
            const double lift =
                tc.clusters == 1 ? tc.offset * (rows / 2) / rows : (i == 1 ? tc.offset : 0);
            for (int c = 0; c < cols; ++c) {
                EXPECT_NEAR(picture.Data(5, c), 60 + 3 * c + lift, 1)
                    << tc.offset << " surface " << i << " column " << c;
            }
        }
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const int expected = tc.clusters == 1 ? 0 : r % 2;
                ASSERT_EQ(space.cluster_labels.Data(r, c), expected) << r << ", " << c;
                float sum = 0;
                for (int i = 0; i < tc.clusters; ++i) {
                    sum += space.prob_maps[i].Data(r, c);
                }
                ASSERT_NEAR(sum, 1.0f, 1e-5f);
                ASSERT_GT(space.prob_maps[expected].Data(r, c), 0.5f);
            }
        }
    }
}

TEST(mcmcParticleSurface, OneLabelWritesOnePictureOfTheSurfacesLowByte)
{
    // 260.7 keeps 260, whose low byte is 4; -3.5 keeps -3, whose low byte is 253.
    const struct {
        double value;
        int grey;
    } cases[] = {{260.7, 4}, {-3.5, 253}, {100.2, 100}};
    for (const auto& tc : cases) {
        tessel::test::WorkingFolder folder("one");
        mcmcImageFeatures f;
        SetIntensity(f, 8, 9, [&tc](int, int) { return tc.value; });
        mcmcParticleSurface space;
        space.Init(&f, MakeLabels(8, 9, [](int, int) { return 0; }), nullptr);
        ASSERT_EQ(space.num_clusters, 1);
        EXPECT_EQ(folder.FileCount(), 1);
        Raster<unsigned char> picture;
        ASSERT_TRUE(ReadPPMGray(picture, "a_0.ppm"));
        for (int i = 0; i < picture.rows * picture.cols; ++i) {
            ASSERT_EQ(picture.data[i], tc.grey) << tc.value;
        }
        for (int i = 0; i < 8 * 9; ++i) {
            ASSERT_EQ(space.cluster_labels.data[i], 0);
            ASSERT_EQ(space.prob_maps[0].data[i], 1.0f);
        }
    }
}

TEST(mcmcParticleSurface, ClusterWithoutPixelsIsFarOnItsOwnSide)
{
    // Label 1 has no pixel: its patch stays unfitted, its surface 0 everywhere. Over label
    // 0's pixels the surfaces differ by the intensity, 7 or 30.
    const struct {
        double value;
        double distance;
    } cases[] = {{7, 7}, {30, 30}};
    for (const auto& tc : cases) {
        mcmcImageFeatures f;
        SetIntensity(f, 6, 6, [&tc](int, int) { return tc.value; });
        mcmcParticleSurface space;
        space.features = &f;
        space.cluster_labels = MakeLabels(6, 6, [](int, int) { return 0; });
        space.num_clusters = 2;
        space.FitSurfaces();
        EXPECT_EQ(space.surfaces[1].Data(3, 3), 0.0f);
        EXPECT_NEAR(space.ClusterDistance(1, 0), tc.distance, 1e-4) << tc.value;
        EXPECT_NEAR(space.ClusterDistance(0, 1), tc.distance, 1e-4) << tc.value;
    }
}

}  // namespace
