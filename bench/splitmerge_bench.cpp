// The split, merge, model switch and boundary diffusion moves on a 300-region partition of
// coffee.bmp (a 15 x 20 grid of blocks, models fitted by the selector, edge-label maps at the
// scales 6, 4 and 2): one proposal, its test and its commit per iteration. An accepted proposal
// is undone outside the timing so that every proposal starts from the same partition. Reports
// the median time per proposal besides the mean, and the share of proposals that edited the
// partition and that were accepted. The split preparations are also timed region by region
// over the 300 blocks and over 110 larger ones, as late in a run.

#include "bench/BenchSupport.h"
#include "bench/PoolThreads.h"
#include "cues/EdgeLinker.h"
#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "engine/PartitionSave.h"
#include "engine/mcmcDiffusion.h"
#include "engine/mcmcMergeKernel.h"
#include "engine/mcmcMoveDiffusion.h"
#include "engine/mcmcMoveMerge.h"
#include "engine/mcmcMoveSplit.h"
#include "engine/mcmcMoveSwitch.h"
#include "engine/mcmcSplitKernel.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/LinkList.h"
#include "numeric/WorkPool.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

namespace {

using tessel::bench::CopyWithLuv;
using tessel::bench::GridLabels;
using tessel::bench::kGridCols;
using tessel::bench::kGridRows;
using tessel::bench::LightnessBands;
using tessel::bench::OwnedIntPlane;
using tessel::bench::PoolThreads;
using tessel::bench::QuietDiagnostics;

constexpr double kEdgeScales[3] = {6, 4, 2};
/// A step a third into a run of coffee.bmp's size: the temperature is still high.
constexpr int kIteration = 1000;

/// Labels 1..110 in a 10 x 11 grid of blocks: about the regions left late in a real run.
constexpr int kCoarseRows = 10;
constexpr int kCoarseCols = 11;

Matrix<int> CoarseGridLabels(int rows, int cols)
{
    Matrix<int> labels(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            labels.Data(r, c) = 1 + (r * kCoarseRows / rows) * kCoarseCols + c * kCoarseCols / cols;
        }
    }
    return labels;
}

struct World {
    /// The partition is the 300-block grid, or the 110-block one when `coarse`.
    explicit World(bool coarse = false)
        : services(tessel::RegionModelServices())
    {
        QuietDiagnostics quiet;
        const ColorRaster<unsigned char>& full = tessel::bench::SamplePhotograph("coffee.bmp");
        ColorRaster<unsigned char> image;
        CopyWithLuv(full, image);
        features.Build(image, true);
        const int rows = features.Rows();
        const int cols = features.Cols();
        const Matrix<int> start = LightnessBands(image, rows, cols);
        const Matrix<int> grid = coarse ? CoarseGridLabels(rows, cols) : GridLabels(rows, cols);
        const int blocks = coarse ? kCoarseRows * kCoarseCols : kGridRows * kGridCols;
        space.Init(&features, start, nullptr);

        OwnedIntPlane red(image.R);
        OwnedIntPlane green(image.G);
        OwnedIntPlane blue(image.B);
        for (int k = 0; k < 3; ++k) {
            OwnedIntPlane labels(rows, cols);
            int count = 0;
            ComputeEdgePartition(red.plane, green.plane, blue.plane, kEdgeScales[k], labels.plane,
                                 &count, 1, image);
            edges[k].SetDimension(rows, cols);
            for (int r = 0; r < rows; ++r) {
                for (int c = 0; c < cols; ++c) {
                    edges[k].Data(r, c) = labels.plane.data[r][c];
                }
            }
            label_counts[k] = count;
        }

        layer.partition->ResetPools();
        layer.partition->BuildFromLabelMap(grid, blocks, -1, nullptr, true, true);
        layer.SetImage(&features);
        backup.SetImage(&features);
        settings.color_image = true;
        selector.Init(&layer, &space, nullptr, &features, settings);
        SeedRandom(2000);
        selector.FitAllRegions();
        layer.partition->ComputeEnergy(true);
        layer.iteration = kIteration;
        step = kIteration;
        for (int k = 0; k < 3; ++k) {
            split[k].Init(&features, &edges[k], label_counts[k], &layer, params, &selector);
            split[k].SetPartner(&merge[k]);
            merge[k].Init(&features, &edges[k], label_counts[k], &layer, params, &selector);
            merge[k].SetPartner(&split[k]);
            split_ptrs[k] = &split[k];
            merge_ptrs[k] = &merge[k];
        }
        split_move = std::make_unique<mcmcMoveSplit>(&layer, &backup, split_ptrs, merge_ptrs,
                                                     &features, nullptr, nullptr, &selector, &step);
        merge_move = std::make_unique<mcmcMoveMerge>(&layer, &backup, split_ptrs, merge_ptrs,
                                                     &features, nullptr, nullptr, &selector, &step);
        switch_move = std::make_unique<mcmcMoveSwitch>(&layer, split_ptrs, merge_ptrs, &features,
                                                       nullptr, nullptr, &selector, &step);
        diffusion.Bind(&layer, &features.color_raster, &space);
        diffusion_move =
            std::make_unique<mcmcMoveDiffusion>(&layer, split_ptrs, merge_ptrs, &features, nullptr,
                                                nullptr, &diffusion, &selector, &step);
        keep.Save(*layer.partition, *original.partition);
    }

