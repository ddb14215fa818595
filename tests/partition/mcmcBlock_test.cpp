#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"
#include "tests/support/PartitionFixtures.h"
#include "tests/support/PoolThreads.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using tessel::testing::AddSegment;
using tessel::testing::AddVertex;
using tessel::testing::BuildGrid;
using Nodes = std::vector<std::pair<double, double>>;  // node positions (row, col)

mcmcBoundaryPolygon* PolygonOf(const Nodes& nodes)
{
    auto* p = new mcmcBoundaryPolygon;
    p->Allocate(static_cast<int>(nodes.size()));
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        p->SetNodePoint(static_cast<int>(i), nodes[i].first, nodes[i].second);
    }
    return p;
}

/// A rectangle of pixel corners, rows r0..r1 and columns c0..c1, clockwise on screen.
Nodes Rectangle(int r0, int c0, int r1, int c1)
{
    return {{r0, c0}, {r0, c1}, {r1, c1}, {r1, c0}};
}

Matrix<int> MapOf(int rows, int cols, int value)
{
    Matrix<int> m(rows, cols);
    std::fill(m.data, m.data + rows * cols, value);
    return m;
}

std::vector<std::string> Picture(const Matrix<int>& m)
{
    std::vector<std::string> out;
    for (int i = 0; i < m.rows; ++i) {
        std::string line;
        for (int j = 0; j < m.cols; ++j) {
            line += static_cast<char>('0' + m.Data(i, j));
        }
        out.push_back(line);
    }
    return out;
}

/// The fill rule read literally, per pixel, in exact arithmetic on doubled coordinates (the
/// vertices lie on half-integers): a pixel of a scanned column (the outer box widened by two
/// below and one above) is inside when a vertical line through its centre crosses an odd
/// number of edges above it, counting every polygon, or when the centre lies on an edge.
std::vector<bool> ReferenceFill(const std::vector<const mcmcBoundaryPolygon*>& polygons, int rows,
                                int cols)
{
    std::vector<bool> inside(static_cast<std::size_t>(rows) * cols, false);
    if (polygons.empty()) {
        return inside;
    }
    const mcmcBoundaryPolygon& outer = *polygons.front();
    for (int g = 0; g < rows; ++g) {
        for (int v = 0; v < cols; ++v) {
            if (v < outer.min_x - 2 || v > outer.max_x + 1) {
                continue;
            }
            const long long px = 2LL * v;
            const long long py = 2LL * g;
            int above = 0;
            bool on_edge = false;
            for (const mcmcBoundaryPolygon* p : polygons) {
                for (int i = 0; i < p->count; ++i) {
                    const Point2D& a = p->points[i];
                    const Point2D& b = p->points[(i + 1) % p->count];
                    const long long ax = std::llround(2 * a.x);
                    const long long ay = std::llround(2 * a.y);
                    const long long bx = std::llround(2 * b.x);
                    const long long by = std::llround(2 * b.y);
                    const long long cross = (bx - ax) * (py - ay) - (by - ay) * (px - ax);
                    if (cross == 0 && std::min(ax, bx) <= px && px <= std::max(ax, bx) &&
                        std::min(ay, by) <= py && py <= std::max(ay, by)) {
                        on_edge = true;
                    }
                    if (std::min(ax, bx) < px && px < std::max(ax, bx)) {
                        // Sign of (crossing row - py), scaled by (bx - ax).
                        const long long s = (ay - py) * (bx - ax) + (by - ay) * (px - ax);
                        if ((bx > ax && s < 0) || (bx < ax && s > 0)) {
                            ++above;
                        }
                    }
                }
            }
            inside[static_cast<std::size_t>(g) * cols + v] = on_edge || above % 2 == 1;
        }
    }
    return inside;
}

/// Fills the polygons into a map of 0s with the value 7 and checks the map and the count
/// against the reference.
int CheckAgainstReference(const std::vector<Nodes>& boundaries, int rows, int cols,
                          const std::string& what)
{
    mcmcBlock block;
    std::vector<const mcmcBoundaryPolygon*> polygons;
    for (const Nodes& nodes : boundaries) {
        mcmcBoundaryPolygon* p = PolygonOf(nodes);
        block.AppendPolygon(p);
        polygons.push_back(p);
    }
    Matrix<int> map = MapOf(rows, cols, 0);
    const int written = block.FillPolygons(map, 7);
    const std::vector<bool> expected = ReferenceFill(polygons, rows, cols);
    int marked = 0;
    for (int k = 0; k < rows * cols; ++k) {
        EXPECT_EQ(map.data[k], expected[k] ? 7 : 0)
            << what << ": pixel row " << k / cols << " col " << k % cols;
        marked += map.data[k] == 7;
    }
    EXPECT_EQ(written, marked) << what;
    return written;
}

/// A comb: a band two rows high, then `teeth` teeth of the same height hanging off a spine in
/// the first column, separated by gaps of two rows; a scan line through them crosses
/// 2 + 2 x teeth edges.
Nodes Comb(int teeth)
{
    Nodes nodes{{0, 0}, {0, 5}};
    for (int k = 0; k < teeth; ++k) {
        nodes.push_back({4.0 * k + 2, 5});
        nodes.push_back({4.0 * k + 2, 1});
        nodes.push_back({4.0 * k + 4, 1});
        nodes.push_back({4.0 * k + 4, 5});
    }
    nodes.push_back({4.0 * teeth + 2, 5});
    nodes.push_back({4.0 * teeth + 2, 0});
    return nodes;
}

}  // namespace

