/*
 * Checks the records a cluster space keeps for clusters of at least 3600 pixels: potentials in one
 * text file, plus an energy map and a synthesised picture per cluster. A test enters its own
 * working folder, writes a clustering cache so that the clusters are known beforehand, seeds the
 * generator and runs Init, which either learns the records and writes them or reads them back.
 * Running Init again under the same name is a warm start, and spoiling a file in between shows
 * which damage forces new learning. The random draw taken right after Init tells whether two runs
 * used up the same number of draws. Most grey tests replace the slow learner with a quick one, so
 * they follow files and draws and not texture quality.
 */
#include "cues/PPMFile.h"
#include "cues/mcmcColorTextureClusterSpace.h"
#include "cues/mcmcGrayTextureClusterSpace.h"
#include "cues/mcmcTextureRecords.h"
#include "tests/support/ClusterSpaceFixtures.h"
#include "tests/support/TestImages.h"
#include "tests/support/TextureFixtures.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace {

using tessel::test::DrawAfter;
using tessel::test::Elements;
using tessel::test::FileBytes;
using tessel::test::MakeLabels;
using tessel::test::ScopedWorkFolder;
using tessel::test::TruncateFile;
using tessel::test::WriteFileBytes;

// Each half of a 64 x 120 image has 64 * 60 = 3840 pixels, so both halves pass the 3600 a cluster
// needs for records. A smaller size would silently turn the learning tests into tests of empty
// records.
constexpr int kRows = 64;
constexpr int kCols = 120;

/// The cache name and the record files of one image, in the working folder.
struct Names {
    // The same string goes to Init, so the names below must match those the space builds from it.
    // They are relative paths, so a ScopedWorkFolder has to be in place before anything is
    // written.
    std::string name = "image";
    std::string Labels() const { return name + "_texture.cls"; }
    std::string Map(int c) const { return name + "_texture_" + std::to_string(c) + ".smp"; }
    std::string Ref() const { return name + ".ref"; }
    std::string Eng(int c) const { return name + "_" + std::to_string(c) + ".eng"; }
    std::string Syn(int c) const { return name + "_syn_" + std::to_string(c) + ".ppm"; }
};

/// A clustering cache the space takes as its own: labels(r, c), and the two maps
/// map0(r, c) and 1 - map0 (or map1 when given).
void WriteClustering(const Names& n, const Matrix<int>& labels,
                     const std::function<float(int, int)>& map0,
                     const std::function<float(int, int)>& map1 = nullptr)
{
    // A failing ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without a complete cache.
    ASSERT_TRUE(tessel::WriteCacheMatrix(labels, n.Labels()));
    Matrix<float> m0(labels.rows, labels.cols);
    Matrix<float> m1(labels.rows, labels.cols);
    for (int r = 0; r < labels.rows; ++r) {
        for (int c = 0; c < labels.cols; ++c) {
            m0.Data(r, c) = map0(r, c);
            // An empty map1 tests false, and the two maps then add up to 1 at each pixel: 0.75 in
            // map 0 gives 0.25 in map 1.
            m1.Data(r, c) = map1 ? map1(r, c) : 1.0f - map0(r, c);
        }
    }
    ASSERT_TRUE(tessel::WriteCacheMatrix(m0, n.Map(0)));
    ASSERT_TRUE(tessel::WriteCacheMatrix(m1, n.Map(1)));
}

/// Cluster 0 holds `count` pixels of the left half (row-major from the bottom right of the
/// half), cluster 1 the rest of the image.
Matrix<int> LeftClusterOf(int count)
{
    return MakeLabels(kRows, kCols, [count](int r, int c) {
        // Counts back from the half's last pixel: (63, 59) gives 0 and (0, 0) gives 63 * 60 + 59 =
        // 3839. With count 3599, rows 5 to 63 and columns 1 to 59 of row 4 belong to cluster 0,
        // and the other 241 pixels of the half go to cluster 1.
        const int from_end = (kRows - 1 - r) * (kCols / 2) + (kCols / 2 - 1 - c);
        return c < kCols / 2 && from_end < count ? 0 : 1;
    });
}