    tessel::ScopedModelServices services;
    mcmcImageFeatures features;
    mcmcColorClusterSpace space;
    Raster<int> edges[3];
    int label_counts[3] = {};
    mcmcLayerSeg layer;
    mcmcLayerSeg backup;
    mcmcLayerSeg original;
    tessel::PartitionSave keep;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
    mcmcParams params;
    mcmcSplitKernel split[3];
    mcmcMergeKernel merge[3];
    mcmcSplitKernel* split_ptrs[3] = {};
    mcmcMergeKernel* merge_ptrs[3] = {};
    std::unique_ptr<mcmcMoveSplit> split_move;
    std::unique_ptr<mcmcMoveMerge> merge_move;
    std::unique_ptr<mcmcMoveSwitch> switch_move;
    mcmcDiffusion diffusion;
    std::unique_ptr<mcmcMoveDiffusion> diffusion_move;
    std::int32_t step = 0;
};

World& TheWorld()
{
    static World world;
    return world;
}

World& TheCoarseWorld()
{
    static World world(true);
    return world;
}

void RunMove(benchmark::State& state, mcmcMove& move, World& w)
{
    QuietDiagnostics quiet;
    SeedRandom(2000);
    std::vector<double> times;
    int edited = 0;
    int accepted = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        move.Propose();
        move.AcceptTest();
        move.Commit();
        const auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        edited += move.Gw1_dw2 > 0 ? 1 : 0;
        if (move.accepted) {
            ++accepted;
            state.PauseTiming();
            w.keep.Restore(*w.layer.partition, *w.original.partition);
            state.ResumeTiming();
        }
    }
    std::sort(times.begin(), times.end());
    const double n = static_cast<double>(times.size());
    state.counters["median_ms"] = times.empty() ? 0 : times[times.size() / 2];
    state.counters["p90_ms"] = times.empty() ? 0 : times[times.size() * 9 / 10];
    state.counters["edited"] = n > 0 ? edited / n : 0;
    state.counters["accepted"] = n > 0 ? accepted / n : 0;
    state.counters["regions"] = w.layer.partition->num_regions;
}

void BM_SplitMove(benchmark::State& state)
{
    World& w = TheWorld();
    RunMove(state, *w.split_move, w);
}

void BM_MergeMove(benchmark::State& state)
{
    World& w = TheWorld();
    RunMove(state, *w.merge_move, w);
}

// A switch keeps the partition but not the models; an accepted one is undone as above.
void BM_SwitchMove(benchmark::State& state)
{
    World& w = TheWorld();
    RunMove(state, *w.switch_move, w);
}

// Diffusion is accepted whenever it draws a region, so every iteration pays for the 20 passes,
// the regeneration from the regions and the refit of every model; each is undone as above.
// Repaints go to the do-nothing host.
void BM_DiffusionMove(benchmark::State& state)
{
    World& w = TheWorld();
    const PoolThreads threads(state);
    RunMove(state, *w.diffusion_move, w);
}

// The 20 passes of the diffusion move alone, over the regions its first proposal draws; the
// partition is restored outside the timing.
void BM_DiffusionPasses(benchmark::State& state)
{
    World& w = TheWorld();
    const PoolThreads threads(state);
    QuietDiagnostics quiet;
    SeedRandom(2000);
    w.diffusion_move->Propose();
    for (auto _ : state) {
        w.diffusion.Run(w.diffusion_move->regions);
        state.PauseTiming();
        w.keep.Restore(*w.layer.partition, *w.original.partition);
        state.ResumeTiming();
    }
}

