/*
 * Checks discrete distributions made of equally spaced bins, and sampling from them. Setting lays
 * out the bins, BuildSamplingTable normalises them and turns their running sums into a table of
 * bin indices, and SampleFromTable maps one random draw to a table entry and on to a value. The
 * objects draw from one common generator, so tests reseed it with SeedRandom and then call
 * RandomInt to prove how many draws were used. Worked values for seed 1 rest on its first draws
 * 41, 18467, 6334 and 26500.
 */
#include "numeric/zelt_Rand.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Dividing by 32767 maps the largest draw to exactly 1, which is why a table needs an entry for 1
// itself.
constexpr double kStep = 3.051850947599719e-05;  // 1 / 32767

std::string FileText(const std::string& path)
{
    // A file that cannot be opened gives an empty string here, which then fails the caller's
    // comparison.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const std::string& path, const std::string& text)
{
    // The unnamed stream is destroyed at the end of the statement, so the text is written out
    // before the test reads the file.
    std::ofstream(path) << text;
}

std::vector<double> Bins(const DiscretePdf& pdf)
{
    return std::vector<double>(pdf.bins.data, pdf.bins.data + pdf.count);
}

std::vector<int> Table(const ColumnVector<std::int32_t>& table)
{
    return std::vector<int>(table.data, table.data + table.rows);
}

// A distribution with the given bins from 0 with width 1, through the public operations.
DiscretePdf Make(const std::vector<double>& values)
{
    DiscretePdf pdf;
    // The values must not be empty: size() - 1 is unsigned and would wrap to a huge upper end.
    // With n values, 0 to n - 1 by 1 gives n bins.
    pdf.Set(0, static_cast<double>(values.size() - 1), 1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        pdf.SetValue(static_cast<double>(i), values[i]);
    }
    return pdf;
}

// Seed 1 starts with 41, 18467, 6334. Building takes the first two, so 6334 must come next; after
// reseeding, two copy constructions and an assignment must leave 41 still to come. An extra draw
// in either place would shift every later sample of a seeded run.
template <class Pdf>
void ExpectTwoDrawsToBuildAndNoneToCopy(const char* name)
{
    SeedRandom(1);
    Pdf a;
    EXPECT_EQ(a.rng.last, 18467 * kStep) << name;  // the second draw is kept
    EXPECT_EQ(RandomInt(), 6334) << name;
    SeedRandom(1);
    Pdf b(a);
    b = a;
    const Pdf c = b;
    EXPECT_EQ(c.rng.last, a.rng.last) << name;
    EXPECT_EQ(RandomInt(), 41) << name;
}

}  // namespace

TEST(DiscretePdf, EveryKindTakesTwoDrawsToBuildAndNoneToCopy)
{
    ExpectTwoDrawsToBuildAndNoneToCopy<DiscretePdf>("DiscretePdf");
    ExpectTwoDrawsToBuildAndNoneToCopy<DiscretePdfUniform>("DiscretePdfUniform");
    ExpectTwoDrawsToBuildAndNoneToCopy<DiscretePdfGaussian>("DiscretePdfGaussian");
    ExpectTwoDrawsToBuildAndNoneToCopy<DiscretePdfPoisson>("DiscretePdfPoisson");
    ExpectTwoDrawsToBuildAndNoneToCopy<DiscretePdf3D>("DiscretePdf3D");
}

TEST(DiscretePdf, CopiesAreDeep)
{
    DiscretePdf a = Make({1, 2, 3});
    // Building the table also normalises the bins, which is why the copy below holds 1 / 6 for the
    // value that went in as 1.
    a.BuildSamplingTable(true);
    DiscretePdf b;
    b = a;
    a.SetValue(0, 100);
    // Entry 0 named bin 0 when the copy was made; a shared table would now show 2 in b.
    a.table.data[0] = 2;
    EXPECT_EQ(b.count, 3);
    EXPECT_DOUBLE_EQ(b.Value(0), 1.0 / 6);
    EXPECT_EQ(b.table.data[0], 0);

    DiscretePdf3D g;
    // Makes a 2 x 1 x 1 grid, so ndim1 of the copy must be 2.
    g.Set(0, 1, 1, 0, 0, 1, 0, 0, 1);
    g.grid.At(1, 0, 0) = 4;
    const DiscretePdf3D h(g);
    g.grid.At(1, 0, 0) = 0;
    EXPECT_EQ(h.Value(1, 0, 0), 4.0);
    EXPECT_EQ(h.grid.ndim1, 2);
}

TEST(DiscretePdf, SetCountsBinsUpToTheUpperEnd)
{
    struct Case {
        double x1, x2, d;
        int count;
    };
    // Whole steps plus one: 0 to 0.9 by 0.5 is 1.8 steps, so 1 + 1 = 2 bins, and equal ends give a
    // single bin.
    const Case cases[] = {{0, 1, 0.5, 3}, {0, 0.9, 0.5, 2}, {-2, 2, 1, 5}, {3, 3, 1, 1}};
    for (const Case& c : cases) {
        // Starting from seven bins of 5 shows that Set both resizes and clears.
        DiscretePdf pdf = Make({5, 5, 5, 5, 5, 5, 5});
        pdf.Set(c.x1, c.x2, c.d);
        EXPECT_EQ(pdf.count, c.count) << c.x2;
        EXPECT_EQ(pdf.bins.rows, c.count);
        EXPECT_EQ(pdf.x_min, c.x1);
        EXPECT_EQ(pdf.d, c.d);
        EXPECT_EQ(Bins(pdf), std::vector<double>(static_cast<std::size_t>(c.count), 0.0));
    }
    DiscretePdf pdf;
    EXPECT_EQ(pdf.d, 1.0);
    EXPECT_EQ(pdf.count, 0);
    EXPECT_DEATH(pdf.Set(1, 0, 1), "x1<=x2.*zelt_Rand.cpp");
    // One step of -1 plus one gives a count of 0, which is refused as well.
    EXPECT_DEATH(pdf.Set(0, 1, -1), "count>0");
}

