// Fitting every region of a 300-region label map in one batch (means, spreads, energies, then
// a clone per region) for the colour gaussian and colour surface models on coffee.bmp and the
// intensity surface model on camera.bmp. The map is a 15 x 20 grid of blocks; the second
// argument takes the top rows only (in percent of the height) so the time per pixel shows.
// Also the selector's refit of every model of a 300-region partition of coffee.bmp, as the
// diffusion move's commit makes it, and the models the selector makes for a merge proposal (two
// neighbouring blocks as one label) and for a split proposal (the same blocks as two labels).

#include "bench/BenchSupport.h"
#include "cues/mcmcColorClusterSpace.h"
#include "cues/mcmcImageFeatures.h"
#include "engine/PartitionSave.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcModelSelector.h"
#include "models/mcmcRegionModel.h"
#include "models/mcmcRunSettings.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

using tessel::bench::GridLabels;
using tessel::bench::LightnessBands;
using tessel::bench::QuietDiagnostics;

constexpr int kRegions = tessel::bench::kGridRows * tessel::bench::kGridCols;

struct Photo {
    mcmcImageFeatures features;
    mcmcColorClusterSpace space;
};

/// The photograph's features cropped to the top `percent` of its rows, and on colour images a
/// colour cluster space started from bands of L* and the sign of u*; built once per size.
Photo& PhotoOf(const char* name, bool colour, int percent)
{
    static std::map<std::pair<std::string, int>, std::unique_ptr<Photo>> built;
    std::unique_ptr<Photo>& slot = built[{name, percent}];
    if (!slot) {
        const ColorRaster<unsigned char>& full = tessel::bench::SamplePhotograph(name);
        ColorRaster<unsigned char> image;
        image.SetSize(full.rows * percent / 100, full.cols);
        for (int r = 0; r < image.rows; ++r) {
            for (int c = 0; c < image.cols; ++c) {
                image.R.Data(r, c) = full.R.Data(r, c);
                image.G.Data(r, c) = full.G.Data(r, c);
                image.B.Data(r, c) = full.B.Data(r, c);
            }
        }
        image.pixel_count = image.rows * image.cols;
        slot = std::make_unique<Photo>();
        QuietDiagnostics quiet;
        image.UpdateLuv();
        slot->features.Build(image, colour);
        if (colour) {
            slot->space.Init(&slot->features, LightnessBands(image, image.rows, image.cols),
                             nullptr);
        }
    }
    return *slot;
}

