// Building the partition from label maps: the document's 4 x 4 start grid, the sigma-2
// edge-label map of a sample photograph (more labels than the region pool holds), and the
// regeneration of a 300-region partition that every boundary-diffusion move performs, settled
// and after the passes have moved its nodes.

#include "bench/BenchSupport.h"
#include "cues/EdgeLinker.h"
#include "numeric/WorkPool.h"
#include "numeric/XPT_OutOfBound.h"
#include "partition/mcmcBlock.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcRegionImage.h"
#include "tests/partition/StubModel.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using tessel::bench::OwnedIntPlane;

/// The shared pool cut to the asking thread for a benchmark's run: the sequential figure
/// beside the one on every core the process may use.
class OneThread {
public:
    OneThread()
        : saved(tessel::WorkPool::Shared().Threads())
    {
        tessel::WorkPool::Shared().Resize(1);
    }
    ~OneThread() { tessel::WorkPool::Shared().Resize(saved); }
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;

private:
    int saved;
};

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

// The same on the asking thread alone.
void BM_BuildStartGridOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_BuildStartGrid(state);
}
BENCHMARK(BM_BuildStartGridOneThread)->Unit(benchmark::kMillisecond);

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

// The same on the asking thread alone.
void BM_BuildEdgeLabelsOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_BuildEdgeLabels(state);
}
BENCHMARK(BM_BuildEdgeLabelsOneThread)->Arg(100000)->Arg(300)->Unit(benchmark::kMillisecond);

// A 300-region partition of the photograph (its sigma-4 edge pieces, the smallest merged
// away) with a model per region.
void Build300Regions(mcmcLayerRegion& p, tessel::testing::StubModelServices& services)
{
    const Matrix<int> map = EdgePieces(4.0);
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
}

/// The 300-region partition with stub models, regenerated once through its own label map so
/// that the pools and the map are warm.
struct Regenerated300 {
    tessel::testing::StubModelServices services;
    tessel::ScopedModelServices guard{&services};
    mcmcLayerRegion p;
    Raster<int> work;

    Regenerated300()
    {
        Build300Regions(p, services);
        p.Regenerate(work);
    }
};

// The 300-region partition regenerated through its own label map again and again.
void BM_Regenerate300Regions(benchmark::State& state)
{
    Regenerated300 w;
    mcmcLayerRegion& p = w.p;
    Raster<int>& work = w.work;
    for (auto _ : state) {
        p.Regenerate(work);
        benchmark::DoNotOptimize(p.num_regions);
    }
    state.counters["regions"] = p.num_regions;
    state.counters["segments"] = p.num_segments;
    state.counters["nodes"] = p.num_nodes;
}
BENCHMARK(BM_Regenerate300Regions)->Unit(benchmark::kMillisecond);

// The same on the asking thread alone.
void BM_Regenerate300RegionsOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_Regenerate300Regions(state);
}
BENCHMARK(BM_Regenerate300RegionsOneThread)->Unit(benchmark::kMillisecond);

