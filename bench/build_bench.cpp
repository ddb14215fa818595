// Building the partition from label maps: the document's 4 x 4 start grid, the sigma-2
// edge-label map of a sample photograph (more labels than the region pool holds), and the
// regeneration of a 300-region partition that every boundary-diffusion move performs.

#include "bench/BenchSupport.h"
#include "cues/EdgeLinker.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegionImage.h"
#include "tests/partition/StubModel.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <string>

namespace {

using tessel::bench::OwnedIntPlane;

// Labels 1.. of the 4-connected pieces of ComputeEdgePartition's regions at this sigma.
Matrix<int> EdgePieces(double sigma)
{
    const ColorRaster<unsigned char>& image = tessel::bench::SamplePhotograph("coffee.bmp");
    OwnedIntPlane red(image.R);
    OwnedIntPlane green(image.G);
    OwnedIntPlane blue(image.B);
    OwnedIntPlane labels(image.rows, image.cols);
    int count = 0;
    ComputeEdgePartition(red.plane, green.plane, blue.plane, sigma, labels.plane, &count, 1, image);
    Raster<int> map(image.rows, image.cols);
    for (int i = 0; i < image.rows * image.cols; ++i) {
        map.data[i] = labels.values[static_cast<std::size_t>(i)] + 1;
    }
    mcmcRegionImage pieces;
    pieces.BuildFromComponents(map);
    for (int k = 0; k < pieces.count; ++k) {
        for (int i = 0; i < pieces.PixelCount(k); ++i) {
            map.Data(pieces.PixelY(k, i), pieces.PixelX(k, i)) = k + 1;
        }
    }
    return map;
}

// The start grid as the document makes it: 1 + 4 (r / (rows / 4)) + c / (cols / 4), renumbered.
void BM_BuildStartGrid(benchmark::State& state)
{
    const int rows = 321;
    const int cols = 481;
    Matrix<int> map(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            map.Data(r, c) = 1 + 4 * (r / (rows / 4)) + c / (cols / 4);
        }
    }
    mcmcLayerRegion::CompactLabels(map);
    mcmcLayerRegion p;
    for (auto _ : state) {
        p.ResetPools();
        p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        benchmark::DoNotOptimize(p.num_segments);
    }
    state.counters["regions"] = p.num_regions;
    state.counters["nodes"] = p.num_nodes;
}
BENCHMARK(BM_BuildStartGrid)->Unit(benchmark::kMillisecond);

// The edge map with every label past the argument made no region (0). The full map (1342
// labels) runs until a pool is exhausted; the report says which one and when.
void BM_BuildEdgeLabels(benchmark::State& state)
{
    Matrix<int> map = EdgePieces(2.0);
    const int labels = map.Max();
    const int cap = static_cast<int>(state.range(0));
    for (int i = 0; i < map.rows * map.cols; ++i) {
        if (map.data[i] > cap) {
            map.data[i] = 0;
        }
    }
    mcmcLayerRegion p;
    std::string outcome = "built";
    for (auto _ : state) {
        p.ResetPools();
        try {
            p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
        } catch (const XPT_OutOfBound& e) {
            outcome = e.Message();
        }
        benchmark::DoNotOptimize(p.num_regions);
    }
    state.SetLabel(outcome);
    state.counters["labels"] = std::min(labels, cap);
    state.counters["regions"] = p.num_regions;
    state.counters["vertices"] = p.num_vertices;
    state.counters["segments"] = p.num_segments;
    state.counters["nodes"] = p.num_nodes;
}
BENCHMARK(BM_BuildEdgeLabels)
    ->Arg(100000)
    ->Arg(699)
    ->Arg(400)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond);

// A 300-region partition of the photograph (its sigma-4 edge pieces, the smallest merged
// away) with a model per region, regenerated through its own label map again and again.
void BM_Regenerate300Regions(benchmark::State& state)
{
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices guard(&services);
    const Matrix<int> map = EdgePieces(4.0);
    mcmcLayerRegion p;
    p.BuildFromLabelMap(map, 0, -1, nullptr, true, true);
    while (p.num_regions > 300) {
        int smallest = -1;
        double area = 1e30;
        for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
            mcmcRegion& r = *p.Region(id);
            if (r.num_neighbours > 0 && r.ComputeArea() < area) {
                area = r.area;
                smallest = id;
            }
        }
        p.MergeRegions(p.Region(smallest)->neighbours[0], smallest, false);
    }
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        p.Region(id)->model = services.CreateModel(1 + id % 12);
    }
    Raster<int> work;
    p.Regenerate(work);
    for (auto _ : state) {
        p.Regenerate(work);
        benchmark::DoNotOptimize(p.num_regions);
    }
    state.counters["regions"] = p.num_regions;
    state.counters["segments"] = p.num_segments;
    state.counters["nodes"] = p.num_nodes;
}
BENCHMARK(BM_Regenerate300Regions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
