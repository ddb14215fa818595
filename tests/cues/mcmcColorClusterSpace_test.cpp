#include "cues/mcmcColorClusterSpace.h"
#include "tests/support/ClusterSpaceFixtures.h"
#include "tests/support/TestImages.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using Luv = std::array<double, 3>;
using tessel::test::DirectReclustering;
using tessel::test::DrawAfter;
using tessel::test::Elements;
using tessel::test::FileBytes;
using tessel::test::MakeLabels;
using tessel::test::SetCacheCell;
using tessel::test::TruncateFile;
using tessel::test::WriteFileBytes;

/// A fresh folder for one test's cache files, removed afterwards.
class ScratchDir : public tessel::test::ScratchFolder {
public:
    explicit ScratchDir(const std::string& name)
        : ScratchFolder(name)
    {}
    /// The cache name: the image path without its extension.
    std::string Name() const { return Path("image"); }
    std::string Labels() const { return Name() + ".cs2"; }
};

/// Features whose L*u*v* planes are set directly; with no bank built, the working size is
/// the colour image's.
void SetLuv(mcmcImageFeatures& f, int rows, int cols, const std::function<Luv(int, int)>& luv)
{
    f.color_raster.SetSize(rows, cols);
    for (Raster<double>* plane : {&f.L_plane, &f.u_plane, &f.v_plane}) {
        plane->SetDimension(rows, cols);
    }
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const Luv p = luv(r, c);
            f.L_plane.Data(r, c) = p[0];
            f.u_plane.Data(r, c) = p[1];
            f.v_plane.Data(r, c) = p[2];
        }
    }
}

double LuvDistance(const Luv& a, const Luv& b)
{
    const double d0 = a[0] - b[0];
    const double d1 = a[1] - b[1];
    const double d2 = a[2] - b[2];
    return std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
}

std::vector<Luv> MeansOf(const mcmcColorClusterSpace& s)
{
    std::vector<Luv> means;
    for (int i = 0; i < s.ClusterCount(0); ++i) {
        means.push_back({s.means[i].data[0], s.means[i].data[1], s.means[i].data[2]});
    }
    return means;
}

/// Means summed over many pixels carry rounding: compared to a few ulps.
void ExpectMeans(const mcmcColorClusterSpace& s, const std::vector<Luv>& expected,
                 const std::string& what)
{
    const std::vector<Luv> means = MeansOf(s);
    ASSERT_EQ(means.size(), expected.size()) << what;
    for (std::size_t i = 0; i < means.size(); ++i) {
        for (int e = 0; e < 3; ++e) {
            EXPECT_NEAR(means[i][e], expected[i][e], 1e-12) << what << " mean " << i;
        }
    }
}

/// A space whose means are set by hand, for the queries.
void SetMeans(mcmcColorClusterSpace& s, const std::vector<Luv>& means)
{
    s.ReleaseMaps();
    s.num_clusters = static_cast<int>(means.size());
    s.means = new ColumnVector<double>[means.size()];
    for (std::size_t i = 0; i < means.size(); ++i) {
        s.means[i].SetDimension(3, 1);
        for (int e = 0; e < 3; ++e) {
            s.means[i].data[e] = means[i][e];
        }
    }
}

ColumnVector<double> Feature(std::initializer_list<double> values)
{
    ColumnVector<double> f(static_cast<int>(values.size()));
    int i = 0;
    for (const double v : values) {
        f.data[i++] = v;
    }
    return f;
}

/// Two flat halves: a on the left, b on the right; initial labels by half.
struct Halves {
    Halves(Luv a, Luv b)
    {
        SetLuv(features, 4, 6, [=](int, int c) { return c < 3 ? a : b; });
        labels = MakeLabels(4, 6, [](int, int c) { return c < 3 ? 0 : 1; });
    }
    mcmcImageFeatures features;
    Matrix<int> labels;
};

/// Records the means after every recomputation: one entry per pass and one at the end.
class RecordingSpace : public mcmcColorClusterSpace {
public:
    void ComputeMeans() override
    {
        mcmcColorClusterSpace::ComputeMeans();
        trajectory.push_back(MeansOf(*this));
    }
    std::vector<std::vector<Luv>> trajectory;
};

}  // namespace

