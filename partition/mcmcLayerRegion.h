#pragma once

#include "numeric/Matrix.h"
#include "numeric/zelt_Raster.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcContourSegment.h"
#include "partition/mcmcNode.h"
#include "partition/mcmcRegion.h"
#include "partition/mcmcSegmentLengths.h"
#include "partition/mcmcVertex.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessel {
class File;
}  // namespace tessel

class mcmcRegionImage;

/// The explicit planar partition of one image that every move edits: nodes, vertices, contour
/// segments and regions in fixed pools addressed by int id (-1 none). Records are handed out
/// from free lists (last returned, first reused) and kept in use on active lists whose order
/// drives every walk and random choice. Owned by the segmentation layer; the engine keeps a
/// copy as its backup.
///
/// Walks go through cursors kept in the partition and its records (their values are part of
/// the layer file): one walk per list at a time.
class mcmcLayerRegion {
public:
    static constexpr int kVertexCapacity = 2000;
    static constexpr int kNodeCapacity = 20000;
    static constexpr int kSegmentCapacity = 2000;
    static constexpr int kRegionCapacity = 700;

    mcmcLayerRegion();
    virtual ~mcmcLayerRegion();
    mcmcLayerRegion(const mcmcLayerRegion&) = delete;
    /// Deep copy: every pool record with its list link, then the size, totals, counts, free
    /// heads, list heads, tails, cursors and scale. Region caches are not copied.
    mcmcLayerRegion& operator=(const mcmcLayerRegion& other);
    /// operator= that, for each region whose entry in `same_model` (by id) is set, exchanges
    /// the two regions' models instead of copying: the caller vouches that they are equal.
    void AssignExchangingModels(mcmcLayerRegion& other, const std::vector<char>& same_model);

    /// The whole pools, then a 100-byte trailer (see the layer file). False on a failed write.
    virtual bool Write(tessel::File& f) const;
    /// Reallocates the pools, then reads every record and the trailer. False on a failed read,
    /// a record out of bounds or pools that fail CheckConsistency; the partition is then reset.
    virtual bool Read(tessel::File& f);
    /// 16 plus the size of every active region, segment and vertex.
    virtual int Size();

    /// Whether the pools can be walked and handed out safely: the fixed capacities, counts
    /// within them, every stored id a record of its pool or -1, each vertex, segment and region
    /// on exactly one of its active and free lists (region 0 on neither), lists without
    /// cycles whose lengths match the counts, free heads within the pools, every segment's
    /// node chain running from its first to its last node through nodes in use, and every
    /// vertex and node in use at a position on the image (0..rows, 0..cols).
    bool CheckConsistency() const;
    /// Exchanges everything with the other partition; the records' back pointers follow.
    void SwapContents(mcmcLayerRegion& other);

    /// Capacities, fresh pools (ResetPools) and scale 8.3.
    void AllocatePools();
    /// Every record free in index order; regions hand out ids from 1. Keeps rows, cols, scale.
    void ResetPools();

    // Taking records: each throws XPT_OutOfBound ("Out of nodes", "Out of vertices",
    // "Out of contour segments", "Out of regions") on an exhausted pool, changing nothing.
    int NewNode();
    int NewVertex();
    int NewSegment();
    int NewRegion();
    // Returning records; ids outside the pool are ignored.
    void DeleteNode(int id);
    /// A vertex not on the active list is only cleared.
    void DeleteVertex(int id);
    /// With free_inner_nodes, the chain's inner nodes go back to the pool too. A segment not
    /// on the active list is only reset.
    void DeleteSegment(int id, bool free_inner_nodes);
    /// Drops the region from its siblings' lists and every active region's holes, clears it
    /// and returns it. Neighbours are the caller's to hand over first.
    void DeleteRegion(int id);

