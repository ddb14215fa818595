// The clustering split move on a 300-region partition of coffee.bmp (a 15 x 20 grid of
// blocks, models fitted by the selector, the colour cluster space started from the labels of
// both mean-shift passes and kept as its clusters): one proposal per iteration, undone at once so the partition stays the same,
// and proposals run through the test with accepted ones kept. Counters give the median and the
// 90th percentile of the proposals in milliseconds and the share that built pieces (or were
// accepted). The partition's save and hole renewal, which every built proposal makes, are
// timed alone beside them.

#include "bench/BenchSupport.h"
#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcMeanShift.h"
#include "engine/PartitionSave.h"
#include "engine/mcmcClusterMergeKernel.h"
#include "engine/mcmcClusterSplitKernel.h"
#include "engine/mcmcMoveClusterSplit.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRunSettings.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using tessel::bench::QuietDiagnostics;

constexpr int kLuvMask = 56;
constexpr unsigned kMeanShiftSeed = 29254088;
constexpr int kGridRows = 15;
constexpr int kGridCols = 20;

Matrix<int> GridLabels(int rows, int cols)
{
    Matrix<int> labels(rows, cols);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            labels.Data(r, c) = 1 + kGridCols * (r * kGridRows / rows) + c * kGridCols / cols;
        }
    }
    return labels;
}

/// The colour space with the mean-shift classes as its clusters: its reclustering merges the
/// nine classes of coffee.bmp into one, which would leave nothing to split.
class MeanShiftClasses : public mcmcColorClusterSpace {
public:
    void Recluster() override {}
};

/// The photograph, its cluster space and selector, built once.
struct Scene {
    Scene()
        : services(tessel::RegionModelServices())
    {
        QuietDiagnostics quiet;
        const ColorRaster<unsigned char>& photo = tessel::bench::SamplePhotograph("coffee.bmp");
        ColorRaster<unsigned char> image;
        CopyColorPlanes(image, photo);
        image.UpdateLuv();
        features.Build(image, true);
        // The run's seed labels: both mean-shift passes.
        auto first = std::make_unique<mcmcMeanShift>();
        CopyColorPlanes(*first, photo);
        first->UpdateLuv();
        first->Segment(nullptr, 0, kLuvMask, kMeanShiftSeed, 0, 2);
        auto second = std::make_unique<mcmcMeanShift>();
        CopyColorPlanes(*second, *first);
        second->UpdateLuv();
        second->Segment(nullptr, 0, kLuvMask, kMeanShiftSeed, 0, 1);
        const Matrix<int> start = second->labels;
        const int rows = features.Rows();
        const int cols = features.Cols();
        space.Init(&features, start, nullptr);
        grid = GridLabels(rows, cols);
        settings.color_image = true;
    }

    tessel::ScopedModelServices services;
    mcmcImageFeatures features;
    MeanShiftClasses space;
    Matrix<int> grid;
    mcmcRunSettings settings;
};

Scene& TheScene()
{
    static Scene scene;
    return scene;
}

/// A layer holding the 300 fitted blocks, the clustering kernels and the move.
struct World {
    explicit World(Scene& s)
    {
        layer.SetImage(&s.features);
        backup.SetImage(&s.features);
        Matrix<int> ids;
        layer.partition->BuildFromLabelMap(s.grid, 0, -1, &ids, true, true);
        layer.partition->SetScale(12.0);
        selector.Init(&layer, &s.space, nullptr, &s.features, s.settings);
        SeedRandom(2000);
        selector.FitAllRegions();
        layer.partition->ComputeEnergy(true);
        split.InitForClustering(&s.features, &layer, params, &selector);
        merge.InitForClustering(&s.features, &layer, params, &selector);
        split.SetPartner(&merge);
        merge.SetPartner(&split);
        move = std::make_unique<mcmcMoveClusterSplit>(
            &layer, &backup, nullptr, nullptr, &s.features, &split, &merge, &selector, &step);
    }

    mcmcLayerSeg layer;
    mcmcLayerSeg backup;
    mcmcModelSelector selector;
    mcmcParams params;
    mcmcClusterSplitKernel split;
    mcmcClusterMergeKernel merge;
    std::int32_t step = 0;
    std::unique_ptr<mcmcMoveClusterSplit> move;
};

void Report(benchmark::State& state, std::vector<double>& ms, int built, int regions)
{
    std::sort(ms.begin(), ms.end());
    if (!ms.empty()) {
        state.counters["median_ms"] = ms[ms.size() / 2];
        state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
    }
    state.counters["built_share"] = ms.empty() ? 0.0 : static_cast<double>(built) / ms.size();
    state.counters["regions"] = regions;
    state.counters["clusters"] = TheScene().space.num_clusters;
}

/// Propose, then a rejected commit (outside the timing), so every proposal sees the 300 blocks.
void BM_ClusterSplitPropose(benchmark::State& state)
{
    Scene& scene = TheScene();
    World world(scene);
    mcmcMoveClusterSplit& move = *world.move;
    std::vector<double> ms;
    int built = 0;
    SeedRandom(2000);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        move.Propose();
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        built += move.Gw1_dw2 > 0 ? 1 : 0;
        state.PauseTiming();
        move.accepted = false;
        move.Commit();
        state.ResumeTiming();
    }
    Report(state, ms, built, world.layer.partition->num_regions);
}

/// Propose, test and commit as a step does; accepted splits stay, so the partition grows a
/// little over the run.
void BM_ClusterSplitProposeAndCommit(benchmark::State& state)
{
    Scene& scene = TheScene();
    World world(scene);
    mcmcMoveClusterSplit& move = *world.move;
    std::vector<double> ms;
    int accepted = 0;
    SeedRandom(2000);
    for (auto _ : state) {
        world.layer.iteration = world.step;
        const auto t0 = std::chrono::steady_clock::now();
        move.Propose();
        move.AcceptTest();
        move.Commit();
        const auto t1 = std::chrono::steady_clock::now();
        ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        accepted += move.accepted ? 1 : 0;
        ++world.step;
    }
    Report(state, ms, accepted, world.layer.partition->num_regions);
}

/// The two steps of every proposal that work on the whole partition, for the breakdown: the
/// save into the backup partition, and the renewal of every region's holes.
void BM_PartitionSave(benchmark::State& state)
{
    World world(TheScene());
    tessel::PartitionSave save;
    for (auto _ : state) {
        save.Save(*world.layer.partition, *world.backup.partition);
    }
}

void BM_DetectHoles(benchmark::State& state)
{
    World world(TheScene());
    for (auto _ : state) {
        world.layer.partition->DetectHoles(nullptr);
    }
}

BENCHMARK(BM_PartitionSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetectHoles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterSplitPropose)->Iterations(400)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterSplitProposeAndCommit)->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
