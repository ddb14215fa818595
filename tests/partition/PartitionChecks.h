/*
 * Holds a built partition to counts taken straight from the pixel grid, and reduces partitions to
 * a form that compares equal whatever ids and directions they were given. The check takes its
 * expected numbers from CountOnGrid, walks vertices, regions and fills in turn, and stops at the
 * first mismatch with a message in place of an empty string. The canonical form swaps region ids
 * for labels through a map such as LabelOfRegion gives, so two partitions can be compared with ==.
 * Both take the partition by non-const reference because they step through it with its First/Next
 * calls.
 */
#pragma once

#include "numeric/Matrix.h"
#include "partition/mcmcLayerRegion.h"
#include "tests/partition/LabelMaps.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Checks of whole partitions against the label maps they stand for.
namespace tessel::testing {

inline std::string Show(const Matrix<int>& m)
{
    std::ostringstream out;
    for (int r = 0; r < m.rows; ++r) {
        for (int c = 0; c < m.cols; ++c) {
            out << m.Data(r, c) << (c + 1 < m.cols ? " " : "\n");
        }
    }
    return out.str();
}

// Every property a build of a full label map must have; the first broken one, or "".
inline std::string CheckBuild(mcmcLayerRegion& p, const Matrix<int>& map, const Matrix<int>& ids)
{
    std::ostringstream why;
    const GridCounts want = CountOnGrid(map);
    // Region ids are the builder's own, so everything compared with the map goes through this
    // table; at() throws if the partition holds an id that is missing from the column.
    const std::map<int, int> label = LabelOfRegion(ids);
    const int n = ids.rows;
    if (p.num_regions != n) {
        why << "regions " << p.num_regions << " want " << n;
        return why.str();
    }
    // Vertices: every junction, plus one per closed boundary without one.
    std::set<CornerPos> at;
    // Counts vertices off the junctions. Each must have degree 2, the two ends of one closed
    // boundary meeting there.
    int extra = 0;
    for (int v = p.FirstVertex(); v != -1; v = p.NextVertex()) {
        const mcmcVertex& vertex = *p.Vertex(v);
        const CornerPos pos(static_cast<int>(vertex.row), static_cast<int>(vertex.col));
        at.insert(pos);
        if (want.junctions.count(pos) == 0) {
            ++extra;
            if (vertex.Degree() != 2) {
                why << "vertex at " << pos.first << "," << pos.second << " of degree "
                    << vertex.Degree() << " is no junction";
                return why.str();
            }
        }
    }
    for (const CornerPos& j : want.junctions) {
        if (at.count(j) == 0) {
            why << "no vertex at junction " << j.first << "," << j.second;
            return why.str();
        }
    }
    // The total also catches two vertices at one junction, which the set of positions would merge
    // into one.
    if (extra != want.loops || p.num_vertices != static_cast<int>(want.junctions.size()) + extra) {
        why << "vertices " << p.num_vertices << " want " << want.junctions.size() << " + "
            << want.loops;
        return why.str();
    }
    // For a 1 x 2 map of labels 1 and 2, the corners (0,1) and (1,1) are junctions of degree 3, so
    // 6 / 2 = 3 segments and no loops are wanted, with 6 nodes.
    if (p.num_segments != want.segments) {
        why << "segments " << p.num_segments << " want " << want.segments;
        return why.str();
    }
    if (p.num_nodes != want.boundary_corners) {
        why << "nodes " << p.num_nodes << " want " << want.boundary_corners;
        return why.str();
    }
    // Neighbours: mutual and exactly the labels that share a crack.
    std::set<std::pair<int, int>> neighbours;
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        mcmcRegion& r = *p.Region(id);
        for (int k = 0; k < r.num_neighbours; ++k) {
            const int other = r.neighbours[k];
            if (!p.Region(other)->IsNeighbour(id)) {
                why << "neighbours " << id << " -> " << other << " one way";
                return why.str();
            }
            const int a = label.at(id);
            const int b = label.at(other);
            neighbours.emplace(std::min(a, b), std::max(a, b));
        }
    }
    if (neighbours != want.neighbours) {
        why << "neighbour pairs " << neighbours.size() << " want " << want.neighbours.size();
        return why.str();
    }
    // Every boundary walk closes on its start segment; the fills give the map back.
    Matrix<int> fill(map.rows, map.cols);
    std::fill(fill.data, fill.data + map.rows * map.cols, 0);
    // Indexed by label, with slot 0 unused, so the map's labels must lie in 1..n.
    std::vector<int> pixels(static_cast<std::size_t>(n) + 1, 0);
    for (int i = 0; i < map.rows * map.cols; ++i) {
        ++pixels[map.data[i]];
    }
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        mcmcRegion& r = *p.Region(id);
        // The count is evaluated first, so the current segment is read only after that call.
        if (r.BoundarySegmentCount() <= 0 || r.CurrentBoundarySegment() != r.start_segment) {
            why << "walk of region " << id << " does not close";
            return why.str();
        }
        const int filled = r.FillLabelMap(fill, label.at(id));
        if (filled != pixels[label.at(id)]) {
            why << "label " << label.at(id) << " fills " << filled << " of "
                << pixels[label.at(id)];
            return why.str();
        }
    }
    // Equal pixel counts do not prove equal places, so the painted map is compared pixel by pixel
    // as well.
    for (int i = 0; i < map.rows * map.cols; ++i) {
        if (fill.data[i] != map.data[i]) {
            why << "fill differs at " << i / map.cols << "," << i % map.cols;
            return why.str();
        }
    }
    return "";
}

