/*
 * Checks that a partition survives the trip through a text segmentation file. Writer tests build a
 * partition from fixtures, call WriteSeg, and compare the bytes on disk, the label map that
 * ReadSeg gives back, or both, with values computed by formula. Reader tests feed hand-written
 * text to ReadSeg without a partition. Writing can move the partition's own points, so several
 * tests also compare positions or size from before and after the call. Region ids start at 1,
 * while labels start at 0 and follow the order of the region list.
 */
#include "partition/mcmcLayerRegion.h"
#include "platform/TextIO.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/ScratchFolder.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using tessel::testing::AddIslandBoundary;
using tessel::testing::BuildGrid;

namespace {

// Binary mode keeps line endings as they are on disk, so a comparison covers the exact bytes. A
// path that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Truncation lets a loop reuse one path without leftovers of a longer text. The stream's
// destructor flushes and closes the file, so it is complete when the caller reads it.
void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Width comes before height here, while WriteSeg takes height first, so the calls below swap the
// two. The result has eight lines, and the gray line keeps its trailing space.
std::string Header(int width, int height, int segments, bool color, const std::string& name)
{
    return tessel::FormatString(
        "format ascii cr\nimage %s\nuser TESSEL\nwidth %d\nheight %d\nsegments %d\n%s\ndata\n",
        name.c_str(), width, height, segments, color ? "gray 0 " : "gray 1 ");
}

// Every node and vertex position of the pools.
std::vector<std::pair<double, double>> Positions(const mcmcLayerRegion& p)
{
    // Capacity, not the number of active records, bounds both loops, so a change to a free record
    // shows up in a comparison too.
    std::vector<std::pair<double, double>> all;
    for (int i = 0; i < p.node_capacity; ++i) {
        all.emplace_back(p.node_pool[i].row, p.node_pool[i].col);
    }
    for (int i = 0; i < p.vertex_capacity; ++i) {
        all.emplace_back(p.vertex_pool[i].row, p.vertex_pool[i].col);
    }
    return all;
}

// The plain function pointer accepts only lambdas without captures, so a label formula is built
// from the row, the column and constants.
Matrix<int> LabelsOf(int rows, int cols, int (*label)(int, int))
{
    Matrix<int> m(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            m.Data(r, c) = label(r, c);
        }
    }
    return m;
}

void ExpectSameMap(const Matrix<int>& got, const Matrix<int>& expected)
{
    // The size checks are fatal because the loops index both maps by the size of the first. A
    // fatal failure leaves this helper only; the calling test goes on.
    ASSERT_EQ(got.rows, expected.rows);
    ASSERT_EQ(got.cols, expected.cols);
    for (int r = 0; r < got.rows; ++r) {
        for (int c = 0; c < got.cols; ++c) {
            EXPECT_EQ(got.Data(r, c), expected.Data(r, c)) << r << "," << c;
        }
    }
}

}  // namespace

TEST(mcmcLayerRegionSeg, AGridWritesTheHeaderAndOneRunPerCellAndRowAndReadsBack)
{
    tessel::test::ScratchFolder folder;
    for (bool color : {false, true}) {
        SCOPED_TRACE(color);
        mcmcLayerRegion p;
        BuildGrid(p, 2, 3, 4, 5);
        const std::string path = folder.Path("grid.seg");
        ASSERT_TRUE(p.WriteSeg(path, 8, 15, "photo 1", color));

        std::string expected = Header(15, 8, 6, color, "photo 1");
        for (int r = 0; r < 8; ++r) {
            for (int j = 0; j < 3; ++j) {
                // A run holds label, row, first column and last column, both ends included. At r =
                // 5 and j = 2 the label is (5 / 4) * 3 + 2 = 5 and the line is "5 5 10 14".
                expected +=
                    tessel::FormatString("%d %d %d %d\n", (r / 4) * 3 + j, r, 5 * j, 5 * j + 4);
            }
        }
        EXPECT_EQ(ReadText(path), expected);

        Matrix<int> labels;
        std::string name;
        ASSERT_TRUE(ReadSeg(path, labels, name));
        EXPECT_EQ(name, "photo 1");
        ExpectSameMap(labels, LabelsOf(8, 15, [](int r, int c) { return (r / 4) * 3 + c / 5; }));
        EXPECT_EQ(p.rows, 8);
        EXPECT_EQ(p.cols, 15);
    }
}