TEST(DiscretePdf, NearestBinLookupsAgainstTruncatedLogLookups)
{
    DiscretePdf pdf = Make({0.5, 0, 2, 4});
    // The nearest bin, the lower one on a tie.
    EXPECT_EQ(pdf.Value(1.5), 0.0);
    // The tie at 2.5 goes down to bin 2, while 2.6 is nearer to bin 3.
    EXPECT_EQ(pdf.Value(2.5), 2.0);
    EXPECT_EQ(pdf.Value(2.6), 4.0);
    EXPECT_EQ(pdf.Value(-0.5), 0.0);  // the tie takes bin -1: outside
    EXPECT_EQ(pdf.Value(-0.4), 0.5);
    EXPECT_EQ(pdf.Value(3.6), 0.0);
    // NaN is near no bin, so the lookup must treat it as outside rather than turn it into an
    // index.
    EXPECT_EQ(pdf.Value(NAN), 0.0);

    // LogValue truncates toward zero instead.
    EXPECT_DOUBLE_EQ(pdf.LogValue(-0.5), std::log(0.5));
    // -1e99 takes the place of the logarithm of zero, both outside the bins and for an empty one,
    // so callers get a finite number.
    EXPECT_EQ(pdf.LogValue(-1), -1e99);
    EXPECT_EQ(pdf.LogValue(1.2), -1e99);  // an empty bin
    EXPECT_DOUBLE_EQ(pdf.LogValue(2.9), std::log(2.0));
    EXPECT_EQ(pdf.LogValue(4), -1e99);
    // Uses the truncated lookup too: 2.9 falls in bin 2, and 2 to the power 1/2 is the square
    // root. The nearest bin would have given 2 from 4.
    EXPECT_DOUBLE_EQ(pdf.TemperedValue(2.9, 2), std::sqrt(2.0));

    // Forward difference: log 4 - log 2 = log 2. Bin 3 has no upper neighbour, so it uses the same
    // pair backward.
    EXPECT_DOUBLE_EQ(pdf.LogDerivative(2), std::log(2.0));
    EXPECT_DOUBLE_EQ(pdf.LogDerivative(3), std::log(2.0));  // backward at the top

    // The running sums of the bins are 0.5, 0.5, 2.5 and 6.5; the position is first taken to its
    // nearest bin, and one below bin 0 gives 0.
    EXPECT_EQ(pdf.Cumulative(-0.6), 0.0);
    EXPECT_EQ(pdf.Cumulative(1.4), 0.5);
    EXPECT_EQ(pdf.Cumulative(2.4), 2.5);  // bins 0 to 2, the nearest included
    EXPECT_EQ(pdf.Cumulative(2.5), 2.5);  // the tie stays with bin 2
    EXPECT_EQ(pdf.Cumulative(2.6), 6.5);
    EXPECT_EQ(pdf.Cumulative(100), 6.5);  // clamped to the last bin
}

TEST(DiscretePdf, WritesOutsideTheBinsAreIgnored)
{
    DiscretePdf pdf = Make({1, 1, 1});
    // -0.6 rounds to bin -1 and 2.6 to bin 3, both outside the three bins, so neither write may
    // land on an end bin.
    pdf.SetValue(-0.6, 9);
    pdf.AddValue(2.6, 9);
    pdf.SetValue(2.5, 7);  // the tie stays inside
    pdf.AddValue(0.4, 2);
    EXPECT_EQ(Bins(pdf), (std::vector<double>{3, 1, 7}));
}

TEST(DiscretePdf, NormalizeAndFill)
{
    DiscretePdf pdf;
    pdf.Set(0, 3, 1);
    // All bins are zero here. False tells the caller that there was no sum to divide by.
    EXPECT_FALSE(pdf.Normalize());
    EXPECT_EQ(pdf.Fill(2), 4);
    EXPECT_TRUE(pdf.Normalize());
    EXPECT_EQ(Bins(pdf), std::vector<double>(4, 0.25));
    DiscretePdf none;
    EXPECT_EQ(none.Fill(1), 0);
    EXPECT_FALSE(none.Normalize());
}

TEST(DiscretePdf, FineTableOfEqualBins)
{
    DiscretePdf pdf = Make({1, 1, 1, 1});
    pdf.BuildSamplingTable(true);
    EXPECT_EQ(pdf.resolution, 0.001);
    // A resolution of 0.001 gives 1000 steps and one more entry for a draw of exactly 1.
    ASSERT_EQ(pdf.table.rows, 1001);
    std::vector<int> expected(1001, 0);
    for (int i = 0; i < 1000; ++i) {
        // Entry i belongs to the first bin whose running sum exceeds i * 0.001. Entry 249 is still
        // below 0.25, while entry 250 equals it and so moves on to bin 1.
        expected[static_cast<std::size_t>(i)] = i / 250;
    }
    EXPECT_EQ(Table(pdf.table), expected);  // entry 1000 stays 0: the sum is exactly 1
    EXPECT_EQ(Bins(pdf), std::vector<double>(4, 0.25));
}

