/*
 * Checks a clustering of pixels by grey level, from its starting labels to the final means, labels
 * and probability maps. Most cases hand Init a small synthetic image, a label matrix and either a
 * cache name or null, then read the results from the space's public members. Expected values are
 * worked out by hand, read back from cache files, or produced by DirectReclustering run from the
 * same seed. The random generator is shared state, so a seeding must come right before the code
 * whose draws matter, and the next RandomInt shows how many draws were consumed.
 */
#include "cues/mcmcIntensityClusterSpace.h"
#include "tests/support/ClusterSpaceFixtures.h"
#include "tests/support/TestImages.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using tessel::test::DirectReclustering;
using tessel::test::DrawAfter;
using tessel::test::Elements;
using tessel::test::FileBytes;
using tessel::test::MakeLabels;
using tessel::test::SetCacheCell;
using tessel::test::SetIntensity;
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
    // These two names must match the ones Init derives from the cache name, since the tests both
    // plant files there and damage the ones Init wrote.
    std::string Labels() const { return Name() + ".cst"; }
    std::string Map(int i) const { return Name() + "_color_" + std::to_string(i) + ".smp"; }
};

// Copies the whole matrix rather than num_clusters entries, so rows left over after a merge would
// show up as extra elements in a comparison.
std::vector<double> MeansOf(const mcmcIntensityClusterSpace& s)
{
    return std::vector<double>(s.means.data, s.means.data + s.means.rows * s.means.cols);
}

Matrix<double> Feature(double x)
{
    Matrix<double> f(1, 1);
    f.data[0] = x;
    return f;
}

/// A space whose means are set by hand, for the queries.
void SetMeans(mcmcIntensityClusterSpace& s, std::initializer_list<double> means)
{
    // Count and matrix are set together because this bypasses Init. Features, labels and maps stay
    // unset, so only calls that work from the means alone can follow.
    s.num_clusters = static_cast<int>(means.size());
    s.means.SetDimension(s.num_clusters, 1);
    int i = 0;
    for (const double m : means) {
        s.means.data[i++] = m;
    }
}

/// Two flat halves: a on the left, b on the right; initial labels by half.
struct Halves {
    // The 4 by 6 size gives the 24 pixels that file sizes and draw counts below rely on. Each
    // starting label covers one flat value, so the first means are exactly a and b.
    Halves(double a, double b)
    {
        SetIntensity(features, 4, 6, [=](int, int c) { return c < 3 ? a : b; });
        labels = MakeLabels(4, 6, [](int, int c) { return c < 3 ? 0 : 1; });
    }
    mcmcImageFeatures features;
    Matrix<int> labels;
};

/// Records the means after every recomputation: one entry per pass and one per reclustering.
class RecordingSpace : public mcmcIntensityClusterSpace {
public:
    // The base runs first, so the stored row holds the new means. Init's first computation is
    // recorded too: two reclusterings of five passes leave 1 + 2 * (5 + 1) = 13 rows. The rows are
    // unrounded, because RoundMeans works on the matrix afterwards.
    void ComputeMeans() override
    {
        mcmcIntensityClusterSpace::ComputeMeans();
        trajectory.push_back(std::vector<double>(means.data, means.data + num_clusters));
    }
    std::vector<std::vector<double>> trajectory;
};

// The one-dimensional Euclidean distance, which comes to the absolute difference: 60 against 50
// gives 10. It is handed to DirectReclustering as its measure.
double GreyDistance(double value, double mean)
{
    const double d = value - mean;
    return std::sqrt(d * d);
}

}  // namespace

