#pragma once

#include "numeric/ColorRaster.h"
#include "numeric/Matrix.h"
#include "numeric/Point2D.h"
#include "partition/IntBox.h"
#include "partition/mcmcClosedContour.h"
#include "partition/mcmcRegionModelHolder.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace tessel {
class File;
}  // namespace tessel

class mcmcBlock;
class mcmcLayerRegion;
class mcmcNode;
class mcmcSegmentLengths;

/// One piece of the partition, a record of the region pool: owns its model, knows its holes,
/// neighbours and siblings by id, and finds its boundary by walking the contour segments from
/// `start_segment`. In use exactly when `start_segment` >= 0.
///
/// The boundary walks edit the partition: a segment met with the region on its left is
/// reversed, so after a full walk every boundary segment runs with the region on its right.
/// Queries that walk (counts, area, the node cache) therefore change segment directions too.
/// Final, so that the walks called on a region are direct calls.
class mcmcRegion final : public mcmcRegionModelHolder, public mcmcClosedContour {
public:
    mcmcRegion();
    ~mcmcRegion() override = default;
    /// Each list's entries, count and capacity exactly, `start_segment`, the cursors and walk
    /// state, `orientation`, `reserved`, and the model (none when the source has none). The
    /// list links, cached area, boundary cost and node cache, `id` and `layer` stay.
    mcmcRegion& operator=(const mcmcRegion& other);
    /// operator= but for the model, which stays as it is here.
    void AssignAllButModel(const mcmcRegion& other);

    // Model holder.
    void ClearModel() override;
    double Energy() const override;

    virtual int NeighbourCursor() const { return neighbours_cursor; }
    virtual void SetNeighbourCursor(int cursor) { neighbours_cursor = cursor; }
    virtual int SiblingCursor() const { return siblings_cursor; }
    virtual void SetSiblingCursor(int cursor) { siblings_cursor = cursor; }
    /// Vertices of a full boundary walk, 0 without a boundary.
    virtual int BoundarySegmentCount();
    /// 4 x (holes + neighbours + siblings) + 21, plus the model's size.
    virtual int Size() const;
    /// Grow a list to n entries (never shrink), keeping the entries in use.
    virtual void ReserveHoles(int n);
    virtual void ReserveNeighbours(int n);
    virtual void ReserveSiblings(int n);

    // Closed contour.
    int FirstBoundaryNode() override;
    /// The shared node of two consecutive segments is reported once; -1 when the walk is back
    /// at its first node or the segments run out.
    int NextBoundaryNode() override;
    int BoundaryNodeCount() override;
    /// Throws XPT_OutOfBound ("segment id") when the first boundary segment does not join the
    /// first two boundary vertices.
    void ComputeOrientation() override;
    int Orientation() const override { return orientation; }
    int CurrentBoundarySegment() override;
    /// The segment the node walk stands on: the choice CurrentBoundarySegment would make again
    /// there, since the walk's earlier choice already reversed what it had to.
    int NodeWalkSegment() override { return node_walk_segment; }
    int FirstHole() override;
    int NextHole() override;
    int HoleCursor() const override { return holes_cursor; }
    void SetHoleCursor(int cursor) override { holes_cursor = cursor; }
    mcmcLayerRegion* GetLayer() const override { return layer; }
    /// The current boundary segment's start or end vertex at that node, else -1.
    int VertexAtNode(int node) override;
    int HoleCount() const override { return num_holes; }
    /// As the contour's, with one walk where it takes two: the count walk also takes down
    /// the records, and the second walk is made only when it might not repeat the first.
    void BuildNodeCache() override;

