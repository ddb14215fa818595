/*
 * Exercises the base cluster space and its free helpers: the binary matrix cache, weighted
 * sampling, probability lookup, accumulation from per-cluster maps, merging and label counting.
 * LineSpace supplies a geometry simple enough to work out by hand, so the results come from the
 * base operations. Where a value must match to the last bit, a test computes it a second way,
 * through DiscretePdf or pixel by pixel, and compares exactly. The random tests share one
 * generator behind SeedRandom and RandomInt, and building a space takes two draws from it, so
 * where the seeding stands relative to construction matters.
 */
#include "cues/mcmcClusterSpace.h"
#include "platform/File.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> FileBytes(const std::string& path)
{
    std::vector<std::uint8_t> bytes;
    // A failed read is recorded without stopping the test, since a fatal assertion cannot be used
    // in a function that returns a value. The caller then compares whatever the vector holds.
    EXPECT_TRUE(tessel::ReadWholeFile(path, bytes)) << path;
    return bytes;
}

void WriteBytes(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    // Truncation keeps a short case from inheriting the tail of a longer one written to the same
    // path. The stream closes on return, so the caller can read the file at once.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// Appends the least significant byte first by shifting, whatever the byte order of the host: 258
// becomes 2, 1, 0, 0. The detour through unsigned keeps the shifts of a negative value well
// defined, so -2 gives fe, ff, ff, ff.
void PutI32(std::vector<std::uint8_t>& bytes, std::int32_t v)
{
    for (int i = 0; i < 4; ++i) {
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    }
}

void PutF32(std::vector<std::uint8_t>& bytes, float v)
{
    std::uint32_t bits;
    // Copies the bit pattern rather than converting the value, so NaN and infinity reach the file
    // as they are.
    std::memcpy(&bits, &v, sizeof bits);
    PutI32(bytes, static_cast<std::int32_t>(bits));
}

// Fills the storage in the order of the list, row after row. Nothing checks the list against rows
// * cols: a longer list would write past the end, so the two must agree.
template <class T>
Matrix<T> Make(int rows, int cols, std::initializer_list<T> values)
{
    Matrix<T> m(rows, cols);
    int i = 0;
    for (const T v : values) {
        m.data[i++] = v;
    }
    return m;
}

/// The smallest space: features in one dimension, clusters at 0, 1, 2, ...; nearest by
/// rounding the feature. Enough to drive the base operations.
class LineSpace : public mcmcClusterSpace {
public:
    void Init(mcmcImageFeatures*, const Matrix<int>&, const char*) override {}
    ColumnVector<double> ClusterFeature(int k) const override
    {
        ColumnVector<double> v(1);
        v.data[0] = k;
        return v;
    }
    int NearestCluster(const Matrix<double>& feature) const override
    {
        // The result is not clamped to the clusters that exist: 5.0 gives 5 and -1.0 gives -1. The
        // probability tests rely on this to ask for clusters outside the weights.
        return static_cast<int>(std::lround(feature.data[0]));
    }
    int IsCloser(const Matrix<double>&, const Matrix<double>&, int) const override { return 0; }
    void MoveTowardCluster(ColumnVector<double>&, int) const override {}

    /// k maps of one pixel holding the given probabilities.
    void SetMaps(std::initializer_list<float> probabilities)
    {
        // Has to run before prob_maps is overwritten, or the array from an earlier call would be
        // lost.
        ReleaseMaps();
        num_clusters = static_cast<int>(probabilities.size());
        prob_maps = new Matrix<float>[probabilities.size()];
        int i = 0;
        for (const float p : probabilities) {
            prob_maps[i].SetDimension(1, 1);
            prob_maps[i++].Data(0, 0) = p;
        }
    }
};

Matrix<double> Feature(double x)
{
    Matrix<double> f(1, 1);
    f.data[0] = x;
    return f;
}

}  // namespace