TEST(mcmcLayerRegionSeg, OneRegionWritesOneRunPerRowWhateverTheShape)
{
    tessel::test::ScratchFolder folder;
    // A single pixel, a single column and a single row put opposite sides of the outline one pixel
    // apart. At 5 x 1 the runs go from "0 0 0 0" to "0 4 0 0".
    const std::pair<int, int> sizes[] = {{1, 1}, {5, 1}, {1, 6}, {4, 4}};
    for (const auto& [rows, cols] : sizes) {
        SCOPED_TRACE(testing::Message() << rows << " x " << cols);
        mcmcLayerRegion p;
        p.rows = rows;
        p.cols = cols;
        AddIslandBoundary(p, p.NewRegion(), -1, 0, 0, rows, cols);
        const std::string path = folder.Path("one.seg");
        ASSERT_TRUE(p.WriteSeg(path, rows, cols, "one", false));
        std::string expected = Header(cols, rows, 1, false, "one");
        for (int r = 0; r < rows; ++r) {
            expected += tessel::FormatString("0 %d 0 %d\n", r, cols - 1);
        }
        EXPECT_EQ(ReadText(path), expected);
    }
}

TEST(mcmcLayerRegionSeg, OtherSizesScaleTheRegionsAndLeaveWholeCorners)
{
    tessel::test::ScratchFolder folder;
    struct Case {
        int height, width;
        int (*label)(int, int);
        bool restores_exactly;
    };
    // Doubling 6 x 8 moves the inner lines from row 3 and column 4 to row 6 and column 8, which
    // scale back without loss. Halving puts the column line on 2, but the row line loses its
    // fraction, so the old positions cannot be expected back.
    const Case cases[] = {
        {12, 16, [](int r, int c) { return (r / 6) * 2 + c / 8; }, true},
        // Half size: the middle row line lands on 1.5 and rounds down to 1, and back on 2.
        {3, 4, [](int r, int c) { return (r >= 1) * 2 + c / 2; }, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.height << " x " << k.width);
        mcmcLayerRegion p;
        BuildGrid(p, 2, 2, 3, 4);
        const auto before = Positions(p);
        const std::string path = folder.Path("scaled.seg");
        ASSERT_TRUE(p.WriteSeg(path, k.height, k.width, "s", true));
        Matrix<int> labels;
        std::string name;
        ASSERT_TRUE(ReadSeg(path, labels, name));
        ExpectSameMap(labels, LabelsOf(k.height, k.width, k.label));
        // The partition keeps its own size whatever size the file has, so its points must be
        // scaled back after writing.
        EXPECT_EQ(p.rows, 6);
        EXPECT_EQ(p.cols, 8);
        const auto after = Positions(p);
        if (k.restores_exactly) {
            EXPECT_EQ(after, before);
        }
        for (const auto& [row, col] : after) {
            // Positions that cannot be restored must still be whole: the half-size row line
            // returns as 1 * 6 / 3 = 2, not as the old 3.
            EXPECT_EQ(row, std::floor(row));
            EXPECT_EQ(col, std::floor(col));
        }
    }

    // At its own size too, fractional positions end on whole corners.
    mcmcLayerRegion p;
    BuildGrid(p, 2, 2, 3, 4);
    mcmcContourSegment& top = *p.Segment(p.Region(1)->start_segment);
    // The references name records in the partition's pools, so the checks after WriteSeg see the
    // moved points.
    mcmcNode& inner = *p.Node(top.second_node);
    inner.row = 0.4;
    inner.col = 2.5;
    p.Vertex(top.end)->row = 0.6;
    const std::string path = folder.Path("own.seg");
    ASSERT_TRUE(p.WriteSeg(path, 6, 8, "s", true));
    // Rounding goes to the nearest whole number, with halves going down: 0.4 becomes 0, 2.5
    // becomes 2 and 0.6 becomes 1.
    EXPECT_EQ(inner.row, 0);
    EXPECT_EQ(inner.col, 2);
    EXPECT_EQ(p.Vertex(top.end)->row, 1);
}