// The regeneration a boundary-diffusion move ends with: every node of the settled partition
// moved off its pixel corner as the passes leave them, by a smooth seeded drift of up to about
// a pixel and a half along both axes plus a little noise, so the fills overlap and leave gaps
// and the label map has many stray pieces to relabel. The moved partition is restored outside
// the timing.
void BM_RegenerateAfterDiffusion(benchmark::State& state)
{
    Regenerated300 w;
    mcmcLayerRegion& moved = w.p;
    Raster<int>& work = w.work;
    std::mt19937 gen(4242);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    const double phase_row = 3.0 * unit(gen);
    const double phase_col = 3.0 * unit(gen);
    std::vector<char> done(static_cast<std::size_t>(moved.node_capacity), 0);
    const auto drift = [&](int n) {
        if (n < 0 || done[static_cast<std::size_t>(n)] != 0) {
            return;
        }
        done[static_cast<std::size_t>(n)] = 1;
        mcmcNode& node = *moved.Node(n);
        const double r = node.row;
        const double c = node.col;
        node.row += 1.2 * std::sin(0.21 * c + 0.13 * r + phase_row) + 0.3 * unit(gen);
        node.col += 1.2 * std::sin(0.17 * r - 0.11 * c + phase_col) + 0.3 * unit(gen);
    };
    // A segment's nodes: its ends, and the inner chain from its second node along the links.
    for (int s = moved.segment_head; s != -1; s = moved.Segment(s)->next) {
        const mcmcContourSegment& seg = *moved.Segment(s);
        drift(seg.first_node);
        int steps = 0;
        for (int n = seg.second_node; n >= 0 && n != seg.last_node && ++steps < moved.node_capacity;
             n = moved.Node(n)->next) {
            drift(n);
        }
        drift(seg.last_node);
    }
    mcmcLayerRegion p;
    for (auto _ : state) {
        state.PauseTiming();
        p = moved;
        state.ResumeTiming();
        p.Regenerate(work);
        benchmark::DoNotOptimize(p.num_regions);
    }
    state.counters["regions"] = p.num_regions;
    state.counters["segments"] = p.num_segments;
    state.counters["nodes"] = p.num_nodes;
}
BENCHMARK(BM_RegenerateAfterDiffusion)->Unit(benchmark::kMillisecond);

// The same on the asking thread alone.
void BM_RegenerateAfterDiffusionOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_RegenerateAfterDiffusion(state);
}
BENCHMARK(BM_RegenerateAfterDiffusionOneThread)->Unit(benchmark::kMillisecond);

// One build of BM_BuildRegenerationMap, on its own so that a profiler can count just these.
// A drift of the nodes off their corners, so that the partition's map has the stray pieces of
// a move.
void DriftNodes(mcmcLayerRegion& p)
{
    std::mt19937 gen(4242);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int n = 0; n < p.node_capacity; ++n) {
        mcmcNode& node = *p.Node(n);
        node.row += 1.2 * std::sin(0.21 * node.col + 0.13 * node.row) + 0.3 * unit(gen);
        node.col += 1.2 * std::sin(0.17 * node.row - 0.11 * node.col) + 0.3 * unit(gen);
    }
}

/// The 300-region partition drifted and regenerated once more: what the regeneration leaves in
/// its work raster is the label map it built from, which the builds below build again.
struct DriftedMap300 : Regenerated300 {
    DriftedMap300()
    {
        DriftNodes(p);
        p.Regenerate(work);
        labels = work.Max();
    }

    int labels = 0;
    Matrix<int> ids;
};

[[gnu::noinline]] void BuildRegenerationMapOnce(mcmcLayerRegion& p, const Matrix<int>& map,
                                                int labels, Matrix<int>& ids, bool holes)
{
    p.ResetPools();
    p.BuildFromLabelMap(map, labels, -1, &ids, false, holes);
}

// The build a regeneration makes from its label map, with the pool reset before it: the label
// map of the 300-region partition after the passes (as BM_RegenerateAfterDiffusion makes it)
// built again and again, with holes detected (argument 1) or not (0).
void BM_BuildRegenerationMap(benchmark::State& state)
{
    DriftedMap300 w;
    mcmcLayerRegion& p = w.p;
    const bool holes = state.range(0) != 0;
    for (auto _ : state) {
        BuildRegenerationMapOnce(p, w.work, w.labels, w.ids, holes);
        benchmark::DoNotOptimize(p.num_segments);
    }
    state.counters["labels"] = w.labels;
    state.counters["segments"] = p.num_segments;
    state.counters["nodes"] = p.num_nodes;
}
BENCHMARK(BM_BuildRegenerationMap)->Arg(0)->Arg(1)->Iterations(200)->Unit(benchmark::kMillisecond);

// The same on the asking thread alone.
void BM_BuildRegenerationMapOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_BuildRegenerationMap(state);
}
BENCHMARK(BM_BuildRegenerationMapOneThread)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond);