TEST(mcmcBoundaryPolygon, NodePositionsBecomeCornerPoints)
{
    struct Case {
        double node;
        double point;
    };
    const Case cases[] = {
        {3, 2.5},       {3.5, 2.5},  // an exact half goes down
        {3.50001, 3.5}, {3.49, 2.5},  {2.7, 2.5},   {0, -0.5},
        {-0.5, -1.5},   {-0.7, -1.5}, {-0.2, -0.5}, {1e6 + 0.5, 1e6 - 0.5},
    };
    for (const Case& c : cases) {
        mcmcBoundaryPolygon p;
        p.Allocate(1);
        p.SetNodePoint(0, c.node, c.node + 1);
        EXPECT_EQ(p.points[0].y, c.point) << c.node;
        EXPECT_EQ(p.points[0].x, c.point + 1) << c.node;
    }

    // The box keeps integer parts truncated toward zero: -0.5 counts as 0.
    std::unique_ptr<mcmcBoundaryPolygon> p(PolygonOf({{0, 0}, {0, 7}, {3, 7}, {-1, 2}}));
    EXPECT_EQ(p->Box(), (IntBox{0, 6, -1, 2}));
    p->Clear();
    EXPECT_EQ(p->count, 0);
    EXPECT_TRUE(p->points.empty());
    EXPECT_EQ(p->Box(), (IntBox{9999, -9999, 9999, -9999}));
    p->Allocate(0);  // changes nothing
    EXPECT_EQ(p->count, 0);
}

TEST(mcmcBoundaryPolygon, AreaAndContainment)
{
    std::unique_ptr<mcmcBoundaryPolygon> square(PolygonOf(Rectangle(0, 0, 4, 4)));
    EXPECT_EQ(square->Area(), 16.0);
    EXPECT_EQ(square->area, 16.0);
    std::unique_ptr<mcmcBoundaryPolygon> triangle(PolygonOf({{0, 0}, {0, 4}, {4, 0}}));
    EXPECT_EQ(triangle->Area(), 8.0);

    struct Case {
        double x, y;
        bool inside;
    };
    const Case cases[] = {
        {1, 1, true},        {-0.5, 1, true},  // on an edge between vertices
        {-0.5, -0.5, false},                   // a vertex
        {3.5, 3.5, false},   {4, 1, false},   {1, -0.6, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(square->Contains(Point2D(c.x, c.y)), c.inside) << c.x << "," << c.y;
    }

    for (const Nodes& few : {Nodes{}, Nodes{{0, 0}}, Nodes{{0, 0}, {3, 3}}}) {
        std::unique_ptr<mcmcBoundaryPolygon> p(PolygonOf(few));
        EXPECT_EQ(p->Area(), 0.0) << few.size();
        EXPECT_FALSE(p->Contains(Point2D(0.5, 0.5))) << few.size();
        EXPECT_FALSE(p->Contains(p->count > 0 ? p->points[0] : Point2D())) << few.size();
    }
}

TEST(mcmcBoundaryPolygon, AreaSumsTheWrappedShoelaceTermsInIndexOrder)
{
    // Off-grid points, so any other order of the terms would show in the last bits.
    std::mt19937 gen(7);
    std::uniform_real_distribution<double> coordinate(-40.0, 40.0);
    for (int trial = 0; trial < 500; ++trial) {
        const int n = 3 + trial % 40;
        mcmcBoundaryPolygon p;
        p.Allocate(n);
        for (Point2D& q : p.points) {
            q.x = coordinate(gen) / 3.0;
            q.y = coordinate(gen) / 7.0;
        }
        double sum = 0;
        for (int k = 0; k < n; ++k) {
            sum += p.points[k].x * (p.points[(k + n - 1) % n].y - p.points[(k + 1) % n].y);
        }
        EXPECT_EQ(p.Area(), std::fabs(sum) * 0.5) << "trial " << trial;
    }
}

TEST(mcmcBoundaryPolygon, CrossingsCountAVertexOnce)
{
    // A diamond whose left and right vertices lie on the line y = 1: the segment x = 1.5
    // passes through its top and bottom vertices.
    mcmcBoundaryPolygon diamond;
    diamond.Allocate(4);
    diamond.points = {Point2D(1.5, -1), Point2D(3, 1), Point2D(1.5, 3), Point2D(0, 1)};
    mcmcCrossingHeap heap;
    diamond.AddCrossings(heap, Point2D(1.5, -5), Point2D(1.5, 5));
    ASSERT_EQ(heap.count, 2);
    EXPECT_DOUBLE_EQ(heap.PopMin(), -1);
    EXPECT_DOUBLE_EQ(heap.PopMin(), 3);

    heap.Reset();
    diamond.AddCrossings(heap, Point2D(1, -5), Point2D(1, 5));
    ASSERT_EQ(heap.count, 2);
    EXPECT_NEAR(heap.PopMin(), -1.0 / 3, 1e-12);
    EXPECT_NEAR(heap.PopMin(), 7.0 / 3, 1e-12);
    // A segment that stops short crosses nothing below its end.
    heap.Reset();
    diamond.AddCrossings(heap, Point2D(1, 2), Point2D(1, 5));
    EXPECT_EQ(heap.count, 1);
}

TEST(mcmcCrossingHeap, PopsAscendingAndGrowsPastItsFirstRoom)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> uniform(-50, 50);
    for (const int n : {1, 7, 500, 501, 1300}) {
        mcmcCrossingHeap heap;
        ASSERT_EQ(heap.capacity, 500);
        std::vector<double> values;
        for (int k = 0; k < n; ++k) {
            // Coarse values give many ties.
            values.push_back(k % 3 == 0 ? std::floor(uniform(rng) / 10) : uniform(rng));
            heap.Push(values.back());
        }
        EXPECT_EQ(heap.count, n);
        EXPECT_GE(heap.capacity, n);
        std::sort(values.begin(), values.end());
        for (int k = 0; k < n; ++k) {
            ASSERT_EQ(heap.PopMin(), values[k]) << n << " at " << k;
        }
        EXPECT_EQ(heap.count, 0);
    }
}