TEST(mcmcColorClusterSpace, MergesMeansCloserThanTenUnits)
{
    const Luv base = {50, 0, 0};
    const struct {
        Luv other;
        int clusters;
    } cases[] = {
        {{56, 8, 0}, 2},  // 10 exactly: apart
        {{56, 7, 0}, 1},  // about 9.2
        {{50, 0, 10}, 2}, {{50, 0, 9.99}, 1}, {{50, -10.01, 0}, 2}, {{44, -8, 0}, 2},
    };
    for (const auto& c : cases) {
        SeedRandom(2000);
        Halves image(base, c.other);
        mcmcColorClusterSpace space;
        space.Init(&image.features, image.labels, nullptr);
        const std::string what = std::to_string(c.other[0]) + " " + std::to_string(c.other[1]) +
                                 " " + std::to_string(c.other[2]);
        ASSERT_EQ(space.ClusterCount(0), c.clusters) << what;
        if (c.clusters == 2) {
            ExpectMeans(space, {base, c.other}, what);
            EXPECT_EQ(Elements(space.cluster_labels), Elements(image.labels));
        } else {
            const Luv mid = {(base[0] + c.other[0]) / 2, (base[1] + c.other[1]) / 2,
                             (base[2] + c.other[2]) / 2};
            ExpectMeans(space, {mid}, what);
            EXPECT_EQ(Elements(space.cluster_labels), std::vector<int>(24, 0));
        }
    }
}

TEST(mcmcColorClusterSpace, MergeDropsTheLaterClusterAndRelabelsToTheLowestOnTies)
{
    // Bands A, B, C: B is 9.2 from A and from C, A and C 18.4 apart. B is dropped and its
    // pixels, tied between A and C, join A.
    const Luv a = {50, 0, 0};
    const Luv b = {56, 7, 0};
    const Luv c = {62, 14, 0};
    SeedRandom(2000);
    mcmcImageFeatures f;
    SetLuv(f, 2, 6, [&](int, int col) { return col < 2 ? a : col < 4 ? b : c; });
    mcmcColorClusterSpace space;
    space.features = &f;
    space.cluster_labels = MakeLabels(2, 6, [](int, int col) { return col / 2; });
    space.num_clusters = 3;
    space.ComputeMeans();
    EXPECT_EQ(MeansOf(space), (std::vector<Luv>{a, b, c}));
    space.Recluster();
    ASSERT_EQ(space.ClusterCount(0), 2);
    EXPECT_EQ(MeansOf(space), (std::vector<Luv>{{53, 3.5, 0}, c}));
    EXPECT_EQ(Elements(space.cluster_labels),
              Elements(MakeLabels(2, 6, [](int, int col) { return col < 4 ? 0 : 1; })));
}

TEST(mcmcColorClusterSpace, ProbabilityMapsSumToOneAndPaintShowsOneColourPerCluster)
{
    ColorRaster<unsigned char> image;
    tessel::test::FillColorImage(image, 6, 8, [](int r, int col) {
        return tessel::test::Rgb{col < 4 ? 200 : 30, r < 3 ? 40 + 3 * col : 180,
                                 (37 * r + 11 * col) % 256};
    });
    mcmcImageFeatures f;
    f.Build(image, true);
    SeedRandom(2000);
    mcmcColorClusterSpace space;
    space.Init(&f, MakeLabels(6, 8, [](int r, int col) { return (r / 3) * 2 + col / 4; }), nullptr);
    const int k = space.ClusterCount(0);
    ASSERT_GE(k, 1);
    ASSERT_LE(k, 4);
    for (int r = 0; r < 6; ++r) {
        for (int col = 0; col < 8; ++col) {
            Matrix<float> acc(k + 1, 1);
            acc.Zero();
            space.AddPixelProbabilities(acc, r, col, 0);
            EXPECT_NEAR(acc.Sum(), 1.0f, 1e-5f) << r << ", " << col;
            EXPECT_EQ(acc.data[k], 0.0f);
            ASSERT_GE(space.cluster_labels.Data(r, col), 0);
            ASSERT_LT(space.cluster_labels.Data(r, col), k);
        }
    }

    ColorRaster<unsigned char> painted;
    space.PaintClusters(painted);
    ASSERT_EQ(painted.rows, 6);
    ASSERT_EQ(painted.cols, 8);
    EXPECT_EQ(painted.pixel_count, 48);
    std::set<int> colours;
    for (int r = 0; r < 6; ++r) {
        for (int col = 0; col < 8; ++col) {
            int rgb[3];
            painted.LuvToRgbPixel(space.means[space.cluster_labels.Data(r, col)].data, rgb,
                                  tessel::kLuvAllChannels);
            EXPECT_EQ(painted.R.Data(r, col), rgb[0]);
            EXPECT_EQ(painted.G.Data(r, col), rgb[1]);
            EXPECT_EQ(painted.B.Data(r, col), rgb[2]);
            colours.insert(painted.R.Data(r, col) << 16 | painted.G.Data(r, col) << 8 |
                           painted.B.Data(r, col));
        }
    }
    EXPECT_LE(static_cast<int>(colours.size()), k);
}

