/*
 * Exercises a histogram of equally wide bins plus two masses for what falls below and above them:
 * layout, normalising, text output and input, lookups, addition and copying. Make builds inputs,
 * while Bins and ExpectSame compare results. Read and Write work on C streams, so the text tests
 * go through real files: WrittenText captures what Write gives and TextFile hands text back to
 * Read.
 */
#include "numeric/mcmcHistogram.h"
#include "tests/support/ScratchFolder.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

// A histogram with the given bins and fields, built through the public operations.
mcmcHistogram Make(double x_min, double d, std::vector<double> bins, double below = 0,
                   double above = 0)
{
    mcmcHistogram h;
    // SetCount comes first because the loop below writes straight into the bins array it provides.
    h.SetCount(static_cast<int>(bins.size()));
    for (std::size_t i = 0; i < bins.size(); ++i) {
        h.bins[i] = bins[i];
    }
    h.x_min = x_min;
    h.d = d;
    h.below = below;
    h.above = above;
    return h;
}

// Gives an empty vector when bins is null, so a histogram that never got bins can be compared like
// the others.
std::vector<double> Bins(const mcmcHistogram& h)
{
    return std::vector<double>(h.bins, h.bins + (h.bins != nullptr ? h.count : 0));
}

// Leaves out mean and ignore_outside: the text block does not carry mean, so a histogram read back
// could not match on it. The copy test checks both fields itself.
void ExpectSame(const mcmcHistogram& a, const mcmcHistogram& b)
{
    EXPECT_EQ(a.count, b.count);
    EXPECT_EQ(Bins(a), Bins(b));
    EXPECT_EQ(a.x_min, b.x_min);
    EXPECT_EQ(a.d, b.d);
    EXPECT_EQ(a.below, b.below);
    EXPECT_EQ(a.above, b.above);
}

// Text written to a temporary file and reopened for reading, as the model files are.
class TextFile {
public:
    explicit TextFile(const std::string& text)
        : m_path(m_scratch.Path("tessel_histogram.txt"))
    {
        std::FILE* out = std::fopen(m_path.c_str(), "w");
        std::fputs(text.c_str(), out);
        std::fclose(out);
        m_file = std::fopen(m_path.c_str(), "r");
    }
    ~TextFile()
    {
        // The stream is closed before its file is removed, since some systems refuse to delete an
        // open file. m_scratch is destroyed after this body, so the folder outlasts the file.
        std::fclose(m_file);
        std::filesystem::remove(m_path);
    }
    std::FILE* get() const { return m_file; }

private:
    // Must stay declared before m_path, whose initialiser calls m_scratch.Path: members are built
    // in declaration order.
    tessel::test::ScratchFolder m_scratch;
    std::string m_path;
    std::FILE* m_file;
};

std::string WrittenText(mcmcHistogram& h)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("tessel_histogram_out.txt");
    std::FILE* out = std::fopen(path.c_str(), "w");
    EXPECT_EQ(h.Write(out), h.count);
    // Closing flushes the buffered text; reading the path before that could miss the end of it.
    std::fclose(out);
    std::string text;
    std::FILE* in = std::fopen(path.c_str(), "r");
    for (int c = std::fgetc(in); c != EOF; c = std::fgetc(in)) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(in);
    std::filesystem::remove(path);
    return text;
}

}  // namespace

TEST(mcmcHistogram, SetMakesBinsUpToTheUpperEndAllZero)
{
    struct Case {
        double x1, x2, d;
        int count;
    };
    // The count is the whole number of steps that fit, plus one. 0 to 0.99 by 0.25 gives 3.96, so
    // 3 + 1 = 4 bins; 35 to 255 by 6 gives 36.67, so 37.
    const Case cases[] = {{0, 1, 0.25, 5}, {0, 0.99, 0.25, 4}, {35, 255, 6, 37}, {2, 2, 1, 1}};
    for (const Case& c : cases) {
        mcmcHistogram h;
        // Old bins and outside masses of 7 are put in place first, so the zeros checked below must
        // come from Set.
        h.SetCount(3);
        h.below = h.above = 7;
        h.Set(c.x1, c.x2, c.d);
        EXPECT_EQ(h.count, c.count);
        EXPECT_EQ(h.x_min, c.x1);
        EXPECT_EQ(h.d, c.d);
        EXPECT_EQ(Bins(h), std::vector<double>(static_cast<std::size_t>(c.count), 0.0));
        EXPECT_EQ(h.below, 0.0);
        EXPECT_EQ(h.above, 0.0);
    }
}

