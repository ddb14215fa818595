#pragma once

#include "numeric/LinkList.h"
#include "numeric/Matrix.h"
#include "numeric/Point2D.h"
#include "partition/IntBox.h"

#include <cstdint>
#include <memory>
#include <vector>

class mcmcCrossingHeap;
class mcmcLayerRegion;
class mcmcRegion;

/// The inner nodes of the segments a build has just made, by segment id: each was made at a
/// point of a traced contour, in contour order, so a boundary walk may take the points from the
/// contour instead of stepping node by node. A record holds only for the build that stamped it,
/// and only while the segment keeps the chain ends it was made with, in either direction. The
/// ends are all a walk checks: a node moved since (smoothing, diffusion) goes unseen, so only
/// the build's own hole detection, before anything else edits a chain, may use the records.
struct mcmcMadeChains {
    struct Chain {
        std::uint32_t stamp = 0;
        std::int32_t first_node = -1;
        std::int32_t second_node = -1;
        std::int32_t second_last_node = -1;
        std::int32_t last_node = -1;
        /// Inner node i, from the second node on, is at point (from + i) mod length of the
        /// contour whose points start at point `base`.
        std::int32_t base = 0;
        std::int32_t length = 0;
        std::int32_t from = 0;
        std::int32_t inner = 0;
    };
    std::vector<Chain> of_segment;
    std::uint32_t build = 0;
    /// Column and row of each contour point.
    const std::int32_t* xy = nullptr;
};

/// One closed boundary (a region's outer boundary or a hole's) as a polygon in pixel-centre
/// coordinates: x the column, y the row, vertices on pixel corners at half-integer positions.
/// Closed implicitly. Held in an mcmcBlock's list or in a caller's array, one per region.
class mcmcBoundaryPolygon {
public:
    mcmcBoundaryPolygon() = default;
    ~mcmcBoundaryPolygon() = default;
    /// A copy holds the same points and box but joins no list.
    mcmcBoundaryPolygon(const mcmcBoundaryPolygon& other);
    mcmcBoundaryPolygon& operator=(const mcmcBoundaryPolygon& other);

    /// Cleared, then n points at (0, 0); n <= 0 changes nothing.
    void Allocate(int n);
    /// No points, next null, the empty box.
    void Clear();
    /// The region's outer boundary nodes in walk order. The walk reverses segments so that the
    /// region lies on their right. Throws XPT_OutOfBound ("pnode != NULL") for a node id
    /// outside the node pool.
    void FromRegion(mcmcRegion& region);
    /// FromRegion, taking the inner points of each segment the build's record holds for from
    /// its contour; the same points, box, cursors and walk state while no node has moved since
    /// that build.
    void FromRegion(mcmcRegion& region, const mcmcMadeChains& made);
    /// Point i from a node position: x = nearest(col) - 0.5, y = nearest(row) - 0.5, an exact
    /// half rounding down; widens the box. 0 <= i < count.
    void SetNodePoint(int i, double row, double col);
    /// Shoelace area, also kept in `area`; 0 below three points.
    double Area();
    /// Inside or on an edge, but not on a vertex; false below three points.
    bool Contains(const Point2D& p) const;
    /// Pushes the row of every edge crossing with the segment a-b. A crossing at an edge's end
    /// point is left to the edge that starts there, so a vertex counts once.
    void AddCrossings(mcmcCrossingHeap& heap, const Point2D& a, const Point2D& b) const;
    /// (min_x, max_x, min_y, max_y) as columns and rows.
    IntBox Box() const { return IntBox{min_x, max_x, min_y, max_y}; }

    static constexpr std::int32_t kEmptyMin = 9999;
    static constexpr std::int32_t kEmptyMax = -9999;

    mcmcBoundaryPolygon* next = nullptr;
    std::vector<Point2D> points;
    std::int32_t count = 0;
    /// Integer parts (truncated toward zero) of the smallest and largest x and y.
    std::int32_t min_x = kEmptyMin;
    std::int32_t max_x = kEmptyMax;
    std::int32_t min_y = kEmptyMin;
    std::int32_t max_y = kEmptyMax;
    double area = 0;

private:
    void FromRegionWalk(mcmcRegion& region, const mcmcMadeChains* made);
    /// SetNodePoint for a node on a pixel corner, as every build leaves them (small, so the
    /// boundary walk inlines it); false, with nothing set, for any other position.
    bool SetCornerPoint(Point2D& p, double row, double col);
    void SetOffCornerPoint(Point2D& p, double row, double col);
};

