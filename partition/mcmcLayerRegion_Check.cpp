#include "partition/mcmcLayerRegion.h"

#include <utility>
#include <vector>

namespace {

bool InRangeOrNone(int id, int capacity)
{
    return id >= -1 && id < capacity;
}

// A position of a node or vertex in use: a pixel corner of the rows x cols image, where the
// builder and boundary diffusion keep them; anything else (not a number, far outside) would
// turn every length, area and energy of the partition into inf or NaN.
bool OnImage(double row, double col, int rows, int cols)
{
    return row >= 0 && row <= rows && col >= 0 && col <= cols;
}

// Which list a record was met on while checking.
enum Mark : unsigned char { kUnseen, kActive, kFree };

// Walks an active list from head: every id a record of the pool (region 0 excluded where
// `first_id` is 1), each met once, prev naming the record before it, ending at tail after
// exactly `count` records.
template <class Record>
bool CheckActiveList(const Record* pool, int capacity, int first_id, int head, int tail, int count,
                     std::vector<Mark>& marks)
{
    if (head == -1) {
        return tail == -1 && count == 0;
    }
    int previous = -1;
    int length = 0;
    for (int id = head; id != -1; id = pool[id].next) {
        if (id < first_id || id >= capacity || marks[static_cast<std::size_t>(id)] != kUnseen ||
            pool[id].prev != previous || ++length > count) {
            return false;
        }
        marks[static_cast<std::size_t>(id)] = kActive;
        previous = id;
    }
    return length == count && previous == tail;
}

// Walks a free list from head through link(id) until the terminator `capacity`: records of
// the pool not on the active list, each met once, exactly `length` of them.
template <class Link>
bool CheckFreeList(int capacity, int first_id, int head, int length, std::vector<Mark>& marks,
                   Link link)
{
    int met = 0;
    for (int id = head; id != capacity; id = link(id)) {
        if (id < first_id || id >= capacity || marks[static_cast<std::size_t>(id)] != kUnseen ||
            ++met > length) {
            return false;
        }
        marks[static_cast<std::size_t>(id)] = kFree;
    }
    return met == length;
}

}  // namespace

bool mcmcLayerRegion::CheckConsistency() const
{
    if (node_capacity != kNodeCapacity || vertex_capacity != kVertexCapacity ||
        segment_capacity != kSegmentCapacity || region_capacity != kRegionCapacity) {
        return false;
    }
    if (rows < 0 || cols < 0 || num_nodes < 0 || num_nodes > node_capacity || num_vertices < 0 ||
        num_vertices > vertex_capacity || num_segments < 0 || num_segments > segment_capacity ||
        num_regions < 0 || num_regions > region_capacity - 1) {
        return false;
    }
    if (!InRangeOrNone(region_cursor, region_capacity) ||
        !InRangeOrNone(segment_cursor, segment_capacity) ||
        !InRangeOrNone(vertex_cursor, vertex_capacity)) {
        return false;
    }

    // Every stored id names a record of its pool or none. The walk state of the records
    // (cursors, walk positions) is checked by the walks themselves whenever they read it.
    for (int i = 0; i < node_capacity; ++i) {
        const mcmcNode& n = node_pool[i];
        if (!InRangeOrNone(n.next, node_capacity) || !InRangeOrNone(n.prev, node_capacity)) {
            return false;
        }
    }
    for (int i = 0; i < vertex_capacity; ++i) {
        const mcmcVertex& v = vertex_pool[i];
        for (int k = 0; k < v.segment_count; ++k) {
            const int s = v.contour_segment[static_cast<std::size_t>(k)];
            if (s < 0 || s >= segment_capacity) {
                return false;
            }
        }
    }
    for (int i = 0; i < segment_capacity; ++i) {
        const mcmcContourSegment& s = segment_pool[i];
        const bool ok =
            InRangeOrNone(s.left, region_capacity) && InRangeOrNone(s.right, region_capacity) &&
            InRangeOrNone(s.enclosing_region, region_capacity) &&
            InRangeOrNone(s.start, vertex_capacity) && InRangeOrNone(s.end, vertex_capacity) &&
            InRangeOrNone(s.first_node, node_capacity) &&
            InRangeOrNone(s.last_node, node_capacity) &&
            InRangeOrNone(s.second_node, node_capacity) &&
            InRangeOrNone(s.second_last_node, node_capacity);
        if (!ok) {
            return false;
        }
    }
    for (int i = 0; i < region_capacity; ++i) {
        const mcmcRegion& r = region_pool[i];
        if (!InRangeOrNone(r.start_segment, segment_capacity)) {
            return false;
        }
        const std::vector<std::int32_t>* lists[] = {&r.holes, &r.neighbours, &r.siblings};
        const int counts[] = {r.num_holes, r.num_neighbours, r.num_siblings};
        for (int k = 0; k < 3; ++k) {
            for (int j = 0; j < counts[k]; ++j) {
                const int id = (*lists[k])[static_cast<std::size_t>(j)];
                if (id < 0 || id >= region_capacity) {
                    return false;
                }
            }
        }
    }

    // Each vertex, segment and region is on exactly one of its two lists (region 0 on
    // neither), and the free lists hold what the counts leave.
    std::vector<Mark> marks(static_cast<std::size_t>(vertex_capacity), kUnseen);
    if (!CheckActiveList(vertex_pool.get(), vertex_capacity, 0, vertex_head, vertex_tail,
                         num_vertices, marks) ||
        !CheckFreeList(vertex_capacity, 0, free_vertex, vertex_capacity - num_vertices, marks,
                       [&](int id) { return vertex_pool[id].next; })) {
        return false;
    }
    for (int id = vertex_head; id != -1; id = vertex_pool[id].next) {
        if (!OnImage(vertex_pool[id].row, vertex_pool[id].col, rows, cols)) {
            return false;
        }
    }
    marks.assign(static_cast<std::size_t>(segment_capacity), kUnseen);
    if (!CheckActiveList(segment_pool.get(), segment_capacity, 0, segment_head, segment_tail,
                         num_segments, marks) ||
        !CheckFreeList(segment_capacity, 0, free_segment, segment_capacity - num_segments, marks,
                       [&](int id) { return segment_pool[id].next; })) {
        return false;
    }
    marks.assign(static_cast<std::size_t>(region_capacity), kUnseen);
    if (!CheckActiveList(region_pool.get(), region_capacity, 1, region_head, region_tail,
                         num_regions, marks) ||
        !CheckFreeList(region_capacity, 1, free_region, region_capacity - 1 - num_regions, marks,
                       [&](int id) { return region_pool[id].next; })) {
        return false;
    }
    std::vector<Mark> node_marks(static_cast<std::size_t>(node_capacity), kUnseen);
    if (!CheckFreeList(node_capacity, 0, free_node, node_capacity - num_nodes, node_marks,
                       [&](int id) { return node_pool[id].free_link; })) {
        return false;
    }

    // The node chain of every segment in use runs from first_node to last_node through nodes
    // in use, without a cycle.
    for (int id = segment_head; id != -1; id = segment_pool[id].next) {
        const mcmcContourSegment& s = segment_pool[id];
        if (s.first_node == -1 && s.last_node == -1) {
            continue;
        }
        if (s.first_node == -1 || s.last_node == -1 || s.second_node == -1) {
            return false;
        }
        int node = s.first_node;
        for (int steps = 0;; ++steps) {
            if (steps > node_capacity || node_marks[static_cast<std::size_t>(node)] == kFree ||
                !OnImage(node_pool[node].row, node_pool[node].col, rows, cols)) {
                return false;
            }
            if (steps > 0 && node == s.last_node) {
                break;
            }
            if (steps == 0) {
                node = s.second_node;
            } else if (node == s.second_last_node) {
                node = s.last_node;
            } else {
                node = node_pool[node].next;
            }
            if (node < 0 || node >= node_capacity) {
                return false;
            }
        }
    }
    return true;
}

