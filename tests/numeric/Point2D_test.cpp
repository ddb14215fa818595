/*
 * Checks the numeric point types: distance and angle, access through the shared base, exact
 * equality, binary records, rounding to integers and list-node defaults. The record tests write a
 * scratch file in one block, let that File go out of scope, then reopen the path for reading.
 * Reads must follow the order of the writes, because a record holds only its coordinates and
 * nothing that tells its type.
 */
#include "numeric/LinkList.h"
#include "numeric/Point2D.h"
#include "platform/File.h"
#include "tests/support/ScratchFolder.h"

#include <cmath>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> FileBytes(const std::string& path)
{
    std::vector<std::uint8_t> bytes;
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. After a
    // failure the caller still gets a vector, so it must check the size before indexing.
    EXPECT_TRUE(tessel::ReadWholeFile(path, bytes));
    return bytes;
}

}  // namespace

TEST(Point2D, DistanceAndAngleReadTheOtherPointThroughItsAccessors)
{
    const Point2D origin(0, 0);
    EXPECT_DOUBLE_EQ(origin.Distance(Point2D(3, 4)), 5.0);
    EXPECT_DOUBLE_EQ(origin.Angle(Point2D(3, 4)), std::atan2(4.0, 3.0));
    // Rows grow downwards: the point straight below is at +pi/2.
    EXPECT_DOUBLE_EQ(origin.Angle(Point2D(0, 7)), M_PI / 2);
    // The y difference has to be +0 here: atan2(0.0, -1) is pi, while atan2(-0.0, -1) is -pi.
    EXPECT_DOUBLE_EQ(origin.Angle(Point2D(-1, 0)), M_PI);

    const Point3D far(3, 4, 12);
    EXPECT_DOUBLE_EQ(Point3D(0, 0, 0).Distance(far), 13.0);
    EXPECT_DOUBLE_EQ(origin.Distance(far), 5.0);   // a 2-D point ignores z
    EXPECT_DOUBLE_EQ(far.Distance(origin), 13.0);  // a 2-D argument counts as z = 0

    // A NaN coordinate gives distance 0 instead of spreading, so a zero distance does not prove
    // that two points coincide.
    EXPECT_EQ(origin.Distance(Point2D(NAN, 0)), 0.0);
}

TEST(Point2D, TwoDimensionalPointHasNoZ)
{
    Point2D p(1, 2);
    p.SetZ(9);
    EXPECT_EQ(p.Z(), 0.0);
    EXPECT_EQ(p.GetZ(), 0.0);
    // With no z to refer to, ZRef yields x, so a write through it on a 2-D point changes x.
    EXPECT_EQ(&p.ZRef(), &p.x);
    p.SetXYZ(5, 6, 7);
    EXPECT_EQ(p, Point2D(5, 6));
    p.XRef() = 8;
    p.YRef() = 9;
    EXPECT_EQ(p.GetX(), 8.0);
    EXPECT_EQ(p.GetY(), 9.0);

    Point3D q(1, 2, 3);
    PointBase& base = q;
    // Through the base reference the calls must reach q's real z, unlike the ignored SetZ above.
    base.SetZ(4);
    EXPECT_EQ(base.Z(), 4.0);
    EXPECT_EQ(&base.ZRef(), &q.z);
    base.SetXYZ(7, 8, 9);
    EXPECT_EQ(q.x, 7.0);
    EXPECT_EQ(q.y, 8.0);
    EXPECT_EQ(q.z, 9.0);
}

TEST(Point2D, EqualityIsExactAndAdditionMakesANewPoint)
{
    EXPECT_TRUE(Point2D(1, 2) == Point2D(1, 2.0));
    EXPECT_FALSE(Point2D(1, 2) == Point2D(1, 2.0000001));
    const Point2D a(1, 2);
    const Point2D sum = a + Point2D(0.5, -4);
    EXPECT_EQ(sum, Point2D(1.5, -2));
    EXPECT_EQ(a, Point2D(1, 2));
}