// The limit is strict: 19 apart merges and 20 apart does not. A merged mean is taken over the
// pixels, so twelve at 100 and twelve at 115 give 107.5 before rounding. The last case runs
// downward to show that clusters keep their label order and are not sorted by mean.
TEST(mcmcIntensityClusterSpace, MergesMeansCloserThanTwentyGreyLevels)
{
    const struct {
        double a;
        double b;
        int clusters;
        std::vector<double> means;
    } cases[] = {
        {100, 115, 1, {107}},  // 107.5 rounds down
        {100, 119, 1, {109}},  // 109.5, the floor on a tie
        {100, 120, 2, {100, 120}}, {100, 121, 2, {100, 121}}, {121, 100, 2, {121, 100}},
    };
    for (const auto& c : cases) {
        // Seeded before the space is constructed, because construction draws too; each case then
        // sees the same sequence whatever ran before it.
        SeedRandom(2000);
        Halves image(c.a, c.b);
        mcmcIntensityClusterSpace space;
        space.Init(&image.features, image.labels, nullptr);
        ASSERT_EQ(space.ClusterCount(0), c.clusters) << c.a << " / " << c.b;
        EXPECT_EQ(MeansOf(space), c.means) << c.a << " / " << c.b;
        // After a merge the survivor is numbered 0 for all 24 pixels; without one, the starting
        // labels already fit and must come back unchanged.
        const std::vector<int> expected =
            c.clusters == 1 ? std::vector<int>(24, 0) : Elements(image.labels);
        EXPECT_EQ(Elements(space.cluster_labels), expected) << c.a << " / " << c.b;
    }
}

TEST(mcmcIntensityClusterSpace, MergedPixelsGoToTheNearestSurvivorTheLowestOnTies)
{
    // One reclustering of bands at 100, 115 and 130: 115 falls to 100, 130 survives (30 away
    // from 100) and the pixels of 115, as far from 100 as from 130, join the lower cluster.
    SeedRandom(2000);
    mcmcImageFeatures f;
    SetIntensity(f, 4, 6, [](int, int c) { return 100.0 + 15 * (c / 2); });
    mcmcIntensityClusterSpace space;
    // The space keeps a pointer to the features, so f has to outlive every use of the space.
    space.features = &f;
    space.cluster_labels = MakeLabels(4, 6, [](int, int c) { return c / 2; });
    space.num_clusters = 3;
    // Labels were set by hand, so the means must be computed before Recluster, whose first pass
    // measures against them.
    space.ComputeMeans();
    EXPECT_EQ(MeansOf(space), (std::vector<double>{100, 115, 130}));
    space.Recluster();
    ASSERT_EQ(space.ClusterCount(0), 2);
    // The eight pixels of 115 have joined the eight of 100, giving 107.5, so the means are
    // recomputed after the relabelling. The half survives because rounding is not part of
    // Recluster.
    EXPECT_EQ(MeansOf(space), (std::vector<double>{107.5, 130}));
    EXPECT_EQ(Elements(space.cluster_labels),
              Elements(MakeLabels(4, 6, [](int, int c) { return c < 4 ? 0 : 1; })));
}

// The middle cluster starts at mean 125, 75 away from its own pixels, while the outer means match
// them exactly. Once empty it still counts as a cluster. Its mean of 0 lies 50 from the nearest
// other mean, too far to be merged away.
TEST(mcmcIntensityClusterSpace, AClusterThatLosesItsPixelsKeepsTheMeanZero)
{
    // The middle band straddles 50 and 200: its pixels all leave for the flat clusters.
    SeedRandom(2000);
    mcmcImageFeatures f;
    SetIntensity(f, 2, 6, [](int, int c) { return c < 3 ? 50.0 : 200.0; });
    mcmcIntensityClusterSpace space;
    space.Init(&f, MakeLabels(2, 6, [](int, int c) { return c / 2; }), nullptr);
    ASSERT_EQ(space.ClusterCount(0), 3);
    EXPECT_EQ(MeansOf(space), (std::vector<double>{50, 0, 200}));
}

TEST(mcmcIntensityClusterSpace, ProbabilityMapsSumToOneAtEveryPixel)
{
    // A photograph-like path: features built from a grey ramp, three bands of labels.
    ColorRaster<unsigned char> image;
    tessel::test::FillColorImage(image, 4, 16, [](int, int c) {
        const int v = 20 + 15 * c;
        return tessel::test::Rgb{v, v, v};
    });
    mcmcImageFeatures f;
    f.Build(image, false);
    SeedRandom(2000);
    mcmcIntensityClusterSpace space;
    space.Init(&f, MakeLabels(4, 16, [](int, int c) { return c / 6; }), nullptr);
    const int k = space.ClusterCount(0);
    // Merging can only lower the count from the three starting labels, so any count from 1 to 3 is
    // acceptable here.
    ASSERT_GE(k, 1);
    ASSERT_LE(k, 3);
    for (int i = 0; i < k; ++i) {
        ASSERT_EQ(space.prob_maps[i].rows, 4);
        ASSERT_EQ(space.prob_maps[i].cols, 16);
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 16; ++c) {
            // One entry more than there are clusters: it must stay zero, which shows that the
            // probabilities land in entries 0 to k - 1 and nowhere past them.
            Matrix<float> acc(k + 1, 1);
            acc.Zero();
            space.AddPixelProbabilities(acc, r, c, 0);
            // Each map value is rounded to float on its own, so the sum may miss 1 by a few units
            // in the last place.
            EXPECT_NEAR(acc.Sum(), 1.0f, 1e-5f) << r << ", " << c;
            for (int i = 0; i < k; ++i) {
                EXPECT_GE(acc.data[i], 0.0f);
            }
            EXPECT_EQ(acc.data[k], 0.0f);
            // Labels have to be renumbered after a merge, since they index the means and the maps.
            ASSERT_LT(space.cluster_labels.Data(r, c), k);
        }
    }
}