/// The grey space with a stand-in for the (slow) texture learner: a cluster of at least 3600
/// pixels gets made-up records and takes one draw, so that the record files, their checks
/// and the draws can be followed quickly.
class StandInLearning : public mcmcGrayTextureClusterSpace {
public:
    StandInLearning()
        : mcmcGrayTextureClusterSpace(true)
    {}
    // Counts the learning passes of this one space, not the clusters learnt. A fresh space starts
    // at 0, so after Init a 0 means the record files were accepted and a 1 means they were made
    // again.
    int learnt = 0;

protected:
    // Init reaches this override in place of the real learner, while the checking, reading and
    // writing of the files stay those of the base class.
    void LearnTextures() override
    {
        ++learnt;
        // The base class decides which clusters get a record, so the size rule under test is not
        // repeated here.
        const std::vector<unsigned char> has = ClustersWithRecords();
        for (int c = 0; c < num_clusters; ++c) {
            if (has[c] == 0) {
                continue;
            }
            valid.Data(c, 0) = 1;
            // One draw per learnt cluster, in cluster order. It goes into the bins below, so a
            // shifted random sequence changes the potentials and the .ref file as well as the next
            // draw.
            const int draw = RandomInt();
            potentials[c].Set(-2, 2, 0.5);
            for (int b = 0; b < potentials[c].count; ++b) {
                potentials[c].bins[b] = c + b * 0.125 + draw * 1e-6;
            }
            energy_maps[c].SetDimension(features->Rows(), features->Cols());
            pictures[c].SetDimension(features->color_raster.rows, features->color_raster.cols);
            for (int r = 0; r < features->Rows(); ++r) {
                for (int col = 0; col < features->Cols(); ++col) {
                    // The term c makes the two clusters' maps differ everywhere, so records stored
                    // under the wrong cluster would show up.
                    energy_maps[c].Data(r, col) = c + r * 0.5 + col / 3.0;
                    // The cast wraps modulo 256: for cluster 0, pixel (63, 119) gives 189 + 595 =
                    // 784, stored as 16.
                    pictures[c].Data(r, col) = static_cast<unsigned char>(r * 3 + col * 5 + c);
                }
            }
        }
    }
};

template <class Space = mcmcGrayTextureClusterSpace>
struct GreyRun {
    // Declared before the space, which keeps using the features by pointer: members are destroyed
    // in reverse order, so the space goes first. Moving the struct leaves the pointed-to features
    // at the same address.
    std::unique_ptr<mcmcImageFeatures> features;
    std::unique_ptr<Space> space;
    int next_draw = 0;
};

// Builds grey features of the stripes and noise image and runs one Init on them. Whether that run
// is cold or warm depends only on the files already stored under n.
template <class Space = mcmcGrayTextureClusterSpace>
GreyRun<Space> RunGrey(const Names& n, unsigned seed = 2000, int rows = kRows, int cols = kCols)
{
    GreyRun<Space> run;
    ColorRaster<unsigned char> image;
    tessel::test::MakeStripesNoise(image, rows, cols);
    run.features = std::make_unique<mcmcImageFeatures>();
    run.features->Build(image, false);
    // StandInLearning has no constructor argument and passes true to its base itself, so the two
    // kinds of space need different calls.
    if constexpr (std::is_same_v<Space, StandInLearning>) {
        run.space = std::make_unique<Space>();
    } else {
        run.space = std::make_unique<Space>(true);
    }
    // Seeding comes right before Init, so building the image and the features cannot shift the
    // draws that Init sees.
    SeedRandom(seed);
    run.space->Init(run.features.get(), tessel::test::HalvesLabels(rows, cols), n.name.c_str());
    // Must directly follow Init: its value depends on the seed and on how many draws Init took,
    // which makes it a cheap check that two runs drew equally often.
    run.next_draw = RandomInt();
    return run;
}

std::vector<double> Bins(const mcmcHistogram& h)
{
    // Copies the count bins into a vector, so that comparing two histograms also compares their
    // lengths.
    return std::vector<double>(h.bins, h.bins + h.count);
}

std::string Text(const std::string& path)
{
    const auto b = FileBytes(path);
    return std::string(b.begin(), b.end());
}