TEST(mcmcLayerRegionSeg, AnEmptyPartitionWritesAHeaderWithoutRuns)
{
    tessel::test::ScratchFolder folder;
    mcmcLayerRegion never_sized;
    mcmcLayerRegion sized;
    sized.rows = 4;
    sized.cols = 3;
    for (mcmcLayerRegion* p : {&never_sized, &sized}) {
        const auto before = Positions(*p);
        const std::string path = folder.Path("empty.seg");
        ASSERT_TRUE(p->WriteSeg(path, 4, 3, "nothing", false));
        // Both partitions give the same header, so the size in it comes from the arguments and not
        // from the partition, which may have none.
        EXPECT_EQ(ReadText(path), Header(3, 4, 0, false, "nothing"));
        EXPECT_EQ(Positions(*p), before);
        Matrix<int> labels;
        std::string name;
        ASSERT_TRUE(ReadSeg(path, labels, name));
        // Pixels that no run covers read as 0, so a file without runs still gives a full-size map.
        ExpectSameMap(labels, LabelsOf(4, 3, [](int, int) { return 0; }));
    }
}

TEST(mcmcLayerRegionSeg, PiecesCutOffARegionGetLabelsOfTheirOwn)
{
    tessel::test::ScratchFolder folder;
    // A band from the top to the bottom of the image splits the region around it into two
    // pieces of 900 pixels: the second gets a value that names no region (one past the
    // region table when the ids are 698 and 699), and is numbered after the regions.
    for (bool high_ids : {false, true}) {
        SCOPED_TRACE(high_ids);
        mcmcLayerRegion p;
        p.rows = 60;
        p.cols = 31;
        if (high_ids) {
            // Ids start at 1, so this loop empties the pool, and the next one frees all but the
            // last two ids.
            for (int i = 1; i < mcmcLayerRegion::kRegionCapacity; ++i) {
                p.NewRegion();
            }
            for (int i = 1; i < mcmcLayerRegion::kRegionCapacity - 2; ++i) {
                p.DeleteRegion(i);
            }
        } else {
            p.NewRegion();
            p.NewRegion();
        }
        // List order decides the labels: the region taken first becomes the outer one and gets 0,
        // the band gets 1, whatever their ids are.
        const int outer = p.FirstRegion();
        const int band = p.NextRegion();
        AddIslandBoundary(p, outer, -1, 0, 0, 60, 31);
        // End row and end column are exclusive, so the band is column 15 alone. That leaves 15
        // columns on either side, 60 * 15 = 900 pixels each.
        AddIslandBoundary(p, band, outer, 0, 15, 60, 16);
        p.Region(outer)->AddHole(band);

        const std::string path = folder.Path("pieces.seg");
        ASSERT_TRUE(p.WriteSeg(path, 60, 31, "pieces", false));
        const std::string text = ReadText(path);
        EXPECT_EQ(text.substr(0, Header(31, 60, 3, false, "pieces").size()),
                  Header(31, 60, 3, false, "pieces"));
        Matrix<int> labels;
        std::string name;
        ASSERT_TRUE(ReadSeg(path, labels, name));
        const int left = labels.Data(0, 0);
        const int right = labels.Data(0, 30);
        // Which side keeps the outer region's label 0 is left open; the other side must get 2,
        // after the band's 1.
        EXPECT_EQ(std::set<int>({left, right}), std::set<int>({0, 2}));
        for (int r = 0; r < 60; ++r) {
            for (int c = 0; c < 31; ++c) {
                EXPECT_EQ(labels.Data(r, c), c < 15 ? left : c == 15 ? 1 : right);
            }
        }
        // Every pixel was in a run: 3 runs per row.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8 + 3 * 60);
    }
}

