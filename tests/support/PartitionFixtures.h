#pragma once

#include "numeric/Matrix.h"
#include "partition/mcmcLayerRegion.h"

#include <cstddef>
#include <utility>
#include <vector>

// Partitions assembled record by record, for tests and benchmarks that must not depend on the
// label-map builder.
namespace tessel::testing {

/// The cells of the seeds, (row, col) each: every pixel takes the label 1 + the index of its
/// nearest seed, the first of equally near ones.
inline Matrix<int> NearestSeedCells(const std::vector<std::pair<int, int>>& seeds, int rows,
                                    int cols)
{
    Matrix<int> map(rows, cols);
    const auto distance = [](const std::pair<int, int>& seed, int r, int c) {
        return (seed.first - r) * (seed.first - r) + (seed.second - c) * (seed.second - c);
    };
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            std::size_t best = 0;
            for (std::size_t k = 1; k < seeds.size(); ++k) {
                if (distance(seeds[k], r, c) < distance(seeds[best], r, c)) {
                    best = k;
                }
            }
            map.Data(r, c) = static_cast<int>(best) + 1;
        }
    }
    return map;
}

/// (row, col) corner positions.
using Corner = std::pair<double, double>;

/// A vertex with its vertex node at a corner.
struct FixtureVertex {
    int vertex = -1;
    int node = -1;
};

inline FixtureVertex AddVertex(mcmcLayerRegion& p, double row, double col)
{
    FixtureVertex v;
    v.vertex = p.NewVertex();
    v.node = p.NewNode();
    p.Vertex(v.vertex)->row = row;
    p.Vertex(v.vertex)->col = col;
    p.Node(v.node)->row = row;
    p.Node(v.node)->col = col;
    return v;
}

/// A segment from a to b through the inner corners, left and right as seen from a to b. For a
/// loop pass the same vertex twice.
inline int AddSegment(mcmcLayerRegion& p, FixtureVertex a, FixtureVertex b,
                      const std::vector<Corner>& inner, int left, int right)
{
    const int s = p.NewSegment();
    mcmcContourSegment& seg = *p.Segment(s);
    seg.start = a.vertex;
    seg.end = b.vertex;
    seg.first_node = a.node;
    seg.last_node = b.node;
    seg.left = left;
    seg.right = right;
    int previous = a.node;
    int first_inner = -1;
    for (const Corner& c : inner) {
        const int n = p.NewNode();
        p.Node(n)->row = c.first;
        p.Node(n)->col = c.second;
        p.Node(n)->prev = previous;
        p.Node(n)->next = -1;
        if (previous != a.node) {
            p.Node(previous)->next = n;
        }
        if (first_inner == -1) {
            first_inner = n;
        }
        previous = n;
    }
    if (first_inner == -1) {
        seg.second_node = b.node;
        seg.second_last_node = a.node;
    } else {
        seg.second_node = first_inner;
        seg.second_last_node = previous;
        p.Node(previous)->next = b.node;
    }
    p.Vertex(a.vertex)->AddSegment(s);
    p.Vertex(b.vertex)->AddSegment(s);
    return s;
}

/// An island region bounded by one closed segment around the pixel rectangle rows r0..r1-1,
/// columns c0..c1-1, clockwise on screen from its top-left corner, so the region lies on the
/// segment's right (on its left with `region_on_left`). Returns the segment.
inline int AddIslandBoundary(mcmcLayerRegion& p, int region, int outside, int r0, int c0, int r1,
                             int c1, bool region_on_left = false)
{
    const FixtureVertex v = AddVertex(p, r0, c0);
    std::vector<Corner> inner;
    for (int c = c0 + 1; c <= c1; ++c) {
        inner.emplace_back(r0, c);
    }
    for (int r = r0 + 1; r <= r1; ++r) {
        inner.emplace_back(r, c1);
    }
    for (int c = c1 - 1; c >= c0; --c) {
        inner.emplace_back(r1, c);
    }
    for (int r = r1 - 1; r > r0; --r) {
        inner.emplace_back(r, c0);
    }
    const int s = region_on_left ? AddSegment(p, v, v, inner, region, outside)
                                 : AddSegment(p, v, v, inner, outside, region);
    p.Region(region)->start_segment = s;
    return s;
}