TEST(mcmcBlock, FillTable)
{
    struct Case {
        std::string what;
        std::vector<Nodes> boundaries;
        int rows, cols, before;
        int written;
        std::vector<std::string> picture;
    };
    const Case cases[] = {
        {"rectangle",
         {Rectangle(1, 1, 3, 4)},
         4,
         6,
         0,
         6,
         {"000000", "077700", "077700", "000000"}},
        {"hole kept",
         {Rectangle(0, 0, 5, 5), Rectangle(1, 1, 3, 4)},
         5,
         5,
         9,
         19,
         {"77777", "79997", "79997", "77777", "77777"}},
        {"two holes",
         {Rectangle(0, 0, 3, 7), Rectangle(1, 1, 2, 3), Rectangle(1, 4, 2, 6)},
         3,
         7,
         0,
         17,
         {"7777777", "7007007", "7777777"}},
        {"border clip", {Rectangle(-1, -2, 2, 3)}, 4, 4, 0, 6, {"7770", "7770", "0000", "0000"}},
        {"far outside", {Rectangle(10, 10, 12, 12)}, 3, 3, 0, 0, {"000", "000", "000"}},
        {"halves go down",
         {{{1, 1.5}, {1, 3.5}, {2.5, 3.5}, {2.5, 1.5}}},
         3,
         5,
         0,
         2,
         {"00000", "07700", "00000"}},
        {"just above a half goes up",
         {{{1, 1.5}, {1, 3.51}, {2.5, 3.51}, {2.5, 1.5}}},
         3,
         5,
         0,
         3,
         {"00000", "07770", "00000"}},
        {"no points", {Nodes{}}, 2, 2, 0, 0, {"00", "00"}},
        {"one point", {{{1, 1}}}, 2, 2, 0, 0, {"00", "00"}},
        {"two points", {{{1, 0}, {1, 2}}}, 2, 2, 0, 0, {"00", "00"}},
        // The diagonal passes through pixel centres: those on an edge are inside.
        {"on the edge", {{{0, 0}, {3, 3}, {3, 0}}}, 3, 3, 0, 6, {"700", "770", "777"}},
    };
    for (const Case& c : cases) {
        mcmcBlock block;
        for (const Nodes& nodes : c.boundaries) {
            block.AppendPolygon(PolygonOf(nodes));
        }
        Matrix<int> map = MapOf(c.rows, c.cols, c.before);
        EXPECT_EQ(block.FillPolygons(map, 7), c.written) << c.what;
        EXPECT_EQ(Picture(map), c.picture) << c.what;
        if (c.before == 0) {
            CheckAgainstReference(c.boundaries, c.rows, c.cols, c.what);
        }
    }
}

TEST(mcmcBlock, ColumnsOfMoreThanFiveHundredCrossings)
{
    // 300 teeth: 600 crossings on every scan line through them.
    const int teeth = 300;
    const int rows = 4 * teeth + 4;
    const int written = CheckAgainstReference({Comb(teeth)}, rows, 6, "comb");
    // 2 + 2 x teeth full rows of 5 pixels, and the spine's pixel beside each of the 2 x teeth
    // rows of the gaps.
    EXPECT_EQ(written, 5 * (2 + 2 * teeth) + 2 * teeth);
}

TEST(mcmcBlock, RandomPolygonsMatchTheReference)
{
    std::mt19937 rng(20);
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 2 + static_cast<int>(rng() % 10);
        const int cols = 2 + static_cast<int>(rng() % 10);
        const int polygons = 1 + static_cast<int>(rng() % 3);
        std::vector<Nodes> boundaries;
        for (int p = 0; p < polygons; ++p) {
            Nodes nodes;
            const int n = 3 + static_cast<int>(rng() % 8);
            for (int k = 0; k < n; ++k) {
                // Rows stay within a pixel of the map, columns may leave it by two.
                const double row = -1 + static_cast<int>(rng() % (rows + 3));
                const double col = -2 + static_cast<int>(rng() % (cols + 5));
                const double jitter = (rng() % 4) * 0.25 - 0.25;  // -0.25 .. 0.5
                nodes.push_back({row + (k % 2 == 0 ? jitter : 0), col + (k % 2 ? jitter : 0)});
            }
            boundaries.push_back(nodes);
        }
        CheckAgainstReference(boundaries, rows, cols, "trial " + std::to_string(trial));
    }
}