// The partition with region ids replaced by labels (-1 the frame): each segment as its node
// positions with its sides, in a direction (and, for a loop, a rotation) fixed by the
// positions alone; the junction vertices; each region's neighbours and holes.
struct Canonical {
    // Each entry is closed flag, left label, right label, then node positions; a multiset keeps
    // repeated entries countable.
    std::multiset<std::vector<int>> segments;
    std::set<CornerPos> junctions;
    int vertices = 0;
    int nodes = 0;
    std::map<int, std::set<int>> neighbours;
    std::map<int, std::set<int>> holes;
    bool operator==(const Canonical&) const = default;
};

inline Canonical CanonicalOf(mcmcLayerRegion& p, const std::map<int, int>& label)
{
    // An id missing from the table reads as -1, the frame, so the table must cover every region.
    const auto label_of = [&](int region) {
        const auto found = label.find(region);
        return found == label.end() ? -1 : found->second;
    };
    Canonical c;
    c.vertices = p.num_vertices;
    c.nodes = p.num_nodes;
    for (int s = p.FirstSegment(); s != -1; s = p.NextSegment()) {
        mcmcContourSegment& seg = *p.Segment(s);
        std::vector<int> at;
        for (int n = seg.FirstNode(); n != -1; n = seg.NextNode()) {
            // Packs a corner into one int, (2,7) becoming 2007; distinct only while columns stay
            // below 1000.
            at.push_back(static_cast<int>(p.Node(n)->row) * 1000 +
                         static_cast<int>(p.Node(n)->col));
        }
        int left = label_of(seg.left);
        int right = label_of(seg.right);
        std::vector<int> back(at.rbegin(), at.rend());
        // A loop may start at any node, so both readings are turned to begin at their smallest
        // position: 2003, 2002, 1002, 1003 becomes 1002, 1003, 2003, 2002.
        if (seg.IsClosed()) {
            std::rotate(at.begin(), std::min_element(at.begin(), at.end()), at.end());
            std::rotate(back.begin(), std::min_element(back.begin(), back.end()), back.end());
        }
        // The smaller reading wins; reversing the direction exchanges the sides, so the labels
        // swap with it.
        if (back < at) {
            at.swap(back);
            std::swap(left, right);
        }
        // Added after the direction is settled, so the labels have no say in it.
        at.insert(at.begin(), {seg.IsClosed() ? 1 : 0, left, right});
        c.segments.insert(at);
    }
    for (int v = p.FirstVertex(); v != -1; v = p.NextVertex()) {
        // A loop's own vertex may sit at any of its corners, so its position is left out and only
        // the vertex total counts it.
        if (p.Vertex(v)->Degree() >= 3) {
            c.junctions.emplace(static_cast<int>(p.Vertex(v)->row),
                                static_cast<int>(p.Vertex(v)->col));
        }
    }
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        mcmcRegion& r = *p.Region(id);
        for (int k = 0; k < r.num_neighbours; ++k) {
            c.neighbours[label_of(id)].insert(label_of(r.neighbours[k]));
        }
        for (int k = 0; k < r.num_holes; ++k) {
            c.holes[label_of(id)].insert(label_of(r.holes[k]));
        }
    }
    return c;
}

}  // namespace tessel::testing