TEST(mcmcGrayTextureClusterSpace, LearnsTheClustersOf3600PixelsAndAWarmInitReadsThemBack)
{
    ScopedWorkFolder cwd;
    const Names n;
    // Cluster 0: 3599 pixels of the stripes, no record; cluster 1: the rest. Pixel (0, 100):
    // both maps 0; pixel (1, 100): cluster 1 at 0.2, cluster 0 at 0.8.
    WriteClustering(
        n, LeftClusterOf(3599),
        [](int r, int c) { return c == 100 && r < 2 ? (r == 0 ? 0.0f : 0.8f) : 0.5f; },
        [](int r, int c) { return c == 100 && r < 2 ? (r == 0 ? 0.0f : 0.2f) : 0.5f; });
    const auto cold = RunGrey(n);
    const mcmcGrayTextureClusterSpace& s = *cold.space;
    ASSERT_EQ(s.ClusterCount(0), 2);
    EXPECT_EQ(s.valid.Data(0, 0), 0);
    EXPECT_EQ(s.valid.Data(1, 0), 1);

    // A cluster below the limit still gets its files, but with empty contents: an energy map of
    // just the 8-byte header and a picture of size 0 x 0. A later Init can thus tell "no record"
    // from a missing file.
    EXPECT_EQ(s.energy_maps[0].rows, 0);
    EXPECT_EQ(s.potentials[0].count, 0);
    EXPECT_EQ(FileBytes(n.Eng(0)).size(), 8u);
    EXPECT_EQ(Text(n.Syn(0)), "P3 0 0 255\n");
    EXPECT_EQ(s.energy_maps[1].rows, kRows);
    EXPECT_EQ(s.energy_maps[1].cols, kCols);
    EXPECT_EQ(s.pictures[1].rows, kRows);
    EXPECT_EQ(s.pictures[1].cols, kCols);
    EXPECT_GT(s.potentials[1].count, 0);
    // The 8-byte header is followed by one 8-byte double per pixel: 8 + 64 * 120 * 8 = 61448
    // bytes.
    EXPECT_EQ(FileBytes(n.Eng(1)).size(), 8u + kRows * kCols * 8);
    // A result of 0 from rfind with start 0 means the text begins with this header. Width comes
    // before height, so 64 rows by 120 columns reads "120 64".
    EXPECT_EQ(Text(n.Syn(1)).rfind("P3 120 64 255\n", 0), 0u);
    // Cluster 0's map is zeroed, so cluster 1 holds everything, the pixel where both were 0
    // included.
    for (int i = 0; i < kRows * kCols; ++i) {
        // At (1, 100) the cached values are 0.8 and 0.2; with cluster 0 zeroed, the 0.2 is
        // rescaled to 1, as is the 0.5 found elsewhere.
        ASSERT_EQ(s.prob_maps[0].data[i], 0.0f);
        ASSERT_EQ(s.prob_maps[1].data[i], 1.0f) << i;
    }

    const auto ref = FileBytes(n.Ref());
    const auto eng1 = FileBytes(n.Eng(1));
    const auto syn1 = FileBytes(n.Syn(1));
    // Another seed than the cold run's 2000, so that equal results cannot come from learning the
    // same thing twice.
    const auto warm = RunGrey(n, 77);
    EXPECT_EQ(warm.next_draw, DrawAfter(77, 0)) << "a warm Init learns nothing and draws nothing";
    const mcmcGrayTextureClusterSpace& w = *warm.space;
    EXPECT_EQ(w.valid.Data(0, 0), 0);
    EXPECT_EQ(w.valid.Data(1, 0), 1);
    EXPECT_EQ(Elements(w.energy_maps[1]), Elements(s.energy_maps[1]));
    EXPECT_EQ(Elements(w.pictures[1]), Elements(s.pictures[1]));
    ASSERT_EQ(w.potentials[1].count, s.potentials[1].count);
    for (int b = 0; b < s.potentials[1].count; ++b) {
        // The potentials pass through decimal text and come back rounded, hence the tolerance. The
        // energy maps are stored as raw doubles and are compared exactly.
        EXPECT_NEAR(w.potentials[1].bins[b], s.potentials[1].bins[b], 1e-13);
    }
    EXPECT_EQ(Elements(w.prob_maps[1]), Elements(s.prob_maps[1]));
    EXPECT_EQ(FileBytes(n.Ref()), ref);
    EXPECT_EQ(FileBytes(n.Eng(1)), eng1);
    EXPECT_EQ(FileBytes(n.Syn(1)), syn1);
}