    /// What BuildNodeCache would leave, found without writing anything shared, so that the
    /// caches of many regions can be planned at once and applied one by one in the old order.
    struct NodeCachePlan {
        /// Segment sides and ends the plan read, as it read them.
        struct Side {
            std::int32_t segment;
            std::int32_t left;
            std::int32_t start;
        };
        /// A node cursor the walk leaves; a later entry for the same segment wins.
        struct Cursor {
            std::int32_t segment;
            std::int32_t cursor;
        };
        /// False where the walk would turn a segment over or meets anything unusual: then the
        /// cache is built the usual way when the plan is applied.
        bool usable = false;
        std::int32_t count = 0;
        std::uint8_t orientation = 1;
        double area = 0;
        std::int32_t walk_forward = 1;
        std::int32_t walk_node = -1;
        std::int32_t walk_first_node = -1;
        std::int32_t walk_segment = -1;
        std::int32_t walk_vertex = -1;
        std::int32_t node_walk_segment = -1;
        /// Vertex steps of the node walk (an area plan's only).
        std::int32_t walk_steps = 0;
        /// Whether the walks chose at a vertex, leaving `candidates` as walk_candidates.
        bool chose = false;
        std::vector<int> candidates;
        std::vector<mcmcBoundaryRecord> records;
        std::vector<Side> sides;
        std::vector<Cursor> cursors;
    };
    /// Plans the node cache from the partition as it stands; reads only, so plans of several
    /// regions may be made at the same time.
    void PlanNodeCache(NodeCachePlan& plan) const;
    /// BuildNodeCache by the plan, taking its records, where every segment the plan read still
    /// runs as it did then (earlier walks may have turned some over); else BuildNodeCache.
    /// Whether the plan was taken.
    bool ApplyNodeCachePlan(NodeCachePlan& plan);
    /// What ComputeArea would leave (the area, the node count, the walk and the node cursors),
    /// found reading only, as PlanNodeCache finds the cache; the records are not taken.
    void PlanArea(NodeCachePlan& plan) const;
    /// ComputeArea by the plan where every segment the plan read still runs as it did then;
    /// else ComputeArea.
    double ApplyAreaPlan(NodeCachePlan& plan);
    /// The node walk a boundary polygon takes (FirstBoundaryNode, then NextBoundaryNode to its
    /// end), found reading only as PlanArea finds it: the nodes' rows and columns in walk
    /// order, and in the plan the walk state and node cursors the walk leaves.
    void PlanBoundaryWalk(NodeCachePlan& plan, std::vector<double>& rows,
                          std::vector<double>& cols) const;
    /// Whether the plan is usable and every segment it read still runs as it did then.
    bool PlannedWalkHolds(const NodeCachePlan& plan) const;
    /// The walk state and node cursors of a plan that holds, set as the walk in place leaves
    /// them; the plan stays as it was, so it may be taken again.
    void TakePlannedBoundaryWalk(const NodeCachePlan& plan);

    bool Valid() const { return start_segment >= 0; }

    // Lists: First sets the cursor to 0 (-1 for an empty list), Next advances it.
    int FirstNeighbour();
    int NextNeighbour();
    int FirstSibling();
    int NextSibling();
    bool IsHole(int region) const;
    bool IsNeighbour(int region) const;
    bool IsSibling(int region) const;
    /// Ignored when negative, listed already or the own id.
    void AddHole(int region);
    /// Ignored when negative, listed already, the own id, or 700 or above.
    void AddSibling(int region);
    /// False for an id outside the region pool, the own id, or one listed already (a full
    /// list has doubled first).
    bool AddNeighbour(int region);
    bool RemoveHole(int region);
    bool RemoveSibling(int region);
    /// First asks region new_region to list this one; then old_region is overwritten by
    /// new_region, or removed when new_region is negative, the own id or listed already.
    /// False when old_region is not listed. ReplaceNeighbour(id, -1) removes a neighbour.
    bool ReplaceNeighbour(int old_region, int new_region);
    /// Every neighbour replaces this region by the survivor in its own list.
    void RedirectNeighbours(int survivor);
    /// The own id, then the siblings in list order.
    Matrix<int> GroupIds() const;
    /// Empties the siblings, copies the source's model, then adds the source's siblings,
    /// translated through id_map (indexed by id) when given.
    void CopyModelAndSiblings(const mcmcRegion& source, const Matrix<int>* id_map);

    // Boundary walks.
    int FirstBoundaryVertex();
    int NextBoundaryVertex();
    int FirstBoundarySegment();
    int NextBoundarySegment();
    /// The turn rule of the walks at a vertex: the candidate (a column of segment ids) making
    /// the smallest turn from the incoming segment; reverses the incoming segment and each
    /// weighed candidate that has the region on its left. -1 when none is considered.
    int ChooseNextSegment(int incoming, const Matrix<int>& candidates);
    int ChooseNextSegment(int incoming, const int* candidates, int n);

    // Geometry.
    /// Scan-fills the region, holes excluded, with value; the pixel count.
    int FillLabelMap(Matrix<int>& map, int value);
    int FillLabelMapWithSiblings(Matrix<int>& map, int value);
    /// The same through the caller's converter, whose buffers a run of fills reuses.
    int FillLabelMapWithSiblings(Matrix<int>& map, int value, mcmcBlock& block);
    /// With `lengths`, each segment's length is taken through it (see mcmcSegmentLengths).
    double BoundaryLength(mcmcSegmentLengths* lengths = nullptr);
    /// Outer boundary plus the boundary of every hole.
    double TotalBoundaryLength(mcmcSegmentLengths* lengths = nullptr);
    /// 0.4 x total boundary length + 35, cached in boundary_cost.
    double ComputeBoundaryCost(mcmcSegmentLengths* lengths = nullptr);
    /// Sum of the cached boundary costs of the group (own id and siblings).
    double SumBoundaryCostWithSiblings() const;
    /// Outer boundary nodes widened by 2 pixels, clamped to the image; start from `start` or
    /// the empty box (col0 9999, col1 0, row0 9999, row1 0).
    IntBox BoundingBox(const IntBox* start = nullptr);
    IntBox GroupBoundingBox(const IntBox* start = nullptr);
    /// Joins consecutive outer boundary segments across vertices of degree 2, the last with
    /// the first too, until no such vertex is left between two of them.
    void JoinBoundarySegments();