TEST(mcmcColorClusterSpace, ColdInitCachesTheLabelsOnly)
{
    ScratchDir dir("cold");
    SeedRandom(2000);
    Halves image({30, 10, 10}, {70, -20, 5});
    mcmcColorClusterSpace cold;
    cold.Init(&image.features, image.labels, dir.Name().c_str());
    EXPECT_EQ(FileBytes(dir.Labels()).size(), 8u + 24 * 4);
    EXPECT_EQ(dir.FileCount(), 1);

    Matrix<int> cached;
    ASSERT_TRUE(tessel::ReadCacheMatrix(dir.Labels(), 4, 6, cached));
    EXPECT_EQ(Elements(cached), Elements(cold.cluster_labels));
}

TEST(mcmcColorClusterSpace, WarmInitReadsTheLabelsAndRecomputesMeansAndMaps)
{
    ScratchDir dir("warm");
    Halves image({30, 0, 0}, {70, 0, 0});
    // Row 0 alone in cluster 1, unlike anything the reclustering would make.
    const Matrix<int> cached = MakeLabels(4, 6, [](int r, int) { return r == 0 ? 1 : 0; });
    ASSERT_TRUE(tessel::WriteCacheMatrix(cached, dir.Labels()));
    const std::vector<std::uint8_t> before = FileBytes(dir.Labels());

    const int next = DrawAfter(31, 2);  // the two the construction draws
    SeedRandom(31);
    mcmcColorClusterSpace space;
    space.Init(&image.features, image.labels, dir.Name().c_str());
    EXPECT_EQ(RandomInt(), next);

    ASSERT_EQ(space.ClusterCount(0), 2);
    EXPECT_EQ(Elements(space.cluster_labels), Elements(cached));
    EXPECT_EQ(MeansOf(space), (std::vector<Luv>{{50, 0, 0}, {50, 0, 0}}));
    // Both means at 20 from every pixel: even shares.
    EXPECT_EQ(Elements(space.prob_maps[0]), std::vector<float>(24, 0.5f));
    EXPECT_EQ(FileBytes(dir.Labels()), before);
    EXPECT_EQ(dir.FileCount(), 1);
}

TEST(mcmcColorClusterSpace, BadCachesAreRecomputedAndRewritten)
{
    const struct {
        const char* fault;
        std::function<void(const ScratchDir&)> spoil;
    } cases[] = {
        {"truncated labels", [](const ScratchDir& d) { TruncateFile(d.Labels(), 1); }},
        {"labels of another size",
         [](const ScratchDir& d) {
             tessel::WriteCacheMatrix(MakeLabels(6, 4, [](int, int) { return 0; }), d.Labels());
         }},
        {"negative label", [](const ScratchDir& d) { SetCacheCell(d.Labels(), 2, 0xfffffffeu); }},
        {"label beyond the initial count",
         [](const ScratchDir& d) { SetCacheCell(d.Labels(), 23, 3); }},
        {"foreign file",
         [](const ScratchDir& d) {
             WriteFileBytes(d.Labels(), std::vector<std::uint8_t>(333, 0xee));
         }},
        {"empty label file", [](const ScratchDir& d) { WriteFileBytes(d.Labels(), {}); }},
    };
    for (const auto& c : cases) {
        ScratchDir dir("bad");
        // Three initial labels over two colours, two of them on the same colour: they merge.
        mcmcImageFeatures f;
        SetLuv(f, 4, 6, [](int, int col) { return col < 3 ? Luv{40, 5, 5} : Luv{80, -30, 20}; });
        const Matrix<int> initial = MakeLabels(4, 6, [](int, int col) {
            return col < 1 ? 0 : col < 3 ? 1 : 2;
        });

        SeedRandom(2000);
        mcmcColorClusterSpace reference;
        reference.Init(&f, initial, dir.Name().c_str());
        ASSERT_EQ(reference.ClusterCount(0), 2);
        const std::vector<std::uint8_t> labels_file = FileBytes(dir.Labels());

        c.spoil(dir);
        SeedRandom(2000);
        mcmcColorClusterSpace space;
        space.Init(&f, initial, dir.Name().c_str());
        ASSERT_EQ(space.ClusterCount(0), 2) << c.fault;
        EXPECT_EQ(Elements(space.cluster_labels), Elements(reference.cluster_labels)) << c.fault;
        EXPECT_EQ(MeansOf(space), MeansOf(reference)) << c.fault;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Elements(space.prob_maps[i]), Elements(reference.prob_maps[i])) << c.fault;
        }
        EXPECT_EQ(FileBytes(dir.Labels()), labels_file) << c.fault;
    }
}