// The pool reset the diffusion commit's rebuild starts with, timed alone after the 20 passes
// over the regions the first proposal draws, with the nodes as the passes' threads left them
// and the models taken out of the regions, as the rebuild takes them before its reset; the
// passes, the models and the restore are outside the timing.
void BM_DiffusionPoolReset(benchmark::State& state)
{
    World& w = TheWorld();
    const PoolThreads threads(state);
    QuietDiagnostics quiet;
    SeedRandom(2000);
    w.diffusion_move->Propose();
    mcmcLayerRegion& p = *w.layer.partition;
    std::vector<mcmcRegionModelHolder> held(static_cast<std::size_t>(p.region_capacity));
    for (auto _ : state) {
        state.PauseTiming();
        for (mcmcRegionModelHolder& h : held) {
            h.ClearModel();
        }
        w.keep.Restore(p, *w.original.partition);
        w.diffusion.Run(w.diffusion_move->regions);
        for (int id = p.region_head; id != -1; id = p.Region(id)->next) {
            held[static_cast<std::size_t>(id)].ExchangeModel(*p.Region(id));
        }
        state.ResumeTiming();
        p.ResetPools();
    }
    for (mcmcRegionModelHolder& h : held) {
        h.ClearModel();
    }
    w.keep.Restore(p, *w.original.partition);
}

/// Runs the pool on one thread while it lives, so a benchmark times the sequential path.
class OneThread {
public:
    OneThread()
        : m_saved(tessel::WorkPool::Shared().Threads())
    {
        tessel::WorkPool::Shared().Resize(1);
    }
    ~OneThread() { tessel::WorkPool::Shared().Resize(m_saved); }
    OneThread(const OneThread&) = delete;
    OneThread& operator=(const OneThread&) = delete;

private:
    int m_saved;
};

// The diffusion's smoothing of every segment the passes start with and repeat three times, as a
// run's first (none passed over); the partition is restored outside the timing.
void BM_DiffusionSmoothing(benchmark::State& state)
{
    World& w = TheWorld();
    for (auto _ : state) {
        w.diffusion.SmoothBoundPartition(true);
        state.PauseTiming();
        w.keep.Restore(*w.layer.partition, *w.original.partition);
        state.ResumeTiming();
    }
}

void BM_DiffusionSmoothingOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_DiffusionSmoothing(state);
}

// The node caches and node index of every region, as renewed four times in the passes.
void BM_DiffusionNodeIndex(benchmark::State& state)
{
    World& w = TheWorld();
    for (auto _ : state) {
        w.diffusion.BuildNodeIndex(nullptr);
    }
}

void BM_DiffusionNodeIndexOneThread(benchmark::State& state)
{
    const OneThread one;
    BM_DiffusionNodeIndex(state);
}

/// `passes` passes over the listed regions, or over every region for null, one region after
/// another.
void DiffuseRegions(World& w, const LinkList<int>* regions, int passes)
{
    mcmcLayerRegion& p = *w.layer.partition;
    for (int pass = 0; pass < passes; ++pass) {
        if (regions == nullptr) {
            for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion()) {
                w.diffusion.DiffuseRegion(id);
                w.diffusion.CommitRegionNodes(id);
            }
            continue;
        }
        for (const LinkNode<int>* n = regions->head; n != nullptr; n = n->next) {
            w.diffusion.DiffuseRegion(n->value);
            w.diffusion.CommitRegionNodes(n->value);
        }
    }
}

/// What the late benchmarks share: the thread count (first argument), the pass they stop at
/// (second argument), and the regions the first proposal draws, which the passes after those
/// over every region move. The original partition is back when it ends.
struct LatePasses {
    explicit LatePasses(benchmark::State& state)
        : threads(state)
        , last(static_cast<int>(state.range(1)))
    {
        SeedRandom(2000);
        w.diffusion_move->Propose();
    }
    LatePasses(const LatePasses&) = delete;
    LatePasses& operator=(const LatePasses&) = delete;
    ~LatePasses() { w.keep.Restore(*w.layer.partition, *w.original.partition); }

    /// The node index renewed keeping caches when `keeping` (see LateRenewal), built again at
    /// the first renewal and otherwise.
    void Renew(bool keeping, bool first)
    {
        if (keeping && !first) {
            w.diffusion.RenewNodeIndex(regions);
        } else {
            w.diffusion.BuildNodeIndex(nullptr);
        }
    }

    /// From the original partition, the passes and renewals a run takes before the pass `last`.
    void PassesBefore(bool keeping)
    {
        w.keep.Restore(*w.layer.partition, *w.original.partition);
        w.diffusion.SmoothBoundPartition(true);
        w.diffusion.BuildNodeIndex(nullptr);
        DiffuseRegions(w, nullptr, mcmcDiffusion::kPassesOverAll);
        for (int renewal = mcmcDiffusion::kPassesOverAll; renewal < last; renewal += 7) {
            w.diffusion.SmoothBoundPartition(false);
            Renew(keeping, renewal == mcmcDiffusion::kPassesOverAll);
            DiffuseRegions(w, &regions, 7);
        }
    }

