// The segmentation layer of a 300-region partition of coffee.bmp (a grid of 15 x 20 cells of
// 21 x 24 pixels over the photograph cropped to 315 x 480), every region with a colour
// gaussian fitted to its pixels: the layer file written and read back whole (the engine's
// stored-layer start), and the picture drawn from the models that a run renews every 20
// steps, with the models as they stood at the last picture, with all of them refitted, and as
// in a run, with every model restored from a saved copy and the caches cold.

#include "bench/BenchSupport.h"
#include "cues/mcmcImageFeatures.h"
#include "models/mcmcLayerSeg.h"
#include "models/mcmcModelColorGaussian.h"
#include "models/mcmcModelFactory.h"
#include "models/mcmcRegionModel.h"
#include "numeric/zelt_Rand.h"
#include "partition/mcmcModelServices.h"
#include "tests/support/PartitionFixtures.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kCellRows = 15;
constexpr int kCellCols = 20;
constexpr int kCellHeight = 21;
constexpr int kCellWidth = 24;

struct Scene {
    Scene()
    {
        tessel::InstallModelServices();
        const ColorRaster<unsigned char>& photo = tessel::bench::SamplePhotograph("coffee.bmp");
        ColorRaster<unsigned char> crop;
        crop.SetSize(kCellRows * kCellHeight, kCellCols * kCellWidth);
        for (int r = 0; r < crop.rows; ++r) {
            for (int c = 0; c < crop.cols; ++c) {
                crop.R.Data(r, c) = photo.R.Data(r, c);
                crop.G.Data(r, c) = photo.G.Data(r, c);
                crop.B.Data(r, c) = photo.B.Data(r, c);
            }
        }
        crop.UpdateLuv();
        features.Build(crop, true);
        const std::vector<int> ids = tessel::testing::BuildGrid(*layer.partition, kCellRows,
                                                                kCellCols, kCellHeight, kCellWidth);
        layer.SetImage(&features);
        Matrix<int> labels(features.Rows(), features.Cols());
        for (int i = 0; i < labels.rows * labels.cols; ++i) {
            labels.data[i] = 0;
        }
        layer.partition->FillLabelMap(labels);
        SeedRandom(2000);
        mcmcRegionModel* model = CreateModel(1);
        model->SetImage(&features);
        model->FitToRegions(ids.data(), static_cast<int>(ids.size()), layer.partition.get(),
                            nullptr, &labels, nullptr);
        DeleteModel(model);
        path = "/tmp/tessel_layer_bench_" + std::to_string(::getpid()) + ".dat";
    }
    ~Scene() { std::remove(path.c_str()); }

    mcmcImageFeatures features;
    mcmcLayerSeg layer;
    std::string path;
};

Scene& TheScene()
{
    static Scene scene;
    return scene;
}

void LayerSave(benchmark::State& state)
{
    Scene& s = TheScene();
    for (auto _ : state) {
        s.layer.Save(s.path);
    }
}
BENCHMARK(LayerSave)->Unit(benchmark::kMillisecond);

void LayerLoad(benchmark::State& state)
{
    Scene& s = TheScene();
    s.layer.Save(s.path);
    mcmcLayerSeg back;
    back.SetImage(&s.features);
    for (auto _ : state) {
        if (!back.Load(s.path)) {
            state.SkipWithError("the layer file did not load");
            break;
        }
    }
}
BENCHMARK(LayerLoad)->Unit(benchmark::kMillisecond);

void LayerSaveThenLoad(benchmark::State& state)
{
    Scene& s = TheScene();
    mcmcLayerSeg back;
    back.SetImage(&s.features);
    for (auto _ : state) {
        s.layer.Save(s.path);
        benchmark::DoNotOptimize(back.Load(s.path));
    }
}
BENCHMARK(LayerSaveThenLoad)->Unit(benchmark::kMillisecond);

void RenderColor(benchmark::State& state)
{
    Scene& s = TheScene();
    ColorRaster<unsigned char> out;
    SeedRandom(2000);
    for (auto _ : state) {
        s.layer.RenderColor(out);
        benchmark::DoNotOptimize(out.R.data);
    }
}
BENCHMARK(RenderColor)->Unit(benchmark::kMillisecond);