void mcmcLayerRegion::SwapContents(mcmcLayerRegion& other)
{
    std::swap(rows, other.rows);
    std::swap(cols, other.cols);
    std::swap(segment_pool, other.segment_pool);
    std::swap(scale, other.scale);
    std::swap(region_pool, other.region_pool);
    std::swap(vertex_pool, other.vertex_pool);
    std::swap(node_pool, other.node_pool);
    std::swap(num_regions, other.num_regions);
    std::swap(num_vertices, other.num_vertices);
    std::swap(num_segments, other.num_segments);
    std::swap(num_nodes, other.num_nodes);
    std::swap(total_energy, other.total_energy);
    std::swap(total_likelihood, other.total_likelihood);
    std::swap(free_region, other.free_region);
    std::swap(free_node, other.free_node);
    std::swap(free_vertex, other.free_vertex);
    std::swap(free_segment, other.free_segment);
    std::swap(region_head, other.region_head);
    std::swap(region_tail, other.region_tail);
    std::swap(region_cursor, other.region_cursor);
    std::swap(segment_head, other.segment_head);
    std::swap(segment_tail, other.segment_tail);
    std::swap(segment_cursor, other.segment_cursor);
    std::swap(vertex_head, other.vertex_head);
    std::swap(vertex_tail, other.vertex_tail);
    std::swap(vertex_cursor, other.vertex_cursor);
    std::swap(vertex_capacity, other.vertex_capacity);
    std::swap(node_capacity, other.node_capacity);
    std::swap(segment_capacity, other.segment_capacity);
    std::swap(region_capacity, other.region_capacity);
    std::swap(node_high, other.node_high);
    std::swap(vertex_high, other.vertex_high);
    std::swap(segment_high, other.segment_high);
    std::swap(region_high, other.region_high);
    // The records point back at the partition that holds them.
    for (mcmcLayerRegion* p : {this, &other}) {
        for (int i = 0; i < p->vertex_capacity; ++i) {
            p->vertex_pool[i].layer = p;
        }
        for (int i = 0; i < p->segment_capacity; ++i) {
            p->segment_pool[i].layer = p;
        }
        for (int i = 0; i < p->region_capacity; ++i) {
            p->region_pool[i].layer = p;
        }
    }
}