TEST(mcmcIntensityClusterSpace, ColdInitWritesTheCacheSetThatAWarmInitReadsBack)
{
    ScratchDir dir("cold");
    SeedRandom(2000);
    Halves image(60, 180);
    mcmcIntensityClusterSpace cold;
    cold.Init(&image.features, image.labels, dir.Name().c_str());
    const int k = cold.ClusterCount(0);
    ASSERT_EQ(k, 2);
    // Eight bytes besides the 24 four-byte cells, 104 in all; the map files have the same size.
    EXPECT_EQ(FileBytes(dir.Labels()).size(), 8u + 24 * 4);
    for (int i = 0; i < k; ++i) {
        EXPECT_EQ(FileBytes(dir.Map(i)).size(), 8u + 24 * 4) << i;
    }
    // Map files are numbered from 0 without gaps, so the first unused number must have no file.
    EXPECT_FALSE(std::filesystem::exists(dir.Map(k)));

    mcmcIntensityClusterSpace warm;
    warm.Init(&image.features, image.labels, dir.Name().c_str());
    ASSERT_EQ(warm.ClusterCount(0), k);
    EXPECT_EQ(Elements(warm.cluster_labels), Elements(cold.cluster_labels));
    // The means are not read from a file: the warm space computes them from the cached labels and
    // rounds them, and must arrive at the same values.
    EXPECT_EQ(MeansOf(warm), MeansOf(cold));
    for (int i = 0; i < k; ++i) {
        EXPECT_EQ(Elements(warm.prob_maps[i]), Elements(cold.prob_maps[i])) << i;
    }
}

TEST(mcmcIntensityClusterSpace, WarmInitTakesTheCacheWithoutDrawingOrWriting)
{
    ScratchDir dir("warm");
    // The values are 10 apart, so a reclustering would merge them into one cluster. A count of 2
    // can therefore come only from the cached labels.
    Halves image(10, 20);
    // A cache set unlike anything the reclustering would make: row 0 alone in cluster 1.
    const Matrix<int> cached = MakeLabels(4, 6, [](int r, int) { return r == 0 ? 1 : 0; });
    Matrix<float> map0(4, 6);
    Matrix<float> map1(4, 6);
    for (int i = 0; i < 24; ++i) {
        // 0.25 and 0.75 are exact in binary, and constant maps do not depend on the pixels, so a
        // recomputed map would not pass for a cached one.
        map0.data[i] = 0.25f;
        map1.data[i] = 0.75f;
    }
    ASSERT_TRUE(tessel::WriteCacheMatrix(cached, dir.Labels()));
    ASSERT_TRUE(WriteFloatMatrix(map0, dir.Map(0).c_str()));
    ASSERT_TRUE(WriteFloatMatrix(map1, dir.Map(1).c_str()));
    const std::vector<std::uint8_t> before = FileBytes(dir.Labels());

    // Worked out before the seeding below, so that whatever this call draws cannot shift the
    // sequence under test.
    const int next = DrawAfter(31, 2);  // the two the construction draws
    SeedRandom(31);
    mcmcIntensityClusterSpace space;
    space.Init(&image.features, image.labels, dir.Name().c_str());
    // Equal only if Init itself drew nothing; a single extra draw would move the sequence on.
    EXPECT_EQ(RandomInt(), next);

    ASSERT_EQ(space.ClusterCount(0), 2);
    EXPECT_EQ(Elements(space.cluster_labels), Elements(cached));
    // Cluster 0: three rows of 10 and 20 = 15; cluster 1: row 0 = 15 as well.
    EXPECT_EQ(MeansOf(space), (std::vector<double>{15, 15}));
    EXPECT_EQ(Elements(space.prob_maps[0]), Elements(map0));
    EXPECT_EQ(Elements(space.prob_maps[1]), Elements(map1));
    EXPECT_EQ(FileBytes(dir.Labels()), before);
}