TEST(mcmcColorClusterSpace, ColdInitDrawsOncePerPixelAndPassAfterItsDistribution)
{
    // One reclustering: a fresh distribution (two draws) and ten passes of one draw per pixel.
    const int pixels = 24;
    const int draws = 2 + 2 + 10 * pixels;
    const int next = DrawAfter(77, draws);

    SeedRandom(77);
    Halves image({20, 0, 0}, {60, 10, 10});
    mcmcColorClusterSpace space;
    space.Init(&image.features, image.labels, nullptr);
    EXPECT_EQ(RandomInt(), next);
}

TEST(mcmcColorClusterSpace, NearestClusterUsesTheFirstThreeElements)
{
    mcmcColorClusterSpace space;
    EXPECT_EQ(space.NearestCluster(Feature({1, 2, 3})), -1);  // no cluster at all
    SetMeans(space, {{0, 0, 0}, {10, 0, 0}, {10, 0, 0}});
    EXPECT_EQ(space.NearestCluster(Feature({2, 0, 0, 1000})), 0);
    EXPECT_EQ(space.NearestCluster(Feature({5, 0, 0})), 0);  // a tie keeps the first
    EXPECT_EQ(space.NearestCluster(Feature({9, 1, 0})), 1);  // 1 and 2 tie
    EXPECT_EQ(space.Distance(Feature({3, 4, 0}), 0), 5.0);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(space.NearestCluster(Feature({nan, 0, 0})), 0);
    EXPECT_EQ(space.NearestCluster(Feature({2e10, 0, 0})), 0);
    EXPECT_EQ(space.NearestCluster(Feature({1e10, 0, 0})), 1);  // 1e10 - 10 still wins

    const ColumnVector<double> f = space.ClusterFeature(1);
    ASSERT_EQ(f.rows, 3);
    EXPECT_EQ(f.data[0], 10.0);
}

TEST(mcmcColorClusterSpace, IsCloserAndClusterDistanceAnswerZero)
{
    mcmcColorClusterSpace space;
    SetMeans(space, {{0, 0, 0}, {100, 0, 0}});
    EXPECT_EQ(space.IsCloser(Feature({90, 0, 0}), Feature({100, 0, 0}), 1), 0);
    EXPECT_EQ(space.IsCloser(Feature({100, 0, 0}), Feature({0, 0, 0}), 1), 0);
    EXPECT_EQ(space.ClusterDistance(0, 1), 0.0);
}

TEST(mcmcColorClusterSpace, MoveTowardClusterStepsAPercentAtATime)
{
    const struct {
        const char* what;
        std::vector<Luv> means;
        Luv start;
        int k;
        Luv expected;
    } cases[] = {
        {"already nearest", {{0, 0, 0}, {100, 0, 0}}, {80, 5, 5}, 1, {80, 5, 5}},
        // 10 + 0.9 n passes the midpoint 50 at the 45th step, u* and v* follow.
        {"reaches the cluster",
         {{0, 0, 0}, {100, 0, 0}},
         {10, 100, -100},
         1,
         {10 + 0.9 * 45, 100 - 45.0, -100 + 45.0}},
        // Cluster 2 ties with cluster 1 everywhere and never wins: its mean after 100 steps.
        {"only at the mean", {{0, 0, 0}, {100, 20, 0}, {100, 20, 0}}, {10, 0, 0}, 2, {100, 20, 0}},
    };
    for (const auto& c : cases) {
        mcmcColorClusterSpace space;
        SetMeans(space, c.means);
        ColumnVector<double> feature = Feature({c.start[0], c.start[1], c.start[2], 7.5});
        space.MoveTowardCluster(feature, c.k);
        ASSERT_EQ(feature.rows, 4) << c.what;
        for (int e = 0; e < 3; ++e) {
            EXPECT_NEAR(feature.data[e], c.expected[e], 1e-9) << c.what << " element " << e;
        }
        EXPECT_EQ(feature.data[3], 7.5) << c.what;  // beyond the colour: kept
    }
}