TEST(DiscretePdf, CoarseTableSizeComesFromTheTruncatedReciprocal)
{
    struct Case {
        int count;
        int size;
    };
    // 0.1 / count rounds so that some counts get 10*count entries, not 10*count + 1.
    const Case cases[] = {{1, 11}, {4, 41}, {10, 101}, {11, 110}, {21, 210}, {30, 301}};
    for (const Case& c : cases) {
        DiscretePdf pdf = Make(std::vector<double>(static_cast<std::size_t>(c.count), 1.0));
        pdf.BuildSamplingTable(false);
        // The table size comes from dividing 1 by this rounded number and dropping the fraction.
        // For 11 bins the quotient falls just short of 110, so 109 + 1 = 110 entries result.
        EXPECT_EQ(pdf.resolution, 0.1 / c.count);
        EXPECT_EQ(pdf.table.rows, c.size) << c.count;
    }
    DiscretePdf two = Make({1, 3});  // resolution 0.05: 21 entries
    two.BuildSamplingTable(false);
    std::vector<int> expected(21, 1);
    // The bins become 0.25 and 0.75, so entries 0 to 4, for 0 to 0.2, name bin 0, and from entry 5
    // on, 0.25, bin 1 takes over.
    for (int i = 0; i < 5; ++i) {
        expected[static_cast<std::size_t>(i)] = 0;
    }
    // Entry 20 represents exactly 1, which no running sum exceeds, so it keeps its starting 0.
    expected[20] = 0;
    EXPECT_EQ(Table(two.table), expected);
}

TEST(DiscretePdf, SampleDrawsOnceUnlessTheBinIsEmpty)
{
    // The shares are 0.25, 0.25 and 0.5. The first draw, about 0.001, falls in bin 0, and the
    // second, about 0.564, is past the 0.5 of the first two bins.
    DiscretePdf pdf = Make({1, 1, 2});
    SeedRandom(1);
    EXPECT_EQ(pdf.Sample(), 0.0);         // u = 41/32767
    EXPECT_EQ(pdf.Sample(), 2.0);         // u = 18467/32767
    EXPECT_EQ(RandomInt(), 6334);         // one draw each
    EXPECT_DOUBLE_EQ(pdf.Value(2), 0.5);  // normalised by the sampling

    DiscretePdf holed = Make({0, 1, 1});
    SeedRandom(20057);               // its first value is 0, which lands on the empty bin 0
    EXPECT_EQ(holed.Sample(), 1.0);  // the second draw, 7834/32767, decides
    // Getting 4845 here shows that the retry cost exactly one further draw.
    EXPECT_EQ(RandomInt(), 4845);
}

TEST(DiscretePdf, SampleFromTableReadsTheEntryOfOneDraw)
{
    DiscretePdfUniform coin;
    coin.Set(0, 1, 1);  // a fair choice between 0 and 1
    // The entry is the draw divided by 0.001, cut to a whole number: 41 / 32767 is 0.00125, so
    // entry 1. Entries below 500 name bin 0 and the rest bin 1.
    SeedRandom(1);
    EXPECT_EQ(coin.SampleFromTable(), 0.0);  // entry 1
    EXPECT_EQ(coin.SampleFromTable(), 1.0);  // entry 563
    EXPECT_EQ(coin.SampleFromTable(), 0.0);  // entry 193
    EXPECT_EQ(RandomInt(), 26500);

    DiscretePdf shifted = Make({1, 1});
    shifted.x_min = 10;
    shifted.d = 0.5;
    shifted.BuildSamplingTable(true);
    SeedRandom(1);
    // Uses up the first draw, so the second, entry 563, picks bin 1: 10 + 1 * 0.5 = 10.5.
    shifted.SampleFromTable();
    EXPECT_EQ(shifted.SampleFromTable(), 10.5);

    DiscretePdf unbuilt;  // no table yet
    // -1 marks a missing table. A distribution whose range covers -1 can also give it as a true
    // sample, so it is no proof of failure by itself.
    EXPECT_EQ(unbuilt.SampleFromTable(), -1.0);

    // A draw beyond the last entry is outside, not the entry after it.
    DiscretePdf cut = Make({1, 1});
    cut.table.SetDimension(2, 1);
    cut.table.data[0] = 1;
    cut.table.data[1] = 0;
    // With this step the second draw, about 0.564, gives 0.564 / 0.25 = 2.25 and so entry 2, just
    // past the table's two rows.
    cut.resolution = 0.25;
    SeedRandom(1);
    EXPECT_EQ(cut.SampleFromTable(), 1.0);   // 41 / 32767: entry 0
    EXPECT_EQ(cut.SampleFromTable(), -1.0);  // 18467 / 32767: entry 2 of 2
    // Both calls took one draw, including the one that returned -1, so the sequence stays in step
    // whatever the result.
    EXPECT_EQ(RandomInt(), 6334);
}