/// A grid of cell_rows x cell_cols rectangular regions of cell_h x cell_w pixels, ids 1.. in
/// row-major order, one vertex at every grid crossing (frame corners included), one segment per
/// cell side with a node at every pixel corner, mutual neighbours across each side. Every
/// region starts at its top side. Fills rows and cols.
inline std::vector<int> BuildGrid(mcmcLayerRegion& p, int cell_rows, int cell_cols, int cell_h,
                                  int cell_w)
{
    p.rows = cell_rows * cell_h;
    p.cols = cell_cols * cell_w;
    std::vector<int> regions;
    for (int k = 0; k < cell_rows * cell_cols; ++k) {
        regions.push_back(p.NewRegion());
    }
    auto cell = [&](int i, int j) {
        return i >= 0 && i < cell_rows && j >= 0 && j < cell_cols ? regions[i * cell_cols + j] : -1;
    };
    std::vector<FixtureVertex> v;
    for (int i = 0; i <= cell_rows; ++i) {
        for (int j = 0; j <= cell_cols; ++j) {
            v.push_back(AddVertex(p, i * cell_h, j * cell_w));
        }
    }
    auto at = [&](int i, int j) { return v[i * (cell_cols + 1) + j]; };
    for (int i = 0; i <= cell_rows; ++i) {
        for (int j = 0; j < cell_cols; ++j) {
            std::vector<Corner> inner;
            for (int c = 1; c < cell_w; ++c) {
                inner.emplace_back(i * cell_h, j * cell_w + c);
            }
            // Walking east the cell below lies on the right.
            const int s = AddSegment(p, at(i, j), at(i, j + 1), inner, cell(i - 1, j), cell(i, j));
            if (cell(i, j) != -1) {
                p.Region(cell(i, j))->start_segment = s;
            }
        }
    }
    for (int i = 0; i < cell_rows; ++i) {
        for (int j = 0; j <= cell_cols; ++j) {
            std::vector<Corner> inner;
            for (int r = 1; r < cell_h; ++r) {
                inner.emplace_back(i * cell_h + r, j * cell_w);
            }
            // Walking south the cell to the west lies on the right.
            AddSegment(p, at(i, j), at(i + 1, j), inner, cell(i, j), cell(i, j - 1));
        }
    }
    for (int i = 0; i < cell_rows; ++i) {
        for (int j = 0; j < cell_cols; ++j) {
            mcmcRegion& r = *p.Region(cell(i, j));
            for (int n : {cell(i - 1, j), cell(i, j - 1), cell(i, j + 1), cell(i + 1, j)}) {
                if (n != -1) {
                    r.AddNeighbour(n);
                }
            }
        }
    }
    return regions;
}

/// Tiles in which region 1 meets itself at a corner between 2 (with 3) and 4: its walks weigh
/// two segments there and turn over those they find with 1 on the left. `labels` is set to the
/// map's label count.
inline Matrix<int> PinchedTiles(int& labels)
{
    constexpr int kBlock = 3;
    constexpr int kTile[4][4] = {{1, 1, 1, 1}, {1, 2, 3, 1}, {1, 2, 3, 1}, {4, 1, 1, 1}};
    constexpr int kTiles = 3;
    Matrix<int> map(4 * kBlock * kTiles, 4 * kBlock * kTiles);
    for (int r = 0; r < map.rows; ++r) {
        for (int c = 0; c < map.cols; ++c) {
            const int tile = (r / (4 * kBlock)) * kTiles + c / (4 * kBlock);
            map.Data(r, c) = 4 * tile + kTile[(r / kBlock) % 4][(c / kBlock) % 4];
        }
    }
    labels = 4 * kTiles * kTiles;
    return map;
}

/// A link of a chain's end nodes (first, second, second last, last) left stale.
enum class StaleLink { FirstNext, SecondPrev, SecondLastNext, LastPrev };

/// Breaks the chosen link of segment `s`, changing no node's place or count.
inline void MakeLinkStale(mcmcLayerRegion& p, const mcmcContourSegment& s, StaleLink link)
{
    switch (link) {
    case StaleLink::FirstNext:
        p.Node(s.first_node)->next = -1;
        break;
    case StaleLink::SecondPrev:
        p.Node(s.second_node)->prev = -1;
        break;
    case StaleLink::SecondLastNext:
        p.Node(s.second_last_node)->next = -1;
        break;
    case StaleLink::LastPrev:
        p.Node(s.last_node)->prev = s.second_node;
        break;
    }
}

}  // namespace tessel::testing