    World& w = TheWorld();
    const PoolThreads threads;
    const int last;
    QuietDiagnostics quiet;
    const LinkList<int>& regions = w.diffusion_move->regions;
};

// The smoothing and the renewed node index that the passes repeat after moving only the
// regions the first proposal draws: at the pass given by the second argument (12 or 19), with
// the passes before it as a run takes them. Many segments are found smooth again and many
// caches come out as before. The first argument is the thread count (0 for the pool's own).
// `keeping` renews the index as the passes do at 12 and 19, keeping the caches of the regions
// that neither the passes since nor the smoothing moved a node of; otherwise every cache is
// built again. `alone` makes the smoothing before the renewal outside the timing.
void LateRenewal(benchmark::State& state, bool keeping, bool alone = false)
{
    LatePasses late(state);
    for (auto _ : state) {
        state.PauseTiming();
        late.PassesBefore(keeping);
        if (alone) {
            late.w.diffusion.SmoothBoundPartition(false);
            state.ResumeTiming();
        } else {
            state.ResumeTiming();
            late.w.diffusion.SmoothBoundPartition(false);
        }
        late.Renew(keeping, false);
    }
    state.counters["passed_over"] = late.w.diffusion.SmoothingsPassedOver();
}

void BM_DiffusionLateRenewal(benchmark::State& state)
{
    LateRenewal(state, false);
}

void BM_DiffusionLateRenewalKeeping(benchmark::State& state)
{
    LateRenewal(state, true);
}

// The late renewal that keeps caches alone, as at the pass given by the second argument (12 or
// 19): the smoothing before it is made outside the timing. The first argument is the thread
// count (0 for the pool's own).
void BM_DiffusionRenewalAlone(benchmark::State& state)
{
    LateRenewal(state, true, true);
}

// The smoothing the passes take after the passes over every region (second argument 5), or at
// pass 12, with the passes and renewals before it as a run takes them: its nodes have moved off
// the pixel grid. The first argument is the thread count (0 for the pool's own).
void BM_DiffusionLateSmoothing(benchmark::State& state)
{
    LatePasses late(state);
    for (auto _ : state) {
        state.PauseTiming();
        late.PassesBefore(false);
        state.ResumeTiming();
        late.w.diffusion.SmoothBoundPartition(false);
    }
}

// The parts every proposal pays for whatever its kernels do: the save into the backup partition
// and the restore (or undo) on rejection, the three scales' split preparation of one region, and the
// hole detection over the whole partition that an accepted split asks for.
void BM_SaveAndRestore(benchmark::State& state)
{
    World& w = TheWorld();
    tessel::PartitionSave save;
    for (auto _ : state) {
        save.Save(*w.layer.partition, *w.backup.partition);
        save.Restore(*w.layer.partition, *w.backup.partition);
    }
}

// The same with the undo a rejected proposal makes: models still held since the save are
// exchanged with the backup's copies, not copied back.
void BM_SaveAndUndo(benchmark::State& state)
{
    World& w = TheWorld();
    tessel::PartitionSave save;
    for (auto _ : state) {
        save.Save(*w.layer.partition, *w.backup.partition);
        save.Undo(*w.layer.partition, *w.backup.partition);
    }
}

void BM_PrepareSplitThreeScales(benchmark::State& state)
{
    World& w = TheWorld();
    Raster<int> work(w.features.Rows(), w.features.Cols());
    const int region = 1 + kGridCols * 7 + 10;
    int atoms = 0;
    for (auto _ : state) {
        int count = 0;
        for (int k = 0; k < 3; ++k) {
            count = w.split[k].PrepareSplit(region, work, k, count);
            atoms += w.split[k].n;
        }
    }
    benchmark::DoNotOptimize(atoms);
}

/// Regions prepared by the sweeps below: up to this many, spread evenly over the ids.
constexpr int kSweepRegions = 100;

/// The split preparation a split move makes (its three scales, each reusing the last one's
/// fill) for region after region of the partition, one region per iteration.
void PrepareSplitSweep(benchmark::State& state, World& w)
{
    mcmcLayerRegion& partition = *w.layer.partition;
    std::vector<int> ids;
    for (int id = 1; id <= partition.num_regions; ++id) {
        const mcmcRegion* r = partition.Region(id);
        if (r != nullptr && r->Valid()) {
            ids.push_back(id);
        }
    }
    const std::size_t stride = std::max<std::size_t>(1, ids.size() / kSweepRegions);
    Raster<int> work(w.features.Rows(), w.features.Cols());
    std::size_t next = 0;
    long atoms = 0;
    for (auto _ : state) {
        const int region = ids[next];
        next = (next + stride) % ids.size();
        int count = 0;
        for (int k = 0; k < 3; ++k) {
            count = w.split[k].PrepareSplit(region, work, k, count);
            atoms += w.split[k].n;
        }
    }
    benchmark::DoNotOptimize(atoms);
    state.counters["atoms"] = static_cast<double>(atoms) / static_cast<double>(state.iterations());
}

