/*
 * Checks three kinds of array storage: a two-dimensional block with a table of row pointers, a
 * three-dimensional array made of such blocks as slices, and a three-dimensional array in one flat
 * block. The tests size an object, compare its dimensions and pointers, and resize it again to see
 * which storage is kept or replaced. FailNthAllocation is armed just before a sizing call to make
 * that call report -1 and leave the object empty. Bad indices end the process, so they are tried
 * in death tests.
 */
#include "numeric/Matrix3D.h"
#include "platform/Storage.h"

#include <gtest/gtest.h>

namespace {

// Counts constructions and destructions, to see Array2D treat its elements as objects.
struct Counted {
    Counted() { ++built; }
    ~Counted() { ++destroyed; }
    static inline int built = 0;
    static inline int destroyed = 0;
};

// Fits only sizes without a zero, because an array with no elements has null data.
void ExpectSlices(Array3D<double>& a, int n1, int n2, int n3)
{
    EXPECT_EQ(a.ndim1, n1);
    EXPECT_EQ(a.ndim2, n2);
    EXPECT_EQ(a.ndim3, n3);
    for (int i = 0; i < n1; ++i) {
        EXPECT_EQ(a.slices[i].rows, n2);
        EXPECT_EQ(a.slices[i].cols, n3);
        EXPECT_NE(a.slices[i].data, nullptr);
    }
}

}  // namespace

TEST(Array2D, ElementsAreBuiltAndDestroyedAsObjects)
{
    // The counters are static and outlive a test run, so a repeated run in the same process would
    // otherwise start from old totals.
    Counted::built = Counted::destroyed = 0;
    {
        Array2D<Counted> a;
        a.rows = 2;
        a.cols = 3;
        ASSERT_EQ(a.Allocate(2, 3), 0);
        EXPECT_EQ(Counted::built, 6);
        EXPECT_EQ(a.Free(), 0);
        EXPECT_EQ(Counted::destroyed, 6);
        EXPECT_EQ(a.data, nullptr);
        EXPECT_EQ(a.row_ptrs, nullptr);
        EXPECT_EQ(a.rows, 0);
        ASSERT_EQ(a.SetDimension(2), 0);  // square
        // The 2 x 2 array adds 4 constructions to the earlier 6, as the counters were not reset in
        // between.
        EXPECT_EQ(Counted::built, 10);
    }
    EXPECT_EQ(Counted::destroyed, 10);  // the destructor releases what is left
}

TEST(Array2D, SetDimensionKeepsAnUnchangedSizeAndRowsPointIntoTheBlock)
{
    Array2D<mcmcHistogram> grid;
    ASSERT_EQ(grid.SetDimension(2, 3), 0);
    grid.Data(1, 2).Set(0, 1, 0.5);
    // Remembered to show that asking for the same size keeps the block, and with it the histogram
    // set above.
    mcmcHistogram* block = grid.data;
    ASSERT_EQ(grid.SetDimension(2, 3), 0);
    EXPECT_EQ(grid.data, block);
    EXPECT_EQ(grid[1][2].count, 3);
    // Row 1 of a 3-column array starts at element 1 * 3 = 3 of the shared block.
    EXPECT_EQ(&grid.Data(1, 0), grid.data + 3);

    ASSERT_EQ(grid.SetDimension(3, 1), 0);
    EXPECT_EQ(grid[2][0].count, 0);  // new elements are new histograms
    EXPECT_EQ(grid.Allocate(-1, 3), -1);
    EXPECT_EQ(grid.rows, 3);

    Array2D<unsigned char> bytes;
    // Zero rows count as success here and simply leave no storage, whereas Matrix3D refuses a zero
    // dimension.
    ASSERT_EQ(bytes.SetDimension(0, 4), 0);
    EXPECT_EQ(bytes.data, nullptr);
}

TEST(Array2D, StorageFailureIsReportedAndLeavesTheArrayEmpty)
{
    Array2D<double> a;
    tessel::FailNthAllocation(1);
    EXPECT_EQ(a.SetDimension(4, 4), -1);
    EXPECT_EQ(a.rows, 0);
    EXPECT_EQ(a.data, nullptr);
    tessel::FailNthAllocation(2);  // the row table this time
    EXPECT_EQ(a.SetDimension(4, 4), -1);
    // The element block had already been obtained when the row table failed, so it must be given
    // up as well.
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.row_ptrs, nullptr);
    tessel::FailNthAllocation(0);
    EXPECT_EQ(a.SetDimension(4, 4), 0);
}

