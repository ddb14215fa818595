#pragma once

#include "numeric/Matrix.h"
#include "partition/mcmcLayerRegion.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Label maps for the builder's tests, and literal pixel-grid counts to hold its partitions to.
namespace tessel::testing {

/// A map from rows of characters: '.' is 0, '1'..'9' and 'a'..'z' are 1..9 and 10..35.
inline Matrix<int> MapOf(const std::vector<std::string>& lines)
{
    Matrix<int> m(static_cast<int>(lines.size()), static_cast<int>(lines[0].size()));
    for (int r = 0; r < m.rows; ++r) {
        for (int c = 0; c < m.cols; ++c) {
            const char ch = lines[r][c];
            m.Data(r, c) = ch == '.' ? 0 : (ch <= '9' ? ch - '0' : ch - 'a' + 10);
        }
    }
    return m;
}

/// Seeded draws below a bound with no library distribution, so that the maps drawn are the
/// same wherever the tests run.
class SeededDraws {
public:
    explicit SeededDraws(std::uint32_t seed)
        : m_state(seed)
    {}
    int Below(int bound)
    {
        m_state = m_state * 1664525u + 1013904223u;
        return static_cast<int>((m_state >> 8) % static_cast<std::uint32_t>(bound));
    }

private:
    std::uint32_t m_state;
};

/// A rows x cols map of 1s with `rectangles` rectangles of values 1..`values` painted over each
/// other, each at most a `span`th of the map's height and width.
inline Matrix<int> PaintRectangles(SeededDraws& draw, int rows, int cols, int values,
                                   int rectangles, int span)
{
    Matrix<int> map(rows, cols);
    std::fill(map.data, map.data + rows * cols, 1);
    for (int k = 0; k < rectangles; ++k) {
        const int r0 = draw.Below(rows);
        const int c0 = draw.Below(cols);
        const int r1 = std::min(rows, r0 + 1 + draw.Below(std::max(1, rows / span)));
        const int c1 = std::min(cols, c0 + 1 + draw.Below(std::max(1, cols / span)));
        const int v = 1 + draw.Below(values);
        for (int r = r0; r < r1; ++r) {
            for (int c = c0; c < c1; ++c) {
                map.Data(r, c) = v;
            }
        }
    }
    return map;
}

/// One label per 4-connected piece of equal values, 1.. in raster order of the pieces' first
/// pixels: the form the builder expects.
inline Matrix<int> LabelPieces(const Matrix<int>& values)
{
    Matrix<int> out(values.rows, values.cols);
    std::fill(out.data, out.data + values.rows * values.cols, 0);
    int next = 0;
    std::vector<std::pair<int, int>> stack;
    for (int r = 0; r < values.rows; ++r) {
        for (int c = 0; c < values.cols; ++c) {
            if (out.Data(r, c) != 0) {
                continue;
            }
            const int v = values.Data(r, c);
            out.Data(r, c) = ++next;
            stack.assign(1, {r, c});
            while (!stack.empty()) {
                const auto [y, x] = stack.back();
                stack.pop_back();
                const int dy[4] = {-1, 1, 0, 0};
                const int dx[4] = {0, 0, -1, 1};
                for (int k = 0; k < 4; ++k) {
                    const int ny = y + dy[k];
                    const int nx = x + dx[k];
                    if (ny >= 0 && ny < values.rows && nx >= 0 && nx < values.cols &&
                        out.Data(ny, nx) == 0 && values.Data(ny, nx) == v) {
                        out.Data(ny, nx) = next;
                        stack.emplace_back(ny, nx);
                    }
                }
            }
        }
    }
    return out;
}

/// A random map of up to max_rows x max_cols with up to max_values values; stickiness copies
/// the left or upper value so that pieces grow beyond single pixels.
inline Matrix<int> RandomValues(std::mt19937& gen, int max_rows, int max_cols, int max_values)
{
    std::uniform_int_distribution<int> size_r(1, max_rows);
    std::uniform_int_distribution<int> size_c(1, max_cols);
    const int values = std::uniform_int_distribution<int>(1, max_values)(gen);
    const double stick = std::uniform_real_distribution<double>(0.0, 0.85)(gen);
    Matrix<int> m(size_r(gen), size_c(gen));
    std::uniform_int_distribution<int> value(1, values);
    std::uniform_real_distribution<double> u(0, 1);
    for (int r = 0; r < m.rows; ++r) {
        for (int c = 0; c < m.cols; ++c) {
            const double x = u(gen);
            if (x < stick / 2 && c > 0) {
                m.Data(r, c) = m.Data(r, c - 1);
            } else if (x < stick && r > 0) {
                m.Data(r, c) = m.Data(r - 1, c);
            } else {
                m.Data(r, c) = value(gen);
            }
        }
    }
    return m;
}

using CornerPos = std::pair<int, int>;  // (row, col)

/// What a partition of a full label map (every pixel labelled, every label one 4-connected
/// piece) must hold, counted literally on the pixel grid. The frame counts as one more region.
struct GridCounts {
    /// Corners where three or more regions meet (the frame included).
    std::set<CornerPos> junctions;
    /// Closed boundary components without a junction; each needs one vertex of its own.
    int loops = 0;
    int segments = 0;
    /// Corners on some boundary: one node each.
    int boundary_corners = 0;
    /// Pairs of labels that share a crack.
    std::set<std::pair<int, int>> neighbours;
};

inline GridCounts CountOnGrid(const Matrix<int>& m)
{
    const int R = m.rows;
    const int C = m.cols;
    const int cc = C + 1;
    const auto value = [&](int r, int c) {
        return r >= 0 && r < R && c >= 0 && c < C ? m.Data(r, c) : -1;
    };
    std::vector<int> degree((R + 1) * cc, 0);
    std::vector<int> parent((R + 1) * cc);
    for (int i = 0; i < static_cast<int>(parent.size()); ++i) {
        parent[i] = i;
    }
    const std::function<int(int)> root = [&](int i) {
        return parent[i] == i ? i : parent[i] = root(parent[i]);
    };
    GridCounts g;
    const auto crack = [&](int a, int b, int la, int lb) {
        ++degree[a];
        ++degree[b];
        parent[root(a)] = root(b);
        if (la > 0 && lb > 0) {
            g.neighbours.emplace(std::min(la, lb), std::max(la, lb));
        }
    };
    for (int y = 0; y <= R; ++y) {
        for (int x = 0; x < C; ++x) {
            if (value(y - 1, x) != value(y, x)) {
                crack(y * cc + x, y * cc + x + 1, value(y - 1, x), value(y, x));
            }
        }
    }
    for (int y = 0; y < R; ++y) {
        for (int x = 0; x <= C; ++x) {
            if (value(y, x - 1) != value(y, x)) {
                crack(y * cc + x, (y + 1) * cc + x, value(y, x - 1), value(y, x));
            }
        }
    }
    std::set<int> components_with_junction;
    std::set<int> components;
    int degree_sum = 0;
    for (int y = 0; y <= R; ++y) {
        for (int x = 0; x <= C; ++x) {
            const int ci = y * cc + x;
            if (degree[ci] == 0) {
                continue;
            }
            ++g.boundary_corners;
            components.insert(root(ci));
            std::set<int> around{value(y - 1, x - 1), value(y - 1, x), value(y, x - 1),
                                 value(y, x)};
            if (around.size() >= 3) {
                g.junctions.emplace(y, x);
                components_with_junction.insert(root(ci));
                degree_sum += degree[ci];
            }
        }
    }
    g.loops = static_cast<int>(components.size() - components_with_junction.size());
    g.segments = degree_sum / 2 + g.loops;
    return g;
}

/// The label each region was built for, from the builder's id column.
inline std::map<int, int> LabelOfRegion(const Matrix<int>& ids)
{
    std::map<int, int> label;
    for (int k = 0; k < ids.rows; ++k) {
        label[ids.data[k]] = k + 1;
    }
    return label;
}

}  // namespace tessel::testing
