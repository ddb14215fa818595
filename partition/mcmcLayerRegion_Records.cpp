/*
 * Hands out and takes back pool slots for nodes, vertices, segments and regions. Free slots form a
 * stack per pool: taking one pops the head and returning one pushes it, so the slot returned last
 * is handed out next. Vertices, segments and regions in use also form a doubly linked list in the
 * order they were taken, and their free stack runs through the same `next`, so a slot can be on
 * only one of the two. Nodes have no such list and chain their free slots through `free_link`. The
 * walks at the end share one cursor per kind, so a nested walk must save and restore it.
 */
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"

namespace {

// The active-list half of taking and returning vertices, segments and regions, which all link
// through `next` and `prev` and are found by id in their pool.
template <class Record>
void AppendActive(Record* pool, int id, std::int32_t& head, std::int32_t& tail)
{
    Record& r = pool[id];
    r.next = -1;
    if (head == -1) {
        head = tail = id;
        r.prev = -1;
    } else {
        pool[tail].next = id;
        r.prev = tail;
        tail = id;
    }
}

// Leaves the record's own links as they were, for the caller to reuse. From the list 4, 7, 9,
// taking out 7 joins 4 and 9; taking out 9 finds no successor and moves the tail back to 7.
template <class Record>
void UnlinkActive(Record* pool, int capacity, int id, std::int32_t& head, std::int32_t& tail)
{
    Record& r = pool[id];
    if (id == head) {
        head = r.next;
        if (head == -1) {
            tail = -1;
        } else if (head >= 0 && head < capacity) {
            pool[head].prev = -1;
        }
        return;
    }
    if (r.prev >= 0 && r.prev < capacity) {
        pool[r.prev].next = r.next;
    }
    if (r.next >= 0 && r.next < capacity) {
        pool[r.next].prev = r.prev;
    } else {
        tail = r.prev;
    }
}

// On the active list: the head, or linked from a predecessor.
template <class Record>
bool IsActive(const Record& r, int id, int head)
{
    // The head needs its own test because its `prev` is -1 too. This relies on the delete setting
    // `prev` to -1 once the record is unlinked.
    return id == head || r.prev != -1;
}

}  // namespace

int mcmcLayerRegion::NewNode()
{
    const int id = free_node;
    // Tested before anything changes, so a throw leaves the count and the free stack as they were.
    if (id < 0 || id >= node_capacity) {
        throw XPT_OutOfBound("Out of nodes");
    }
    free_node = node_pool[id].free_link;
    ++num_nodes;
    Touch(node_high, id);
    return id;
}

int mcmcLayerRegion::NewVertex()
{
    const int id = free_vertex;
    if (id < 0 || id >= vertex_capacity) {
        throw XPT_OutOfBound("Out of vertices");
    }
    // Must be read before AppendActive, which overwrites the same `next` with -1.
    free_vertex = vertex_pool[id].next;
    ++num_vertices;
    Touch(vertex_high, id);
    AppendActive(vertex_pool.get(), id, vertex_head, vertex_tail);
    return id;
}

int mcmcLayerRegion::NewSegment()
{
    const int id = free_segment;
    if (id < 0 || id >= segment_capacity) {
        throw XPT_OutOfBound("Out of contour segments");
    }
    free_segment = segment_pool[id].next;
    ++num_segments;
    Touch(segment_high, id);
    AppendActive(segment_pool.get(), id, segment_head, segment_tail);
    segment_pool[id].enclosing_region = -1;
    return id;
}

int mcmcLayerRegion::NewRegion()
{
    const int id = free_region;
    if (id < 0 || id >= region_capacity) {
        throw XPT_OutOfBound("Out of regions");
    }
    free_region = region_pool[id].next;
    ++num_regions;
    Touch(region_high, id);
    AppendActive(region_pool.get(), id, region_head, region_tail);
    return id;
}

// Neighbouring nodes keep their links to this one, so the caller relinks them. Nothing here tells
// a free node from one in use, so each must be returned only once.
void mcmcLayerRegion::DeleteNode(int id)
{
    mcmcNode* n = Node(id);
    if (n == nullptr) {
        return;
    }
    Touch(node_high, id);
    n->next = -1;
    n->prev = -1;
    n->free_link = free_node;
    free_node = id;
    --num_nodes;
}

