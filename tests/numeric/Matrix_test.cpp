/*
 * Drives the matrix and the column vector through construction, copying, resizing, release and
 * saving, then checks the cast that turns doubles into elements. The tests look past values at the
 * storage itself: one element block plus a table of row pointers, both null when there are no
 * elements, and the same pointers kept when a size does not change. Failed allocations are
 * injected by FailNthAllocation, which has to be set immediately before the operation under test
 * so that its allocations are the ones counted. Saved files are read back as bytes and compared
 * whole.
 */
#include "numeric/ElementCast.h"
#include "numeric/Matrix.h"
#include "platform/Storage.h"
#include "tests/support/ScratchFolder.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iterator>
#include <limits>
#include <string>

namespace {

// Values are taken row by row and converted with ToElement, so one list of doubles serves
// different element types. Give rows * cols values, since each one is written at the next index of
// the block.
template <class T>
Matrix<T> MakeMatrix(int rows, int cols, std::initializer_list<double> values)
{
    Matrix<T> m(rows, cols);
    int k = 0;
    for (double v : values) {
        m.data[k++] = tessel::ToElement<T>(v);
    }
    return m;
}

// Binary mode keeps line ends as they were written. A file that cannot be opened reads as an empty
// string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Row i must start at data + i * cols; with 3 columns, row 1 starts at element 3. The null checks
// come first and leave the helper, so the loop does not read a missing table.
template <class T>
void ExpectRowTable(const Matrix<T>& m)
{
    ASSERT_NE(m.data, nullptr);
    ASSERT_NE(m.row_ptrs, nullptr);
    for (int i = 0; i < m.rows; ++i) {
        EXPECT_EQ(m.row_ptrs[i], m.data + i * m.cols) << "row " << i;
    }
}

template <class T>
void ExpectEmpty(const Matrix<T>& m)
{
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(m.row_ptrs, nullptr);
}

const auto kStorageFailure = testing::ExitedWithCode(255);
// The whole error output is compared with this message, so its leading line break and trailing
// space count.
const char kStorageMessage[] = "\n Memory allocation Error ! ";

}  // namespace

// A zero or negative dimension in the constructor gives 0 x 0, not the requested numbers, whereas
// SetDimension(0, 4) further down keeps its 4 columns.
TEST(Matrix, ConstructionGivesStorageOnlyForPositiveSizes)
{
    ExpectEmpty(Matrix<double>());
    ExpectEmpty(Matrix<double>(0, 4));
    ExpectEmpty(Matrix<double>(-2, 3));
    ExpectEmpty(Matrix<int>(3, -1));

    Matrix<int> m(2, 3);
    EXPECT_EQ(m.rows, 2);
    EXPECT_EQ(m.cols, 3);
    ExpectRowTable(m);
    for (int k = 0; k < 6; ++k) {
        m.data[k] = k;
    }
    // The three ways to reach one element agree.
    EXPECT_EQ(m.Data(1, 2), 5);
    EXPECT_EQ(m[1][2], 5);
    EXPECT_EQ(m.row_ptrs[1][0], 3);
    m.Data(0, 1) = 42;
    EXPECT_EQ(m.data[1], 42);
}

TEST(Matrix, NewComplexElementsAreZero)
{
    Matrix<Complex> m(3, 5);
    for (int k = 0; k < 15; ++k) {
        EXPECT_EQ(m.data[k], Complex(0.0, 0.0)) << k;
    }
    Matrix<Complex> resized;
    resized.SetDimension(2, 2);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(resized.data[k], Complex(0.0, 0.0)) << k;
    }
}

TEST(Matrix, CopyConstructionGivesAnIndependentCopy)
{
    Matrix<double> a = MakeMatrix<double>(2, 2, {1, 2, 3, 4});
    Matrix<double> b(a);
    EXPECT_EQ(b.rows, 2);
    EXPECT_EQ(b.cols, 2);
    ExpectRowTable(b);
    EXPECT_NE(b.data, a.data);
    a.Data(0, 0) = 9;
    EXPECT_EQ(b.Data(0, 0), 1);
    EXPECT_EQ(b.Data(1, 1), 4);

    ExpectEmpty(Matrix<double>(Matrix<double>()));
}

TEST(Matrix, AssignmentToItselfChangesNothing)
{
    Matrix<int> m = MakeMatrix<int>(2, 2, {1, 2, 3, 4});
    int* const storage = m.data;
    Matrix<int>& same = m;
    // Releasing the target before reading the source would destroy the values here, because both
    // are one object. The storage pointer must therefore survive.
    EXPECT_EQ(&(m = same), &m);
    EXPECT_EQ(m.data, storage);
    EXPECT_EQ(m.rows, 2);
    EXPECT_EQ(m.Data(1, 0), 3);
}