TEST(DiscretePdf, SetFromDataMakesOneBinPerElement)
{
    Matrix<int> counts(2, 2);
    for (int k = 0; k < 4; ++k) {
        // 1 to 4 add up to 10, which gives the shares 0.1 to 0.4 expected below, in storage order.
        counts.data[k] = k + 1;
    }
    Matrix<float> weights(1, 3);
    weights.data[0] = 0;
    weights.data[1] = 1;
    weights.data[2] = 3;

    DiscretePdf a;
    EXPECT_EQ(a.SetFromData(counts), 4);
    EXPECT_EQ(a.x_min, 0.0);
    EXPECT_EQ(a.d, 1.0);
    const std::vector<double> expected = {0.1, 0.2, 0.3, 0.4};
    for (int i = 0; i < 4; ++i) {
        EXPECT_DOUBLE_EQ(a.bins.data[i], expected[static_cast<std::size_t>(i)]);
    }
    ASSERT_EQ(a.table.rows, 1001);
    // The running sums are 0.1, 0.3, 0.6 and 1: 0.05 falls in bin 0, 0.15 in bin 1 and 0.999 in
    // bin 3.
    EXPECT_EQ(a.table.data[50], 0);
    EXPECT_EQ(a.table.data[150], 1);
    EXPECT_EQ(a.table.data[999], 3);

    DiscretePdfGaussian g;  // the layout is the same whatever the kind
    EXPECT_EQ(g.SetFromData(weights), 3);
    EXPECT_EQ(g.x_min, 0.0);
    EXPECT_EQ(Bins(g), (std::vector<double>{0, 0.25, 0.75}));
    // Bin 0 is empty, so its sum of 0 does not exceed entry 0, and the first entry already names
    // bin 1.
    EXPECT_EQ(g.table.data[0], 1);
}

TEST(DiscretePdfUniform, SetMakesEqualBinsAndTheFineTable)
{
    DiscretePdfUniform u;
    // (5 - 2) / 0.5 is 6 steps, so 7 bins of 1/7 each.
    u.Set(2, 5, 0.5);
    EXPECT_EQ(u.count, 7);
    EXPECT_EQ(u.center, 3.5);
    EXPECT_EQ(u.width, 3.0);
    EXPECT_EQ(u.x_min, 2.0);
    EXPECT_EQ(u.d, 0.5);
    for (double b : Bins(u)) {
        EXPECT_DOUBLE_EQ(b, 1.0 / 7);
    }
    EXPECT_EQ(u.table.rows, 1001);
    // The first six bins reach 6/7, about 0.857, so 0.999 belongs to the last one.
    EXPECT_EQ(u.table.data[999], 6);

    // DiscretePdf::Set ends the process on a reversed range, but this kind accepts it and becomes
    // empty.
    u.Set(3, 1, 1);  // an empty range: no bins, no failure
    EXPECT_EQ(u.count, 0);
    EXPECT_EQ(u.Value(3), 0.0);
}

TEST(DiscretePdfGaussian, SetSpansSixDeviationsAroundTheMean)
{
    struct Case {
        double mean, sigma, d;
        int count;
        double x_min;
    };
    // The count is 6 * sigma / d cut to a whole number, plus one, and x_min lies (count - 1) / 2
    // steps below the mean. For 10, 2, 1 that is 12 + 1 = 13 bins from 10 - 6 = 4.
    const Case cases[] = {{0, 1, 1, 7, -3}, {0, 1, 0.5, 13, -3}, {10, 2, 1, 13, 4}};
    for (const Case& c : cases) {
        DiscretePdfGaussian g;
        g.Set(c.mean, c.sigma, c.d);
        EXPECT_EQ(g.count, c.count);
        EXPECT_EQ(g.x_min, c.x_min);
        EXPECT_EQ(g.mean, c.mean);
        EXPECT_EQ(g.sigma, c.sigma);
        const std::vector<double> bins = Bins(g);
        double sum = 0;
        for (int i = 0; i < c.count; ++i) {
            EXPECT_NEAR(bins[static_cast<std::size_t>(i)],
                        bins[static_cast<std::size_t>(c.count - 1 - i)], 1e-15);
            sum += bins[static_cast<std::size_t>(i)];
        }
        EXPECT_NEAR(sum, 1.0, 1e-12);  // normalised by the table build
        const std::size_t centre = static_cast<std::size_t>(c.count / 2);
        EXPECT_EQ(g.Value(c.mean), bins[centre]);
        // One bin away from the mean the density drops by exp(-t * t / 2), where t is the step in
        // units of sigma. Normalising cancels out of the ratio.
        const double t = c.d / c.sigma;
        EXPECT_NEAR(bins[centre] / bins[centre + 1], std::exp(t * t / 2), 1e-12);
        EXPECT_EQ(g.table.rows, 1001);
    }
    // An even count: the integer halving puts the mean on bin 1 of 4, not between bins.
    DiscretePdfGaussian even;
    // 6 * 0.5 / 1 + 1 = 4 bins, and (4 - 1) / 2 is 1, so they stand at -1, 0, 1 and 2: one below
    // the mean and two above.
    even.Set(0, 0.5, 1);
    ASSERT_EQ(even.count, 4);
    EXPECT_EQ(even.x_min, -1.0);
    const std::vector<double> eb = Bins(even);
    EXPECT_NEAR(eb[0], eb[2], 1e-15);
    EXPECT_GT(eb[1], eb[0]);
    EXPECT_NEAR(eb[1] / eb[0], std::exp(2.0), 1e-12);  // t = 1, sigma 0.5
    EXPECT_NEAR(eb[0] / eb[3], std::exp(6.0), 1e-9);   // t = 2 against t = 1
    EXPECT_EQ(even.Value(0), eb[1]);

    DiscretePdfGaussian flat;
    // -6 + 1 is not positive, so there are no bins and no table is built.
    flat.Set(5, -1, 1);  // no bins: nothing beyond the fields
    EXPECT_EQ(flat.bins.rows, 0);
    EXPECT_EQ(flat.table.rows, 0);
}