// One pixel at 12 and one at 13 share a cluster, so its mean is 12.5 and the warm path has to
// round it just as the cold path does.
TEST(mcmcIntensityClusterSpace, CacheMeansAreRoundedAfterTheMapsAreRead)
{
    ScratchDir dir("round");
    mcmcImageFeatures f;
    SetIntensity(f, 1, 2, [](int, int c) { return c == 0 ? 12.0 : 13.0; });
    ASSERT_TRUE(
        tessel::WriteCacheMatrix(MakeLabels(1, 2, [](int, int) { return 0; }), dir.Labels()));
    Matrix<float> map(1, 2);
    map.data[0] = map.data[1] = 1.0f;
    ASSERT_TRUE(WriteFloatMatrix(map, dir.Map(0).c_str()));
    mcmcIntensityClusterSpace space;
    space.Init(&f, MakeLabels(1, 2, [](int, int) { return 0; }), dir.Name().c_str());
    EXPECT_EQ(MeansOf(space), (std::vector<double>{12}));  // 12.5, the floor on a tie
}

// Every case first lets a reference run write a good cache, then spoils one file and repeats the
// run from the same seed. The second run must match the reference in labels, means and maps, and
// must leave repaired files behind.
TEST(mcmcIntensityClusterSpace, BadCachesAreRecomputedAndRewritten)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::uint32_t nan_bits;
    // SetCacheCell takes a raw 32-bit pattern, so the NaN is passed as its bits; memcpy reads them
    // without breaking the aliasing rules.
    std::memcpy(&nan_bits, &nan, sizeof nan_bits);
    const struct {
        const char* fault;
        std::function<void(const ScratchDir&)> spoil;
    } cases[] = {
        {"truncated labels", [](const ScratchDir& d) { TruncateFile(d.Labels(), 4); }},
        {"labels of another size",
         [](const ScratchDir& d) {
             tessel::WriteCacheMatrix(MakeLabels(3, 3, [](int, int) { return 0; }), d.Labels());
         }},
        {"negative label", [](const ScratchDir& d) { SetCacheCell(d.Labels(), 5, 0xffffffffu); }},
        {"label beyond the initial count",
         [](const ScratchDir& d) { SetCacheCell(d.Labels(), 0, 3); }},
        {"huge label", [](const ScratchDir& d) { SetCacheCell(d.Labels(), 0, 0x7fffffffu); }},
        {"missing probability file",
         [](const ScratchDir& d) { std::filesystem::remove(d.Map(1)); }},
        {"truncated probability file", [](const ScratchDir& d) { TruncateFile(d.Map(0), 4); }},
        {"probability map of another size",
         [](const ScratchDir& d) {
             // The file is well formed and its values are finite; only its dimensions disagree
             // with the 4 by 6 image.
             Matrix<float> m(2, 2);
             m.Zero();
             WriteFloatMatrix(m, d.Map(1).c_str());
         }},
        {"NaN probability", [&](const ScratchDir& d) { SetCacheCell(d.Map(1), 7, nan_bits); }},
        {"foreign file",
         [](const ScratchDir& d) {
             // Much longer than the 104 bytes of a proper label file, so a check for missing bytes
             // alone would not turn it down.
             WriteFileBytes(d.Labels(), std::vector<std::uint8_t>(4000, 0x41));
         }},
        {"empty label file", [](const ScratchDir& d) { WriteFileBytes(d.Labels(), {}); }},
    };
    for (const auto& c : cases) {
        // Built anew for every case and removed at the end of the iteration, so one case's damage
        // cannot reach the next.
        ScratchDir dir("bad");
        // Three initial labels over two grey levels, two of them at 50: they merge.
        mcmcImageFeatures f;
        SetIntensity(f, 4, 6, [](int, int col) { return col < 3 ? 50.0 : 200.0; });
        // Column 0 gets label 0, columns 1 and 2 label 1, the rest label 2. The first two clusters
        // both have mean 50, so they merge and leave 50 and 200.
        const Matrix<int> initial = MakeLabels(4, 6, [](int, int col) {
            return col < 1 ? 0 : col < 3 ? 1 : 2;
        });

        SeedRandom(2000);
        mcmcIntensityClusterSpace reference;
        reference.Init(&f, initial, dir.Name().c_str());
        ASSERT_EQ(reference.ClusterCount(0), 2);
        const std::vector<std::uint8_t> labels_file = FileBytes(dir.Labels());
        const std::vector<std::uint8_t> map1_file = FileBytes(dir.Map(1));

        c.spoil(dir);
        // The same seed as the reference run, set before construction again: recomputing draws
        // random numbers, and only an identical sequence makes exact comparison valid.
        SeedRandom(2000);
        mcmcIntensityClusterSpace space;
        space.Init(&f, initial, dir.Name().c_str());
        ASSERT_EQ(space.ClusterCount(0), 2) << c.fault;
        EXPECT_EQ(Elements(space.cluster_labels), Elements(reference.cluster_labels)) << c.fault;
        EXPECT_EQ(MeansOf(space), MeansOf(reference)) << c.fault;
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(Elements(space.prob_maps[i]), Elements(reference.prob_maps[i])) << c.fault;
        }
        EXPECT_EQ(FileBytes(dir.Labels()), labels_file) << c.fault;
        EXPECT_EQ(FileBytes(dir.Map(1)), map1_file) << c.fault;
    }
}