/// The preparation a merge move makes to split a pair back (its three scales) for pair after
/// pair of neighbouring regions, one pair per iteration: each region with the first neighbour
/// of a larger id.
void PrepareReverseSplitSweep(benchmark::State& state, World& w)
{
    mcmcLayerRegion& partition = *w.layer.partition;
    std::vector<std::pair<int, int>> pairs;
    for (int a = 1; a <= partition.num_regions; ++a) {
        mcmcRegion* ra = partition.Region(a);
        if (ra == nullptr || !ra->Valid()) {
            continue;
        }
        for (int b = a + 1; b <= partition.num_regions; ++b) {
            const mcmcRegion* rb = partition.Region(b);
            if (rb != nullptr && rb->Valid() && ra->IsNeighbour(b)) {
                pairs.emplace_back(a, b);
                break;
            }
        }
    }
    const std::size_t stride = std::max<std::size_t>(1, pairs.size() / kSweepRegions);
    Raster<int> work(w.features.Rows(), w.features.Cols());
    std::size_t next = 0;
    long atoms = 0;
    for (auto _ : state) {
        const auto [a, b] = pairs[next];
        next = (next + stride) % pairs.size();
        int count = 0;
        for (int k = 0; k < 3; ++k) {
            count = w.split[k].PrepareReverseSplit(a, b, work, k, count);
            atoms += w.split[k].n;
        }
    }
    benchmark::DoNotOptimize(atoms);
    state.counters["atoms"] = static_cast<double>(atoms) / static_cast<double>(state.iterations());
}

void BM_PrepareSplitSweep300Regions(benchmark::State& state)
{
    PrepareSplitSweep(state, TheWorld());
}

void BM_PrepareSplitSweep110Regions(benchmark::State& state)
{
    PrepareSplitSweep(state, TheCoarseWorld());
}

void BM_PrepareReverseSplitSweep300Regions(benchmark::State& state)
{
    PrepareReverseSplitSweep(state, TheWorld());
}

void BM_PrepareReverseSplitSweep110Regions(benchmark::State& state)
{
    PrepareReverseSplitSweep(state, TheCoarseWorld());
}

void BM_DetectHolesAll(benchmark::State& state)
{
    World& w = TheWorld();
    for (auto _ : state) {
        w.layer.partition->DetectHoles(nullptr);
    }
}

// The count of every region's boundary cost and the energy sums, as the diffusion commit
// ends; the walks leave the partition as they found it but for cursors and turns.
void BM_EnergyCount(benchmark::State& state)
{
    World& w = TheWorld();
    const PoolThreads threads(state);
    for (auto _ : state) {
        w.layer.partition->ComputeEnergy(true);
    }
}

BENCHMARK(BM_SplitMove)->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MergeMove)->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchMove)->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionMove)->Arg(1)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionPasses)->Arg(1)->Arg(0)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionPoolReset)->Arg(1)->Arg(0)->Iterations(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiffusionSmoothing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionSmoothingOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionNodeIndex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionNodeIndexOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionLateRenewal)
    ->Args({1, 12})
    ->Args({1, 19})
    ->Args({0, 12})
    ->Args({0, 19})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionLateRenewalKeeping)
    ->Args({1, 12})
    ->Args({1, 19})
    ->Args({0, 12})
    ->Args({0, 19})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionRenewalAlone)
    ->Args({1, 12})
    ->Args({1, 19})
    ->Args({0, 12})
    ->Args({0, 19})
    ->Iterations(60)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffusionLateSmoothing)
    ->Args({1, 5})
    ->Args({0, 5})
    ->Args({1, 12})
    ->Args({0, 12})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAndRestore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAndUndo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareSplitThreeScales)->Unit(benchmark::kMillisecond);
// A fixed number of iterations makes every run prepare the same regions, so instruction
// counts compare between builds.
BENCHMARK(BM_PrepareSplitSweep300Regions)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareSplitSweep110Regions)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareReverseSplitSweep300Regions)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareReverseSplitSweep110Regions)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectHolesAll)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnergyCount)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