TEST(DiscretePdfGaussian, BinsAreEachTheirOwnDensityBitForBit)
{
    // Each bin against the density at its position, normalised in bin order: whole-number
    // steps about 0 (whose halves mirror each other) with odd and even counts, and means and
    // steps off them.
    const struct {
        double mean, sigma, d;
    } cases[] = {{0, 1e-6, 1}, {0, 0.4, 1},  {0, 0.5, 1},  {0, 1, 1},
                 {0, 2.7, 1},  {0, 13.3, 1}, {0, 41.9, 1}, {-0.0, 5.25, 1},
                 {0, 3, 0.5},  {0.5, 3, 1},  {7, 2, 1},    {-3, 9.1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mean << " " << c.sigma << " " << c.d);
        DiscretePdfGaussian g;
        g.Set(c.mean, c.sigma, c.d);
        std::vector<double> expected;
        double sum = 0;
        for (int i = 0; i < g.count; ++i) {
            // Keep this order of operations: the comparison is bit for bit, and an equal formula
            // grouped another way may round differently.
            const double t = i * c.d + g.x_min - c.mean;
            expected.push_back(std::exp(-t * t / (2 * c.sigma * c.sigma)) /
                               (std::sqrt(2 * std::numbers::pi) * c.sigma));
            sum += expected.back();
        }
        for (double& v : expected) {
            // Each value is divided by the sum; multiplying by its reciprocal could change the
            // last bit.
            v /= sum;
        }
        const std::vector<double> bins = Bins(g);
        ASSERT_EQ(bins.size(), expected.size());
        // memcmp also tells 0.0 from -0.0, which == does not. The size check above keeps it inside
        // both arrays.
        EXPECT_EQ(std::memcmp(bins.data(), expected.data(), bins.size() * sizeof(double)), 0);
    }
}

TEST(DiscretePdfPoisson, SetLambdaGivesTheProbabilitiesOfEachCount)
{
    DiscretePdfPoisson p;
    p.SetLambda(10);
    ASSERT_EQ(p.count, 200);
    EXPECT_EQ(p.x_min, 0.0);
    EXPECT_EQ(p.d, 1.0);
    const std::vector<double> bins = Bins(p);
    const auto top = std::max_element(bins.begin(), bins.end()) - bins.begin();
    // Each probability is the one before it times lambda / k, which is 1 at k = 10. Bins 9 and 10
    // are therefore equal in theory, and rounding decides which is larger.
    EXPECT_TRUE(top == 9 || top == 10) << top;
    EXPECT_NEAR(bins[9] / bins[10], 1.0, 1e-12);
    EXPECT_NEAR(bins[0], std::exp(-10.0), 1e-15);
    // Factorials beyond 170 exceed the range of a double, while 10 to the power 199 does not, so
    // the quotient is 0.
    EXPECT_EQ(bins[199], 0.0);  // the factorial has overflowed: no probability left

    // For lambda 3 both powers overflow far in the tail; the table must still be built.
    DiscretePdfPoisson q;
    q.SetLambda(3);
    ASSERT_EQ(q.count, 666);
    for (double b : Bins(q)) {
        // 3 to the power k also overflows from k = 647, and infinity divided by infinity is NaN. A
        // single NaN would spread through the sum to every bin and to the table.
        ASSERT_TRUE(std::isfinite(b));
    }
    // lambda / k is 1 at k = 3, so counts 2 and 3 are equally likely.
    EXPECT_NEAR(q.bins.data[2], q.bins.data[3], 1e-12);
    EXPECT_EQ(q.table.data[0], 0);
    EXPECT_GE(q.table.data[999], 7);
}

TEST(DiscretePdf, TextFileHasTheStreamsDefaultForm)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("tessel_pdf.txt");
    DiscretePdf pdf;
    pdf.Set(-1, 1, 0.5);
    const double values[] = {0.25, 0.5, 1.0 / 3, 1e-7, 123456789};
    for (int i = 0; i < 5; ++i) {
        pdf.bins.data[i] = values[i];
    }
    ASSERT_TRUE(pdf.Write(path.c_str()));
    // The lines are x_min, d, count and then the bins. Streams print six significant digits by
    // default, so 1/3 is stored as 0.333333 and does not come back exactly.
    EXPECT_EQ(FileText(path), "-1\n0.5\n5\n0.25\n0.5\n0.333333\n1e-07\n1.23457e+08\n");

    DiscretePdf read = Make({9});
    // Gives the single bin an 11-entry table. It is still there after Read brings in five bins, so
    // a caller must rebuild it before sampling from the table.
    read.BuildSamplingTable(false);
    ASSERT_TRUE(read.Read(path.c_str()));
    EXPECT_EQ(read.x_min, -1.0);
    EXPECT_EQ(read.d, 0.5);
    EXPECT_EQ(read.count, 5);
    EXPECT_EQ(read.bins.rows, 5);
    EXPECT_EQ(read.bins.data[2], 0.333333);
    EXPECT_EQ(read.table.rows, 11);  // the table is not rebuilt
    EXPECT_FALSE(pdf.Write("/nonexistent-folder/pdf.txt"));
    EXPECT_FALSE(read.Read("/nonexistent-folder/pdf.txt"));

    DiscretePdf empty;
    ASSERT_TRUE(empty.Write(path.c_str()));
    EXPECT_EQ(FileText(path), "0\n1\n0\n");
    ASSERT_TRUE(read.Read(path.c_str()));
    // A count of 0 is a valid file: it empties the distribution, unlike the malformed ones in the
    // next test.
    EXPECT_EQ(read.count, 0);
    EXPECT_EQ(read.Value(0), 0.0);
    std::filesystem::remove(path);
}