/// mcmcBoundaryPolygon::Contains for the hole detection, which asks it of large polygons for
/// every region whose box they hold. Edges are bucketed by the unit band of rows they reach, so
/// a query looks only at the edges of its own band: every edge a horizontal ray from the point
/// crosses, every vertex it could equal and every edge it could lie on are there. A point off
/// every edge has a winding angle of 2 pi times the integer winding count used here, so the
/// answers agree with the angle sum. Keeps the rows it was made from, so that a polygon walked
/// again with the same rows can reuse it.
class mcmcPolygonBands {
public:
    /// Indexes the polygon unless these bands were made from exactly its points.
    void Prepare(const mcmcBoundaryPolygon& polygon);
    /// Contains of the polygon the bands were last prepared for.
    bool Contains(const mcmcBoundaryPolygon& polygon, const Point2D& p) const;

private:
    bool MadeFrom(const mcmcBoundaryPolygon& polygon) const;
    void Index(const mcmcBoundaryPolygon& polygon);

    std::vector<double> rows;
    int base = 0;
    std::vector<int> start;
    std::vector<int> edges;
    std::vector<int> fill;
};

/// The row at which a polygon edge crosses the current scan line.
class mcmcScanCrossing {
public:
    mcmcScanCrossing() = default;
    explicit mcmcScanCrossing(double v)
        : value(v)
    {}
    bool operator>(const mcmcScanCrossing& other) const { return value > other.value; }
    bool operator<=(const mcmcScanCrossing& other) const { return value <= other.value; }

    double value = 0;
};

/// Min-heap of the crossings of one scan line: entries 1..count, the children of entry i at 2i
/// and 2i + 1, entry 0 unused. Starts with room for 500 and grows when a column has more.
class mcmcCrossingHeap {
public:
    explicit mcmcCrossingHeap(int capacity = kDefaultCapacity);

    void Reset() { count = 0; }
    void Push(double value);
    /// The smallest value, removed; count must be positive.
    double PopMin();

    static constexpr int kDefaultCapacity = 500;

    std::int32_t count = 0;
    std::int32_t capacity = 0;
    std::vector<mcmcScanCrossing> entries;
};

/// Scan converter of one region: its outer polygon followed by one polygon per hole, filled
/// column by column with the even-odd rule over all of them. Short-lived, on the caller's stack.
class mcmcBlock {
public:
    mcmcBlock();
    ~mcmcBlock();
    mcmcBlock(const mcmcBlock&) = delete;
    mcmcBlock& operator=(const mcmcBlock&) = delete;

    /// The region's outer polygon, then one per hole in hole-list order. Throws XPT_OutOfBound
    /// ("pregion_hole != NULL") for a hole id outside the region pool.
    void SetRegion(mcmcRegion& region);
    /// SetRegion, then FillPolygons.
    int Fill(mcmcRegion& region, Matrix<int>& map, int value);
    /// SetRegion's walks (the outer boundary's, then each hole's) found reading only, with the
    /// polygons they give; blocks of different regions may plan at once. False where a walk
    /// would turn a segment over, throw or meet anything unusual: SetRegion must walk then.
    bool PlanRegion(const mcmcRegion& region);
    /// Where the last PlanRegion was of this region and held, the region still lists the same
    /// holes and every planned walk still runs as it did, sets the walk state (the walks', the
    /// node cursors, the hole cursor) as SetRegion leaves it and keeps the planned polygons;
    /// else false, with nothing changed.
    bool TakePlannedRegion(mcmcRegion& region);
    /// Writes value into every pixel whose centre lies inside or on the outer polygon and not
    /// strictly inside a hole, over the columns of the outer polygon's box. Returns the pixels
    /// written; pixels outside the map are neither written nor counted.
    int FillPolygons(Matrix<int>& map, int value);
    /// The pixels FillPolygons would write into a rows x cols map, as runs down the scan
    /// columns kept in `runs`; returns their count. Reads nothing but the polygons, so blocks
    /// of different regions may plan at once.
    int PlanFill(int rows, int cols);
    /// Writes value into the planned pixels of rows [row_begin, row_end) in the planned order;
    /// fills of disjoint row bands may run at once.
    void WriteRuns(Matrix<int>& map, int value, int row_begin, int row_end) const;
    /// Appends a polygon to the list and takes it over.
    void AppendPolygon(mcmcBoundaryPolygon* polygon);
    void ClearPolygons();
    void ResetHeap() { heap.Reset(); }

    /// Rows row .. row + count - 1 of a scan column, count > 0.
    struct Run {
        std::int32_t column;
        std::int32_t row;
        std::int32_t count;
    };