TEST(mcmcClusterSpace, CacheFileOfA2x3LabelMapIs32BytesLittleEndian)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("labels.cst");
    // 258 takes two bytes and so shows the byte order, while -1 shows that the sign survives.
    ASSERT_TRUE(tessel::WriteCacheMatrix(Make<int>(2, 3, {0, 1, 2, 258, -1, 7}), path));
    // clang-format off
    const std::vector<std::uint8_t> expected = {
        2, 0, 0, 0,  3, 0, 0, 0,                                   // rows, cols
        0, 0, 0, 0,  1, 0, 0, 0,  2, 0, 0, 0,                      // row 0
        2, 1, 0, 0,  0xff, 0xff, 0xff, 0xff,  7, 0, 0, 0};         // row 1
    // clang-format on
    EXPECT_EQ(FileBytes(path), expected);

    Matrix<int> back;
    ASSERT_TRUE(tessel::ReadCacheMatrix(path, 2, 3, back));
    ASSERT_EQ(back.rows, 2);
    ASSERT_EQ(back.cols, 3);
    EXPECT_EQ(std::vector<int>(back.data, back.data + 6), (std::vector<int>{0, 1, 2, 258, -1, 7}));
    std::filesystem::remove(path);
}

TEST(mcmcClusterSpace, CacheCellWidthsFollowTheElementType)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("cells.bin");
    // 1e300 lies outside the range of float, so a cell narrowed on its way to the file or back
    // could not compare equal.
    const Matrix<double> energies = Make<double>(2, 3, {0.5, -1.25, 1e300, 0, 3, 4});
    ASSERT_TRUE(tessel::WriteCacheMatrix(energies, path));
    const std::vector<std::uint8_t> bytes = FileBytes(path);
    // Two 4-byte dimensions and six 8-byte cells: 8 + 48 = 56.
    ASSERT_EQ(bytes.size(), 56u);
    double second;
    // Skips the 8-byte header and the first cell.
    std::memcpy(&second, bytes.data() + 8 + 8, sizeof second);  // host is little-endian
    EXPECT_EQ(second, -1.25);
    Matrix<double> d;
    ASSERT_TRUE(tessel::ReadCacheMatrix(path, 2, 3, d));
    EXPECT_EQ(std::vector<double>(d.data, d.data + 6),
              std::vector<double>(energies.data, energies.data + 6));

    const Matrix<float> map = Make<float>(1, 2, {0.25f, 0.75f});
    ASSERT_TRUE(WriteFloatMatrix(map, path.c_str()));
    // 8 header bytes and two 4-byte cells. The path held 56 bytes before, so this also shows that
    // writing replaces the old content.
    EXPECT_EQ(FileBytes(path).size(), 16u);
    Matrix<float> f;
    ASSERT_TRUE(tessel::ReadCacheMatrix(path, 1, 2, f));
    EXPECT_EQ(f.data[0], 0.25f);
    EXPECT_EQ(f.data[1], 0.75f);
    std::filesystem::remove(path);
}

TEST(mcmcClusterSpace, EmptyMatrixIsEightBytesOfZerosAndReadsBackEmpty)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("empty.cst");
    ASSERT_TRUE(tessel::WriteCacheMatrix(Matrix<int>(), path));
    EXPECT_EQ(FileBytes(path), std::vector<std::uint8_t>(8, 0));
    // Starts with a cell in it, so the read itself has to bring the matrix down to 0 x 0 and a
    // null pointer.
    Matrix<int> back = Make<int>(1, 1, {5});
    ASSERT_TRUE(tessel::ReadCacheMatrix(path, 0, 0, back));
    EXPECT_EQ(back.rows, 0);
    EXPECT_EQ(back.cols, 0);
    EXPECT_EQ(back.data, nullptr);
    std::filesystem::remove(path);
}