TEST(DiscretePdf, MalformedTextFilesAreRejectedAndChangeNothing)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("tessel_pdf_bad.txt");
    const char* files[] = {
        "",                       // empty
        "0\n1\n3\n0.5\n0.5\n",    // two values of three
        "0\n1\n",                 // no count
        "0\n1\n-2\n",             // negative count
        "0\n1\n2.5\n1\n1\n",      // count that is not an integer
        "0\nx\n1\n1\n",           // garbage width
        "0\n1\n2\n1\n1e\n",       // garbage value
        "0\n1\n2147483647\n1\n",  // a huge count in a short file
    };
    for (const char* text : files) {
        WriteText(path, text);
        DiscretePdf pdf = Make({1, 2});
        // The files below start with 0, so an x_min of 4 shows whether a rejected file changed it
        // before the fault was found.
        pdf.x_min = 4;
        EXPECT_FALSE(pdf.Read(path.c_str())) << '"' << text << '"';
        EXPECT_EQ(pdf.x_min, 4.0);
        EXPECT_EQ(pdf.d, 1.0);
        EXPECT_EQ(pdf.count, 2);
        EXPECT_EQ(Bins(pdf), (std::vector<double>{1, 2}));
    }
    std::filesystem::remove(path);
    DiscretePdf pdf = Make({1, 2});
    EXPECT_FALSE(pdf.Read(nullptr)) << "no name";
    EXPECT_EQ(pdf.count, 2);
    EXPECT_EQ(Bins(pdf), (std::vector<double>{1, 2}));
}

TEST(DiscretePdf3D, SetLookupAndCellIndex)
{
    DiscretePdf3D pdf;
    // Each axis takes a lower end, an upper end and a step, counted like the bins in one
    // dimension: 2, 3 and 2 cells.
    pdf.Set(0, 1, 1, 0, 2, 1, 0, 0.5, 0.5);
    EXPECT_EQ(pdf.grid.ndim1, 2);
    EXPECT_EQ(pdf.grid.ndim2, 3);
    EXPECT_EQ(pdf.grid.ndim3, 2);
    EXPECT_EQ(pdf.Value(1, 2, 0.5), 0.0);
    pdf.grid.At(1, 2, 1) = 5;
    EXPECT_EQ(pdf.Value(1, 2, 0.5), 5.0);
    // Along the third axis 0.74 / 0.5 is 1.48, nearest to index 1; along the first the tie at 1.5
    // goes down to 1.
    EXPECT_EQ(pdf.Value(1.5, 2.4, 0.74), 5.0);  // nearest per axis, lower on a tie
    EXPECT_EQ(pdf.Value(1.6, 2, 0.5), 0.0);     // outside along x
    int i = 0;
    int j = 0;
    int k = 0;
    // -0.6 goes to -1, and 0.25 / 0.5 is a tie that goes down to 0. Callers have to check the
    // indices before they use them on the grid.
    pdf.CellIndex(i, j, k, -0.6, 7, 0.25);
    EXPECT_EQ(i, -1);  // not checked against the grid
    EXPECT_EQ(j, 7);
    EXPECT_EQ(k, 0);
    pdf.CellIndex(i, j, k, 0.5, 1.6, 0.8);  // nearest along every axis, lower on a tie
    EXPECT_EQ(i, 0);
    EXPECT_EQ(j, 2);
    EXPECT_EQ(k, 2);
    pdf.CellIndex(i, j, k, 0.6, 1.5, 0.75);
    EXPECT_EQ(i, 1);
    EXPECT_EQ(j, 1);
    EXPECT_EQ(k, 1);

    DiscretePdf3D bad;
    // Each axis has a check of its own: a range from 1 down to 0 by 1 gives -1 + 1 = 0 cells.
    EXPECT_DEATH(bad.Set(1, 0, 1, 0, 0, 1, 0, 0, 1), "dim1>0");
    EXPECT_DEATH(bad.Set(0, 0, 1, 1, 0, 1, 0, 0, 1), "dim2>0");
    EXPECT_DEATH(bad.Set(0, 0, 1, 0, 0, 1, 1, 0, 1), "dim3>0");
}

