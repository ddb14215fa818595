/*
 * Checks a convolution kernel held in two forms: a list of entries, each a value with its row and
 * column, and the dense matrix that UpdateDense rewrites from that list. SetDimension sizes the
 * matrix, AllocateEntries the list, and SetEntry fills it. The sparse Convolve works from the
 * entries, so several tests call it without UpdateDense. Its results are held against shifted
 * images, the dense convolution and a sum written out for each element.
 */
#include "numeric/mcmcSparseKernel.h"
#include "numeric/zelt_Raster.h"
#include "platform/Storage.h"

#include <gtest/gtest.h>
#include <random>

namespace {

Raster<double> RandomRaster(int rows, int cols, unsigned seed)
{
    // A fixed seed per call gives the same image on every run with the same standard library, so a
    // failure can be repeated.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    Raster<double> m(rows, cols);
    for (int k = 0; k < rows * cols; ++k) {
        m.data[k] = value(gen);
    }
    return m;
}

/// Builds the kernel the way the filter bank does: dense size, one entry per non-zero
/// element in row-major order, then the dense copy.
void BuildFromDense(mcmcSparseKernel& kernel, const Matrix<double>& dense)
{
    kernel.SetDimension(dense.rows, dense.cols);
    // The non-zero elements are counted in a pass of their own because AllocateEntries needs the
    // final number before SetEntry will accept an index.
    int count = 0;
    for (int k = 0; k < dense.rows * dense.cols; ++k) {
        count += dense.data[k] != 0.0;
    }
    kernel.AllocateEntries(count);
    int index = 0;
    for (int i = 0; i < dense.rows; ++i) {
        for (int j = 0; j < dense.cols; ++j) {
            if (dense.Data(i, j) != 0.0) {
                EXPECT_TRUE(kernel.SetEntry(index++, dense.Data(i, j), i, j));
            }
        }
    }
    // SetEntry fills only the list; without this call the matrix side of the kernel would not hold
    // the entries.
    kernel.UpdateDense();
}

void ExpectNearMatrices(const Matrix<double>& actual, const Matrix<double>& expected,
                        double tolerance)
{
    // A fatal assertion leaves this helper at once, so the loop below does not index past the
    // smaller matrix. A tolerance of 0.0 asks for equal values.
    ASSERT_EQ(actual.rows, expected.rows);
    ASSERT_EQ(actual.cols, expected.cols);
    for (int k = 0; k < actual.rows * actual.cols; ++k) {
        EXPECT_NEAR(actual.data[k], expected.data[k], tolerance) << "element " << k;
    }
}

}  // namespace

TEST(mcmcSparseKernel, EntryAccessIsBoundedByTheEntryCount)
{
    mcmcSparseKernel kernel;
    EXPECT_EQ(kernel.num_entries, 0);
    EXPECT_EQ(kernel.values, nullptr);
    EXPECT_EQ(kernel.rows, 0);

    kernel.SetDimension(3, 3);
    kernel.AllocateEntries(2);
    ASSERT_EQ(kernel.num_entries, 2);
    EXPECT_TRUE(kernel.SetEntry(0, 1.5, 2, 1));
    EXPECT_TRUE(kernel.SetEntry(1, -2.0, 0, 0));

    // The sevens are markers: a refused GetEntry must leave all three outputs untouched.
    double value = 7;
    int row = 7;
    int col = 7;
    // Index 2 is the first one past the two entries, and -1 the first one before them.
    for (const int index : {-1, 2, 100}) {
        EXPECT_FALSE(kernel.SetEntry(index, 9.0, 1, 1)) << index;
        EXPECT_FALSE(kernel.GetEntry(index, &value, &row, &col)) << index;
        EXPECT_EQ(value, 7);
        EXPECT_EQ(row, 7);
        EXPECT_EQ(col, 7);
    }
    ASSERT_TRUE(kernel.GetEntry(0, &value, &row, &col));
    EXPECT_EQ(value, 1.5);
    EXPECT_EQ(row, 2);
    EXPECT_EQ(col, 1);
    ASSERT_TRUE(kernel.GetEntry(1, &value, &row, &col));
    EXPECT_EQ(value, -2.0);

    // Zero, negative or unchanged counts keep the arrays and their contents.
    const double* kept = kernel.values;
    for (const int n : {0, -3, 2}) {
        kernel.AllocateEntries(n);
        EXPECT_EQ(kernel.num_entries, 2);
        EXPECT_EQ(kernel.values, kept);
        ASSERT_TRUE(kernel.GetEntry(0, &value, &row, &col));
        EXPECT_EQ(value, 1.5);
    }
    // Only the new size and the last new index are checked; nothing here relies on old entries
    // after a real change of count.
    kernel.AllocateEntries(5);
    EXPECT_EQ(kernel.num_entries, 5);
    EXPECT_TRUE(kernel.SetEntry(4, 1.0, 1, 1));
}