// The cluster count and the cache of an empty image: ClusterSpaceProperties.
TEST(mcmcColorClusterSpace, EmptyImagePaintsNothing)
{
    ScratchDir dir("empty");
    mcmcImageFeatures f;
    SetLuv(f, 0, 0, nullptr);
    for (int run = 0; run < 2; ++run) {  // cold, then warm
        mcmcColorClusterSpace space;
        space.Init(&f, Matrix<int>(), dir.Name().c_str());
        ColorRaster<unsigned char> painted;
        space.PaintClusters(painted);
        EXPECT_EQ(painted.pixel_count, 0) << run;
    }
}

TEST(mcmcColorClusterSpace, ReclusteringFollowsTheDirectDrawPixelByPixel)
{
    // Overlapping bands, so that every pass moves pixels and means: the draws, the weights
    // they are taken against, the means of each pass, the merge and the renumbering all show.
    const int rows = 6;
    const int cols = 10;
    const auto luv = [](int r, int c) {
        return Luv{20.0 + 12.0 * c + (r * c) % 5, -40.0 + 9.0 * r + 2.0 * c, 30.0 - 7.0 * (c % 4)};
    };
    const auto label = [](int r, int c) { return (c + r / 2) / 3; };
    mcmcImageFeatures f;
    SetLuv(f, rows, cols, luv);
    const Matrix<int> initial = MakeLabels(rows, cols, label);
    const std::vector<Luv> values = tessel::test::PixelValues(rows, cols, luv);

    RecordingSpace space;
    SeedRandom(2000);
    space.Init(&f, initial, nullptr);
    const int after_space = RandomInt();

    SeedRandom(2000);
    DirectReclustering<Luv> direct(
        values, Elements(initial), 10, LuvDistance,
        [](const Luv& a, const Luv& b) { return LuvDistance(a, b) < 10.0; });
    direct.Recluster();
    const int after_direct = RandomInt();

    EXPECT_EQ(after_space, after_direct);
    ASSERT_EQ(space.trajectory.size(), direct.trajectory.size());
    for (std::size_t i = 0; i < direct.trajectory.size(); ++i) {
        EXPECT_EQ(space.trajectory[i], direct.trajectory[i]) << "means " << i;
    }
    EXPECT_EQ(Elements(space.cluster_labels), direct.labels);
    ASSERT_EQ(space.ClusterCount(0), direct.k);
    EXPECT_GE(direct.k, 2);  // the fixture keeps more than one cluster
    EXPECT_EQ(MeansOf(space), direct.means);
}

TEST(mcmcColorClusterSpace, PlainSpaceReclustersAsTheDirectDrawForEveryClusterCount)
{
    // The plain space weighs its clusters two at a time: odd and even counts, pixels sitting
    // on a mean (the capped weight) and others far from every mean, all held to the oracle.
    const struct {
        int labels;
        bool flat;
    } cases[] = {{1, false}, {2, false}, {3, false}, {4, true}, {5, false}, {8, false}, {9, true}};
    for (const auto& c : cases) {
        const int rows = 7;
        const int cols = 11;
        const auto luv = [&c](int r, int col) {
            if (c.flat && r < 3) {
                return Luv{50.0, 10.0, -10.0};
            }
            return Luv{10.0 + 8.5 * col + (r * col) % 7, -50.0 + 13.0 * r + 1.5 * col,
                       25.0 - 6.0 * (col % 5) + r};
        };
        const int n = c.labels;
        const auto label = [n](int r, int col) { return (col * 3 + r) * n / (3 * 11 + 7); };
        mcmcImageFeatures f;
        SetLuv(f, rows, cols, luv);
        const Matrix<int> initial = MakeLabels(rows, cols, label);
        const std::vector<Luv> values = tessel::test::PixelValues(rows, cols, luv);

        mcmcColorClusterSpace space;
        SeedRandom(2000);
        space.Init(&f, initial, nullptr);
        const int after_space = RandomInt();

        SeedRandom(2000);
        DirectReclustering<Luv> direct(
            values, Elements(initial), 10, LuvDistance,
            [](const Luv& a, const Luv& b) { return LuvDistance(a, b) < 10.0; });
        direct.Recluster();
        const int after_direct = RandomInt();

        EXPECT_EQ(after_space, after_direct) << n << " labels";
        EXPECT_EQ(Elements(space.cluster_labels), direct.labels) << n << " labels";
        ASSERT_EQ(space.ClusterCount(0), direct.k) << n << " labels";
        EXPECT_EQ(MeansOf(space), direct.means) << n << " labels";
    }
}