namespace {

/// The block's fill against a scan of every edge of every polygon on every column through
/// AddCrossings: the column buckets and the level-edge crossings must hand over exactly the
/// crossings it finds.
void ExpectFillMatchesEdgeScan(mcmcBlock& block, int rows, int cols, int trial)
{
    Matrix<int> expected = MapOf(rows, cols, 0);
    int expected_count = 0;
    mcmcCrossingHeap heap;
    for (int v = block.polygons->min_x - 2; v < block.polygons->max_x + 2; ++v) {
        heap.Reset();
        for (const mcmcBoundaryPolygon* p = block.polygons; p != nullptr; p = p->next) {
            p->AddCrossings(heap, Point2D(v, -2), Point2D(v, rows + 2));
        }
        while (heap.count >= 2) {
            const double lo = heap.PopMin();
            const double hi = heap.PopMin();
            for (int g = static_cast<int>(lo - 1); g <= static_cast<int>(hi + 1); ++g) {
                if (lo - 1e-10 <= g && g <= hi + 1e-10 && g >= 0 && g < rows && v >= 0 &&
                    v < cols) {
                    expected_count += expected.Data(g, v) == 0;
                    expected.Data(g, v) = 7;
                }
            }
        }
    }
    Matrix<int> map = MapOf(rows, cols, 0);
    EXPECT_EQ(block.FillPolygons(map, 7), expected_count) << trial;
    EXPECT_EQ(Picture(map), Picture(expected)) << trial;
}

}  // namespace

TEST(mcmcBlock, FillMatchesAScanOfEveryEdgeOnEveryColumn)
{
    // Vertices anywhere, not only on corners: the filler's column buckets must hand the heap
    // exactly the crossings a scan of all edges of all polygons finds.
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int trial = 0; trial < 200; ++trial) {
        const int rows = 3 + static_cast<int>(rng() % 9);
        const int cols = 3 + static_cast<int>(rng() % 9);
        mcmcBlock block;
        const int polygons = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < polygons; ++k) {
            auto* p = new mcmcBoundaryPolygon;
            p->Allocate(3 + static_cast<int>(rng() % 7));
            for (Point2D& pt : p->points) {
                // Some on whole columns and exact quarters, to meet the tolerances.
                const double x = -1.5 + (cols + 2) * unit(rng);
                const double y = -1.5 + (rows + 2) * unit(rng);
                pt.x = rng() % 3 == 0 ? std::round(x * 4) / 4 : x;
                pt.y = rng() % 3 == 0 ? std::round(y * 4) / 4 : y;
                p->min_x = std::min(p->min_x, static_cast<std::int32_t>(pt.x));
                p->max_x = std::max(p->max_x, static_cast<std::int32_t>(pt.x));
            }
            block.AppendPolygon(p);
        }
        ExpectFillMatchesEdgeScan(block, rows, cols, trial);
    }
}

TEST(mcmcBlock, LevelEdgesOnCornersMatchTheScanOfEveryEdge)
{
    // Boundaries on pixel corners as the builders leave them, mostly level and upright steps,
    // some reaching past the scan lines' ends (rows -2 and rows + 2) and some corners moved
    // off the grid, so that level edges taken directly mix with edges that are intersected.
    std::mt19937 rng(33);
    for (int trial = 0; trial < 400; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 10);
        const int cols = 1 + static_cast<int>(rng() % 10);
        mcmcBlock block;
        const int polygons = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < polygons; ++k) {
            auto* p = new mcmcBoundaryPolygon;
            p->Allocate(4 + 2 * static_cast<int>(rng() % 6));
            double x = -3.5 + static_cast<int>(rng() % (cols + 6));
            double y = -4.5 + static_cast<int>(rng() % (rows + 8));
            for (int i = 0; i < p->count; ++i) {
                // Alternate level and upright moves; the last one closes the polygon.
                if (i % 2 == 0) {
                    x = -3.5 + static_cast<int>(rng() % (cols + 6));
                } else {
                    y = -4.5 + static_cast<int>(rng() % (rows + 8));
                }
                Point2D& pt = p->points[static_cast<std::size_t>(i)];
                pt.x = x;
                pt.y = y;
                if (rng() % 9 == 0) {
                    pt.x += 0.25;
                }
                if (rng() % 9 == 0) {
                    pt.y += 0.25;
                }
                p->min_x = std::min(p->min_x, static_cast<std::int32_t>(pt.x));
                p->max_x = std::max(p->max_x, static_cast<std::int32_t>(pt.x));
            }
            block.AppendPolygon(p);
        }
        ExpectFillMatchesEdgeScan(block, rows, cols, trial);
    }
}

