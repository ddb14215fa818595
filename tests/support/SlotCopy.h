/*
 * Reproduces one partition in another, slot i to slot i, so ids held in the records keep naming
 * the same slots. The pools go first, then the sizes, totals, counts and list positions that
 * describe them. Nothing is allocated and no capacity is copied: the destination's pools must
 * already hold at least as many slots as the source's.
 */
#pragma once

#include "partition/mcmcLayerRegion.h"

namespace tessel::testing {

/// The plain copy the partition's own must match: every slot of every pool with its list
/// links, then the partition's fields.
inline void CopyEverySlot(mcmcLayerRegion& dst, const mcmcLayerRegion& src)
{
    // Bounded by capacity rather than num_nodes, so slots not in use are copied too.
    for (int i = 0; i < src.node_capacity; ++i) {
        dst.node_pool[i] = src.node_pool[i];
    }
    for (int i = 0; i < src.vertex_capacity; ++i) {
        dst.vertex_pool[i] = src.vertex_pool[i];
        // Links are assigned by name, so the result does not depend on whether the record's own
        // assignment carries them.
        dst.vertex_pool[i].next = src.vertex_pool[i].next;
        dst.vertex_pool[i].prev = src.vertex_pool[i].prev;
    }
    for (int i = 0; i < src.segment_capacity; ++i) {
        dst.segment_pool[i] = src.segment_pool[i];
        dst.segment_pool[i].next = src.segment_pool[i].next;
        dst.segment_pool[i].prev = src.segment_pool[i].prev;
        dst.segment_pool[i].enclosing_region = src.segment_pool[i].enclosing_region;
    }
    for (int i = 0; i < src.region_capacity; ++i) {
        dst.region_pool[i] = src.region_pool[i];
        dst.region_pool[i].next = src.region_pool[i].next;
        dst.region_pool[i].prev = src.region_pool[i].prev;
    }
    dst.rows = src.rows;
    dst.cols = src.cols;
    dst.total_energy = src.total_energy;
    dst.total_likelihood = src.total_likelihood;
    dst.num_regions = src.num_regions;
    dst.num_vertices = src.num_vertices;
    dst.num_segments = src.num_segments;
    dst.num_nodes = src.num_nodes;
    // These heads only make sense with the slot links copied above, so both must come from the
    // same source.
    dst.free_region = src.free_region;
    dst.free_node = src.free_node;
    dst.free_vertex = src.free_vertex;
    dst.free_segment = src.free_segment;
    dst.region_head = src.region_head;
    dst.region_tail = src.region_tail;
    dst.region_cursor = src.region_cursor;
    dst.segment_head = src.segment_head;
    dst.segment_tail = src.segment_tail;
    dst.segment_cursor = src.segment_cursor;
    dst.vertex_head = src.vertex_head;
    dst.vertex_tail = src.vertex_tail;
    dst.vertex_cursor = src.vertex_cursor;
    dst.scale = src.scale;
}

}  // namespace tessel::testing
