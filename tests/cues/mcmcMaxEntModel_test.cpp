/*
 * Checks two models that learn one potential per histogram bin so that their marginals approach
 * those observed in labelled image regions. Apart from the learning rate, the tests build small
 * planes and labels by hand, call Setup, then SetFeature or SetGrid, then Learn, and read the
 * model's public tables. A point weighs exp of minus the sum of its potentials, and the partition
 * is the sum of these weights. The synthesis tests use a shared random generator, so they seed it
 * just before drawing.
 */
#include "cues/mcmcMaxEntModel.h"
#include "numeric/zelt_Rand.h"
#include "tests/support/TestImages.h"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace {

using tessel::test::MakeMatrix;

Matrix<double> Plane(int rows, int cols, const std::function<double(int, int)>& value)
{
    Matrix<double> m(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            m.Data(r, c) = value(r, c);
        }
    }
    return m;
}

// Fills the matrix row by row. The loop has no bounds check, so the list must not hold more than
// rows * cols values.
Matrix<int> Labels(int rows, int cols, std::initializer_list<int> values)
{
    Matrix<int> m(rows, cols);
    int i = 0;
    for (const int v : values) {
        m.data[i++] = v;
    }
    return m;
}

// Copies the bins into a vector, so the values outlive the model that owns the histogram. The
// below and above counts are left out.
std::vector<double> Bins(const mcmcHistogram& h)
{
    return std::vector<double>(h.bins, h.bins + h.count);
}

TEST(mcmcMaxEntModel, LearningRateStepsDownAt300And800)
{
    // The cases sit on both sides of each step: 299 still has the first rate, 300 already the
    // second.
    const struct {
        int c;
        double rate;
    } cases[] = {{0, 0.1}, {299, 0.1}, {300, 0.05}, {799, 0.05}, {800, 0.01}, {100000, 0.01}};
    for (const auto& tc : cases) {
        EXPECT_EQ(mcmcMaxEntModel::LearningRate(tc.c), tc.rate) << tc.c;
    }
}

TEST(mcmcMaxEntModel, CountsOnlyLabelledRegionPixelsOfTheRectangle)
{
    // Feature value = 10 * column + row - 1 in bins of width 10 from 0 to 19; the rectangle
    // leaves out row 3.
    Matrix<double> feature = Plane(4, 4, [](int r, int c) { return 10.0 * c + r - 1; });
    // Within rows 0 to 2, label 1 covers the values 9, 0, 10, 21 and 31: two in bin 0, one in bin
    // 1, two above. Label 2 covers 19, 20 and 1, where 19 still belongs to bin 1 and 20 is already
    // above.
    Matrix<int> labels = Labels(4, 4,
                                {
                                    0, 1, 2, 3,  //
                                    1, 1, 2, 0,  //
                                    2, 3, 1, 1,  //
                                    1, 1, 1, 1,  //
                                });
    const struct {
        const char* name;
        int first_label;
        int regions;
        // Per region: below, bins 0 and 1, above (counts before normalising).
        std::vector<std::vector<double>> counts;
    } cases[] = {
        {"labels 1 and 2", 1, 2, {{0, 2, 1, 2}, {0, 1, 1, 1}}},
        {"label 0 never counts", 0, 2, {{}, {0, 2, 1, 2}}},
    };
    for (const auto& tc : cases) {
        mcmcMaxEntModel m;
        // Region r collects the pixels labelled first_label + r. The rectangle's bounds are
        // inclusive, columns 0..3 before rows 0..2.
        m.Setup(tc.regions, tc.first_label, &labels, 1, 0, 3, 0, 2);
        m.SetFeature(0, &feature, 0, 19, 10);
        // Zero iterations still fill and normalise the observed histograms.
        m.Learn(0);
        for (int r = 0; r < tc.regions; ++r) {
            const mcmcHistogram& h = m.observed.Data(r, 0);
            ASSERT_EQ(h.count, 2);
            const std::vector<double>& want = tc.counts[r];
            if (want.empty()) {
                // A region without pixels must keep plain zeros; dividing by its zero total would
                // give NaN, which fails this comparison.
                EXPECT_EQ(h.below + h.bins[0] + h.bins[1] + h.above, 0) << tc.name;
                continue;
            }
            // Pixels outside the bins count towards the total too: region 0 of the first case has
            // 5 pixels, so bin 0 holds 2 / 5.
            const double total = want[0] + want[1] + want[2] + want[3];
            EXPECT_DOUBLE_EQ(h.below, want[0] / total) << tc.name << " region " << r;
            EXPECT_DOUBLE_EQ(h.bins[0], want[1] / total) << tc.name << " region " << r;
            EXPECT_DOUBLE_EQ(h.bins[1], want[2] / total) << tc.name << " region " << r;
            EXPECT_DOUBLE_EQ(h.above, want[3] / total) << tc.name << " region " << r;
        }
    }
}