TEST(mcmcGrayTextureClusterSpace, WithoutAnyRecordEveryMapIsZero)
{
    ScopedWorkFolder cwd;
    const Names n;
    // Each half has 40 * 30 = 1200 pixels, far below 3600, so neither cluster gets a record. With
    // no cluster left to take the probability, the maps stay 0 and are not rescaled.
    WriteClustering(n, tessel::test::HalvesLabels(40, 60), [](int, int) { return 0.5f; });
    const auto run = RunGrey(n, 2000, 40, 60);
    const mcmcGrayTextureClusterSpace& s = *run.space;
    ASSERT_EQ(s.ClusterCount(0), 2);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(s.valid.Data(c, 0), 0);
        EXPECT_EQ(Text(n.Syn(c)), "P3 0 0 255\n");
        for (int i = 0; i < 40 * 60; ++i) {
            ASSERT_EQ(s.prob_maps[c].data[i], 0.0f);
        }
    }
    // Only the count line and four zero fields per cluster.
    EXPECT_EQ(Text(n.Ref()), std::string("0\n0.00000000000000\n0.00000000000000\n"
                                         "0.00000000000000\n0.00000000000000\n") +
                                 "0\n0.00000000000000\n0.00000000000000\n"
                                 "0.00000000000000\n0.00000000000000\n");
}

TEST(mcmcGrayTextureClusterSpace, BadRecordCachesAreRelearnedWithTheSameDrawsAndRewritten)
{
    // Each entry damages a single file of a complete set, and that alone must cause a full new
    // learning pass. The empty energy map is a valid file for a cluster without a record, but here
    // cluster 0 has 3840 pixels and needs one.
    const struct {
        const char* fault;
        std::function<void(const Names&)> spoil;
    } cases[] = {
        {"missing potentials", [](const Names& n) { std::filesystem::remove(n.Ref()); }},
        {"truncated potentials", [](const Names& n) { TruncateFile(n.Ref(), 40); }},
        {"a block too many",
         [](const Names& n) {
             auto b = FileBytes(n.Ref());
             // Laid out like a proper block, with a count of 1, four fields and one bin, so that
             // only the number of blocks is wrong.
             const std::string extra = "1\n0\n1\n0\n0\n0.5\n";
             b.insert(b.end(), extra.begin(), extra.end());
             WriteFileBytes(n.Ref(), b);
         }},
        {"potentials not numbers",
         [](const Names& n) {
             auto b = FileBytes(n.Ref());
             b[b.size() / 2] = 'x';
             WriteFileBytes(n.Ref(), b);
         }},
        {"missing energy map", [](const Names& n) { std::filesystem::remove(n.Eng(1)); }},
        {"energy map of another size",
         [](const Names& n) { tessel::WriteCacheMatrix(Matrix<double>(3, 3), n.Eng(0)); }},
        {"empty energy map for a cluster with pixels",
         [](const Names& n) { tessel::WriteCacheMatrix(Matrix<double>(), n.Eng(0)); }},
        {"truncated energy map", [](const Names& n) { TruncateFile(n.Eng(0), 8); }},
        {"missing picture", [](const Names& n) { std::filesystem::remove(n.Syn(0)); }},
        {"truncated picture", [](const Names& n) { TruncateFile(n.Syn(1), 100); }},
        {"picture of another size",
         [](const Names& n) {
             // A complete 1 x 1 picture: it reads without error and can be turned down only for
             // its size.
             WriteFileBytes(n.Syn(0), {'P', '3', ' ', '1', ' ', '1', ' ', '2', '5', '5', '\n', '1',
                                       ' ', '1', ' ', '1'});
         }},
    };
    for (const auto& c : cases) {
        ScopedWorkFolder cwd;
        const Names n;
        WriteClustering(n, tessel::test::HalvesLabels(kRows, kCols),
                        [](int, int col) { return col < kCols / 2 ? 0.75f : 0.25f; });
        // The first run finds a clustering but no records, so it learns them and leaves the set
        // that the cases spoil.
        const auto reference = RunGrey<StandInLearning>(n);
        ASSERT_EQ(reference.space->learnt, 1);
        const auto ref = FileBytes(n.Ref());
        const std::vector<std::vector<std::uint8_t>> files = {
            FileBytes(n.Eng(0)), FileBytes(n.Eng(1)), FileBytes(n.Syn(0)), FileBytes(n.Syn(1))};

        // Untouched, the set is taken as it stands.
        EXPECT_EQ(RunGrey<StandInLearning>(n).space->learnt, 0);

        c.spoil(n);
        const auto again = RunGrey<StandInLearning>(n);
        EXPECT_EQ(again.space->learnt, 1) << c.fault;
        // Turning down a damaged set must not use up draws. Both runs start from seed 2000 and
        // take one draw for each of the two clusters, so the next draw agrees.
        EXPECT_EQ(again.next_draw, reference.next_draw) << c.fault;
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(again.space->valid.Data(k, 0), 1) << c.fault;
            EXPECT_EQ(Bins(again.space->potentials[k]), Bins(reference.space->potentials[k]))
                << c.fault;
            EXPECT_EQ(Elements(again.space->energy_maps[k]),
                      Elements(reference.space->energy_maps[k]))
                << c.fault;
            EXPECT_EQ(Elements(again.space->pictures[k]), Elements(reference.space->pictures[k]))
                << c.fault;
        }
        // Compares the bytes of all five record files, so the spoiled one must be restored and the
        // others must come out as they were.
        EXPECT_EQ(FileBytes(n.Ref()), ref) << c.fault;
        EXPECT_EQ(FileBytes(n.Eng(0)), files[0]) << c.fault;
        EXPECT_EQ(FileBytes(n.Eng(1)), files[1]) << c.fault;
        EXPECT_EQ(FileBytes(n.Syn(0)), files[2]) << c.fault;
        EXPECT_EQ(FileBytes(n.Syn(1)), files[3]) << c.fault;
    }
}