    /// 0 <= id < capacity. One unsigned comparison checks both ends, which also keeps the
    /// compiler from following a "negative id" path into callers' table reads.
    static bool InPool(int id, int capacity)
    {
        return static_cast<unsigned>(id) < static_cast<unsigned>(capacity);
    }
    /// The record, or null for an id outside its pool. Defined here because every boundary
    /// walk looks records up at each step.
    mcmcNode* Node(int id) { return InPool(id, node_capacity) ? &node_pool[id] : nullptr; }
    const mcmcNode* Node(int id) const
    {
        return InPool(id, node_capacity) ? &node_pool[id] : nullptr;
    }
    mcmcVertex* Vertex(int id) { return InPool(id, vertex_capacity) ? &vertex_pool[id] : nullptr; }
    const mcmcVertex* Vertex(int id) const
    {
        return InPool(id, vertex_capacity) ? &vertex_pool[id] : nullptr;
    }
    mcmcContourSegment* Segment(int id)
    {
        return InPool(id, segment_capacity) ? &segment_pool[id] : nullptr;
    }
    const mcmcContourSegment* Segment(int id) const
    {
        return InPool(id, segment_capacity) ? &segment_pool[id] : nullptr;
    }
    mcmcRegion* Region(int id) { return InPool(id, region_capacity) ? &region_pool[id] : nullptr; }
    const mcmcRegion* Region(int id) const
    {
        return InPool(id, region_capacity) ? &region_pool[id] : nullptr;
    }

    // Active-list walks: First moves the cursor to the head, Next along the list; -1 at the
    // end (and after it).
    int FirstRegion();
    int NextRegion();
    int FirstSegment();
    int NextSegment();
    int FirstVertex();
    int NextVertex();
    /// num_segments x 1, the active segments in list order; the segment cursor is kept.
    void ActiveSegmentIds(Matrix<int>& ids);

    // Building from label maps. Labels 1..n name regions; 0 and negative values name none.

    /// Renumbers the values present to 1, 2, ... in increasing order of the old value.
    static void CompactLabels(Matrix<int>& map);
    /// One closed chain of pixel corners per label 1..n (n <= 0: the largest label), list k for
    /// label k + 1: the outer boundary of the 4-connected piece holding the label's leftmost
    /// pixel, the label on its right, from the point after the top-left corner of that pixel
    /// round to that corner. A label without pixels gets an empty list. Throws XPT_OutOfBound
    /// ("Out of nodes") should a trace not close within 4 (rows + 1)(cols + 1) moves.
    std::unique_ptr<mcmcRegionImage> TraceBoundaries(const Matrix<int>& map, int n);
    /// Builds one region per label 1..n (n <= 0: the largest label) and returns n. With
    /// split_region -1 the whole map is built into an empty partition; otherwise the labels
    /// must cover exactly that region's pixels (0 elsewhere), which they replace while the
    /// boundary around it is kept. new_ids (when given) becomes n x 1, the region of each label.
    /// Throws XPT_OutOfBound when a pool runs out, or ("Out of nodes") when a kept boundary
    /// segment that must be there is missing; the partition is then half built.
    int BuildFromLabelMap(const Matrix<int>& map, int n, int split_region, Matrix<int>* new_ids,
                          bool drop_empty, bool detect_holes);
    /// Rebuilds the partition from its own regions through the work map, keeping every
    /// region's model and sibling links (pieces of a split region join its sibling group);
    /// then drops empty regions, repairs siblings, merges small regions and, unless told not to
    /// (a caller that computes it itself after refitting the models), computes the energy.
    /// Throws XPT_OutOfBound when the rebuilt map has more labels than the pools hold.
    void Regenerate(Raster<int>& work, bool compute_energy = true);
    /// Renews the hole lists of the listed regions (null: of every region, whose lists are
    /// emptied first) from their outer boundary polygons, then marks the segments that bound
    /// a hole at a vertex of its container's outer boundary.
    void DetectHoles(const Matrix<int>* regions);
    /// Where the last build's segments took their inner nodes on the contours it traced; holds
    /// until a node moves, a segment changes, the next build or trace, or an assignment from
    /// another layer (which keeps this record), none of which the record itself tells.
    const mcmcMadeChains& MadeChains() const;
    /// Deletes every region on the active list that has no start segment.
    void DropRegionsWithoutBoundary();

    // Topology edits; ids that name no region in use are ignored unless stated otherwise.

