#pragma once

#include "numeric/Matrix.h"

#include <cstdint>
#include <vector>

namespace tessel {
class File;
}  // namespace tessel

class mcmcLayerRegion;

/// One piece of boundary between two vertices (the same one for a loop), a record of the
/// segment pool: a chain of nodes with a region on its left and one on its right when walked
/// from `start` to `end`. The two vertex nodes and their neighbours in the chain are kept
/// explicitly, because a vertex node's own links mean nothing.
class mcmcContourSegment {
public:
    mcmcContourSegment() = default;
    virtual ~mcmcContourSegment() = default;
    mcmcContourSegment(const mcmcContourSegment&) = delete;
    /// Sides, ends, the four chain ends, `reserved` and `node_cursor`; the list links and
    /// `enclosing_region` are the partition's to copy, `id` and `layer` stay.
    mcmcContourSegment& operator=(const mcmcContourSegment& other);

    /// Record of 52 bytes, 13 i32: left, start, first_node, second_node, right, end,
    /// last_node, second_last_node, next, prev, reserved, node_cursor, enclosing_region.
    virtual bool Write(tessel::File& f) const;
    virtual bool Read(tessel::File& f);
    /// Integer part of 0.75 per node of a forward walk, plus 9.
    virtual int Size();

    /// Sides, ends, chain ends and `enclosing_region` to -1.
    void Reset();
    void Ends(int& start_vertex, int& end_vertex) const;
    /// -1 when the vertex is neither end.
    int OtherEnd(int vertex) const;
    bool Borders(int region) const { return left == region || right == region; }
    bool SeparatesRegions(int a, int b) const;
    /// `left` when it is old (tested first), else `right`; false when old is on neither side.
    bool ReplaceRegion(int old_region, int new_region);
    /// The region across the segment; throws XPT_OutOfBound ("Out of nodes") for a region on
    /// neither side.
    int OtherRegion(int region) const;
    /// Swaps the links of every node of the chain, then the sides, ends and chain ends.
    void Reverse();

    // Node walks; all share node_cursor, so one walk at a time.
    int FirstNode();
    /// A loop's forward walk visits its vertex node once, at the start.
    int NextNode();
    /// NextNode, but a loop reports its vertex node once more at the end.
    int NextNodeLoop();
    int LastNode();
    int PrevNode();

    // The queries below walk forward through node_cursor and leave it where the walk ended
    // (-1 after an open chain, second_last_node after a loop, the found node for HasNodeAt).
    /// Nodes of a forward walk; 0 without a chain.
    int NodeCount();
    /// Whether a node of the forward walk sits exactly at the position.
    bool HasNodeAt(double at_col, double at_row);
    /// Polyline length of the chain; a loop's closing span back to its vertex node counts.
    double Length();

    bool IsClosed() const { return start == end; }

    // Geometry of the chain. Node positions become fractional; the vertex nodes never move.
    /// Inserts nodes between the consecutive nodes a and b when they lie 4.5 or more apart:
    /// one at the midpoint in fine mode, else about one per 3 units, stepping 3 from a.
    void Subdivide(int a, int b, bool fine);
    /// Resamples the chain from a to b (b after a) to nodes at most 3 apart along the chain,
    /// then halves every span longer than 4.5. Returns the last node reached.
    int Simplify(int a, int b);
    /// Splits the chain from a to b at the node farthest (above 0.6) from the chord, or at an
    /// image corner, until no node qualifies, and resamples each piece. `distances` is scratch:
    /// a node that cannot be the farthest keeps an estimate there.
    void SplitAtFarthest(int a, int b, std::vector<double>& distances);
    /// Drops every inner node closer than 2.1 to a neighbour, image corners excepted. Like
    /// Smooth and Rasterize, it walks the whole chain and leaves node_cursor at -1.
    void DropCloseNodes();
    /// Returns the nodes strictly between a and b to the pool and links a to b; nothing when b
    /// does not follow a on the chain.
    void RemoveNodesBetween(int a, int b);
    /// Subdivide, split at the farthest nodes, drop close nodes, subdivide again. True when it
    /// changed the chain or the node pool; false when it found the chain smooth already, and
    /// then it changed nothing but the node cursor.
    bool Smooth();
    /// Draws every span of the chain (a loop's closing span too) into the map, each span
    /// without its end cell; cells outside the map or the partition's image are skipped.
    void Rasterize(Matrix<int>& map, int value);

    /// The node after `node` on the closing walk (a loop's vertex node once more at its end),
    /// as NextNodeLoop from a cursor at `node` gives it; moves the node cursor.
    int Following(int node);

    /// node_cursor parked after a loop's closing report of its vertex node.
    static constexpr std::int32_t kClosingMark = -2;

    std::int32_t left = -1;
    std::int32_t right = -1;
    std::int32_t start = -1;
    std::int32_t end = -1;
    std::int32_t first_node = -1;
    std::int32_t last_node = -1;
    std::int32_t second_node = -1;
    std::int32_t second_last_node = -1;
    std::int32_t next = -1;
    std::int32_t prev = -1;
    /// Kept with the record (copied, stored) and used by no operation.
    std::int32_t reserved = 0;
    std::int32_t node_cursor = -1;
    std::int32_t id = -1;
    mcmcLayerRegion* layer = nullptr;
    /// The region one of whose holes this segment bounds, else -1.
    std::int32_t enclosing_region = -1;

private:
    /// One step of the node cursor from `start` toward `end` (first to last, or last to first
    /// when backward); -1 past the far end, at a loop's far end or for a one-node segment.
    int StepNode(int start, int start_second, int end_second, int end, bool backward);
};