TEST(mcmcIntensityClusterSpace, ColdInitDrawsOncePerPixelAndPassAfterItsDistributions)
{
    // Two reclusterings, each a fresh distribution (two draws) and five passes of one draw
    // per pixel; nothing else draws.
    const int pixels = 24;
    // With 24 pixels this is 2 + 2 * (2 + 120) = 246. The leading 2 belongs to the constructor,
    // which therefore has to run after the seeding.
    const int draws = 2 + 2 * (2 + 5 * pixels);
    const int next = DrawAfter(77, draws);

    SeedRandom(77);
    Halves image(40, 90);
    mcmcIntensityClusterSpace space;
    space.Init(&image.features, image.labels, nullptr);
    EXPECT_EQ(RandomInt(), next);
}

TEST(mcmcIntensityClusterSpace, QueriesCompareDistancesToTheMeans)
{
    mcmcIntensityClusterSpace space;
    SetMeans(space, {50, 100, 100});
    // 60 lies 10 from the first mean and 40 from the others.
    EXPECT_EQ(space.NearestCluster(Feature(60)), 0);
    EXPECT_EQ(space.NearestCluster(Feature(75)), 0);   // a tie keeps the first
    EXPECT_EQ(space.NearestCluster(Feature(100)), 1);  // 1 and 2 tie
    EXPECT_EQ(space.NearestCluster(Feature(500)), 1);

    // The result is 1 when the second feature is strictly nearer to the cluster than the first:
    // against mean 100, 70 is 30 away and 90 only 10. Swapped arguments or equal distances give 0.
    EXPECT_EQ(space.IsCloser(Feature(70), Feature(90), 1), 1);
    EXPECT_EQ(space.IsCloser(Feature(90), Feature(70), 1), 0);
    EXPECT_EQ(space.IsCloser(Feature(90), Feature(110), 1), 0);  // equally close

    EXPECT_EQ(space.ClusterDistance(0, 1), 50.0);
    EXPECT_EQ(space.ClusterDistance(2, 0), 50.0);
    // Distance takes a bare grey value, unlike the queries above that take a feature: 30 against
    // mean 50 is 20.
    EXPECT_EQ(space.Distance(30, 0), 20.0);
    const ColumnVector<double> f = space.ClusterFeature(1);
    ASSERT_EQ(f.rows, 1);
    ASSERT_EQ(f.cols, 1);
    EXPECT_EQ(f.data[0], 100.0);
}

// With at least one cluster, a feature that no cluster wins still yields 0, which is valid for
// indexing the means. Without clusters the result is -1, so a caller must not index with it
// unchecked.
TEST(mcmcIntensityClusterSpace, NearestClusterWithoutAWinnerIsStillAnIndex)
{
    mcmcIntensityClusterSpace space;
    EXPECT_EQ(space.NearestCluster(Feature(10)), -1);  // no cluster at all
    SetMeans(space, {50, 100});
    // Comparisons with NaN are false, so no distance can beat another.
    EXPECT_EQ(space.NearestCluster(Feature(std::numeric_limits<double>::quiet_NaN())), 0);
    // 100 is nearer than 50 here, yet 0 comes back: distances this large do not count as a win for
    // any cluster.
    EXPECT_EQ(space.NearestCluster(Feature(2e10)), 0);
    EXPECT_EQ(space.NearestCluster(Feature(-std::numeric_limits<double>::infinity())), 0);
}