TEST(mcmcLayerRegionSeg, FailedWritesReportFalseAndKeepThePartition)
{
    tessel::test::ScratchFolder folder;
    struct Case {
        const char* name;
        std::string path;
        int height, width;
    };
    // The first two cases fail on the file itself, the others on the requested size, before a file
    // may be created.
    const Case cases[] = {
        {"folder missing", folder.Path("no-such-folder/x.seg"), 6, 8},
        {"device full", "/dev/full", 6, 8},
        {"no rows", folder.Path("size.seg"), 0, 8},
        {"negative width", folder.Path("size.seg"), 6, -1},
        {"side too large", folder.Path("size.seg"), 6, kMaxSegSide + 1},
        {"too many pixels", folder.Path("size.seg"), kMaxSegSide, kMaxSegSide},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // This device can be opened like a file but reports no space when data is written, so the
        // failure comes after a successful open. Systems without it skip the case.
        if (k.path == "/dev/full" && ::access("/dev/full", W_OK) != 0) {
            continue;
        }
        mcmcLayerRegion p;
        BuildGrid(p, 2, 2, 3, 4);
        const auto before = Positions(p);
        EXPECT_FALSE(p.WriteSeg(k.path, k.height, k.width, "x", false));
        EXPECT_EQ(Positions(p), before);
        EXPECT_EQ(p.rows, 6);
        EXPECT_EQ(p.cols, 8);
        if (k.path != "/dev/full") {
            // A refused call must leave no file behind. The size cases share one path, so a
            // leftover from one would also fail the later ones.
            EXPECT_NE(::access(k.path.c_str(), F_OK), 0);
        }
    }
}

TEST(mcmcLayerRegionSeg, TheElevenLineHeaderWithCarriageReturnsAndRunsClipped)
{
    tessel::test::ScratchFolder folder;
    const std::string path = folder.Path("bsd.seg");
    // The name must come out without the carriage return that ends its line. The date, invert and
    // flipflop lines are accepted although WriteSeg does not write them.
    WriteText(path, "format ascii cr\r\n"
                    "date Thu Jan 01 00:00:00 2004\r\n"
                    "image 12003\r\n"
                    "user 1130\r\n"
                    "width 6\r\n"
                    "height 3\r\n"
                    "segments 3\r\n"
                    "gray 1\r\n"
                    "invert 0\r\n"
                    "flipflop 0\r\n"
                    "data\r\n"
                    "0 0 0 5\r\n"
                    "1 1 -2 2\r\n"  // starts left of the image
                    "2 1 4 9\r\n"   // ends right of it
                    "2 2 3 3\r\n"
                    "1 7 0 5\r\n"   // row below the image
                    "1 -1 0 5\r\n"  // row above it
                    "2 2 5 4\r\n"   // empty
                    "\r\n");
    Matrix<int> labels;
    std::string name;
    ASSERT_TRUE(ReadSeg(path, labels, name));
    EXPECT_EQ(name, "12003");
    // Clipping trims -2..2 to columns 0..2 and 4..9 to columns 4..5. Column 3 of row 1 lies in no
    // run and stays 0. Runs on rows 7 and -1 are dropped without failing the file.
    const int expected[3][6] = {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 2, 2}, {0, 0, 0, 2, 0, 0}};
    ASSERT_EQ(labels.rows, 3);
    ASSERT_EQ(labels.cols, 6);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 6; ++c) {
            EXPECT_EQ(labels.Data(r, c), expected[r][c]) << r << "," << c;
        }
    }
}