TEST(DiscretePdf3D, TableNamesLinearCellIndices)
{
    DiscretePdf3D pdf;
    pdf.Set(0, 1, 1, 0, 0, 1, 0, 1, 1);  // 2 x 1 x 2
    pdf.grid.At(0, 0, 1) = 1;
    pdf.grid.At(1, 0, 1) = 3;
    pdf.BuildSamplingTable();
    // Four cells give a step of 0.1 / 4, so the table has 40 + 1 entries.
    EXPECT_EQ(pdf.resolution, 1.0 / 40);
    ASSERT_EQ(pdf.table.rows, 41);
    std::vector<int> expected(41, 0);
    for (int t = 0; t < 40; ++t) {
        // Cell (0, 0, 1) has linear index 1 and a quarter of the weight, so it takes entries 0 to
        // 9. Cell (1, 0, 1) has index 3 and takes 10 to 39.
        expected[static_cast<std::size_t>(t)] = t < 10 ? 1 : 3;
    }
    EXPECT_EQ(Table(pdf.table), expected);
    EXPECT_EQ(pdf.Value(1, 0, 1), 0.75);  // normalised

    // Slice index outermost: cell (i, j, k) of an nx x ny x nz grid is k + (j + i*ny)*nz.
    DiscretePdf3D wide;
    wide.Set(0, 1, 1, 0, 2, 1, 0, 1, 1);  // 2 x 3 x 2
    // 1 + (2 + 0 * 3) * 2 = 5, and for the cell below 0 + (0 + 1 * 3) * 2 = 6. Equal weights split
    // the 120 steps at entry 60.
    wide.grid.At(0, 2, 1) = 1;            // linear index 5
    wide.grid.At(1, 0, 0) = 1;            // linear index 6
    wide.BuildSamplingTable();
    ASSERT_EQ(wide.table.rows, 121);
    EXPECT_EQ(wide.table.data[0], 5);
    EXPECT_EQ(wide.table.data[59], 5);
    EXPECT_EQ(wide.table.data[60], 6);
    EXPECT_EQ(wide.table.data[119], 6);
    EXPECT_EQ(wide.table.data[120], 0);  // probability 1.0: no sum exceeds it

    DiscretePdf3D empty;
    empty.Set(0, 0, 1, 0, 0, 1, 0, 0, 1);
    // A grid that sums to zero must stay zero rather than become NaN.
    empty.Normalize();
    EXPECT_EQ(empty.Value(0, 0, 0), 0.0);
}

TEST(DiscretePdf, DrawsTakenElsewhereGiveTheTableSamplesBitForBit)
{
    // Fine tables (the looked-up division), coarse ones, one whose table ends short of the
    // last draws and one that never built a table.
    DiscretePdfGaussian fine;
    fine.Set(-3.5, 7.25, 1.0);
    DiscretePdfGaussian narrow;
    // So small a sigma leaves a single bin, since 6 * sigma / d is cut to 0.
    narrow.Set(0, 1e-6, 1.0);
    DiscretePdf coarse;
    coarse.Set(2, 12, 0.5);
    for (int i = 0; i < coarse.count; ++i) {
        coarse.bins.data[i] = 1 + (i * 7) % 5;
    }
    coarse.BuildSamplingTable(false);
    DiscretePdf cut = coarse;
    // Half the table with an unchanged resolution: draws above about 0.5 point past its end and
    // must give -1 in both ways of sampling.
    cut.table.SetDimension(coarse.table.rows / 2, 1);
    for (int i = 0; i < cut.table.rows; ++i) {
        cut.table.data[i] = coarse.table.data[i];
    }
    DiscretePdf bare;
    struct Case {
        const char* what;
        DiscretePdf* pdf;
    } cases[] = {{"fine", &fine},
                 {"narrow", &narrow},
                 {"coarse", &coarse},
                 {"short table", &cut},
                 {"no table", &bare}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The copy is taken before any sampling, so its last value can only come from
        // ValuesOfDraws.
        DiscretePdf drawn = *c.pdf;
        SeedRandom(2000);
        std::vector<double> expected;
        for (int n = 0; n < 40000; ++n) {
            expected.push_back(c.pdf->SampleFromTable());
        }
        const int after = RandomInt();
        SeedRandom(2000);
        std::vector<int> draws(40000);
        RandomInts(draws.data(), 40000);
        // Drawing in bulk must leave the generator in the same state as 40000 single draws.
        EXPECT_EQ(RandomInt(), after);
        // Every other value through a stride, the rest one by one.
        std::vector<double> got(40000, 0.0);
        drawn.ValuesOfDraws(draws.data(), 20000, 2, got.data());
        // The stride applies to the draws and to the results alike. This call fills the odd places
        // and ends on the final draw, which is what makes the last values agree below.
        drawn.ValuesOfDraws(draws.data() + 1, 20000, 2, got.data() + 1);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(drawn.rng.last, c.pdf->rng.last);
    }
    // Every generator value, not only those a seed reaches.
    std::vector<int> all(32768);
    // The generator's values run from 0 to 32767, so this covers every possible entry of the fine
    // table lookup.
    for (int k = 0; k < 32768; ++k) {
        all[static_cast<std::size_t>(k)] = k;
    }
    std::vector<double> got(32768, 0.0);
    fine.ValuesOfDraws(all.data(), 32768, 1, got.data());
    for (int k = 0; k < 32768; ++k) {
        // The expected value repeats the plain division and truncation, whichever way
        // ValuesOfDraws finds its index.
        const double i = std::trunc(UniformOfDraw(k) / fine.resolution);
        ASSERT_EQ(got[static_cast<std::size_t>(k)],
                  fine.table.data[static_cast<int>(i)] * fine.d + fine.x_min)
            << k;
    }
}

