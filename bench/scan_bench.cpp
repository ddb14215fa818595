// Scan conversion of every region of a 481 x 321 tiling into a label map (and of the same
// tiling at twice the size on each side, to show the cost per pixel stays flat). The regions
// are 300 nearest-seed cells, their polygons traced along the pixel cracks with a node at every
// pixel corner, as a label-map build leaves them. Reported as time per pixel of the image.
#include "bench/BenchSupport.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"
#include "tests/support/PartitionFixtures.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using tessel::bench::Hash;

constexpr int kRows = 321;
constexpr int kCols = 481;
constexpr int kRegions = 300;

/// Labels 1..kRegions: each pixel takes its nearest seed.
Matrix<int> MakeTiling(int rows, int cols)
{
    std::vector<int> seed_row(kRegions);
    std::vector<int> seed_col(kRegions);
    for (int k = 0; k < kRegions; ++k) {
        seed_row[k] = static_cast<int>(Hash(2 * k + 1) % rows);
        seed_col[k] = static_cast<int>(Hash(2 * k + 2) % cols);
    }
    Matrix<int> map(rows, cols);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < cols; ++j) {
            int best = 0;
            long long best_d = -1;
            for (int k = 0; k < kRegions; ++k) {
                const long long dr = i - seed_row[k];
                const long long dc = j - seed_col[k];
                const long long d = dr * dr + dc * dc;
                if (best_d < 0 || d < best_d) {
                    best_d = d;
                    best = k;
                }
            }
            map.Data(i, j) = best + 1;
        }
    }
    return map;
}

/// Corner positions (row, col) of the outer crack boundary of the label's region, the region
/// on the right, starting at the top-left corner of its first pixel.
std::vector<std::pair<int, int>> TraceBoundary(const Matrix<int>& map, int label)
{
    std::vector<std::pair<int, int>> corners;
    int r0 = -1;
    int c0 = -1;
    for (int k = 0; k < map.rows * map.cols && r0 < 0; ++k) {
        if (map.data[k] == label) {
            r0 = k / map.cols;
            c0 = k % map.cols;
        }
    }
    if (r0 < 0) {
        return corners;
    }
    const auto in = [&](int i, int j) {
        return i >= 0 && i < map.rows && j >= 0 && j < map.cols && map.Data(i, j) == label;
    };
    // Headings east, south, west, north; the pixels ahead on the left and the right of a
    // corner, as offsets from it.
    const int dr[4] = {0, 1, 0, -1};
    const int dc[4] = {1, 0, -1, 0};
    const int left_r[4] = {-1, 0, 0, -1};
    const int left_c[4] = {0, 0, -1, -1};
    const int right_r[4] = {0, 0, -1, -1};
    const int right_c[4] = {0, -1, -1, 0};
    int r = r0;
    int c = c0;
    int heading = 0;
    do {
        corners.push_back({r, c});
        if (in(r + left_r[heading], c + left_c[heading])) {
            heading = (heading + 3) % 4;
        } else if (!in(r + right_r[heading], c + right_c[heading])) {
            heading = (heading + 1) % 4;
        }
        r += dr[heading];
        c += dc[heading];
    } while (r != r0 || c != c0);
    return corners;
}

struct Tiling {
    Matrix<int> labels;
    std::vector<std::vector<std::pair<int, int>>> boundaries;
};

const Tiling& TilingAt(int scale)
{
    static Tiling tilings[3];
    Tiling& t = tilings[scale];
    if (t.boundaries.empty()) {
        t.labels = MakeTiling(kRows * scale, kCols * scale);
        for (int label = 1; label <= kRegions; ++label) {
            t.boundaries.push_back(TraceBoundary(t.labels, label));
        }
    }
    return t;
}

void PerPixel(benchmark::State& state, int pixels)
{
    state.counters["per_pixel"] = benchmark::Counter(
        pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/// The filler's work for one region: the polygon from the node positions, then the fill.
void BM_FillEveryRegion(benchmark::State& state)
{
    const int scale = static_cast<int>(state.range(0));
    const Tiling& t = TilingAt(scale);
    Matrix<int> map(t.labels.rows, t.labels.cols);
    mcmcBlock block;
    long long nodes = 0;
    for (const auto& b : t.boundaries) {
        nodes += static_cast<long long>(b.size());
    }
    for (auto _ : state) {
        int written = 0;
        for (int k = 0; k < kRegions; ++k) {
            const auto& corners = t.boundaries[k];
            block.ClearPolygons();
            auto* polygon = new mcmcBoundaryPolygon;
            polygon->Allocate(static_cast<int>(corners.size()));
            for (std::size_t i = 0; i < corners.size(); ++i) {
                polygon->SetNodePoint(static_cast<int>(i), corners[i].first, corners[i].second);
            }
            block.AppendPolygon(polygon);
            written += block.FillPolygons(map, k + 1);
        }
        benchmark::DoNotOptimize(written);
        if (written != map.rows * map.cols) {
            state.SkipWithError("the fills do not tile the image");
            break;
        }
    }
    for (int k = 0; k < map.rows * map.cols; ++k) {
        if (map.data[k] != t.labels.data[k]) {
            state.SkipWithError("the fills do not reproduce the label map");
            break;
        }
    }
    state.counters["boundary_nodes"] = static_cast<double>(nodes);
    PerPixel(state, map.rows * map.cols);
}
BENCHMARK(BM_FillEveryRegion)->Arg(1)->Arg(2)->ArgName("scale")->Unit(benchmark::kMillisecond);

/// Fill itself, boundary walks included, on a partition of 15 x 20 rectangular regions of
/// 21 x 24 pixels (315 x 480) with a node at every pixel corner.
void BM_FillEveryRegionOfAGridPartition(benchmark::State& state)
{
    mcmcLayerRegion p;
    const std::vector<int> regions = tessel::testing::BuildGrid(p, 15, 20, 21, 24);
    Matrix<int> map(p.rows, p.cols);
    mcmcBlock block;
    for (auto _ : state) {
        int written = 0;
        for (const int r : regions) {
            written += block.Fill(*p.Region(r), map, r);
        }
        benchmark::DoNotOptimize(written);
        if (written != p.rows * p.cols) {
            state.SkipWithError("the fills do not tile the image");
            break;
        }
    }
    state.counters["boundary_nodes"] = p.num_nodes;
    PerPixel(state, p.rows * p.cols);
}
BENCHMARK(BM_FillEveryRegionOfAGridPartition)->Unit(benchmark::kMillisecond);

/// One region covering the whole image: the longest columns, the fewest edges per pixel.
void BM_FillWholeFrame(benchmark::State& state)
{
    const int scale = static_cast<int>(state.range(0));
    const int rows = kRows * scale;
    const int cols = kCols * scale;
    Matrix<int> map(rows, cols);
    mcmcBlock block;
    auto* polygon = new mcmcBoundaryPolygon;
    polygon->Allocate(4);
    polygon->SetNodePoint(0, 0, 0);
    polygon->SetNodePoint(1, 0, cols);
    polygon->SetNodePoint(2, rows, cols);
    polygon->SetNodePoint(3, rows, 0);
    block.AppendPolygon(polygon);
    for (auto _ : state) {
        benchmark::DoNotOptimize(block.FillPolygons(map, 1));
    }
    PerPixel(state, rows * cols);
}
BENCHMARK(BM_FillWholeFrame)->Arg(1)->Arg(2)->ArgName("scale")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