TEST(mcmcHistogram, SetRequiresAnOrderedRangeAndAPositiveCount)
{
    mcmcHistogram h;
    EXPECT_DEATH(h.Set(1, 0, 0.5), "x1<=x2.*mcmcHistogram.cpp");
    // A negative width gives 1 / -0.5 = -2 steps, and one more is -1, which fails the count check.
    // Each death statement runs in a child process, so h here stays as it was.
    EXPECT_DEATH(h.Set(0, 1, -0.5), "count_temp>0");
}

TEST(mcmcHistogram, SetCountReplacesBinsOnlyForANewPositiveCount)
{
    mcmcHistogram h;
    EXPECT_TRUE(h.SetCount(2));
    double* first = h.bins;
    EXPECT_TRUE(h.SetCount(2));
    EXPECT_EQ(h.bins, first);
    // Zero and negative counts also return true while changing nothing, so the result does not
    // tell a caller whether the bins were replaced.
    EXPECT_TRUE(h.SetCount(0));
    EXPECT_TRUE(h.SetCount(-3));
    EXPECT_EQ(h.count, 2);
    EXPECT_EQ(h.bins, first);
    EXPECT_TRUE(h.SetCount(5));
    EXPECT_EQ(h.count, 5);
}

TEST(mcmcHistogram, NormalizeWithAndWithoutTheOutsideMasses)
{
    // The total is 1 + 3 + 2 + 2 = 8, so the bins become 1/8 and 3/8 and each outside mass 2/8.
    mcmcHistogram h = Make(0, 1, {1, 3}, 2, 2);
    h.Normalize();
    EXPECT_EQ(Bins(h), (std::vector<double>{0.125, 0.375}));
    EXPECT_EQ(h.below, 0.25);
    EXPECT_EQ(h.above, 0.25);

    mcmcHistogram ignoring = Make(0, 1, {1, 3}, 2, 2);
    // With this flag the total is only 1 + 3 = 4, and below and above keep their raw values
    // instead of being scaled.
    ignoring.ignore_outside = true;
    ignoring.Normalize();
    EXPECT_EQ(Bins(ignoring), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(ignoring.below, 2.0);
    EXPECT_EQ(ignoring.above, 2.0);

    // The bins cancel to a sum of 0; dividing by it would give infinities, so the values must stay
    // as they are.
    mcmcHistogram empty = Make(0, 1, {1, -1});
    empty.Normalize();
    EXPECT_EQ(Bins(empty), (std::vector<double>{1, -1}));
    mcmcHistogram none;
    none.Normalize();
    EXPECT_EQ(none.count, 0);
}

TEST(mcmcHistogram, WriteGivesTheTextBlockWithFourteenDecimals)
{
    mcmcHistogram h = Make(0, 0.5, {0.25, 0.75});
    // mean is not part of the written block: no 3 appears in the expected text. The order there is
    // count, x_min, d, below, above, then the bins.
    h.mean = 3;
    EXPECT_EQ(WrittenText(h), "2\n"
                              "0.00000000000000\n"
                              "0.50000000000000\n"
                              "0.00000000000000\n"
                              "0.00000000000000\n"
                              "0.25000000000000\n"
                              "0.75000000000000\n");
    mcmcHistogram none;
    EXPECT_EQ(WrittenText(none), "0\n0.00000000000000\n0.00000000000000\n0.00000000000000\n"
                                 "0.00000000000000\n");
}

TEST(mcmcHistogram, ReadRoundTripsAndLeavesTheFollowingTextUnread)
{
    mcmcHistogram a = Make(-1.5, 0.25, {0.125, -2, 1e-3}, 0.5, 0.0625);
    mcmcHistogram b = Make(10, 2, {4});
    // Two blocks and a tail share one stream, so each Read has to stop right after its last value
    // for the next one to start in the right place.
    TextFile file(WrittenText(a) + WrittenText(b) + "77 tail");
    mcmcHistogram read_a;
    mcmcHistogram read_b = Make(0, 1, {9});
    EXPECT_EQ(read_a.Read(file.get()), 3);
    EXPECT_EQ(read_b.Read(file.get()), 1);  // the same count reuses the bins
    ExpectSame(read_a, a);
    ExpectSame(read_b, b);
    int next = 0;
    EXPECT_EQ(std::fscanf(file.get(), "%d", &next), 1);
    EXPECT_EQ(next, 77);
}

TEST(mcmcHistogram, ReadTakesBackTheLongestValuesItsWriterGives)
{
    // "%.14lf" spells a large value out in full: -DBL_MAX takes 325 characters.
    const double largest = std::numeric_limits<double>::max();
    mcmcHistogram a = Make(-1e99, 1e300, {largest, -largest, 1e250}, 1e308, -1e200);
    const std::string text = WrittenText(a);
    // Confirms that the values were spelled out in full. In exponent form the text would be far
    // shorter and the test would say nothing about long numbers.
    ASSERT_GT(text.size(), 5u * 300u);
    TextFile file(text);
    mcmcHistogram read;
    EXPECT_EQ(read.Read(file.get()), 3);
    ExpectSame(read, a);
}

TEST(mcmcHistogram, ReadOfANonPositiveCountKeepsTheBins)
{
    TextFile file("0 1.5 0.5 0.25 0.75\n-2 0 1 0 0\n");
    mcmcHistogram h = Make(0, 1, {6, 7});
    // A block without bins still delivers its four header values: h ends with the new x_min of 1.5
    // above its old bins 6 and 7.
    EXPECT_EQ(h.Read(file.get()), 0);
    EXPECT_EQ(h.count, 2);
    EXPECT_EQ(Bins(h), (std::vector<double>{6, 7}));
    EXPECT_EQ(h.x_min, 1.5);
    EXPECT_EQ(h.d, 0.5);
    EXPECT_EQ(h.below, 0.25);
    EXPECT_EQ(h.above, 0.75);
    // The count itself is returned, here -2. A count of -1 would look like the failure value,
    // which is why the next test expects such a block to be rejected.
    EXPECT_EQ(h.Read(file.get()), -2);
    EXPECT_EQ(Bins(h), (std::vector<double>{6, 7}));
}

TEST(mcmcHistogram, MalformedBlocksAreRejectedAndChangeNothing)
{
    const char* files[] = {
        "",                             // empty
        "3\n0\n1\n0\n0\n0.5\n0.5\n",    // truncated: two bins of three
        "2\n0\n1\n0\n",                 // truncated header
        "x\n0\n1\n0\n0\n",              // garbage count
        "2\n0\n1\n0\n0\n0.5\nabc\n",    // garbage bin
        "2.5\n0\n1\n0\n0\n0.5\n0.5\n",  // count that is not an integer
        "2\n0\n1\n0\n0\n0.5x\n0.5\n",   // trailing garbage in a value
        "99999999999\n0\n1\n0\n0\n",    // count beyond 32 bits
        "2147483647\n0\n1\n0\n0\n1\n",  // a huge count in a short file
        "-1\n0\n1\n0\n0\n",             // the failure value as the count
    };
    for (const char* text : files) {
        TextFile file(text);
        // Three bins match the count of the truncated block above, so a Read that filled the
        // existing array before seeing all the values would be caught.
        mcmcHistogram h = Make(4, 2, {1, 2, 3}, 5, 6);
        const mcmcHistogram before = h;
        EXPECT_EQ(h.Read(file.get()), -1) << '"' << text << '"';
        ExpectSame(h, before);
    }
    mcmcHistogram h = Make(4, 2, {1, 2, 3}, 5, 6);
    const mcmcHistogram before = h;
    EXPECT_EQ(h.Read(nullptr), -1) << "no stream";
    ExpectSame(h, before);
}

TEST(mcmcHistogram, SizesSumsAndLookups)
{
    mcmcHistogram none;
    EXPECT_EQ(none.DataSize(), 8);
    mcmcHistogram ten;
    ten.Set(0, 9, 1);
    // 28 is 8 + 2 * 10 and the empty histogram gives 8: a fixed part and 2 for each bin.
    EXPECT_EQ(ten.DataSize(), 28);
    EXPECT_EQ(ten.Init(0.5), 10);

    mcmcHistogram zeros = Make(3, 0.5, {0, 0});
    // Sums exp(-bin): two empty bins give 1 + 1. The mean is x_min + d times the sum of index *
    // bin, so 3 here and 1 + 2 * 0.75 = 2.5 below.
    EXPECT_DOUBLE_EQ(zeros.ExpSumAndMean(), 2.0);
    EXPECT_EQ(zeros.mean, 3.0);
    mcmcHistogram weighted = Make(1, 2, {0.25, 0.75});
    EXPECT_DOUBLE_EQ(weighted.ExpSumAndMean(), std::exp(-0.25) + std::exp(-0.75));
    EXPECT_DOUBLE_EQ(weighted.mean, 1 + 2 * 0.75);

    mcmcHistogram h = Make(0, 1, {10, 20}, 1, 2);
    EXPECT_EQ(h.ValueAt(-0.01), 1.0);
    EXPECT_EQ(h.ValueAt(0), 10.0);
    // Bins are half-open: 1.99 is still in bin 1, while 2 is already past the end and returns the
    // mass above.
    EXPECT_EQ(h.ValueAt(1.99), 20.0);
    EXPECT_EQ(h.ValueAt(2), 2.0);

    // |10 - 12| + |20 - 15| = 7; the outside masses 1 and 2 against 0 and 0 do not count.
    EXPECT_DOUBLE_EQ(h.L1Distance(Make(0, 1, {12, 15})), 7.0);
    // The empty histogram returns 0 even though the counts differ, while a filled one ends the
    // process on a mismatch.
    EXPECT_EQ(none.L1Distance(h), 0.0);
    EXPECT_DEATH(h.L1Distance(Make(0, 1, {1})), "count==a.count");
}

TEST(mcmcHistogram, AdditionAddsBinsAndOutsideMassesOfTheSameLayout)
{
    mcmcHistogram h = Make(0, 1, {1, 2}, 3, 4);
    h += Make(0, 1, {10, 20}, 30, 40);
    EXPECT_EQ(Bins(h), (std::vector<double>{11, 22}));
    EXPECT_EQ(h.below, 33.0);
    EXPECT_EQ(h.above, 44.0);
    EXPECT_DEATH(h += Make(0, 1, {1}), "count==a.count");
    // The counts agree here, so it is the differing width that stops the addition.
    EXPECT_DEATH(h += Make(0, 2, {1, 1}), "d==a.d");
}

TEST(mcmcHistogram, CopiesAreDeepAndCarryEveryField)
{
    mcmcHistogram a = Make(1, 0.5, {1, 2, 3}, 4, 5);
    a.mean = 6;
    a.ignore_outside = true;
    mcmcHistogram b = Make(0, 1, {9});
    b = a;
    // Self-assignment must not release the bins before copying them.
    b = b;
    ExpectSame(b, a);
    EXPECT_EQ(b.mean, 6.0);
    EXPECT_TRUE(b.ignore_outside);
    EXPECT_NE(b.bins, a.bins);
    const mcmcHistogram c(a);
    ExpectSame(c, a);
    EXPECT_NE(c.bins, a.bins);
    // A change to the source after the copy must not show in b; shared bins would read 100 there.
    a.bins[0] = 100;
    EXPECT_EQ(b.bins[0], 1.0);

    mcmcHistogramCell cell;
    mcmcHistogramCell other;
    other.Set(0, 2, 1);
    other.bins[1] = 0.5;
    cell = other;
    ExpectSame(cell, other);
    EXPECT_NE(cell.bins, other.bins);
}
