#pragma once

#include "numeric/Matrix.h"
#include "partition/mcmcContourSegment.h"
#include "partition/mcmcNode.h"
#include "partition/mcmcRegion.h"
#include "partition/mcmcVertex.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessel {
class File;
}  // namespace tessel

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
    /// cycles whose lengths match the counts, free heads within the pools, and every segment's
    /// node chain running from its first to its last node through nodes in use.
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

    /// The record, or null for an id outside its pool.
    mcmcNode* Node(int id);
    const mcmcNode* Node(int id) const;
    mcmcVertex* Vertex(int id);
    const mcmcVertex* Vertex(int id) const;
    mcmcContourSegment* Segment(int id);
    const mcmcContourSegment* Segment(int id) const;
    mcmcRegion* Region(int id);
    const mcmcRegion* Region(int id) const;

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

private:
    void FreePools();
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