TEST(mcmcClusterSpace, ReaderRefusesFilesThatDoNotHoldTheAskedMatrix)
{
    const tessel::test::ScratchFolder scratch;
    auto header = [](std::int32_t rows, std::int32_t cols) {
        std::vector<std::uint8_t> b;
        PutI32(b, rows);
        PutI32(b, cols);
        return b;
    };
    // The values are not checked against the dimensions, which lets a case pair any header with
    // any cells.
    auto floats = [&](std::int32_t rows, std::int32_t cols, std::vector<float> values) {
        std::vector<std::uint8_t> b = header(rows, cols);
        for (const float v : values) {
            PutF32(b, v);
        }
        return b;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* fault;
        std::vector<std::uint8_t> bytes;
    };
    // Two of the sizes are chosen to slip past simpler checks. A 3 x 2 file has the same 32 bytes
    // as the 2 x 3 one asked for, and -2 times -3 is still 6, so neither the file length nor the
    // cell count gives them away; rows and columns must each be compared.
    const std::vector<Case> cases = {
        {"short header", {2, 0, 0, 0, 3}},
        {"empty file", {}},
        {"truncated cells",
         [&] {
             // A whole 2 x 3 file has 32 bytes; this one keeps 31, cutting into the last cell.
             auto b = floats(2, 3, {0, 0, 0, 0, 0, 0});
             b.pop_back();
             return b;
         }()},
        {"trailing byte",
         [&] {
             // One byte too many, 33 in all: the length must match exactly, not merely suffice.
             auto b = floats(2, 3, {0, 0, 0, 0, 0, 0});
             b.push_back(0);
             return b;
         }()},
        {"other size, same cell count", floats(3, 2, {0, 0, 0, 0, 0, 0})},
        {"other size, consistent file", floats(1, 1, {0.5f})},
        {"negative size", floats(-2, -3, {0, 0, 0, 0, 0, 0})},
        {"NaN cell", floats(2, 3, {0, 0, nan, 0, 0, 0})},
        {"infinite cell", floats(2, 3, {0, 0, 0, 0, 0, -inf})},
    };
    const std::string path = scratch.Path("bad.smp");
    for (const Case& c : cases) {
        WriteBytes(path, c.bytes);
        // A recognisable 1 x 1 matrix: a refused read must leave the caller's matrix as it was,
        // even when the fault sits in the last cell.
        Matrix<float> out = Make<float>(1, 1, {9.0f});
        EXPECT_FALSE(tessel::ReadCacheMatrix(path, 2, 3, out)) << c.fault;
        // Fatal, because the next line reads a cell that exists only if the size was kept.
        ASSERT_EQ(out.rows, 1) << c.fault;
        EXPECT_EQ(out.data[0], 9.0f) << c.fault;
    }
    std::filesystem::remove(path);

    Matrix<float> out;
    EXPECT_FALSE(tessel::ReadCacheMatrix(scratch.Path("missing.smp"), 2, 3, out));
}