TEST(mcmcColorClusterSpace, PerPixelLoopsMeasureThroughTheDistanceOperation)
{
    // A space that puts cluster 0 out of reach: the passes, the relabelling and the maps must
    // all see it, so every pixel ends in cluster 1 and cluster 0 keeps next to no share.
    class FarFirstCluster : public mcmcColorClusterSpace {
    public:
        double Distance(const Matrix<double>& feature, int k) const override
        {
            return k == 0 ? 1e9 : mcmcColorClusterSpace::Distance(feature, k);
        }
    };
    SeedRandom(2000);
    Halves image({30, 0, 0}, {70, 0, 0});
    FarFirstCluster space;
    space.Init(&image.features, image.labels, nullptr);
    ASSERT_EQ(space.ClusterCount(0), 2);
    EXPECT_EQ(Elements(space.cluster_labels), std::vector<int>(24, 1));
    ExpectMeans(space, {{0, 0, 0}, {50, 0, 0}}, "far first cluster");
    // Every pixel lies 20 from the mean of cluster 1.
    const float share = static_cast<float>(1e-9 / (1e-9 + 1.0 / 20));
    EXPECT_EQ(Elements(space.prob_maps[0]), std::vector<float>(24, share));
}

namespace {

/// Measures at twice the Euclidean distance and counts the releases and the mean updates.
class DoubledDistanceSpace : public mcmcColorClusterSpace {
public:
    double Distance(const Matrix<double>& feature, int k) const override
    {
        return 2 * mcmcColorClusterSpace::Distance(feature, k);
    }
    void ReleaseMaps() override
    {
        ++releases;
        mcmcColorClusterSpace::ReleaseMaps();
    }
    void ComputeMeans() override
    {
        mcmcColorClusterSpace::ComputeMeans();
        ++mean_updates;
    }
    int releases = 0;
    int mean_updates = 0;
};

}  // namespace

TEST(mcmcColorClusterSpace, MergeMeasuresThroughDistanceAndInitReleasesTheMapsTwice)
{
    // Halves 6 apart merge under the plain measure; doubled, they are 12 apart and stay.
    const struct {
        const char* run;
        bool cached;
        int releases;
        int mean_updates;
    } cases[] = {
        {"cold", false, 2, 1 + 10 + 1},  // adoption, reclustering; first, passes, final
        {"warm", true, 2, 1},            // adoption, cache; the cached labels' means
    };
    for (const auto& c : cases) {
        ScratchDir dir(std::string("doubled_") + c.run);
        Halves image({30, 0, 0}, {36, 0, 0});
        if (c.cached) {
            ASSERT_TRUE(tessel::WriteCacheMatrix(image.labels, dir.Labels()));
        }
        SeedRandom(2000);
        DoubledDistanceSpace space;
        space.Init(&image.features, image.labels, dir.Name().c_str());
        ASSERT_EQ(space.ClusterCount(0), 2) << c.run;
        EXPECT_EQ(Elements(space.cluster_labels), Elements(image.labels)) << c.run;
        ExpectMeans(space, {{30, 0, 0}, {36, 0, 0}}, c.run);
        EXPECT_EQ(space.releases, c.releases) << c.run;
        EXPECT_EQ(space.mean_updates, c.mean_updates) << c.run;
        // The cap still applies to the doubled measure: a pixel at its mean takes 1e6.
        const float other = static_cast<float>((1.0 / 12) / (1e6 + 1.0 / 12));
        EXPECT_EQ(space.prob_maps[1].Data(0, 0), other) << c.run;
    }
    SeedRandom(2000);
    Halves image({30, 0, 0}, {36, 0, 0});
    mcmcColorClusterSpace plain;
    plain.Init(&image.features, image.labels, nullptr);
    EXPECT_EQ(plain.ClusterCount(0), 1);
}

TEST(mcmcColorClusterSpace, EmptyImageStillMakesTheReclusteringDistribution)
{
    // Construction's two draws, then two for the reclustering's distribution.
    const int next = DrawAfter(41, 2 + 2);
    mcmcImageFeatures f;
    SetLuv(f, 0, 0, nullptr);
    SeedRandom(41);
    mcmcColorClusterSpace space;
    space.Init(&f, Matrix<int>(), nullptr);
    EXPECT_EQ(RandomInt(), next);
}
