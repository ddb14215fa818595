// What the intensity and the colour cluster spaces share, checked once for both.
#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcIntensityClusterSpace.h"
#include "tests/support/ClusterSpaceFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using tessel::test::FileBytes;
using tessel::test::MakeLabels;

/// Two flat 4 x 6 halves `distance` apart in the space's feature, labels by half.
struct IntensitySpace {
    using Space = mcmcIntensityClusterSpace;
    static constexpr double kDistance = 100;  // grey levels 100 and 200
    static constexpr const char* kLabelsExtension = ".cst";

    static void SetHalves(mcmcImageFeatures& f, int rows, int cols)
    {
        f.color_raster.SetSize(rows, cols);
        if (rows == 0 || cols == 0) {
            f.intensity.Free();
            return;
        }
        f.intensity.SetDimension(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                f.intensity.Data(r, c) = c < cols / 2 ? 100 : 100 + kDistance;
            }
        }
    }
    // One row, since a feature here is a single grey level. Its value does not matter where there
    // is no cluster to compare it with.
    static Matrix<double> AnyFeature()
    {
        Matrix<double> f(1, 1);
        f.data[0] = 1;
        return f;
    }
};

// The colour counterpart: L is 50 in both halves, so the distance comes from u and v alone,
// sqrt(30 x 30 + 40 x 40) = 50.
struct ColorSpace {
    using Space = mcmcColorClusterSpace;
    static constexpr double kDistance = 50;  // L*u*v* (50, 0, 0) and (50, 30, 40)
    static constexpr const char* kLabelsExtension = ".cs2";

    static void SetHalves(mcmcImageFeatures& f, int rows, int cols)
    {
        f.color_raster.SetSize(rows, cols);
        for (Raster<double>* plane : {&f.L_plane, &f.u_plane, &f.v_plane}) {
            plane->SetDimension(rows, cols);
        }
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                const bool left = c < cols / 2;
                f.L_plane.Data(r, c) = 50;
                f.u_plane.Data(r, c) = left ? 0 : 30;
                f.v_plane.Data(r, c) = left ? 0 : 40;
            }
        }
    }
    static Matrix<double> AnyFeature()
    {
        Matrix<double> f(3, 1);
        f.data[0] = 1;
        f.data[1] = 2;
        f.data[2] = 3;
        return f;
    }
};

// Traits supplies the Space type, the distance between the halves, the label file's extension and
// the two helpers. Another space joins the tests by providing these and being listed in
// SpaceKinds.
template <class Traits>
class ClusterSpaceProperties : public testing::Test {};

using SpaceKinds = testing::Types<IntensitySpace, ColorSpace>;
TYPED_TEST_SUITE(ClusterSpaceProperties, SpaceKinds);

TYPED_TEST(ClusterSpaceProperties, APixelAtAClusterMeanTakesTheMillionWeight)
{
    SeedRandom(2000);
    mcmcImageFeatures features;
    TypeParam::SetHalves(features, 4, 6);
    // The boundary must match SetHalves, where 6 / 2 = 3: each cluster is then flat, and its mean
    // equals the feature of its own pixels.
    const Matrix<int> labels = MakeLabels(4, 6, [](int, int c) { return c < 3 ? 0 : 1; });
    typename TypeParam::Space space;
    space.Init(&features, labels, nullptr);
    // An ASSERT, because prob_maps[1] is indexed below.
    ASSERT_EQ(space.ClusterCount(0), 2);
    // At a mean: weights 1e6 and 1 / distance.
    const double other = (1.0 / TypeParam::kDistance) / (1e6 + 1.0 / TypeParam::kDistance);
    // At distance 100 the far share is 0.01 / 1000000.01, about 1e-8; at 50 it is about 2e-8. The
    // small shares get the tight tolerance because 1e-7 is wider than the share itself.
    EXPECT_NEAR(space.prob_maps[1].Data(0, 0), other, 1e-12);
    EXPECT_NEAR(space.prob_maps[0].Data(0, 0), 1.0 - other, 1e-7);
    EXPECT_NEAR(space.prob_maps[0].Data(3, 5), other, 1e-12);
}

TYPED_TEST(ClusterSpaceProperties, EmptyImageHasNoClusterAndAnEightByteCache)
{
    const tessel::test::ScratchFolder dir("empty");
    const std::string name = dir.Path("image");
    mcmcImageFeatures f;
    TypeParam::SetHalves(f, 0, 0);
    // Each run has a new Space, so only the files under `name` link the two, and dir must outlive
    // the loop.
    for (int run = 0; run < 2; ++run) {  // cold, then warm
        typename TypeParam::Space space;
        space.Init(&f, Matrix<int>(), name.c_str());
        EXPECT_EQ(space.ClusterCount(0), 0) << run;
        EXPECT_EQ(space.NearestCluster(TypeParam::AnyFeature()), -1);
        // Compared after both runs, so the warm one must also leave exactly eight zero bytes.
        EXPECT_EQ(FileBytes(name + TypeParam::kLabelsExtension), std::vector<std::uint8_t>(8, 0))
            << run;
    }
}

}  // namespace