TEST(DiscretePdf, FineTableIndexIsTheTruncatedQuotientOfEveryGeneratorValue)
{
    for (int k = 0; k < 32768; ++k) {
        ASSERT_EQ(FineTableIndex(k), static_cast<int>(std::trunc(UniformOfDraw(k) / 0.001))) << k;
    }
    // The largest draw reaches entry 1000, the last of the 1001, so no draw runs past a fine
    // table.
    EXPECT_EQ(FineTableIndex(32767), 1000);
}

TEST(DiscretePdf, SamplingTableEntriesAreTheFirstBinsWhoseSumsExceedThem)
{
    // The table of each case against its entry-by-entry definition: fine and coarse
    // resolutions, a single bin, empty bins between full ones, bins that do not normalise
    // (all zero) and sums that rounding leaves short of 1.
    const auto expected_table = [](DiscretePdf pdf, bool fine) {
        const double resolution = fine ? 0.001 : 0.1 / pdf.count;
        // For 0.001 this is 1 + 1000 = 1001 entries; the rounding of the coarse step can make it
        // one fewer than 10 * count + 1.
        const int n = static_cast<int>(1 - std::trunc(-1 / resolution));
        // pdf was passed by value, so normalising here leaves the caller's bins as they were.
        pdf.Normalize();
        std::vector<int> t(static_cast<std::size_t>(n), 0);
        double s = 0;
        int i = 0;
        for (int j = 0; j < pdf.count; ++j) {
            s += pdf.bins.data[j];
            // i runs on from bin to bin: an empty bin gets no entry, and a bin narrower than the
            // step may get none either. Entries that no sum exceeds stay 0.
            while (i * resolution < s && i < n) {
                t[static_cast<std::size_t>(i++)] = j;
            }
        }
        return t;
    };
    const struct {
        const char* what;
        int count;
        std::function<double(int)> bin;
    } cases[] = {
        {"one bin", 1, [](int) { return 2.0; }},
        {"gaussian-like", 61, [](int j) { return std::exp(-(j - 30) * (j - 30) / 200.0); }},
        {"gaps", 40, [](int j) { return j % 7 == 0 ? 0.0 : 1.0 + j % 3; }},
        {"all zero", 12, [](int) { return 0.0; }},
        {"tenths", 10, [](int) { return 0.1; }},
        {"wide", 1500, [](int j) { return 1.0 / (1 + j); }},
        {"spike", 33, [](int j) { return j == 32 ? 1e9 : 1e-9; }},
    };
    for (const auto& c : cases) {
        for (bool fine : {true, false}) {
            SCOPED_TRACE(testing::Message() << c.what << (fine ? " fine" : " coarse"));
            DiscretePdf pdf;
            pdf.Set(0, c.count - 1, 1.0);
            for (int j = 0; j < c.count; ++j) {
                pdf.bins.data[j] = c.bin(j);
            }
            // Taken before the build, because the build normalises the bins of pdf itself.
            const std::vector<int> expected = expected_table(pdf, fine);
            pdf.BuildSamplingTable(fine);
            EXPECT_EQ(Table(pdf.table), expected);
            // A second build writes over the old table.
            const std::vector<int> again = expected_table(pdf, fine);
            pdf.BuildSamplingTable(fine);
            EXPECT_EQ(Table(pdf.table), again);
        }
    }
}

TEST(DiscretePdf, SamplesFromTableAreTheTableSamplesInTurn)
{
    // Fine and coarse tables, a table never built (every sample -1) and counts around the
    // chunk the draws are taken in: the same values, generator state and last value.
    DiscretePdfGaussian fine;
    fine.Set(3.5, 4.0, 1.0);
    DiscretePdfGaussian coarse;
    coarse.Set(-2, 7.0, 0.5);
    // Set has already built a fine table; this replaces it with a coarse one.
    coarse.BuildSamplingTable(false);
    DiscretePdf unbuilt;
    const struct {
        const char* what;
        DiscretePdf* pdf;
    } cases[] = {{"fine", &fine}, {"coarse", &coarse}, {"never built", &unbuilt}};
    for (const auto& c : cases) {
        // 63, 64 and 65 lie just around a chunk boundary, 200 needs several chunks, and 0 must
        // take no draw at all.
        for (const int n : {0, 1, 63, 64, 65, 200}) {
            SCOPED_TRACE(testing::Message() << c.what << " " << n);
            std::vector<double> expected(static_cast<std::size_t>(n));
            // No draw can give -9, so with n = 0 it shows that last was left alone. It is set
            // again before the second run so that both start alike.
            c.pdf->rng.last = -9;
            SeedRandom(1234u + static_cast<unsigned>(n));
            for (double& v : expected) {
                v = c.pdf->SampleFromTable();
            }
            const double expected_last = c.pdf->rng.last;
            const int expected_next = RandomInt();
            // The filler 42 would show up at any place SamplesFromTable failed to write.
            std::vector<double> got(static_cast<std::size_t>(n), 42.0);
            c.pdf->rng.last = -9;
            SeedRandom(1234u + static_cast<unsigned>(n));
            c.pdf->SamplesFromTable(n, got.data());
            // The same next value after both runs means that drawing in chunks took neither too
            // many numbers nor too few.
            EXPECT_EQ(RandomInt(), expected_next);
            EXPECT_EQ(c.pdf->rng.last, expected_last);
            EXPECT_EQ(got, expected);
        }
    }
}
