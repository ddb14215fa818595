#pragma once

#include <cstdint>

namespace tessel {
class File;
}  // namespace tessel

/// One point of a boundary polyline, a record of the partition's node pool. Positions are
/// pixel corners (row 0..rows, col 0..cols). A vertex node is shared by every segment ending
/// at its vertex, so its own links mean nothing.
class mcmcNode {
public:
    mcmcNode() = default;
    virtual ~mcmcNode() = default;
    mcmcNode(const mcmcNode&) = default;
    /// Position, links and free link: the whole record.
    mcmcNode& operator=(const mcmcNode&) = default;

    /// Record of 28 bytes: 0 next, 4 prev, 8 free_link (i32 each), 12 row, 20 col (f64 each).
    virtual bool Write(tessel::File& f) const;
    virtual bool Read(tessel::File& f);
    virtual double Size() const { return 0.75; }

    std::int32_t next = -1;
    std::int32_t prev = -1;
    std::int32_t free_link = 0;
    double row = 0;
    double col = 0;
};
