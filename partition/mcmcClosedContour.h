#pragma once

#include "numeric/Point2D.h"

#include <cstdint>
#include <vector>

class mcmcLayerRegion;

/// One outer boundary node of a region as its node cache keeps it, with three points the
/// boundary diffusion stores per node (the new position and the two parts of the force).
struct mcmcBoundaryRecord {
    std::int32_t node = -1;
    /// The vertex at the node when it ends its segment, else -1.
    std::int32_t vertex = -1;
    /// The boundary segment the walk was on.
    std::int32_t segment = -1;
    Point2D points[3];
};

/// Abstract closed boundary with a cache of its nodes in boundary order; the region implements
/// the walks, the contour the cache over them. Used by the boundary diffusion, the scan
/// conversion and the views. Index space of the cache: 0..node_count-1 the outer records, then
/// the records of each hole in hole order.
class mcmcClosedContour {
public:
    mcmcClosedContour() = default;
    virtual ~mcmcClosedContour() = default;
    mcmcClosedContour(const mcmcClosedContour&) = delete;
    mcmcClosedContour& operator=(const mcmcClosedContour&) = delete;

    // Implemented by the region.
    virtual int FirstBoundaryNode() = 0;
    virtual int NextBoundaryNode() = 0;
    virtual int BoundaryNodeCount() = 0;
    virtual void ComputeOrientation() = 0;
    virtual int Orientation() const = 0;
    virtual int CurrentBoundarySegment() = 0;
    /// CurrentBoundarySegment at a node of a node walk; an implementer that keeps the segment
    /// the walk stands on answers it without choosing again.
    virtual int NodeWalkSegment();
    virtual int FirstHole() = 0;
    virtual int NextHole() = 0;
    virtual int HoleCursor() const = 0;
    virtual void SetHoleCursor(int cursor) = 0;

    /// Walks the boundary (which reverses segments so the region lies on their right) into a
    /// new cache, points the hole contours, then computes the area. The holes' own caches are
    /// not rebuilt.
    virtual void BuildNodeCache();
    /// Index of the node's record, -1 when absent.
    virtual int IndexOfNode(int node) const;
    /// Outer records wrap around; in a hole the directions swap (holes run the other way).
    virtual int NextNodeAt(int i) const;
    virtual int PrevNodeAt(int i) const;
    /// Ids of record i, -1 past the end.
    virtual int NodeAt(int i) const;
    virtual int VertexAt(int i) const;
    virtual int SegmentAt(int i) const;
    /// The record's first point, the other two through p2 and p3 (when not null).
    virtual Point2D PointsAt(int i, Point2D* p2, Point2D* p3) const;
    virtual void SetPointsAt(int i, const Point2D& p1, const Point2D& p2, const Point2D& p3);
    /// Record i, null past the end.
    virtual mcmcBoundaryRecord* RecordAt(int i);
    virtual int ResetCursor();
    /// The next index while a record exists there, else -1.
    virtual int NextRecord();
    /// Forgets the cache without releasing its storage.
    virtual void ClearCache();
    /// Shoelace area of the boundary nodes (row, col) in walk order; 0 below three nodes.
    virtual double ComputeArea();

    virtual mcmcLayerRegion* GetLayer() const = 0;
    virtual int VertexAtNode(int node) = 0;
    virtual int HoleCount() const = 0;

    /// Records of the whole index space (outer plus holes).
    int CachedRecordCount() const;

    std::int32_t node_count = 0;
    double area = 0;
    std::vector<mcmcBoundaryRecord> node_cache;
    std::vector<mcmcClosedContour*> ppcontour_nodes_holes;
    std::int32_t cache_cursor = 0;

protected:
    /// Releases the cache and the hole pointers.
    void ReleaseCache();
    /// BuildNodeCache once the count, the cleared cache and the orientation stand: the walk
    /// that writes the records, then the hole pointers and the area.
    void WalkIntoNodeCache();
    /// Points the hole contours, leaving the hole cursor as it was.
    void PointHoleContours();
};