TEST(Matrix, AssignmentBetweenEqualSizesReusesTheTargetStorage)
{
    Matrix<float> target = MakeMatrix<float>(2, 3, {0, 0, 0, 0, 0, 0});
    const Matrix<float> source = MakeMatrix<float>(2, 3, {1, 2, 3, 4, 5, 6});
    // Both pointers are remembered, since a pointer held from before the assignment must still be
    // valid after it when the sizes agree.
    float* const storage = target.data;
    float** const table = target.row_ptrs;
    target = source;
    EXPECT_EQ(target.data, storage);
    EXPECT_EQ(target.row_ptrs, table);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(target.data[k], k + 1);
    }
}

TEST(Matrix, AssignmentBetweenSizesTakesTheSourceShape)
{
    Matrix<unsigned char> target = MakeMatrix<unsigned char>(1, 1, {7});
    target = MakeMatrix<unsigned char>(3, 2, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(target.rows, 3);
    EXPECT_EQ(target.cols, 2);
    ExpectRowTable(target);
    EXPECT_EQ(target.Data(2, 1), 6);

    target = Matrix<unsigned char>();
    ExpectEmpty(target);
}

TEST(Matrix, SetDimensionKeepsAnUnchangedSizeAndDiscardsOthers)
{
    Matrix<double> m = MakeMatrix<double>(2, 2, {1, 2, 3, 4});
    double* const storage = m.data;
    // Asking for the present size keeps the block and its values, so a caller that needs cleared
    // elements has to clear them itself.
    EXPECT_EQ(m.SetDimension(2, 2), 0);
    EXPECT_EQ(m.data, storage);
    EXPECT_EQ(m.Data(1, 1), 4);
    // One argument means square, so this is the same size too.
    EXPECT_EQ(m.SetDimension(2), 0);
    EXPECT_EQ(m.data, storage);
    EXPECT_EQ(m.Data(0, 1), 2);

    EXPECT_EQ(m.SetDimension(5), 0);
    EXPECT_EQ(m.rows, 5);
    EXPECT_EQ(m.cols, 5);
    ExpectRowTable(m);

    EXPECT_EQ(m.SetDimension(3, 1), 0);
    EXPECT_EQ(m.rows, 3);
    EXPECT_EQ(m.cols, 1);
    ExpectRowTable(m);

    EXPECT_EQ(m.SetDimension(0, 4), 0);
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 4);
    EXPECT_EQ(m.data, nullptr);
}

TEST(Matrix, SetDimensionWithANegativeSizeLeavesTheMatrixEmpty)
{
    // Storing -2 rows without storage would have later walks trust a size that is not there.
    Matrix<double> m = MakeMatrix<double>(2, 2, {1, 2, 3, 4});
    EXPECT_EQ(m.SetDimension(-2, 3), 0);
    ExpectEmpty(m);
    EXPECT_EQ(m.SetDimension(3, -1), 0);
    ExpectEmpty(m);
    EXPECT_EQ(m.Sum(), 0.0);
}

TEST(Matrix, FreeAllocateAndAllocateStorage)
{
    Matrix<int> empty;
    EXPECT_EQ(empty.Free(), 0);
    ExpectEmpty(empty);

    Matrix<int> m = MakeMatrix<int>(2, 2, {1, 2, 3, 4});
    int* const storage = m.data;
    // A refused size is reported before anything is released: the old block, its size and its
    // values remain.
    EXPECT_EQ(m.Allocate(-1, 3), -1);
    EXPECT_EQ(m.Allocate(3, -1), -1);
    EXPECT_EQ(m.data, storage);
    EXPECT_EQ(m.rows, 2);
    EXPECT_EQ(m.Data(1, 1), 4);

    EXPECT_EQ(m.Free(), 0);
    ExpectEmpty(m);

    // The caller stores the size, then asks for the storage.
    m.rows = 3;
    m.cols = 2;
    EXPECT_EQ(m.Allocate(3, 2), 0);
    ExpectRowTable(m);

    // A size whose element count does not fit the int range is refused, not wrapped.
    Matrix<char> huge;
    // 70000 * 70000 is 4900000000, which 32 bits would wrap to 605032704, a positive count that a
    // sign check alone would accept.
    EXPECT_EQ(huge.Allocate(70000, 70000), -1);
    EXPECT_EQ(huge.data, nullptr);
}