// The step is a hundredth of the starting gap, and the walk ends as soon as the target is the
// nearest cluster. From 10 toward 100 the step is 0.9: after 44 steps the value is 49.6, still
// nearer 0, and after 45 it is 50.5. A feature that starts nearest does not move.
TEST(mcmcIntensityClusterSpace, MoveTowardClusterStepsAPercentAtATime)
{
    const struct {
        const char* what;
        // The list's backing array lives as long as the cases array it initialises. A case copied
        // out of the array would refer to the same storage, not own it.
        std::initializer_list<double> means;
        double start;
        int k;
        double expected;
    } cases[] = {
        {"already nearest", {0, 100}, 80, 1, 80},
        // 10 + 0.9 n passes the midpoint 50 at the 45th step.
        {"reaches the cluster", {0, 100}, 10, 1, 10 + 0.9 * 45},
        {"downward", {0, 100}, 90, 0, 90 - 0.9 * 45},
        // Cluster 2 ties with cluster 1 everywhere and never wins: the mean after 100 steps.
        {"only at the mean", {0, 100, 100}, 10, 2, 100},
    };
    for (const auto& c : cases) {
        mcmcIntensityClusterSpace space;
        SetMeans(space, c.means);
        ColumnVector<double> feature(1);
        feature.data[0] = c.start;
        space.MoveTowardCluster(feature, c.k);
        // Forty-five repeated additions gather rounding error, hence the tolerance.
        EXPECT_NEAR(feature.data[0], c.expected, 1e-9) << c.what;
        // Cluster 2 shares its mean with cluster 1 and ties go to the lower index, so
        // NearestCluster can never return it.
        if (c.k != 2) {
            EXPECT_EQ(space.NearestCluster(feature), c.k) << c.what;
        }
    }
}

TEST(mcmcIntensityClusterSpace, RoundMeansTakesTheFloorOnATie)
{
    mcmcIntensityClusterSpace space;
    // 13.5 tells this rule from rounding to even, which would give 14, and -0.5 tells it from
    // rounding toward zero: the floor is -1.
    SetMeans(space, {12.5, 12.6, 12.4, 13.5, -0.5, 7});
    space.RoundMeans();
    EXPECT_EQ(MeansOf(space), (std::vector<double>{12, 13, 12, 13, -1, 7}));
}

TEST(mcmcIntensityClusterSpace, InitialLabelsBelowZeroStopAtTheAssertion)
{
    // A negative label would index the means before their start.
    mcmcImageFeatures f;
    SetIntensity(f, 2, 2, [](int, int) { return 10.0; });
    // The negative label is the last of the four, so checking only the first ones would let it
    // through.
    const Matrix<int> labels =
        MakeLabels(2, 2, [](int r, int c) { return r == 1 && c == 1 ? -1 : 0; });
    // The block runs in a child process, so the abort does not end the test program; the text is
    // matched against the child's error output.
    EXPECT_DEATH(
        {
            mcmcIntensityClusterSpace space;
            space.Init(&f, labels, nullptr);
        },
        "Assertion failed");
}