    mcmcBoundaryPolygon* polygons = nullptr;
    mcmcCrossingHeap heap;
    /// The last plan's runs, column by column, down each column, and the rows they span
    /// (first_run_row > last_run_row without runs).
    std::vector<Run> runs;
    std::int32_t first_run_row = 0;
    std::int32_t last_run_row = -1;

private:
    // Edges bucketed by the scan columns they may cross: one pass over the boundary instead of
    // one per column. Kept between fills so a block filling many regions allocates once.
    struct Edge {
        const Point2D* from;
        const Point2D* to;
    };
    /// An edge and the first and last scan column (from the first scanned one) it may cross.
    struct Span {
        Edge edge;
        int c0;
        int c1;
        /// Level between pixel corners: crosses each of its columns at its own row.
        bool level;
    };
    std::vector<Span> spans;
    std::vector<int> column_start;
    std::vector<int> column_fill;
    std::vector<const Span*> by_column;
    /// The crossings of the current scan column.
    std::vector<double> crossings;
    /// Polygons of earlier regions, walked again by the next SetRegion.
    std::vector<std::unique_ptr<mcmcBoundaryPolygon>> spare;

    /// The walks of the last PlanRegion.
    struct WalkPlans;
    std::unique_ptr<WalkPlans> walk_plans;

    std::unique_ptr<mcmcBoundaryPolygon> TakeSparePolygon();
    /// The polygons back to the spares, none listed.
    void SparePolygons();
    /// The fill's runs of pixels, handed to sink(column, row, count) column by column, down
    /// each column; returns their pixels.
    template <class Sink>
    int ScanFill(int rows, int cols, const Sink& sink);
};

/// Fills of many regions one after another, leaving the map and the walk state as mcmcBlock::Fill
/// of each in turn leaves them: the walks are read side by side on the pool, their state set in
/// list order, and the fills written band by band, every band taking the regions in order.
class mcmcOrderedFills {
public:
    /// Plans the walks and the fills of the regions into a rows x cols map, reading only.
    void Plan(const std::vector<mcmcRegion*>& regions, int rows, int cols);
    /// The walks of planned region i, to be taken in list order: as planned where they still
    /// hold, else walked in place (what an earlier step changed, a deletion or a turned segment,
    /// is walked the usual way); the pixels its fill writes. Throws as SetRegion.
    int Take(int i, mcmcRegion& region);
    /// Writes the fills of regions [0, end) with a positive value (values[i] for region i).
    void Write(Matrix<int>& map, const std::vector<int>& values, int end) const;
    /// Sets every pixel of the map to background, then writes as Write: each band of rows is
    /// set by the thread that writes its fills, so the map is not first written on another.
    void WriteOver(Matrix<int>& map, int background, const std::vector<int>& values, int end) const;
    /// The first and last row the fill of taken region i writes (first above last for none).
    void WrittenRows(int i, int& first, int& last) const;
    /// mcmcBlock::Fill of each region with its value in list order: planned, taken and written
    /// as above where enough regions and threads make it pay and every value is positive.
    /// What a failing walk throws is thrown once the fills before it are written.
    void Fill(const std::vector<mcmcRegion*>& regions, const std::vector<int>& values,
              Matrix<int>& map);

    /// Fewer regions than this are filled one by one in place: a loop would not pay.
    static constexpr int kMinRegions = 16;

private:
    void WriteBands(Matrix<int>& map, const int* background, const std::vector<int>& values,
                    int end) const;

    std::vector<std::unique_ptr<mcmcBlock>> blocks;
    std::vector<char> planned;
    std::vector<int> written;
    int rows = 0;
    int cols = 0;
};

/// A 5 x 5 index of region bounding boxes over the image, so the hole detection compares a
/// region only with those of its own cell and with the boxes that span several cells.
class mcmcBlockGrid {
public:
    mcmcBlockGrid() = default;
    ~mcmcBlockGrid() = default;
    mcmcBlockGrid(const mcmcBlockGrid&) = delete;
    mcmcBlockGrid& operator=(const mcmcBlockGrid&) = delete;

    /// Sizes the grid to the image and cell_of to n region indexes; the cell lists are kept.
    void Init(int rows, int cols, int n);
    /// The cell of a position, row first; positions beyond the image fall in the border cells.
    int CellOf(double y, double x) const;
    /// The row and the column of the cell of a position (CellOf is kSide x row + column); each
    /// grows with the position.
    int RowOf(double y) const;
    int ColOf(double x) const;
    /// The cell of all four corners of a box, -1 when they lie in several.
    int CellOfBox(const IntBox& box) const;
    /// Files region index j by its polygon box: in the cell of all four corners, else in the
    /// overflow list (-1). Throws XPT_OutOfBound ("j>=0 && j<num_region") for j outside the
    /// indexed regions.
    int Insert(const IntBox& box, int j);
    /// Throws XPT_OutOfBound ("j>=0 && j<num_region") for j outside the indexed regions.
    int CellOfRegion(int j) const;

    static constexpr int kSide = 5;

    LinkList<int> cells[kSide * kSide];
    LinkList<int> overflow;
    double height = 0;
    double width = 0;
    std::vector<std::int32_t> cell_of;
    double cell_height = 0;
    double cell_width = 0;
    std::int32_t num_region = 0;
};
