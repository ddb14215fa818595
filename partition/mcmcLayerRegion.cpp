#include "partition/mcmcLayerRegion.h"

#include "partition/mcmcModelServices.h"

#include <algorithm>
#include <vector>

namespace {

/// Each pool element's id is its index, and it belongs to the layer.
template <class T>
void TagPool(T* pool, int capacity, mcmcLayerRegion* layer)
{
    for (int i = 0; i < capacity; ++i) {
        pool[i].id = i;
        pool[i].layer = layer;
    }
}

/// Every element cleared by clear and chained onto the free list in index order.
template <class T, class Clear>
void ChainFree(T* pool, int capacity, Clear clear)
{
    for (int i = 0; i < capacity; ++i) {
        clear(pool[i]);
        pool[i].next = i + 1;
        pool[i].prev = -1;
    }
}

/// dst := src element by element with the list links, which an element's own assignment
/// leaves alone.
template <class T>
void CopyPool(T* dst, const T* src, int capacity)
{
    for (int i = 0; i < capacity; ++i) {
        dst[i] = src[i];
        dst[i].next = src[i].next;
        dst[i].prev = src[i].prev;
    }
}

/// dst := src as the region copy makes it, except that the two exchange their models, which
/// must be equal, instead of dst taking a copy. The draws of the model the copy would have
/// created are still taken: creating a model draws from the run's one generator.
void CopyExchangingModel(mcmcRegion& dst, mcmcRegion& src)
{
    mcmcModelServices* services = tessel::ModelServices();
    if (services == nullptr || dst.model == nullptr || src.model == nullptr) {
        dst = src;
        return;
    }
    const int type = services->Type(src.model);
    dst.AssignAllButModel(src);
    bool created = false;
    if (!services->TakeCreationDraws(type, created)) {
        mcmcRegionModel* fresh = services->CreateModel(type);
        created = fresh != nullptr;
        services->DeleteModel(fresh);
    }
    if (!created) {
        // The copy would have left dst without a model.
        dst.ClearModel();
        return;
    }
    dst.ExchangeModel(src);
}

}  // namespace

mcmcLayerRegion::mcmcLayerRegion()
{
    AllocatePools();
}

mcmcLayerRegion::~mcmcLayerRegion()
{
    FreePools();
}

void mcmcLayerRegion::FreePools()
{
    // Regions first: their models go back to the factory before anything else is released.
    region_pool.reset();
    vertex_pool.reset();
    segment_pool.reset();
    node_pool.reset();
}

void mcmcLayerRegion::AllocatePools()
{
    FreePools();
    vertex_capacity = kVertexCapacity;
    node_capacity = kNodeCapacity;
    segment_capacity = kSegmentCapacity;
    region_capacity = kRegionCapacity;
    node_pool = std::make_unique<mcmcNode[]>(static_cast<std::size_t>(node_capacity));
    vertex_pool = std::make_unique<mcmcVertex[]>(static_cast<std::size_t>(vertex_capacity));
    segment_pool =
        std::make_unique<mcmcContourSegment[]>(static_cast<std::size_t>(segment_capacity));
    region_pool = std::make_unique<mcmcRegion[]>(static_cast<std::size_t>(region_capacity));
    TagPool(vertex_pool.get(), vertex_capacity, this);
    TagPool(segment_pool.get(), segment_capacity, this);
    TagPool(region_pool.get(), region_capacity, this);
    // A constructed record is not yet on the free chain: the first reset covers every slot,
    // and what it leaves is the fresh state the high-water marks stand on.
    node_high = node_capacity;
    vertex_high = vertex_capacity;
    segment_high = segment_capacity;
    region_high = region_capacity;
    ResetPools();
    node_high = vertex_high = segment_high = region_high = 0;
    scale = 8.3;
}