TEST(mcmcIntensityClusterSpace, ReclusteringFollowsTheDirectDrawPixelByPixel)
{
    // Overlapping bands, so that every pass moves pixels and means: the draws, the weights
    // they are taken against, the means of each pass, the merge and the renumbering all show.
    const int rows = 6;
    const int cols = 10;
    const auto value = [](int r, int c) { return 9.0 * c + 5.0 * (r % 3) + (r * c) % 4; };
    // Bands three columns wide that shift left by one column every two rows, giving labels 0 to 3.
    const auto label = [](int r, int c) { return (c + r / 2) / 3; };
    mcmcImageFeatures f;
    SetIntensity(f, rows, cols, value);
    const Matrix<int> initial = MakeLabels(rows, cols, label);
    const std::vector<double> values = tessel::test::PixelValues(rows, cols, value);

    RecordingSpace space;
    // Seeded after construction, unlike in the draw-counting tests: DirectReclustering is also
    // built after its seeding, and the space's two construction draws would otherwise put the
    // sequences out of step.
    SeedRandom(2000);
    space.Init(&f, initial, nullptr);
    const int after_space = RandomInt();

    SeedRandom(2000);
    DirectReclustering<double> direct(values, Elements(initial), 5, GreyDistance,
                                      [](double a, double b) { return std::fabs(a - b) < 20.0; });
    // Init runs two reclusterings, so the reference needs two calls to reach the same state.
    direct.Recluster();
    direct.Recluster();
    const int after_direct = RandomInt();

    // Equal next draws show that both sides consumed the same amount of randomness.
    EXPECT_EQ(after_space, after_direct);
    ASSERT_EQ(space.trajectory.size(), direct.trajectory.size());
    for (std::size_t i = 0; i < direct.trajectory.size(); ++i) {
        // Compared exactly, so both sides must add up the pixels in the same way; a change in
        // summation order could already fail here.
        EXPECT_EQ(space.trajectory[i], direct.trajectory[i]) << "means " << i;
    }
    EXPECT_EQ(Elements(space.cluster_labels), direct.labels);
    ASSERT_EQ(space.ClusterCount(0), direct.k);
    EXPECT_GE(direct.k, 2);  // the fixture keeps more than one cluster
    for (int i = 0; i < direct.k; ++i) {
        // The reference keeps its means unrounded, while Init has rounded the space's, so the same
        // rule is applied here: a fraction of exactly one half goes down.
        const double lower = std::floor(direct.means[i]);
        const double rounded = direct.means[i] - lower <= 0.5 ? lower : lower + 1;
        EXPECT_EQ(space.means.data[i], rounded) << i;
    }
}

namespace {

/// Measures by the squared difference and counts the releases: the passes, the relabelling
/// and the maps must use this measure, the merge the plain difference of the means.
class SquaredDistanceSpace : public mcmcIntensityClusterSpace {
public:
    double Distance(double value, int k) const override
    {
        const double d = value - means.data[k];
        return d * d;
    }
    void ReleaseMaps() override
    {
        // The base call has to stay, since the override only counts and does not release anything
        // itself.
        ++releases;
        mcmcIntensityClusterSpace::ReleaseMaps();
    }
    void ComputeMeans() override
    {
        mcmcIntensityClusterSpace::ComputeMeans();
        ++mean_updates;
    }
    int releases = 0;
    int mean_updates = 0;
};

// The same measure as the override above, but taking the mean itself instead of a cluster index,
// as DirectReclustering expects.
double SquaredGreyDistance(double value, double mean)
{
    const double d = value - mean;
    return d * d;
}

}  // namespace

// Merging and measuring use different rules. Means 12 apart merge under the plain limit of 20,
// whereas their squared difference of 144 would keep them separate, so routing the merge through
// Distance would change the cluster count.
TEST(mcmcIntensityClusterSpace, PassesRelabellingAndMapsMeasureThroughDistanceTheMergeOnMeans)
{
    const int rows = 6;
    const int cols = 10;
    // Grey groups at about 100, 112 and 160: 12 apart is close for the means, not for the
    // squared measure.
    const auto value = [](int r, int c) {
        return (c < 4 ? 100.0 : c < 7 ? 112.0 : 160.0) + (r * c) % 3;
    };
    const auto label = [](int r, int c) { return (c + r / 2) / 3; };
    mcmcImageFeatures f;
    SetIntensity(f, rows, cols, value);
    const Matrix<int> initial = MakeLabels(rows, cols, label);
    const std::vector<double> values = tessel::test::PixelValues(rows, cols, value);
    const auto means_close = [](double a, double b) { return std::fabs(a - b) < 20.0; };

    SquaredDistanceSpace space;
    SeedRandom(2000);
    space.Init(&f, initial, nullptr);
    const int after_space = RandomInt();

    SeedRandom(2000);
    DirectReclustering<double> direct(values, Elements(initial), 5, SquaredGreyDistance,
                                      means_close);
    direct.Recluster();
    direct.Recluster();
    const int after_direct = RandomInt();

    // The fixture tells the two merge rules apart: merging on the measure keeps more clusters.
    SeedRandom(2000);
    DirectReclustering<double> on_measure(
        values, Elements(initial), 5, SquaredGreyDistance,
        [](double a, double b) { return (a - b) * (a - b) < 20; });
    on_measure.Recluster();
    on_measure.Recluster();
    // If both rules ended with the same count, the checks below could not tell which one the space
    // had used.
    ASSERT_NE(on_measure.k, direct.k);

    EXPECT_EQ(after_space, after_direct);
    EXPECT_EQ(Elements(space.cluster_labels), direct.labels);
    const int k = space.ClusterCount(0);
    ASSERT_EQ(k, direct.k);
    ASSERT_GE(k, 2);
    // The maps weigh the squared differences to the unrounded means.
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            std::vector<double> w(k);
            double sum = 0;
            for (int i = 0; i < k; ++i) {
                // The reference's means are used because the space's own are already rounded by
                // now. The weights are summed in double and converted to float once, which the
                // exact comparison depends on.
                w[i] = tessel::InverseDistanceWeight(
                    SquaredGreyDistance(value(r, c), direct.means[i]));
                sum += w[i];
            }
            for (int i = 0; i < k; ++i) {
                EXPECT_EQ(space.prob_maps[i].Data(r, c), static_cast<float>(w[i] / sum))
                    << r << ", " << c << " cluster " << i;
            }
        }
    }
    // The adoption's release and one per reclustering; the first means, then each pass's and
    // each reclustering's final ones.
    EXPECT_EQ(space.releases, 3);
    EXPECT_EQ(space.mean_updates, 1 + 2 * (5 + 1));
}