TEST(mcmcBlock, RunsOfUnitLevelStepsMatchTheScanOfEveryEdge)
{
    // Boundaries traced on pixel corners step one column at a time along a row: runs of level
    // unit steps both ways, turning back on themselves, crossing the map's left and right ends
    // and the scan lines' ends, with a few corners moved off the grid to break a run.
    std::mt19937 rng(71);
    for (int trial = 0; trial < 400; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 9);
        const int cols = 1 + static_cast<int>(rng() % 9);
        mcmcBlock block;
        const int polygons = 1 + static_cast<int>(rng() % 3);
        for (int k = 0; k < polygons; ++k) {
            auto* p = new mcmcBoundaryPolygon;
            p->Allocate(4 + static_cast<int>(rng() % 24));
            double x = -3.5 + static_cast<int>(rng() % (cols + 6));
            double y = -4.5 + static_cast<int>(rng() % (rows + 8));
            int heading = rng() % 2 == 0 ? 1 : -1;
            for (int i = 0; i < p->count; ++i) {
                const unsigned move = rng() % 8;
                if (move == 0) {
                    y = -4.5 + static_cast<int>(rng() % (rows + 8));
                } else if (move == 1) {
                    heading = -heading;
                    x += heading;
                } else {
                    x += heading;
                }
                Point2D& pt = p->points[static_cast<std::size_t>(i)];
                pt.x = x;
                pt.y = y;
                if (rng() % 15 == 0) {
                    pt.x += 0.25;
                }
                p->min_x = std::min(p->min_x, static_cast<std::int32_t>(pt.x));
                p->max_x = std::max(p->max_x, static_cast<std::int32_t>(pt.x));
            }
            block.AppendPolygon(p);
        }
        ExpectFillMatchesEdgeScan(block, rows, cols, trial);
    }
}

TEST(mcmcBlockGrid, CellsClampAndSpanningBoxesOverflow)
{
    mcmcBlockGrid grid;
    grid.Init(100, 50, 6);
    EXPECT_DOUBLE_EQ(grid.cell_height, 20);
    EXPECT_DOUBLE_EQ(grid.cell_width, 10);
    struct Case {
        double y, x;
        int cell;
    };
    const Case cases[] = {
        {0, 0, 0},   {19.9, 9.9, 0}, {20, 10, 6},   {99, 49, 24}, {100, 50, 24},
        {-5, -1, 0}, {1e9, 3, 20},   {45, -30, 10}, {61, 25, 17},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(grid.CellOf(c.y, c.x), c.cell) << c.y << "," << c.x;
    }

    struct Insertion {
        IntBox box;  // col0, col1, row0, row1
        int cell;
    };
    const Insertion insertions[] = {
        {{1, 8, 2, 19}, 0},   {{12, 19, 41, 58}, 11}, {{5, 12, 2, 3}, -1},
        {{1, 2, 10, 30}, -1}, {{-3, 60, -9, -1}, -1}, {{60, 70, 110, 120}, 24},
    };
    for (int j = 0; j < 6; ++j) {
        EXPECT_EQ(grid.Insert(insertions[j].box, j), insertions[j].cell) << j;
        EXPECT_EQ(grid.CellOfRegion(j), insertions[j].cell) << j;
    }
    EXPECT_EQ(grid.cells[0].count, 1);
    EXPECT_EQ(grid.cells[11].count, 1);
    EXPECT_EQ(grid.cells[24].count, 1);
    EXPECT_EQ(grid.overflow.count, 3);
    int j = -1;
    ASSERT_TRUE(grid.overflow.GetFirst(j));
    EXPECT_EQ(j, 2);

    for (const int bad : {-1, 6}) {
        EXPECT_THROW(grid.CellOfRegion(bad), XPT_OutOfBound) << bad;
        EXPECT_THROW(grid.Insert(IntBox{}, bad), XPT_OutOfBound) << bad;
    }
    try {
        grid.CellOfRegion(6);
    } catch (const XPT_OutOfBound& e) {
        EXPECT_STREQ(e.Message(), "j>=0 && j<num_region");
    }
}

TEST(mcmcBlock, FillsTheRegionsOfAPartitionOnce)
{
    // A 6 x 8 frame holding an island (a hole of the frame region), beside a two-region
    // split of the frame's right part along column 6.
    mcmcLayerRegion p;
    p.rows = 6;
    p.cols = 8;
    const auto top = AddVertex(p, 0, 6);
    const auto bottom = AddVertex(p, 6, 6);
    const auto island = AddVertex(p, 2, 2);
    const int frame = p.NewRegion();
    const int right = p.NewRegion();
    const int inner = p.NewRegion();
    const int outer_left = AddSegment(p, bottom, top, {{6, 0}, {0, 0}}, -1, frame);
    AddSegment(p, top, bottom, {{0, 8}, {6, 8}}, -1, right);
    const int cut = AddSegment(p, top, bottom, {{3, 6}}, right, frame);
    const int ring = AddSegment(p, island, island, {{2, 4}, {4, 4}, {4, 2}}, frame, inner);
    p.Segment(ring)->enclosing_region = frame;
    p.Region(frame)->start_segment = outer_left;
    p.Region(right)->start_segment = cut;
    p.Region(inner)->start_segment = ring;
    p.Region(frame)->AddHole(inner);

    mcmcBlock block;
    block.SetRegion(*p.Region(frame));
    ASSERT_NE(block.polygons, nullptr);
    EXPECT_EQ(block.polygons->count, 5);  // the cut's inner node is a boundary node too
    EXPECT_EQ(block.polygons->Box(), (IntBox{0, 5, 0, 5}));
    EXPECT_EQ(block.polygons->Area(), 36.0);
    ASSERT_NE(block.polygons->next, nullptr);
    EXPECT_EQ(block.polygons->next->count, 4);
    EXPECT_EQ(block.polygons->next->Area(), 4.0);
    EXPECT_EQ(block.polygons->next->next, nullptr);

    Matrix<int> map = MapOf(6, 8, 9);
    EXPECT_EQ(block.Fill(*p.Region(frame), map, frame), 32);
    // clang-format off
    EXPECT_EQ(Picture(map), (std::vector<std::string>{
        "11111199",
        "11111199",
        "11991199",
        "11991199",
        "11111199",
        "11111199"}));
    // clang-format on
    EXPECT_EQ(block.Fill(*p.Region(right), map, right), 12);
    EXPECT_EQ(block.Fill(*p.Region(inner), map, inner), 4);
    // clang-format off
    EXPECT_EQ(Picture(map), (std::vector<std::string>{
        "11111122",
        "11111122",
        "11331122",
        "11331122",
        "11111122",
        "11111122"}));
    // clang-format on

    // A region without a boundary has an empty polygon and fills nothing.
    const int lost = p.NewRegion();
    EXPECT_EQ(block.Fill(*p.Region(lost), map, 5), 0);
    ASSERT_NE(block.polygons, nullptr);
    EXPECT_EQ(block.polygons->count, 0);
    EXPECT_EQ(block.polygons->Box(), (IntBox{9999, -9999, 9999, -9999}));
}