TEST(mcmcLayerRegionSeg, MalformedFilesAreRefusedAndChangeNothing)
{
    tessel::test::ScratchFolder folder;
    const std::string good_header = "format ascii cr\nimage a\nwidth 4\nheight 2\ndata\n";
    struct Case {
        const char* name;
        std::string text;
    };
    // The height 4294967298 is 2^32 + 2: cut to 32 bits it would become 2, a legal height, so the
    // range has to be checked before narrowing. The last entry has two good runs before the bad
    // line, so labels must not reach the caller until the whole file is accepted.
    const Case cases[] = {
        {"empty file", ""},
        {"no format line first", "image a\nformat ascii cr\nwidth 4\nheight 2\ndata\n"},
        {"binary format", "format binary cr\nwidth 4\nheight 2\ndata\n"},
        {"no data line", "format ascii cr\nwidth 4\nheight 2\n0 0 0 3\n"},
        {"no width", "format ascii cr\nheight 2\ndata\n"},
        {"no height", "format ascii cr\nwidth 4\ndata\n"},
        {"width zero", "format ascii cr\nwidth 0\nheight 2\ndata\n"},
        {"width negative", "format ascii cr\nwidth -4\nheight 2\ndata\n"},
        {"width not a number", "format ascii cr\nwidth four\nheight 2\ndata\n"},
        {"width with a tail", "format ascii cr\nwidth 4x\nheight 2\ndata\n"},
        {"width twice", "format ascii cr\nwidth 4\nwidth 5\nheight 2\ndata\n"},
        {"side too large", "format ascii cr\nwidth 16385\nheight 2\ndata\n"},
        {"too many pixels", "format ascii cr\nwidth 16384\nheight 16384\ndata\n"},
        {"height past 32 bits", "format ascii cr\nwidth 4\nheight 4294967298\ndata\n"},
        {"unknown keyword", "format ascii cr\nwidth 4\nheight 2\ncolour 3\ndata\n"},
        {"image name too long", "format ascii cr\nimage " + std::string(kMaxSegImageName + 1, 'n') +
                                    "\nwidth 4\nheight 2\ndata\n"},
        {"header line too long",
         "format ascii cr\ndate " + std::string(5000, ' ') + "x\nwidth 4\nheight 2\ndata\n"},
        {"run of three numbers", good_header + "0 0 0\n"},
        {"run of five numbers", good_header + "0 0 0 3 1\n"},
        {"run with a word", good_header + "0 zero 0 3\n"},
        {"run with a negative label", good_header + "-1 0 0 3\n"},
        {"run past 32 bits", good_header + "0 0 0 99999999999\n"},
        {"good runs then garbage", good_header + "0 0 0 3\n1 1 0 3\nend\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = folder.Path("bad.seg");
        WriteText(path, k.text);
        Matrix<int> labels(2, 2);
        // The 9s and the old name act as markers: a reader that resized or filled its outputs too
        // early would change them.
        std::fill(labels.data, labels.data + 4, 9);
        std::string name = "before";
        EXPECT_FALSE(ReadSeg(path, labels, name));
        EXPECT_EQ(name, "before");
        ExpectSameMap(labels, LabelsOf(2, 2, [](int, int) { return 9; }));
    }
    Matrix<int> labels;
    std::string name;
    EXPECT_FALSE(ReadSeg(folder.Path("missing.seg"), labels, name));

    // The good header alone is read.
    const std::string path = folder.Path("good.seg");
    // The same header with one valid run is accepted, so the run cases above fail through their
    // run lines and not through the header.
    WriteText(path, good_header + "3 1 1 2\n");
    ASSERT_TRUE(ReadSeg(path, labels, name));
    EXPECT_EQ(name, "a");
    ExpectSameMap(labels,
                  LabelsOf(2, 4, [](int r, int c) { return r == 1 && c >= 1 && c <= 2 ? 3 : 0; }));
}