TEST(mcmcIntensityClusterSpace, WarmInitReleasesTwiceAndComputesTheMeansOnce)
{
    ScratchDir dir("warm_calls");
    Halves image(10, 200);
    SeedRandom(2000);
    mcmcIntensityClusterSpace cold;
    cold.Init(&image.features, image.labels, dir.Name().c_str());
    ASSERT_EQ(cold.ClusterCount(0), 2);

    // Uses another measure than the space that wrote the cache, so maps computed afresh would
    // differ from the stored ones.
    SquaredDistanceSpace warm;
    warm.Init(&image.features, image.labels, dir.Name().c_str());
    ASSERT_EQ(warm.ClusterCount(0), 2);
    EXPECT_EQ(warm.releases, 2);
    // A single computation means that no pass ran: two reclusterings would have added twelve more.
    EXPECT_EQ(warm.mean_updates, 1);
    // The maps come from the files, not from the space's own measure.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Elements(warm.prob_maps[i]), Elements(cold.prob_maps[i])) << i;
    }
}

// The step is 1010.1 / 100 = 10.101. After 99 steps the value is about -0.001, still nearest to 0,
// and the hundredth brings it to about 10.1. Only a walk that never wins the cluster is set to the
// mean itself.
TEST(mcmcIntensityClusterSpace, MoveTowardClusterReachingOnTheHundredthStepKeepsItsWalk)
{
    // From -1000 toward 10.1 the walk first lies nearer 10.1 than 0 on its hundredth step,
    // where the sum of the steps is not quite the mean: that sum is kept.
    mcmcIntensityClusterSpace space;
    SetMeans(space, {0, 10.1});
    const double step = (10.1 - -1000.0) * 0.01;
    double walked = -1000.0;
    for (int i = 0; i < 100; ++i) {
        // Added step by step, not multiplied out, so that the rounding error builds up as it does
        // in the walk under test.
        walked += step;
    }
    // Were the sum exactly 10.1, the final check could not tell a kept sum from the mean.
    ASSERT_NE(walked, 10.1);
    ColumnVector<double> feature(1);
    feature.data[0] = -1000.0;
    space.MoveTowardCluster(feature, 1);
    EXPECT_EQ(feature.data[0], walked);
}

TEST(mcmcIntensityClusterSpace, EmptyImageStillMakesTheDistributionOfEachReclustering)
{
    // Construction's two draws, then two for each reclustering's distribution.
    const int next = DrawAfter(41, 2 + 2 * 2);
    mcmcImageFeatures f;
    // No value function is needed, since there is no pixel to call it for.
    SetIntensity(f, 0, 0, nullptr);
    SeedRandom(41);
    mcmcIntensityClusterSpace space;
    space.Init(&f, Matrix<int>(), nullptr);
    // Six draws in all: the per-pixel share is zero, yet both reclusterings still run and set up
    // their distributions.
    EXPECT_EQ(RandomInt(), next);
}