TEST(mcmcMaxEntModel, PotentialsStartAtOneAndFollowTheObservedMarginal)
{
    // One region whose feature falls three times in bin 0 and once in bin 1.
    Matrix<double> feature = MakeMatrix(2, 2, {0.5, 0.5, 0.5, 1.5});
    Matrix<int> labels = Labels(2, 2, {1, 1, 1, 1});
    // Every call learns on a new model, so the iteration counts do not add up between calls.
    auto learn = [&](int iterations) {
        mcmcMaxEntModel m;
        m.Setup(1, 1, &labels, 1, 0, 1, 0, 1);
        m.SetFeature(0, &feature, 0, 1, 1);
        m.Learn(iterations);
        return std::make_pair(Bins(m.potentials.Data(0, 0)), m.partition.Data(0, 0));
    };

    const auto [start, z_start] = learn(0);
    EXPECT_EQ(start, (std::vector<double>{1.0, 1.0}));
    EXPECT_DOUBLE_EQ(z_start, 2 * std::exp(-1.0));

    // The model starts uniform: each bin moves by 0.1 x (0.5 - observed).
    const auto [one, z_one] = learn(1);
    // The bin seen too rarely by the model gets a lower potential, 0.975, and so a larger weight;
    // the other rises to 1.025.
    EXPECT_DOUBLE_EQ(one[0], 1.0 - 0.1 * (0.75 - 0.5));
    EXPECT_DOUBLE_EQ(one[1], 1.0 - 0.1 * (0.25 - 0.5));
    EXPECT_DOUBLE_EQ(z_one, std::exp(-one[0]) + std::exp(-one[1]));

    // Long learning matches the marginal: exp(-p0) / exp(-p1) -> 3.
    const auto [last, z_last] = learn(3000);
    EXPECT_NEAR(std::exp(-last[0]) / z_last, 0.75, 1e-3);
    EXPECT_NEAR(std::exp(-last[1]) / z_last, 0.25, 1e-3);
}

/// A colour model over a 3 x 2 x 2 grid (x 50..60, y and z 0..5, step 5), learnt from one
/// region of 2 x 2 pixels of colour (55, 0, 0).
struct ColorFixture {
    explicit ColorFixture(int iterations, double x_max = 60)
    {
        labels = Labels(2, 2, {1, 1, 1, 1});
        for (int j = 0; j < 6; ++j) {
            // Planes 3, 4 and 5 hold the sums x + y, x + z and y + z, here 55, 55 and 0, and their
            // ranges below are the sums of the single ranges.
            planes[j] = Plane(2, 2, [j](int, int) { return j == 0 || j == 3 || j == 4 ? 55 : 0; });
        }
        Matrix<double> min = MakeMatrix(6, 1, {50, 0, 0, 50, 50, 0});
        Matrix<double> max = MakeMatrix(6, 1, {x_max, 5, 5, x_max + 5, x_max + 5, 10});
        Matrix<double> step = MakeMatrix(6, 1, {5, 5, 5, 5, 5, 5});
        model.Setup(1, 1, &labels, 0, 1, 0, 1);
        model.SetGrid(&planes[0], &planes[1], &planes[2], &planes[3], &planes[4], &planes[5], min,
                      max, step);
        model.Learn(iterations);
    }
    // Declared before the model, the labels and planes are destroyed after it, so the addresses
    // passed to it stay valid throughout its life.
    Matrix<int> labels;
    Matrix<double> planes[6];
    mcmcMaxEntColorModel model;
};

TEST(mcmcMaxEntColorModel, GridStopsAtTheLastPointNotAboveItsMaximum)
{
    // Unlearnt potentials are 1 on every marginal: each grid point weighs exp(-6).
    const struct {
        double x_max;
        int points;
    } cases[] = {{60, 12}, {64.9, 12}, {65, 16}};
    // With a maximum of 64.9 the x points are 50, 55 and 60, since 65 would lie above it; a
    // maximum of 65 adds a fourth.
    for (const auto& tc : cases) {
        ColorFixture f(0, tc.x_max);
        EXPECT_DOUBLE_EQ(f.model.partition.Data(0, 0), tc.points * std::exp(-6.0)) << tc.x_max;
        // Each x point is paired with 2 y and 2 z values, so dividing by 4 gives the number of x
        // bins: 3 or 4.
        EXPECT_EQ(Bins(f.model.potentials.Data(0, 0)), std::vector<double>(tc.points / 4, 1.0));
    }
}