TEST(mcmcBlock, EveryCellOfAGridPartitionFillsItsOwnPixels)
{
    // Boundaries of four segments met at vertices of degree 3 and 4: the walks turn.
    mcmcLayerRegion p;
    const std::vector<int> regions = BuildGrid(p, 3, 4, 3, 5);
    Matrix<int> map = MapOf(p.rows, p.cols, 0);
    mcmcBlock block;
    for (const int r : regions) {
        EXPECT_EQ(block.Fill(*p.Region(r), map, r), 15) << r;
    }
    for (int i = 0; i < p.rows; ++i) {
        for (int j = 0; j < p.cols; ++j) {
            EXPECT_EQ(map.Data(i, j), regions[(i / 3) * 4 + j / 5]) << i << "," << j;
        }
    }
}

// Fills planned on the pool write as fills in place, values below 1 included, which the
// planned writes alone would pass over.
TEST(mcmcOrderedFills, FillsAsInPlaceWhateverTheValues)
{
    struct Case {
        const char* name;
        int zero_at;  // the region given 0 (-1: none)
        int negative_at;
    };
    const std::vector<Case> cases = {
        {"positive values", -1, -1}, {"a zero", 7, -1}, {"a zero and a negative", 0, 19}};
    for (const Case& c : cases) {
        std::vector<int> reference;
        for (const int threads : {1, 4}) {
            const tessel::test::PoolThreads size(threads);
            mcmcLayerRegion p;
            const std::vector<int> ids = BuildGrid(p, 5, 4, 3, 5);
            ASSERT_GE(ids.size(), static_cast<std::size_t>(mcmcOrderedFills::kMinRegions));
            std::vector<mcmcRegion*> regions;
            std::vector<int> values;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                regions.push_back(p.Region(ids[i]));
                values.push_back(static_cast<int>(i) + 1);
            }
            if (c.zero_at >= 0) {
                values[static_cast<std::size_t>(c.zero_at)] = 0;
            }
            if (c.negative_at >= 0) {
                values[static_cast<std::size_t>(c.negative_at)] = -3;
            }
            Matrix<int> map = MapOf(p.rows, p.cols, 99);
            mcmcOrderedFills fills;
            fills.Fill(regions, values, map);
            const std::vector<int> pixels(map.data, map.data + p.rows * p.cols);
            if (threads == 1) {
                reference = pixels;
                if (c.zero_at >= 0) {
                    EXPECT_NE(std::find(pixels.begin(), pixels.end(), 0), pixels.end()) << c.name;
                }
            } else {
                EXPECT_EQ(pixels, reference) << c.name;
            }
        }
    }
}

// Planned fills written over a stale map with a background leave the map as the background
// set first and each fill made in place, whatever bands of rows the threads take: maps of
// fewer rows than bands, of a row count the bands do not divide, and a region passed over.
TEST(mcmcOrderedFills, WritingOverABackgroundEndsAsSettingItFirstAndFillingInPlace)
{
    struct Case {
        const char* name;
        int cell_rows, cell_cols, cell_h, cell_w;
        int zero_at;  // the region given 0, which leaves the background (-1: none)
    };
    const std::vector<Case> cases = {{"fewer rows than bands", 4, 4, 3, 5, -1},
                                     {"rows the bands do not divide", 17, 1, 1, 4, 5},
                                     {"many rows", 5, 4, 7, 3, 11}};
    for (const Case& c : cases) {
        for (const int threads : {1, 2, 4, 8}) {
            const tessel::test::PoolThreads size(threads);
            mcmcLayerRegion p;
            const std::vector<int> ids = BuildGrid(p, c.cell_rows, c.cell_cols, c.cell_h, c.cell_w);
            ASSERT_GE(ids.size(), static_cast<std::size_t>(mcmcOrderedFills::kMinRegions));
            std::vector<mcmcRegion*> regions;
            std::vector<int> values;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                regions.push_back(p.Region(ids[i]));
                values.push_back(static_cast<int>(i) + 2);
            }
            if (c.zero_at >= 0) {
                values[static_cast<std::size_t>(c.zero_at)] = 0;
            }
            Matrix<int> in_place = MapOf(p.rows, p.cols, 1);
            mcmcBlock block;
            for (std::size_t i = 0; i < regions.size(); ++i) {
                if (values[i] > 0) {
                    block.Fill(*regions[i], in_place, values[i]);
                }
            }
            Matrix<int> map = MapOf(p.rows, p.cols, 99);
            mcmcOrderedFills fills;
            fills.Plan(regions, p.rows, p.cols);
            for (std::size_t i = 0; i < regions.size(); ++i) {
                fills.Take(static_cast<int>(i), *regions[i]);
            }
            fills.WriteOver(map, 1, values, static_cast<int>(regions.size()));
            EXPECT_EQ(std::vector<int>(map.data, map.data + p.rows * p.cols),
                      std::vector<int>(in_place.data, in_place.data + p.rows * p.cols))
                << c.name << ", " << threads << " threads";
            if (c.zero_at >= 0) {
                EXPECT_NE(std::find(map.data, map.data + p.rows * p.cols, 1),
                          map.data + p.rows * p.cols)
                    << c.name;
            }
            // A write of none of the fills leaves the background alone.
            fills.WriteOver(map, 1, values, 0);
            EXPECT_EQ(std::count(map.data, map.data + p.rows * p.cols, 1), p.rows * p.cols)
                << c.name << ", " << threads << " threads";
        }
    }
}