TEST(mcmcSparseKernel, UpdateDenseRewritesTheDenseKernel)
{
    mcmcSparseKernel kernel;
    kernel.SetDimension(2, 3);
    for (int k = 0; k < 6; ++k) {
        // Nines stand in the matrix first, so an element that UpdateDense skipped would show.
        kernel.data[k] = 9.0;
    }
    EXPECT_EQ(kernel.UpdateDense(), 0);  // no entries: all zero
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(kernel.data[k], 0.0);
    }

    kernel.AllocateEntries(3);
    kernel.SetEntry(0, 1.0, 0, 2);
    kernel.SetEntry(1, 2.0, 1, 0);
    kernel.SetEntry(2, 3.0, 0, 2);  // same position: the later entry wins
    // The result counts the entries processed, not the elements set: three entries fill only two
    // positions here.
    EXPECT_EQ(kernel.UpdateDense(), 3);
    const double expected[] = {0, 0, 3, 2, 0, 0};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(kernel.data[k], expected[k]) << k;
    }

    // Flipping the entries and updating again leaves nothing of the old positions.
    for (int i = 0; i < kernel.num_entries; ++i) {
        double v = 0;
        int r = 0;
        int c = 0;
        kernel.GetEntry(i, &v, &r, &c);
        // Mirrors each position in the 2 x 3 kernel: (0, 2) and (1, 0) change places. The two
        // stacked entries move together, so 3 still wins over 1, now at (1, 0).
        kernel.SetEntry(i, v, 1 - r, 2 - c);
    }
    kernel.UpdateDense();
    const double flipped[] = {0, 0, 2, 3, 0, 0};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(kernel.data[k], flipped[k]) << k;
    }
}

TEST(mcmcSparseKernel, ConvolveShiftsByTheEntries)
{
    const Raster<double> image = RandomRaster(4, 5, 1);

    mcmcSparseKernel none;
    none.SetDimension(3, 3);
    none.UpdateDense();
    const Matrix<double> zeros = none.Convolve(image);
    ASSERT_EQ(zeros.rows, 4);
    ASSERT_EQ(zeros.cols, 5);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(zeros.data[k], 0.0);
    }

    // The centre entry copies the image; (0, 0) reads one row and one column further on.
    mcmcSparseKernel centre;
    centre.SetDimension(3, 3);
    centre.AllocateEntries(1);
    centre.SetEntry(0, 1.0, 1, 1);
    const Matrix<double> copy = centre.Convolve(image);
    ExpectNearMatrices(copy, image, 0.0);
    centre.SetEntry(0, 1.0, 0, 0);
    const Matrix<double> shifted = centre.Convolve(image);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 5; ++c) {
            // With the centre at (1, 1), entry (0, 0) reads the image at r + 1 - 0 and c + 1 - 0.
            // The last row and column would read beyond the image, which counts as 0.
            const double expected = r < 3 && c < 4 ? image.Data(r + 1, c + 1) : 0.0;
            EXPECT_EQ(shifted.Data(r, c), expected) << r << " " << c;
        }
    }

    // An even side has its centre at the lower middle: (1, 1) of a 4 x 4 kernel.
    mcmcSparseKernel even;
    even.SetDimension(4, 4);
    even.AllocateEntries(1);
    // The centre of a side n is (n - 1) / 2 in whole numbers: 1 for both 3 and 4. An entry placed
    // there only scales the image.
    even.SetEntry(0, 2.0, 1, 1);
    const Matrix<double> doubled = even.Convolve(image);
    for (int k = 0; k < 20; ++k) {
        EXPECT_EQ(doubled.data[k], 2.0 * image.data[k]);
    }
}

TEST(mcmcSparseKernel, ConvolveEqualsTheDenseConvolution)
{
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::bernoulli_distribution zero(0.6);
    struct Shape {
        int rows, cols;
    };
    // Odd and even sides, and a kernel larger than the image.
    for (const Shape s : {Shape{3, 3}, {5, 4}, {2, 7}, {9, 11}}) {
        SCOPED_TRACE(testing::Message() << s.rows << "x" << s.cols);
        Matrix<double> dense(s.rows, s.cols);
        for (int k = 0; k < s.rows * s.cols; ++k) {
            // About six elements in ten are zero, so the entry list is shorter than the matrix and
            // its positions are irregular.
            dense.data[k] = zero(gen) ? 0.0 : value(gen);
        }
        mcmcSparseKernel kernel;
        BuildFromDense(kernel, dense);
        ExpectNearMatrices(kernel, dense, 0.0);

        const Raster<double> image = RandomRaster(6, 8, 8);
        // Seen as a plain matrix, the image is convolved by the dense operation, with the dense
        // kernel as argument.
        const Matrix<double>& plain = image;
        // The small tolerance allows the two ways of summing to round differently; the order of
        // addition is pinned by the next test.
        ExpectNearMatrices(kernel.Convolve(image), plain.Convolve(dense), 1e-12);
    }
}