TEST(mcmcGrayTextureClusterSpace, RecordsOfAnEarlierClusteringAreNotTrusted)
{
    // Records made for one clustering, then the clustering cache goes stale: Init clusters
    // afresh, and the records are learnt again for the new clusters even though the old set
    // has the right shape.
    ScopedWorkFolder cwd;
    const Names n;
    WriteClustering(n, tessel::test::HalvesLabels(kRows, kCols), [](int, int) { return 0.5f; });
    const auto first = RunGrey<StandInLearning>(n);
    ASSERT_EQ(first.space->learnt, 1);
    // A 2 x 2 label matrix cannot belong to a 64 x 120 image, so the cached clustering is turned
    // down while the record files stay untouched.
    tessel::WriteCacheMatrix(Matrix<int>(2, 2), n.Labels());

    const auto second = RunGrey<StandInLearning>(n);
    EXPECT_EQ(second.space->learnt, 1);
    // A second name with no files at all gives the result of a start from nothing; with the same
    // seed, the run over stale files has to match it byte for byte.
    const Names clean{"clean"};
    const auto fresh = RunGrey<StandInLearning>(clean);
    ASSERT_EQ(second.space->ClusterCount(0), fresh.space->ClusterCount(0));
    EXPECT_EQ(Elements(second.space->cluster_labels), Elements(fresh.space->cluster_labels));
    EXPECT_EQ(FileBytes(n.Ref()), FileBytes(clean.Ref()));
    EXPECT_EQ(FileBytes(n.Eng(0)), FileBytes(clean.Eng(0)));
    // The run after the stale one has stored both its clustering and its records, so they now
    // belong together and are accepted.
    EXPECT_EQ(RunGrey<StandInLearning>(n).space->learnt, 0);
}