TEST(mcmcMaxEntColorModel, LearningMovesTheWalkTowardTheObservedColour)
{
    // The model's x marginal gathers on the observed bin, 55.
    ColorFixture f(200);
    const mcmcHistogram& x = f.model.model_histograms.Data(0, 0);
    EXPECT_GT(x.bins[1], 0.5);
    EXPECT_GT(x.bins[1], x.bins[0]);
    EXPECT_GT(x.bins[1], x.bins[2]);
    // Summing over the whole grid again shows that the partition belongs to the final potentials,
    // not to those before the last update.
    double z = 0;
    for (const double px : {50.0, 55.0, 60.0}) {
        for (const double py : {0.0, 5.0}) {
            for (const double pz : {0.0, 5.0}) {
                z += f.model.Weight(0, px, py, pz);
            }
        }
    }
    EXPECT_DOUBLE_EQ(f.model.partition.Data(0, 0), z);
}

/// The L*u*v* triples a picture was drawn with, through SetPixelLuv's conversion.
bool DrawnWith(const ColorRaster<unsigned char>& picture,
               const std::vector<std::array<int, 3>>& luv)
{
    // Comparing after the same conversion avoids having to turn the picture's rounded RGB bytes
    // back into L*u*v*.
    ColorRaster<unsigned char> expected;
    expected.SetSize(picture.rows, picture.cols);
    for (int i = 0; i < picture.rows * picture.cols; ++i) {
        expected.SetPixelLuv(i / picture.cols, i % picture.cols, luv[i][0], luv[i][1], luv[i][2]);
    }
    for (int i = 0; i < picture.rows * picture.cols; ++i) {
        if (picture.R.data[i] != expected.R.data[i] || picture.G.data[i] != expected.G.data[i] ||
            picture.B.data[i] != expected.B.data[i]) {
            return false;
        }
    }
    return true;
}

TEST(mcmcMaxEntColorModel, SynthesisDrawsFromTheSystemGeneratorInPixelOrder)
{
    ColorFixture f(0);
    ColorRaster<unsigned char> picture;
    picture.SetSize(2, 3);
    SeedRandom(2000);
    f.model.Synthesize(picture);
    // Taken straight after the synthesis, this value reveals how many draws it used: the replay
    // below must reach the same one after skipping eight.
    const int next = RandomInt();

    // Golden: unlearnt, every cell is equally likely; the third draw is 26932 / 32767, in
    // the table's entries 90..99 of 120 (cell 9).
    EXPECT_TRUE(DrawnWith(
        picture, {{60, 5, 5}, {60, 0, 5}, {60, 0, 5}, {50, 0, 0}, {50, 5, 0}, {50, 5, 5}}));
    // Two draws for the distribution, one per pixel.
    SeedRandom(2000);
    for (int i = 0; i < 2 + 6; ++i) {
        RandomInt();
    }
    EXPECT_EQ(next, RandomInt());
}

TEST(mcmcMaxEntColorModel, UnlearntSynthesisDrawsCellsUniformly)
{
    ColorFixture f(0);
    ColorRaster<unsigned char> picture;
    picture.SetSize(60, 40);
    SeedRandom(7);
    f.model.Synthesize(picture);
    // Each of the 12 cells has its own colour; count them by their RGB.
    std::vector<int> counts;
    std::vector<int> codes;
    for (int i = 0; i < picture.rows * picture.cols; ++i) {
        // Eight bits per channel give each RGB colour a code of its own.
        const int code = picture.R.data[i] << 16 | picture.G.data[i] << 8 | picture.B.data[i];
        int k = 0;
        // The search stops at codes.size() for a new colour, which is then appended to both
        // vectors to keep their indices in step.
        while (k < static_cast<int>(codes.size()) && codes[k] != code) {
            ++k;
        }
        if (k == static_cast<int>(codes.size())) {
            codes.push_back(code);
            counts.push_back(0);
        }
        ++counts[k];
    }
    ASSERT_EQ(codes.size(), 12u);
    for (const int n : counts) {
        // 2400 pixels over 12 cells average 200 each, so the limits are 140 and 260; the fixed
        // seed keeps the counts repeatable.
        EXPECT_GT(n, 2400 / 12 * 0.7);
        EXPECT_LT(n, 2400 / 12 * 1.3);
    }
}

}  // namespace