TEST(Array3D, ResizeGivesEverySliceStorage)
{
    Array3D<double> a;
    EXPECT_EQ(a.Resize(2, 3, 4), 24);
    ExpectSlices(a, 2, 3, 4);
    a.At(1, 2, 3) = 7.5;
    EXPECT_EQ(a.slices[1].Data(2, 3), 7.5);

    // Growing from 2 to 5 slices must give slices 2 to 4 storage of their own.
    EXPECT_EQ(a.Resize(5, 3, 4), 60);
    ExpectSlices(a, 5, 3, 4);
    Array2D<double>* slices = a.slices;
    double* first = a.slices[0].data;
    a.At(4, 0, 0) = 1.25;
    // With all three sizes unchanged, the slice array, the slice data and the stored 1.25 must
    // survive.
    EXPECT_EQ(a.Resize(5, 3, 4), 60);
    EXPECT_EQ(a.slices, slices);
    EXPECT_EQ(a.slices[0].data, first);
    EXPECT_EQ(a.At(4, 0, 0), 1.25);

    EXPECT_EQ(a.Resize(5, 2, 2), 20);
    ExpectSlices(a, 5, 2, 2);
    EXPECT_EQ(a.Resize(5, 2, 3), 30);  // only the columns change
    ExpectSlices(a, 5, 2, 3);
    EXPECT_EQ(a.Resize(2, 2, 3), 12);  // fewer slices: a new, smaller slice array
    ExpectSlices(a, 2, 2, 3);

    a.Destroy();
    EXPECT_EQ(a.slices, nullptr);
    EXPECT_EQ(a.ndim1, 0);
    EXPECT_EQ(a.ndim3, 0);
}

TEST(Array3D, SliceIndexIsChecked)
{
    Array3D<double> a;
    a.Resize(2, 1, 1);
    EXPECT_DEATH(a.At(2, 0, 0), "dim1>=0 && dim1<ndim1");
    EXPECT_DEATH(a.At(-1, 0, 0), "dim1>=0 && dim1<ndim1");
}

TEST(Matrix3D, SetDimensionRejectsEmptySizesAndFillsInOrder)
{
    Matrix3D<double> m;
    ASSERT_EQ(m.SetDimension(2, 2, 2), 0);
    EXPECT_EQ(m.FillOnes(), 2);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(m.data[k], 1.0);
    }
    double* block = m.data;
    // A refused size must be caught before the old block is released: the dimensions, the pointer
    // and the contents stay usable afterwards.
    EXPECT_EQ(m.SetDimension(2, 0, 3), -1);
    EXPECT_EQ(m.SetDimension(-1, 2, 3), -1);
    EXPECT_EQ(m.SetDimension(0, 2, 3), -1);
    EXPECT_EQ(m.SetDimension(2, 3, 0), -1);
    EXPECT_EQ(m.Dm1, 2);
    EXPECT_EQ(m.Dm2, 2);
    EXPECT_EQ(m.data, block);
    EXPECT_EQ(m.Zero(), 2);
    EXPECT_EQ(m.data[7], 0.0);

    EXPECT_EQ(m.Free(), 0);
    EXPECT_EQ(m.Dm1, 0);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.Zero(), 0);
}

TEST(Matrix3D, ThirdIndexVariesFastest)
{
    Matrix3D<double> m;
    ASSERT_EQ(m.SetDimension(2, 3, 4), 0);
    m.Zero();
    m(1, 0, 2) = 5;
    // The offset is (D1 * Dm2 + D2) * Dm3 + D3, here (1 * 3 + 0) * 4 + 2 = 14.
    EXPECT_EQ(m.data[14], 5.0);
    EXPECT_EQ(&m(0, 1, 0), m.data + 4);
    EXPECT_EQ(&m(1, 2, 3), m.data + 23);
}

TEST(Matrix3D, EveryAccessIsChecked)
{
    Matrix3D<double> m;
    m.SetDimension(2, 3, 4);
    const char* expr = "D1 >= 0 && D1 < Dm1 && D2 >= 0 && D2 < Dm2 && D3 >= 0 && D3 < Dm3";
    EXPECT_DEATH(m(2, 0, 0), expr);
    // Offset (0 * 3 + 3) * 4 = 12 still lies inside the 24 elements, so only a check of each index
    // on its own catches it.
    EXPECT_DEATH(m(0, 3, 0), expr);
    EXPECT_DEATH(m(0, 0, -1), expr);
    EXPECT_DEATH(m(0, 0, 4), "Matrix3D.h");
}

TEST(Matrix3D, StorageFailureIsReportedNotPassedOffAsSuccess)
{
    Matrix3D<double> m;
    tessel::FailNthAllocation(1);
    EXPECT_EQ(m.SetDimension(2, 2, 2), -1);
    EXPECT_EQ(m.Dm1, 0);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.Zero(), 0);                          // nothing to touch
    // The product is 2^33, which wraps to 0 in 32 bits, so the size must be worked out in a wider
    // type or checked beforehand.
    EXPECT_EQ(m.SetDimension(65536, 65536, 2), -1);  // more elements than 32 bits count
    EXPECT_EQ(m.Dm1, 0);
}