std::vector<mcmcModelColorGaussian*> GaussianModels(mcmcLayerRegion& partition)
{
    std::vector<mcmcModelColorGaussian*> models;
    for (int id = partition.FirstRegion(); id != -1; id = partition.NextRegion()) {
        if (auto* m = dynamic_cast<mcmcModelColorGaussian*>(partition.Region(id)->model)) {
            models.push_back(m);
        }
    }
    return models;
}

// The same picture when every region's model was refitted since the last one: a covariance
// one ulp above the last each time makes every region prepare its samplers again from a
// covariance never met before.
void RenderColorAfterRefits(benchmark::State& state)
{
    Scene& s = TheScene();
    ColorRaster<unsigned char> out;
    SeedRandom(2000);
    const std::vector<mcmcModelColorGaussian*> models = GaussianModels(*s.layer.partition);
    for (auto _ : state) {
        for (mcmcModelColorGaussian* m : models) {
            double& c = m->covariance.data[0];
            c = std::nextafter(c, 1e300);
        }
        s.layer.RenderColor(out);
        benchmark::DoNotOptimize(out.R.data);
    }
}
BENCHMARK(RenderColorAfterRefits)->Unit(benchmark::kMillisecond);

// As after refits, but two thirds of the models go back and forth between two covariances,
// as a run's refits return to the fits of regions it tried before (two thirds of its
// preparations in a run of coffee.bmp).
void RenderColorAfterRevisits(benchmark::State& state)
{
    Scene& s = TheScene();
    ColorRaster<unsigned char> out;
    SeedRandom(2000);
    const std::vector<mcmcModelColorGaussian*> models = GaussianModels(*s.layer.partition);
    const std::size_t revisiting = 2 * models.size() / 3;
    bool up = true;
    for (auto _ : state) {
        for (std::size_t i = 0; i < models.size(); ++i) {
            double& c = models[i]->covariance.data[0];
            c = std::nextafter(c, up || i >= revisiting ? 1e300 : -1e300);
        }
        up = !up;
        s.layer.RenderColor(out);
        benchmark::DoNotOptimize(out.R.data);
    }
}
BENCHMARK(RenderColorAfterRevisits)->Unit(benchmark::kMillisecond);

// As a run draws its pictures: the moves between two of them restore the partition from its
// saved copy, so almost every model is a copy as created, whose samplers are prepared again
// (from covariances met before), and the steps' own work has pushed the picture's planes,
// label map and tables out of the caches. Arg 0: models restored; 1: caches emptied as well.
void RenderColorInRun(benchmark::State& state)
{
    Scene& s = TheScene();
    ColorRaster<unsigned char> out;
    SeedRandom(2000);
    const std::vector<mcmcModelColorGaussian*> models = GaussianModels(*s.layer.partition);
    std::vector<mcmcModelColorGaussian> saved(models.size());
    for (std::size_t i = 0; i < models.size(); ++i) {
        saved[i] = *models[i];
    }
    const bool cold = state.range(0) != 0;
    // Well beyond the last-level cache.
    std::vector<char> sweep(cold ? std::size_t(64) << 20 : 0);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < models.size(); ++i) {
            models[i]->AssignAsCreated(saved[i]);
        }
        for (std::size_t i = 0; i < sweep.size(); i += 64) {
            sweep[i] = static_cast<char>(sweep[i] + 1);
        }
        benchmark::ClobberMemory();
        state.ResumeTiming();
        s.layer.RenderColor(out);
        benchmark::DoNotOptimize(out.R.data);
    }
}
BENCHMARK(RenderColorInRun)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void RenderMeans(benchmark::State& state)
{
    Scene& s = TheScene();
    ColorRaster<unsigned char> out;
    for (auto _ : state) {
        s.layer.RenderMeans(out);
        benchmark::DoNotOptimize(out.R.data);
    }
}
BENCHMARK(RenderMeans)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