void FitAllRegions(benchmark::State& state, int type, const char* name, bool colour)
{
    Photo& photo = PhotoOf(name, colour, static_cast<int>(state.range(0)));
    const int rows = photo.features.color_raster.rows;
    const int cols = photo.features.color_raster.cols;
    Matrix<int> labels = GridLabels(rows, cols);
    mcmcClusterSpace* space = type == 1 ? &photo.space : nullptr;
    double energy = 0;
    for (auto _ : state) {
        mcmcRegionModel* model = CreateModel(type);
        model->SetImage(&photo.features);
        model->SetInputs(&labels, 0, cols - 1, 0, rows - 1, space, nullptr);
        model->EstimateMeans(1, kRegions);
        model->EstimateCovariances(1, kRegions);
        model->ComputeEnergies(1, kRegions);
        for (int i = 0; i < kRegions; ++i) {
            mcmcRegionModel* clone = model->CloneComponent(i);
            energy += clone->energy;
            DeleteModel(clone);
        }
        DeleteModel(model);
    }
    benchmark::DoNotOptimize(energy);
    state.counters["pixels"] = rows * cols;
    state.counters["ns_per_pixel"] = benchmark::Counter(
        static_cast<double>(rows) * cols,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["clusters"] = space != nullptr ? space->num_clusters : 0;
}

void BM_ColorGaussianCoffee(benchmark::State& state)
{
    FitAllRegions(state, 1, "coffee.bmp", true);
}
void BM_ColorSurfaceCoffee(benchmark::State& state)
{
    FitAllRegions(state, 12, "coffee.bmp", true);
}
void BM_IntensitySurfaceCamera(benchmark::State& state)
{
    FitAllRegions(state, 11, "camera.bmp", false);
}

/// The 15 x 20 grid partition of the whole of coffee.bmp with every model fitted by the
/// selector, and a saved copy to put the models back from.
struct RefitWorld {
    RefitWorld()
        : services(tessel::RegionModelServices())
    {
        QuietDiagnostics quiet;
        Photo& photo = PhotoOf("coffee.bmp", true, 100);
        const int rows = photo.features.Rows();
        const int cols = photo.features.Cols();
        layer.partition->ResetPools();
        layer.partition->BuildFromLabelMap(GridLabels(rows, cols), kRegions, -1, nullptr, true,
                                           true);
        layer.SetImage(&photo.features);
        settings.color_image = true;
        selector.Init(&layer, &photo.space, nullptr, &photo.features, settings);
        SeedRandom(2000);
        selector.FitAllRegions();
        layer.partition->ComputeEnergy(true);
        keep.Save(*layer.partition, *original.partition);
    }

    tessel::ScopedModelServices services;
    mcmcLayerSeg layer;
    mcmcLayerSeg original;
    tessel::PartitionSave keep;
    mcmcRunSettings settings;
    mcmcModelSelector selector;
};

RefitWorld& TheRefitWorld()
{
    static RefitWorld w;
    return w;
}

// Every region refitted type by type, and the few whose refitted type weighs nothing given a
// newly drawn model; the models are put back outside the timing.
void BM_RefitAllModels300Regions(benchmark::State& state)
{
    RefitWorld& w = TheRefitWorld();
    QuietDiagnostics quiet;
    for (auto _ : state) {
        SeedRandom(2000);
        w.selector.RefitAllModels(nullptr);
        state.PauseTiming();
        w.keep.Restore(*w.layer.partition, *w.original.partition);
        state.ResumeTiming();
    }
    state.counters["regions"] = w.layer.partition->num_regions;
}

/// Pairs of neighbouring grid blocks of the whole of coffee.bmp, in a scratch map of the
/// image's size, as the merge and split kernels hand their work maps to the selector: each
/// pair's pixels hold its labels, everything else 0.
struct PairWorld {
    PairWorld()
    {
        Photo& photo = PhotoOf("coffee.bmp", true, 100);
        const int rows = photo.features.Rows();
        const int cols = photo.features.Cols();
        grid = GridLabels(rows, cols);
        scratch.SetDimension(rows, cols);
        std::fill(scratch.data, scratch.data + static_cast<std::ptrdiff_t>(rows) * cols, 0);
        // Every seventh block of the grid and its right neighbour (its left one at the grid's
        // right edge).
        for (int id = 1; id <= kRegions; id += 7) {
            const int beside = id % tessel::bench::kGridCols != 0 ? id + 1 : id - 1;
            pairs.push_back({id, beside});
        }
    }

    /// Writes the pair's labels (first, second) into the scratch and returns their box.
    IntBox Fill(int k, int first, int second)
    {
        const auto [a, b] = pairs[static_cast<std::size_t>(k)];
        IntBox box{scratch.cols, -1, scratch.rows, -1};
        for (int r = 0; r < grid.rows; ++r) {
            for (int c = 0; c < grid.cols; ++c) {
                const int v = grid.Data(r, c);
                if (v == a || v == b) {
                    scratch.Data(r, c) = v == a ? first : second;
                    box.col0 = std::min(box.col0, c);
                    box.col1 = std::max(box.col1, c);
                    box.row0 = std::min(box.row0, r);
                    box.row1 = std::max(box.row1, r);
                }
            }
        }
        return box;
    }

    void Clear(const IntBox& box)
    {
        for (int r = box.row0; r <= box.row1; ++r) {
            for (int c = box.col0; c <= box.col1; ++c) {
                scratch.Data(r, c) = 0;
            }
        }
    }

    Matrix<int> grid;
    Matrix<int> scratch;
    std::vector<std::pair<int, int>> pairs;
};

PairWorld& ThePairWorld()
{
    static PairWorld pairs;
    return pairs;
}

/// The selector's models for `labels` labels over every pair (the fills outside the timing).
/// The worlds are made by the caller, so that a profile of this function holds no setup.
[[gnu::noinline]] void CreatePairModels(benchmark::State& state, RefitWorld& w, PairWorld& pairs,
                                        int labels)
{
    QuietDiagnostics quiet;
    SeedRandom(2000);
    double energy = 0;
    std::vector<mcmcRegionModel*> models(static_cast<std::size_t>(labels), nullptr);
    for (auto _ : state) {
        for (std::size_t k = 0; k < pairs.pairs.size(); ++k) {
            state.PauseTiming();
            const IntBox box = pairs.Fill(static_cast<int>(k), 1, labels);
            state.ResumeTiming();
            w.selector.CreateModels(&pairs.scratch, labels, box, models.data());
            for (mcmcRegionModel*& m : models) {
                energy += m != nullptr ? m->energy : 0;
                DeleteModel(m);
                m = nullptr;
            }
            state.PauseTiming();
            pairs.Clear(box);
            state.ResumeTiming();
        }
    }
    benchmark::DoNotOptimize(energy);
    state.counters["pairs"] = static_cast<double>(pairs.pairs.size());
}

void BM_CreateMergedModel300Regions(benchmark::State& state)
{
    CreatePairModels(state, TheRefitWorld(), ThePairWorld(), 1);
}
void BM_CreateSplitModels300Regions(benchmark::State& state)
{
    CreatePairModels(state, TheRefitWorld(), ThePairWorld(), 2);
}

BENCHMARK(BM_ColorGaussianCoffee)->Arg(100)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColorSurfaceCoffee)->Arg(100)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntensitySurfaceCamera)->Arg(100)->Arg(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefitAllModels300Regions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateMergedModel300Regions)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateSplitModels300Regions)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