// The same build after the pool's threads have written the nodes last, as a move's passes
// leave them for its regeneration: the build takes over lines other cores hold. Only the
// build is timed; the writes and the pools' reset come before it.
void BM_BuildRegenerationMapAfterPoolWrites(benchmark::State& state)
{
    DriftedMap300 w;
    mcmcLayerRegion& p = w.p;
    tessel::WorkPool& pool = tessel::WorkPool::Shared();
    constexpr int kChunks = 64;
    for (auto _ : state) {
        // A build after a reset takes the nodes from the first on; every node it takes has
        // its position set, so the written ones change nothing the build reads.
        const int nodes = p.num_nodes;
        pool.For(kChunks, [&](int c) {
            for (int i = nodes * c / kChunks; i < nodes * (c + 1) / kChunks; ++i) {
                mcmcNode& node = *p.Node(i);
                node.row = static_cast<double>(i % 7);
                node.col = static_cast<double>(i % 5);
            }
        });
        p.ResetPools();
        const auto start = std::chrono::steady_clock::now();
        p.BuildFromLabelMap(w.work, w.labels, -1, &w.ids, false, true);
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        benchmark::DoNotOptimize(p.num_segments);
    }
    state.counters["nodes"] = p.num_nodes;
}
BENCHMARK(BM_BuildRegenerationMapAfterPoolWrites)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// The 300-region partition, its nodes drifted as the passes leave them when `drifted`, with
/// every region's fill planned and taken, with the values 1, 2, ... in list order, as a
/// regeneration plans them.
struct PlannedFills300 {
    Regenerated300 w;
    std::vector<mcmcRegion*> regions;
    std::vector<int> values;
    mcmcOrderedFills fills;

    explicit PlannedFills300(bool drifted)
    {
        mcmcLayerRegion& p = w.p;
        if (drifted) {
            DriftNodes(p);
        }
        for (int id = p.region_head; id != -1; id = p.Region(id)->next) {
            regions.push_back(p.Region(id));
            values.push_back(static_cast<int>(values.size()) + 1);
        }
        fills.Plan(regions, w.work.rows, w.work.cols);
        for (std::size_t i = 0; i < regions.size(); ++i) {
            fills.Take(static_cast<int>(i), *regions[i]);
        }
    }
};