    /// The first segment at vertex a whose other end is b and, for a position (col, row) with
    /// both values non-negative, that has a node there that is not an end (or has no inner
    /// node); -1 when none.
    int FindSegment(int a, int b, double col, double row);
    /// Joins segment b onto the end of segment a across their shared vertex of degree 2, both
    /// turned to run with the region on their right; the vertex and b go. False when the two
    /// are missing, equal, closed or do not meet at such a vertex.
    bool JoinSegments(int a, int b, int region);
    /// Merges b into a (a into b when a is a hole of b) and returns the survivor; -1 when
    /// either is no region in use. Regions that do not neighbour become siblings instead (a
    /// region is no neighbour of itself, so merging it with itself changes nothing). With link_siblings the other's siblings join the survivor's group.
    int MergeRegions(int a, int b, bool link_siblings);
    /// Merges neighbouring regions of the column until none neighbours another; the survivors
    /// in list order.
    Matrix<int> MergeAdjacentInList(const Matrix<int>& ids);
    /// a's and b's groups merged where they touch; the survivors become mutual siblings and are
    /// returned (empty when a or b is no region).
    Matrix<int> MergeSiblingGroups(int a, int b);
    /// Every two different listed regions in use become mutual siblings.
    void LinkSiblings(const Matrix<int>& ids);
    /// No region of a stays a sibling of a different region of b, nor the other way round.
    void UnlinkSiblingGroups(const Matrix<int>& a, const Matrix<int>& b);
    /// 0.4 x the length of the segments with exactly one side in the set, + 35.
    double BoundaryCostOfRegionSet(const Matrix<int>& ids);
    /// Merges every region whose polygon area is below 11 into its first neighbour, until none
    /// is left that has a neighbour. With a list only the listed regions (and their survivors)
    /// are candidates.
    void MergeSmallRegions(const Matrix<int>* ids);
    /// Drops sibling ids that name no region in use, then merges siblings that neighbour. True
    /// when such a pair was merged.
    bool RepairSiblings();
    /// Node caches of the listed regions and their holes (null: of every region).
    void RebuildContourCaches(const Matrix<int>* ids);
    /// Per region id, the segment sides a cache's planned walk read and the node cursors it
    /// left, where the plan held; what a renewal needs to keep caches.
    struct CacheWalks {
        struct Walk {
            bool taken = false;
            std::vector<mcmcRegion::NodeCachePlan::Side> sides;
            std::vector<mcmcRegion::NodeCachePlan::Cursor> cursors;
        };
        const mcmcLayerRegion* partition = nullptr;
        std::vector<Walk> walks;
    };
    /// RebuildContourCaches(nullptr), noting each cache's walk into `walks`.
    void RebuildContourCaches(CacheWalks& walks);
    /// RebuildContourCaches(walks), keeping as they are the caches of the regions whose id
    /// `keep` marks: the caller vouches that nothing their last walks read has changed since
    /// those walks, noted in `walks`, but for node cursors and segments turned over. In the
    /// rebuild's order, a kept walk that was taken by plan and finds its segments' sides as it
    /// read them has its cursors set again, so the last walker of a segment decides as in the
    /// rebuild; any other kept cache is made again in its turn. Rebuilds all where `walks` was
    /// noted on another partition or pool. Where `untouched` is not null it is marked, per
    /// region id, for the caches whose records this call left as they were.
    void RenewContourCaches(const std::vector<std::uint8_t>& keep, CacheWalks& walks,
                            std::vector<std::uint8_t>* untouched = nullptr);
    /// total_energy: per region its model energy shared by its sibling group plus its boundary
    /// cost (recomputed, or the cached one); total_likelihood: the shared data energies. A
    /// region without a model adds only its boundary cost.
    void ComputeEnergy(bool recompute_boundary_costs);

    int Rows() const { return rows; }
    int Cols() const { return cols; }
    double Scale() const { return scale; }
    void SetScale(double s) { scale = s; }
    double TotalEnergy() const { return total_energy; }
    double TotalLikelihood() const { return total_likelihood; }

    // Contour geometry and drawing.
    /// Smooth of every active segment, in list order.
    void SmoothAllSegments();
    /// Every active segment drawn with its id + 1, then the last row and column set to 1.
    void DrawSegments(Matrix<int>& map);
    /// Every active region fills its pixels (holes excluded) with its id; others are kept.
    void FillLabelMap(Matrix<int>& map);
    /// At or beyond one of the four corners of the image, in both coordinates.
    bool IsImageCorner(double at_row, double at_col) const;