TEST(Matrix, AllocateStorageReportsAFailedBlockWithoutLeaking)
{
    for (int failing : {1, 2}) {  // the element block, then the row table
        Matrix<double> m;
        // AllocateStorage receives the element count alone, so the shape for the row table has to
        // be in rows and cols already.
        m.rows = 2;
        m.cols = 2;
        tessel::FailNthAllocation(failing);
        EXPECT_EQ(m.AllocateStorage(4), -1) << failing;
        // Back to 0 before the checks, so that the injected failure does not reach later
        // allocations. When the row table is the one that fails, the element block has already
        // been obtained and must be released, leaving both pointers null.
        tessel::FailNthAllocation(0);
        EXPECT_EQ(m.data, nullptr) << failing;
        EXPECT_EQ(m.row_ptrs, nullptr) << failing;
        // Puts the size back in line with the missing storage before the destructor runs.
        m.rows = 0;
        m.cols = 0;
    }
}

TEST(Matrix, StorageExhaustionEndsTheProcess)
{
    using testing::Eq;
    const Matrix<double> two = MakeMatrix<double>(2, 2, {1, 2, 3, 4});
    // The first allocation is the element block, the second the row table.
    for (int failing : {1, 2}) {
        // Each statement runs in a child process, so the failure counter set there does not change
        // the one in this process and needs no reset. The source matrix is built before the loop
        // to keep its allocations out of the count.
        EXPECT_EXIT(
            {
                tessel::FailNthAllocation(failing);
                Matrix<double> m(2, 2);
            },
            kStorageFailure, Eq(kStorageMessage));
        EXPECT_EXIT(
            {
                tessel::FailNthAllocation(failing);
                Matrix<double> copy(two);
            },
            kStorageFailure, Eq(kStorageMessage));
        // The empty target is constructed before the counter is set; the first counted allocation
        // is then the one for the assigned elements.
        EXPECT_EXIT(
            {
                Matrix<double> target;
                tessel::FailNthAllocation(failing);
                target = two;
            },
            kStorageFailure, Eq(kStorageMessage));
        EXPECT_EXIT(
            {
                Matrix<int> m;
                tessel::FailNthAllocation(failing);
                m.SetDimension(3, 2);
            },
            kStorageFailure, Eq(kStorageMessage));
        EXPECT_EXIT(
            {
                tessel::FailNthAllocation(failing);
                ColumnVector<double> v(3);
            },
            kStorageFailure, Eq(kStorageMessage));
        EXPECT_EXIT(
            {
                ColumnVector<double> v;
                tessel::FailNthAllocation(failing);
                v = two;
            },
            kStorageFailure, Eq(kStorageMessage));
        EXPECT_EXIT(
            {
                tessel::FailNthAllocation(failing);
                Matrix<double> t = two.Transpose();
            },
            kStorageFailure, Eq(kStorageMessage));
    }
}

TEST(Matrix, DeleteArrayReleasesEveryElement)
{
    Matrix<double>* array = new Matrix<double>[3];
    for (int i = 0; i < 3; ++i) {
        array[i].SetDimension(i + 1, 2);
    }
    Matrix<double>::DeleteArray(array);  // the leak checker sees anything missed
}

TEST(ColumnVector, ShapesFromCountAndFromMatrices)
{
    ColumnVector<double> v(3);
    EXPECT_EQ(v.rows, 3);
    EXPECT_EQ(v.cols, 1);
    ExpectRowTable(v);

    // A count of zero keeps the single column, unlike a default-constructed vector, which is 0 x
    // 0.
    ColumnVector<int> none(0);
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.cols, 1);
    EXPECT_EQ(none.data, nullptr);

    ColumnVector<double> defaulted;
    ExpectEmpty(defaulted);

    // Nothing enforces one column: a matrix keeps its own shape.
    const Matrix<double> wide = MakeMatrix<double>(3, 4, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    ColumnVector<double> from_matrix(wide);
    EXPECT_EQ(from_matrix.rows, 3);
    EXPECT_EQ(from_matrix.cols, 4);
    EXPECT_EQ(from_matrix.Data(2, 3), 11);

    ColumnVector<double> copy(from_matrix);
    EXPECT_EQ(copy.cols, 4);
    EXPECT_NE(copy.data, from_matrix.data);
    EXPECT_EQ(copy.Data(1, 2), 6);
}