void mcmcLayerRegion::DeleteVertex(int id)
{
    mcmcVertex* v = Vertex(id);
    if (v == nullptr) {
        return;
    }
    Touch(vertex_high, id);
    v->ClearList();
    if (!IsActive(*v, id, vertex_head)) {
        return;
    }
    UnlinkActive(vertex_pool.get(), vertex_capacity, id, vertex_head, vertex_tail);
    v->next = free_vertex;
    v->prev = -1;
    free_vertex = id;
    --num_vertices;
}

void mcmcLayerRegion::DeleteSegment(int id, bool free_inner_nodes)
{
    mcmcContourSegment* s = Segment(id);
    if (s == nullptr) {
        return;
    }
    Touch(segment_high, id);
    if (free_inner_nodes) {
        // Collected first, because DeleteNode resets the links that the walk follows. The two end
        // nodes stay, as other segments may meet there.
        std::vector<int> inner;
        int steps = 0;
        for (int n = s->FirstNode(); n != -1; n = s->NextNode()) {
            // A chain that never reaches its end is stopped here, before any node has been freed.
            if (++steps > node_capacity + 1) {
                throw XPT_OutOfBound("Out of nodes");
            }
            if (n != s->first_node && n != s->last_node) {
                inner.push_back(n);
            }
        }
        for (int n : inner) {
            DeleteNode(n);
        }
    }
    // `next` and `prev` have to survive the reset: the active test and the unlinking below still
    // read them.
    s->Reset();
    if (!IsActive(*s, id, segment_head)) {
        return;
    }
    UnlinkActive(segment_pool.get(), segment_capacity, id, segment_head, segment_tail);
    s->next = free_segment;
    s->prev = -1;
    free_segment = id;
    --num_segments;
}

void mcmcLayerRegion::DeleteRegion(int id)
{
    mcmcRegion* r = Region(id);
    if (r == nullptr) {
        return;
    }
    Touch(region_high, id);
    for (int i = 0; i < r->num_siblings; ++i) {
        const int sibling = r->siblings[static_cast<std::size_t>(i)];
        if (mcmcRegion* s = Region(sibling)) {
            // A stale sibling id may name a slot never handed out; its cursor moves too.
            Touch(region_high, sibling);
            s->RemoveSibling(id);
        }
    }
    // One walk both drops the id from every hole list and finds out whether the region is in use.
    // The cursor is put back for a caller in the middle of its own walk.
    const int saved = region_cursor;
    bool listed = false;
    for (int k = FirstRegion(); k != -1; k = NextRegion()) {
        Region(k)->RemoveHole(id);
        listed = listed || k == id;
    }
    region_cursor = saved;
    r->Clear();
    // A returned region keeps its stale prev, so only the list itself tells whether it is in
    // use; a second delete must not unlink it again.
    if (!listed) {
        return;
    }
    UnlinkActive(region_pool.get(), region_capacity, id, region_head, region_tail);
    r->next = free_region;
    free_region = id;
    --num_regions;
}

int mcmcLayerRegion::FirstRegion()
{
    region_cursor = region_head;
    return region_cursor;
}

// Follows the current record's link at the time of the call, so step past a region before deleting
// it: afterwards its `next` leads into the free stack.
int mcmcLayerRegion::NextRegion()
{
    if (const mcmcRegion* r = Region(region_cursor)) {
        region_cursor = r->next;
        return region_cursor;
    }
    return -1;
}

int mcmcLayerRegion::FirstSegment()
{
    segment_cursor = segment_head;
    return segment_cursor;
}

int mcmcLayerRegion::NextSegment()
{
    if (const mcmcContourSegment* s = Segment(segment_cursor)) {
        segment_cursor = s->next;
        return segment_cursor;
    }
    return -1;
}

int mcmcLayerRegion::FirstVertex()
{
    vertex_cursor = vertex_head;
    return vertex_cursor;
}

int mcmcLayerRegion::NextVertex()
{
    if (const mcmcVertex* v = Vertex(vertex_cursor)) {
        vertex_cursor = v->next;
        return vertex_cursor;
    }
    return -1;
}

void mcmcLayerRegion::ActiveSegmentIds(Matrix<int>& ids)
{
    // The count sets the size and the list fills it; the bound on `k` keeps a longer list from
    // writing past the column.
    ids.SetDimension(num_segments, 1);
    const int saved = segment_cursor;
    int k = 0;
    for (int s = FirstSegment(); s != -1 && k < num_segments; s = NextSegment()) {
        ids[k++][0] = s;
    }
    segment_cursor = saved;
}