TEST(Point2D, RecordsAreLittleEndianWithNoPadding)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("tessel_points.bin");
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(path, tessel::File::Mode::Create));
        EXPECT_TRUE(Point2D(1.0, -2.0).Write(f));
        EXPECT_TRUE(Point3D(0.5, 3.0, 99.0).Write(f));
        EXPECT_TRUE(IntPoint2D(1, -2).Write(f));
    }
    const std::vector<std::uint8_t> bytes = FileBytes(path);
    // Two doubles, two doubles and two 32-bit integers. Fatal, because the iterator arithmetic
    // below would leave a shorter vector.
    ASSERT_EQ(bytes.size(), 16u + 16u + 8u);
    const std::vector<std::uint8_t> first(bytes.begin(), bytes.begin() + 16);
    // 1.0 is 0x3FF0000000000000 and -2.0 is 0xC000000000000000, lowest byte first.
    const std::vector<std::uint8_t> expected_first = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F,
                                                      0, 0, 0, 0, 0, 0, 0x00, 0xC0};
    EXPECT_EQ(first, expected_first);
    const std::vector<std::uint8_t> last(bytes.end() - 8, bytes.end());
    const std::vector<std::uint8_t> expected_last = {1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(last, expected_last);

    tessel::File f;
    ASSERT_TRUE(f.Open(path, tessel::File::Mode::Read));
    Point2D a;
    // The starting z differs from the 99 that was written, so the check below can tell a kept z
    // from a stored one.
    Point3D b(0, 0, -5);
    IntPoint2D c;
    EXPECT_TRUE(a.Read(f));
    EXPECT_TRUE(b.Read(f));
    EXPECT_TRUE(c.Read(f));
    EXPECT_EQ(a, Point2D(1, -2));
    EXPECT_EQ(b.x, 0.5);
    EXPECT_EQ(b.y, 3.0);
    EXPECT_EQ(b.z, -5.0);  // z is not stored: the reader's own z stays
    EXPECT_EQ(c.X(), 1);
    EXPECT_EQ(c.Y(), -2);

    // At the end of the file a read fails and changes nothing.
    EXPECT_FALSE(a.Read(f));
    EXPECT_FALSE(c.Read(f));
    EXPECT_EQ(a, Point2D(1, -2));
    EXPECT_EQ(c.X(), 1);
    std::filesystem::remove(path);
}

TEST(Point2D, TruncatedRecordLeavesThePointUnchanged)
{
    const tessel::test::ScratchFolder scratch;
    const std::string path = scratch.Path("tessel_point_truncated.bin");
    {
        tessel::File f;
        ASSERT_TRUE(f.Open(path, tessel::File::Mode::Create));
        // Twelve of the sixteen bytes: x is complete and y is cut short. Read must hold x back
        // until y has arrived, or p would become (4, 8).
        f.WriteF64(4.0);  // x only
        f.WriteI32(3);
    }
    tessel::File f;
    ASSERT_TRUE(f.Open(path, tessel::File::Mode::Read));
    Point2D p(7, 8);
    EXPECT_FALSE(p.Read(f));
    EXPECT_EQ(p, Point2D(7, 8));
    std::filesystem::remove(path);
}

TEST(IntPoint2D, SetRoundedTakesTheNearerIntegerAndTheFloorOnATie)
{
    struct Case {
        double x, y;
        int rx, ry;
    };
    // The ties tell this rule from others: 2.5 gives 2, where rounding away from zero gives 3, and
    // -2.5 gives -3, where rounding to even gives -2.
    const Case cases[] = {
        {2.5, -2.5, 2, -3}, {2.6, -2.4, 3, -2}, {-0.5, 0.5, -1, 0},
        {3.0, -3.0, 3, -3}, {0.49, 7.51, 0, 8},
    };
    for (const Case& c : cases) {
        // No case expects 100, so a coordinate left unset fails.
        IntPoint2D p(100, 100);
        p.SetRounded(Point2D(c.x, c.y));
        EXPECT_EQ(p.X(), c.rx) << c.x;
        EXPECT_EQ(p.Y(), c.ry) << c.y;
    }
}

TEST(IntPoint2D, CopiesAndListNodesStartAtTheOrigin)
{
    IntPoint2D a;
    EXPECT_EQ(a.X(), 0);
    EXPECT_EQ(a.Y(), 0);
    IntPoint2D b(4, 5);
    a = b;
    a = a;
    EXPECT_EQ(a.X(), 4);
    EXPECT_EQ(a.Y(), 5);
    const IntPoint2D c(b);
    EXPECT_EQ(c.Y(), 5);

    LinkNode<IntPoint2D> node;
    EXPECT_EQ(node.value.X(), 0);
    EXPECT_EQ(node.value.Y(), 0);
    EXPECT_EQ(node.next, nullptr);
    EXPECT_EQ(node.prev, nullptr);
}