// The regeneration's planned fills of the 300-region partition written into its map and read
// back on the asking thread, as the relabel after them reads it: the background of 1s set on
// the asking thread before the bands are written (argument 0), or by each band's thread with
// its runs (1). The plans are made and taken once, outside the timing.
void BM_RegenerationFillsWrite(benchmark::State& state)
{
    PlannedFills300 planned(false);
    Raster<int>& work = planned.w.work;
    const std::vector<mcmcRegion*>& regions = planned.regions;
    const std::vector<int>& values = planned.values;
    mcmcOrderedFills& fills = planned.fills;
    const bool with_bands = state.range(0) != 0;
    const auto n = static_cast<std::size_t>(work.rows) * work.cols;
    for (auto _ : state) {
        if (with_bands) {
            fills.WriteOver(work, 1, values, static_cast<int>(regions.size()));
        } else {
            std::fill(work.data, work.data + n, 1);
            fills.Write(work, values, static_cast<int>(regions.size()));
        }
        long long sum = 0;
        for (std::size_t i = 0; i < n; ++i) {
            sum += work.data[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["regions"] = static_cast<double>(regions.size());
}
BENCHMARK(BM_RegenerationFillsWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The relabel a regeneration makes of its filled map: the drifted 300-region partition's fills
// written over the background of 1s on the pool, as a regeneration writes them, then relabelled
// with the small pieces merged. Only the relabel is timed; the map is written anew each time so
// that it is read as freshly written by the fill threads.
void BM_RelabelAfterDiffusion(benchmark::State& state)
{
    PlannedFills300 planned(true);
    Raster<int>& work = planned.w.work;
    const std::vector<mcmcRegion*>& regions = planned.regions;
    const std::vector<int>& values = planned.values;
    mcmcOrderedFills& fills = planned.fills;
    Matrix<short> split_from;
    int labels = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fills.WriteOver(work, 1, values, static_cast<int>(regions.size()));
        state.ResumeTiming();
        labels = state.range(0) != 0 ? work.RelabelRegionsInBands(true, &split_from)
                                     : work.RelabelRegions(true, &split_from);
        benchmark::DoNotOptimize(labels);
    }
    state.counters["labels"] = labels;
}
BENCHMARK(BM_RelabelAfterDiffusion)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same on the asking thread alone.
void BM_RelabelAfterDiffusionOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_RelabelAfterDiffusion(state);
}
BENCHMARK(BM_RelabelAfterDiffusionOneThread)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The hole search after a build over a partition near the region pool's size: 256 blocks with
// a hole in each (argument 0), or every edge piece of the photograph at sigma 4 (argument 1);
// searched on the pool's threads, or in place on the asking thread alone (the OneThread
// variant).
void BM_DetectHolesNearFullPool(benchmark::State& state)
{
    Matrix<int> map;
    if (state.range(0) == 0) {
        // Half the photograph's size on each side: the pool's nodes hold all the blocks' cracks.
        map.SetDimension(240, 320);
        constexpr int kBlocks = 16;
        const int tall = map.rows / kBlocks;
        const int wide = map.cols / kBlocks;
        for (int r = 0; r < map.rows; ++r) {
            for (int c = 0; c < map.cols; ++c) {
                const int br = std::min(r / tall, kBlocks - 1);
                const int bc = std::min(c / wide, kBlocks - 1);
                const int y = r - br * tall;
                const int x = c - bc * wide;
                const bool inner =
                    y > tall / 4 && y < 3 * tall / 4 && x > wide / 4 && x < 3 * wide / 4;
                map.Data(r, c) = 1 + 2 * (br * kBlocks + bc) + (inner ? 1 : 0);
            }
        }
    } else {
        map = EdgePieces(4.0);
    }
    mcmcLayerRegion p;
    p.BuildFromLabelMap(map, 0, -1, nullptr, true, false);
    for (auto _ : state) {
        p.DetectHoles(nullptr);
        benchmark::DoNotOptimize(p.num_regions);
    }
    int holes = 0;
    for (int id = p.FirstRegion(); id != -1; id = p.NextRegion()) {
        holes += p.Region(id)->num_holes;
    }
    state.counters["regions"] = p.num_regions;
    state.counters["holes"] = holes;
    state.counters["threads"] = tessel::WorkPool::Shared().Threads();
}
BENCHMARK(BM_DetectHolesNearFullPool)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same on the asking thread alone, which searches in place.
void BM_DetectHolesNearFullPoolOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_DetectHolesNearFullPool(state);
}
BENCHMARK(BM_DetectHolesNearFullPoolOneThread)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The walks of the drifted 300-region partition's planned fills taken in list order on the
// asking thread, as a regeneration takes them between the planning and the writing: what it
// reads was last written by the threads that planned it. The plans are made anew outside the
// timing before each take.
void BM_RegenerationFillsTake(benchmark::State& state)
{
    PlannedFills300 planned(true);
    Raster<int>& work = planned.w.work;
    const std::vector<mcmcRegion*>& regions = planned.regions;
    mcmcOrderedFills& fills = planned.fills;
    long long written = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fills.Plan(regions, work.rows, work.cols);
        state.ResumeTiming();
        for (std::size_t i = 0; i < regions.size(); ++i) {
            written += fills.Take(static_cast<int>(i), *regions[i]);
        }
        benchmark::DoNotOptimize(written);
    }
    state.counters["regions"] = static_cast<double>(regions.size());
}
BENCHMARK(BM_RegenerationFillsTake)->Unit(benchmark::kMicrosecond);

// The same on the asking thread alone.
void BM_RegenerationFillsTakeOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_RegenerationFillsTake(state);
}
BENCHMARK(BM_RegenerationFillsTakeOneThread)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