    /// Writes the partition as a .seg text file: the label map rasterised at height x width,
    /// regions numbered 0.. in active-list order (pieces the rasterisation cut off numbered
    /// after them), one run per line. Leaves every node and vertex on a whole pixel corner.
    /// False when the size is not positive or too large, or the file cannot be created or
    /// written.
    bool WriteSeg(const std::string& path, int height, int width, const std::string& image_name,
                  bool color);

    std::int32_t rows = 0;
    std::int32_t cols = 0;
    std::unique_ptr<mcmcContourSegment[]> segment_pool;
    double scale = 8.3;
    std::unique_ptr<mcmcRegion[]> region_pool;
    std::unique_ptr<mcmcVertex[]> vertex_pool;
    std::unique_ptr<mcmcNode[]> node_pool;
    std::int32_t num_regions = 0;
    std::int32_t num_vertices = 0;
    std::int32_t num_segments = 0;
    std::int32_t num_nodes = 0;
    double total_energy = 0;
    double total_likelihood = 0;
    std::int32_t free_region = 1;
    std::int32_t free_node = 0;
    std::int32_t free_vertex = 0;
    std::int32_t free_segment = 0;
    std::int32_t region_head = -1;
    std::int32_t region_tail = -1;
    std::int32_t region_cursor = -1;
    std::int32_t segment_head = -1;
    std::int32_t segment_tail = -1;
    std::int32_t segment_cursor = -1;
    std::int32_t vertex_head = -1;
    std::int32_t vertex_tail = -1;
    std::int32_t vertex_cursor = -1;
    std::int32_t vertex_capacity = 0;
    std::int32_t node_capacity = 0;
    std::int32_t segment_capacity = 0;
    std::int32_t region_capacity = 0;

    /// One past the highest region slot that may differ from a fresh pool's.
    int RegionHighWater() const { return region_high; }

private:
    /// Per pool, one past the highest slot that may differ from a fresh pool's slot: only the
    /// records handed out or returned (or named by a stored id) ever change, and every slot
    /// above stays as AllocatePools and ResetPools leave it in any partition, so copies and
    /// resets stop there. Lowered only by AllocatePools.
    std::int32_t node_high = 0;
    std::int32_t vertex_high = 0;
    std::int32_t segment_high = 0;
    std::int32_t region_high = 0;

    void FreePools();
    /// The caches of `order` built in that order, by plans where the pool pays; noting each
    /// walk into `walks` when not null.
    void BuildCachesInOrder(const std::vector<mcmcRegion*>& order, CacheWalks* walks);
    /// FindSegment, where node `node` of segment `made` (>= 0) is known to be the only node at
    /// (col, row) on that segment and the first of its walk there: that segment's node walk
    /// is skipped, its cursor left where the walk would stop.
    int FindSegmentKnowing(int a, int b, double col, double row, int made, int node);
    /// Marks a slot as possibly differing from a fresh pool's.
    static void Touch(std::int32_t& high, int id)
    {
        if (id >= high) {
            high = id + 1;
        }
    }
    /// The copy of operator=; with `exchange` (which is `other`) as AssignExchangingModels.
    void CopyFrom(const mcmcLayerRegion& other, mcmcLayerRegion* exchange,
                  const std::vector<char>* same_model);

    /// Records the corners of the boundary kept around a region being rebuilt.
    void MarkKeptBoundary(int region, std::vector<int>& segments);
    /// Cuts the kept segments at the vertices the new labels put on their inner nodes.
    void SplitBoundaryAtVertices(std::vector<int>& segments);
    /// Sides of a kept segment from the labels on either side of its first step.
    void AssignSegmentSides(int segment, const Matrix<int>& map,
                            const std::vector<int>& label_region, int split_region);
    /// The chains TraceBoundaries makes, into the scratch's contour lists instead of a list of
    /// matrices. Labels 1..n as given: n <= 0 traces nothing, as does an empty map.
    void TraceContours(const Matrix<int>& map, int n);
    /// A vertex at corner ci (count set to 3), with a new node unless the corner is kept.
    void MakeCornerVertex(int ci);
    /// DetectHoles, the outer polygons taking the inner points of the segments the build just
    /// made from its contours where the record holds (null: walked node by node).
    void DetectHolesAfterBuild(const Matrix<int>* regions, const mcmcMadeChains* made);
    void MarkEnclosingRegions();