TEST(mcmcClusterSpace, WriterReportsAFileThatCannotBeCreated)
{
    const tessel::test::ScratchFolder scratch;
    // The parent folder is not created here, so opening the file fails, and the writers are
    // expected to report that rather than make the folder.
    const std::string path = scratch.Path("no_such_folder") + "/map.smp";
    EXPECT_FALSE(WriteFloatMatrix(Make<float>(1, 1, {0.5f}), path.c_str()));
    EXPECT_FALSE(tessel::WriteCacheMatrix(Make<int>(1, 1, {1}), path));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(mcmcClusterSpace, SampleClusterDrawsInProportionToTheWeights)
{
    SeedRandom(4711);
    LineSpace space;
    const Matrix<float> weights = Make<float>(3, 1, {0, 3, 1});
    int counts[3] = {0, 0, 0};
    const int draws = 8000;
    for (int i = 0; i < draws; ++i) {
        const int c = space.SampleCluster(weights);
        // These bounds are fatal because the draw indexes counts just below.
        ASSERT_GE(c, 0);
        ASSERT_LE(c, 2);
        ++counts[c];
    }
    EXPECT_EQ(counts[0], 0);
    // The standard deviation of this share is sqrt(0.75 * 0.25 / 8000), about 0.005, so the
    // tolerance of 0.03 is some six deviations wide.
    EXPECT_NEAR(static_cast<double>(counts[1]) / draws, 0.75, 0.03);
    EXPECT_NEAR(static_cast<double>(counts[2]) / draws, 0.25, 0.03);
    // The draw comes through the fine table, normalised.
    EXPECT_DOUBLE_EQ(space.sampler.resolution, 0.001);
    EXPECT_EQ(space.sampler.count, 3);
}

TEST(mcmcClusterSpace, ClusterProbabilityIsTheNormalisedWeightOfTheNearestCluster)
{
    LineSpace space;
    const Matrix<float> weights = Make<float>(1, 3, {1, 1, 2});
    const struct {
        double feature;
        // The weights sum to 4. Feature 2.0 takes 2 / 4, and 0.2 rounds to cluster 0 and takes 1 /
        // 4. Features 5.0 and -1.0 round to clusters without a weight and get 0 instead of a read
        // out of bounds.
        double expected;
    } cases[] = {{2.0, 0.5}, {0.2, 0.25}, {1.0, 0.25}, {5.0, 0.0}, {-1.0, 0.0}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(space.ClusterProbability(weights, Feature(c.feature)), c.expected)
            << "feature " << c.feature;
    }
}

TEST(mcmcClusterSpace, AddPixelProbabilitiesAddsKValuesAndNoMore)
{
    LineSpace space;
    space.SetMaps({0.2f, 0.3f, 0.5f});
    // Three clusters but five elements: the two sevens stand guard behind the sums. Each call adds
    // one pixel's value per map, so the first sum goes 1 + 0.2 + 0.2 = 1.4.
    Matrix<float> acc = Make<float>(5, 1, {1, 1, 1, 7, 7});
    space.AddPixelProbabilities(acc, 0, 0, 0);
    space.AddPixelProbabilities(acc, 0, 0, 0);
    EXPECT_FLOAT_EQ(acc.data[0], 1.4f);
    EXPECT_FLOAT_EQ(acc.data[1], 1.6f);
    EXPECT_FLOAT_EQ(acc.data[2], 2.0f);
    EXPECT_EQ(acc.data[3], 7.0f);
    EXPECT_EQ(acc.data[4], 7.0f);
}

TEST(mcmcClusterSpace, RunProbabilitiesAreThePixelSumsInTurn)
{
    // Runs of every length along rows of random maps, the empty run included, onto sums
    // already under way: bit for bit the pixel-by-pixel sums, and the elements past k kept.
    SeedRandom(515);
    for (int k : {1, 2, 3, 7}) {
        LineSpace space;
        // The fields are set directly because SetMaps makes maps of one pixel only. The space is
        // new, so there is no earlier array to release.
        space.num_clusters = k;
        space.prob_maps = new Matrix<float>[static_cast<std::size_t>(k)];
        for (int i = 0; i < k; ++i) {
            space.prob_maps[i].SetDimension(4, 37);
            for (int p = 0; p < 4 * 37; ++p) {
                space.prob_maps[i].data[p] = static_cast<float>(RandomInt()) / 32767.0f;
            }
        }
        for (int row = 0; row < 4; ++row) {
            for (int first = 0; first <= 37; first += 5) {
                // A run excludes last, as the pixel loop below shows. The run 10..37 reaches the
                // end of the row, and last == first must add nothing.
                for (int last = first; last <= 37; last += 3) {
                    Matrix<float> by_run(k + 1, 1);
                    for (int i = 0; i <= k; ++i) {
                        // Starting from nonzero sums matters: float addition is not associative,
                        // so totalling a run apart and adding it afterwards could differ in the
                        // last bits.
                        by_run.data[i] = 0.1f * static_cast<float>(i + row);
                    }
                    // Copied before the run is added, so both ways start from the same sums.
                    Matrix<float> by_pixel(by_run);
                    space.AddRunProbabilities(by_run, row, first, last);
                    for (int c = first; c < last; ++c) {
                        space.AddPixelProbabilities(by_pixel, row, c, 0);
                    }
                    for (int i = 0; i <= k; ++i) {
                        ASSERT_EQ(by_run.data[i], by_pixel.data[i])
                            << "k " << k << " row " << row << " run " << first << ".." << last;
                    }
                }
            }
        }
    }
}

TEST(mcmcClusterSpace, BaseAnswersAndRelease)
{
    LineSpace space;
    EXPECT_EQ(space.ClusterCount(0), 0);
    EXPECT_EQ(space.prob_maps, nullptr);
    space.SetMaps({0.5f, 0.5f});
    EXPECT_EQ(space.ClusterCount(0), 2);
    EXPECT_EQ(space.ReservedOperation(1, 2, 3), 0);
    // LineSpace does not override this, so the base answers 0 even for two distinct clusters.
    EXPECT_EQ(space.ClusterDistance(0, 1), 0.0);
    space.ReleaseMaps();
    EXPECT_EQ(space.prob_maps, nullptr);
    space.ReleaseMaps();  // again: harmless
}

TEST(mcmcClusterSpace, ConstructionConsumesTwoDraws)
{
    SeedRandom(99);
    RandomInt();
    RandomInt();
    // The third draw after the seed. Once the generator is rewound, construction must use up the
    // first two for the next draw to match; taking more or fewer would shift every seeded sequence
    // that follows.
    const int expected = RandomInt();
    SeedRandom(99);
    LineSpace space;
    EXPECT_EQ(RandomInt(), expected);
}

TEST(mcmcClusterSpace, MergeKeepsTheEarlierOfCloseClusters)
{
    // 0 ~ 1 and 1 ~ 2 but not 0 ~ 2: 1 falls to 0, and a dropped 1 drops nothing.
    const auto chain = [](int i, int j) { return j - i == 1; };
    int survivors = -1;
    // The result maps each old index to its new one, with -1 for a dropped cluster. Cluster 2
    // survives and moves up to 1, so the new numbers have no gaps.
    EXPECT_EQ(tessel::MergeClusters(3, chain, survivors), (std::vector<int>{0, -1, 1}));
    EXPECT_EQ(survivors, 2);

    const auto all = [](int, int) { return true; };
    EXPECT_EQ(tessel::MergeClusters(4, all, survivors), (std::vector<int>{0, -1, -1, -1}));
    EXPECT_EQ(survivors, 1);

    const auto none = [](int, int) { return false; };
    EXPECT_EQ(tessel::MergeClusters(3, none, survivors), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(survivors, 3);

    // No clusters is valid input: the count is set to 0, not left at the 3 of the call before.
    EXPECT_TRUE(tessel::MergeClusters(0, none, survivors).empty());
    EXPECT_EQ(survivors, 0);
}

TEST(mcmcClusterSpace, LabelCountIsLargestLabelPlusOne)
{
    EXPECT_EQ(tessel::LabelCount(Matrix<int>()), 0);
    // Label 2 does not occur, yet the count is 4: gaps are counted, not only the labels in use.
    EXPECT_EQ(tessel::LabelCount(Make<int>(2, 2, {0, 3, 1, 3})), 4);
    EXPECT_EQ(tessel::LabelCount(Make<int>(1, 1, {0})), 1);
}

TEST(mcmcClusterSpace, InverseDistanceWeightCapsAtAMillion)
{
    // The cap also covers a distance of zero, where the plain reciprocal would be infinite. It
    // takes over at 1e-6; at 2e-6 the weight is already the reciprocal, 5e5.
    EXPECT_EQ(tessel::InverseDistanceWeight(0.0), 1e6);
    EXPECT_EQ(tessel::InverseDistanceWeight(1e-6), 1e6);
    EXPECT_DOUBLE_EQ(tessel::InverseDistanceWeight(2e-6), 5e5);
    EXPECT_DOUBLE_EQ(tessel::InverseDistanceWeight(4.0), 0.25);
}

TEST(mcmcClusterSpace, SampleWeightsDrawsAsTheDistributionDoes)
{
    // Random weights with empty bins (the second draw), all-empty and NaN rows, and weights
    // that never reach the draw: index, normalised weights and draws taken all agree.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::vector<double>> fixed = {{0, 0, 0},      {nan, 1, 2},       {1, nan, 0},
                                                    {0, 0, 1e-300}, {1e6, 0, 0, 1e-6}, {5}};
    SeedRandom(4242);
    std::vector<std::vector<double>> rows = fixed;
    for (int n = 0; n < 400; ++n) {
        const int k = 1 + RandomInt() % 12;
        std::vector<double> w(static_cast<std::size_t>(k));
        for (double& x : w) {
            const int r = RandomInt();
            // About a quarter of the bins come out empty; otherwise 1003, for example, gives 3 *
            // 0.37 = 1.11.
            x = r % 4 == 0 ? 0.0 : (r % 1000) * 0.37;
        }
        rows.push_back(w);
    }
    for (std::size_t n = 0; n < rows.size(); ++n) {
        const int k = static_cast<int>(rows[n].size());
        DiscretePdf pdf;
        // Bins 0 to k - 1 at a step of 1, so the sampled value is itself the index.
        pdf.Set(0, k - 1, 1.0);
        for (int i = 0; i < k; ++i) {
            pdf.bins.data[i] = rows[n][i];
        }
        // Kept across the seeds, like pdf: after the first round both sides go on from the weights
        // that round left behind.
        std::vector<double> w = rows[n];
        for (unsigned seed : {1u, 77u, 9001u}) {
            SeedRandom(seed);
            const int expected = static_cast<int>(pdf.Sample());
            // The draw after the sample exposes how many were used: if SampleWeights took a
            // different number, its own next draw would differ.
            const int next = RandomInt();
            SeedRandom(seed);
            ASSERT_EQ(tessel::SampleWeights(w.data(), k), expected) << "row " << n;
            ASSERT_EQ(RandomInt(), next) << "row " << n;
            for (int i = 0; i < k; ++i) {
                const double a = w[i];
                const double b = pdf.bins.data[i];
                // NaN never equals itself, so a pair of NaNs has to be accepted separately.
                ASSERT_TRUE(a == b || (std::isnan(a) && std::isnan(b))) << "row " << n;
            }
        }
    }
}

TEST(mcmcClusterSpace, ClusterProbabilityIsTheBinTheSamplerNormalisesForTheNearestCluster)
{
    // The value the space's sampler gives once it holds the weights, bit for bit: weights whose
    // float sum rounds apart from their double sum, weights with no positive sum (kept raw),
    // and clusters beyond the weights.
    const struct {
        // Above 2^24 = 16777216 a float can no longer hold every whole number, so the rows with
        // that weight lose part of the small ones in a float sum but not in a double one.
        std::vector<float> weights;
        double feature;
    } cases[] = {
        {{0.1f, 0.2f, 0.7f}, 1.0},
        {{0.1f, 0.2f, 0.7f}, 2.0},
        {{1e-8f, 3.3f, 16777216.0f, 1.0f, 0.3f}, 4.0},
        {{1e-8f, 3.3f, 16777216.0f, 1.0f, 0.3f}, 0.0},
        {{0.0f, 0.0f}, 1.0},
        {{-2.0f, 1.0f, 0.5f}, 1.0},
        {{0.3f, 0.6f}, 2.0},
        {{0.3f, 0.6f}, -1.0},
        // Added first to last the sum stays 1; added last to first it reaches 1 + 2^-52.
        {{1.0f, 0x1p-53f, 0x1p-53f}, 0.0},
    };
    LineSpace space;
    for (const auto& c : cases) {
        Matrix<float> weights(static_cast<int>(c.weights.size()), 1);
        std::copy(c.weights.begin(), c.weights.end(), weights.data);
        DiscretePdf oracle;
        oracle.SetFromData(weights);
        const double expected = oracle.Value(space.NearestCluster(Feature(c.feature)));
        const double got = space.ClusterProbability(weights, Feature(c.feature));
        // Exact on purpose: a comparison within a few ulps would let the 2^-52 difference of the
        // last case pass.
        EXPECT_EQ(got, expected) << "feature " << c.feature << " first weight " << c.weights[0];
    }
}