void mcmcLayerRegion::ResetPools()
{
    // Slots above the high-water marks are in the state a reset leaves already. Below them most
    // nodes still hold the link a reset gives, as only nodes handed back change it: writing
    // just the others leaves the lines other threads wrote last shared instead of taken over.
    for (int i = 0; i < node_high; ++i) {
        if (node_pool[i].free_link != i + 1) {
            node_pool[i].free_link = i + 1;
        }
    }
    ChainFree(vertex_pool.get(), vertex_high, [](mcmcVertex& v) { v.ClearList(); });
    ChainFree(segment_pool.get(), segment_high, [](mcmcContourSegment& s) { s.Reset(); });
    // A slot keeps its cache's storage, cleared: the next build of a cache there fills it
    // where a released one would be allocated again, often on another thread than the one
    // that would release it here.
    ChainFree(region_pool.get(), region_high, [](mcmcRegion& r) {
        std::vector<mcmcBoundaryRecord> records;
        std::vector<mcmcClosedContour*> holes;
        records.swap(r.node_cache);
        holes.swap(r.ppcontour_nodes_holes);
        r.Clear();
        records.clear();
        holes.clear();
        r.node_cache.swap(records);
        r.ppcontour_nodes_holes.swap(holes);
    });
    free_node = 0;
    free_vertex = 0;
    free_segment = 0;
    free_region = 1;
    region_head = region_tail = -1;
    segment_head = segment_tail = -1;
    vertex_head = vertex_tail = -1;
    num_regions = num_vertices = num_segments = num_nodes = 0;
    total_energy = 0;
    total_likelihood = 0;
}

mcmcLayerRegion& mcmcLayerRegion::operator=(const mcmcLayerRegion& other)
{
    if (this == &other) {
        return *this;
    }
    CopyFrom(other, nullptr, nullptr);
    return *this;
}

void mcmcLayerRegion::AssignExchangingModels(mcmcLayerRegion& other,
                                             const std::vector<char>& same_model)
{
    if (this == &other) {
        return;
    }
    CopyFrom(other, &other, &same_model);
}

void mcmcLayerRegion::CopyFrom(const mcmcLayerRegion& other, mcmcLayerRegion* exchange,
                               const std::vector<char>* same_model)
{
    // Above both partitions' marks the slots are equal already. The copied range keeps this
    // partition's mark too: a record's assignment leaves its caches, which may be stale there.
    node_high = std::max(node_high, other.node_high);
    vertex_high = std::max(vertex_high, other.vertex_high);
    segment_high = std::max(segment_high, other.segment_high);
    region_high = std::max(region_high, other.region_high);
    for (int i = 0; i < node_high; ++i) {
        node_pool[i] = other.node_pool[i];
    }
    CopyPool(vertex_pool.get(), other.vertex_pool.get(), vertex_high);
    CopyPool(segment_pool.get(), other.segment_pool.get(), segment_high);
    for (int i = 0; i < segment_high; ++i) {
        segment_pool[i].enclosing_region = other.segment_pool[i].enclosing_region;
    }
    for (int i = 0; i < region_high; ++i) {
        mcmcRegion& dst = region_pool[i];
        const mcmcRegion& src = other.region_pool[i];
        const std::size_t at = static_cast<std::size_t>(i);
        if (exchange != nullptr && at < same_model->size() && (*same_model)[at] != 0) {
            CopyExchangingModel(dst, exchange->region_pool[i]);
        } else {
            dst = src;
        }
        dst.next = src.next;
        dst.prev = src.prev;
    }
    rows = other.rows;
    cols = other.cols;
    total_energy = other.total_energy;
    total_likelihood = other.total_likelihood;
    num_regions = other.num_regions;
    num_vertices = other.num_vertices;
    num_segments = other.num_segments;
    num_nodes = other.num_nodes;
    free_region = other.free_region;
    free_node = other.free_node;
    free_vertex = other.free_vertex;
    free_segment = other.free_segment;
    region_head = other.region_head;
    region_tail = other.region_tail;
    region_cursor = other.region_cursor;
    segment_head = other.segment_head;
    segment_tail = other.segment_tail;
    segment_cursor = other.segment_cursor;
    vertex_head = other.vertex_head;
    vertex_tail = other.vertex_tail;
    vertex_cursor = other.vertex_cursor;
    scale = other.scale;
}

int mcmcLayerRegion::Size()
{
    int size = 16;
    // Walks of their own, so the callers' cursors stay where they were.
    for (int i = region_head, steps = 0; i != -1 && steps < region_capacity; ++steps) {
        const mcmcRegion* r = Region(i);
        if (r == nullptr) {
            break;
        }
        size += r->Size();
        i = r->next;
    }
    for (int i = segment_head, steps = 0; i != -1 && steps < segment_capacity; ++steps) {
        mcmcContourSegment* s = Segment(i);
        if (s == nullptr) {
            break;
        }
        size += s->Size();
        i = s->next;
    }
    for (int i = vertex_head, steps = 0; i != -1 && steps < vertex_capacity; ++steps) {
        const mcmcVertex* v = Vertex(i);
        if (v == nullptr) {
            break;
        }
        size += v->Size();
        i = v->next;
    }
    return size;
}