TEST(mcmcColorTextureClusterSpace, LearnsColourRecordsAndTheLogJacobian)
{
    ScopedWorkFolder cwd;
    const Names n;
    ColorRaster<unsigned char> image;
    tessel::test::FillColorImage(image, kRows, kCols, [](int r, int c) {
        // The left half is red stripes three pixels wide. On the right only green varies, from 60
        // to 179: pixel (10, 70) gives 60 + (370 + 770) % 120 = 120.
        return c < kCols / 2 ? tessel::test::Rgb{c % 6 < 3 ? 200 : 60, 40, 40}
                             : tessel::test::Rgb{40, 60 + (r * 37 + c * 11) % 120, 90};
    });
    mcmcImageFeatures f;
    f.Build(image, true);
    WriteClustering(n, tessel::test::HalvesLabels(kRows, kCols),
                    [](int, int c) { return c < kCols / 2 ? 0.9f : 0.1f; });
    mcmcColorTextureClusterSpace space(true);
    SeedRandom(2000);
    space.Init(&f, tessel::test::HalvesLabels(kRows, kCols), n.name.c_str());
    ASSERT_EQ(space.ClusterCount(0), 2);
    for (int c = 0; c < 2; ++c) {
        EXPECT_EQ(space.valid.Data(c, 0), 1);
        // The learning's working size (its swatch, padded), the same for every cluster.
        EXPECT_GT(space.pictures[c].rows, 0);
        EXPECT_EQ(space.pictures[c].rows, space.pictures[0].rows);
        EXPECT_EQ(space.pictures[c].cols, space.pictures[0].cols);
        EXPECT_GT(space.l_potentials[c].count, 0);
        EXPECT_GT(space.v_potentials[c].count, 0);
    }
    // Three blocks per cluster.
    {
        std::FILE* ref = std::fopen(n.Ref().c_str(), "r");
        ASSERT_NE(ref, nullptr);
        mcmcHistogram h;
        int blocks = 0;
        // Read returns a positive value as long as it finds a block. The L, u and v potentials of
        // two clusters make 2 * 3 = 6.
        while (h.Read(ref) > 0) {
            ++blocks;
        }
        std::fclose(ref);
        EXPECT_EQ(blocks, 6);
    }
    // The log-Jacobian at one pixel, written out.
    ASSERT_EQ(space.log_jacobian.rows, f.Rows());
    const double L = f.L_plane.Data(10, 70);
    const double luv[3] = {L, f.u_plane.Data(10, 70), f.v_plane.Data(10, 70)};
    // Each Luv coordinate moves by one step; L steps down when it is above 100 and up otherwise,
    // while u and v step up.
    const double moved[3] = {L > 100 ? L - 1 : L + 1, luv[1] + 1, luv[2] + 1};
    int a[3];
    int b[3];
    f.color_raster.LuvToRgbPixel(luv, a, tessel::kLuvAllChannels);
    f.color_raster.LuvToRgbPixel(moved, b, tessel::kLuvAllChannels);
    // The three d values come from cluster 0 even though pixel (10, 70) lies in the right half,
    // which is cluster 1: the log-Jacobian is one map for the whole space, not one per cluster.
    double expected = std::log(space.l_potentials[0].d) + std::log(space.u_potentials[0].d) +
                      std::log(space.v_potentials[0].d);
    for (int e = 0; e < 3; ++e) {
        // The RGB values are integers, so a channel may not change at all. The floor of 0.001 then
        // gives about -6.9 where log(0) would be minus infinity.
        expected += std::log(std::max(0.001, static_cast<double>(std::abs(a[e] - b[e]))));
    }
    EXPECT_DOUBLE_EQ(space.log_jacobian.Data(10, 70), expected);

    // The warm Init reads the records back: a second learning from another seed would
    // synthesise other pictures.
    mcmcColorTextureClusterSpace warm(true);
    SeedRandom(9);
    warm.Init(&f, tessel::test::HalvesLabels(kRows, kCols), n.name.c_str());
    EXPECT_EQ(Elements(warm.pictures[1].G), Elements(space.pictures[1].G));
    EXPECT_EQ(Elements(warm.energy_maps[0]), Elements(space.energy_maps[0]));
    // The log-Jacobian also has to be filled in on a warm Init, where the d values it needs come
    // from the potentials read back.
    EXPECT_DOUBLE_EQ(warm.log_jacobian.Data(10, 70), expected);
}

}  // namespace