    /// Corner grids and trace state of the builders, (rows + 1) x (cols + 1), kept from build
    /// to build so that a build allocates nothing once warm; not part of the partition.
    struct BuildScratch {
        int corner_cols = 0;
        std::vector<std::uint8_t> count;
        std::vector<std::int32_t> vertex;
        std::vector<std::int32_t> node;
        std::vector<std::uint8_t> kept;
        /// The corners a rebuild marked kept, as it met them (repeats included).
        std::vector<int> kept_corners;
        /// Whether count and kept are all 0: a build puts back only the corners it set, so
        /// that a local rebuild stays local; one cut short leaves them to be cleared whole.
        bool corners_clear = false;
        /// Trace attempt that put the corner on the path, and where.
        std::vector<std::uint32_t> path_stamp;
        std::vector<std::int32_t> path_pos;
        /// Label whose trace forbids moves out of the corner, and which (bit per direction).
        std::vector<std::uint32_t> forbid_stamp;
        std::vector<std::uint8_t> forbid_mask;
        /// The traced map inside a frame of 0, (rows + 2) x framed_cols; only the inside is
        /// written, so the frame stays 0 while the size holds.
        std::vector<int> framed;
        int framed_cols = 0;
        /// The chains of the last TraceContours one after another: chain k holds points
        /// contour_first[k] up to contour_first[k + 1], column and row of each in contour_xy
        /// and its corner in contour_corner.
        std::vector<std::int32_t> contour_first;
        std::vector<std::int32_t> contour_xy;
        std::vector<std::int32_t> contour_corner;
        /// The first and last map rows holding a traced label in the last TraceContours (-1
        /// last for none).
        int traced_first_row = 0;
        int traced_last_row = -1;
        std::uint32_t attempt = 0;
        std::uint32_t label = 0;
        /// Where the segments of the last build took their inner nodes on the contours.
        mcmcMadeChains made_chains;
    };
    BuildScratch scratch;

    /// Lists and polygons of the hole detection, kept from call to call so that it allocates
    /// little once warm; the bands (by region id) are reused only for equal points, so a stale
    /// entry costs an index and never an answer. Not part of the partition.
    struct HoleScratch {
        std::vector<int> ids;
        std::vector<char> listed;
        std::vector<mcmcBoundaryPolygon> polygons;
        std::vector<char> prepared;
        std::vector<mcmcPolygonBands> bands;
        std::vector<char> area_known;
        /// A polygon that may hold others: its box and its index.
        struct Candidate {
            std::int32_t min_x;
            std::int32_t max_x;
            std::int32_t min_y;
            std::int32_t max_y;
            int index;
        };
        /// Candidates by grid cell (the overflow last), in index order within each.
        std::vector<int> cell_of;
        std::vector<int> cell_start;
        std::vector<Candidate> by_cell;
        std::vector<int> cell_fill;
        /// The candidates that span several cells, listed in each cell they cover.
        std::vector<int> span_start;
        std::vector<Candidate> spans;
        std::vector<int> span_fill;
    };
    HoleScratch hole_scratch;

    /// Segment lengths of the running energy count; not part of the partition.
    mcmcSegmentLengths counted_lengths;
};

/// The nearer integer, halves going down (towards minus infinity); clamped to +-2^30, NaN 0.
int RoundNearest(double x);

/// Largest side and pixel count of a .seg label map, written or read.
inline constexpr int kMaxSegSide = 16384;
inline constexpr long long kMaxSegPixels = 1LL << 24;
/// Longest image name a .seg file may hold.
inline constexpr std::size_t kMaxSegImageName = 1024;

/// Reads a .seg file: keyword lines up to "data" (format, date, image, user, width, height,
/// segments, gray, invert, flipflop; the writer's eight and the eleven of the exchange format
/// alike), then runs "label row first_col last_col" clipped to the declared size; cells no run
/// covers are 0. Lines may end in "\r\n". False, with both outputs untouched, when the file
/// cannot be opened or is malformed.
bool ReadSeg(const std::string& path, Matrix<int>& labels, std::string& image_name);
