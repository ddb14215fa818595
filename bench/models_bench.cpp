// Fitting every region of a 300-region partition of camera.bmp by one batch per model type:
// the three passes over the window (means, spreads, energies) and a clone of each component,
// as the selector's refit hands them to the regions. The label map is a grid of 20 x 15
// blocks; the intensity model scores against an intensity cluster space of the photograph.
// Crops of the photograph show how the time grows with the pixel count. The selector's refit of
// every model of a 300-region partition of coffee.bmp (a 15 x 20 grid of blocks, models fitted
// by the selector, as the diffusion move's commit refits them) runs on one thread and on the
// shared pool as it stands.

#include "bench/BenchSupport.h"
#include "bench/PoolThreads.h"
#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "cues/mcmcIntensityClusterSpace.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRegionModel.h"
#include "models/mcmcRunSettings.h"
#include "numeric/WorkPool.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcLayerRegion.h"
#include "partition/mcmcModelServices.h"

#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <vector>

namespace {

constexpr int kGridRows = 20;
constexpr int kGridCols = 15;
constexpr int kRegions = kGridRows * kGridCols;

/// The photograph cropped to size x size (at most its own size), its features, the block
/// label map and the cluster space, built once per size.
struct Scene {
    explicit Scene(int size)
    {
        const ColorRaster<unsigned char>& photo = tessel::bench::SamplePhotograph("camera.bmp");
        const int rows = size < photo.rows ? size : photo.rows;
        const int cols = size < photo.cols ? size : photo.cols;
        ColorRaster<unsigned char> crop;
        crop.SetSize(rows, cols);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                crop.R.Data(r, c) = photo.R.Data(r, c);
                crop.G.Data(r, c) = photo.G.Data(r, c);
                crop.B.Data(r, c) = photo.B.Data(r, c);
            }
        }
        crop.UpdateLuv();
        features.Build(crop, false);
        labels.SetDimension(features.Rows(), features.Cols());
        Matrix<int> initial(features.Rows(), features.Cols());
        for (int r = 0; r < labels.rows; ++r) {
            for (int c = 0; c < labels.cols; ++c) {
                labels.Data(r, c) =
                    1 + (r * kGridRows / labels.rows) * kGridCols + c * kGridCols / labels.cols;
                initial.Data(r, c) = static_cast<int>(features.intensity.Data(r, c)) / 32;
            }
        }
        tessel::bench::QuietDiagnostics quiet;
        SeedRandom(2000);
        space.Init(&features, initial, nullptr);
    }
    mcmcImageFeatures features;
    Matrix<int> labels;
    mcmcIntensityClusterSpace space;
};

Scene& SceneOfSize(int size)
{
    static std::map<int, std::unique_ptr<Scene>> scenes;
    auto& slot = scenes[size];
    if (!slot) {
        slot = std::make_unique<Scene>(size);
    }
    return *slot;
}

void FitAllRegions(benchmark::State& state, int type)
{
    Scene& scene = SceneOfSize(static_cast<int>(state.range(0)));
    mcmcClusterSpace* space = type == 7 ? &scene.space : nullptr;
    mcmcRegionModel* model = CreateModel(type);
    model->SetImage(&scene.features);
    for (auto _ : state) {
        model->SetInputs(&scene.labels, 0, scene.labels.cols - 1, 0, scene.labels.rows - 1, space,
                         nullptr);
        model->EstimateMeans(1, kRegions);
        model->EstimateCovariances(1, kRegions);
        model->ComputeEnergies(1, kRegions);
        for (int i = 0; i < kRegions; ++i) {
            DeleteModel(model->CloneComponent(i));
        }
        benchmark::DoNotOptimize(model->energy);
    }
    DeleteModel(model);
    const double pixels = static_cast<double>(scene.labels.rows) * scene.labels.cols;
    state.counters["pixels"] = pixels;
    state.counters["ns_per_pixel"] = benchmark::Counter(
        pixels, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["clusters"] = scene.space.num_clusters;
}

void BM_FitIntensity(benchmark::State& state)
{
    FitAllRegions(state, 7);
}
void BM_FitDelta(benchmark::State& state)
{
    FitAllRegions(state, 10);
}

/// coffee.bmp's 300 blocks with the models the selector fits them from seed 2000.
struct RefitWorld {
    RefitWorld()
        : services(tessel::RegionModelServices())
    {
        tessel::bench::QuietDiagnostics quiet;
        const ColorRaster<unsigned char>& full = tessel::bench::SamplePhotograph("coffee.bmp");
        ColorRaster<unsigned char> image;
        tessel::bench::CopyWithLuv(full, image);
        features.Build(image, true);
        const int rows = features.Rows();
        const int cols = features.Cols();
        const Matrix<int> start = tessel::bench::LightnessBands(image, rows, cols);
        space.Init(&features, start, nullptr);
        layer.partition->ResetPools();
        layer.partition->BuildFromLabelMap(tessel::bench::GridLabels(rows, cols),
                                           tessel::bench::kGridRows * tessel::bench::kGridCols, -1,
                                           nullptr, true, true);
        layer.SetImage(&features);
        settings.color_image = true;
        selector.Init(&layer, &space, nullptr, &features, settings);
        SeedRandom(2000);
        selector.FitAllRegions();
    }

    tessel::ScopedModelServices services;
    mcmcImageFeatures features;
    mcmcColorClusterSpace space;
    mcmcLayerSeg layer;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
};

RefitWorld& TheRefitWorld()
{
    static RefitWorld world;
    return world;
}

/// Argument: the pool's thread count, 0 for the shared pool as it starts.
void BM_RefitAllModels300Regions(benchmark::State& state)
{
    RefitWorld& w = TheRefitWorld();
    tessel::bench::QuietDiagnostics quiet;
    const tessel::bench::PoolThreads threads(state);
    for (auto _ : state) {
        SeedRandom(2000);
        w.selector.RefitAllModels(nullptr);
    }
    state.counters["regions"] = w.layer.partition->num_regions;
}

/// The refit with every 50th region holding a grey model, which a colour run cannot fit, so
/// that six regions are drawn anew one by one, about as many as the refit of a diffusion
/// move draws. Argument: the pool's thread count, 0 for the shared pool as it starts.
void BM_RefitAllModels300RegionsSomeDrawnAnew(benchmark::State& state)
{
    RefitWorld& w = TheRefitWorld();
    tessel::bench::QuietDiagnostics quiet;
    const tessel::bench::PoolThreads threads(state);
    mcmcLayerRegion& p = *w.layer.partition;
    std::vector<int> grey;
    int k = 0;
    for (int id = p.FirstRegion(); id >= 0; id = p.NextRegion(), ++k) {
        if (k % 50 == 0) {
            grey.push_back(id);
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (const int id : grey) {
            mcmcRegionModel* m = CreateModel(7);
            m->SetImage(&w.features);
            p.Region(id)->SetModel(m);
            DeleteModel(m);
        }
        SeedRandom(2000);
        state.ResumeTiming();
        w.selector.RefitAllModels(nullptr);
    }
    state.counters["drawn_anew"] = static_cast<double>(grey.size());
}

BENCHMARK(BM_FitIntensity)->Arg(80)->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FitDelta)->Arg(80)->Arg(160)->Arg(320)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefitAllModels300Regions)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefitAllModels300RegionsSomeDrawnAnew)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