TEST(mcmcSparseKernel, ConvolveAddsTheEntriesInIndexOrder)
{
    // Three entries on one position: (1e16 + 1) - 1e16 is 0 in double, any other order 1.
    mcmcSparseKernel stacked;
    stacked.SetDimension(1, 1);
    stacked.AllocateEntries(3);
    // Neighbouring doubles near 1e16 are 2 apart, so adding 1.0 is lost in rounding. Cancelling
    // 1e16 with -1e16 first would keep the 1.
    stacked.SetEntry(0, 1e16, 0, 0);
    stacked.SetEntry(1, 1.0, 0, 0);
    stacked.SetEntry(2, -1e16, 0, 0);
    Raster<double> ones(2, 2);
    for (int k = 0; k < 4; ++k) {
        ones.data[k] = 1.0;
    }
    const Matrix<double> cancelled = stacked.Convolve(ones);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(cancelled.data[k], 0.0) << k;
    }

    // Entries in no particular order, against the sum written per result element.
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> value(-1e3, 1e3);
    std::uniform_int_distribution<int> position(0, 4);
    mcmcSparseKernel kernel;
    kernel.SetDimension(5, 4);
    kernel.AllocateEntries(12);
    for (int j = 0; j < 12; ++j) {
        // Rows run from 0 to 4, and the remainder folds column 4 onto 0 to fit four columns. The
        // language leaves the order of the three draws open, but the expected sum reads the
        // entries back, so it does not matter.
        kernel.SetEntry(j, value(gen), position(gen), position(gen) % 4);
    }
    const Raster<double> image = RandomRaster(6, 7, 12);
    const Matrix<double> result = kernel.Convolve(image);
    for (int r = 0; r < 6; ++r) {
        for (int c = 0; c < 7; ++c) {
            double expected = 0;
            for (int j = 0; j < 12; ++j) {
                double v = 0;
                int row = 0;
                int col = 0;
                kernel.GetEntry(j, &v, &row, &col);
                // The centre of the 5 x 4 kernel is (2, 1): (5 - 1) / 2 and, in whole numbers, (4
                // - 1) / 2.
                const int sr = r + 2 - row;
                const int sc = c + 1 - col;
                if (sr >= 0 && sr < 6 && sc >= 0 && sc < 7) {
                    expected += v * image.Data(sr, sc);
                }
            }
            // Equality without tolerance is possible only because the loop above adds the products
            // in entry order, as Convolve must. Reordering either side can change the last bits.
            EXPECT_EQ(result.Data(r, c), expected) << r << " " << c;
        }
    }
}

TEST(mcmcSparseKernel, LeavesTheDenseConvolutionInPlace)
{
    // Through the matrix interface the kernel is an ordinary matrix: Convolve there is the
    // dense operation on the kernel itself, with the argument as its kernel.
    mcmcSparseKernel kernel;
    Matrix<double> dense(3, 3);
    for (int k = 0; k < 9; ++k) {
        dense.data[k] = k % 2 == 0 ? 1.0 + k : 0.0;
    }
    BuildFromDense(kernel, dense);
    const Raster<double> image = RandomRaster(5, 6, 9);
    const Matrix<double>& as_matrix = kernel;
    // The static type picks the operation: through this reference the result has the kernel's
    // size, 3 x 3, while the same object called directly gives the image's five rows.
    const Matrix<double> dense_result = as_matrix.Convolve(image);
    EXPECT_EQ(dense_result.rows, 3);
    EXPECT_EQ(dense_result.cols, 3);
    ExpectNearMatrices(dense_result, dense.Convolve(image), 0.0);
    EXPECT_EQ(kernel.Convolve(image).rows, 5);
}

TEST(mcmcSparseKernel, EntryStorageExhaustionEndsTheProcess)
{
    // The block runs in a child process, so the allocation failure armed in it cannot reach later
    // tests. The kernel is built before arming, which leaves AllocateEntries to meet the failure.
    EXPECT_EXIT(
        {
            mcmcSparseKernel kernel;
            tessel::FailNthAllocation(2);
            kernel.AllocateEntries(4);
        },
        testing::ExitedWithCode(255), "Memory allocation Error");
}