TEST(mcmcBoundaryPolygon, ARegionWithoutABoundaryLeavesAReusedPolygonEmpty)
{
    mcmcLayerRegion p;
    const std::vector<int> regions = BuildGrid(p, 2, 2, 3, 3);
    mcmcBoundaryPolygon polygon;
    polygon.FromRegion(*p.Region(regions[0]));
    ASSERT_EQ(polygon.count, 12);

    // A region with no start segment has no walk: the polygon must not keep the last one.
    mcmcRegion& bare = *p.Region(regions[1]);
    bare.start_segment = -1;
    polygon.FromRegion(bare);
    EXPECT_EQ(polygon.count, 0);
    EXPECT_TRUE(polygon.points.empty());
    EXPECT_EQ(polygon.min_x, mcmcBoundaryPolygon::kEmptyMin);
    EXPECT_EQ(polygon.max_y, mcmcBoundaryPolygon::kEmptyMax);
    Matrix<int> map = MapOf(p.rows, p.cols, 0);
    mcmcBlock block;
    EXPECT_EQ(block.Fill(bare, map, 7), 0);
    EXPECT_EQ(std::count(map.data, map.data + p.rows * p.cols, 7), 0);
}

TEST(mcmcRegion, FillLabelMapWithSiblingsFillsTheWholeGroup)
{
    mcmcLayerRegion p;
    const std::vector<int> regions = BuildGrid(p, 2, 2, 2, 3);
    mcmcRegion& first = *p.Region(regions[0]);
    first.AddSibling(regions[3]);
    p.Region(regions[3])->AddSibling(regions[0]);
    Matrix<int> map = MapOf(p.rows, p.cols, 0);
    EXPECT_EQ(first.FillLabelMapWithSiblings(map, 7), 12);
    EXPECT_EQ(Picture(map), (std::vector<std::string>{"777000", "777000", "000777", "000777"}));
    EXPECT_EQ(p.Region(regions[1])->FillLabelMap(map, 2), 6);
    EXPECT_EQ(Picture(map), (std::vector<std::string>{"777222", "777222", "000777", "000777"}));
}

// A chain of inner nodes that circles never reaches the segment's end: the walk must stop at
// the node capacity as the node-by-node walk with the same count check does, at the same
// node, whichever way the segment runs.
TEST(mcmcBlock, CirclingInnerNodesStopAtTheCapacityWhereTheNodeWalkStops)
{
    for (const bool region_on_right : {true, false}) {
        mcmcLayerRegion p;
        p.rows = 8;
        p.cols = 8;
        const auto v = AddVertex(p, 0, 0);
        const int r = p.NewRegion();
        const int s = AddSegment(p, v, v, {{0, 2}, {0, 4}, {2, 4}, {4, 4}, {4, 0}},
                                 region_on_right ? -1 : r, region_on_right ? r : -1);
        p.Region(r)->start_segment = s;
        // The second and third inner nodes link to each other both ways.
        std::vector<int> chain;
        for (int n = p.Segment(s)->second_node; n >= 0 && chain.size() < 5; n = p.Node(n)->next) {
            chain.push_back(n);
        }
        ASSERT_EQ(chain.size(), 5u);
        ASSERT_EQ(chain[4], p.Segment(s)->second_last_node);
        p.Node(chain[1])->next = chain[2];
        p.Node(chain[1])->prev = chain[2];
        p.Node(chain[2])->next = chain[1];
        p.Node(chain[2])->prev = chain[1];

        mcmcLayerRegion plain;
        plain = p;
        mcmcBoundaryPolygon walked;
        try {
            walked.FromRegion(*p.Region(r));
            ADD_FAILURE() << "no exception";
        } catch (const XPT_OutOfBound& e) {
            EXPECT_STREQ(e.Message(), "segment id");
        }
        mcmcRegion& q = *plain.Region(r);
        int count = 0;
        for (int n = q.FirstBoundaryNode(); n >= 0 && count <= mcmcLayerRegion::kNodeCapacity;
             n = q.NextBoundaryNode()) {
            ++count;
        }
        EXPECT_EQ(walked.count, count) << region_on_right;
        EXPECT_EQ(p.Region(r)->walk_node, q.walk_node) << region_on_right;
        EXPECT_EQ(p.Segment(s)->node_cursor, plain.Segment(s)->node_cursor) << region_on_right;
        EXPECT_EQ(walked.count, mcmcLayerRegion::kNodeCapacity + 1);
    }
}

