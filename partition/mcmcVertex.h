#pragma once

#include "numeric/Matrix.h"

#include <cstdint>
#include <vector>

namespace tessel {
class File;
}  // namespace tessel

class mcmcLayerRegion;

/// A junction of the partition where contour segments end, a record of the vertex pool. Keeps
/// the ids of the segments that meet here, each once, in a list that grows by doubling.
class mcmcVertex {
public:
    mcmcVertex();
    virtual ~mcmcVertex() = default;
    mcmcVertex(const mcmcVertex&) = delete;
    /// The segment list exactly (entries, count and capacity), the position and the cursor;
    /// the list links, `id` and `layer` stay (the partition copies the links).
    mcmcVertex& operator=(const mcmcVertex& other);

    /// Record of 36 + 4 x segment_count bytes: 0 segment_capacity, 4 segment_count, 8 next,
    /// 12 prev, 16 segment_cursor (i32 each), 20 row, 28 col (f64 each), 36 the ids (i32).
    virtual bool Write(tessel::File& f) const;
    /// Grows the list to the stored capacity before reading the ids. False on a failed read or
    /// a count outside 0..capacity or a capacity beyond kMaxSegmentCapacity.
    virtual bool Read(tessel::File& f);
    /// Segment ends at the vertex; a closed segment counts twice.
    virtual int Degree() const;
    virtual int Size() const { return 2 * segment_count + 7; }

    /// Entry 0 with the cursor at 0; -1 (cursor untouched) for an empty list.
    int FirstSegment();
    /// The entry after the cursor, -1 past the end.
    int NextSegment();
    /// False for a negative id or one already listed.
    bool AddSegment(int id);
    /// Shifts the later entries down; the vertex deletes itself from the partition when its
    /// last entry goes. False when the id is not listed.
    bool RemoveSegment(int id);
    /// Grows to n entries, keeping those in use; never shrinks.
    void Reserve(int n);
    /// Empty list of capacity 3, cursor -1.
    void ClearList();
    /// The node at the vertex, from its first segment; -1 for an empty list.
    int VertexNode() const;
    /// The listed segments bordering `region` that do not bound one of its holes, in list
    /// order. Mode 0: those leaving the vertex with the region on their right; mode 1: every
    /// side and end (a segment may appear twice); other modes: none. 1 x 1 holding -1 when
    /// none qualifies.
    Matrix<int> SegmentsOfRegion(int region, int mode) const;
    /// SegmentsOfRegion into a caller's buffer, so a boundary walk allocates nothing per step.
    void SegmentsOfRegion(int region, int mode, std::vector<int>& out) const;

    /// Largest list a stored record may ask for: more than every segment of the pool.
    static constexpr int kMaxSegmentCapacity = 1 << 16;

    std::int32_t next = -1;
    std::int32_t prev = -1;
    double row = 0;
    double col = 0;
    std::int32_t segment_cursor = -1;
    /// segment_capacity entries; those past segment_count are unused.
    std::vector<std::int32_t> contour_segment;
    std::int32_t segment_count = 0;
    mcmcLayerRegion* layer = nullptr;
    std::int32_t segment_capacity = 0;
    std::int32_t id = -1;
};