TEST(ColumnVector, AssignmentFromMatricesCopiesByLinearIndex)
{
    ColumnVector<int> v(2);
    v.data[0] = 5;
    v.data[1] = 6;
    int* const storage = v.data;

    v = MakeMatrix<int>(2, 1, {7, 8});  // same size: storage kept
    EXPECT_EQ(v.data, storage);
    EXPECT_EQ(v.data[0], 7);
    EXPECT_EQ(v.data[1], 8);

    // A different shape replaces the storage and brings the source's columns along, so element (1,
    // 0) is the fourth value, index 1 * 3 + 0.
    v = MakeMatrix<int>(2, 3, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(v.rows, 2);
    EXPECT_EQ(v.cols, 3);
    ExpectRowTable(v);
    EXPECT_EQ(v.Data(1, 0), 4);

    ColumnVector<int>& same = v;
    v = same;
    EXPECT_EQ(v.Data(1, 2), 6);

    // An empty source of a non-square shape gives the same shape, not a square matrix.
    v = ColumnVector<int>(0);
    EXPECT_EQ(v.rows, 0);
    EXPECT_EQ(v.cols, 1);
    EXPECT_EQ(v.data, nullptr);
    Matrix<int> no_columns;
    no_columns.rows = 3;
    v = no_columns;
    EXPECT_EQ(v.rows, 3);
    EXPECT_EQ(v.cols, 0);
    EXPECT_EQ(v.data, nullptr);

    ColumnVector<float> f;
    f = MakeMatrix<float>(3, 1, {0.5, 1.5, 2.5});
    EXPECT_EQ(f.rows, 3);
    EXPECT_EQ(f.data[2], 2.5f);
}

TEST(Matrix, SaveTextWritesTheTextFileExactly)
{
    const tessel::test::ScratchFolder scratch;
    // The format is the row count, the column count, then one element per line, row by row.
    // Lambdas without captures convert to a function pointer, which lets one table cover calls on
    // different element types.
    struct Case {
        const char* name;
        bool (*save)(const std::string&);
        const char* expected;
    };
    const Case cases[] = {
        {"empty", [](const std::string& p) { return Matrix<double>().SaveText(p); }, "0\n0\n"},
        {"bytes are characters",
         [](const std::string& p) {
             return MakeMatrix<unsigned char>(1, 2, {65, 66}).SaveText(p);
         },
         "1\n2\nA\nB\n"},
        {"signed bytes too",
         [](const std::string& p) {
             return MakeMatrix<char>(2, 1, {97, 48}).SaveText(p);
         },
         "2\n1\na\n0\n"},
        {"a third",
         [](const std::string& p) { return MakeMatrix<double>(1, 1, {1.0 / 3.0}).SaveText(p); },
         "1\n1\n0.333333\n"},
        {"six significant digits, fixed or exponential",
         [](const std::string& p) {
             // An exponent below -4, or of 6 and more, switches to exponential form: 0.0001 stays
             // fixed, 0.00001 becomes 1e-05, and 1234567 is rounded to six digits as 1.23457e+06.
             return MakeMatrix<double>(2, 3, {100000, 1234567, 0.0001, 0.00001, -2.5, 0})
                 .SaveText(p);
         },
         "2\n3\n100000\n1.23457e+06\n0.0001\n1e-05\n-2.5\n0\n"},
        {"float widened",
         [](const std::string& p) {
             return MakeMatrix<float>(1, 2, {0.1, 3.0}).SaveText(p);
         },
         "1\n2\n0.1\n3\n"},
        {"int",
         [](const std::string& p) {
             return MakeMatrix<int>(1, 3, {-3, 0, 2147483647}).SaveText(p);
         },
         "1\n3\n-3\n0\n2147483647\n"},
        {"short", [](const std::string& p) { return MakeMatrix<short>(1, 1, {-7}).SaveText(p); },
         "1\n1\n-7\n"},
        {"unsigned short",
         [](const std::string& p) { return MakeMatrix<unsigned short>(1, 1, {65535}).SaveText(p); },
         "1\n1\n65535\n"},
        {"unsigned int",
         [](const std::string& p) {
             return MakeMatrix<unsigned int>(1, 1, {4294967295.0}).SaveText(p);
         },
         "1\n1\n4294967295\n"},
        {"complex as two doubles",
         [](const std::string& p) {
             Matrix<Complex> m(1, 2);
             m.data[0] = Complex(1.5, -2.0);
             m.data[1] = Complex(1.0 / 3.0, 0.0);
             return m.SaveText(p);
         },
         "1\n2\n1.5 -2\n0.333333 0\n"},
    };
    for (const Case& c : cases) {
        // The cases share one path, so each save after the first also has to replace an existing
        // file.
        const std::string path = scratch.Path("matrix_save_text.txt");
        ASSERT_TRUE(c.save(path)) << c.name;
        EXPECT_EQ(ReadFile(path), c.expected) << c.name;
    }
}

TEST(Matrix, SaveTextOverwritesAndReportsAnUnopenableFile)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("matrix_overwrite.txt");
    ASSERT_TRUE(MakeMatrix<int>(1, 3, {1, 2, 3}).SaveText(path));
    // The second file is shorter, so anything left of the first would show up at its end.
    ASSERT_TRUE(MakeMatrix<int>(1, 1, {4}).SaveText(path));
    EXPECT_EQ(ReadFile(path), "1\n1\n4\n");

    const std::string missing = scratch.Path("no_such_folder/m.txt");
    EXPECT_FALSE(MakeMatrix<int>(1, 1, {4}).SaveText(missing));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(ToElement, TruncatesWrapsAndRoundsPerElementType)
{
    using tessel::ToElement;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The expectations are 64-bit so that -2 and 4294967294 both fit. -129.5 truncates to -129;
    // adding 256 gives 127 for 8 bits, and adding 65536 gives 65407 for unsigned short.
    struct IntCase {
        double value;
        std::int64_t uc, c, s, us, i, ui;
    };
    // Truncation toward zero, then reduction to the width in two's complement.
    const IntCase cases[] = {
        {2.9, 2, 2, 2, 2, 2, 2},
        {-2.9, 254, -2, -2, 65534, -2, 4294967294},
        {300.7, 44, 44, 300, 300, 300, 300},
        {-129.5, 127, 127, -129, 65407, -129, 4294967167},
        {65537.0, 1, 1, 1, 1, 65537, 65537},
        {4294967301.0, 5, 5, 5, 5, 5, 5},
        {2147483648.0, 0, 0, 0, 0, INT_MIN, 2147483648},
        {-1e19, 0, 0, 0, 0, 1981284352, 1981284352},
        {1e300, 0, 0, 0, 0, 0, 0},  // a multiple of 2^64
        {nan, 0, 0, 0, 0, 0, 0},
        {inf, 0, 0, 0, 0, 0, 0},
        {-inf, 0, 0, 0, 0, 0, 0},
    };
    // -1e19 lies outside the 64-bit range and is still reduced modulo 2^32, to 1981284352; it is a
    // multiple of 2^19, so the narrower types get 0. NaN and the infinities have no such remainder
    // and become 0.
    for (const IntCase& c : cases) {
        EXPECT_EQ(ToElement<unsigned char>(c.value), c.uc) << c.value;
        // Expectations such as -2 for -2.9 hold where plain char is signed.
        EXPECT_EQ(ToElement<char>(c.value), c.c) << c.value;
        EXPECT_EQ(ToElement<short>(c.value), c.s) << c.value;
        EXPECT_EQ(ToElement<unsigned short>(c.value), c.us) << c.value;
        EXPECT_EQ(ToElement<int>(c.value), c.i) << c.value;
        EXPECT_EQ(ToElement<unsigned int>(c.value), c.ui) << c.value;
    }
    // Integer sources wrap the same way.
    EXPECT_EQ(ToElement<unsigned char>(300), 44);
    EXPECT_EQ(ToElement<short>(-32769), 32767);

    EXPECT_EQ(ToElement<float>(0.1), 0.1f);
    EXPECT_EQ(ToElement<float>(1e300), std::numeric_limits<float>::infinity());
    EXPECT_EQ(ToElement<float>(-1e39), -std::numeric_limits<float>::infinity());
    // This is less than half a float step above FLT_MAX, so it rounds down and does not become
    // infinity as 1e300 does.
    EXPECT_EQ(ToElement<float>(static_cast<double>(FLT_MAX) * (1 + 1e-9)), FLT_MAX);
    EXPECT_TRUE(std::isnan(ToElement<float>(nan)));
    EXPECT_EQ(ToElement<double>(0.1), 0.1);
    EXPECT_EQ(ToElement<Complex>(2.5), Complex(2.5, 0.0));
    EXPECT_EQ(ToElement<Complex>(3), Complex(3.0, 0.0));
    EXPECT_EQ(ToElement<Complex>(Complex(1.0, -2.0)), Complex(1.0, -2.0));
}