TEST(mcmcBlock, BrokenIdsThrowInsteadOfReadingOutsideThePools)
{
    mcmcLayerRegion p;
    p.rows = 4;
    p.cols = 4;
    const auto v = AddVertex(p, 0, 0);
    const int r = p.NewRegion();
    const int s = AddSegment(p, v, v, {{0, 3}, {3, 3}, {3, 0}}, -1, r);
    p.Region(r)->start_segment = s;
    p.Region(r)->AddHole(mcmcLayerRegion::kRegionCapacity);

    mcmcBlock block;
    Matrix<int> map = MapOf(4, 4, 0);
    try {
        block.Fill(*p.Region(r), map, 1);
        ADD_FAILURE() << "no exception";
    } catch (const XPT_OutOfBound& e) {
        EXPECT_STREQ(e.Message(), "pregion_hole != NULL");
    }

    p.Region(r)->RemoveHole(mcmcLayerRegion::kRegionCapacity);
    EXPECT_EQ(block.Fill(*p.Region(r), map, 1), 9);
    // One inner node whose id is outside the node pool.
    mcmcContourSegment& seg = *p.Segment(s);
    seg.second_node = mcmcLayerRegion::kNodeCapacity;
    seg.second_last_node = mcmcLayerRegion::kNodeCapacity;
    try {
        block.Fill(*p.Region(r), map, 1);
        ADD_FAILURE() << "no exception";
    } catch (const XPT_OutOfBound& e) {
        EXPECT_STREQ(e.Message(), "pnode != NULL");
    }
}

TEST(mcmcBlock, CrossingsNearAVertexOffTheGridMatchTheScanOfEveryEdge)
{
    // A vertex a hair beside a scan column: the crossing there belongs to one of its two edges
    // only by the vertex tolerance, and the column's crossings with edges off the grid are
    // found without the general intersection. The boundary passes the vertex or turns back at
    // it, walked either way round, with the vertex also a hair off a pixel centre's row.
    const double offsets[] = {0,       2e-11,    -2e-11, 5e-11,  -5e-11,  1e-10,    -1e-10,
                              1.5e-10, -1.5e-10, 2e-10,  -2e-10, 2.5e-10, -2.5e-10, 1e-9};
    const double rises[] = {0, 3e-11, -3e-11, 1e-10, 0.5};
    int trial = 0;
    for (const double dx : offsets) {
        for (const double dy : rises) {
            for (const bool turning : {false, true}) {
                for (const bool reversed : {false, true}) {
                    std::vector<Point2D> points = {Point2D(0.25, 0.3), Point2D(3 + dx, 2 + dy),
                                                   Point2D(turning ? 1.2 : 5.6, 4.7),
                                                   Point2D(turning ? 0.6 : 4.1, 5.6)};
                    if (reversed) {
                        std::reverse(points.begin(), points.end());
                    }
                    mcmcBlock block;
                    auto* p = new mcmcBoundaryPolygon;
                    p->Allocate(static_cast<int>(points.size()));
                    for (std::size_t i = 0; i < points.size(); ++i) {
                        p->points[i] = points[i];
                        p->min_x = std::min(p->min_x, static_cast<std::int32_t>(points[i].x));
                        p->max_x = std::max(p->max_x, static_cast<std::int32_t>(points[i].x));
                    }
                    block.AppendPolygon(p);
                    ExpectFillMatchesEdgeScan(block, 7, 8, trial++);
                }
            }
        }
    }
}

TEST(mcmcBlock, CrossingsAtARowsToleranceRoundAsTheScanOfEveryEdge)
{
    // An edge off the grid is moved ulp by ulp over the place where its crossing with column 2
    // takes row 2 in: the pixel turns on at the same ulp only if the crossing is rounded as the
    // general intersection rounds it, which a formula equal only in exact arithmetic misses.
    std::mt19937 rng(18);
    std::uniform_real_distribution<double> unit(0, 1);
    int trial = 0;
    for (int edge = 0; edge < 48; ++edge) {
        const double left = 0.1 + 0.8 * unit(rng);
        const double right = 3.1 + 0.8 * unit(rng);
        const double slope = -1.5 + 3 * unit(rng);
        double y0 = 2 + 1e-10 - (2 - left) * slope;
        for (int k = 0; k < 40; ++k) {
            y0 = std::nextafter(y0, -1.0);
        }
        for (int k = 0; k < 80; ++k, y0 = std::nextafter(y0, 9.0)) {
            const Point2D points[] = {Point2D(left, y0),
                                      Point2D(right, y0 + (right - left) * slope),
                                      Point2D(right, 6), Point2D(left, 6)};
            mcmcBlock block;
            auto* p = new mcmcBoundaryPolygon;
            p->Allocate(4);
            for (int i = 0; i < 4; ++i) {
                p->points[i] = points[i];
                p->min_x = std::min(p->min_x, static_cast<std::int32_t>(points[i].x));
                p->max_x = std::max(p->max_x, static_cast<std::int32_t>(points[i].x));
            }
            block.AppendPolygon(p);
            ExpectFillMatchesEdgeScan(block, 7, 5, trial++);
        }
    }
}