    // Boundary-node quantities of the boundary diffusion; points take the row as x and the
    // column as y.
    /// Bisector direction at node; curvature and the smaller neighbour distance when asked.
    double NodeAngle(int prev_node, int node, int next_node, double* curvature,
                     double* min_distance);
    double BoundaryNodeAngle(int i, double* curvature, double* min_distance);
    /// The model's pixel energy at the node's pixel, 100.0 outside the image.
    double NodePixelEnergy(const ColorRaster<unsigned char>& image, int node, int flag);
    Point2D NodeForce(const ColorRaster<unsigned char>& image, int prev_node, int node,
                      int next_node, Point2D* energy_part, Point2D* curvature_part, int flag);
    Point2D BoundaryNodeForce(const ColorRaster<unsigned char>& image, int i, Point2D* energy_part,
                              Point2D* curvature_part, int flag);
    /// The pixel under a node (floor of its row and column); false when it lies outside the
    /// image, where the node's pixel energy is 100.0.
    static bool NodePixel(const ColorRaster<unsigned char>& image, const mcmcNode& node, int& row,
                          int& col);
    /// NodeForce once its bisector direction theta, curvature kappa and pixel energy e are
    /// known: a caller that has them already (or shares them between regions) skips NodeAngle.
    static Point2D ForceAlong(double theta, double kappa, double e, Point2D* energy_part,
                              Point2D* curvature_part)
    {
        return ForceAlongDirection(std::cos(theta), std::sin(theta), kappa, e, energy_part,
                                   curvature_part);
    }
    /// ForceAlong with the cosine and sine of theta already taken. Inline: the diffusion asks
    /// for it at every boundary node of every pass.
    static Point2D ForceAlongDirection(double cs, double sn, double kappa, double e,
                                       Point2D* energy_part, Point2D* curvature_part)
    {
        // The curvature part's factor is the double just above 0.3, kept as the system has it.
        const double f = 0.2 * (-e - 1.5 * kappa);
        const double g = -0.2 * e;
        const double h = -0.30000000000000004 * kappa;
        if (energy_part != nullptr) {
            energy_part->SetXY(g * cs, g * sn);
        }
        if (curvature_part != nullptr) {
            curvature_part->SetXY(h * cs, h * sn);
        }
        return Point2D(f * cs, f * sn);
    }

    /// Model gone, cache released, lists emptied to capacity 3, start_segment -1.
    void Clear();

    /// The model record, then 81 fixed bytes and the three lists (see the layer file).
    bool Write(tessel::File& f) const;
    bool Read(tessel::File& f);

    /// Largest list a stored record may ask for: more than the region pool holds.
    static constexpr int kMaxListCapacity = 1 << 12;

    std::int32_t next = -1;
    std::int32_t prev = -1;
    std::int32_t walk_forward = 1;
    /// Each holds *_capacity entries; those past the count are unused.
    std::vector<std::int32_t> holes;
    std::vector<std::int32_t> neighbours;
    std::vector<std::int32_t> siblings;
    std::int32_t num_siblings = 0;
    std::int32_t num_neighbours = 0;
    std::int32_t num_holes = 0;
    std::uint8_t orientation = 1;
    std::int32_t start_segment = -1;
    double boundary_cost = 0;
    std::int32_t id = -1;
    std::int32_t walk_node = -1;
    std::int32_t walk_first_node = -1;
    std::int32_t walk_segment = -1;
    /// Display flag of the boundary diffusion: 1 while new positions wait in the records.
    std::int32_t reserved = 0;
    std::int32_t holes_capacity = 0;
    std::int32_t neighbours_capacity = 0;
    std::int32_t siblings_capacity = 0;
    std::int32_t neighbours_cursor = -1;
    std::int32_t holes_cursor = -1;
    std::int32_t walk_vertex = -1;
    std::int32_t siblings_cursor = -1;
    mcmcLayerRegion* layer = nullptr;

private:
    /// NextBoundaryVertex, also giving the segment it chose to leave the new vertex by (-1
    /// when it did not get that far).
    int AdvanceBoundaryVertex(int& ahead);
    /// The walk state a planned walk ends in, set as that walk in place would leave it.
    void TakePlannedWalk(NodeCachePlan& plan);
    /// Where a planned walk ends: its vertex, segment and nodes.
    void TakePlannedWalkEnd(const NodeCachePlan& plan);

    /// The segment the node walk is on, so a step along it need not choose it again; not part
    /// of the record.
    std::int32_t node_walk_segment = -1;
    /// Vertex steps since the walk started, so that a walk circling without reaching its start
    /// ends; not part of the record.
    std::int32_t walk_steps = 0;
    /// Candidates of the walk's last turn, kept so that a walk allocates nothing per step.
    std::vector<int> walk_candidates;
};
