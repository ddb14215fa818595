#include "partition/mcmcLayerRegion.h"
#include "platform/File.h"

// Layer file: every node (28 bytes), vertex (36 + 4 x count), segment (52) and region record
// (model record, 81 fixed bytes, three lists) in pool order, then the trailer of 100 bytes:
//   0 rows, 4 cols (i32), 8 total_energy, 16 total_likelihood (f64),
//   24 num_regions, 28 num_vertices, 32 num_segments, 36 num_nodes,
//   40 free_region, 44 free_node, 48 free_vertex, 52 free_segment,
//   56 region_head, 60 region_tail, 64 region_cursor, 68 segment_head, 72 segment_tail,
//   76 segment_cursor, 80 vertex_head, 84 vertex_tail, 88 vertex_cursor (i32), 92 scale (f64).

bool mcmcLayerRegion::Write(tessel::File& f) const
{
    for (int i = 0; i < node_capacity; ++i) {
        if (!node_pool[i].Write(f)) {
            return false;
        }
    }
    for (int i = 0; i < vertex_capacity; ++i) {
        if (!vertex_pool[i].Write(f)) {
            return false;
        }
    }
    for (int i = 0; i < segment_capacity; ++i) {
        if (!segment_pool[i].Write(f)) {
            return false;
        }
    }
    for (int i = 0; i < region_capacity; ++i) {
        if (!region_pool[i].Write(f)) {
            return false;
        }
    }
    if (!(f.WriteI32(rows) && f.WriteI32(cols) && f.WriteF64(total_energy) &&
          f.WriteF64(total_likelihood))) {
        return false;
    }
    const std::int32_t fields[] = {
        num_regions,  num_vertices,   num_segments, num_nodes,   free_region,   free_node,
        free_vertex,  free_segment,   region_head,  region_tail, region_cursor, segment_head,
        segment_tail, segment_cursor, vertex_head,  vertex_tail, vertex_cursor};
    for (std::int32_t v : fields) {
        if (!f.WriteI32(v)) {
            return false;
        }
    }
    return f.WriteF64(scale);
}

bool mcmcLayerRegion::Read(tessel::File& f)
{
    AllocatePools();
    // Every slot takes the file's record, whatever a fresh pool holds.
    node_high = node_capacity;
    vertex_high = vertex_capacity;
    segment_high = segment_capacity;
    region_high = region_capacity;
    bool ok = true;
    for (int i = 0; ok && i < node_capacity; ++i) {
        ok = node_pool[i].Read(f);
    }
    for (int i = 0; ok && i < vertex_capacity; ++i) {
        ok = vertex_pool[i].Read(f);
    }
    for (int i = 0; ok && i < segment_capacity; ++i) {
        ok = segment_pool[i].Read(f);
    }
    for (int i = 0; ok && i < region_capacity; ++i) {
        ok = region_pool[i].Read(f);
    }
    ok = ok && f.ReadI32(rows) && f.ReadI32(cols) && f.ReadF64(total_energy) &&
         f.ReadF64(total_likelihood);
    std::int32_t* fields[] = {
        &num_regions,  &num_vertices,   &num_segments, &num_nodes,   &free_region,   &free_node,
        &free_vertex,  &free_segment,   &region_head,  &region_tail, &region_cursor, &segment_head,
        &segment_tail, &segment_cursor, &vertex_head,  &vertex_tail, &vertex_cursor};
    for (std::int32_t* v : fields) {
        ok = ok && f.ReadI32(*v);
    }
    ok = ok && f.ReadF64(scale) && CheckConsistency();
    if (!ok) {
        // A half-read partition would hand out records twice: start afresh instead.
        const std::int32_t keep_rows = rows;
        const std::int32_t keep_cols = cols;
        AllocatePools();
        rows = keep_rows;
        cols = keep_cols;
    }
    return ok;
}
